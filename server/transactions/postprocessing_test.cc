// Post-processing at processor level: a real TransactionStore, the recording
// notifier, a fake clock and the in-memory checkers (found, not found, error,
// slow), wired as the program wires them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "heuristic-parser/capitalisation.h"
#include "lib/text.h"
#include "server/checks/testing/fake_checkers.h"
#include "server/core/platform/config/config.h"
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
const char kTD3[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30); }

struct LogLine {
  std::string category, text;
};

LogLine Parse(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  if (parts.size() < 3) return {};
  return {parts[1], lib::Join(std::vector<std::string>(parts.begin() + 2, parts.end()), " | ")};
}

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

class PostProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    cfg.groups.push_back(g);
    checkers.Stoplist = czech;
    checkers.Slovakia = slovakia;
    checkers.Slovenia = slovenia;
    checkers.Ukraine = ukraine;
    checkers.Sanctions = sanctions;
    checkers.ManualStoplists = manual;
    for (FakeCheckerBase* f : std::initializer_list<FakeCheckerBase*>{czech.get(), slovakia.get(), slovenia.get(),
                                                                       ukraine.get(), sanctions.get(), manual.get()})
      f->Clock = &clock;
    manual->Lists = {{kListA, "Interní A", true}, {kListB, "Interní B", false}};
  }

  tConfigGroup& Group() { return cfg.groups[0]; }

  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg;
    d.Store = &store;
    d.Logger = log.logger.get();
    d.Clock = &clock;
    d.Notifier = &notifier;
    d.PerformPostProcessing = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      p.performPostProcessing(tx, g);
    };
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    d.FormatName = heuristic::FormatName;
    d.Checkers = [this] { return checkers; };
    d.PerformAddressValidation = [this](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
      ++addressSteps;
    };
    return d;
  }

  // A Czech ID card of a parsed read, in "PROCESSING".
  TransactionPtr NewTx(std::string id, std::string source = "MRZ") {
    auto tx = std::make_shared<document::Transaction>();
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
    store.Set(id, tx);
    return tx;
  }

  void Edit(const TransactionPtr& tx, const std::function<void(document::Transaction&)>& fn) { store.Mutate(tx, fn); }
  void Run(TransactionProcessor& p, const TransactionPtr& tx) { p.performPostProcessing(tx, Group()); }

  document::Transaction Snap(const TransactionPtr& tx) { return store.Snapshot(tx); }
  const document::ValidationResults& Results(const document::Transaction& t) {
    EXPECT_TRUE(t.Document.ValidationResults);
    static const document::ValidationResults none;
    return t.Document.ValidationResults ? *t.Document.ValidationResults : none;
  }
  // The texts of the log lines of `category`, in order.
  std::vector<std::string> Lines(const TransactionPtr& tx, std::string_view category) {
    std::vector<std::string> out;
    for (const auto& line : Snap(tx).TransactionInfo.Log) {
      LogLine l = Parse(line);
      if (l.category == category) out.push_back(l.text);
    }
    return out;
  }
  std::vector<std::string> Categories(const TransactionPtr& tx) {
    std::vector<std::string> out;
    for (const auto& line : Snap(tx).TransactionInfo.Log) out.push_back(Parse(line).category);
    return out;
  }

  testutil::CapturedLogger log = testutil::CapturedLogger::New();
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
  int addressSteps = 0;
};

// --- The frame: status, initial results, age flags, order ----------------

TEST_F(PostProcessingTest, InitialResultsFollowTheDataSource) {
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
    EXPECT_EQ(vr.CanAutoProcess, c.canAutoProcess) << c.source;
    EXPECT_THAT(Lines(tx, "VALIDATION"),
                ElementsAre(lib::Sprintf("Initialized validation results (initial trust score: %d)", c.score),
                            lib::Sprintf("Final trust score: %d | Status: PASS | CanAutoProcess: %v", c.score,
                                         c.canAutoProcess)));
    EXPECT_THAT(Lines(tx, "POSTPROCESSING"),
                ElementsAre("Starting post-processing checks", "Post-processing checks completed successfully"));
  }
}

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
  std::vector<std::string> order;
  auto probe = [&](std::string name) {
    return [&, name] {
      order.push_back(name);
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
  EXPECT_THAT(order, ElementsAre("czech", "sanctions", "manual", "manual", "manual"));
  EXPECT_EQ(addressSteps, 1);
  std::vector<std::string> starts;
  for (const std::string& c : Categories(tx))
    if (starts.empty() || starts.back() != c) starts.push_back(c);
  EXPECT_THAT(starts, ElementsAre("POSTPROCESSING", "VALIDATION", "ONLINE_CHECK", "ONLINE_CHECK_RESULT", "VALIDATION",
                                  "EU_SANCTIONS", "EU_SANCTIONS_RESULT", "VALIDATION", "EU_SANCTIONS", "MANUAL_STOPLIST",
                                  "MANUAL_STOPLIST_RESULT", "VALIDATION", "POSTPROCESSING"));
  EXPECT_THAT(notifier.Messages(kDesktop),
              ElementsAre("Ověřování v registru neplatných dokladů Česka...", "Kontrola sankčního seznamu EU...",
                          "Kontrola interních stoplistů..."));
  // Without a device id the desktop hears nothing.
  auto quiet = NewTx("t2");
  Edit(quiet, [](document::Transaction& t) { t.TransactionInfo.DeviceID.clear(); });
  czech->DuringCall = sanctions->DuringCall = manual->DuringCall = nullptr;
  Run(p, quiet);
  EXPECT_EQ(notifier.Messages(kDesktop).size(), 3u);
  EXPECT_EQ(notifier.Calls().size(), 3u);
}

}  // namespace
}  // namespace kestova::server
