/*
 * Checks how adjustments, stoplist hits and sanctions matches move the trust score, the overall
 * status and the auto-process flag, and how the holder's age follows from a birth date. The score
 * tests build a ValidationResults in a known state, apply one or two changes and compare the
 * recorded adjustments with the resulting fields. The age tests pass a fake clock to GetAge, so
 * their results do not depend on the day they run. Tables hold the values on both sides of each
 * score threshold and birthday.
 */
#include <gtest/gtest.h>

#include "document/document.h"

namespace kestova::document {
namespace {

// Sets the fields directly and so bypasses the recalculation: CanAutoProcess means nothing until
// the test calls a method that updates it.
ValidationResults WithScore(std::int64_t score, std::string status = "PASS") {
  ValidationResults vr;
  vr.TrustScore.Score = score;
  vr.TrustScore.InitialScore = score;
  vr.OverallStatus = std::move(status);
  return vr;
}

TEST(TrustScore, AdjustScoreClampsButRecordsTheRequestedDelta) {
  ValidationResults vr = WithScore(95);
  vr.AdjustScore(10, "BONUS", "TEST");
  EXPECT_EQ(vr.TrustScore.Score, 100);
  ValidationResults low = WithScore(10);
  // 10 - 30 = -20 is clamped to 0, while the entry keeps -30 and InitialScore stays at 10.
  low.AdjustScore(-30, "PENALTY", "");
  EXPECT_EQ(low.TrustScore.Score, 0);
  ASSERT_EQ(low.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(low.TrustScore.Adjustments[0].Delta, -30);
  EXPECT_EQ(low.TrustScore.InitialScore, 10);
  EXPECT_EQ(*lib::ToJSON(low.TrustScore.Adjustments[0]), R"({"reason":"PENALTY","delta":-30})");
}

TEST(TrustScore, AutoProcessThreshold) {
  struct Case {
    std::int64_t score;
    const char* status;
    bool auto_process;
  } cases[] = {
      {80, "PASS", true}, {80, "WARNING", true}, {79, "PASS", false}, {100, "FAIL", false},
      {100, "fail", true},  // compared exactly
  };
  for (const auto& c : cases) {
    // Starts one point higher so that the -1 below lands on the wanted score and triggers the
    // recalculation. For 100 the start is 101, which is out of range but is back at 100 before the
    // clamp looks at it.
    ValidationResults vr = WithScore(c.score + 1, c.status);
    vr.AdjustScore(-1, "R", "S");
    EXPECT_EQ(vr.CanAutoProcess, c.auto_process) << c.score << " " << c.status;
  }
}

TEST(TrustScore, SetScoreToZeroKeepsTheStatus) {
  ValidationResults vr = WithScore(70, "WARNING");
  vr.SetScoreToZero("MANUAL", "ADMIN");
  EXPECT_EQ(vr.TrustScore.Score, 0);
  EXPECT_EQ(vr.TrustScore.Adjustments.back().Delta, -70);
  // Only the score changes here; the flag turns false because 0 is under the threshold, not
  // because of the status.
  EXPECT_EQ(vr.OverallStatus, "WARNING");
  EXPECT_FALSE(vr.CanAutoProcess);
}

TEST(TrustScore, InvalidDocumentOnAStoplistFailsTheTransaction) {
  ValidationResults vr = WithScore(100);
  OnlineCheckResult hit;
  hit.DocumentFound = true;
  hit.IsValid = false;
  hit.Country = "CZ";
  hit.ValidationResult.ServiceName = "cz-invalid-docs";
  vr.AddOnlineCheckResult(hit);
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  const ScoreAdjustment& a = vr.TrustScore.Adjustments[0];
  EXPECT_EQ(a.Reason, "STOPLIST_MATCH_CZ");
  EXPECT_EQ(a.Delta, -100);
  EXPECT_EQ(a.Source, "cz-invalid-docs");
  EXPECT_EQ(vr.TrustScore.Score, 0);
  EXPECT_EQ(vr.OverallStatus, "FAIL");
  EXPECT_FALSE(vr.CanAutoProcess);

  hit.ValidationResult.ServiceName = "";
  // The second hit finds the score already at 0, so its delta is 0, yet both the adjustment and
  // the check result are still appended.
  vr.AddOnlineCheckResult(hit);
  EXPECT_EQ(vr.TrustScore.Adjustments.back().Delta, 0);
  EXPECT_EQ(vr.TrustScore.Adjustments.back().Source, "");
  EXPECT_EQ(vr.OnlineChecks.size(), 2u);

  // A document that was not found, or was found and is valid, is no hit: the result is listed, but
  // score and status stay as they were.
  for (auto [found, valid] : {std::pair{false, false}, std::pair{true, true}}) {
    ValidationResults clean = WithScore(100);
    OnlineCheckResult r;
    r.DocumentFound = found;
    r.IsValid = valid;
    clean.AddOnlineCheckResult(r);
    EXPECT_EQ(clean.OnlineChecks.size(), 1u);
    EXPECT_TRUE(clean.TrustScore.Adjustments.empty());
    EXPECT_EQ(clean.OverallStatus, "PASS");
    EXPECT_TRUE(clean.CanAutoProcess);
  }
}

// Rows pair the edges 90/89 and 80/79. From 100, a low match leaves 80, which just reaches the
// auto-process threshold despite the warning. The last row also ends at 80, but its earlier FAIL
// survives and blocks processing.
TEST(TrustScore, SanctionsTable) {
  struct Case {
    std::int64_t highest;
    const char* start_status;
    const char* reason;
    std::int64_t delta, score;
    const char* status;
    bool auto_process;
  } cases[] = {
      {90, "PASS", "EU_SANCTIONS_HIGH_MATCH", -100, 0, "FAIL", false},
      {100, "PASS", "EU_SANCTIONS_HIGH_MATCH", -100, 0, "FAIL", false},
      {89, "PASS", "EU_SANCTIONS_MEDIUM_MATCH", -50, 50, "WARNING", false},
      {80, "PASS", "EU_SANCTIONS_MEDIUM_MATCH", -50, 50, "WARNING", false},
      {79, "PASS", "EU_SANCTIONS_LOW_MATCH", -20, 80, "WARNING", true},
      {0, "PASS", "EU_SANCTIONS_LOW_MATCH", -20, 80, "WARNING", true},
      {85, "FAIL", "EU_SANCTIONS_MEDIUM_MATCH", -50, 50, "FAIL", false},
      {10, "FAIL", "EU_SANCTIONS_LOW_MATCH", -20, 80, "FAIL", false},
  };
  for (const auto& c : cases) {
    ValidationResults vr = WithScore(100, c.start_status);
    auto result = std::make_shared<SanctionsCheckResult>();
    result->MatchFound = true;
    result->HighestMatchScore = c.highest;
    vr.SetSanctionsCheckResult(result);
    // Exactly one entry shows that the match bands exclude each other; ASSERT also guards the
    // index access below.
    ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u) << c.highest;
    EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, c.reason) << c.highest;
    EXPECT_EQ(vr.TrustScore.Adjustments[0].Delta, c.delta) << c.highest;
    EXPECT_EQ(vr.TrustScore.Adjustments[0].Source, "EU_SANCTIONS");
    EXPECT_EQ(vr.TrustScore.Score, c.score) << c.highest;
    EXPECT_EQ(vr.OverallStatus, c.status) << c.highest;
    EXPECT_EQ(vr.CanAutoProcess, c.auto_process) << c.highest;
  }
}

TEST(TrustScore, SanctionsResultIsSharedNotCopied) {
  ValidationResults vr = WithScore(100);
  auto result = std::make_shared<SanctionsCheckResult>();
  result->HighestMatchScore = 99;  // no match found: only stored
  vr.SetSanctionsCheckResult(result);
  EXPECT_TRUE(vr.TrustScore.Adjustments.empty());
  EXPECT_EQ(vr.TrustScore.Score, 100);
  EXPECT_TRUE(vr.CanAutoProcess);
  // Changed through the test's own pointer after the call; the match shows up in vr because both
  // point to the same object.
  result->Matches.push_back(SanctionsMatch{"id", "name", 50, std::nullopt, ""});
  EXPECT_EQ(vr.SanctionsCheck->Matches.size(), 1u);
}

// Covers the day before and the day of a birthday, and 29 February births in leap and common
// years. Born 2000-02-29, the age on 2023-02-28 is still 22 and becomes 23 on 1 March; in 2024 it
// rises on 29 February itself.
TEST(Age, BirthdaysByMonthAndDay) {
  struct Case {
    const char* born;
    int y, m, d;  // today, local
    std::int64_t age;
  } cases[] = {
      {"2000-03-01", 2023, 3, 1, 23},
      {"2000-03-01", 2023, 2, 28, 22},
      {"2001-03-01", 2024, 2, 29, 22},
      {"2001-03-01", 2024, 3, 1, 23},
      {"2000-02-29", 2023, 2, 28, 22},
      {"2000-02-29", 2023, 3, 1, 23},
      {"2000-02-29", 2024, 2, 29, 24},
      {"2000-02-29", 2024, 2, 28, 23},
      {"1990-12-31", 2025, 12, 30, 34},
      {"1990-12-31", 2025, 12, 31, 35},
      {"2030-06-01", 2025, 6, 1, -5},  // a future date gives a negative age
  };
  for (const auto& c : cases) {
    Document d;
    d.PersonalData.DateOfBirth = c.born;
    lib::FakeClock clock(lib::Time::DateLocal(c.y, c.m, c.d, 12, 0, 0));
    auto age = d.GetAge(clock);
    ASSERT_TRUE(age.ok()) << c.born;
    EXPECT_EQ(*age, c.age) << c.born << " on " << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(Age, TodayIsTheLocalDate) {
  // 23:30 UTC on 28 February is already 1 March in Prague (UTC+1).
  Document d;
  d.PersonalData.DateOfBirth = "2000-03-01";
  lib::FakeClock clock(lib::Time::DateUTC(2023, 2, 28, 23, 30, 0));
  // Needs the process to run in the Prague time zone. Taken as a UTC date, the day would be 28
  // February and the age 22.
  EXPECT_EQ(*d.GetAge(clock), 23);
}

TEST(Age, MissingAndMalformedDates) {
  Document none;
  lib::FakeClock clock(lib::Time::DateLocal(2025, 1, 1));
  auto zero = none.GetAge(clock);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
  // Covers missing zero padding, a day that does not exist (30 February), other separators and
  // orders, and trailing text.
  for (const char* bad : {"2000-2-01", "2000-02-1", "2001-02-30", "2000/02/01", "01.02.2000", "2000-02-01T00"}) {
    Document d;
    d.PersonalData.DateOfBirth = bad;
    auto age = d.GetAge(clock);
    EXPECT_FALSE(age.ok()) << bad;
  }
  Transaction t;
  t.Document.PersonalData.DateOfBirth = "1980-01-01";
  // The transaction reports its document's age. The clock stands on the birthday itself, so 2025 -
  // 1980 = 45 is not reduced.
  EXPECT_EQ(*t.GetAge(clock), 45);
}

}  // namespace
}  // namespace kestova::document
