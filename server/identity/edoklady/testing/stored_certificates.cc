/*
 * Gives a test a CertificateStore that works on a database file of its own. The constructor sets
 * the process's installation key, opens the database and builds the certificate database and the
 * store on top of it. The outcome of opening is only kept in status_, so a test checks that before
 * it calls Put, which writes records through the store.
 */
#include "server/identity/edoklady/testing/stored_certificates.h"

#include <chrono>

#include "lib/time.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server::edoklady::testing {

StoredCertificates::StoredCertificates(const std::string& dir) {
  SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
  SystemDatabaseOptions dbo;
  dbo.DataDir = dir;
  db_ = std::make_unique<tSystemDatabase>(dir + "/system.db", dbo);
  status_ = db_->Open(std::chrono::seconds(1));
  certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
  store_ = std::make_shared<CertificateStore>(*certdb_, lib::SystemClock(), nullptr);
}

StoredCertificates::~StoredCertificates() {
  // Taken down in reverse order, since the store refers to *certdb_ and that to *db_. Copies of
  // store() held elsewhere must not be used after this.
  store_.reset();
  certdb_.reset();
  db_.reset();
  ClearInstallationKeyMaterial();
}

CertificateDatabase& StoredCertificates::database() { return *certdb_; }

lib::Status StoredCertificates::Put(const std::string& uuid, const std::string& certPEM, const std::string& keyPEM,
                                    bool sealed) {
  tStoredCertificate r;
  r.UUID = uuid;
  r.Name = "certificate " + uuid;
  if (sealed) {
    auto cert = encryptSecret(certPEM);
    if (!cert.ok()) return cert.error();
    r.Cert = *cert;
    if (!keyPEM.empty()) {
      auto key = encryptSecret(keyPEM);
      if (!key.ok()) return key.error();
      r.Key = *key;
    }
  } else {
    r.Cert = certPEM;
    r.Key = keyPEM;
  }
  return store_->setCertificate(r);
}

}  // namespace kestova::server::edoklady::testing
