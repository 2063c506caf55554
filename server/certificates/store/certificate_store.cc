#include "server/certificates/store/certificate_store.h"

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::server {

namespace {

lib::Error BucketMissing() { return lib::Error("bucket certificates does not exist"); }

// The store's own text for a missing record, recognisable by identity.
lib::Error NotFound(std::string_view uuid) {
  return lib::Error(lib::Sprintf("certificate %s not found", uuid), ErrCertificateNotFound());
}

// A record as the helpers hand it out and take it in: without the store's
// bookkeeping times.
tStoredCertificate WithoutTimes(tStoredCertificate record) {
  record.CreatedAt = lib::Time();
  record.UpdatedAt = lib::Time();
  return record;
}

}  // namespace

lib::Result<tStoredCertificate> CertificateStore::GetCertificate(std::string_view uuid) const {
  tStoredCertificate out;
  lib::Status st = db_.View([&](const CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    auto value = bucket->Get(uuid);
    if (!value.ok()) return value.error();
    if (!value->has_value()) return lib::Errorf("%s %s not found", "certificate", uuid);
    out = tStoredCertificate();
    return lib::FromJSON(**value, out);
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status CertificateStore::SetCertificate(tStoredCertificate& record) {
  return store(record, /*keep_created_at=*/false);
}

lib::Status CertificateStore::store(tStoredCertificate& record, bool keep_created_at) {
  if (record.UUID.empty()) return lib::Error("certificate UUID must not be empty");
  const lib::Time now = clock_.Now();
  tStoredCertificate written;
  lib::Status st = db_.Update([&](CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    // Starts from the caller's record on every run: the database may run
    // this function twice.
    written = record;
    if (keep_created_at) {
      auto stored = bucket->Get(written.UUID);
      if (!stored.ok()) return stored.error();
      // A stored record that no longer decodes is replaced as if new.
      tStoredCertificate old;
      if (stored->has_value() && lib::FromJSON(**stored, old).ok()) written.CreatedAt = old.CreatedAt;
    }
    written.UpdatedAt = now;
    if (written.CreatedAt.IsZero()) written.CreatedAt = now;
    auto encoded = lib::ToJSON(written);
    if (!encoded.ok()) return lib::Errorf("marshaling item %s: %w", written.UUID, encoded.error());
    return bucket->Put(written.UUID, *encoded);
  });
  if (st.ok()) record = std::move(written);
  return st;
}

lib::Status CertificateStore::DeleteCertificate(std::string_view uuid) {
  return db_.Update([&](CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    return bucket->Delete(uuid);
  });
}

lib::Result<std::vector<tStoredCertificate>> CertificateStore::GetAllCertificates() const {
  std::vector<tStoredCertificate> out;
  lib::Status st = db_.View([&](const CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return {};
    return bucket->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      tStoredCertificate record;
      // One broken record must not hide the others (every list, the
      // clean-up and the renewal read through here); reading it by its key
      // still fails.
      if (lib::Status decoded = lib::FromJSON(value, record); !decoded.ok()) {
        if (logger_ != nullptr) logger_->Warnf("Skipping certificate record %s: %v", key, decoded);
        return {};
      }
      out.push_back(std::move(record));
      return {};
    });
  });
  if (!st.ok()) return st.error();
  return out;
}

std::vector<tStoredCertificate> CertificateStore::getCertificates() const {
  auto records = GetAllCertificates();
  if (!records.ok()) {
    if (logger_ != nullptr) logger_->Errorf("Error loading certificates from database: %v", records.error());
    return {};
  }
  for (tStoredCertificate& r : *records) r = WithoutTimes(std::move(r));
  return std::move(*records);
}

std::optional<tStoredCertificate> CertificateStore::getCertificate(std::string_view uuid) const {
  auto record = GetCertificate(uuid);
  if (!record.ok()) return std::nullopt;
  return WithoutTimes(std::move(*record));
}

std::optional<tStoredCertificate> CertificateStore::getPrimaryCA() const {
  for (tStoredCertificate& cert : getCertificates()) {
    if (cert.IsPrimaryCA) return std::move(cert);
  }
  return std::nullopt;
}

lib::Status CertificateStore::setCertificate(const tStoredCertificate& cert) {
  tStoredCertificate record = WithoutTimes(cert);
  if (lib::Status st = store(record, /*keep_created_at=*/true); !st.ok()) {
    return lib::Errorf("saving certificate %s to database: %w", cert.UUID, st.error());
  }
  return {};
}

lib::Status CertificateStore::deleteCertificate(std::string_view uuid) {
  if (lib::Status st = DeleteCertificate(uuid); !st.ok()) {
    return lib::Errorf("deleting certificate %s from database: %w", uuid, st.error());
  }
  return {};
}

const lib::Error& ErrCertificateNotFound() {
  static const lib::Error err("certificate not found");
  return err;
}

lib::Result<tStoredCertificate> CertificateStore::updateCertificate(
    std::string_view uuid, const std::function<lib::Status(tStoredCertificate&)>& change) {
  const lib::Time now = clock_.Now();
  tStoredCertificate written;
  lib::Status st = db_.Update([&](CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    auto stored = bucket->Get(uuid);
    if (!stored.ok()) return stored.error();
    if (!stored->has_value()) return NotFound(uuid);
    tStoredCertificate current;
    if (lib::Status decoded = lib::FromJSON(**stored, current); !decoded.ok()) return decoded;
    const lib::Time created = current.CreatedAt;
    written = WithoutTimes(std::move(current));
    if (lib::Status changed = change(written); !changed.ok()) return changed;
    // The record stays under its key whatever `change` did to the field.
    written.UUID = std::string(uuid);
    written.CreatedAt = created.IsZero() ? now : created;
    written.UpdatedAt = now;
    auto encoded = lib::ToJSON(written);
    if (!encoded.ok()) return lib::Errorf("marshaling item %s: %w", written.UUID, encoded.error());
    return bucket->Put(written.UUID, *encoded);
  });
  if (!st.ok()) return st.error();
  return WithoutTimes(std::move(written));
}

lib::Status CertificateStore::deleteCertificateIf(std::string_view uuid,
                                                  const std::function<lib::Status(const tStoredCertificate&)>& check) {
  return db_.Update([&](CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    auto stored = bucket->Get(uuid);
    if (!stored.ok()) return stored.error();
    if (!stored->has_value()) return NotFound(uuid);
    tStoredCertificate current;
    if (lib::Status decoded = lib::FromJSON(**stored, current); !decoded.ok()) return decoded;
    if (lib::Status checked = check(WithoutTimes(std::move(current))); !checked.ok()) return checked;
    return bucket->Delete(uuid);
  });
}

lib::Status CertificateStore::renameCertificate(std::string_view uuid, std::string_view new_name) {
  auto renamed = updateCertificate(uuid, [&](tStoredCertificate& record) -> lib::Status {
    record.Name = std::string(new_name);
    return {};
  });
  if (!renamed.ok()) {
    if (lib::Is(renamed.error(), ErrCertificateNotFound())) {
      return lib::Errorf("getting certificate %s for rename: %w", uuid, renamed.error());
    }
    return lib::Errorf("saving renamed certificate %s: %w", uuid, renamed.error());
  }
  return {};
}

}  // namespace kestova::server
