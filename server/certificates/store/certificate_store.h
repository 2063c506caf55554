// The certificate store: one `tStoredCertificate` per certificate the
// server knows, as compact JSON under its UUID in the bucket "certificates"
// of the system database.
//
//   server::CertificateStore store(db, lib::SystemClock(), logger);
//   for (const tStoredCertificate& c : store.getCertificates()) ...
//   if (auto ca = store.getPrimaryCA()) ...
//   cert.Name = "Listener";
//   if (auto st = store.setCertificate(cert); !st.ok()) ...   // keeps CreatedAt
//
// The store reaches the system database through `CertificateDatabase`, a
// seam that the system database implements (and a fake in the tests). Every
// read gives the caller a fresh copy; a change counts once it is saved.
// The record's "cert" and "key" hold the secret cipher's output and are
// stored as they are: sealing and opening are the record's business.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/certificates/store/stored_certificate.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// The "certificates" bucket inside one transaction of the system database.
class CertificateBucket {
 public:
  virtual ~CertificateBucket() = default;
  // The value under the key, nothing when it is not stored, or the store's
  // read error.
  virtual lib::Result<std::optional<std::string>> Get(std::string_view key) const = 0;
  virtual lib::Status Put(std::string_view key, std::string_view value) = 0;
  // Removing a key that is not stored succeeds.
  virtual lib::Status Delete(std::string_view key) = 0;
  // Every entry in ascending byte order of the keys; stops at (and returns)
  // the first error of fn.
  virtual lib::Status ForEach(
      const std::function<lib::Status(std::string_view key, std::string_view value)>& fn) const = 0;
};

// What the store needs of the system database.
class CertificateDatabase {
 public:
  virtual ~CertificateDatabase() = default;
  // Run fn inside a read-only (View) or read-write (Update) transaction and
  // hand it the "certificates" bucket, or nullptr when the bucket does not
  // exist. An unavailable database returns its last error, or "database not
  // available" when it has none, without running fn. An error of fn rolls
  // an update back and is returned. An update function may run more than
  // once (the store retries after growing its file).
  virtual lib::Status View(const std::function<lib::Status(const CertificateBucket*)>& fn) = 0;
  virtual lib::Status Update(const std::function<lib::Status(CertificateBucket*)>& fn) = 0;
};

// The record that updateCertificate or deleteCertificateIf was asked for
// is not stored; compared by identity.
const lib::Error& ErrCertificateNotFound();

class CertificateStore {
 public:
  // The database, the clock and the logger (nullptr logs nothing) must
  // outlive the store.
  CertificateStore(CertificateDatabase& db, const lib::Clock& clock, logging::Logger* logger)
      : db_(db), clock_(clock), logger_(logger) {}

  // Store operations, one transaction each.
  // "bucket certificates does not exist", "certificate <uuid> not found", or
  // the decoder's error.
  lib::Result<tStoredCertificate> GetCertificate(std::string_view uuid) const;
  // Sets UpdatedAt to now and a zero CreatedAt to the same now (in `record`
  // too), then stores the record under its UUID, replacing what was there.
  // "certificate UUID must not be empty", "marshaling item %s: %w", "bucket
  // certificates does not exist".
  lib::Status SetCertificate(tStoredCertificate& record);
  lib::Status DeleteCertificate(std::string_view uuid);
  // In ascending byte order of the keys; a missing bucket gives an empty
  // list; a record that does not decode is left out with the warning
  // "Skipping certificate record %s: %v" (key, error).
  lib::Result<std::vector<tStoredCertificate>> GetAllCertificates() const;

  // Helpers for the rest of the server. They hand out records without the
  // store's bookkeeping: CreatedAt and UpdatedAt read as zero, and
  // setCertificate ignores the ones it is given.
  // Every record; on an error logs "Error loading certificates
  // from database: %v" and gives an empty list.
  std::vector<tStoredCertificate> getCertificates() const;
  // Nothing on any error (missing, unavailable, undecodable); logs nothing.
  std::optional<tStoredCertificate> getCertificate(std::string_view uuid) const;
  // The first record of getCertificates() marked as primary CA.
  std::optional<tStoredCertificate> getPrimaryCA() const;
  // Stores the record, keeping the stored record's CreatedAt (read in the same
  // transaction as the write). "saving certificate %s to database: %w".
  lib::Status setCertificate(const tStoredCertificate& cert);
  // "deleting certificate %s from database: %w".
  lib::Status deleteCertificate(std::string_view uuid);
  // One read-check-write of a stored record inside one write transaction, so
  // that no change made meanwhile by another caller is lost: `change` gets
  // the record as stored (bookkeeping times zero) and edits it; an error of
  // `change` stores nothing and is returned as it is. The stored record's
  // CreatedAt is kept. A missing record gives `ErrCertificateNotFound()`
  // without calling `change`; `change` may run more than once. Gives the
  // record as stored.
  lib::Result<tStoredCertificate> updateCertificate(std::string_view uuid,
                                                    const std::function<lib::Status(tStoredCertificate&)>& change);
  // Deletes the record inside one write transaction after `check` passed on
  // it as stored; an error of `check` deletes nothing and is returned as it
  // is. A missing record gives `ErrCertificateNotFound()`.
  lib::Status deleteCertificateIf(std::string_view uuid,
                                  const std::function<lib::Status(const tStoredCertificate&)>& check);
  // Replaces the name exactly as given and keeps every other field.
  // "getting certificate %s for rename: %w", "saving renamed certificate %s: %w".
  lib::Status renameCertificate(std::string_view uuid, std::string_view new_name);

 private:
  // Stores `record` in one write transaction; with keep_created_at, the
  // CreatedAt of a record already stored under the UUID wins.
  lib::Status store(tStoredCertificate& record, bool keep_created_at);

  CertificateDatabase& db_;
  const lib::Clock& clock_;
  logging::Logger* logger_;
};

}  // namespace kestova::server
