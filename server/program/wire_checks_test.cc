// The Czech invalid-document lists as the server program wires them: the
// start-up and stop lines of the real checker, and its answers through the
// transaction engine's post-processing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/checks/czlists/czlists.h"
#include "server/checks/online/online.h"
#include "server/checks/czlists/testing/zip_maker.h"
#include "server/core/lifecycle/program_fixture.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/platform/config/config.h"
#include "server/program/wire_checks.h"
#include "server/transactions/processor.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/store.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using testing_util::Contains;
using testing_util::InOrder;

// Builds both lists in `dataDir`.
void BuildLists(const testutil::TempDir& tmp, const std::string& dataDir) {
  czlists::StoplistParser parser(dataDir, {.DbWait = std::chrono::seconds(1)});
  czlists_testing::WriteZip(tmp.Path("pasy.zip"), {{"list.csv", "Číslo dokladu;Platnost\nP1234567;x\n"}});
  czlists_testing::WriteZip(tmp.Path("op.zip"), {{"list.csv", "Číslo dokladu;Platnost\nAB123456;N\n"}});
  ASSERT_TRUE(parser.ParseAndIndexPassports(tmp.Path("pasy.zip")).ok());
  ASSERT_TRUE(parser.ParseAndIndexIDCards(tmp.Path("op.zip")).ok());
}

std::shared_ptr<Subsystems> WiredChecks() {
  auto s = std::make_shared<Subsystems>();
  WireChecks(*s);
  return s;
}

class WiredChecksProgramTest : public testing_util::ProgramTest {};

TEST_F(WiredChecksProgramTest, StartOpensTheListsAndStopClosesThem) {
  WriteConfig(R"({"initialized": true})");
  BuildLists(dir_, dir_.path());
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Stoplist] Stoplist checker initialized successfully"));
  auto checker = prog->stoplistChecker();
  ASSERT_TRUE(checker);
  auto hit = checker->CheckIDCard("AB123456");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->Code, "CZ_OP_NEW");
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_TRUE(InOrder(appLog(), {"[Stoplist] Initializing stoplist checker (passports: " +
                                     dir_.Path("stop-list/cz-invalid-docs/passports.db") +
                                     ", id-cards: " + dir_.Path("stop-list/cz-invalid-docs/id-cards.db") + ")",
                                 "[Stoplist] Stoplist checker initialized successfully", "Stoplist checker closed"}));
  EXPECT_EQ(checker->CheckIDCard("AB123456").error().message(), "ID cards database not initialized");
}

TEST_F(WiredChecksProgramTest, WithoutListFilesTheStartGoesOnWithoutAChecker) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Stoplist] Stoplist checking will be disabled until databases are created"));
  EXPECT_FALSE(prog->stoplistChecker());
  const std::string cause = "failed to open databases: failed to open passports.db: open " +
                            dir_.Path("stop-list/cz-invalid-docs/passports.db") + ": No such file or directory";
  const auto lines = appLog();
  auto has_line = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has_line("[Stoplist] Failed to initialize stoplist checker: " + cause));
  EXPECT_TRUE(has_line("Stoplist checker initialization failed: " + cause));
  EXPECT_FALSE(Contains(lines, "[Stoplist] Stoplist checker initialized successfully"));
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_FALSE(Contains(appLog(), "Stoplist checker closed"));
}

TEST_F(WiredChecksProgramTest, StartMakesTheThreeOnlineChecksOnTheirDefaultPages) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("Online check system initialized")) << testing::PrintToString(appLog());
  EXPECT_TRUE(InOrder(appLog(), {"Initialized SK online check service", "Initialized UA online check service",
                                 "Initialized SI online check service", "Online check system initialized"}));
  OnlineCheckServices s = prog->onlineCheckServices();
  auto* sk = dynamic_cast<online::sk::Service*>(s.Slovakia.get());
  auto* si = dynamic_cast<online::PageService*>(s.Slovenia.get());
  auto* ua = dynamic_cast<online::PageService*>(s.Ukraine.get());
  ASSERT_TRUE(sk && si && ua);
  EXPECT_EQ(sk->url(), "https://www.minv.sk/?stratene-a-odcudzene-doklady");
  EXPECT_EQ(si->url(), "https://e-uprava.gov.si/si/podrocja/osebni-dokumenti");
  EXPECT_EQ(ua->url(), "https://dmsu.gov.ua/services/nd.html");
  EXPECT_EQ(sk->config().Timeout, 30);
  EXPECT_EQ(si->config().Timeout, 30);
  ASSERT_TRUE(prog->Stop().ok());
  online::sk::SetLogger(nullptr);
  online::si::SetLogger(nullptr);
  online::ua::SetLogger(nullptr);
}

// ---- Through the engine ----------------------------------------------------------

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";

class WiredChecksEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildLists(dir_, dir_.path());
    auto made = WiredChecks()->checks->NewStoplistChecker(dir_.path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    checker_ = *made;
    tConfigGroup g;
    g.uuid = kGroup;
    g.onlineCheck.enabled = g.onlineCheck.czechRepublic = true;
    cfg_.groups.push_back(g);
  }

  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg_;
    d.Store = &store_;
    d.Logger = log_.logger.get();
    d.Clock = &clock_;
    d.Notifier = &notifier_;
    d.Checkers = [this] {
      DocumentCheckers c = online_;
      c.Stoplist = checker_;
      return c;
    };
    return d;
  }

  // A Czech passport in "PROCESSING", post-processed.
  document::Transaction RunPassport(const std::string& number, const std::string& country = "CZE") {
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("P", number);
    tx->Document.DocumentDetails.IssuingCountry = country;
    tx->Document.PersonalData.Surname = "NOVÁKOVÁ";
    tx->Document.PersonalData.GivenNames = "JANA";
    tx->TransactionInfo.ID = "t-" + number;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = "DESK-1";
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.CreatedAt = clock_.Now();
    store_.Set(tx->TransactionInfo.ID, tx);
    TransactionProcessor p(Deps());
    p.performPostProcessing(tx, cfg_.groups[0]);
    return store_.Snapshot(tx);
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 14, 10, 20, 30)};
  tConfig cfg_;
  TransactionStore store_{clock_};
  RecordingNotifier notifier_;
  std::shared_ptr<StoplistChecker> checker_;
  DocumentCheckers online_;
};

TEST_F(WiredChecksEngineTest, AListedPassportFailsTheCheckAndAClosedListIsAWarning) {
  document::Transaction t = RunPassport("P1234567");
  ASSERT_TRUE(t.Document.ValidationResults);
  const document::ValidationResults& vr = *t.Document.ValidationResults;
  ASSERT_EQ(vr.OnlineChecks.size(), 1u);
  const document::OnlineCheckResult& r = vr.OnlineChecks[0];
  EXPECT_EQ(r.ValidationResult.ServiceName, "CZ_STOPLIST_OFFLINE");
  EXPECT_EQ(r.ValidationResult.Status, "FAIL");
  EXPECT_EQ(r.ValidationResult.Message, "Doklad nalezen v databázi neplatných dokladů (CZE)");
  EXPECT_EQ(r.ValidationResult.Details, "Document found in stoplist (source: CZ_PASY)");
  EXPECT_EQ(r.ResponseCode, "200");
  EXPECT_EQ(vr.TrustScore.Score, 0);
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, "STOPLIST_MATCH_CZE");

  ASSERT_TRUE(static_cast<czlists::StoplistChecker&>(*checker_).Close(czlists::List::kPassports).ok());
  t = RunPassport("P1234568");
  ASSERT_TRUE(t.Document.ValidationResults);
  ASSERT_EQ(t.Document.ValidationResults->OnlineChecks.size(), 1u);
  const document::OnlineCheckResult& w = t.Document.ValidationResults->OnlineChecks[0];
  EXPECT_EQ(w.ValidationResult.Status, "WARNING");
  EXPECT_EQ(w.ValidationResult.Message, "Online check service unavailable: CZ_STOPLIST_OFFLINE");
  EXPECT_EQ(w.ValidationResult.Details, "Service error: passports database not initialized");
  EXPECT_EQ(w.ResponseCode, "ERROR");
  // The ID-card list still answers.
  auto idcard = checker_->CheckIDCard("AB123456");
  ASSERT_TRUE(idcard.ok());
  EXPECT_TRUE(idcard->Found);
}

TEST_F(WiredChecksEngineTest, AnUnreachableSlovenianPageIsStoredAsAWarning) {
  std::string closed;
  {
    testutil::HTTPFake gone;
    closed = gone.URL("");
  }
  online_.Slovenia = online::si::NewService({.Timeout = 30}, online::PageURL(closed, online::si::kPagePath));
  cfg_.groups[0].onlineCheck.slovenia = true;
  document::Transaction t = RunPassport("PA1234567", "SVN");
  ASSERT_TRUE(t.Document.ValidationResults);
  const document::ValidationResults& vr = *t.Document.ValidationResults;
  ASSERT_EQ(vr.OnlineChecks.size(), 1u);
  const document::OnlineCheckResult& w = vr.OnlineChecks[0];
  EXPECT_EQ(w.ValidationResult.Status, "WARNING");
  EXPECT_EQ(w.ValidationResult.Message, "Online check service unavailable: EUPRAVA_SI_ODTUJENI_DOKUMENTI");
  EXPECT_THAT(w.ValidationResult.Details, ::testing::StartsWith("Service error: HTTP request failed: "));
  EXPECT_EQ(w.ResponseCode, "ERROR");
}

}  // namespace
}  // namespace kestova::server
