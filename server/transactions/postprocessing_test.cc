// Post-processing at processor level: a real TransactionStore, the recording
// notifier, a fake clock and the in-memory checkers (found, not found, error,
// slow), wired as the program wires them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <ostream>

#include "heuristic-parser/capitalisation.h"
#include "lib/text.h"
#include "server/checks/testing/fake_checkers.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/log_lines_test_util.h"
#include "server/transactions/processor.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/status.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";
constexpr char kDesktop[] = "DESK-1";
constexpr char kListA[] = "list-a";
constexpr char kListB[] = "list-b";
// The two 44-character lines of a TD3 passport, joined by a newline as the MRZ flow gets them in
// "mrz_lines". MRZReadWithEveryCheckOn depends on what they hold: surname ERIKSSON, given names
// ANNA MARIA, issuer UTO, number L898902C3 and birth date 740812. Changing a character would also
// upset the check digits in the second line.
const char kTD3[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// The start of the fake clock, and so the "today" of the age rules. AgeFlags is written around
// this date: someone born 2008-03-14 turns 18 on it and someone born a day later is still 17.
// Moving the date means working out those rows again.
lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30); }

using testing_util::ParseLogLine;

// Builds a hit as the sanctions look-up would return it, matched by name alone. The 90 is the
// score the look-up gave; the expected scores in the tests differ from it, because the processor
// works out its own from the matched fields, birth dates and nationalities. Tests that need a hit
// by document replace MatchedFields afterwards.
SanctionMatch NameHit(std::string ref, std::vector<BirthDate> births, std::vector<std::string> nationalities) {
  SanctionMatch m;
  m.Score = 90;
  m.EUReferenceNumber = std::move(ref);
  m.Names = {NameAlias{"Anna Maria Eriksson"}};
  m.BirthDates = std::move(births);
  m.Nationalities = std::move(nationalities);
  m.Programme = "UTO-PROG";
  m.MatchedFields = {"name"};
  return m;
}

// The stored fields of one online-check result.
struct StoredCheck {
  // Flat copy of one result, so that a test compares ten values in one EXPECT_EQ and a failure
  // prints them together. The member order matters twice: Stored() and the expected values in the
  // tests both fill the struct by position, and neighbouring strings swapped by mistake would
  // still compile.
  std::string checkType, status, message, details, serviceName;
  std::int64_t durationMs = 0;
  bool found = false, valid = false;
  std::string country, responseCode;
  // The defaulted comparison covers each member, so a field added here takes part at once; it also
  // has to be filled in Stored() and printed in PrintTo(). GoogleTest finds PrintTo through
  // argument-dependent lookup, which is why it is a friend in this struct.
  bool operator==(const StoredCheck&) const = default;
  friend void PrintTo(const StoredCheck& c, std::ostream* os) {
    *os << "{" << c.checkType << ", " << c.status << ", " << c.message << ", " << c.details << ", " << c.serviceName
        << ", " << c.durationMs << "ms, found " << c.found << ", valid " << c.valid << ", " << c.country << ", "
        << c.responseCode << "}";
  }
};

// Joins the nested ValidationResult with the outer fields of the check, in the order StoredCheck
// declares them. CheckedAt is left out, since it moves with the clock; CzechListResults compares
// it on its own.
StoredCheck Stored(const document::OnlineCheckResult& r) {
  const document::ValidationResult& v = r.ValidationResult;
  return {v.CheckType, v.Status,        v.Message, v.Details, v.ServiceName, v.DurationMs,
          r.DocumentFound, r.IsValid, r.Country, r.ResponseCode};
}

// Wires a TransactionProcessor to a real store and to fakes the test can script. A test sets
// options through Group(), scripts the fakes, builds a processor from Deps(), registers a record
// with NewTx() and calls Run(); it then reads the outcome through Snap(), Results(), OnlyCheck()
// and Lines(). GoogleTest creates a new fixture for each test, but within a test the fakes, the
// notifier and the clock keep their state, so table tests must reset scripts or compare
// differences from row to row.
class PostProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    cfg.groups.push_back(g);
    // The fixture keeps each fake under its concrete type, for scripting and counting, while
    // `checkers` holds the same object for the processor. Setting an entry of `checkers` to null
    // later takes the checker away from the processor but leaves the fake readable to the test.
    checkers.Stoplist = czech;
    checkers.Slovakia = slovakia;
    checkers.Slovenia = slovenia;
    checkers.Ukraine = ukraine;
    checkers.Sanctions = sanctions;
    checkers.ManualStoplists = manual;
    // The fakes share the processor's clock, which is how a scripted Latency turns up as an exact
    // duration. With 42 ms on the Czech checker the stored DurationMs is 42 and CheckedAt lies 42
    // ms after the start.
    for (FakeCheckerBase* f : std::initializer_list<FakeCheckerBase*>{czech.get(), slovakia.get(), slovenia.get(),
                                                                       ukraine.get(), sanctions.get(), manual.get()})
      f->Clock = &clock;
    // One enabled and one disabled list. A group that names both must be checked against A alone,
    // and a group that names only B has no active list.
    manual->Lists = {{.UUID = kListA, .Name = "Interní A", .Enabled = true},
                    {.UUID = kListB, .Name = "Interní B", .Enabled = false}};
  }

  // Returns a reference into the configuration itself, so changes reach processors that already
  // exist: Deps() hands out a pointer to `cfg`, and Run() passes this very group. Adding a second
  // group to the vector could move the elements and leave references taken earlier dangling.
  tConfigGroup& Group() { return cfg.groups[0]; }

  // The processor receives plain pointers to fixture members, so it must not outlive the fixture.
  // The tests keep it as a local of the test body, which ends before the fixture is destroyed.
  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg;
    d.Store = &store;
    d.Logger = log.logger.get();
    d.Clock = &clock;
    d.Notifier = &notifier;
    // The steps are handed over as functions that lead back to the processor's real methods.
    // MRZReadWithEveryCheckOn therefore goes through the real post-processing when it calls
    // ProcessTransaction, while Run() calls the method directly.
    d.PerformPostProcessing = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      p.performPostProcessing(tx, g);
    };
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    d.FormatName = heuristic::FormatName;
    // Returns a copy of `checkers` as it stands at the time of the call.
    // CheckerSwitchedOffOrMissingStoresNothing relies on this: it swaps checkers for null after
    // the processor has been built and expects the next run to notice.
    d.Checkers = [this] { return checkers; };
    // Address validation is replaced by a counter, so these tests show only whether and how often
    // the step was reached. The replacement writes no log lines, and so the step does not appear
    // in the category order that ChecksRunInOrderWithNoLockHeld expects.
    d.PerformAddressValidation = [this](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
      ++addressSteps;
    };
    return d;
  }

  // A Czech ID card of a parsed read, in "PROCESSING".
  TransactionPtr NewTx(std::string id, std::string source = "MRZ") {
    auto tx = std::make_shared<document::Transaction>();
    // The number does not begin with "P", and the type is "ID", so by default the Czech check
    // looks in the list of identity cards. Tests that want the passports list change one of the
    // two.
    tx->Document = document::NewDocument("ID", "123456789");
    tx->Document.DocumentDetails.IssuingCountry = "CZE";
    tx->Document.PersonalData.Surname = "NOVÁKOVÁ";
    tx->Document.PersonalData.GivenNames = "JANA";
    tx->Document.PersonalData.DateOfBirth = "1980-05-01";
    tx->Document.PersonalData.Nationality = "CZE";
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = std::move(source);
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.CreatedAt = clock.Now();
    // The record is registered under its id before it is returned, so Edit() and Snap() work on a
    // record the store knows. Table tests build a different id for each row.
    store.Set(id, tx);
    return tx;
  }

  // Changes a record through the store rather than through the pointer, so that the change is made
  // under the store's own locking, like the processor's changes.
  void Edit(const TransactionPtr& tx, const std::function<void(document::Transaction&)>& fn) { store.Mutate(tx, fn); }
  // Runs post-processing synchronously on the calling thread, without the parsing before it or the
  // completion after it. A record that went through cleanly therefore ends in "POSTPROCESSING",
  // not in "CONFIRM" or "COMPLETED".
  void Run(TransactionProcessor& p, const TransactionPtr& tx) { p.performPostProcessing(tx, Group()); }

  document::Transaction Snap(const TransactionPtr& tx) { return store.Snapshot(tx); }
  // The one online-check result of the transaction.
  document::OnlineCheckResult OnlyCheck(const TransactionPtr& tx) {
    // Copies the list, so the value returned does not depend on the snapshot taken here.
    const std::vector<document::OnlineCheckResult> checks = Results(Snap(tx)).OnlineChecks;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. With no result the test has already failed, and the default
    // value below lets the caller's comparison go on instead of reading past an empty list.
    EXPECT_EQ(checks.size(), 1u);
    return checks.empty() ? document::OnlineCheckResult{} : checks[0];
  }
  // The reference leads to the results object behind the pointer, not into `t`. Callers pass a
  // temporary snapshot and go on using the reference, which works because the snapshot shares that
  // object with the record: ExistingResultsAreKept finds the same pointer in both. Something must
  // go on owning the object while the reference is used.
  const document::ValidationResults& Results(const document::Transaction& t) {
    EXPECT_TRUE(t.Document.ValidationResults);
    // Static, so that the reference stays valid after the return when a record has no results. The
    // EXPECT above has recorded the failure by then.
    static const document::ValidationResults none;
    return t.Document.ValidationResults ? *t.Document.ValidationResults : none;
  }
  // The texts of the log lines of `category`, in order.
  std::vector<std::string> Lines(const TransactionPtr& tx, std::string_view category) {
    return testing_util::LogTexts(Snap(tx).TransactionInfo.Log, category);
  }
  std::vector<std::string> Categories(const TransactionPtr& tx) {
    std::vector<std::string> out;
    for (const auto& line : Snap(tx).TransactionInfo.Log) out.push_back(ParseLogLine(line).category);
    return out;
  }

  testutil::CapturedLogger log = testutil::CapturedLogger::New();
  // Declared before `store`, which is built from it: members are initialised in the order of their
  // declaration, whatever order the code uses them in.
  lib::FakeClock clock{Start0()};
  tConfig cfg;
  TransactionStore store{clock};
  RecordingNotifier notifier;
  std::shared_ptr<FakeStoplistChecker> czech = std::make_shared<FakeStoplistChecker>();
  std::shared_ptr<FakeOnlineCheckService> slovakia = std::make_shared<FakeOnlineCheckService>();
  std::shared_ptr<FakeOnlineCheckService> slovenia = std::make_shared<FakeOnlineCheckService>();
  std::shared_ptr<FakeOnlineCheckService> ukraine = std::make_shared<FakeOnlineCheckService>();
  std::shared_ptr<FakeSanctionsChecker> sanctions = std::make_shared<FakeSanctionsChecker>();
  std::shared_ptr<FakeManualStoplistManager> manual = std::make_shared<FakeManualStoplistManager>();
  DocumentCheckers checkers;
  // Counts how often the address step was reached: once for a run that goes through, not at all
  // when the sanctions look-up fails.
  int addressSteps = 0;
};

// --- The frame: status, initial results, age flags, order ----------------

TEST_F(PostProcessingTest, InitialResultsFollowTheDataSource) {
  // No check is switched on here, so the score a source starts with is also its final one. MRZ,
  // DESKO and QUENDRA start at 80, a full-page scan at 70 and the four electronic identity sources
  // at 100.
  struct Case {
    std::string source;
    std::int64_t score;
    bool canAutoProcess;
  };
  const Case cases[] = {{"MRZ", 80, true},           {"DESKO", 80, true},       {"QUENDRA", 80, true},
                        {"FULLPAGE_SCANNER", 70, false}, {"CZ_EDOKLADY", 100, true}, {"CZ_MOJEID", 100, true},
                        {"EE_SMARTID", 100, true},  {"PL_MOBYWATEL", 100, true}};
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    auto tx = NewTx("t-" + c.source, c.source);
    Run(p, tx);
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "POSTPROCESSING") << c.source;
    const document::ValidationResults& vr = Results(t);
    EXPECT_EQ(vr.TrustScore.Score, c.score) << c.source;
    EXPECT_EQ(vr.TrustScore.InitialScore, c.score) << c.source;
    EXPECT_THAT(vr.TrustScore.Adjustments, IsEmpty()) << c.source;
    EXPECT_EQ(vr.DataSourceType, c.source);
    EXPECT_EQ(vr.OverallStatus, "PASS");
    // This is the flag stored with the results, which follows the data source. It is not the
    // decision of canAutoProcessTransaction: CZ_EDOKLADY has the flag set here, yet
    // AutomaticCompletion expects that source to be refused.
    EXPECT_EQ(vr.CanAutoProcess, c.canAutoProcess) << c.source;
    EXPECT_THAT(Lines(tx, "VALIDATION"),
                ElementsAre(lib::Sprintf("Initialized validation results (initial trust score: %d)", c.score),
                            lib::Sprintf("Final trust score: %d | Status: PASS | CanAutoProcess: %v", c.score,
                                         c.canAutoProcess)));
    EXPECT_THAT(Lines(tx, "POSTPROCESSING"),
                ElementsAre("Starting post-processing checks", "Post-processing checks completed successfully"));
  }
}

// Results already on the record are carried on rather than replaced. The source is CZ_EDOKLADY,
// which would start at 100, so a surviving 55 shows that nothing was initialised again. The
// pointer comparison shows that it is still the same object, and the log lacks the "Initialized"
// line.
TEST_F(PostProcessingTest, ExistingResultsAreKept) {
  TransactionProcessor p(Deps());
  auto tx = NewTx("t1", "CZ_EDOKLADY");
  auto vr = std::make_shared<document::ValidationResults>();
  vr->TrustScore.Score = 55;
  vr->OverallStatus = "WARNING";
  Edit(tx, [&](document::Transaction& t) { t.Document.ValidationResults = vr; });
  Run(p, tx);
  EXPECT_EQ(Snap(tx).Document.ValidationResults, vr);
  EXPECT_EQ(vr->TrustScore.Score, 55);
  EXPECT_THAT(Lines(tx, "VALIDATION"), ElementsAre("Final trust score: 55 | Status: WARNING | CanAutoProcess: false"));
}

TEST_F(PostProcessingTest, AFinalRecordIsLeftAlone) {
  TransactionProcessor p(Deps());
  // The Czech check is on, so that the zero calls at the end mean something: post-processing
  // stopped at the status before it reached a checker, rather than having none to call.
  Group().onlineCheck.enabled = Group().onlineCheck.czechRepublic = true;
  for (std::string status : {"CANCELED", "FAILED", "COMPLETED"}) {
    auto tx = NewTx("t-" + status);
    Edit(tx, [&](document::Transaction& t) { t.TransactionInfo.Status = status; });
    Run(p, tx);
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, status);
    EXPECT_FALSE(t.Document.ValidationResults) << status;
    EXPECT_THAT(t.TransactionInfo.Log, IsEmpty()) << status;
  }
  EXPECT_EQ(czech->Calls(), 0);
}

TEST_F(PostProcessingTest, AgeFlags) {
  // An `age` of -1 marks rows where no age may be worked out: a specimen, an eDoklady record, and
  // an empty or impossible date. In the others the birthday counts. 1990-06-30 gives 2026 - 1990 =
  // 36, less one because June has not come yet, hence 35.
  struct Case {
    std::string name, source, dob;
    bool specimen;
    std::int64_t age;  // -1: flags untouched
  };
  // The clock stands on 2026-03-14.
  const Case cases[] = {
      {"turns 18 today", "MRZ", "2008-03-14", false, 18},
      {"18 tomorrow", "DESKO", "2008-03-15", false, 17},
      {"65", "QUENDRA", "1961-01-01", false, 65},
      {"scan", "FULLPAGE_SCANNER", "1990-06-30", false, 35},
      {"specimen", "MRZ", "1990-06-30", true, -1},
      {"eDoklady", "CZ_EDOKLADY", "1990-06-30", false, -1},
      {"no date", "MRZ", "", false, -1},
      {"malformed", "MRZ", "1990-13-45", false, -1},
  };
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    auto tx = NewTx("t-" + c.name, c.source);
    Edit(tx, [&](document::Transaction& t) {
      t.Document.PersonalData.DateOfBirth = c.dob;
      t.TransactionInfo.IsSpecimen = c.specimen;
      t.Document.PostProcessing.AgeOver15 = true;  // as another flow may have set it
    });
    Run(p, tx);
    const document::PostProcessing pp = Snap(tx).Document.PostProcessing;
    // AgeOver15 was set to true before the run and must still be true, which tells "left alone"
    // from "cleared and not set again". The other four were false and must have stayed so.
    if (c.age < 0) {
      EXPECT_TRUE(pp.AgeOver15) << c.name;
      EXPECT_FALSE(pp.AgeOver18 || pp.AgeOver21 || pp.AgeOver60 || pp.AgeOver65) << c.name;
      continue;
    }
    EXPECT_EQ(pp.AgeOver15, c.age >= 15) << c.name;
    EXPECT_EQ(pp.AgeOver18, c.age >= 18) << c.name;
    EXPECT_EQ(pp.AgeOver21, c.age >= 21) << c.name;
    EXPECT_EQ(pp.AgeOver60, c.age >= 60) << c.name;
    EXPECT_EQ(pp.AgeOver65, c.age >= 65) << c.name;
  }
}

TEST_F(PostProcessingTest, ChecksRunInOrderWithNoLockHeld) {
  tConfigOnlineCheck& oc = Group().onlineCheck;
  oc.enabled = oc.czechRepublic = true;
  oc.euSanctions.enabled = oc.euSanctions.checkNames = true;
  oc.manualStoplists = {kListA};
  Group().addressValidation.enabled = true;
  // Each checker changes the record from another task while it is called:
  // that only finishes when no lock of the store is held meanwhile.
  TransactionPtr tx;
  // `tx` is declared above and filled only after the probes exist. They capture it by reference,
  // so the assignment before Run() reaches them; a capture by value would hold a null pointer. The
  // probe's name is captured by copy, because the parameter is gone by the time a checker calls
  // the inner function.
  std::vector<std::string> order;
  auto probe = [&](std::string name) {
    return [&, name] {
      order.push_back(name);
      // launch::async forces a second thread. Without it the task could be deferred, and wait_for
      // would then report "deferred" instead of testing the lock.
      auto other = std::async(std::launch::async, [&] {
        store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.Error = "touched"; });
      });
      EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name << " ran under a lock";
    };
  };
  czech->DuringCall = probe("czech");
  sanctions->DuringCall = probe("sanctions");
  manual->DuringCall = probe("manual");
  TransactionProcessor p(Deps());
  tx = NewTx("t1");
  Run(p, tx);
  // The manual manager is called three times in one run: once to list the stoplists, once for the
  // document and once for the person.
  EXPECT_THAT(order, ElementsAre("czech", "sanctions", "manual", "manual", "manual"));
  EXPECT_EQ(addressSteps, 1);
  // Folds neighbouring lines of one category into a single entry, so the test fixes the order of
  // the stages and not the number of lines. The last VALIDATION entry, for example, covers both
  // the stored manual result and the final trust score.
  std::vector<std::string> starts;
  for (const std::string& c : Categories(tx))
    if (starts.empty() || starts.back() != c) starts.push_back(c);
  EXPECT_THAT(starts, ElementsAre("POSTPROCESSING", "VALIDATION", "ONLINE_CHECK", "ONLINE_CHECK_RESULT", "VALIDATION",
                                  "EU_SANCTIONS", "EU_SANCTIONS_RESULT", "VALIDATION", "EU_SANCTIONS", "MANUAL_STOPLIST",
                                  "MANUAL_STOPLIST_RESULT", "VALIDATION", "POSTPROCESSING"));
  // One message goes out per check, not per call: the manual check makes three calls and still
  // announces itself once.
  EXPECT_THAT(notifier.Messages(kDesktop),
              ElementsAre("Ověřování v registru neplatných dokladů Česka...", "Kontrola sankčního seznamu EU...",
                          "Kontrola interních stoplistů..."));
  // Without a device id the desktop hears nothing.
  auto quiet = NewTx("t2");
  Edit(quiet, [](document::Transaction& t) { t.TransactionInfo.DeviceID.clear(); });
  // The probes change the first record and append to `order`, so they are removed before the
  // second record is run.
  czech->DuringCall = sanctions->DuringCall = manual->DuringCall = nullptr;
  Run(p, quiet);
  // The count for the desktop and the count of calls to the notifier both stay at three, so the
  // message was not sent to some other receiver either.
  EXPECT_EQ(notifier.Messages(kDesktop).size(), 3u);
  EXPECT_EQ(notifier.Calls().size(), 3u);
}

// --- Step 1: the national online check ----------------------------------

TEST_F(PostProcessingTest, TheIssuingCountryChoosesTheCheck) {
  // The codes are compared exactly. The three-letter and the two-letter form both lead to the same
  // checker, lower-case "cze" finds none, and an empty code gets its own log line. `called` serves
  // both as the checker expected to run and, when null, as the sign that no result may be stored.
  struct Case {
    std::string country;
    FakeCheckerBase* called;  // null: none
    std::string log;          // the last ONLINE_CHECK line
  };
  // The first two values are valid and found, in that order: a document that is valid and not in
  // the database. The three services need this scripted answer, for a service that returns neither
  // result nor error is stored as a warning. The Czech fake looks in its own lists, which are
  // empty here.
  const onlinecheck::CheckResult clean{true, false, "OK", "not found", "200", 12};
  for (auto* s : {slovakia.get(), slovenia.get(), ukraine.get()}) s->Answer.Result = clean;
  const Case cases[] = {
      {"CZE", czech.get(), "Starting online check for country: CZE"},
      {"CZ", czech.get(), "Starting online check for country: CZ"},
      {"SVK", slovakia.get(), "Starting online check for country: SVK"},
      {"SK", slovakia.get(), "Starting online check for country: SK"},
      {"SVN", slovenia.get(), "Starting online check for country: SVN"},
      {"SI", slovenia.get(), "Starting online check for country: SI"},
      {"UKR", ukraine.get(), "Starting online check for country: UKR"},
      {"UA", ukraine.get(), "Starting online check for country: UA"},
      {"cze", nullptr, "No online check service available for country: cze"},
      {"DEU", nullptr, "No online check service available for country: DEU"},
      {"", nullptr, "Skipped - no issuing country in document"},
  };
  tConfigOnlineCheck& oc = Group().onlineCheck;
  oc.enabled = oc.czechRepublic = oc.slovakia = oc.slovenia = oc.ukraine = true;
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    // The fakes count calls over the whole test, so each row compares with the counts from before
    // its own run. The loop below must go through the checkers in the same order, because `before`
    // is matched to them by position.
    std::vector<int> before;
    for (FakeCheckerBase* f : std::initializer_list<FakeCheckerBase*>{czech.get(), slovakia.get(), slovenia.get(),
                                                                       ukraine.get()})
      before.push_back(f->Calls());
    auto tx = NewTx("t-" + c.country);
    Edit(tx, [&](document::Transaction& t) { t.Document.DocumentDetails.IssuingCountry = c.country; });
    Run(p, tx);
    std::vector<std::string> lines = Lines(tx, "ONLINE_CHECK");
    ASSERT_FALSE(lines.empty()) << c.country;
    EXPECT_EQ(lines.back(), c.log) << c.country;
    const auto& checks = Results(Snap(tx)).OnlineChecks;
    EXPECT_EQ(checks.size(), c.called != nullptr ? 1u : 0u) << c.country;
    if (!checks.empty()) { EXPECT_EQ(checks[0].Country, c.country) << "the code as the document writes it"; }
    int i = 0;
    for (FakeCheckerBase* f : std::initializer_list<FakeCheckerBase*>{czech.get(), slovakia.get(), slovenia.get(),
                                                                       ukraine.get()})
      EXPECT_EQ(f->Calls() - before[i++], f == c.called ? 1 : 0) << c.country;
  }
}

TEST_F(PostProcessingTest, CzechListsByDocument) {
  // The passports list is chosen for the types "PASSPORT" and "P", and also for a number that
  // begins with a capital "P", whatever the type. The match is exact: "PASSPORT " with a trailing
  // space and "p1" with a small letter both fall through to the identity cards.
  struct Case {
    std::string type, number;
    std::string lookup;
  };
  // "PASSPORT" as the parsers write it goes to the passports list too.
  const Case cases[] = {
      {"PASSPORT", "12345678", "passport:12345678"}, {"P", "12345678", "passport:12345678"},
      {"ID", "P1234567", "passport:P1234567"},      {"ID", "123456789", "idcard:123456789"},
      {"PASSPORT ", "1", "idcard:1"},              {"", "p1", "idcard:p1"},
  };
  Group().onlineCheck.enabled = Group().onlineCheck.czechRepublic = true;
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    auto tx = NewTx("t-" + c.type + c.number);
    Edit(tx, [&](document::Transaction& t) {
      t.Document.DocumentDetails.DocumentType = c.type;
      t.Document.DocumentDetails.DocumentNumber = c.number;
    });
    Run(p, tx);
    // The fake keeps its look-ups from row to row, so the last one belongs to the run just made.
    EXPECT_EQ(czech->Lookups().back(), c.lookup) << c.type << " " << c.number;
  }
}

TEST_F(PostProcessingTest, CzechListResults) {
  Group().onlineCheck.enabled = Group().onlineCheck.czechRepublic = true;
  // Maps a document number to the source it was found in; the source comes back in the details of
  // the hit. Since the number begins with "P", an "ID" document is looked up here too.
  czech->Passports["P7654321"] = "CZ_PASY";
  czech->Latency = std::chrono::milliseconds(42);
  TransactionProcessor p(Deps());

  auto clean = NewTx("clean");
  Run(p, clean);
  {
    const document::OnlineCheckResult r = OnlyCheck(clean);
    EXPECT_EQ(Stored(r), (StoredCheck{"BLACKLIST", "PASS", "Doklad nenalezen v databázi neplatných dokladů",
                                      "Document not found in stoplist", "CZ_STOPLIST_OFFLINE", 42, false, true, "CZE",
                                      "200"}));
    // Exact only because this is the first run of the test: the latency moves the shared clock on,
    // so a later run would be stamped later. It also shows that the time is taken after the call
    // and not before it.
    EXPECT_EQ(r.ValidationResult.CheckedAt, Start0().Add(std::chrono::milliseconds(42)));
    EXPECT_EQ(Results(Snap(clean)).TrustScore.Score, 80);
    EXPECT_THAT(Lines(clean, "ONLINE_CHECK_RESULT"),
                ElementsAre("Service: CZ_STOPLIST_OFFLINE | Duration: 42ms | HTTP: 200 | Valid: true | Found: false | "
                            "Status: OK | Details: Document not found in stoplist"));
    EXPECT_THAT(Lines(clean, "ONLINE_CHECK_WARNING"), IsEmpty());
  }

  auto hit = NewTx("hit");
  Edit(hit, [](document::Transaction& t) { t.Document.DocumentDetails.DocumentNumber = "P7654321"; });
  Run(p, hit);
  EXPECT_EQ(Stored(OnlyCheck(hit)), (StoredCheck{"BLACKLIST", "FAIL", "Doklad nalezen v databázi neplatných dokladů (CZE)",
                                                "Document found in stoplist (source: CZ_PASY)", "CZ_STOPLIST_OFFLINE",
                                                42, true, false, "CZE", "200"}));
  const document::ValidationResults& vr = Results(Snap(hit));
  EXPECT_EQ(vr.TrustScore.Score, 0);
  EXPECT_EQ(vr.OverallStatus, "FAIL");
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, "STOPLIST_MATCH_CZE");
  // The adjustment holds what was really taken away: the record stood at 80 and a match brings it
  // to 0, so the delta is -80. It is stored together with the reason and the service, which lets
  // the final score be traced back.
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Delta, -80);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Source, "CZ_STOPLIST_OFFLINE");
  EXPECT_THAT(Lines(hit, "VALIDATION"), testing::Contains("Online check result stored (trust score: 0)"));
  EXPECT_THAT(Lines(hit, "ONLINE_CHECK_WARNING"), ElementsAre("Document found in CZE database of invalid documents"));
  EXPECT_EQ(Snap(hit).TransactionInfo.Status, "POSTPROCESSING") << "a hit lowers the score, it fails nothing";
}

TEST_F(PostProcessingTest, AFailingCzechLookUpIsAWarningAndWaitsForTheOperator) {
  Group().onlineCheck.enabled = Group().onlineCheck.czechRepublic = true;
  // Switched on so that the refusal further down has one possible cause. The source, the score of
  // 80 and the status would all permit automatic completion; only the check stored with response
  // code "ERROR" stands in the way.
  Group().datasourceMrz.autoProcessEnabled = true;
  czech->Error = lib::Error("id-cards bucket not found");
  czech->Latency = std::chrono::milliseconds(7);
  TransactionProcessor p(Deps());
  auto tx = NewTx("t1");
  Run(p, tx);
  // A failed look-up is stored as neither found nor valid, with the code "ERROR" and the time it
  // took. The score and the overall status stay as they were, so this code is what tells a later
  // reader that the check gave no answer.
  EXPECT_EQ(Stored(OnlyCheck(tx)), (StoredCheck{"BLACKLIST", "WARNING", "Online check service unavailable: CZ_STOPLIST_OFFLINE",
                                               "Service error: id-cards bucket not found", "CZ_STOPLIST_OFFLINE", 7,
                                               false, false, "CZE", "ERROR"}));
  const document::ValidationResults& vr = Results(Snap(tx));
  EXPECT_EQ(vr.TrustScore.Score, 80);
  EXPECT_EQ(vr.OverallStatus, "PASS");
  EXPECT_TRUE(vr.CanAutoProcess) << "the record's own flag keeps its rule";
  EXPECT_THAT(Lines(tx, "ONLINE_CHECK_ERROR"),
              ElementsAre("Service CZ_STOPLIST_OFFLINE failed: id-cards bucket not found (duration: 7ms)"));
  EXPECT_THAT(Lines(tx, "VALIDATION"), testing::Contains("Online check error stored as WARNING (trust score: 80)"));

  // The stored CanAutoProcess is true, yet the decision is no, because the decision also looks at
  // the response codes of the checks. The record then goes to the operator through
  // markTransactionReadyForConfirmation.
  EXPECT_FALSE(p.canAutoProcessTransaction(tx));
  ASSERT_TRUE(p.markTransactionReadyForConfirmation(tx));
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
}

TEST_F(PostProcessingTest, CheckerSwitchedOffOrMissingStoresNothing) {
  // A checker that is switched off or absent differs from one that failed: it leaves a log line
  // but no result, so automatic completion stays possible. The Czech branch logs under its own
  // category, STOPLIST_CHECK, the three services under ONLINE_CHECK.
  struct Case {
    std::string country;
    bool enabled;      // the country's flag
    bool present;      // the checker
    std::string category, log;
  };
  const Case cases[] = {
      {"CZE", false, true, "STOPLIST_CHECK", "CZ stoplist check disabled in configuration"},
      {"CZE", true, false, "STOPLIST_CHECK", "CZ stoplist checker not initialized"},
      {"SVK", false, true, "ONLINE_CHECK", "SK check disabled in configuration"},
      {"SVK", true, false, "ONLINE_CHECK", "SK service not initialized"},
      {"SVN", false, true, "ONLINE_CHECK", "SI check disabled in configuration"},
      {"SVN", true, false, "ONLINE_CHECK", "SI service not initialized"},
      {"UKR", false, true, "ONLINE_CHECK", "UA check disabled in configuration"},
      {"UKR", true, false, "ONLINE_CHECK", "UA service not initialized"},
  };
  Group().onlineCheck.enabled = true;
  Group().datasourceMrz.autoProcessEnabled = true;
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    tConfigOnlineCheck& oc = Group().onlineCheck;
    // The four flags change together, as do the four checkers below. `enabled` and `present` are
    // true in turn, so each row has exactly one reason for not running the check.
    oc.czechRepublic = oc.slovakia = oc.slovenia = oc.ukraine = c.enabled;
    checkers.Stoplist = c.present ? czech : nullptr;
    checkers.Slovakia = c.present ? slovakia : nullptr;
    checkers.Slovenia = c.present ? slovenia : nullptr;
    checkers.Ukraine = c.present ? ukraine : nullptr;
    auto tx = NewTx("t-" + c.log);
    Edit(tx, [&](document::Transaction& t) { t.Document.DocumentDetails.IssuingCountry = c.country; });
    Run(p, tx);
    EXPECT_EQ(Lines(tx, c.category).back(), c.log);
    EXPECT_THAT(Results(Snap(tx)).OnlineChecks, IsEmpty()) << c.log;
    EXPECT_TRUE(p.canAutoProcessTransaction(tx)) << c.log << ": nothing that failed to run";
  }
  EXPECT_EQ(czech->Calls() + slovakia->Calls() + slovenia->Calls() + ukraine->Calls(), 0);
}

TEST_F(PostProcessingTest, NationalServices) {
  // Each row scripts one answer and follows it into the stored result. A time-out of 0 or less is
  // sent as 30 and a positive one as it is, so -4 becomes 30 and 12 stays 12. Only "found and not
  // valid" takes the score to 0; a found but valid document passes, and an error leaves 80 with a
  // warning.
  struct Case {
    std::string name, country;
    FakeOnlineCheckService* service;
    onlinecheck::CheckAnswer answer;
    std::int64_t timeout;  // onlineCheck.timeout
    int sent;              // the time-out the call got
    std::string status, message, details, responseCode;
    std::int64_t durationMs, score;
  };
  const Case cases[] = {
      {"clean", "SVK", slovakia.get(), {onlinecheck::CheckResult{true, false, "OK", "ok", "200", 310}, {}}, 0, 30,
       "PASS", "Doklad nenalezen v databázi neplatných dokladů", "ok", "200", 310, 80},
      {"found valid", "SI", slovenia.get(), {onlinecheck::CheckResult{true, true, "OK", "valid", "200", 5}, {}}, -4, 30,
       "PASS", "Doklad nalezen a je platný", "valid", "200", 5, 80},
      {"found invalid", "UKR", ukraine.get(), {onlinecheck::CheckResult{false, true, "INVALID", "stolen", "200", 9}, {}},
       12, 12, "FAIL", "Doklad nalezen v databázi neplatných dokladů (UKR)", "stolen", "200", 9, 0},
      // The Slovak service refuses a driving licence: no result, 0 ms.
      {"refused", "SK", slovakia.get(), {std::nullopt, lib::Error("invalid document type: DRIVING_LICENSE")}, 5, 5,
       "WARNING", "Online check service unavailable: MINV_SK_STRATENE_DOKLADY",
       "Service error: invalid document type: DRIVING_LICENSE", "ERROR", 0, 80},
      // The Slovenian service reports its duration with its error.
      {"timed out", "SVN", slovenia.get(),
       {onlinecheck::CheckResult{false, false, "", "", "", 1500}, lib::Error("context deadline exceeded")}, 1, 1,
       "WARNING", "Online check service unavailable: EUPRAVA_SI_ODTUJENI_DOKUMENTI",
       "Service error: context deadline exceeded", "ERROR", 1500, 80},
      {"no answer", "UA", ukraine.get(), {}, 0, 30, "WARNING",
       "Online check service unavailable: DMSU_UA_NEVALIDNI_DOKLADY", "Service error: service gave no result", "ERROR",
       0, 80},
  };
  tConfigOnlineCheck& oc = Group().onlineCheck;
  oc.enabled = oc.slovakia = oc.slovenia = oc.ukraine = true;
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    c.service->Answer = c.answer;
    oc.timeout = c.timeout;
    auto tx = NewTx("t-" + c.name);
    // The type is "ID" in every row, including the one about a driving licence. That refusal comes
    // from the scripted error, not from the record.
    Edit(tx, [&](document::Transaction& t) {
      t.Document.DocumentDetails.IssuingCountry = c.country;
      t.Document.DocumentDetails.DocumentType = "ID";
    });
    Run(p, tx);
    EXPECT_EQ(c.service->Timeouts().back(), c.sent) << c.name;
    const onlinecheck::OnlineCheckRequest req = c.service->Requests().back();
    EXPECT_EQ(req.DocumentNumber, "123456789");
    EXPECT_EQ(req.DocumentType, "ID");
    EXPECT_EQ(req.IssuingCountry, c.country);
    EXPECT_EQ(req.DateOfBirth, "1980-05-01");
    EXPECT_EQ(req.Surname, "NOVÁKOVÁ");
    const StoredCheck r = Stored(OnlyCheck(tx));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.details, c.details) << c.name;
    EXPECT_EQ(r.responseCode, c.responseCode) << c.name;
    EXPECT_EQ(r.durationMs, c.durationMs) << c.name;
    EXPECT_EQ(Results(Snap(tx)).TrustScore.Score, c.score) << c.name;
  }
  // The Slovak service is called in two rows, "clean" with 0, sent as 30, and "refused" with 5.
  // The list shows that one processor reads the time-out again for each call.
  EXPECT_EQ(slovakia->Timeouts(), (std::vector<int>{30, 5})) << "each call carries its own group's time-out";
}

// --- Step 2: the EU sanctions list ---------------------------------------

TEST(SanctionsRescoring, Table) {
  // The expected scores fit these weights: name 40, document 30, birth date 20 and nationality 10,
  // divided by the sum of the criteria in use and cut to a whole percent. Equal birth years alone
  // earn 15, a different birth date costs 10 and a different nationality 5. So "birth date
  // differs" gives (40 - 10) / 60 = 50 and "nationality differs" (40 - 5) / 50 = 70.
  struct Case {
    std::string name;
    tConfigEUSanctions on;
    std::string dob, nationality;
    SanctionMatch hit;
    std::int64_t score;
    std::vector<std::string> fields;
  };
  // Builds the criteria from four flags, in the order names, birth date, nationality, documents.
  // Reading a row starts here, since the flags decide what the score is divided by.
  auto crit = [](bool names, bool birth, bool nationality, bool documents) {
    tConfigEUSanctions s;
    s.checkNames = names;
    s.checkBirthDate = birth;
    s.checkNationality = nationality;
    s.checkDocuments = documents;
    return s;
  };
  // A hit by document only. The field name is in capitals on purpose: the expected fields have it
  // as "document", so the comparison must not depend on case.
  SanctionMatch docHit = NameHit("EU.4", {}, {});
  docHit.MatchedFields = {"DOCUMENT"};
  // Missing data counts differently on the two sides. A hit without birth dates keeps the
  // criterion in the divisor, 40 / 60 = 66, while a document without one drops it, 40 / 40 = 100.
  // One matching birth date among several is enough, so in EU.7 the earlier miss costs nothing: 55
  // / 60 = 91. A result below zero, as with EU.12, ends at 0.
  const Case cases[] = {
      {"birth date differs", crit(true, true, false, false), "1974-08-12", "",
       NameHit("EU.1", {{"1960-01-01", ""}}, {}), 50, {"name"}},
      {"nationality differs", crit(true, false, true, false), "", "UTO", NameHit("EU.2", {}, {"RUS"}), 70, {"name"}},
      {"all equal", crit(true, true, true, false), "1974-08-12", "UTO",
       NameHit("EU.3", {{"1974-08-12", "1974"}}, {"uto"}), 100, {"name", "birthDate", "nationality"}},
      {"document only, all on", crit(true, true, true, true), "1974-08-12", "UTO",
       [&] {
         SanctionMatch m = docHit;
         m.BirthDates = {{"1974-08-12", ""}};
         m.Nationalities = {"UTO"};
         return m;
       }(),
       60, {"document", "birthDate", "nationality"}},
      {"name alone, all on", crit(true, true, true, true), "1974-08-12", "UTO",
       NameHit("EU.5", {{"1974-08-12", ""}}, {"UTO"}), 70, {"name", "birthDate", "nationality"}},
      {"year of a full date", crit(true, true, false, false), "1974-08-12", "",
       NameHit("EU.6", {{"1974-01-01", ""}}, {}), 91, {"name", "birthYear"}},
      {"year alone, after a miss", crit(true, true, false, false), "1974-08-12", "",
       NameHit("EU.7", {{"1950-02-02", ""}, {"", "1974"}}, {}), 91, {"name", "birthYear"}},
      {"no birth dates on the hit", crit(true, true, false, false), "1974-08-12", "", NameHit("EU.8", {}, {}), 66,
       {"name"}},
      {"document has no birth date", crit(true, true, false, false), "", "",
       NameHit("EU.9", {{"1960-01-01", ""}}, {}), 100, {"name"}},
      {"short birth date", crit(false, true, false, false), "197", "", NameHit("EU.10", {{"", "197"}}, {}), 0, {}},
      {"no criteria", crit(false, false, false, false), "1974-08-12", "UTO", NameHit("EU.11", {}, {}), 0, {}},
      {"names off, hit by name", crit(false, false, true, false), "", "UTO", NameHit("EU.12", {}, {"DEU"}), 0, {}},
  };
  for (const Case& c : cases) {
    SanctionsScore s = TransactionProcessor::calculateEUSanctionsScore(SanctionsQuery{}, c.dob, c.nationality, c.hit, c.on);
    EXPECT_EQ(s.Score, c.score) << c.name;
    EXPECT_EQ(s.MatchedFields, c.fields) << c.name;
  }
}

TEST_F(PostProcessingTest, SanctionsHitsAreRescoredAgainstTheDocument) {
  // No minimum score is set, so the default of 70 applies, as the log line shows. A 50 is dropped
  // and the person counts as not found; a 70 just passes and gives a warning that lowers the trust
  // score from 80 to 60; a 100 fails the check and takes it to 0.
  struct Case {
    std::string name;
    bool birth, nationality;
    SanctionMatch hit;
    std::string status, message;
    std::int64_t highest, trust;
    std::string overall;
    std::vector<std::string> sanctionLines;  // the EU_SANCTIONS lines after the first
  };
  // The document: born 1980-05-01, Czech.
  const Case cases[] = {
      {"birth date differs", true, false, NameHit("EU.1", {{"1960-01-01", ""}}, {}), "PASS",
       "Osoba nenalezena v sankčním seznamu EU", 0, 80, "PASS",
       {"Skipping match EU Ref=EU.1 (score=50% < minScore=70%)", "Person not found in EU sanctions list"}},
      {"nationality differs", false, true, NameHit("EU.2", {}, {"SVK"}), "WARNING",
       "Nalezeno 1 shod v sankčním seznamu EU", 70, 60, "WARNING", {}},
      {"all equal", true, true, NameHit("EU.3", {{"1980-05-01", ""}}, {"CZE"}), "FAIL",
       "Vysoká shoda v sankčním seznamu EU (100%)", 100, 0, "FAIL", {}},
  };
  for (const Case& c : cases) {
    tConfigEUSanctions& s = Group().onlineCheck.euSanctions;
    s.enabled = s.checkNames = true;
    s.checkBirthDate = c.birth;
    s.checkNationality = c.nationality;
    sanctions->Matches = {c.hit};
    sanctions->Latency = std::chrono::milliseconds(3);
    TransactionProcessor p(Deps());
    auto tx = NewTx("t-" + c.name);
    Run(p, tx);
    document::Transaction t = Snap(tx);
    const document::ValidationResults& vr = Results(t);
    ASSERT_TRUE(vr.SanctionsCheck) << c.name;
    const document::SanctionsCheckResult& r = *vr.SanctionsCheck;
    EXPECT_EQ(r.ValidationResult.CheckType, "EU_SANCTIONS");
    EXPECT_EQ(r.ValidationResult.ServiceName, "EU_SANCTIONS_OFFLINE");
    EXPECT_EQ(r.ValidationResult.Status, c.status) << c.name;
    EXPECT_EQ(r.ValidationResult.Message, c.message) << c.name;
    EXPECT_EQ(r.ValidationResult.DurationMs, 3);
    EXPECT_EQ(r.HighestMatchScore, c.highest) << c.name;
    EXPECT_EQ(r.MatchFound, c.highest > 0) << c.name;
    EXPECT_EQ(vr.TrustScore.Score, c.trust) << c.name;
    EXPECT_EQ(vr.OverallStatus, c.overall) << c.name;
    EXPECT_EQ(t.TransactionInfo.Status, "POSTPROCESSING") << c.name;
    std::vector<std::string> lines = Lines(tx, "EU_SANCTIONS");
    ASSERT_FALSE(lines.empty());
    // The first line announces the check and its criteria, which SanctionsQueryAndLogLines
    // compares in full. Only the lines after it differ between these rows.
    lines.erase(lines.begin());
    // A dropped hit leaves no trace in the result: no entry among the matches and a highest score
    // of 0. Its score of 50 is found only in the log line about skipping it.
    if (c.highest == 0) {
      EXPECT_EQ(lines, c.sanctionLines) << c.name;
      EXPECT_THAT(r.Matches, IsEmpty());
      continue;
    }
    ASSERT_EQ(r.Matches.size(), 1u);
    EXPECT_EQ(r.Matches[0].EntityID, c.hit.EUReferenceNumber);
    EXPECT_EQ(r.Matches[0].EntityName, "Anna Maria Eriksson");
    // The stored score is the one worked out by the processor, not the 90 that NameHit puts on the
    // hit.
    EXPECT_EQ(r.Matches[0].MatchScore, c.highest);
    EXPECT_EQ(r.Matches[0].ListSource, "UTO-PROG");
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(Lines(tx, "EU_SANCTIONS_WARNING"), ElementsAre("Person found in EU sanctions list (1 matches)"));
  }
}

TEST_F(PostProcessingTest, SanctionsQueryAndLogLines) {
  tConfigEUSanctions& s = Group().onlineCheck.euSanctions;
  s.enabled = s.checkNames = s.checkBirthDate = s.checkNationality = s.checkDocuments = true;
  // Low enough to let the second hit through. With all four criteria on, the first earns name 40,
  // birth date 20 and nationality 10, so 70; the second earns document 30 and birth year 15, so
  // 45; the third has no matched field and gets 0.
  s.minMatchScore = 40;
  SanctionMatch a = NameHit("EU.1", {{"1980-05-01", ""}}, {"CZE", "SVK"});
  a.Remark = "alias";
  SanctionMatch b = NameHit("EU.2", {{"", "1980"}}, {});
  // Leaves the hit without a name, and it has only a birth year and no nationality either. Its log
  // line must then omit those parts rather than print them empty, and the stored EntityName is
  // empty.
  b.Names.clear();
  b.MatchedFields = {"document"};
  SanctionMatch dropped = NameHit("EU.3", {}, {});
  dropped.MatchedFields = {};
  sanctions->Matches = {a, b, dropped};
  TransactionProcessor p(Deps());
  auto tx = NewTx("t1");
  Run(p, tx);
  const SanctionsQuery q = sanctions->Queries().at(0);
  EXPECT_EQ(q.LastName, "NOVÁKOVÁ");
  EXPECT_EQ(q.FirstName, "JANA");
  EXPECT_EQ(q.DocumentNumber, "123456789");
  EXPECT_EQ(q.FullName, "");
  EXPECT_EQ(q.BirthDate, "") << "birth date and nationality serve only the rescoring";
  EXPECT_EQ(q.Nationality, "");
  EXPECT_THAT(Lines(tx, "EU_SANCTIONS"),
              ElementsAre("Starting EU sanctions check (minScore=40%, criteria=[names birthDate nationality documents])",
                          "Skipping match EU Ref=EU.3 (score=0% < minScore=40%)"));
  EXPECT_THAT(Lines(tx, "EU_SANCTIONS_RESULT"),
              ElementsAre("Duration: 0ms | Source: EU_SANCTIONS_OFFLINE | Found: true | Matches: 2 (after filtering)"));
  EXPECT_THAT(Lines(tx, "EU_SANCTIONS_MATCH"),
              ElementsAre("Match #1: Score=70% | EU Ref=EU.1 | Programme=UTO-PROG | Fields=[name birthDate nationality] | "
                          "Name=Anna Maria Eriksson | DOB=1980-05-01 | Nationality=CZE,SVK | Remark=alias",
                          "Match #2: Score=45% | EU Ref=EU.2 | Programme=UTO-PROG | Fields=[document birthYear]"));
  const document::ValidationResults& vr = Results(Snap(tx));
  EXPECT_EQ(vr.SanctionsCheck->Matches.at(1).EntityName, "");
  EXPECT_EQ(vr.SanctionsCheck->Matches.at(1).MatchedOn, (std::vector<std::string>{"document", "birthYear"}));
  EXPECT_EQ(vr.SanctionsCheck->ValidationResult.Message, "Nalezeno 2 shod v sankčním seznamu EU");
  // Two matches lower the trust score as much as one does: 80 becomes 60, the same as for the
  // single warning in SanctionsHitsAreRescoredAgainstTheDocument.
  EXPECT_THAT(Lines(tx, "VALIDATION"), testing::Contains("EU sanctions result stored (trust score: 60)"));
}

TEST_F(PostProcessingTest, SanctionsSkipped) {
  struct Case {
    std::string name;
    bool names, documents, checker;
    std::string log;
  };
  const Case cases[] = {
      {"no criteria", false, false, true, "No search criteria available (no name or document number) - skipping check"},
      {"no checker", true, true, false, "Offline checker not initialized - skipping check"},
  };
  for (const Case& c : cases) {
    // Birth date and nationality stay on in both rows. They serve only to rescore hits that were
    // found already, so without names or documents there is nothing to search by and the checker
    // is not called.
    tConfigEUSanctions& s = Group().onlineCheck.euSanctions;
    s.enabled = true;
    s.checkNames = c.names;
    s.checkDocuments = c.documents;
    s.checkBirthDate = s.checkNationality = true;
    checkers.Sanctions = c.checker ? sanctions : nullptr;
    TransactionProcessor p(Deps());
    auto tx = NewTx("t-" + c.name);
    Run(p, tx);
    EXPECT_EQ(Lines(tx, "EU_SANCTIONS").back(), c.log);
    EXPECT_FALSE(Results(Snap(tx)).SanctionsCheck) << c.name;
  }
  EXPECT_EQ(sanctions->Calls(), 0);
}

TEST_F(PostProcessingTest, AFailingSanctionsLookUpFailsTheTransaction) {
  // Unlike the national check, where an error becomes a warning, an error here ends the
  // transaction. The manual list and the address step are switched on so that their zero counts at
  // the end prove the run was cut short, and not that there was nothing left to do.
  tConfigOnlineCheck& oc = Group().onlineCheck;
  oc.enabled = false;  // the sanctions check does not depend on it
  oc.euSanctions.enabled = oc.euSanctions.checkNames = true;
  oc.manualStoplists = {kListA};
  Group().addressValidation.enabled = true;
  sanctions->Error = lib::Error("database not initialized");
  sanctions->Latency = std::chrono::milliseconds(15);
  TransactionProcessor p(Deps());
  auto tx = NewTx("t1");
  Run(p, tx);
  // Lets the processor finish its outstanding work before the record and the desktop events are
  // read.
  p.Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "EU_SANCTIONS_FAILED");
  EXPECT_EQ(t.TransactionInfo.Error, "EU sanctions check failed: database not initialized");
  EXPECT_THAT(Lines(tx, "EU_SANCTIONS_ERROR"),
              ElementsAre("EU sanctions check failed: database not initialized (duration: 15ms)"));
  EXPECT_THAT(Lines(tx, "POSTPROCESSING"),
              ElementsAre("Starting post-processing checks", "Post-processing aborted due to EU sanctions check failure"));
  // No result is stored for the failed look-up; the failure is on the record itself, in the
  // status, the error code and the error text.
  EXPECT_FALSE(Results(t).SanctionsCheck);
  EXPECT_EQ(manual->Calls(), 0);
  EXPECT_EQ(addressSteps, 0);
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
}

// --- Step 3: the manual stoplists ----------------------------------------

TEST_F(PostProcessingTest, TwoMatchesInOneManualList) {
  // Both lists are configured and list B holds a matching person, but B is disabled. The look-ups,
  // the message and the log lines must therefore speak of list A alone.
  Group().onlineCheck.manualStoplists = {kListA, kListB};
  manual->DocumentHits[kListA] = {{.DocumentNumber = "123456789", .DocumentType = "ID", .IssuingCountry = "CZE", .Reason = "ztracený"}};
  manual->PersonHits[kListA] = {{.WholeName = "Jana Nováková", .DateOfBirth = "1980-05-01", .Reason = "podvod"}};
  manual->PersonHits[kListB] = {{.WholeName = "Jana Nováková", .DateOfBirth = "1980-05-01", .Reason = "vypnutý seznam"}};
  manual->Latency = std::chrono::milliseconds(4);
  TransactionProcessor p(Deps());
  auto tx = NewTx("t1");
  Run(p, tx);
  // The listing does not appear among the look-ups, although it is one of the manager's calls. The
  // person is searched by given names, surname, birth date and nationality.
  EXPECT_THAT(manual->Lookups(),
              ElementsAre("document:123456789/CZE", "person:JANA/NOVÁKOVÁ/1980-05-01/CZE"));
  // 12 ms: the listing and both look-ups.
  EXPECT_EQ(Stored(OnlyCheck(tx)), (StoredCheck{"MANUAL_STOPLIST", "FAIL", "Nalezeno v manuálním stoplistu: Interní A",
                                               "2 shod v 1 stoplistech", "MANUAL_STOPLIST", 12, true, false, "MANUAL",
                                               ""}));
  const document::ValidationResults& vr = Results(Snap(tx));
  EXPECT_EQ(vr.TrustScore.Score, 0);
  EXPECT_EQ(vr.OverallStatus, "FAIL");
  // One result and one adjustment for the whole check, however many entries matched. The details
  // count the two separately: 2 matches in 1 list.
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, "STOPLIST_MATCH_MANUAL");
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Source, "MANUAL_STOPLIST");
  EXPECT_THAT(Lines(tx, "MANUAL_STOPLIST"),
              ElementsAre("Starting manual stoplist check", "Checking against 1 active manual stoplists",
                          "Checking document: '123456789' from country: 'CZE'"));
  EXPECT_THAT(Lines(tx, "MANUAL_STOPLIST_MATCH"),
              ElementsAre("Document match in stoplist 'Interní A': DocNum=123456789 Country=CZE Type=ID Reason=ztracený",
                          "Person match in stoplist 'Interní A': Name=Jana Nováková DOB=1980-05-01 Reason=podvod"));
  EXPECT_THAT(Lines(tx, "MANUAL_STOPLIST_RESULT"),
              ElementsAre("Duration: 12ms | Source: Manual Stoplists | Total Matches: 2 | Stoplists: Interní A"));
  EXPECT_THAT(Lines(tx, "MANUAL_STOPLIST_WARNING"), ElementsAre("Found in 1 manual stoplist(s): Interní A"));
  EXPECT_THAT(Lines(tx, "VALIDATION"), testing::Contains("Manual stoplist result stored (trust score: 0)"));
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "POSTPROCESSING");
}

TEST_F(PostProcessingTest, ManualStoplistOutcomes) {
  // A match weighs more than an error. If a look-up fails but a hit turns up, in the same look-up
  // or the other one, the result is FAIL and the score 0. If there is an error and no hit, it is a
  // WARNING, for the person may still be listed. Only a run without errors or hits is a PASS.
  struct Case {
    std::string name;
    std::optional<lib::Error> listError, documentError, personError;
    bool personHit;
    std::string status, details;  // "" status: nothing stored
    std::string lastLog;          // of MANUAL_STOPLIST or MANUAL_STOPLIST_ERROR
    bool documentHit = false;     // found beside the document look-up's error
  };
  const lib::Error boom("stoplists bucket not found");
  const Case cases[] = {
      {"clean", {}, {}, {}, false, "PASS", "", "No document matches found"},
      {"listing fails", boom, {}, {}, false, "WARNING", "Service error: stoplists bucket not found",
       "Failed to list stoplists: stoplists bucket not found"},
      {"document fails, no match", {}, boom, {}, false, "WARNING", "Service error: stoplists bucket not found",
       "Error checking document: stoplists bucket not found"},
      {"person fails, no match", {}, {}, boom, false, "WARNING", "Service error: stoplists bucket not found",
       "Error checking person: stoplists bucket not found"},
      {"document fails, person hit", {}, boom, {}, true, "FAIL", "1 shod v 1 stoplistech",
       "Error checking document: stoplists bucket not found"},
      {"document fails with a hit elsewhere", {}, boom, {}, false, "FAIL", "1 shod v 1 stoplistech",
       "Error checking document: stoplists bucket not found", true},
      {"person fails with a hit elsewhere", {}, {}, boom, true, "FAIL", "1 shod v 1 stoplistech",
       "Error checking person: stoplists bucket not found"},
  };
  Group().onlineCheck.manualStoplists = {kListA};
  Group().datasourceMrz.autoProcessEnabled = true;
  for (const Case& c : cases) {
    manual->ListError = c.listError;
    manual->DocumentError = c.documentError;
    manual->PersonError = c.personError;
    // The fake is shared by the rows, so hits from the row before must be removed first. The
    // errors need no clearing, as each row assigns all three.
    manual->PersonHits.clear();
    manual->DocumentHits.clear();
    if (c.documentHit)
      manual->DocumentHits[kListA] = {{.DocumentNumber = "123456789", .IssuingCountry = "CZE", .Reason = "ztracený"}};
    if (c.personHit) manual->PersonHits[kListA] = {{.WholeName = "Jana Nováková", .Reason = "podvod"}};
    TransactionProcessor p(Deps());
    auto tx = NewTx("t-" + c.name);
    Run(p, tx);
    const document::ValidationResults& vr = Results(Snap(tx));
    const StoredCheck r = Stored(OnlyCheck(tx));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.details, c.details) << c.name;
    EXPECT_EQ(r.checkType, "MANUAL_STOPLIST") << c.name;
    EXPECT_EQ(r.serviceName, "MANUAL_STOPLIST") << c.name;
    EXPECT_EQ(r.country, "MANUAL") << c.name;
    std::vector<std::string> errors = Lines(tx, "MANUAL_STOPLIST_ERROR");
    std::vector<std::string> plain = Lines(tx, "MANUAL_STOPLIST");
    // When the check logged an error, the row expects that line; otherwise it expects the last
    // ordinary one. An error in the document look-up does not end the check, and so the ordinary
    // lines may go on after it.
    EXPECT_EQ(errors.empty() ? plain.back() : errors.back(), c.lastLog) << c.name;
    if (c.status == "WARNING") {
      EXPECT_EQ(r.message, "Online check service unavailable: MANUAL_STOPLIST");
      EXPECT_EQ(r.responseCode, "ERROR");
      EXPECT_FALSE(r.found || r.valid);
      EXPECT_EQ(vr.TrustScore.Score, 80) << c.name;
      EXPECT_FALSE(p.canAutoProcessTransaction(tx)) << c.name << ": a check that failed to run is no clean result";
    } else if (c.status == "PASS") {
      EXPECT_EQ(r.message, "Nenalezeno v žádném manuálním stoplistu");
      EXPECT_TRUE(r.valid);
      EXPECT_FALSE(r.found);
      EXPECT_EQ(vr.TrustScore.Score, 80);
      EXPECT_THAT(Lines(tx, "MANUAL_STOPLIST_RESULT"), ElementsAre("Duration: 0ms | Not found in any manual stoplist"));
      EXPECT_TRUE(p.canAutoProcessTransaction(tx));
    } else {
      EXPECT_EQ(vr.TrustScore.Score, 0) << c.name;
    }
  }
}

TEST_F(PostProcessingTest, ManualStoplistsSkipped) {
  // A list id that the manager does not know is treated like a disabled list: it is passed over
  // with a log line, and no result is stored. The same holds when the group names no lists or
  // there is no manager.
  struct Case {
    std::string name;
    std::vector<std::string> lists;
    bool manager;
    std::string log;
  };
  const Case cases[] = {
      {"no manager", {kListA}, false, "Manual stoplist manager not initialized - skipping check"},
      {"none configured", {}, true, "No manual stoplists configured for this group - skipping check"},
      {"only disabled lists", {kListB}, true, "No active manual stoplists for this group"},
      {"unknown list", {"list-c"}, true, "No active manual stoplists for this group"},
  };
  for (const Case& c : cases) {
    Group().onlineCheck.manualStoplists = c.lists;
    checkers.ManualStoplists = c.manager ? manual : nullptr;
    TransactionProcessor p(Deps());
    auto tx = NewTx("t-" + c.name);
    Run(p, tx);
    EXPECT_EQ(Lines(tx, "MANUAL_STOPLIST").back(), c.log);
    EXPECT_THAT(Results(Snap(tx)).OnlineChecks, IsEmpty()) << c.name;
  }
  // Compares the look-ups and not the number of calls, because the rows with a disabled or an
  // unknown list can only be decided by listing the stoplists first, and that counts as a call.
  EXPECT_THAT(manual->Lookups(), IsEmpty());
}

// --- Automatic completion ------------------------------------------------

TEST_F(PostProcessingTest, AutomaticCompletion) {
  // The defaults describe a record that is allowed apart from `allowed` itself, so each row names
  // only what it changes. Nothing is run here: the results are written straight onto the record,
  // which makes combinations possible that a run would not produce, such as a score of 100 with
  // "FAIL".
  struct Case {
    std::string name;
    std::string source = "MRZ";
    bool enabled = true;
    std::int64_t minScore = 0;
    std::int64_t score = 80;
    std::string overall = "PASS";
    std::string group = kGroup;
    bool results = true;
    std::string responseCode;
    bool allowed = false;
  };
  // A minimum from 60 to 100 is used as it is; values outside, such as 0, 59 or 101, act as 80.
  // The rows come in pairs to show this: with 59 set, 79 is refused and 80 passes. The row "100"
  // refuses 99, which would pass if 100 were replaced as well. Only MRZ, DESKO and QUENDRA
  // qualify, so eDoklady is refused even at 100.
  const Case cases[] = {
      {.name = "default 80", .allowed = true},
      {.name = "79 under the default", .score = 79},
      {.name = "59 acts as 80", .minScore = 59, .score = 79},
      {.name = "59 acts as 80, 80 passes", .minScore = 59, .allowed = true},
      {.name = "101 acts as 80", .minScore = 101, .score = 79},
      {.name = "101 acts as 80, 80 passes", .minScore = 101, .allowed = true},
      {.name = "60 lets a warning of 60 pass", .minScore = 60, .score = 60, .overall = "WARNING", .allowed = true},
      {.name = "100", .minScore = 100, .score = 99},
      {.name = "DESKO", .source = "DESKO", .allowed = true},
      {.name = "QUENDRA", .source = "QUENDRA", .allowed = true},
      {.name = "full page", .source = "FULLPAGE_SCANNER", .minScore = 60},
      {.name = "eDoklady", .source = "CZ_EDOKLADY", .score = 100},
      {.name = "MojeID", .source = "CZ_MOJEID", .score = 100},
      {.name = "switched off", .enabled = false},
      {.name = "failing", .score = 100, .overall = "FAIL"},
      {.name = "no group", .group = ""},
      {.name = "unknown group", .group = "6f1c2b7e-0000-4000-8000-0000000000ff"},
      {.name = "no results", .results = false},
      {.name = "a check failed to run", .responseCode = "ERROR"},
      {.name = "a check answered", .responseCode = "200", .allowed = true},
  };
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    Group().datasourceMrz.autoProcessEnabled = c.enabled;
    Group().datasourceMrz.autoProcessMinScore = c.minScore;
    auto tx = NewTx("t-" + c.name, c.source);
    Edit(tx, [&](document::Transaction& t) {
      t.TransactionInfo.GroupUUID = c.group;
      // Leaves the pointer to the results null, which must refuse completion rather than be read
      // as a record without problems.
      if (!c.results) return;
      auto vr = std::make_shared<document::ValidationResults>();
      vr->TrustScore.Score = c.score;
      vr->OverallStatus = c.overall;
      // An empty code in the row means that no check is stored at all, not a check with an empty
      // code.
      if (!c.responseCode.empty()) {
        document::OnlineCheckResult r;
        r.ResponseCode = c.responseCode;
        vr->OnlineChecks.push_back(r);
      }
      t.Document.ValidationResults = vr;
    });
    EXPECT_EQ(p.canAutoProcessTransaction(tx), c.allowed) << c.name;
  }
}

// The ICAO specimen through the MRZ flow with every check on and clean fakes.
TEST_F(PostProcessingTest, MRZReadWithEveryCheckOn) {
  // The issuer of the specimen is UTO, for which there is no national service. The four country
  // flags are on to show that the country decides: the result holds one online check, and that one
  // comes from the manual stoplists.
  tConfigOnlineCheck& oc = Group().onlineCheck;
  oc.enabled = oc.czechRepublic = oc.slovakia = oc.slovenia = oc.ukraine = true;
  oc.euSanctions.enabled = oc.euSanctions.checkNames = oc.euSanctions.checkBirthDate = true;
  oc.euSanctions.checkNationality = oc.euSanctions.checkDocuments = true;
  oc.manualStoplists = {kListA};
  Group().addressValidation.enabled = true;
  Group().datasourceMrz.heuristicNameFormatting = true;
  Group().datasourceMrz.autoProcessMinScore = 80;
  // Automatic completion must come first. The list of desktop events grows over both passes, so
  // the exact comparison with one export event holds only while nothing else has been sent.
  for (bool autoProcess : {true, false}) {
    Group().datasourceMrz.autoProcessEnabled = autoProcess;
    TransactionProcessor p(Deps());
    // The only test that takes the whole way: start the processor, hand over the record and wait
    // for it to finish. Reading the record before Wait() returns could show it half processed.
    p.Start(lib::Background());
    auto tx = std::make_shared<document::Transaction>();
    // The record starts without a number or a name. What is compared below comes from the MRZ
    // lines in the raw data, so the parsing has to run before the checks.
    tx->Document = document::NewDocument("ID", "");
    tx->Document.EnsureRawData();
    (*tx->Document.RawData)["mrz_lines"] = kTD3;
    tx->TransactionInfo.ID = autoProcess ? "auto" : "manual";
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.GroupUUID = kGroup;
    store.Set(tx->TransactionInfo.ID, tx);
    p.ProcessTransaction(tx);
    p.Wait();

    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.Document.PersonalData.Surname, "Eriksson");
    EXPECT_EQ(t.Document.PersonalData.GivenNames, "Anna Maria");
    // Born 1974-08-12, so 51 on the day of the fake clock: over 21 and under 65.
    EXPECT_TRUE(t.Document.PostProcessing.AgeOver65 == false && t.Document.PostProcessing.AgeOver21);
    EXPECT_THAT(Lines(tx, "ONLINE_CHECK"),
                ElementsAre("Starting online check for country: UTO", "No online check service available for country: UTO"));
    const document::ValidationResults& vr = Results(t);
    EXPECT_EQ(vr.TrustScore.Score, 80);
    EXPECT_EQ(vr.SanctionsCheck->ValidationResult.Status, "PASS");
    ASSERT_EQ(vr.OnlineChecks.size(), 1u);
    EXPECT_EQ(vr.OnlineChecks[0].ValidationResult.Status, "PASS");
    // The flag is true in both passes, even with automatic completion switched off. It records
    // what the source and score permit; the group's setting decides whether the record ends in
    // "COMPLETED" or "CONFIRM".
    EXPECT_THAT(Lines(tx, "VALIDATION").back(), "Final trust score: 80 | Status: PASS | CanAutoProcess: true");
    if (autoProcess) {
      EXPECT_EQ(t.TransactionInfo.Status, "COMPLETED");
      EXPECT_THAT(Lines(tx, "AUTOPROCESS"),
                  ElementsAre("AutoProcess triggered, TrustScore=80, automatically completing transaction"));
      EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-EXPORT"));
    } else {
      EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
      EXPECT_THAT(Lines(tx, "AUTOPROCESS"), IsEmpty());
    }
  }
  // The query carries "Eriksson" and not "ERIKSSON", so the names are formatted before the
  // sanctions check reads them. The order of the two steps decides what is searched for.
  EXPECT_EQ(sanctions->Queries().at(0).LastName, "Eriksson");
  EXPECT_EQ(sanctions->Queries().at(0).DocumentNumber, "L898902C3");
  EXPECT_EQ(addressSteps, 2);
  EXPECT_EQ(czech->Calls() + slovakia->Calls() + slovenia->Calls() + ukraine->Calls(), 0);
}

}  // namespace
}  // namespace kestova::server
