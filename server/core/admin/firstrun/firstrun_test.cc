// The first-run set-up on a real system database and configuration file.
#include "server/core/admin/firstrun/firstrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>

#include "lib/json.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FakeHost final : public HostSystem {
 public:
  lib::Result<std::string> Hostname() const override { return std::string("counter-7"); }
  std::vector<std::string> LookupHost(const std::string&) const override { return {"192.0.2.10"}; }
  std::vector<std::string> LookupAddr(const std::string&) const override { return {"counter-7.example.org."}; }
  lib::Result<std::vector<NetworkInterface>> Interfaces() const override {
    return std::vector<NetworkInterface>{{"lo", true, true, {"127.0.0.1", "::1"}},
                                         {"eth0", true, false, {"192.0.2.10", "fe80::1"}}};
  }
};

std::string Octets(const ASN1_OCTET_STRING* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s->data), s->length);
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
    certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
    store_ = std::make_unique<CertificateStore>(*certdb_, clock_, nullptr);

    log_ = testutil::FileLogger(dir_.path(), "application.log");

    env_ = testing::TestConfigEnvironment(dir_.path(), &clock_, log_.get(), "counter-7");
    cfg_.env = env_;
    ASSERT_TRUE(cfg_.Load().ok());
  }

  FirstRunSetup NewSetup() {
    return FirstRunSetup({.config = &cfg_, .store = store_.get(), .logger = log_.get(), .clock = &clock_, .host = &host_});
  }
  std::vector<std::string> LogLines() const {
    return testutil::LogFileMessages(dir_.Path("logs/application.log"), /*with_level=*/true);
  }
  bool Logged(const std::string& line) const {
    auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Listener() {
    std::shared_lock lock(cfg_.lock);
    return cfg_.grpcServerCerts;
  }

  // A CA or a server certificate with these validity bounds, stored.
  tStoredCertificate Store(const std::string& name, lib::Time not_after, bool ca, lib::Time not_before = {}) {
    auto key = generateKeyPair("ecdsa-p256");
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject.commonName = name;
    t.notBefore = not_before.IsZero() ? clock_.Now().AddDate(-1, 0, 0) : not_before;
    t.notAfter = not_after;
    t.isCA = ca;
    t.subjectKeyID = ca;
    t.keyUsage = ca ? kKeyUsageCertSign | kKeyUsageCRLSign : kKeyUsageDigitalSignature;
    if (!ca) t.extKeyUsage = {ExtKeyUsage::kServerAuth};
    auto cert = createCertificate(t, *key, nullptr, *key);
    EXPECT_TRUE(cert.ok());
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    view.IsCA = ca;
    view.IsPrimaryCA = ca;
    EXPECT_TRUE(view.updateSelectedCertificate(*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key), nullptr).ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view;
  }

  testutil::TempDir dir_;
  lib::FakeClock clock_{lib::Time::FromUnix(std::time(nullptr)).Local()};
  FakeHost host_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::unique_ptr<CertificateStore> store_;
  logging::LoggerPtr log_;
  ConfigEnvironmentPtr env_;
  tConfig cfg_;
};

TEST_F(FirstRunTest, ANewInstallationGetsItsCAServerCertificateAndTLS) {
  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());

  auto all = store_->getCertificates();
  ASSERT_EQ(all.size(), 2u);
  const tStoredCertificate ca = all[0].IsCA ? all[0] : all[1];
  const tStoredCertificate srv = all[0].IsCA ? all[1] : all[0];
  EXPECT_EQ(ca.Name, "Kestova Local CA");
  EXPECT_TRUE(ca.IsPrimaryCA);
  EXPECT_EQ(ca.IssuerUUID, "");
  EXPECT_EQ(ca.KeyAlgorithm, "ecdsa-p256");
  EXPECT_FALSE(ca.AutoRenew);
  EXPECT_EQ(ca.RenewBeforeDays, 0);
  EXPECT_EQ(srv.Name, "Kestova Server");
  EXPECT_FALSE(srv.IsPrimaryCA);
  EXPECT_EQ(srv.IssuerUUID, ca.UUID);
  EXPECT_EQ(srv.KeyAlgorithm, "ecdsa-p256");
  EXPECT_TRUE(srv.AutoRenew);
  EXPECT_EQ(srv.RenewBeforeDays, 30);
  EXPECT_TRUE(lib::isValidUUID(ca.UUID) && lib::isValidUUID(srv.UUID));
  EXPECT_EQ(ca.UUID, lib::AsciiLower(ca.UUID));
  for (const auto* c : {&ca, &srv}) {
    EXPECT_FALSE(c->Revoked);
    EXPECT_THAT(c->Domains, IsEmpty());
    EXPECT_EQ(c->ExternalCAUUID, "");
  }
  // Sealed in the store.
  EXPECT_THAT(ca.Cert + ca.Key + srv.Cert + srv.Key, Not(HasSubstr("BEGIN")));

  auto ca_material = ca.decodedMaterial();
  auto srv_material = srv.decodedMaterial();
  ASSERT_TRUE(ca_material.ok() && srv_material.ok());
  EXPECT_EQ(ca_material->key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(srv_material->key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  auto ca_cert = parseCertificatePEM(ca_material->cert);
  auto srv_cert = parseCertificatePEM(srv_material->cert);
  ASSERT_TRUE(ca_cert.ok() && srv_cert.ok());
  // The chain: the server's block, a line feed, the CA's text as stored.
  EXPECT_EQ(srv_material->cert, *encodeCertificatePEM(*srv_cert) + "\n" + ca_material->cert);
  EXPECT_EQ(X509_check_private_key(srv_cert->get(), parsePrivateKeyPEM(srv_material->key)->get()), 1);
  EXPECT_EQ(X509_check_private_key(ca_cert->get(), parsePrivateKeyPEM(ca_material->key)->get()), 1);

  const lib::Time now = clock_.Now();
  EXPECT_EQ(certificateNotBefore(*ca_cert).Unix(), now.Unix() - 3600);
  EXPECT_EQ(certificateNotAfter(*ca_cert).Unix(), now.AddDate(10, 0, 0).Unix());
  EXPECT_EQ(certificateNotBefore(*srv_cert).Unix(), now.Unix() - 3600);
  EXPECT_EQ(certificateNotAfter(*srv_cert).Unix(), now.AddDate(0, 0, 365).Unix());
  EXPECT_EQ(X509_get_pathlen(ca_cert->get()), 0);
  EXPECT_EQ(X509_check_ca(srv_cert->get()), 0);
  EXPECT_EQ(Octets(X509_get0_authority_key_id(srv_cert->get())), Octets(X509_get0_subject_key_id(ca_cert->get())));
  EXPECT_EQ(X509_check_host(srv_cert->get(), "counter-7.example.org", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(srv_cert->get(), "fe80::1", 0), 1);
  EXPECT_TRUE(validateServerCertificate(*srv_cert, srv.UUID).ok());

  EXPECT_THAT(Listener(), ElementsAre(srv.UUID));
  {
    std::shared_lock lock(cfg_.lock);
    EXPECT_THAT(cfg_.grpcServerTlsVersions, ElementsAre("1.3"));
    EXPECT_TRUE(cfg_.initialized);
  }
  auto file = json::Parse(testutil::ReadFile(dir_.Path("config.json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->Find("initialized"), json::Value(true));
  EXPECT_EQ(*file->Find("grpcServerCerts"), json::Value(json::Value::Array{srv.UUID}));
  EXPECT_EQ(*file->Find("grpcServerTlsVersions"), json::Value(json::Value::Array{"1.3"}));

  const std::string until_ca = lib::FormatLayout(now.AddDate(10, 0, 0), "2006-01-02");
  const std::string until_srv = lib::FormatLayout(now.AddDate(0, 0, 365), "2006-01-02");
  const std::vector<std::string> want = {
      "INFO [Init] Starting first-time initialization...",
      "INFO [Init] Detected hostname: counter-7, FQDN: counter-7.example.org",
      "INFO [Init] Detected IP addresses: [127.0.0.1 ::1 192.0.2.10 fe80::1]",
      "INFO [Init] DNS names for certificate: [localhost localhost.localdomain counter-7 counter-7.example.org]",
      "INFO [Init] Generating Kestova Local CA...",
      "INFO [Init] Created CA certificate: Kestova Local CA (UUID: " + ca.UUID + ", valid until: " + until_ca + ")",
      "INFO [Init] Kestova Local CA generated successfully (UUID: " + ca.UUID + ")",
      "INFO [Init] Generating server certificate...",
      "INFO [Init] Created server certificate: Kestova Server (UUID: " + srv.UUID + ", valid until: " + until_srv + ")",
      "INFO [Init] Server certificate DNS names: [localhost localhost.localdomain counter-7 counter-7.example.org]",
      "INFO [Init] Server certificate IP addresses: [127.0.0.1 ::1 192.0.2.10 fe80::1]",
      "INFO [Init] Server certificate generated successfully (UUID: " + srv.UUID + ")",
      "INFO [Init] Configuring TLS...",
      "INFO [Init] TLS configured with certificate UUID: " + srv.UUID,
      "INFO [Init] TLS configured with certificate UUID: " + srv.UUID,
      "INFO Configuration saved successfully",
      "INFO [Init] First-time initialization completed successfully",
  };
  // From the set-up's first line on (loading the configuration logged before it).
  std::vector<std::string> got;
  for (const auto& l : LogLines()) {
    if (got.empty() && l != want.front()) continue;
    if (l.find("[Init]") != std::string::npos || l == "INFO Configuration saved successfully") got.push_back(l);
  }
  EXPECT_EQ(got, want);
}

TEST_F(FirstRunTest, ARepeatedSetUpWithTLSInPlaceOnlyMarksTheConfigurationInitialized) {
  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());
  const auto first = store_->getCertificates();
  const auto listener = Listener();
  const std::string ca = store_->getPrimaryCA()->UUID;
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.initialized = false;
    cfg_.grpcServerTlsVersions = {"1.2", "1.3"};
  }

  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());
  EXPECT_TRUE(Logged("INFO [Init] Primary CA already exists: Kestova Local CA (UUID: " + ca +
                     "), skipping certificate generation"));
  EXPECT_EQ(store_->getCertificates(), first);
  EXPECT_EQ(Listener(), listener);
  std::shared_lock lock(cfg_.lock);
  EXPECT_THAT(cfg_.grpcServerTlsVersions, ElementsAre("1.2", "1.3"));
  EXPECT_TRUE(cfg_.initialized);
}

TEST_F(FirstRunTest, ASetUpThatStoppedBeforeTheListenerHadACertificateIsFinishedFromTheStoredCA) {
  auto ca = NewSetup().generateDefaultCA();
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  ASSERT_THAT(Listener(), IsEmpty());

  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());
  EXPECT_TRUE(Logged("INFO [Init] Primary CA already exists: Kestova Local CA (UUID: " + *ca +
                     "), skipping certificate generation"));
  auto all = store_->getCertificates();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(Listener().size(), 1u);
  auto srv = store_->getCertificate(Listener()[0]);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->IssuerUUID, *ca);
  std::shared_lock lock(cfg_.lock);
  EXPECT_THAT(cfg_.grpcServerTlsVersions, ElementsAre("1.3"));
  EXPECT_TRUE(cfg_.initialized);
}

TEST_F(FirstRunTest, AnExpiredStoredCALeavesTheListenerWithoutTLS) {
  const lib::Time expired = clock_.Now().AddDate(0, 0, -2);
  auto ca = Store("Old CA", expired, /*ca=*/true, clock_.Now().AddDate(-3, 0, 0));

  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());
  EXPECT_TRUE(Logged("ERROR [Init] Primary CA Old CA (UUID: " + ca.UUID + ") expired on " +
                     lib::FormatLayout(expired.UTC(), "2006-01-02") +
                     ", no server certificate can be issued; the server listens without TLS"));
  EXPECT_EQ(store_->getCertificates().size(), 1u);
  EXPECT_THAT(Listener(), IsEmpty());
  std::shared_lock lock(cfg_.lock);
  EXPECT_TRUE(cfg_.initialized);
}

TEST_F(FirstRunTest, TheServerCertificateEndsNoLaterThanItsCA) {
  const lib::Time ca_end = clock_.Now().AddDate(0, 0, 100);
  auto ca = Store("Short CA", ca_end, /*ca=*/true);
  HostInfo host = StartingHostInfo();
  auto srv_uuid = NewSetup().generateDefaultServerCert(host, ca.UUID);
  ASSERT_TRUE(srv_uuid.ok()) << srv_uuid.error().message();
  auto srv = store_->getCertificate(*srv_uuid);
  auto cert = parseCertificatePEM(srv->decodedMaterial()->cert);
  EXPECT_EQ(certificateNotAfter(*cert).Unix(), ca_end.Unix());
}

TEST_F(FirstRunTest, TheServerCertificateNeedsAStoredCA) {
  auto leaf = Store("Not a CA", clock_.Now().AddDate(1, 0, 0), /*ca=*/false);
  auto missing = NewSetup().generateDefaultServerCert(StartingHostInfo(), "0a6b0b8e-1111-4111-8111-000000000001");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "CA certificate not found (UUID: 0a6b0b8e-1111-4111-8111-000000000001)");
  auto not_ca = NewSetup().generateDefaultServerCert(StartingHostInfo(), leaf.UUID);
  ASSERT_FALSE(not_ca.ok());
  EXPECT_EQ(not_ca.error().message(), "certificate is not a CA (UUID: " + leaf.UUID + ")");
}

class ValidateCertificatesTest : public FirstRunTest {
 protected:
  std::vector<std::string> CertLines() const {
    std::vector<std::string> out;
    for (const auto& l : LogLines()) {
      if (l.find("[Cert]") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Validate() { validateCertificatesAtStartup(*store_, cfg_, log_.get(), clock_); }
  void SetListener(std::vector<std::string> uuids) {
    std::unique_lock lock(cfg_.lock);
    cfg_.grpcServerCerts = std::move(uuids);
  }
};

TEST_F(ValidateCertificatesTest, AnEmptyStoreSaysSoAndLeavesTheListenerUnchecked) {
  SetListener({"0a6b0b8e-1111-4111-8111-000000000001"});
  Validate();
  EXPECT_EQ(CertLines(), (std::vector<std::string>{"INFO [Cert] Validating certificates at startup...",
                                                   "INFO [Cert] No certificates found"}));
}

TEST_F(ValidateCertificatesTest, ReportsExpiredAndSoonExpiringCertificates) {
  clock_.Set(lib::Time::DateLocal(2025, 5, 10, 12, 0, 0));  // no DST change in the next 30 days
  const lib::Time now = clock_.Now();
  using std::chrono::hours;
  auto soon = Store("Soon", now.Add(hours(29 * 24 + 23)), false);
  auto today = Store("Today", now.Add(hours(12)), false);
  auto old = Store("Old", now.Add(-hours(24)), false);
  Store("Fine", now.AddDate(1, 0, 0), false);
  tStoredCertificate broken;
  broken.UUID = "ffffffff-1111-4111-8111-000000000001";
  broken.Name = "Broken";
  broken.Cert = "bm90IHNlYWxlZA==";
  ASSERT_TRUE(store_->setCertificate(broken).ok());
  tStoredCertificate empty;
  empty.UUID = "ffffffff-1111-4111-8111-000000000002";
  empty.Name = "Empty";
  ASSERT_TRUE(store_->setCertificate(empty).ok());
  SetListener({old.UUID, soon.UUID, "0a6b0b8e-1111-4111-8111-000000000009", empty.UUID});

  Validate();
  std::vector<std::string> lines = CertLines();
  auto find = [&](const std::string& prefix) {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return std::string("(none) ") + prefix;
  };
  const auto date = [](const lib::Time& t) { return lib::FormatLayout(t.UTC(), "2006-01-02"); };
  EXPECT_EQ(find("WARNING [Cert] Certificate expiring soon: Soon"),
            "WARNING [Cert] Certificate expiring soon: Soon (expires in 29 days on " + date(now.Add(hours(713))) + ")");
  EXPECT_EQ(find("WARNING [Cert] Certificate expiring soon: Today"),
            "WARNING [Cert] Certificate expiring soon: Today (expires in 0 days on " + date(now.Add(hours(12))) + ")");
  EXPECT_EQ(find("ERROR [Cert] Certificate EXPIRED: Old"),
            "ERROR [Cert] Certificate EXPIRED: Old (expired on " + date(now.Add(-hours(24))) + ")");
  EXPECT_THAT(find("WARNING [Cert] Failed to decode certificate Broken: "), HasSubstr("error decoding certificate"));
  EXPECT_THAT(find("WARNING [Cert] Certificate validation summary"),
              "WARNING [Cert] Certificate validation summary: 1 expired, 2 expiring soon");
  EXPECT_EQ(find("ERROR [Cert] WARNING: TLS certificate Old"),
            "ERROR [Cert] WARNING: TLS certificate Old is EXPIRED! TLS connections may fail.");
  EXPECT_EQ(find("WARNING [Cert] WARNING: TLS certificate Soon"),
            "WARNING [Cert] WARNING: TLS certificate Soon expires in 29 days!");
  EXPECT_EQ(find("ERROR [Cert] TLS certificate not found"),
            "ERROR [Cert] TLS certificate not found (UUID: 0a6b0b8e-1111-4111-8111-000000000009)");
  EXPECT_EQ(find("ERROR [Cert] Failed to parse TLS certificate Empty"),
            "ERROR [Cert] Failed to parse TLS certificate Empty (UUID: " + empty.UUID + "): empty certificate");
  // Fine and Empty are not reported as stored certificates.
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr(": Fine"))) << l;
    EXPECT_THAT(l, Not(HasSubstr("certificate Empty:"))) << l;
  }
  // Nothing changed.
  EXPECT_EQ(store_->getCertificate(today.UUID)->Cert, today.Cert);
}

TEST_F(ValidateCertificatesTest, AllValid) {
  ASSERT_TRUE(NewSetup().runFirstTimeInit().ok());
  Validate();
  EXPECT_EQ(CertLines(), (std::vector<std::string>{"INFO [Cert] Validating certificates at startup...",
                                                   "INFO [Cert] All certificates are valid"}));
}

}  // namespace
}  // namespace kestova::server
