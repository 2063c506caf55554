// The certificate store on a real system database in a test's folder, with
// the installation key set so that records can be sealed.
//
//   testing::StoredCertificates certs(dir.path());
//   ASSERT_TRUE(certs.status().ok());
//   ASSERT_TRUE(certs.Put(uuid, client.certPEM + ca.certPEM, client.keyPEM).ok());
//   routes.store = certs.store();
#pragma once

#include <memory>
#include <string>

#include "lib/error.h"
#include "server/certificates/store/certificate_store.h"

namespace kestova::server {
class SystemCertificateDatabase;
class tSystemDatabase;
}  // namespace kestova::server

namespace kestova::server::edoklady::testing {

class StoredCertificates {
 public:
  // Opens "system.db" in `dir`.
  explicit StoredCertificates(const std::string& dir);
  ~StoredCertificates();  // clears the installation key
  StoredCertificates(const StoredCertificates&) = delete;
  StoredCertificates& operator=(const StoredCertificates&) = delete;

  const lib::Status& status() const { return status_; }
  std::shared_ptr<CertificateStore> store() const { return store_; }
  CertificateDatabase& database();

  // A record named after its UUID with the PEM texts sealed, or stored as
  // they are when `sealed` is false; an empty key stores none.
  lib::Status Put(const std::string& uuid, const std::string& certPEM, const std::string& keyPEM,
                  bool sealed = true);

 private:
  lib::Status status_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::shared_ptr<CertificateStore> store_;
};

}  // namespace kestova::server::edoklady::testing
