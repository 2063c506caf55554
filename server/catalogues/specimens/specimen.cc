/*
 * Maps the specimen records to their JSON keys, works out a person's age, and reads, writes,
 * deletes and lists specimens in one bucket of the system database. A lookup or a change finds the
 * bucket inside its own transaction and hands any failure back to the caller. The two listings
 * share one walk, which decodes a value and then asks a predicate whether to keep it. Nothing is
 * kept between calls apart from the static field tables, built on first use.
 */
#include "server/catalogues/specimens/specimen.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "lib/record_builder.h"
#include "lib/uuid.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

// The order of the fields is the order of the JSON keys. An empty kOmitEmpty field loses its key,
// while an empty kAlways field keeps it: a person with neither set gets "sex":"" but no "address".
const lib::RecordInfo& tSpecimenPerson::Describe() {
  using Self = tSpecimenPerson;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tSpecimenPerson")
      .KESTOVA_FIELD(Portrait, "portrait", kOmitEmpty)
      .KESTOVA_FIELD(Signature, "signature", kOmitEmpty)
      .KESTOVA_FIELD(FirstName, "firstName", kAlways)
      .KESTOVA_FIELD(LastName, "lastName", kAlways)
      .KESTOVA_FIELD(DateOfBirth, "dateOfBirth", kAlways)
      .KESTOVA_FIELD(Sex, "sex", kAlways)
      .KESTOVA_FIELD(Address, "address", kOmitEmpty)
      .KESTOVA_FIELD(BirthNumber, "birthNumber", kOmitEmpty)
      .KESTOVA_FIELD(MaritalStatus, "maritalStatus", kOmitEmpty)
      .KESTOVA_FIELD(PlaceOfBirth, "placeOfBirth", kOmitEmpty)
      .KESTOVA_FIELD(Title, "title", kOmitEmpty)
      .KESTOVA_FIELD(Nationality, "nationality", kOmitEmpty)
      .Build();
  return info;
}

const lib::RecordInfo& tSpecimenDocument::Describe() {
  using Self = tSpecimenDocument;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tSpecimenDocument")
      .KESTOVA_FIELD(UUID, "uuid", kAlways)
      .KESTOVA_FIELD(Type, "type", kAlways)
      .KESTOVA_FIELD(DocumentNumber, "documentNumber", kOmitEmpty)
      .KESTOVA_FIELD(IssueDate, "issueDate", kOmitEmpty)
      .KESTOVA_FIELD(ExpiryDate, "expiryDate", kOmitEmpty)
      .KESTOVA_FIELD(IssuingAuthority, "issuingAuthority", kOmitEmpty)
      .KESTOVA_FIELD(Fields, "fields", kOmitEmpty)
      .Build();
  return info;
}

// Documents must stay kAlways: an absent list is then written as null and an empty one as [], a
// difference that leaving out empties would lose.
const lib::RecordInfo& tDatabaseSpecimen::Describe() {
  using Self = tDatabaseSpecimen;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tDatabaseSpecimen")
      .KESTOVA_FIELD(UUID, "uuid", kAlways)
      .KESTOVA_FIELD(Name, "name", kAlways)
      .KESTOVA_FIELD(Description, "description", kOmitEmpty)
      .KESTOVA_FIELD(Person, "person", kAlways)
      .KESTOVA_FIELD(Documents, "documents", kAlways)
      .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
      .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
      .KESTOVA_FIELD(Enabled, "enabled", kAlways)
      .Build();
  return info;
}

lib::Result<std::int64_t> tSpecimenPerson::GetAge(const lib::Clock& clock) const { return GetAgeOn(clock.Now()); }

lib::Result<std::int64_t> tSpecimenPerson::GetAgeOn(const lib::Time& today) const {
  // Tested before parsing, so that a person without a birth date has age 0 rather than a parse
  // error.
  if (DateOfBirth.empty()) return std::int64_t{0};
  auto birth = lib::ParseDate(DateOfBirth);
  if (!birth.ok()) return birth.error();
  const lib::Time::Civil b = birth->civil();
  const lib::Time::Civil now = today.civil();
  std::int64_t age = now.year - b.year;
  // Born 2000-06-01 (day 153) and asked on 2025-06-01 (day 152), 25 becomes 24. Equal days take
  // nothing off.
  if (b.year_day > now.year_day) --age;
  return age;
}

std::string tSpecimenDocument::TextField(std::string_view key) const {
  auto it = Fields.find(std::string(key));
  // A number, list or object under the key gives the same empty string as a missing key, so the
  // caller cannot tell them apart.
  if (it == Fields.end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

std::string NewSpecimenUUID() {
  auto id = lib::generateUUID();
  return id.ok() ? *id : std::string();
}

lib::Result<tDatabaseSpecimen> GetSpecimen(const tSystemDatabase& db, std::string_view uuid) {
  tDatabaseSpecimen out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSpecimensBucket);
    if (!bucket.ok()) return bucket.error();
    return getItem(*bucket, uuid, "specimen", out);
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status SetSpecimen(tSystemDatabase& db, tDatabaseSpecimen specimen, const lib::Clock& clock) {
  // One clock reading serves both times, so a first write stores them equal. CreatedAt comes from
  // the caller's record, not from the stored one: to keep it on an update, pass back a record that
  // was read.
  specimen.UpdatedAt = clock.Now();
  if (specimen.CreatedAt.IsZero()) specimen.CreatedAt = specimen.UpdatedAt;
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSpecimensBucket);
    if (!bucket.ok()) return bucket.error();
    return putItem(*bucket, specimen.UUID, specimen);
  });
}

lib::Status DeleteSpecimen(tSystemDatabase& db, std::string_view uuid) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSpecimensBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->Delete(uuid);
  });
}

namespace {

lib::Result<std::vector<tDatabaseSpecimen>> ListSpecimens(
    const tSystemDatabase& db, const std::function<bool(const tDatabaseSpecimen&)>& keep) {
  std::vector<tDatabaseSpecimen> out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    // Looked up directly: a missing bucket is an empty catalogue.
    const std::vector<std::string> names = txn.BucketNames();
    // getBucket reports a missing bucket as an error, which would fail the listing. Returning
    // early leaves the list empty.
    if (std::find(names.begin(), names.end(), kSpecimensBucket) == names.end()) return {};
    auto bucket = getBucket(txn, kSpecimensBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      tDatabaseSpecimen rec;
      // Decoding comes before the filter, so a disabled record that does not decode fails
      // GetEnabledSpecimens too.
      if (auto parsed = lib::FromJSON(value, rec); !parsed.ok()) return parsed;
      if (keep(rec)) out.push_back(std::move(rec));
      return {};
    });
  });
  // Records gathered before a failure are dropped: the caller gets the whole list or an error.
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace

lib::Result<std::vector<tDatabaseSpecimen>> GetAllSpecimens(const tSystemDatabase& db) {
  return ListSpecimens(db, [](const tDatabaseSpecimen&) { return true; });
}

lib::Result<std::vector<tDatabaseSpecimen>> GetEnabledSpecimens(const tSystemDatabase& db) {
  return ListSpecimens(db, [](const tDatabaseSpecimen& s) { return s.Enabled; });
}

}  // namespace kestova::server
