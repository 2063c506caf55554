// The trust-score rules and the holder's age.
#include "document/document.h"
#include "logging/logger.h"

namespace kestova::document {

namespace {

constexpr std::int64_t kMinScore = 0;
constexpr std::int64_t kMaxScore = 100;
// Applies to the trust score, unlike kMediumMatchScore, which has the same value but is compared
// with a sanctions match score.
constexpr std::int64_t kAutoProcessMinScore = 80;
constexpr std::int64_t kHighMatchScore = 90;
constexpr std::int64_t kMediumMatchScore = 80;
constexpr std::int64_t kMediumMatchDelta = -50;
constexpr std::int64_t kLowMatchDelta = -20;
constexpr std::string_view kStatusFail = "FAIL";
constexpr std::string_view kStatusWarning = "WARNING";
constexpr std::string_view kSanctionsSource = "EU_SANCTIONS";

}  // namespace

// Depends on both the score and the status, so it has to run again after either changes. The
// status is compared exactly: "fail" does not block processing.
void ValidationResults::updateCanAutoProcess() {
  CanAutoProcess = TrustScore.Score >= kAutoProcessMinScore && OverallStatus != kStatusFail;
}

// The adjustment keeps the requested delta even when the score is clamped: 10 with delta -30 ends
// at 0 but records -30. Summing the deltas therefore need not reproduce the score.
void ValidationResults::AdjustScore(std::int64_t delta, std::string_view reason,
                                    std::string_view source) {
  TrustScore.Adjustments.push_back(ScoreAdjustment{std::string(reason), delta, std::string(source)});
  TrustScore.Score += delta;
  if (TrustScore.Score < kMinScore) TrustScore.Score = kMinScore;
  if (TrustScore.Score > kMaxScore) TrustScore.Score = kMaxScore;
  updateCanAutoProcess();
}

// Goes through AdjustScore so that the drop is recorded: a score of 70 gives a delta of -70, and a
// score already at 0 still adds an entry with delta 0. OverallStatus is left to the caller.
void ValidationResults::SetScoreToZero(std::string_view reason, std::string_view source) {
  AdjustScore(-TrustScore.Score, reason, source);
}

void ValidationResults::AddOnlineCheckResult(const OnlineCheckResult& result) {
  OnlineChecks.push_back(result);
  if (result.DocumentFound && !result.IsValid) {
    SetScoreToZero("STOPLIST_MATCH_" + result.Country, result.ValidationResult.ServiceName);
    OverallStatus = kStatusFail;
  }
  // Needed for results that adjust nothing, and because AdjustScore computed the flag before
  // OverallStatus was changed.
  updateCanAutoProcess();
}

// A null result or one without a match is stored but leaves score and status alone.
void ValidationResults::SetSanctionsCheckResult(std::shared_ptr<SanctionsCheckResult> result) {
  SanctionsCheck = std::move(result);
  if (SanctionsCheck && SanctionsCheck->MatchFound) {
    const std::int64_t highest = SanctionsCheck->HighestMatchScore;
    if (highest >= kHighMatchScore) {
      SetScoreToZero("EU_SANCTIONS_HIGH_MATCH", kSanctionsSource);
      OverallStatus = kStatusFail;
    } else {
      if (highest >= kMediumMatchScore) {
        AdjustScore(kMediumMatchDelta, "EU_SANCTIONS_MEDIUM_MATCH", kSanctionsSource);
      } else {
        AdjustScore(kLowMatchDelta, "EU_SANCTIONS_LOW_MATCH", kSanctionsSource);
      }
      // A failure from an earlier check must not be softened to a warning.
      if (OverallStatus != kStatusFail) OverallStatus = kStatusWarning;
    }
  }
  updateCanAutoProcess();
}

lib::Result<std::int64_t> Document::GetAge() const { return GetAge(lib::SystemClock()); }

lib::Result<std::int64_t> Document::GetAge(const lib::Clock& clock) const {
  logging::Logger* log = ModuleLogger();
  const std::string& dob = PersonalData.DateOfBirth;
  if (log != nullptr) {
    log->Debug("GetAge: calculating age", "documentType", DocumentDetails.DocumentType,
               "documentNumber", MaskDocumentNumber(DocumentDetails.DocumentNumber), "dateOfBirth",
               MaskDateOfBirth(dob));
  }
  if (dob.empty()) {
    // A missing date counts as success with age 0, whereas a malformed one returns the parse
    // error.
    if (log != nullptr) log->Debug("GetAge: no birth date set", "age", 0);
    return std::int64_t{0};
  }
  auto birth = lib::ParseDate(dob);
  if (!birth.ok()) {
    if (log != nullptr) log->Debug("GetAge: failed to parse birth date", "error", birth.error());
    return birth.error();
  }
  const lib::Time::Civil b = birth->civil();
  const lib::Time::Civil today = clock.Now().Local().civil();

  // The age rises on the birthday by month and day; a 29 February birthday
  // is celebrated on 1 March in common years.
  int birth_month = b.month;
  int birth_day = b.day;
  if (birth_month == 2 && birth_day == 29 && !lib::IsLeapYear(today.year)) {
    birth_month = 3;
    birth_day = 1;
  }
  // Born 2000-03-01, on 2023-02-28: 2023 - 2000 = 23, less one because February precedes March,
  // gives 22. Future birth dates yield negative ages.
  std::int64_t age = static_cast<std::int64_t>(today.year) - b.year;
  if (today.month < birth_month || (today.month == birth_month && today.day < birth_day)) --age;

  if (log != nullptr) log->Debug("GetAge: age calculated", "age", age);
  return age;
}

}  // namespace kestova::document
