// The certificate store's access to the server's system database.
//
//   server::SystemCertificateDatabase certs_db(sysdb);
//   server::CertificateStore store(certs_db, lib::SystemClock(), logger);
#pragma once

#include "server/certificates/store/certificate_store.h"

namespace kestova::server {

class tSystemDatabase;

// The "certificates" bucket of a tSystemDatabase, which must outlive it.
class SystemCertificateDatabase final : public CertificateDatabase {
 public:
  explicit SystemCertificateDatabase(tSystemDatabase& db) : db_(db) {}

  lib::Status View(const std::function<lib::Status(const CertificateBucket*)>& fn) override;
  lib::Status Update(const std::function<lib::Status(CertificateBucket*)>& fn) override;

 private:
  tSystemDatabase& db_;
};

}  // namespace kestova::server
