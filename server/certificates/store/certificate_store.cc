#include "server/certificates/store/certificate_store.h"

#include "lib/format.h"
#include "lib/record_builder.h"
#include "logging/logger.h"

namespace kestova::server {

const lib::RecordInfo& tDatabaseCertificate::Describe() {
  using Self = tDatabaseCertificate;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tDatabaseCertificate")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Cert, "cert", kOmitEmpty)
                                          .KESTOVA_FIELD(Key, "key", kOmitEmpty)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .KESTOVA_FIELD(IsCA, "isCA", kOmitEmpty)
                                          .KESTOVA_FIELD(IsPrimaryCA, "isPrimaryCA", kOmitEmpty)
                                          .KESTOVA_FIELD(IssuerUUID, "issuerUUID", kOmitEmpty)
                                          .KESTOVA_FIELD(Revoked, "revoked", kOmitEmpty)
                                          .KESTOVA_FIELD(RevokedAt, "revokedAt", kAlways)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kOmitEmpty)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kOmitEmpty)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kOmitEmpty)
                                          .KESTOVA_FIELD(LastRenewalAt, "lastRenewalAt", kAlways)
                                          .KESTOVA_FIELD(RenewalError, "renewalError", kOmitEmpty)
                                          .KESTOVA_FIELD(ExternalCAUUID, "externalCaUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(ExternalOrderID, "externalOrderId", kOmitEmpty)
                                          .KESTOVA_FIELD(Domains, "domains", kOmitEmpty)
                                          .Build();
  return info;
}

tConfigClientCertificate certificateView(const tDatabaseCertificate& r) {
  tConfigClientCertificate v;
  v.UUID = r.UUID;
  v.Name = r.Name;
  v.Cert = r.Cert;
  v.Key = r.Key;
  v.IsCA = r.IsCA;
  v.IsPrimaryCA = r.IsPrimaryCA;
  v.IssuerUUID = r.IssuerUUID;
  v.KeyAlgorithm = r.KeyAlgorithm;
  v.Revoked = r.Revoked;
  v.RevokedAt = r.RevokedAt;
  v.AutoRenew = r.AutoRenew;
  v.RenewBeforeDays = r.RenewBeforeDays;
  v.LastRenewalAt = r.LastRenewalAt;
  v.RenewalError = r.RenewalError;
  v.ExternalCAUUID = r.ExternalCAUUID;
  v.ExternalOrderID = r.ExternalOrderID;
  v.Domains = r.Domains;
  return v;
}

tDatabaseCertificate certificateRecord(const tConfigClientCertificate& v, lib::Time created_at) {
  tDatabaseCertificate r;
  r.UUID = v.UUID;
  r.Name = v.Name;
  r.Cert = v.Cert;
  r.Key = v.Key;
  r.CreatedAt = created_at;
  r.IsCA = v.IsCA;
  r.IsPrimaryCA = v.IsPrimaryCA;
  r.IssuerUUID = v.IssuerUUID;
  r.Revoked = v.Revoked;
  r.RevokedAt = v.RevokedAt;
  r.KeyAlgorithm = v.KeyAlgorithm;
  r.AutoRenew = v.AutoRenew;
  r.RenewBeforeDays = v.RenewBeforeDays;
  r.LastRenewalAt = v.LastRenewalAt;
  r.RenewalError = v.RenewalError;
  r.ExternalCAUUID = v.ExternalCAUUID;
  r.ExternalOrderID = v.ExternalOrderID;
  r.Domains = v.Domains;
  return r;
}

namespace {

lib::Error BucketMissing() { return lib::Error("bucket certificates does not exist"); }

}  // namespace

lib::Result<tDatabaseCertificate> CertificateStore::GetCertificate(std::string_view uuid) const {
  tDatabaseCertificate out;
  lib::Status st = db_.View([&](const CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    auto value = bucket->Get(uuid);
    if (!value.ok()) return value.error();
    if (!value->has_value()) return lib::Errorf("%s %s not found", "certificate", uuid);
    out = tDatabaseCertificate();
    return lib::FromJSON(**value, out);
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status CertificateStore::SetCertificate(tDatabaseCertificate& record) {
  return store(record, /*keep_created_at=*/false);
}

lib::Status CertificateStore::store(tDatabaseCertificate& record, bool keep_created_at) {
  if (record.UUID.empty()) return lib::Error("certificate UUID must not be empty");
  const lib::Time now = clock_.Now();
  tDatabaseCertificate written;
  lib::Status st = db_.Update([&](CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return BucketMissing();
    // Starts from the caller's record on every run: the database may run
    // this function twice.
    written = record;
    if (keep_created_at) {
      auto stored = bucket->Get(written.UUID);
      if (!stored.ok()) return stored.error();
      // A stored record that no longer decodes is replaced as if new.
      tDatabaseCertificate old;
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

lib::Result<std::vector<tDatabaseCertificate>> CertificateStore::GetAllCertificates() const {
  std::vector<tDatabaseCertificate> out;
  lib::Status st = db_.View([&](const CertificateBucket* bucket) -> lib::Status {
    if (bucket == nullptr) return {};
    return bucket->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      tDatabaseCertificate record;
      if (lib::Status decoded = lib::FromJSON(value, record); !decoded.ok()) return decoded;
      out.push_back(std::move(record));
      return {};
    });
  });
  if (!st.ok()) return st.error();
  return out;
}

std::vector<tConfigClientCertificate> CertificateStore::getCertificates() const {
  auto records = GetAllCertificates();
  if (!records.ok()) {
    if (logger_ != nullptr) logger_->Errorf("Error loading certificates from database: %v", records.error());
    return {};
  }
  std::vector<tConfigClientCertificate> views;
  views.reserve(records->size());
  for (const tDatabaseCertificate& r : *records) views.push_back(certificateView(r));
  return views;
}

std::optional<tConfigClientCertificate> CertificateStore::getCertificate(std::string_view uuid) const {
  auto record = GetCertificate(uuid);
  if (!record.ok()) return std::nullopt;
  return certificateView(*record);
}

std::optional<tConfigClientCertificate> CertificateStore::getPrimaryCA() const {
  for (tConfigClientCertificate& view : getCertificates()) {
    if (view.IsPrimaryCA) return std::move(view);
  }
  return std::nullopt;
}

lib::Status CertificateStore::setCertificate(const tConfigClientCertificate& view) {
  tDatabaseCertificate record = certificateRecord(view, lib::Time());
  if (lib::Status st = store(record, /*keep_created_at=*/true); !st.ok()) {
    return lib::Errorf("saving certificate %s to database: %w", view.UUID, st.error());
  }
  return {};
}

lib::Status CertificateStore::deleteCertificate(std::string_view uuid) {
  if (lib::Status st = DeleteCertificate(uuid); !st.ok()) {
    return lib::Errorf("deleting certificate %s from database: %w", uuid, st.error());
  }
  return {};
}

lib::Status CertificateStore::renameCertificate(std::string_view uuid, std::string_view new_name) {
  auto record = GetCertificate(uuid);
  if (!record.ok()) return lib::Errorf("getting certificate %s for rename: %w", uuid, record.error());
  record->Name = std::string(new_name);
  if (lib::Status st = SetCertificate(*record); !st.ok()) {
    return lib::Errorf("saving renamed certificate %s: %w", uuid, st.error());
  }
  return {};
}

}  // namespace kestova::server
