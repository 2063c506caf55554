// What the transaction engine asks of the document checks: the Czech lists
// of invalid passports and ID cards, the EU sanctions list, the
// administrator's manual stoplists and the Slovak, Slovenian and Ukrainian
// online checks. The checks subsystem derives its real checkers from these
// classes; tests use the fakes of testing/fake_checkers.h.
//
//   DocumentCheckers c = checkersSource();       // any of them may be null
//   if (c.Stoplist) {
//     lib::Result<StoplistLookup> hit = c.Stoplist->CheckPassport("P1234567");
//     if (hit.ok() && hit->Found) ... hit->Code ...  // "CZ_PASY"
//   }
//   onlinecheck::CheckAnswer a = c.Slovakia->Check(request, /*timeoutSeconds=*/30);
//
// Every checker is one instance made at server start and shared by all
// transactions, so each call may come from any task at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::server {

// One look-up in a Czech list: found, with the list's code of the entry
// ("CZ_PASY"; "CZ_OP_NEW", "CZ_OP_OLD" or "CZ_OP" for ID cards).
struct StoplistLookup {
  bool Found = false;
  std::string Code;
};

class StoplistChecker {
 public:
  virtual ~StoplistChecker();
  // Exact look-up of the number in the passports list.
  virtual lib::Result<StoplistLookup> CheckPassport(std::string_view documentNumber) = 0;
  // Exact look-up of the number in the ID-card list.
  virtual lib::Result<StoplistLookup> CheckIDCard(std::string_view documentNumber) = 0;
};

// A sanctions query; an empty text is not given. Without a full name the
// checker searches by the first name, a blank and the last name.
struct SanctionsQuery {
  std::string LastName;
  std::string FirstName;
  std::string FullName;
  std::string BirthDate;
  std::string Nationality;
  std::string DocumentNumber;
};

struct NameAlias {
  std::string WholeName;  // as listed
  std::string FirstName;
  std::string MiddleName;
  std::string LastName;
  std::string LatinName;  // a Latin sibling alias, else the transliterated whole name
  bool Strong = false;
  std::string Gender;
};

struct BirthDate {
  std::string Date;  // YYYY-MM-DD, or empty
  std::string Year;  // YYYY, or empty
  bool Circa = false;
};

struct SanctionIdentification {
  std::string Number;   // as listed
  std::string Type;     // the list's identification type code
  std::string Country;  // alpha-3 when known, else as listed
};

// One entity of the sanctions list that the query hit.
struct SanctionMatch {
  std::int64_t Score = 0;  // 90 for a name hit, 95 for a document hit
  std::string EntityID;    // the list's logical id
  std::string EUReferenceNumber;
  std::vector<NameAlias> Names;
  std::vector<BirthDate> BirthDates;
  std::vector<std::string> Nationalities;  // alpha-3
  std::vector<SanctionIdentification> Identifications;
  std::string Regulation;  // the regulation's number and title
  std::string Programme;
  std::string Remark;
  std::vector<std::string> MatchedFields;  // "name", "document"
};

struct SanctionsResult {
  bool Found = false;
  std::vector<SanctionMatch> Matches;  // each entity once
};

class SanctionsChecker {
 public:
  virtual ~SanctionsChecker();
  // Searches by name (full name and last name alone), then by document
  // number; "database not initialized" when the index is closed.
  virtual lib::Result<SanctionsResult> Check(const SanctionsQuery& query) = 0;
};

// One manual stoplist as the catalogue keeps it.
struct ManualStoplist {
  std::string UUID;
  std::string Name;
  std::string Description;
  std::string Type;        // "manual-local" or "manual-imported"
  std::string RecordType;  // "mixed" when created without one
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  std::string CreatedBy;
  std::int64_t RecordCount = 0;  // the records in the list file
  bool AutoUpdate = false;
  std::string ImportURL;
  std::int64_t ImportInterval = 0;  // seconds
  lib::Time LastImport;             // the zero time when never imported
  std::string ImportStatus;         // "success", "failed"
  std::string ImportError;
  bool Enabled = false;
  std::int64_t DatabaseSize = 0;  // bytes of the list file
  static const lib::RecordInfo& Describe();
};

// One entry of a manual stoplist: a document, a person, or both.
struct StoplistRecord {
  std::string UUID;
  std::string DocumentNumber;
  std::string DocumentType;
  std::string IssuingCountry;
  std::string FirstName;
  std::string LastName;
  std::string WholeName;    // used for the name key when given
  std::string DateOfBirth;  // free text; its first four bytes give the birth year
  std::string BirthYear;
  std::string Nationality;  // compared exactly
  std::string Reason;
  lib::Time AddedAt;
  std::string AddedBy;
  std::string Notes;
  static const lib::RecordInfo& Describe();
};

// One hit of a look-up: 100 for a document, 40 to 90 for a person.
struct StoplistMatch {
  std::string StoplistUUID;
  std::string StoplistName;
  StoplistRecord Record;
  std::int64_t MatchScore = 0;
  std::vector<std::string> MatchedFields;  // "documentNumber"; "name", "birthYear", "nationality"
  static const lib::RecordInfo& Describe();
};

// What a look-up found, and what kept it from searching: the listing's
// error (nothing searched), or "stoplists not searched: <names>" for the
// lists that could not be read, beside the matches of the others.
struct StoplistMatches {
  std::vector<StoplistMatch> Matches;
  lib::Status Error;
};

class ManualStoplistManager {
 public:
  virtual ~ManualStoplistManager();
  // Every manual stoplist record.
  virtual lib::Result<std::vector<ManualStoplist>> ListStoplists() = 0;
  // Exact document look-up in every enabled list whose uuid is allowed
  // (every enabled list when none is named).
  virtual StoplistMatches CheckDocumentInStoplists(std::string_view documentNumber, std::string_view issuingCountry,
                                                   const std::vector<std::string>& allowedUUIDs) = 0;
  // Name search in the same lists; matches scoring 40 or more.
  virtual StoplistMatches CheckPersonInStoplists(std::string_view firstName, std::string_view lastName,
                                                 std::string_view dateOfBirth, std::string_view nationality,
                                                 const std::vector<std::string>& allowedUUIDs) = 0;
};

namespace onlinecheck {

struct OnlineCheckRequest {
  std::string DocumentNumber;
  std::string DocumentType;
  std::string IssuingCountry;  // as the document writes it
  std::string DateOfBirth;
  std::string Surname;
};

// The answer of one national service (the Czech lists give the same form).
struct CheckResult {
  bool Valid = false;
  bool DocumentFound = false;
  std::string Status;
  std::string Details;
  std::string ResponseCode;
  std::int64_t DurationMs = 0;
};

// A service may answer with a result, an error or both (the Slovenian and
// Ukrainian services report their duration also when they fail); a
// refusal of the request comes without a result.
struct CheckAnswer {
  std::optional<CheckResult> Result;
  lib::Status Error;
};

class Service {
 public:
  virtual ~Service();
  // One look-up bounded by `timeoutSeconds`, which holds for this call
  // alone: it never changes what concurrent callers get.
  virtual CheckAnswer Check(const OnlineCheckRequest& request, int timeoutSeconds) = 0;
};

}  // namespace onlinecheck

// The checkers as the server holds them at the moment of asking; any of
// them may be null (not set up, or its set-up failed).
struct DocumentCheckers {
  std::shared_ptr<StoplistChecker> Stoplist;
  std::shared_ptr<onlinecheck::Service> Slovakia;
  std::shared_ptr<onlinecheck::Service> Slovenia;
  std::shared_ptr<onlinecheck::Service> Ukraine;
  std::shared_ptr<SanctionsChecker> Sanctions;
  std::shared_ptr<ManualStoplistManager> ManualStoplists;
};

}  // namespace kestova::server
