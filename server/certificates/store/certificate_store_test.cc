#include "server/certificates/store/certificate_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record.h"
#include "server/certificates/store/fake_certificate_database.h"
#include "x509/test_certs.h"
#include "server/core/platform/secrets/secrets.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kA[] = "0a6b0b8e-1111-4111-8111-000000000001";
constexpr char kB[] = "5c1d2e3f-2222-4222-8222-000000000002";
constexpr char kC[] = "f0e1d2c3-3333-4333-8333-000000000003";

class CertificateStoreTest : public ::testing::Test {
 protected:
  CertificateStoreTest()
      : clock_(lib::Time::DateLocal(2025, 3, 10, 9, 30, 0, 250'000'000)),
        log_(testutil::CapturedLogger::New()),
        store_(db_, clock_, log_.logger.get()) {}

  void SetUp() override { SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef"); }
  void TearDown() override { ClearInstallationKeyMaterial(); }

  // A record with every field but the store's times set, and a real
  // certificate and key.
  tStoredCertificate Full(const std::string& uuid) {
    PrivateKey key = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions opts;
    opts.common_name = "Kestova Root CA";
    opts.basic_constraints = "critical,CA:TRUE";
    tStoredCertificate v;
    v.UUID = uuid;
    v.Name = "Kestova Root CA";
    EXPECT_TRUE(v.updateSelectedCertificate(testcerts::CertificatePEM(testcerts::SelfSigned(key, opts)),
                                            testcerts::TraditionalPEM(key), nullptr)
                    .ok());
    v.IsCA = true;
    v.IsPrimaryCA = true;
    v.IssuerUUID = kC;
    v.KeyAlgorithm = "ecdsa-p256";
    v.Revoked = true;
    v.RevokedAt = lib::Time::DateFixed(2025, 2, 1, 8, 0, 0, 0, 3600);
    v.AutoRenew = true;
    v.RenewBeforeDays = 14;
    v.LastRenewalAt = lib::Time::DateUTC(2025, 1, 15, 12, 0, 0, 123'456'789);
    v.RenewalError = "acme: rate limited";
    v.ExternalCAUUID = "ca-entry-1";
    v.ExternalOrderID = "order-77";
    v.Domains = {"kestova.example", "www.kestova.example"};
    return v;
  }

  static tStoredCertificate Record(std::string uuid, std::string name, bool primary = false) {
    tStoredCertificate r;
    r.UUID = std::move(uuid);
    r.Name = std::move(name);
    r.IsCA = primary;
    r.IsPrimaryCA = primary;
    return r;
  }

  lib::FakeClock clock_;
  testutil::CapturedLogger log_;
  testing_db::FakeCertificateDatabase db_;
  CertificateStore store_;
};

TEST_F(CertificateStoreTest, SavedRecordReadsBackWithEveryField) {
  const tStoredCertificate cert = Full(kA);
  ASSERT_TRUE(store_.setCertificate(cert).ok());

  auto back = store_.getCertificate(kA);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == cert);
  EXPECT_TRUE(back->RevokedAt.Identical(cert.RevokedAt));

  auto record = store_.GetCertificate(kA);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->CreatedAt, clock_.Now());
  EXPECT_EQ(record->UpdatedAt, clock_.Now());

  // Stored sealed, never as PEM, and the material still opens.
  const std::string& stored = db_.entries.at(kA);
  EXPECT_THAT(stored, Not(HasSubstr("BEGIN")));
  auto material = back->decodedMaterial();
  ASSERT_TRUE(material.ok());
  EXPECT_THAT(material->cert, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(material->key, HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
}

TEST_F(CertificateStoreTest, HelpersLeaveTheTimesToTheStore) {
  tStoredCertificate cert = Record(kA, "Listener", true);
  cert.CreatedAt = lib::Time::DateUTC(2020, 1, 1);
  cert.UpdatedAt = lib::Time::DateUTC(2021, 1, 1);
  ASSERT_TRUE(store_.setCertificate(cert).ok());
  auto stored = store_.GetCertificate(kA);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->CreatedAt, clock_.Now());
  EXPECT_EQ(stored->UpdatedAt, clock_.Now());

  const auto zero = [](const tStoredCertificate& c) { return c.CreatedAt.IsZero() && c.UpdatedAt.IsZero(); };
  EXPECT_TRUE(zero(*store_.getCertificate(kA)));
  EXPECT_TRUE(zero(*store_.getPrimaryCA()));
  ASSERT_EQ(store_.getCertificates().size(), 1u);
  EXPECT_TRUE(zero(store_.getCertificates()[0]));
}

TEST_F(CertificateStoreTest, RecordJSONHasItsKeysInOrder) {
  tStoredCertificate r = Record(kA, "Listener");
  ASSERT_TRUE(store_.SetCertificate(r).ok());
  EXPECT_EQ(db_.entries.at(kA),
            std::string(R"({"uuid":")") + kA +
                R"(","name":"Listener","createdAt":"2025-03-10T09:30:00.25+01:00",)"
                R"("updatedAt":"2025-03-10T09:30:00.25+01:00","revokedAt":"0001-01-01T00:00:00Z",)"
                R"("lastRenewalAt":"0001-01-01T00:00:00Z"})");

  r.Cert = "c";
  r.Key = "k";
  r.IsCA = r.IsPrimaryCA = r.Revoked = r.AutoRenew = true;
  r.IssuerUUID = "i";
  r.RevokedAt = lib::Time::DateUTC(2025, 3, 1);
  r.KeyAlgorithm = "rsa-2048";
  r.RenewBeforeDays = 30;
  r.LastRenewalAt = lib::Time::DateUTC(2025, 2, 1);
  r.RenewalError = "e";
  r.ExternalCAUUID = "x";
  r.ExternalOrderID = "o";
  r.Domains = {"d"};
  ASSERT_TRUE(store_.SetCertificate(r).ok());
  EXPECT_EQ(db_.entries.at(kA),
            std::string(R"({"uuid":")") + kA +
                R"(","name":"Listener","cert":"c","key":"k","createdAt":"2025-03-10T09:30:00.25+01:00",)"
                R"("updatedAt":"2025-03-10T09:30:00.25+01:00","isCA":true,"isPrimaryCA":true,)"
                R"("issuerUUID":"i","revoked":true,"revokedAt":"2025-03-01T00:00:00Z","keyAlgorithm":"rsa-2048",)"
                R"("autoRenew":true,"renewBeforeDays":30,"lastRenewalAt":"2025-02-01T00:00:00Z",)"
                R"("renewalError":"e","externalCaUuid":"x","externalOrderId":"o","domains":["d"]})");
}

TEST_F(CertificateStoreTest, SecondSaveKeepsCreatedAt) {
  const lib::Time first = clock_.Now();
  tStoredCertificate cert = Full(kA);
  ASSERT_TRUE(store_.setCertificate(cert).ok());

  clock_.Advance(std::chrono::hours(26));
  cert.Revoked = false;  // e.g. the revocation clean-up
  cert.RevokedAt = lib::Time();
  ASSERT_TRUE(store_.setCertificate(cert).ok());

  auto record = store_.GetCertificate(kA);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->CreatedAt, first);
  EXPECT_EQ(record->UpdatedAt, clock_.Now());
  EXPECT_EQ(record->LastRenewalAt, cert.LastRenewalAt);
  EXPECT_EQ(record->RenewalError, "acme: rate limited");
  EXPECT_EQ(record->ExternalOrderID, "order-77");
  EXPECT_EQ(record->Domains, cert.Domains);
  EXPECT_FALSE(record->Revoked);

  // A record read and stored again keeps its creation time as well.
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(store_.SetCertificate(*record).ok());
  EXPECT_EQ(record->CreatedAt, first);
  EXPECT_EQ(store_.GetCertificate(kA)->UpdatedAt, clock_.Now());
}

TEST_F(CertificateStoreTest, EmptyUUIDIsRefusedBeforeAnyWrite) {
  tStoredCertificate r = Record("", "nameless");
  EXPECT_EQ(store_.SetCertificate(r).message(), "certificate UUID must not be empty");
  EXPECT_EQ(store_.setCertificate(tStoredCertificate{}).message(),
            "saving certificate  to database: certificate UUID must not be empty");
  EXPECT_EQ(db_.updates, 0);
  EXPECT_TRUE(db_.entries.empty());
}

TEST_F(CertificateStoreTest, UnencodableRecordIsNotStored) {
  tStoredCertificate r = Record(kA, "far future");
  r.RevokedAt = lib::Time::DateUTC(10000, 1, 1);
  lib::Status st = store_.SetCertificate(r);
  EXPECT_THAT(st.message(), ::testing::StartsWith(std::string("marshaling item ") + kA + ": "));
  EXPECT_TRUE(db_.entries.empty());
}

TEST_F(CertificateStoreTest, RecordWithoutTimesReadsZeroAndIsWrittenWithThem) {
  db_.entries[kA] = std::string(R"({"uuid":")") + kA + R"(","name":"old","unknownKey":[1,2]})";
  auto record = store_.GetCertificate(kA);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(record->RevokedAt.IsZero());
  EXPECT_TRUE(record->CreatedAt.IsZero());

  ASSERT_TRUE(store_.renameCertificate(kA, "  new name ").ok());
  const std::string& stored = db_.entries.at(kA);
  EXPECT_THAT(stored, HasSubstr(R"("name":"  new name ")"));
  EXPECT_THAT(stored, HasSubstr(R"("revokedAt":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(stored, HasSubstr(R"("lastRenewalAt":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(stored, HasSubstr(R"("createdAt":"2025-03-10T09:30:00.25+01:00")"));
  EXPECT_THAT(stored, Not(HasSubstr("unknownKey")));
}

TEST_F(CertificateStoreTest, RenameKeepsEveryOtherField) {
  const tStoredCertificate cert = Full(kA);
  ASSERT_TRUE(store_.setCertificate(cert).ok());
  const tStoredCertificate before = *store_.GetCertificate(kA);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_.renameCertificate(kA, "Nový název").ok());
  tStoredCertificate after = *store_.GetCertificate(kA);
  EXPECT_EQ(after.Name, "Nový název");
  EXPECT_EQ(after.UpdatedAt, clock_.Now());
  after.Name = before.Name;
  after.UpdatedAt = before.UpdatedAt;
  EXPECT_TRUE(after == before);

  EXPECT_EQ(store_.renameCertificate(kB, "x").message(),
            std::string("getting certificate ") + kB + " for rename: certificate " + kB + " not found");
}

TEST_F(CertificateStoreTest, DeleteRemovesAndUnknownSucceeds) {
  tStoredCertificate r = Record(kA, "a");
  ASSERT_TRUE(store_.SetCertificate(r).ok());
  EXPECT_TRUE(store_.deleteCertificate(kB).ok());
  EXPECT_EQ(db_.entries.size(), 1u);
  EXPECT_TRUE(store_.deleteCertificate(kA).ok());
  EXPECT_TRUE(db_.entries.empty());
  EXPECT_TRUE(store_.DeleteCertificate(kA).ok());

  db_.available = false;
  EXPECT_EQ(store_.deleteCertificate(kA).message(),
            std::string("deleting certificate ") + kA + " from database: database not available");
}

TEST_F(CertificateStoreTest, UnknownCertificate) {
  EXPECT_FALSE(store_.getCertificate(kA).has_value());
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(store_.GetCertificate(kA).error().message(), std::string("certificate ") + kA + " not found");
}

TEST_F(CertificateStoreTest, ListIsInKeyOrderAndPrimaryCAIsTheFirstMarked) {
  for (auto r : {Record(kC, "third", true), Record(kA, "first"), Record(kB, "second", true)}) {
    ASSERT_TRUE(store_.SetCertificate(r).ok());
  }
  std::vector<std::string> names;
  for (const auto& v : store_.getCertificates()) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));

  auto primary = store_.getPrimaryCA();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->UUID, kB);

  ASSERT_TRUE(store_.deleteCertificate(kB).ok());
  EXPECT_EQ(store_.getPrimaryCA()->UUID, kC);
  ASSERT_TRUE(store_.deleteCertificate(kC).ok());
  EXPECT_FALSE(store_.getPrimaryCA().has_value());
}

TEST_F(CertificateStoreTest, MissingBucket) {
  db_.bucket_exists = false;
  auto all = store_.GetAllCertificates();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(store_.GetCertificate(kA).error().message(), "bucket certificates does not exist");
  tStoredCertificate r = Record(kA, "a");
  EXPECT_EQ(store_.SetCertificate(r).message(), "bucket certificates does not exist");
  EXPECT_EQ(store_.DeleteCertificate(kA).message(), "bucket certificates does not exist");
  EXPECT_TRUE(store_.getCertificates().empty());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CertificateStoreTest, UnavailableDatabase) {
  tStoredCertificate r = Record(kA, "a", true);
  ASSERT_TRUE(store_.SetCertificate(r).ok());

  db_.available = false;
  EXPECT_EQ(store_.GetCertificate(kA).error().message(), "database not available");
  EXPECT_EQ(store_.GetAllCertificates().error().message(), "database not available");
  EXPECT_EQ(store_.SetCertificate(r).message(), "database not available");
  EXPECT_FALSE(store_.getCertificate(kA).has_value());
  EXPECT_FALSE(store_.getPrimaryCA().has_value());
  EXPECT_TRUE(store_.getCertificates().empty());
  EXPECT_THAT(log_.text(), HasSubstr("Error loading certificates from database: database not available"));

  db_.last_error = lib::Error("timeout obtaining file lock");
  EXPECT_EQ(store_.setCertificate(r).message(),
            std::string("saving certificate ") + kA + " to database: timeout obtaining file lock");
}

TEST_F(CertificateStoreTest, UndecodableRecord) {
  tStoredCertificate a = Record(kA, "a");
  ASSERT_TRUE(store_.SetCertificate(a).ok());
  db_.entries[kB] = R"({"uuid":"x","name":)";
  db_.entries[kC] = R"({"uuid":"y","isCA":"yes"})";

  EXPECT_FALSE(store_.GetCertificate(kB).ok());
  EXPECT_FALSE(store_.GetCertificate(kC).ok());
  EXPECT_TRUE(store_.GetCertificate(kA).ok());

  // The list holds the good record and names each bad one in a warning.
  auto all = store_.GetAllCertificates();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].UUID, kA);
  ASSERT_EQ(store_.getCertificates().size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr(std::string("Skipping certificate record ") + kB + ": " +
                                     store_.GetCertificate(kB).error().message()));
  EXPECT_THAT(log_.text(), HasSubstr(std::string("Skipping certificate record ") + kC + ": "));
  EXPECT_THAT(log_.text(), Not(HasSubstr("Error loading certificates from database: ")));

  // Saving over a broken record replaces it as a new one.
  tStoredCertificate repair;
  repair.UUID = kB;
  repair.Name = "repaired";
  ASSERT_TRUE(store_.setCertificate(repair).ok());
  EXPECT_EQ(store_.GetCertificate(kB)->CreatedAt, clock_.Now());
}

}  // namespace
}  // namespace kestova::server
