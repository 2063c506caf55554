// Post-processing: the checks that verify a parsed document before anyone
// confirms it, and the trust score they leave, which decides whether the
// transaction may complete without the operator.
//
// Each check reads what it needs under the store's read lock, calls its
// checker with no lock held, then writes its result, the score it leaves
// and its log lines in one change under the write lock.

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/validation_results.h"

namespace kestova::server {
namespace {

// Log categories of post-processing.
constexpr std::string_view kLogPostprocessing = "POSTPROCESSING";
constexpr std::string_view kLogValidation = "VALIDATION";
constexpr std::string_view kLogOnlineCheck = "ONLINE_CHECK";
constexpr std::string_view kLogOnlineCheckError = "ONLINE_CHECK_ERROR";
constexpr std::string_view kLogOnlineCheckResult = "ONLINE_CHECK_RESULT";
constexpr std::string_view kLogOnlineCheckWarning = "ONLINE_CHECK_WARNING";
constexpr std::string_view kLogStoplistCheck = "STOPLIST_CHECK";
constexpr std::string_view kLogSanctions = "EU_SANCTIONS";
constexpr std::string_view kLogSanctionsError = "EU_SANCTIONS_ERROR";
constexpr std::string_view kLogSanctionsResult = "EU_SANCTIONS_RESULT";
constexpr std::string_view kLogSanctionsMatch = "EU_SANCTIONS_MATCH";
constexpr std::string_view kLogSanctionsWarning = "EU_SANCTIONS_WARNING";
constexpr std::string_view kLogManual = "MANUAL_STOPLIST";
constexpr std::string_view kLogManualError = "MANUAL_STOPLIST_ERROR";
constexpr std::string_view kLogManualMatch = "MANUAL_STOPLIST_MATCH";
constexpr std::string_view kLogManualResult = "MANUAL_STOPLIST_RESULT";
constexpr std::string_view kLogManualWarning = "MANUAL_STOPLIST_WARNING";

// Service names written into results and logs.
constexpr std::string_view kServiceCzechLists = "CZ_STOPLIST_OFFLINE";
constexpr std::string_view kServiceSanctions = "EU_SANCTIONS_OFFLINE";
constexpr std::string_view kServiceManual = "MANUAL_STOPLIST";

// The Czech lists and the national services both store their answers under this type; only the
// service name and country tell them apart.
constexpr std::string_view kCheckTypeBlacklist = "BLACKLIST";
constexpr std::string_view kCheckTypeSanctions = "EU_SANCTIONS";
constexpr std::string_view kCheckTypeManual = "MANUAL_STOPLIST";
constexpr std::string_view kCountryManual = "MANUAL";
// Stored as the ResponseCode of a check that could not run. canAutoProcessTransaction looks for
// exactly this value, so a service must not return it as an ordinary response code.
constexpr std::string_view kResponseError = "ERROR";

// These three values serve both as the status of a single check and in comparisons with
// OverallStatus, so they have to stay the same in both places.
constexpr std::string_view kResultPass = "PASS";
constexpr std::string_view kResultWarning = "WARNING";
constexpr std::string_view kResultFail = "FAIL";

// Used when a group's minMatchScore is 0. With it, sanctions matches below 70 are dropped, 70 to
// 89 give a WARNING and 90 or more a FAIL.
constexpr std::int64_t kDefaultMinMatchScore = 70;
constexpr std::int64_t kHighMatchScore = 90;
constexpr std::int64_t kDefaultServiceTimeoutSeconds = 30;
// Serves twice: as the threshold for CanAutoProcess in fresh validation results, and as the
// replacement for a group's minimum that lies outside 60 to 100.
constexpr std::int64_t kDefaultAutoProcessMinScore = 80;
constexpr std::int64_t kLowestAutoProcessMinScore = 60;
constexpr std::int64_t kHighestAutoProcessMinScore = 100;

// The age limits of the post-processing flags.
constexpr std::pair<std::int64_t, bool document::PostProcessing::*> kAgeFlags[] = {
    {15, &document::PostProcessing::AgeOver15}, {18, &document::PostProcessing::AgeOver18},
    {21, &document::PostProcessing::AgeOver21}, {60, &document::PostProcessing::AgeOver60},
    {65, &document::PostProcessing::AgeOver65}};

// The Slovak, Slovenian and Ukrainian services.
struct NationalService {
  // Both forms of the country code are accepted. The comparison is exact, so a lower-case code in
  // the document matches no entry.
  std::string_view code2, code3;
  std::string_view name;  // "SK" in the log lines
  std::string_view serviceName;
  // Sent to the transaction's device just before the service is called.
  std::string_view progress;
  // Pointers to members let one loop serve all the table's countries: the first picks the group's
  // switch for the service, the second the service itself out of the current checkers.
  bool tConfigOnlineCheck::*enabled;
  std::shared_ptr<onlinecheck::Service> DocumentCheckers::*service;
};
// performOnlineCheck takes the first entry whose code fits and then returns, so a country should
// have one entry only. Another country needs a switch in tConfigOnlineCheck, a member in
// DocumentCheckers and a line here.
constexpr NationalService kNationalServices[] = {
    {"SK", "SVK", "SK", "MINV_SK_STRATENE_DOKLADY", "Ověřování v registru neplatných dokladů Slovenska...",
     &tConfigOnlineCheck::slovakia, &DocumentCheckers::Slovakia},
    {"SI", "SVN", "SI", "EUPRAVA_SI_ODTUJENI_DOKUMENTI", "Ověřování v registru neplatných dokladů Slovinska...",
     &tConfigOnlineCheck::slovenia, &DocumentCheckers::Slovenia},
    {"UA", "UKR", "UA", "DMSU_UA_NEVALIDNI_DOKLADY", "Ověřování v registru neplatných dokladů Ukrajiny...",
     &tConfigOnlineCheck::ukraine, &DocumentCheckers::Ukraine},
};

// What the checks read of a transaction.
struct CheckFacts {
  // The fields are copies, not references into the transaction, so they stay usable after the read
  // lock is released and while a slow checker runs. They do not follow later changes to the
  // transaction.
  std::string id;
  std::string status;
  std::string source;
  bool specimen = false;
  std::string documentType;
  std::string documentNumber;
  std::string issuingCountry;
  std::string surname;
  std::string givenNames;
  std::string dateOfBirth;
  std::string nationality;
};

// Copies the fields in a single Read, so they belong to one state of the transaction. Callers must
// not hold the store's lock when they go on to call a checker with these values.
CheckFacts ReadFacts(const TransactionProcessor& p, const TransactionPtr& tx) {
  CheckFacts f;
  p.store().Read(tx, [&](const document::Transaction& t) {
    f.id = t.TransactionInfo.ID;
    f.status = t.TransactionInfo.Status;
    f.source = t.TransactionInfo.DataSourceType;
    f.specimen = t.TransactionInfo.IsSpecimen;
    f.documentType = t.Document.DocumentDetails.DocumentType;
    f.documentNumber = t.Document.DocumentDetails.DocumentNumber;
    f.issuingCountry = t.Document.DocumentDetails.IssuingCountry;
    f.surname = t.Document.PersonalData.Surname;
    f.givenNames = t.Document.PersonalData.GivenNames;
    f.dateOfBirth = t.Document.PersonalData.DateOfBirth;
    f.nationality = t.Document.PersonalData.Nationality;
  });
  return f;
}

// The score starts from how the data was obtained: 100 for the four sources named first, 70 for a
// full-page scan, and 80 for the rest, including an unknown or empty source. The 80 just meets the
// default minimum for automatic processing, so there any deduction brings the score below it.
std::int64_t InitialTrustScore(std::string_view source) {
  if (source == "CZ_MOJEID" || source == "EE_SMARTID" || source == "CZ_EDOKLADY" || source == "PL_MOBYWATEL")
    return 100;
  if (source == "FULLPAGE_SCANNER") return 70;
  return 80;
}

// The sources whose transactions may complete without the operator. canAutoProcessTransaction
// refuses other sources whatever their score, even those that start at 100.
bool IsAutoProcessSource(std::string_view source) {
  return source == "MRZ" || source == "DESKO" || source == "QUENDRA";
}

// Wider than IsAutoProcessSource by the full-page scanner: its documents get age flags but still
// need the operator.
bool SetsAgeFlags(std::string_view source) { return IsAutoProcessSource(source) || source == "FULLPAGE_SCANNER"; }

// The validation results of a document that has none yet, with the data
// source's initial trust score.
std::shared_ptr<document::ValidationResults> NewValidationResults(std::string_view source) {
  // Built without touching the transaction; ValidationResultsOf attaches the object.
  auto vr = std::make_shared<document::ValidationResults>();
  vr->TrustScore.Score = vr->TrustScore.InitialScore = InitialTrustScore(source);
  vr->DataSourceType = std::string(source);
  vr->OverallStatus = std::string(kResultPass);
  // Compares with the general default, not with a group's own minimum, as the group is not known
  // here. A full-page scan starts at 70, which is below 80, so the flag begins as false.
  vr->CanAutoProcess = vr->TrustScore.Score >= kDefaultAutoProcessMinScore;
  return vr;
}

// Log lines gathered while no lock is held, appended with the result that
// they describe.
class PendingLog {
 public:
  // Only a view of the category is kept, so it must outlive the log. The constants above do; a
  // category built in a temporary string would dangle. The text is owned by the log.
  void Add(std::string_view category, std::string text) { lines_.emplace_back(category, std::move(text)); }
  // Must be called with the transaction open for writing. The lines receive the time of writing,
  // not the time at which they were added, and share one timestamp.
  void AppendTo(document::Transaction& t, const lib::Time& now) {
    for (auto& [category, text] : lines_) AppendLogLine(t, TransactionLogLine(now, category, text));
    // Emptying the list is what lets WriteResult call this twice on the same log without writing
    // the earlier lines again.
    lines_.clear();
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> lines_;
};

// Appends the pending lines, runs `change` with the validation results and
// appends the line that `after` gives then (the score it left), all in one
// change under the store's write lock.
template <class Change, class After>
void WriteResult(TransactionProcessor& p, const TransactionPtr& tx, PendingLog& log, Change change, After after) {
  // One time is taken for the whole change, so the result's CheckedAt and the log lines written
  // with it agree.
  const lib::Time now = p.clock().Now();
  p.store().Mutate(tx, [&](document::Transaction& t) {
    // The order matters: first the lines gathered while the check ran, then the result, then the
    // lines that quote the score. The score can only be read after `change` has run, which is why
    // `after` is a separate callback with its own append.
    log.AppendTo(t, now);
    document::ValidationResults& vr = ValidationResultsOf(t);
    change(vr, now);
    after(vr, log);
    log.AppendTo(t, now);
  });
}

// The stored form of a check that failed to run: never a clean result.
document::OnlineCheckResult ServiceErrorResult(std::string_view checkType, std::string_view serviceName,
                                               std::string_view country, const lib::Error& err,
                                               const lib::Time& checkedAt, std::int64_t durationMs) {
  // The status is WARNING rather than FAIL because nothing is known against the document. The
  // ERROR response code is what later keeps the transaction from completing automatically.
  // DocumentFound and IsValid are not set here.
  document::OnlineCheckResult r;
  r.ValidationResult.CheckType = std::string(checkType);
  r.ValidationResult.Status = std::string(kResultWarning);
  r.ValidationResult.Message = lib::Sprintf("Online check service unavailable: %s", serviceName);
  r.ValidationResult.Details = lib::Sprintf("Service error: %v", err);
  r.ValidationResult.CheckedAt = checkedAt;
  r.ValidationResult.DurationMs = durationMs;
  r.ValidationResult.ServiceName = std::string(serviceName);
  r.Country = std::string(country);
  r.ResponseCode = std::string(kResponseError);
  return r;
}

// Stores a service's error in the error form; score and status stay.
void StoreServiceError(TransactionProcessor& p, const TransactionPtr& tx, PendingLog& log, std::string_view checkType,
                       std::string_view serviceName, std::string_view country, const lib::Error& err,
                       std::int64_t durationMs) {
  // The callbacks capture the arguments by reference, so they rely on Mutate running them before
  // it returns.
  WriteResult(
      p, tx, log,
      [&](document::ValidationResults& vr, const lib::Time& now) {
        vr.AddOnlineCheckResult(ServiceErrorResult(checkType, serviceName, country, err, now, durationMs));
      },
      [](const document::ValidationResults& vr, PendingLog& l) {
        l.Add(kLogValidation, lib::Sprintf("Online check error stored as WARNING (trust score: %d)", vr.TrustScore.Score));
      });
}

// Stores the answer of the Czech lists or a national service.
void StoreOnlineAnswer(TransactionProcessor& p, const TransactionPtr& tx, std::string_view serviceName,
                       std::string_view country, const onlinecheck::CheckAnswer& answer, std::int64_t durationMs) {
  // Lines added here are not visible in the transaction until WriteResult runs, so each path out
  // of this function has to end in a write, as both do.
  PendingLog log;
  // An answer without a result is no clean result either.
  if (!answer.Error.ok() || !answer.Result) {
    // A missing result without an error gets an error text of its own, so that it takes the same
    // path as a service that reported a failure.
    const lib::Error err = !answer.Error.ok() ? answer.Error.error() : lib::Error("service gave no result");
    log.Add(kLogOnlineCheckError, lib::Sprintf("Service %s failed: %v (duration: %dms)", serviceName, err, durationMs));
    StoreServiceError(p, tx, log, kCheckTypeBlacklist, serviceName, country, err, durationMs);
    return;
  }
  const onlinecheck::CheckResult& result = *answer.Result;
  log.Add(kLogOnlineCheckResult,
          lib::Sprintf("Service: %s | Duration: %dms | HTTP: %s | Valid: %v | Found: %v | Status: %s | Details: %s",
                       serviceName, durationMs, result.ResponseCode, result.Valid, result.DocumentFound, result.Status,
                       result.Details));
  // Both conditions are needed: a service can know a document and confirm it as valid, and one
  // that does not know it says nothing against it.
  const bool invalid = result.DocumentFound && !result.Valid;
  WriteResult(
      p, tx, log,
      [&](document::ValidationResults& vr, const lib::Time& now) {
        document::OnlineCheckResult r;
        r.ValidationResult.CheckType = std::string(kCheckTypeBlacklist);
        // Three outcomes: not found gives PASS, found and valid gives PASS with another message,
        // found and not valid gives FAIL. Not found is tested first, so the Valid flag cannot turn
        // an unknown document into a FAIL.
        if (!result.DocumentFound) {
          r.ValidationResult.Status = std::string(kResultPass);
          r.ValidationResult.Message = "Doklad nenalezen v databázi neplatných dokladů";
        } else if (result.Valid) {
          r.ValidationResult.Status = std::string(kResultPass);
          r.ValidationResult.Message = "Doklad nalezen a je platný";
        } else {
          r.ValidationResult.Status = std::string(kResultFail);
          r.ValidationResult.Message = lib::Sprintf("Doklad nalezen v databázi neplatných dokladů (%s)", country);
        }
        r.ValidationResult.Details = result.Details;
        r.ValidationResult.CheckedAt = now;
        r.ValidationResult.DurationMs = durationMs;
        r.ValidationResult.ServiceName = std::string(serviceName);
        r.DocumentFound = result.DocumentFound;
        r.IsValid = result.Valid;
        r.Country = std::string(country);
        r.ResponseCode = result.ResponseCode;
        // The entry is filled completely before it is added, because the score logged afterwards
        // is the one left by this call.
        vr.AddOnlineCheckResult(r);
      },
      [&](const document::ValidationResults& vr, PendingLog& l) {
        l.Add(kLogValidation, lib::Sprintf("Online check result stored (trust score: %d)", vr.TrustScore.Score));
        if (invalid)
          l.Add(kLogOnlineCheckWarning, lib::Sprintf("Document found in %s database of invalid documents", country));
      });
}

// Either sign is enough: the document type, or a number beginning with P. A document without a
// usable type but with the number P1234567 is therefore looked up as a passport, and the rest as
// identity cards.
bool IsCzechPassport(const CheckFacts& f) {
  return f.documentType == "P" || f.documentType == "PASSPORT" || lib::StartsWith(f.documentNumber, "P");
}

// The Czech lists' look-up in the form of a service's answer.
onlinecheck::CheckAnswer CzechListsAnswer(const lib::Result<StoplistLookup>& lookup, std::int64_t durationMs) {
  onlinecheck::CheckAnswer a;
  if (!lookup.ok()) {
    a.Error = lookup.error();
    return a;
  }
  onlinecheck::CheckResult r;
  // The lists hold invalid documents only, so being found means not valid. A listed document
  // becomes Found true and Valid false, which StoreOnlineAnswer stores as FAIL; an unlisted one
  // becomes Found false and Valid true, stored as PASS.
  r.Valid = !lookup->Found;
  r.DocumentFound = lookup->Found;
  r.Status = "OK";
  r.Details = lib::Sprintf("Document %s in stoplist", lookup->Found ? "found" : "not found");
  if (lookup->Found) r.Details += lib::Sprintf(" (source: %s)", lookup->Code);
  // No HTTP request is made for this look-up; the code fills the field that the services' answers
  // also carry and differs from ERROR, which marks a failed check.
  r.ResponseCode = "200";
  r.DurationMs = durationMs;
  a.Result = r;
  return a;
}

// Zero or a negative setting means the default of 30 seconds. Larger values are capped at INT_MAX
// before the cast, since the setting may not fit into an int.
int ServiceTimeoutSeconds(const tConfigOnlineCheck& c) {
  if (c.timeout < 1) return static_cast<int>(kDefaultServiceTimeoutSeconds);
  return static_cast<int>(std::min<std::int64_t>(c.timeout, INT_MAX));
}

// Exact, case-sensitive comparison, used for stoplist UUIDs and names. The search is linear, which
// suits short lists.
bool Listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Ignores letter case, so a checker that reports "Name" or "NAME" is counted like one that reports
// "name".
bool HasFieldFold(const std::vector<std::string>& fields, std::string_view field) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const std::string& f) { return lib::EqualFoldUnicode(f, field); });
}

}  // namespace

// May create and attach the results, so it must be called only where the transaction may be
// written, even if the caller merely reads from them. The reference stays good while the
// transaction keeps this results object; do not carry it out of the store's callback.
document::ValidationResults& ValidationResultsOf(document::Transaction& t) {
  if (!t.Document.ValidationResults)
    t.Document.ValidationResults = NewValidationResults(t.TransactionInfo.DataSourceType);
  return *t.Document.ValidationResults;
}

// Whole milliseconds, with the fraction cut off: 1.9 ms counts as 1. If the clock was set back
// between the two times, the value is negative.
std::int64_t MillisBetween(const lib::Time& start, const lib::Time& end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
}

// Progress messages are optional: without a notifier or a device ID the call does nothing, so
// checks can send them without testing first. The ID is copied under the read lock and the
// notifier is called after it is released.
void TransactionProcessor::sendTransactionMessage(const TransactionPtr& tx, std::string_view text) {
  if (tx == nullptr || deps_.Notifier == nullptr) return;
  std::string deviceId;
  store().Read(tx, [&](const document::Transaction& t) { deviceId = t.TransactionInfo.DeviceID; });
  if (deviceId.empty()) return;
  deps_.Notifier->sendTransactionMessage(deviceId, std::string(text));
}

// Runs the checks in a fixed order: online, EU sanctions, manual stoplists, address. They return
// nothing; results and failures travel through the transaction itself, which is why its status is
// read again after each of the first three.
void TransactionProcessor::performPostProcessing(const TransactionPtr& tx, const tConfigGroup& group) {
  if (tx == nullptr) return;
  const CheckFacts facts = ReadFacts(*this, tx);
  const lib::Time now = clock_->Now();
  // The test for a final status and the change to post-processing are one store operation. Done as
  // a separate read and write, a transaction that was finished in between could be pulled back
  // into processing.
  lib::Status started = store().UpdateIfNotStatus(facts.id, FinalStatuses(), [&](document::Transaction& t) {
    t.TransactionInfo.Status = std::string(kStatusPostprocessing);
    AppendLogLine(t, TransactionLogLine(now, kLogPostprocessing, "Starting post-processing checks"));
  });
  if (!started.ok()) {
    if (deps_.Logger != nullptr)
      deps_.Logger->Debugf("performPostProcessing: transaction %s left unchanged: %v", facts.id, started.error());
    return;
  }

  store().Mutate(tx, [&](document::Transaction& t) {
    // Results that already exist are kept with their score, so the line about the initial score is
    // logged only when they are created here.
    if (!t.Document.ValidationResults) {
      const auto& vr = ValidationResultsOf(t);
      AppendLogLine(t, TransactionLogLine(now, kLogValidation,
                                          lib::Sprintf("Initialized validation results (initial trust score: %d)",
                                                       vr.TrustScore.InitialScore)));
    }
    // Leaving at this point skips only the age flags; the checks below still run. The flags then
    // keep the value they had.
    if (t.TransactionInfo.IsSpecimen || !SetsAgeFlags(t.TransactionInfo.DataSourceType) ||
        t.Document.PersonalData.DateOfBirth.empty())
      return;
    lib::Result<std::int64_t> age = t.Document.GetAge(*clock_);
    if (!age.ok()) return;
    // Sets each flag to true or false, so values from an earlier run are overwritten. The limits
    // are inclusive: at age 18 the flags for 15 and 18 become true, and those for 21, 60 and 65
    // false.
    for (const auto& [years, flag] : kAgeFlags) t.Document.PostProcessing.*flag = *age >= years;
  });

  // Asks the store anew on each call, since the status may have changed during the check. Of the
  // three checks followed by this test, the sanctions check marks the transaction as failed when
  // its look-up fails; the other two store a service error as a WARNING and let processing go on.
  auto failed = [&] {
    bool f = false;
    store().Read(tx, [&](const document::Transaction& t) { f = t.TransactionInfo.Status == kStatusFailed; });
    return f;
  };
  const tConfigOnlineCheck& oc = group.onlineCheck;
  if (oc.enabled) {
    performOnlineCheck(tx, group);
    if (failed()) {
      addTransactionLog(tx, kLogPostprocessing, "Post-processing aborted due to online check failure");
      return;
    }
  }
  // Has its own switch, independent of oc.enabled, so sanctions can be checked in a group whose
  // document checks are off.
  if (oc.euSanctions.enabled) {
    performEUSanctionsCheck(tx, group);
    if (failed()) {
      addTransactionLog(tx, kLogPostprocessing, "Post-processing aborted due to EU sanctions check failure");
      return;
    }
  }
  // Called without a switch: the list of stoplists configured for the group decides, and the check
  // skips itself when that list is empty.
  performManualStoplistCheck(tx, group);
  if (failed()) {
    addTransactionLog(tx, kLogPostprocessing, "Post-processing aborted due to manual stoplist check failure");
    return;
  }
  // The hook is optional and is called with no lock held, so it can use the store through the
  // processor it is given.
  if (group.addressValidation.enabled && deps_.PerformAddressValidation) deps_.PerformAddressValidation(*this, tx, group);

  const lib::Time end = clock_->Now();
  // The summary reads the score and the status inside the same change that logs them, so the line
  // shows the values as they are at that moment.
  store().Mutate(tx, [&](document::Transaction& t) {
    const document::ValidationResults& vr = ValidationResultsOf(t);
    AppendLogLine(t, TransactionLogLine(end, kLogValidation,
                                        lib::Sprintf("Final trust score: %d | Status: %s | CanAutoProcess: %v",
                                                     vr.TrustScore.Score, vr.OverallStatus, vr.CanAutoProcess)));
    AppendLogLine(t, TransactionLogLine(end, kLogPostprocessing, "Post-processing checks completed successfully"));
  });
}

// The issuing country selects at most one service. Once the check is under way, paths that cannot
// ask a service log the reason and store no result, so a skipped check leaves the score alone.
void TransactionProcessor::performOnlineCheck(const TransactionPtr& tx, const tConfigGroup& group) {
  const tConfigOnlineCheck& oc = group.onlineCheck;
  if (tx == nullptr || !oc.enabled) return;
  const CheckFacts f = ReadFacts(*this, tx);
  const std::string& country = f.issuingCountry;
  if (country.empty()) {
    addTransactionLog(tx, kLogOnlineCheck, "Skipped - no issuing country in document");
    return;
  }
  addTransactionLog(tx, kLogOnlineCheck, lib::Sprintf("Starting online check for country: %s", country));
  // Fetched anew for each check and kept in a local copy, so a replacement of the checkers takes
  // effect at the next check and not in the middle of this one.
  const DocumentCheckers checkers = deps_.Checkers ? deps_.Checkers() : DocumentCheckers{};

  if (country == "CZ" || country == "CZE") {
    if (!oc.czechRepublic) {
      addTransactionLog(tx, kLogStoplistCheck, "CZ stoplist check disabled in configuration");
      return;
    }
    if (!checkers.Stoplist) {
      addTransactionLog(tx, kLogStoplistCheck, "CZ stoplist checker not initialized");
      return;
    }
    sendTransactionMessage(tx, "Ověřování v registru neplatných dokladů Česka...");
    const lib::Time start = clock_->Now();
    lib::Result<StoplistLookup> lookup = IsCzechPassport(f) ? checkers.Stoplist->CheckPassport(f.documentNumber)
                                                            : checkers.Stoplist->CheckIDCard(f.documentNumber);
    // The look-up reports no duration, so it is measured here, unlike the national services, which
    // deliver their own.
    const std::int64_t ms = MillisBetween(start, clock_->Now());
    StoreOnlineAnswer(*this, tx, kServiceCzechLists, country, CzechListsAnswer(lookup, ms), ms);
    return;
  }

  for (const NationalService& n : kNationalServices) {
    if (country != n.code2 && country != n.code3) continue;
    if (!(oc.*n.enabled)) {
      addTransactionLog(tx, kLogOnlineCheck, lib::Sprintf("%s check disabled in configuration", n.name));
      return;
    }
    // Refers to the shared pointer in the local `checkers`, which keeps the service alive until
    // the call has returned.
    const std::shared_ptr<onlinecheck::Service>& service = checkers.*n.service;
    if (!service) {
      addTransactionLog(tx, kLogOnlineCheck, lib::Sprintf("%s service not initialized", n.name));
      return;
    }
    sendTransactionMessage(tx, n.progress);
    // The values are assigned by position. They are all strings, so a swapped pair would still
    // compile and send, for example, the surname as the date of birth.
    onlinecheck::OnlineCheckRequest req{f.documentNumber, f.documentType, f.issuingCountry, f.dateOfBirth, f.surname};
    onlinecheck::CheckAnswer answer = service->Check(req, ServiceTimeoutSeconds(oc));
    // The duration comes from the service's result; an answer without one is recorded with 0 ms.
    const std::int64_t ms = answer.Result ? answer.Result->DurationMs : 0;
    StoreOnlineAnswer(*this, tx, n.serviceName, country, answer, ms);
    return;
  }
  addTransactionLog(tx, kLogOnlineCheck, lib::Sprintf("No online check service available for country: %s", country));
}

// Rates one hit from 0 to 100 as the share of points reached out of those that could be reached:
// name 40, document 30, birth date 20, nationality 10. Criteria that are switched off, and a birth
// date or nationality the document lacks, are left out of both sides, so missing data does not
// lower the score.
SanctionsScore TransactionProcessor::calculateEUSanctionsScore(const SanctionsQuery& /*query*/,
                                                               std::string_view dateOfBirth,
                                                               std::string_view nationality, const SanctionMatch& hit,
                                                               const tConfigEUSanctions& settings) {
  SanctionsScore out;
  std::int64_t points = 0, maximum = 0;
  if (settings.checkNames) {
    // The maximum grows whether or not the field matched; that is how a missing match lowers the
    // score. With names and documents on and only the name matching, the score is 40 * 100 / 70 =
    // 57.
    maximum += 40;
    if (HasFieldFold(hit.MatchedFields, "name")) {
      points += 40;
      out.MatchedFields.emplace_back("name");
    }
  }
  if (settings.checkDocuments) {
    maximum += 30;
    if (HasFieldFold(hit.MatchedFields, "document")) {
      points += 30;
      out.MatchedFields.emplace_back("document");
    }
  }
  if (settings.checkBirthDate && !dateOfBirth.empty()) {
    maximum += 20;
    // The first four characters are taken as the year, so both dates need the year in front. A
    // shorter date gives an empty year, which switches the comparison by year off.
    const std::string_view year = dateOfBirth.size() >= 4 ? dateOfBirth.substr(0, 4) : std::string_view();
    bool decided = false;
    // The list may give several birth dates for one person. The loop ends at the first that fits,
    // so the points are added once at most.
    for (const BirthDate& bd : hit.BirthDates) {
      if (!bd.Date.empty() && bd.Date == dateOfBirth) {
        points += 20;
        out.MatchedFields.emplace_back("birthDate");
        decided = true;
      } else if (!year.empty() &&
                 ((!bd.Year.empty() && bd.Year == year) || (bd.Date.size() >= 4 && bd.Date.substr(0, 4) == year))) {
        // Agreement in the year alone is worth 15 of the 20 points and is reported as birthYear,
        // so the operator can tell it from a full match.
        points += 15;
        out.MatchedFields.emplace_back("birthYear");
        decided = true;
      }
      if (decided) break;
    }
    // Points are taken off only if the list has birth dates and none fits. An entry without any is
    // no contradiction; it merely misses the 20 points.
    if (!decided && !hit.BirthDates.empty()) points -= 10;
  }
  if (settings.checkNationality && !nationality.empty()) {
    maximum += 10;
    const bool same = std::any_of(hit.Nationalities.begin(), hit.Nationalities.end(),
                                  [&](const std::string& n) { return lib::EqualFoldUnicode(n, nationality); });
    if (same) {
      points += 10;
      out.MatchedFields.emplace_back("nationality");
    } else if (!hit.Nationalities.empty()) {
      // As with the birth date, only a listed nationality that differs costs points.
      points -= 5;
    }
  }
  // Deductions can outweigh the points, for instance -10 when just the birth date is compared and
  // differs, so the sum is raised to 0 first.
  points = std::max<std::int64_t>(points, 0);
  // Integer division rounds down. Name and birth year matching, with only those two criteria in
  // use: 55 * 100 / 60 = 91, a high match. If a differing nationality is counted too: 50 * 100 /
  // 70 = 71, just above the default minimum. With no criterion in use both sums are 0, and so is
  // the score.
  out.Score = std::min<std::int64_t>(maximum > 0 ? points * 100 / maximum : points, 100);
  return out;
}

void TransactionProcessor::performEUSanctionsCheck(const TransactionPtr& tx, const tConfigGroup& group) {
  const tConfigEUSanctions& s = group.onlineCheck.euSanctions;
  if (tx == nullptr || !s.enabled) return;
  const DocumentCheckers checkers = deps_.Checkers ? deps_.Checkers() : DocumentCheckers{};
  if (!checkers.Sanctions) {
    addTransactionLog(tx, kLogSanctions, "Offline checker not initialized - skipping check");
    return;
  }
  // 0 stands for "not set", so it cannot be used to keep all matches.
  const std::int64_t minimum = s.minMatchScore == 0 ? kDefaultMinMatchScore : s.minMatchScore;
  std::vector<std::string> criteria;
  if (s.checkNames) criteria.emplace_back("names");
  if (s.checkBirthDate) criteria.emplace_back("birthDate");
  if (s.checkNationality) criteria.emplace_back("nationality");
  if (s.checkDocuments) criteria.emplace_back("documents");
  addTransactionLog(tx, kLogSanctions,
                    lib::Sprintf("Starting EU sanctions check (minScore=%d%%, criteria=%v)", minimum,
                                 lib::FormatList(criteria)));
  sendTransactionMessage(tx, "Kontrola sankčního seznamu EU...");

  const CheckFacts f = ReadFacts(*this, tx);
  SanctionsQuery query;
  if (s.checkNames) {
    query.LastName = f.surname;
    query.FirstName = f.givenNames;
  }
  if (s.checkDocuments) query.DocumentNumber = f.documentNumber;
  // A birth date or nationality only helps to rate hits and is no search term. Without a name or
  // document number there is nothing to look up, and the check ends without a stored result.
  if (query.LastName.empty() && query.FirstName.empty() && query.FullName.empty() && query.DocumentNumber.empty()) {
    addTransactionLog(tx, kLogSanctions, "No search criteria available (no name or document number) - skipping check");
    return;
  }

  const lib::Time start = clock_->Now();
  lib::Result<SanctionsResult> found = checkers.Sanctions->Check(query);
  const std::int64_t ms = MillisBetween(start, clock_->Now());
  if (!found.ok()) {
    addTransactionLog(tx, kLogSanctionsError,
                      lib::Sprintf("EU sanctions check failed: %v (duration: %dms)", found.error(), ms));
    // Stricter than the other checks: a failed look-up fails the transaction instead of leaving a
    // WARNING. performPostProcessing then sees the failed status and runs no further checks.
    markTransactionFailure(tx, kErrorEUSanctionsFailed, lib::Sprintf(kTextEUSanctionsFailed, found.error()));
    return;
  }

  PendingLog log;
  // The pointers refer to elements of found->Matches, so `found` must stay alive and unchanged
  // until WriteResult has returned.
  std::vector<std::pair<const SanctionMatch*, SanctionsScore>> kept;
  for (const SanctionMatch& hit : found->Matches) {
    SanctionsScore score = calculateEUSanctionsScore(query, f.dateOfBirth, f.nationality, hit, s);
    // The minimum itself is enough: with 70, a score of 70 is kept and 69 is dropped. Dropped hits
    // appear only in the log, with their score, and do not count towards MatchFound.
    if (score.Score < minimum) {
      log.Add(kLogSanctions, lib::Sprintf("Skipping match EU Ref=%s (score=%d%% < minScore=%d%%)",
                                          hit.EUReferenceNumber, score.Score, minimum));
      continue;
    }
    kept.emplace_back(&hit, std::move(score));
  }
  log.Add(kLogSanctionsResult, lib::Sprintf("Duration: %dms | Source: %s | Found: %v | Matches: %d (after filtering)",
                                            ms, kServiceSanctions, !kept.empty(), kept.size()));

  auto result = std::make_shared<document::SanctionsCheckResult>();
  result->ValidationResult.CheckType = std::string(kCheckTypeSanctions);
  result->ValidationResult.DurationMs = ms;
  result->ValidationResult.ServiceName = std::string(kServiceSanctions);
  result->MatchFound = !kept.empty();
  for (const auto& [hit, score] : kept) {
    document::SanctionsMatch m;
    m.EntityID = hit->EUReferenceNumber;
    // An entry may have many names or none; the first one stands for the entity, and without names
    // the field is left unset.
    if (!hit->Names.empty()) m.EntityName = hit->Names.front().WholeName;
    m.MatchScore = score.Score;
    m.MatchedOn = score.MatchedFields;
    m.ListSource = hit->Programme;
    // The best single match decides the outcome; scores are not added up. Matches of 72 and 91
    // give a FAIL, while two of 72 give a WARNING.
    result->HighestMatchScore = std::max(result->HighestMatchScore, score.Score);
    result->Matches.push_back(std::move(m));
  }
  if (kept.empty()) {
    result->ValidationResult.Status = std::string(kResultPass);
    result->ValidationResult.Message = "Osoba nenalezena v sankčním seznamu EU";
  } else if (result->HighestMatchScore >= kHighMatchScore) {
    result->ValidationResult.Status = std::string(kResultFail);
    result->ValidationResult.Message =
        lib::Sprintf("Vysoká shoda v sankčním seznamu EU (%d%%)", result->HighestMatchScore);
  } else {
    result->ValidationResult.Status = std::string(kResultWarning);
    result->ValidationResult.Message = lib::Sprintf("Nalezeno %d shod v sankčním seznamu EU", kept.size());
  }

  WriteResult(
      *this, tx, log,
      [&](document::ValidationResults& vr, const lib::Time& now) {
        // The one field still open, since the time comes from WriteResult. It has to be set before
        // the result is handed over.
        result->ValidationResult.CheckedAt = now;
        vr.SetSanctionsCheckResult(result);
      },
      [&](const document::ValidationResults& vr, PendingLog& l) {
        l.Add(kLogValidation, lib::Sprintf("EU sanctions result stored (trust score: %d)", vr.TrustScore.Score));
        if (kept.empty()) {
          l.Add(kLogSanctions, "Person not found in EU sanctions list");
          return;
        }
        // The hits themselves are used here rather than the stored matches, as the log also shows
        // birth date, nationalities and remark, which are not copied into the result.
        for (std::size_t i = 0; i < kept.size(); ++i) {
          const SanctionMatch& hit = *kept[i].first;
          std::string line = lib::Sprintf("Match #%d: Score=%d%% | EU Ref=%s | Programme=%s | Fields=%v", i + 1,
                                          kept[i].second.Score, hit.EUReferenceNumber, hit.Programme,
                                          lib::FormatList(kept[i].second.MatchedFields));
          if (!hit.Names.empty()) line += lib::Sprintf(" | Name=%s", hit.Names.front().WholeName);
          if (!hit.BirthDates.empty() && !hit.BirthDates.front().Date.empty())
            line += lib::Sprintf(" | DOB=%s", hit.BirthDates.front().Date);
          if (!hit.Nationalities.empty()) line += lib::Sprintf(" | Nationality=%s", lib::Join(hit.Nationalities, ","));
          if (!hit.Remark.empty()) line += lib::Sprintf(" | Remark=%s", hit.Remark);
          l.Add(kLogSanctionsMatch, std::move(line));
        }
        l.Add(kLogSanctionsWarning, lib::Sprintf("Person found in EU sanctions list (%d matches)", kept.size()));
      });
}

// Looks for the document and the person in the group's internal stoplists and stores one combined
// result. One match is enough for a FAIL. The early exits for a missing manager, no configured
// lists or no active lists store nothing.
void TransactionProcessor::performManualStoplistCheck(const TransactionPtr& tx, const tConfigGroup& group) {
  if (tx == nullptr) return;
  const DocumentCheckers checkers = deps_.Checkers ? deps_.Checkers() : DocumentCheckers{};
  const std::vector<std::string>& uuids = group.onlineCheck.manualStoplists;
  if (!checkers.ManualStoplists) {
    addTransactionLog(tx, kLogManual, "Manual stoplist manager not initialized - skipping check");
    return;
  }
  if (uuids.empty()) {
    addTransactionLog(tx, kLogManual, "No manual stoplists configured for this group - skipping check");
    return;
  }
  addTransactionLog(tx, kLogManual, "Starting manual stoplist check");
  sendTransactionMessage(tx, "Kontrola interních stoplistů...");
  const lib::Time start = clock_->Now();
  ManualStoplistManager& manager = *checkers.ManualStoplists;

  PendingLog log;
  lib::Result<std::vector<ManualStoplist>> lists = manager.ListStoplists();
  if (!lists.ok()) {
    log.Add(kLogManualError, lib::Sprintf("Failed to list stoplists: %v", lists.error()));
    // Without the lists it is unknown whether there was anything to check, so this is stored as a
    // service error and not skipped like an empty configuration.
    StoreServiceError(*this, tx, log, kCheckTypeManual, kServiceManual, kCountryManual, lists.error(),
                      MillisBetween(start, clock_->Now()));
    return;
  }
  // A list counts as active only if it is enabled and assigned to this group. Lists of other
  // groups are ignored.
  const auto active = std::count_if(lists->begin(), lists->end(),
                                    [&](const ManualStoplist& l) { return l.Enabled && Listed(uuids, l.UUID); });
  if (active == 0) {
    addTransactionLog(tx, kLogManual, "No active manual stoplists for this group");
    return;
  }
  addTransactionLog(tx, kLogManual, lib::Sprintf("Checking against %d active manual stoplists", active));

  const CheckFacts f = ReadFacts(*this, tx);
  std::vector<StoplistMatch> matches;
  // Keeps an error aside instead of returning at once, so the person is still looked up when the
  // document look-up fails.
  std::optional<lib::Error> lookupError;
  if (!f.documentNumber.empty()) {
    addTransactionLog(tx, kLogManual,
                      lib::Sprintf("Checking document: '%s' from country: '%s'", f.documentNumber, f.issuingCountry));
    StoplistMatches docs = manager.CheckDocumentInStoplists(f.documentNumber, f.issuingCountry, uuids);
    if (!docs.Error.ok()) {
      log.Add(kLogManualError, lib::Sprintf("Error checking document: %v", docs.Error.error()));
      lookupError = docs.Error.error();
    } else if (docs.Matches.empty()) {
      log.Add(kLogManual, "No document matches found");
    }
    // Matches are taken even if the look-up also reported an error, so a partial answer can still
    // lead to a FAIL.
    for (const StoplistMatch& m : docs.Matches) {
      log.Add(kLogManualMatch, lib::Sprintf("Document match in stoplist '%s': DocNum=%s Country=%s Type=%s Reason=%s",
                                            m.StoplistName, m.Record.DocumentNumber, m.Record.IssuingCountry,
                                            m.Record.DocumentType, m.Record.Reason));
      matches.push_back(m);
    }
  }
  // One part of the name is enough for a look-up. A document with neither name nor number reaches
  // the end without any look-up, and so without matches.
  if (!f.surname.empty() || !f.givenNames.empty()) {
    StoplistMatches people =
        manager.CheckPersonInStoplists(f.givenNames, f.surname, f.dateOfBirth, f.nationality, uuids);
    if (!people.Error.ok()) {
      log.Add(kLogManualError, lib::Sprintf("Error checking person: %v", people.Error.error()));
      // The first error is kept for the stored result; a second one is found only in the log.
      if (!lookupError) lookupError = people.Error.error();
    }
    for (const StoplistMatch& m : people.Matches) {
      log.Add(kLogManualMatch, lib::Sprintf("Person match in stoplist '%s': Name=%s DOB=%s Reason=%s", m.StoplistName,
                                            m.Record.WholeName, m.Record.DateOfBirth, m.Record.Reason));
      matches.push_back(m);
    }
  }

  // Each list is named once, in the order of its first match. A document and its holder both found
  // in the same list make two matches but one name.
  std::vector<std::string> names;
  for (const StoplistMatch& m : matches)
    if (!Listed(names, m.StoplistName)) names.push_back(m.StoplistName);
  // Covers the whole check from the listing of the stoplists on, not just the two look-ups.
  const std::int64_t ms = MillisBetween(start, clock_->Now());
  // A look-up that failed without any match found is no clean result.
  if (matches.empty() && lookupError) {
    StoreServiceError(*this, tx, log, kCheckTypeManual, kServiceManual, kCountryManual, *lookupError, ms);
    return;
  }

  const std::string joined = lib::Join(names, ", ");
  if (matches.empty()) {
    log.Add(kLogManualResult, lib::Sprintf("Duration: %dms | Not found in any manual stoplist", ms));
  } else {
    log.Add(kLogManualResult,
            lib::Sprintf("Duration: %dms | Source: Manual Stoplists | Total Matches: %d | Stoplists: %s", ms,
                         matches.size(), joined));
    log.Add(kLogManualWarning, lib::Sprintf("Found in %d manual stoplist(s): %s", names.size(), joined));
  }
  WriteResult(
      *this, tx, log,
      [&](document::ValidationResults& vr, const lib::Time& now) {
        document::OnlineCheckResult r;
        r.ValidationResult.CheckType = std::string(kCheckTypeManual);
        if (matches.empty()) {
          r.ValidationResult.Status = std::string(kResultPass);
          r.ValidationResult.Message = "Nenalezeno v žádném manuálním stoplistu";
        } else {
          // With at least one match the result is a FAIL even if one of the look-ups failed; that
          // error then stays in the log alone.
          r.ValidationResult.Status = std::string(kResultFail);
          r.ValidationResult.Message = lib::Sprintf("Nalezeno v manuálním stoplistu: %s", joined);
          r.ValidationResult.Details = lib::Sprintf("%d shod v %d stoplistech", matches.size(), names.size());
        }
        r.ValidationResult.CheckedAt = now;
        r.ValidationResult.DurationMs = ms;
        r.ValidationResult.ServiceName = std::string(kServiceManual);
        r.DocumentFound = !matches.empty();
        r.IsValid = matches.empty();
        r.Country = std::string(kCountryManual);
        vr.AddOnlineCheckResult(r);
      },
      [&](const document::ValidationResults& vr, PendingLog& l) {
        if (!matches.empty())
          l.Add(kLogValidation, lib::Sprintf("Manual stoplist result stored (trust score: %d)", vr.TrustScore.Score));
      });
}

// Decides whether the transaction may complete without the operator. The answer is yes only if
// nothing speaks against it: a known group that allows it, a permitted source, stored results
// without a FAIL or a service error, and a sufficient score. Missing information counts as no.
bool TransactionProcessor::canAutoProcessTransaction(const TransactionPtr& tx) const {
  if (tx == nullptr) return false;
  std::string groupUUID, source;
  bool results = false, failing = false, serviceError = false;
  std::int64_t score = 0;
  // All values are taken in one Read, so the score, the status and the list of checks belong to
  // the same state.
  store().Read(tx, [&](const document::Transaction& t) {
    groupUUID = t.TransactionInfo.GroupUUID;
    source = t.TransactionInfo.DataSourceType;
    const auto& vr = t.Document.ValidationResults;
    if (!vr) return;
    results = true;
    failing = vr->OverallStatus == kResultFail;
    score = vr->TrustScore.Score;
    // A service error leaves the score as it was, so the score alone would not show that a check
    // never ran. One such entry, from any service, is enough to send the transaction to the
    // operator.
    serviceError = std::any_of(vr->OnlineChecks.begin(), vr->OnlineChecks.end(),
                               [](const document::OnlineCheckResult& r) { return r.ResponseCode == kResponseError; });
  });
  if (groupUUID.empty() || !results || failing || serviceError || !IsAutoProcessSource(source)) return false;
  // The group's current settings are looked up here, after the read lock is released, and a group
  // that no longer exists means no.
  const std::optional<tConfigGroup> group = FindGroup(groupUUID);
  if (!group || !group->datasourceMrz.autoProcessEnabled) return false;
  std::int64_t minimum = group->datasourceMrz.autoProcessMinScore;
  // A minimum outside 60 to 100 is replaced by 80, not moved to the nearest limit: 50 becomes 80
  // and not 60, and 0 for "not set" becomes 80 too. 60 and 100 themselves are accepted.
  if (minimum < kLowestAutoProcessMinScore || minimum > kHighestAutoProcessMinScore)
    minimum = kDefaultAutoProcessMinScore;
  // Reaching the minimum is enough. A transaction from MRZ starts at 80 and so passes the default
  // as long as no check has lowered its score. The stored CanAutoProcess flag is not consulted,
  // since the group's own minimum applies here.
  return score >= minimum;
}

}  // namespace kestova::server
