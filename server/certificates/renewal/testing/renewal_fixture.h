// The fixture of the renewal tests: the service on a real system database
// (LMDB) and a real configuration file, an injected clock at the real time
// (so that openssl accepts what it checks), an unstarted hub whose queue
// shows what was posted, and helpers that issue certificates in-process.
#pragma once

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/text.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/renewal/renewal.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server::testing_renewal {

using namespace std::chrono_literals;

struct Issued {
  std::string certPEM;
  std::string keyPEM;
};

struct SubjectEntry {
  int nid;
  std::string value;
};

struct IssueOptions {
  std::vector<SubjectEntry> subject = {{NID_commonName, "leaf"}};
  lib::Time notBefore;
  lib::Time notAfter;
  bool ca = false;
  std::string keyAlgorithm = "ecdsa-p256";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> emails;
};

inline std::string NameDER(const std::vector<SubjectEntry>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const SubjectEntry& e : entries) {
    X509_NAME_add_entry_by_NID(name, e.nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(e.value.c_str()),
                               -1, -1, 0);
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name, &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  X509_NAME_free(name);
  return out;
}

// A certificate signed by `issuer` (self-signed when null).
inline Issued Issue(const IssueOptions& o, const Issued* issuer) {
  auto key = generateKeyPair(o.keyAlgorithm);
  EXPECT_TRUE(key.ok());
  CertificateTemplate t;
  t.serialNumber = *generateSerialNumber();
  t.subjectDER = NameDER(o.subject);
  t.notBefore = o.notBefore;
  t.notAfter = o.notAfter;
  t.isCA = o.ca;
  t.keyUsage = o.ca ? (kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature)
                    : (kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  if (!o.ca) t.extKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  t.dnsNames = o.dnsNames;
  t.ipAddresses = o.ipAddresses;
  t.emailAddresses = o.emails;
  t.subjectKeyID = true;
  lib::Result<X509Certificate> cert = lib::Error("unset");
  if (issuer == nullptr) {
    cert = createCertificate(t, *key, nullptr, *key);
  } else {
    auto ic = parseCertificatePEM(issuer->certPEM);
    auto ik = parsePrivateKeyPEM(issuer->keyPEM);
    cert = createCertificate(t, *key, &*ic, *ik);
  }
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  return {*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key)};
}

// Forwards to the real database; calls `onUpdate` after each write.
class ObservedDatabase final : public CertificateDatabase {
 public:
  explicit ObservedDatabase(CertificateDatabase& inner) : inner_(inner) {}
  lib::Status View(const std::function<lib::Status(const CertificateBucket*)>& fn) override { return inner_.View(fn); }
  lib::Status Update(const std::function<lib::Status(CertificateBucket*)>& fn) override {
    lib::Status st = inner_.Update(fn);
    if (onUpdate) onUpdate();
    return st;
  }
  std::function<void()> onUpdate;

 private:
  CertificateDatabase& inner_;
};

class RenewalFixture : public ::testing::Test {
 protected:
  // Whole seconds, as certificates keep their times.
  RenewalFixture() : clock_(lib::Time::FromUnix(lib::SystemClock().Now().Unix())) {}

  void SetUp() override {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    log_ = testutil::CapturedLogger::New();
    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
    certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
    observed_ = std::make_unique<ObservedDatabase>(*certdb_);
    store_ = std::make_shared<CertificateStore>(*observed_, clock_, log_.logger.get());
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), &clock_, nullptr);
    ASSERT_TRUE(cfg_.Load().ok());
    hub_ = std::make_shared<WSHub>(WSHubOptions{.logger = log_.logger.get()});
    NewService();
  }
  void TearDown() override { ClearInstallationKeyMaterial(); }

  void NewService() {
    CertRenewalOptions o;
    o.config = &cfg_;
    o.store = store_;
    o.clock = &clock_;
    o.logger = log_.logger.get();
    o.hub = [this] { return hub_; };
    o.scheduleServerReload = [this] { ++reloads_; };
    o.enrolmentTimeout = 30s;
    Customise(o);
    service_ = std::make_shared<CertRenewalService>(std::move(o));
  }
  virtual void Customise(CertRenewalOptions&) {}

  lib::Time Now() const { return clock_.Now(); }

  // A local CA valid from a day ago for `days` days, stored under `uuid`.
  Issued StoreCA(const std::string& uuid, const std::string& name, lib::Duration valid_for = 3650 * 24h) {
    Issued ca = Issue({.subject = {{NID_commonName, name}},
                       .notBefore = Now().Add(-24h),
                       .notAfter = Now().Add(valid_for),
                       .ca = true},
                      nullptr);
    tStoredCertificate r;
    r.UUID = uuid;
    r.Name = name;
    r.Cert = *encryptSecret(ca.certPEM);
    r.Key = *encryptSecret(ca.keyPEM);
    r.IsCA = true;
    EXPECT_TRUE(store_->setCertificate(r).ok());
    return ca;
  }

  tStoredCertificate StoreLeaf(const std::string& uuid, const std::string& name, const Issued& leaf,
                               const std::string& issuer_uuid, const std::string& issuer_pem) {
    tStoredCertificate r;
    r.UUID = uuid;
    r.Name = name;
    r.Cert = *encryptSecret(leaf.certPEM + "\n" + issuer_pem);
    r.Key = *encryptSecret(leaf.keyPEM);
    r.IssuerUUID = issuer_uuid;
    r.AutoRenew = true;
    r.KeyAlgorithm = "ecdsa-p256";
    EXPECT_TRUE(store_->setCertificate(r).ok());
    return *store_->getCertificate(uuid);
  }

  tStoredCertificate Stored(const std::string& uuid) {
    auto r = store_->GetCertificate(uuid);
    EXPECT_TRUE(r.ok()) << uuid;
    return r.ok() ? *r : tStoredCertificate{};
  }
  static std::string OpenCert(const tStoredCertificate& r) {
    auto m = r.decodedMaterial();
    return m.ok() ? m->cert : "";
  }
  static std::string OpenKey(const tStoredCertificate& r) {
    auto m = r.decodedMaterial();
    return m.ok() ? m->key : "";
  }

  testutil::TempDir dir_;
  lib::FakeClock clock_;
  testutil::CapturedLogger log_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::unique_ptr<ObservedDatabase> observed_;
  std::shared_ptr<CertificateStore> store_;
  tConfig cfg_;
  std::shared_ptr<WSHub> hub_;
  std::shared_ptr<CertRenewalService> service_;
  std::atomic<int> reloads_{0};
};

}  // namespace kestova::server::testing_renewal
