// The specimen catalogue: test persons with their test documents, stored
// in the "specimens" bucket of the system database as compact JSON under
// their uuid. Every operation reads or writes whole records; nothing is
// cached.
//
//   server::tDatabaseSpecimen s;
//   s.UUID = *lib::generateUUID();
//   s.Name = "Eva Němcová";
//   s.Person.FirstName = "Eva";  ...
//   if (auto st = server::SetSpecimen(db, s); !st.ok()) ...   // sets the times on its own copy
//   auto all = server::GetAllSpecimens(db);                   // key order, [] without the bucket
//   auto age = s.Person.GetAge(clock);                        // day-of-year rule
//
// Each operation first passes the database's availability check and then
// runs in one store transaction; a read followed by a write is two.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::server {

class tSystemDatabase;

// The test person. "portrait" and "signature" are data URLs or bare Base64.
struct tSpecimenPerson {
  std::string Portrait;
  std::string Signature;
  std::string FirstName;
  std::string LastName;
  std::string DateOfBirth;  // YYYY-MM-DD
  std::string Sex;
  std::string Address;
  std::string BirthNumber;
  std::string MaritalStatus;
  std::string PlaceOfBirth;
  std::string Title;
  std::string Nationality;  // ISO 3166-1 alpha-3

  // Whole years on the clock's local date, counted by day of the year: the
  // current year minus the birth year, less one when the birth date's day
  // of the year (1-366) lies after today's. Around 29 February this differs
  // from the calendar age by a day. An empty date gives 0; a date that is
  // not YYYY-MM-DD gives 0 and the parse error.
  lib::Result<std::int64_t> GetAge(const lib::Clock& clock) const;
  // The same on the date of `now` in its own zone.
  lib::Result<std::int64_t> GetAgeOn(const lib::Time& now) const;

  static const lib::RecordInfo& Describe();
};

// One test document of the person. `Type` names a specimen document type
// ("ID-CZ", "Passport-CZ", "mObywatel-PL", ...); any text is stored.
struct tSpecimenDocument {
  std::string UUID;
  std::string Type;
  std::string DocumentNumber;
  std::string IssueDate;   // YYYY-MM-DD
  std::string ExpiryDate;  // YYYY-MM-DD
  std::string IssuingAuthority;
  std::map<std::string, json::Value> Fields;

  // The entry of `Fields` when it is a non-empty text, else "".
  std::string TextField(std::string_view key) const;

  static const lib::RecordInfo& Describe();
};

struct tDatabaseSpecimen {
  std::string UUID;
  std::string Name;
  std::string Description;
  tSpecimenPerson Person;
  // Absent (null in JSON) and empty ([]) are kept apart.
  std::optional<std::vector<tSpecimenDocument>> Documents;
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  bool Enabled = false;

  static const lib::RecordInfo& Describe();
};

// A new random uuid for a specimen or one of its documents; "" when the
// random source fails.
std::string NewSpecimenUUID();

// The record under `uuid`: "specimen <uuid> not found", "bucket specimens
// does not exist", the decoder's error or the availability error.
lib::Result<tDatabaseSpecimen> GetSpecimen(const tSystemDatabase& db, std::string_view uuid);
// Stores a copy whose UpdatedAt is the clock's now, and whose CreatedAt is
// the same now when it was the zero time. The bucket is not created and the
// uuid not checked.
lib::Status SetSpecimen(tSystemDatabase& db, tDatabaseSpecimen specimen, const lib::Clock& clock);
// Removing a uuid that is not stored is no error.
lib::Status DeleteSpecimen(tSystemDatabase& db, std::string_view uuid);
// Every record, or only the enabled ones, in key order; a missing bucket
// gives an empty list. The first value that does not decode ends the walk
// with its error.
lib::Result<std::vector<tDatabaseSpecimen>> GetAllSpecimens(const tSystemDatabase& db);
lib::Result<std::vector<tDatabaseSpecimen>> GetEnabledSpecimens(const tSystemDatabase& db);

}  // namespace kestova::server
