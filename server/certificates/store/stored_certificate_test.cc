/*
 * Checks the sealed round trip of a record's certificate and key, the errors on both paths, the
 * trimming and the exact JSON text. The fixture installs key material for the cipher and makes a
 * fresh key with a matching self-signed certificate for each test. The JSON test does without the
 * fixture, since it neither seals nor opens anything.
 */
#include "server/certificates/store/stored_certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x509/test_certs.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class StoredCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first encryptSecret or decryptSecret of a test. It is set through a
    // free function and so outlives the fixture object, which is why TearDown clears it again.
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    key_ = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions opts;
    opts.common_name = "eDoklady client";
    opts.ext_key_usage = "clientAuth";
    cert_pem_ = testcerts::CertificatePEM(testcerts::SelfSigned(key_, opts));
    key_pem_ = testcerts::TraditionalPEM(key_);
  }
  void TearDown() override { ClearInstallationKeyMaterial(); }

  // Puts sealed text into a field without going through updateSelectedCertificate, so reading is
  // tested apart from updating. ASSERT macros cannot be used in a function that returns a value;
  // the "" avoids dereferencing a failed result.
  static std::string Seal(std::string_view pem) {
    auto sealed = encryptSecret(pem);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? *sealed : "";
  }

  PrivateKey key_;
  std::string cert_pem_;
  std::string key_pem_;
};

TEST_F(StoredCertificate, DecodedMaterialOpensWhatIsStored) {
  tStoredCertificate empty;
  empty.Key = "not even base64 !";  // never looked at without a certificate
  auto nothing = empty.decodedMaterial();
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_EQ(nothing->cert, "");
  EXPECT_EQ(nothing->key, "");

  // With Key left empty, decodedMaterial returns right after the certificate and reports the
  // missing key as "".
  tStoredCertificate cert_only;
  cert_only.Cert = Seal(cert_pem_);
  auto only = cert_only.decodedMaterial();
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->cert, cert_pem_);
  EXPECT_EQ(only->key, "");

  tStoredCertificate both;
  both.Cert = Seal(cert_pem_);
  both.Key = Seal(key_pem_);
  auto pair = both.decodedMaterial();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->cert, cert_pem_);
  EXPECT_EQ(pair->key, key_pem_);
}

TEST_F(StoredCertificate, DecodedMaterialFailures) {
  tStoredCertificate bad_cert;
  // "%" is not in the base64 alphabet, so this fails at the decoding step, before any decryption.
  bad_cert.Cert = "%%%";
  auto r1 = bad_cert.decodedMaterial();
  ASSERT_FALSE(r1.ok());
  EXPECT_THAT(r1.error().message(), StartsWith("error decoding certificate: failed to decode base64: "));

  tStoredCertificate bad_key;
  bad_key.Cert = Seal(cert_pem_);
  std::string sealed_key = Seal(key_pem_);
  // The swap always changes the character, "A" to "B" and anything else to "A", and both are valid
  // base64 letters. The text therefore still decodes, and the failure comes from decryption, as
  // the expected prefix shows.
  sealed_key[20] = sealed_key[20] == 'A' ? 'B' : 'A';  // breaks the tag check
  bad_key.Key = sealed_key;
  auto r2 = bad_key.decodedMaterial();
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), StartsWith("error decoding key: failed to decrypt: "));
}

TEST_F(StoredCertificate, UpdateStoresBothSealed) {
  tStoredCertificate record;
  // The blanks and the tab are there to show that an update also normalizes the name.
  record.Name = "  Klientský certifikát \t";
  ASSERT_TRUE(record.updateSelectedCertificate(cert_pem_, key_pem_, nullptr).ok());
  EXPECT_EQ(record.Name, "Klientský certifikát");
  for (const std::string* sealed : {&record.Cert, &record.Key}) {
    EXPECT_FALSE(sealed->empty());
    // A PEM text starts with a "BEGIN" line, so finding that word would mean the field holds the
    // text unsealed.
    EXPECT_THAT(*sealed, Not(HasSubstr("BEGIN")));
  }
  auto material = record.decodedMaterial();
  ASSERT_TRUE(material.ok());
  EXPECT_EQ(material->cert, cert_pem_);
  EXPECT_EQ(material->key, key_pem_);

  // A new certificate without a key empties the key.
  ASSERT_TRUE(record.updateSelectedCertificate(cert_pem_, "", nullptr).ok());
  EXPECT_EQ(record.Key, "");
  EXPECT_EQ(record.decodedMaterial()->cert, cert_pem_);
}

TEST_F(StoredCertificate, FailedUpdateChangesNothing) {
  tStoredCertificate record;
  ASSERT_TRUE(record.updateSelectedCertificate(cert_pem_, key_pem_, nullptr).ok());
  // A full copy, compared through the defaulted operator==, so a change to any field of the record
  // would show, not only to Cert and Key.
  const tStoredCertificate before = record;

  struct Case {
    std::string cert, key, error_prefix;
  };
  // The rows follow the order of the checks: the first three fail on the certificate, the others
  // pair a valid certificate with a bad key to get past that stage. The third row gives a
  // well-formed PEM block of the wrong kind, which is why its error comes from x509 and not from
  // the PEM format check.
  const Case cases[] = {
      {"", key_pem_, "certificate PEM cannot be empty"},
      {"no pem here", key_pem_, "invalid certificate: invalid PEM format for certificate"},
      {key_pem_, key_pem_, "invalid certificate: x509: "},
      {cert_pem_, "not a key", "invalid private key: invalid PEM format for private key"},
      {cert_pem_, testcerts::EncryptedPKCS8PEM(key_, "pw"),
       "invalid private key: unsupported private key type: ENCRYPTED PRIVATE KEY"},
      {cert_pem_, cert_pem_, "invalid private key: unsupported private key type: CERTIFICATE"},
  };
  // All cases run against the same record, so each one also starts from what the failures before
  // it left behind.
  for (const Case& c : cases) {
    lib::Status st = record.updateSelectedCertificate(c.cert, c.key, nullptr);
    ASSERT_FALSE(st.ok()) << c.error_prefix;
    EXPECT_THAT(st.message(), StartsWith(c.error_prefix));
    EXPECT_TRUE(record == before) << c.error_prefix;
  }
}

TEST_F(StoredCertificate, NormalizeTrimsNameCertAndKey) {
  tStoredCertificate record;
  record.Name = " a ";
  record.Cert = "\n sealed-cert \n";
  record.Key = "\tsealed-key ";
  // The control value: normalize must leave fields other than Name, Cert and Key untouched, blanks
  // included.
  record.IssuerUUID = " issuer ";
  record.normalize();
  EXPECT_EQ(record.Name, "a");
  EXPECT_EQ(record.Cert, "sealed-cert");
  EXPECT_EQ(record.Key, "sealed-key");
  EXPECT_EQ(record.IssuerUUID, " issuer ");
}

// The text every stored file holds: keys, order and written rules.
TEST(StoredCertificateRecord, WritesTheStoredKeys) {
  tStoredCertificate cert;
  // An empty record shows which keys are unconditional: uuid, name and the four times. The zero
  // time is written as the first day of year 1.
  EXPECT_EQ(*lib::ToJSON(cert),
            R"({"uuid":"","name":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("revokedAt":"0001-01-01T00:00:00Z","lastRenewalAt":"0001-01-01T00:00:00Z"})");
  cert.UUID = "u";
  cert.Name = "n";
  cert.Cert = "c";
  cert.Key = "k";
  // The offset is in seconds and the fraction in nanoseconds: 3600 is written as "+01:00" and
  // 500'000'000 as ".5", without trailing zeros.
  cert.CreatedAt = lib::Time::DateFixed(2024, 12, 31, 23, 59, 58, 500'000'000, 3600);
  cert.UpdatedAt = lib::Time::DateUTC(2025, 1, 2);
  cert.IsCA = cert.IsPrimaryCA = cert.Revoked = cert.AutoRenew = true;
  cert.IssuerUUID = "i";
  cert.KeyAlgorithm = "ecdsa-p256";
  cert.RevokedAt = lib::Time::DateUTC(2025, 2, 3, 4, 5, 6);
  cert.RenewBeforeDays = 30;
  cert.LastRenewalAt = lib::Time::DateUTC(2025, 1, 1);
  cert.RenewalError = "e";
  cert.ExternalCAUUID = "x";
  cert.ExternalOrderID = "o";
  cert.Domains = {"a.example", "b.example"};
  auto text = lib::ToJSON(cert);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"uuid":"u","name":"n","cert":"c","key":"k","createdAt":"2024-12-31T23:59:58.5+01:00",)"
            R"("updatedAt":"2025-01-02T00:00:00Z","isCA":true,"isPrimaryCA":true,"issuerUUID":"i","revoked":true,)"
            R"("revokedAt":"2025-02-03T04:05:06Z","keyAlgorithm":"ecdsa-p256","autoRenew":true,"renewBeforeDays":30,)"
            R"("lastRenewalAt":"2025-01-01T00:00:00Z","renewalError":"e","externalCaUuid":"x",)"
            R"("externalOrderId":"o","domains":["a.example","b.example"]})");
  tStoredCertificate back;
  ASSERT_TRUE(lib::FromJSON(*text, back).ok());
  EXPECT_TRUE(back == cert);
  // CreatedAt is the one time here set with a fixed offset instead of UTC, so it gets a check of
  // its own beyond the record's ==.
  EXPECT_TRUE(back.CreatedAt.Identical(cert.CreatedAt));
}

}  // namespace
}  // namespace kestova::server
