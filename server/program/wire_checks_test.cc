// The Czech invalid-document lists and the manual stoplists as the server
// program wires them: the start-up and stop lines of the real checkers, and
// their answers through the transaction engine's post-processing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/checks/czlists/czlists.h"
#include "server/checks/online/online.h"
#include "zipfile/testing/zip_maker.h"
#include "server/checks/manual/importer.h"
#include "server/checks/manual/manual.h"
#include "server/checks/sanctions/sanctions.h"
#include "server/checks/sanctions/testing/list_maker.h"
#include "lib/fs.h"
#include "server/core/lifecycle/program_fixture.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/platform/config/config.h"
#include "server/program/wire_checks.h"
#include "server/transactions/log_lines_test_util.h"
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
  // The zip files are written to the temporary folder and indexed from there. Passport P1234567
  // and ID card AB123456 are the only entries, and the tests below rely on both numbers. The
  // function returns void because ASSERT_TRUE needs that; a failure leaves this helper but not the
  // test that called it.
  czlists::StoplistParser parser(dataDir, {.DbWait = std::chrono::seconds(1)});
  zipfile_testing::WriteZip(tmp.Path("pasy.zip"), {{"list.csv", "Číslo dokladu;Platnost\nP1234567;x\n"}});
  zipfile_testing::WriteZip(tmp.Path("op.zip"), {{"list.csv", "Číslo dokladu;Platnost\nAB123456;N\n"}});
  ASSERT_TRUE(parser.ParseAndIndexPassports(tmp.Path("pasy.zip")).ok());
  ASSERT_TRUE(parser.ParseAndIndexIDCards(tmp.Path("op.zip")).ok());
}

// Returns a new set of subsystems in which only the checks slot has been filled by the wiring
// under test.
std::shared_ptr<Subsystems> WiredChecks() {
  auto s = std::make_shared<Subsystems>();
  WireChecks(*s);
  return s;
}

// Runs the whole program with the wired checks; the tests judge it mostly by its log lines and by
// the checkers it holds.
class WiredChecksProgramTest : public testing_util::ProgramTest {};

TEST_F(WiredChecksProgramTest, StartOpensTheListsAndStopClosesThem) {
  WriteConfig(R"({"initialized": true})");
  BuildLists(dir_, dir_.path());
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Stoplist] Stoplist checker initialized successfully"));
  // The test keeps its own reference to the checker, so the object survives the stop and can be
  // asked again afterwards.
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
  // The program closes the databases instead of merely dropping its pointer, so a look-up that
  // found the card before the stop now returns an error.
  EXPECT_EQ(checker->CheckIDCard("AB123456").error().message(), "ID cards database not initialized");
}

TEST_F(WiredChecksProgramTest, WithoutListFilesTheStartGoesOnWithoutAChecker) {
  WriteConfig(R"({"initialized": true})");
  // BuildLists is not called here, so the list databases do not exist when the program starts.
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Stoplist] Stoplist checking will be disabled until databases are created"));
  // The program's own line follows the checker's, once its set-up has returned.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    // The comparison is with the start of the line only, as the cause that follows is checked
    // separately below.
    for (const std::string& l : appLog())
      if (l.rfind("Stoplist checker initialization failed: ", 0) == 0) return true;
    return false;
  }));
  EXPECT_FALSE(prog->stoplistChecker());
  // The passport database is opened first, so it is the one named in the error although both files
  // are absent.
  const std::string cause = "failed to open databases: failed to open passports.db: open " +
                            dir_.Path("stop-list/cz-invalid-docs/passports.db") + ": No such file or directory";
  const auto lines = appLog();
  auto has_line = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  // The same cause is logged twice, once by the checker with its prefix and once by the program.
  EXPECT_TRUE(has_line("[Stoplist] Failed to initialize stoplist checker: " + cause));
  EXPECT_TRUE(has_line("Stoplist checker initialization failed: " + cause));
  EXPECT_FALSE(Contains(lines, "[Stoplist] Stoplist checker initialized successfully"));
  ASSERT_TRUE(prog->Stop().ok());
  // With no checker held there is nothing to close, so the stop must not claim that it closed one.
  EXPECT_FALSE(Contains(appLog(), "Stoplist checker closed"));
}

// Builds the sanctions index in `dataDir` from a generated list of 20 persons.
void BuildSanctions(const testutil::TempDir& tmp, const std::string& dataDir) {
  // The generated list is indexed by the real downloader code, so the program opens an index of
  // the real format and needs no network.
  ASSERT_TRUE(lib::WriteFileAtomic(tmp.Path("eu.xml"), sanctions_testing::GeneratedList(20), 0644).ok());
  ASSERT_TRUE(sanctions::Downloader(dataDir, nullptr).ParseAndIndex(tmp.Path("eu.xml")).ok());
}

// An index that is already on disk is opened even though no group enables the check, so the
// enabling flag alone does not decide whether there is a checker.
TEST_F(WiredChecksProgramTest, AnExistingSanctionsIndexIsOpenedAtStartAndClosedAtStop) {
  WriteConfig(R"({"initialized": true})");  // no group enables the check
  BuildSanctions(dir_, dir_.path());
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("EU Sanctions offline checker initialized successfully (database: " +
                        dir_.Path("stop-list/eu-sanctions/eu-sanctions.db") + ")"));
  ASSERT_TRUE(AppLogHas("EU Sanctions offline checker initialized"));  // written once it is held
  auto checker = prog->sanctionsChecker();
  ASSERT_TRUE(checker);
  // Person 7 is one of the 20 generated persons, and exactly one match shows that the look-up does
  // not also return neighbouring entries.
  auto hit = checker->Check({.LastName = "Surname7", .FirstName = "Person7"});
  ASSERT_TRUE(hit.ok());
  ASSERT_EQ(hit->Matches.size(), 1u);
  EXPECT_EQ(hit->Matches[0].Nationalities, std::vector<std::string>{"RUS"});
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_TRUE(InOrder(appLog(), {"Initializing EU Sanctions offline checker...",
                                 "EU Sanctions offline checker initialized successfully (database: " +
                                     dir_.Path("stop-list/eu-sanctions/eu-sanctions.db") + ")",
                                 "EU sanctions checker closed"}));
  // The reference kept by the test still points to the checker, which now reports its closed
  // database.
  EXPECT_EQ(checker->Check({.LastName = "Surname7"}).error().message(), "database not initialized");
}

// Covers starts without a sanctions index. The two tests differ only in whether a group asks for
// the check, which changes the log lines but not the outcome: the program starts and holds no
// checker.
class WiredSanctionsStartTest : public testing_util::ProgramTest {
 protected:
  // Starts and stops without an index; the start's lines must come in order.
  void StartWithout(const std::string& config, const std::vector<std::string>& lines) {
    WriteConfig(config);
    auto prog = NewProgram(WiredChecks());
    ASSERT_TRUE(prog->Start().ok());
    // This line is awaited before the negative checks, because a missing checker or log line
    // proves nothing while the start is still under way.
    ASSERT_TRUE(AppLogHas("All server components started successfully"));
    EXPECT_FALSE(prog->sanctionsChecker());
    EXPECT_TRUE(InOrder(appLog(), lines));
    EXPECT_FALSE(Contains(appLog(), "EU Sanctions offline checker initialized"));
    ASSERT_TRUE(prog->Stop().ok());
    EXPECT_FALSE(Contains(appLog(), "EU sanctions checker closed"));
  }
};

// With neither an index nor a group that wants it, the checker is skipped, and this is logged as a
// normal case and not as a failure.
TEST_F(WiredSanctionsStartTest, NoGroupEnablesTheCheck) {
  StartWithout(R"({"initialized": true})", {"EU Sanctions check disabled in all groups - skipping initialization"});
}

// Once a group enables the check, the absent index is a logged failure, yet the start still
// succeeds.
TEST_F(WiredSanctionsStartTest, AGroupEnablesTheCheck) {
  StartWithout(R"({"initialized": true, "groups": [{"uuid": "6f1c2b7e-0000-4000-8000-000000000009", "name": "G",
                   "onlineCheck": {"euSanctions": {"enabled": true}}}]})",
               {"Initializing EU Sanctions offline checker...", "EU Sanctions checks will be disabled"});
  // Only the start of the line is compared, which leaves the rest of the database error open. The
  // flag collects the result over all lines, so the position of the line does not matter.
  bool failed = false;
  for (const std::string& l : appLog()) {
    failed = failed || l.starts_with("Failed to initialize EU Sanctions checker: failed to open database: "
                                     "failed to open eu-sanctions.db: ");
  }
  EXPECT_TRUE(failed);
}

// The configuration names no hosts, so each service must point to its built-in page.
TEST_F(WiredChecksProgramTest, StartMakesTheThreeOnlineChecksOnTheirDefaultPages) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("Online check system initialized")) << testing::PrintToString(appLog());
  // The Ukrainian service is logged before the Slovenian one, and the summary line comes last.
  EXPECT_TRUE(InOrder(appLog(), {"Initialized SK online check service", "Initialized UA online check service",
                                 "Initialized SI online check service", "Online check system initialized"}));
  OnlineCheckServices s = prog->onlineCheckServices();
  // The casts prove that the program holds the real services. Slovakia has a service class of its
  // own, while the other two share PageService.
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
  // SetLogger is a free function of each namespace and not tied to a service, so what it set would
  // outlast this program. The loggers are cleared only after the stop.
  online::sk::SetLogger(nullptr);
  online::si::SetLogger(nullptr);
  online::ua::SetLogger(nullptr);
}

// ---- Through the engine ----------------------------------------------------------

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";

// Runs the transaction engine directly, without a program. The Czech checker still comes from the
// wired component, so the factory method is tested together with the post-processing that uses its
// result.
class WiredChecksEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildLists(dir_, dir_.path());
    // The temporary subsystems are gone after this statement; the checker lives on through the
    // shared pointer in the result.
    auto made = WiredChecks()->checks->NewStoplistChecker(dir_.path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    checker_ = *made;
    tConfigGroup g;
    g.uuid = kGroup;
    // The general switch and the Czech switch are both turned on for the group.
    g.onlineCheck.enabled = g.onlineCheck.czechRepublic = true;
    cfg_.groups.push_back(g);
  }

  // The dependencies are pointers to members of the fixture, so a processor made from them must
  // not outlive it.
  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg_;
    d.Store = &store_;
    d.Logger = log_.logger.get();
    d.Clock = &clock_;
    d.Notifier = &notifier_;
    // The checkers are put together on each call from a copy of online_ and the current checker_.
    // A test can therefore set an online service at any time before it runs a transaction.
    d.Checkers = [this] {
      DocumentCheckers c = online_;
      c.Stoplist = checker_;
      return c;
    };
    return d;
  }

  // A Czech passport in "PROCESSING", post-processed.
  document::Transaction RunPassport(const std::string& number, const std::string& country = "CZE") {
    // The transaction is put into the store before it is processed, and the result is returned as
    // a snapshot from that store, so the expectations look at stored data.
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

  // The clock is declared before the store, because members are initialised in this order and the
  // store is constructed with the clock.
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
  // P1234567 is the passport that BuildLists put into the list, so the check finds it and fails
  // the document.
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
  // A single hit brings the trust score down to 0, through one adjustment that names the issuing
  // country.
  EXPECT_EQ(vr.TrustScore.Score, 0);
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, "STOPLIST_MATCH_CZE");

  // Only the passport list is closed. The cast is valid because SetUp got this checker from the
  // wired component, which makes a czlists::StoplistChecker.
  ASSERT_TRUE(static_cast<czlists::StoplistChecker&>(*checker_).Close(czlists::List::kPassports).ok());
  // The assignment replaces the first result, so vr and r, which refer into t, must not be used
  // from here on. The new number is not in the list; a closed list must still give a warning and
  // not a pass.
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

// ---- Manual stoplists --------------------------------------------------------------

TEST_F(WiredChecksProgramTest, StartMakesTheManualStoplistManager) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Manual Stoplists] Manual stoplist manager initialized successfully"));
  // The cast gives null unless the program holds the real manager, so it checks the wiring and
  // also opens the concrete methods to the test.
  auto manager = std::dynamic_pointer_cast<manual::ManualStoplistManager>(prog->manualStoplistManager());
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->CataloguePath(), dir_.Path("stop-list/manual/manual-stoplists.db"));
  // CreateStoplist fills in the list it is given; the UUID read from it below was not set here.
  ManualStoplist list{.Name = "Interní", .Type = "manual-local"};
  ASSERT_TRUE(manager->CreateStoplist(list).ok());
  ASSERT_TRUE(AppLogHas("[Manual Stoplists] Auto-import scheduler initialized"));
  auto importer = std::dynamic_pointer_cast<manual::ManualStoplistImporter>(prog->manualStoplistImporter());
  ASSERT_TRUE(importer);
  // With nothing configured the import timeout is 30 seconds and the check interval is one hour.
  EXPECT_EQ(importer->client().options().Timeout, std::chrono::seconds(30));
  EXPECT_TRUE(Contains(appLog(), "Manual stoplist auto-import scheduler started (interval: 1h0m0s)"));
  // The list was created as "manual-local", and an import is refused for that type.
  EXPECT_EQ(importer->ImportFromURL(lib::Background(), list.UUID).message(), "stoplist is not of imported type");
  // The ticker and the first check wait on the clock; the stop ends both.
  ASSERT_TRUE(prog->Stop().ok());
  // No sleeper left on the clock means that the import tasks have really ended and were not just
  // abandoned.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

TEST_F(WiredChecksProgramTest, TheFirstImportCheckRunsAfterTheConfiguredDelay) {
  // The initial delay is negative and the test never moves the clock, so the first check has to
  // run without waiting. The timeout of 7 seconds differs from the default of 30, which shows that
  // the configured value reaches the importer.
  WriteConfig(R"({"initialized": true, "intervals": {"stoplistImportInitialMinutes": -5},
                  "timeouts": {"stoplistImportSeconds": 7}})");
  {
    // A separate manager prepares the catalogue in its own block, so it is released before the
    // program opens the same folder.
    auto made = manual::NewManualStoplistManager(dir_.path());
    ASSERT_TRUE(made.ok());
    ManualStoplist list{.Name = "Dovoz", .Type = "manual-imported", .AutoUpdate = true,
                        .ImportURL = "http://127.0.0.1:1/list.json"};
    ASSERT_TRUE((*made)->CreateStoplist(list).ok());
    // The list stays in the catalogue while its data file is deleted, which is the reason for the
    // import that the log line below gives in brackets.
    ASSERT_TRUE(std::filesystem::remove(*(*made)->DataPath(list.UUID)));
  }
  auto prog = NewProgram(WiredChecks());
  ASSERT_TRUE(prog->Start().ok());
  // Only the beginning of the import is awaited. Its outcome does not matter, so no server has to
  // answer at the import address.
  ASSERT_TRUE(AppLogHas("Auto-importing stoplist: Dovoz (database does not exist)"));
  // The first check may run before the start sequence has kept the importer.
  ASSERT_TRUE(AppLogHas("[Manual Stoplists] Auto-import scheduler initialized"));
  auto importer = std::dynamic_pointer_cast<manual::ManualStoplistImporter>(prog->manualStoplistImporter());
  ASSERT_TRUE(importer);
  EXPECT_EQ(importer->client().options().Timeout, std::chrono::seconds(7));
  ASSERT_TRUE(prog->Stop().ok());
}

// A list with one record that both look-ups find, through the engine.
class WiredManualStoplistsEngineTest : public ::testing::Test {
 protected:
  // The manager is made directly and not through the wiring, on the same fake clock as the engine.
  // It has to exist before NewList can be called.
  void SetUp() override {
    auto made = manual::NewManualStoplistManager(dir_.path(), {.Clock = &clock_});
    ASSERT_TRUE(made.ok()) << made.error().message();
    manager_ = *made;
    listed_ = NewList("Interní A");
    // The number has spaces and the country is in lower case, while Run submits "123456789" and
    // "CZE". The match expected below therefore depends on both being normalised.
    StoplistRecord r{.DocumentNumber = "123 456 789",
                     .DocumentType = "ID",
                     .IssuingCountry = "cze",
                     .FirstName = "Jana",
                     .LastName = "Nováková",
                     .DateOfBirth = "1980-05-01",
                     .Reason = "podvod"};
    ASSERT_TRUE(manager_->AddRecord(listed_.UUID, r).ok());
    tConfigGroup g;
    g.uuid = kGroup;
    // The group refers to the list by UUID; the engine searches the lists named here.
    g.onlineCheck.manualStoplists = {listed_.UUID};
    cfg_.groups.push_back(g);
  }

  // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. The
  // returned list carries the UUID that the manager gave it.
  ManualStoplist NewList(std::string name) {
    ManualStoplist l{.Name = std::move(name), .Type = "manual-local"};
    EXPECT_TRUE(manager_->CreateStoplist(l).ok());
    return l;
  }

  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d;
    d.Config = &cfg_;
    d.Store = &store_;
    d.Logger = log_.logger.get();
    d.Clock = &clock_;
    d.Notifier = &notifier_;
    // Only the manual stoplists are supplied, so no other checker can add a result to the
    // transaction.
    d.Checkers = [this] {
      DocumentCheckers c;
      c.ManualStoplists = manager_;
      return c;
    };
    return d;
  }

  // A Czech ID card of the listed person, post-processed.
  document::Transaction Run(const std::string& id) {
    // The document is the same on each call; only the transaction id differs, so two runs in one
    // test are stored as separate transactions.
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "123456789");
    tx->Document.DocumentDetails.IssuingCountry = "CZE";
    tx->Document.PersonalData.Surname = "NOVÁKOVÁ";
    tx->Document.PersonalData.GivenNames = "JANA";
    tx->Document.PersonalData.DateOfBirth = "1980-05-01";
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = "DESK-1";
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.CreatedAt = clock_.Now();
    store_.Set(id, tx);
    TransactionProcessor p(Deps());
    p.performPostProcessing(tx, cfg_.groups[0]);
    return store_.Snapshot(tx);
  }

  // Returns the single online check of a transaction. The reference points into t, so t must stay
  // alive and unchanged while it is used. If there is no result, the expectation fails and an
  // empty static object is returned, which lets the test go on without reading a missing element.
  static const document::OnlineCheckResult& Only(const document::Transaction& t) {
    static const document::OnlineCheckResult none;
    EXPECT_TRUE(t.Document.ValidationResults);
    if (!t.Document.ValidationResults) return none;
    EXPECT_EQ(t.Document.ValidationResults->OnlineChecks.size(), 1u);
    return t.Document.ValidationResults->OnlineChecks.empty() ? none : t.Document.ValidationResults->OnlineChecks[0];
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 14, 10, 20, 30)};
  tConfig cfg_;
  TransactionStore store_{clock_};
  RecordingNotifier notifier_;
  // Holds the concrete type, because the tests also need methods for adding records and finding
  // data files.
  std::shared_ptr<manual::ManualStoplistManager> manager_;
  ManualStoplist listed_;
};

TEST_F(WiredManualStoplistsEngineTest, ADocumentAndPersonMatchFailTheCheck) {
  document::Transaction t = Run("t-1");
  const document::OnlineCheckResult& r = Only(t);
  EXPECT_EQ(r.ValidationResult.CheckType, "MANUAL_STOPLIST");
  EXPECT_EQ(r.ValidationResult.Status, "FAIL");
  EXPECT_EQ(r.ValidationResult.Message, "Nalezeno v manuálním stoplistu: Interní A");
  // One record is found twice, by document number and by person, so the text counts 2 matches in 1
  // list.
  EXPECT_EQ(r.ValidationResult.Details, "2 shod v 1 stoplistech");
  EXPECT_TRUE(r.DocumentFound);
  EXPECT_FALSE(r.IsValid);
  const document::ValidationResults& vr = *t.Document.ValidationResults;
  EXPECT_EQ(vr.TrustScore.Score, 0);
  // Two matches still lead to a single adjustment, so the score is not reduced once for each
  // match.
  ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u);
  EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, "STOPLIST_MATCH_MANUAL");
  EXPECT_EQ(vr.OverallStatus, "FAIL");
  // Each match has a log entry of its own, with the document look-up before the person look-up.
  EXPECT_TRUE(InOrder(testing_util::LogTexts(t.TransactionInfo.Log, "MANUAL_STOPLIST_MATCH"),
                      {"Document match in stoplist 'Interní A': DocNum=123 456 789 Country=cze Type=ID Reason=podvod",
                       "Person match in stoplist 'Interní A': Name= DOB=1980-05-01 Reason=podvod"}));
}

TEST_F(WiredManualStoplistsEngineTest, AListThatCannotBeSearchedIsAWarningUnlessAnotherMatches) {
  // Only the data of the list is removed; the catalogue and the group still name it, so the engine
  // tries to search it and fails.
  ASSERT_TRUE(RemoveListStore(*manager_->DataPath(listed_.UUID)).ok());
  document::Transaction t = Run("t-missing");
  const document::OnlineCheckResult& w = Only(t);
  EXPECT_EQ(w.ValidationResult.Status, "WARNING");
  EXPECT_EQ(w.ValidationResult.Message, "Online check service unavailable: MANUAL_STOPLIST");
  EXPECT_EQ(w.ValidationResult.Details, "Service error: stoplists not searched: Interní A");
  EXPECT_EQ(w.ResponseCode, "ERROR");
  // A list that cannot be searched costs part of the score, leaving 80, whereas a match takes it
  // to 0.
  EXPECT_EQ(t.Document.ValidationResults->TrustScore.Score, 80);
  EXPECT_TRUE(Contains(testing_util::LogTexts(t.TransactionInfo.Log, "MANUAL_STOPLIST_ERROR"),
                       "Error checking document: stoplists not searched: Interní A"));

  // Another list of the group holds the person: its match is stored as FAIL.
  ManualStoplist other = NewList("Interní B");
  // The record has only a whole name with the surname first, while the transaction has surname and
  // given name in separate fields and in capitals. The person look-up has to bring the two forms
  // together.
  StoplistRecord r{.WholeName = "Nováková Jana", .Reason = "jiný"};
  ASSERT_TRUE(manager_->AddRecord(other.UUID, r).ok());
  cfg_.groups[0].onlineCheck.manualStoplists.push_back(other.UUID);
  // This replaces the transaction that w refers to, so w must not be read any more.
  t = Run("t-other");
  const document::OnlineCheckResult& f = Only(t);
  EXPECT_EQ(f.ValidationResult.Status, "FAIL");
  EXPECT_EQ(f.ValidationResult.Message, "Nalezeno v manuálním stoplistu: Interní B");
  // Only the person is found, and only in the second list, so the count is 1 match in 1 list.
  EXPECT_EQ(f.ValidationResult.Details, "1 shod v 1 stoplistech");
  // The match decides the stored status, but the list that could not be searched is still reported
  // in the transaction log.
  EXPECT_TRUE(Contains(testing_util::LogTexts(t.TransactionInfo.Log, "MANUAL_STOPLIST_ERROR"),
                       "Error checking person: stoplists not searched: Interní A"));
}

TEST_F(WiredChecksEngineTest, AnUnreachableSlovenianPageIsStoredAsAWarning) {
  std::string closed;
  {
    // The fake server is destroyed at the end of the block and only its address is kept, so the
    // request below goes to a port where nothing is expected to listen.
    testutil::HTTPFake gone;
    closed = gone.URL("");
  }
  // Set before RunPassport, whose processor copies online_ when it asks for the checkers.
  online_.Slovenia = online::si::NewService({.Timeout = 30}, online::PageURL(closed, online::si::kPagePath));
  cfg_.groups[0].onlineCheck.slovenia = true;
  // The Czech check is still enabled in this group, but the passport is issued by Slovenia, so the
  // single result expected below is the Slovenian one.
  document::Transaction t = RunPassport("PA1234567", "SVN");
  ASSERT_TRUE(t.Document.ValidationResults);
  const document::ValidationResults& vr = *t.Document.ValidationResults;
  ASSERT_EQ(vr.OnlineChecks.size(), 1u);
  const document::OnlineCheckResult& w = vr.OnlineChecks[0];
  EXPECT_EQ(w.ValidationResult.Status, "WARNING");
  EXPECT_EQ(w.ValidationResult.Message, "Online check service unavailable: EUPRAVA_SI_ODTUJENI_DOKUMENTI");
  // Only the beginning is compared, because the rest of the text comes from the failed connection
  // and can differ between systems.
  EXPECT_THAT(w.ValidationResult.Details, ::testing::StartsWith("Service error: HTTP request failed: "));
  EXPECT_EQ(w.ResponseCode, "ERROR");
}

}  // namespace
}  // namespace kestova::server
