/*
 * Checks the transaction processor by its visible effects: the status and log of the record, the
 * notices sent, the database copy and the program log. Tests usually put a record into the shared
 * store, call the processor, let its background tasks finish with Wait, then read a snapshot of
 * the record and the calls the notifier recorded. Time comes from a clock that moves only when a
 * test advances it, so timestamps, retries, idle expiry and polling give exact results. Where a
 * flow sleeps on that clock, the test must first see it waiting and only then advance. The last
 * test checks the table of status transitions by itself.
 */
#include "server/transactions/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "lib/json.h"
#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/status.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Kind = RecordingNotifier::Call::Kind;

// SetUp gives the configured group this id and NewTx writes it into records. The two must agree,
// because the processor finds display and export settings through the group and sends no clear
// notice for an unknown one.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";
constexpr char kDesktop[] = "DESK-1";

// The last argument is in nanoseconds: 123000000 is the .123 seen in expected log lines such as
// 2026-03-14 10:20:30.123. The time is built as local time, as the log lines print it.
lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 123000000); }

using testing_util::Category;

// Takes the third field of "time | category | message". A line with fewer than three fields gives
// "", so a malformed line shows up as a failed comparison instead of an access past the end.
std::string Text(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  return parts.size() >= 3 ? parts[2] : "";
}

// Adds one configured group, an open database and a processor made on demand to the shared
// fixture. Tests that need extra hooks take Deps(), change it and build their own processor.
class ProcessorTest : public testing_util::ProcessorFixture {
 protected:
  ProcessorTest() : ProcessorFixture(Start0()) {}

  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Front desk";
    cfg.groups.push_back(g);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
    // database that did not open.
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
  }

  TransactionProcessorDeps Deps() { return BaseDeps(); }
  // The processor is created on the first call and then reused. The check is not synchronised, so
  // only one thread may make the first call; a test with several threads takes the reference
  // before starting them.
  TransactionProcessor& Processor() {
    if (!processor) processor = std::make_unique<TransactionProcessor>(Deps());
    return *processor;
  }
  // Changes made through this reference take effect even after the processor exists, as the export
  // notice test shows. The reference points into a vector, so it must not be held while another
  // group is added.
  tConfigGroup& Group() { return cfg.groups[0]; }

  // Returns the same shared record that the store holds, so later reads must go through Snap and
  // later writes through store.Mutate once a flow may be running. The defaults describe an MRZ
  // scan in progress on the desktop DESK-1.
  TransactionPtr NewTx(std::string id, std::string status = "PROCESSING", std::string source = "MRZ") {
    auto tx = std::make_shared<document::Transaction>();
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = std::move(status);
    tx->TransactionInfo.DataSourceType = std::move(source);
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.DeviceHostname = "PC-1";
    tx->TransactionInfo.DeviceType = "DESKTOP";
    tx->TransactionInfo.GroupUUID = kGroup;
    // Operator decisions pick the newest record, so tests advance the clock between two calls to
    // give the records different ages.
    tx->TransactionInfo.CreatedAt = clock.Now();
    store.Set(id, tx);
    return tx;
  }
  std::unique_ptr<TransactionProcessor> processor;
};

TEST_F(ProcessorTest, TransactionLogLineFormat) {
  auto tx = NewTx("t1");
  // The message itself contains the separator. It is written unchanged, which is why the whole
  // line is compared here instead of the field that Text would cut out.
  Processor().addTransactionLog(tx, "CREATE", "Transaction created | by test");
  // A null transaction is ignored without an error; the single line expected below shows that
  // nothing else was touched.
  Processor().addTransactionLog(nullptr, "CREATE", "ignored");
  EXPECT_THAT(Snap(tx).TransactionInfo.Log,
              ElementsAre("2026-03-14 10:20:30.123 | CREATE | Transaction created | by test"));
}

// The category is the second field, compared without its surrounding spaces but with its exact
// case. So "x| NOTIFY |y" and the two-field POSTPROCESSING line stay, while "notify", DB_SAVE,
// MRZ_PARSE and the line without a separator are dropped. The order of the kept lines does not
// change.
TEST(FilterTransactionLogTest, KeepsClientCategoriesOnly) {
  EXPECT_THAT(filterTransactionLogForClient({}), IsEmpty());
  std::vector<std::string> lines = {
      "2026-03-14 10:00:00.000 | CREATE | made",
      "2026-03-14 10:00:00.001 | DB_SAVE | saved",
      "x| NOTIFY |y",
      "no separator at all",
      "2026-03-14 10:00:00.002 |POSTPROCESSING",
      "2026-03-14 10:00:00.003 | notify | lower case",
      "| FAILURE | a | b | c",
      "2026-03-14 10:00:00.004 | MRZ_PARSE | parsed",
  };
  EXPECT_THAT(filterTransactionLogForClient(lines),
              ElementsAre("2026-03-14 10:00:00.000 | CREATE | made", "x| NOTIFY |y",
                          "2026-03-14 10:00:00.002 |POSTPROCESSING", "| FAILURE | a | b | c"));
}

TEST_F(ProcessorTest, FailureWithoutCustomerDisplays) {
  auto tx = NewTx("t1");
  ASSERT_TRUE(Processor().markTransactionFailure(tx, "MRZ_PARSE_ERROR", "Parse failed: x"));
  // Notices may still be under way on the processor's tasks when the call returns. Waiting first
  // keeps the checks of the log and the notifier from racing with them.
  Processor().Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "MRZ_PARSE_ERROR");
  EXPECT_EQ(t.TransactionInfo.Error, "Parse failed: x");
  EXPECT_EQ(t.TransactionInfo.CompletedAt, Start0());
  // A plain failure sets CompletedAt but leaves LastUsage alone; only the expiry path of the
  // polling frame also renews it.
  EXPECT_FALSE(t.TransactionInfo.LastUsage.has_value());
  // Two lines and no CLEAR line: the group has no customer display switched on, so the driver is
  // not contacted at all.
  ASSERT_EQ(t.TransactionInfo.Log.size(), 2u);
  EXPECT_EQ(Text(t.TransactionInfo.Log[0]), "Transaction failed: Parse failed: x (code: MRZ_PARSE_ERROR)");
  EXPECT_EQ(Category(t.TransactionInfo.Log[0]), "FAILURE");
  EXPECT_EQ(t.TransactionInfo.Log[1], "2026-03-14 10:20:30.123 | NOTIFY | Sent TRANSACTION-CONFIRM to device DESK-1");
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
  EXPECT_THAT(notifier.DriverEvents(), IsEmpty());
  // The done signal frees the desktop's MRZ queue for the next document. A failure has to send it,
  // since no operator decision will follow.
  EXPECT_THAT(notifier.DoneSignals(kDesktop), ElementsAre("t1"));
}

// The same failure with two displays and the failed export switched on. The clear notice names
// only the displays in use, and the backlight flags are passed on per device, so the Signotec flag
// stays false.
TEST_F(ProcessorTest, FailureClearsDisplaysAndExportsWhenTheGroupAsks) {
  Group().peripherals.showQrOnEInk = true;
  Group().peripherals.showQrOnWacom = true;
  Group().peripherals.wacomBacklightOffAfter = true;
  Group().exportFailedTransactions = true;
  auto tx = NewTx("t1");
  ASSERT_TRUE(Processor().markTransactionFailure(tx, "X", "boom"));
  Processor().Wait();

  auto drivers = notifier.DriverEvents();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].deviceId, kDesktop);
  EXPECT_EQ(drivers[0].hostname, "PC-1");
  EXPECT_EQ(drivers[0].deviceType, "DESKTOP");
  EXPECT_EQ(drivers[0].driverEvent.Message, "QR-CLEAR");
  EXPECT_THAT(drivers[0].driverEvent.Targets, ElementsAre("eink", "wacom"));
  EXPECT_TRUE(drivers[0].driverEvent.WacomBacklightOffAfter);
  EXPECT_FALSE(drivers[0].driverEvent.SignotecBacklightOffAfter);
  // The export notice follows the confirm notice, and the log lines below keep the same order,
  // with the clear notice ahead of both.
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM", "TRANSACTION-EXPORT"));
  std::vector<std::string> texts;
  for (const auto& l : Snap(tx).TransactionInfo.Log) texts.push_back(Category(l) + ": " + Text(l));
  EXPECT_THAT(texts, ElementsAre("FAILURE: Transaction failed: boom (code: X)",
                                 "NOTIFY: Sent CLEAR to driver (targets: [eink wacom])",
                                 "NOTIFY: Sent TRANSACTION-CONFIRM to device DESK-1",
                                 "NOTIFY: Sent TRANSACTION-EXPORT to device (status: FAILED)"));
}

TEST_F(ProcessorTest, ClearNoticeThatNoDriverTookIsAWarning) {
  Group().peripherals.showQrOnSignotec = true;
  Group().peripherals.showQrOnEInk = true;
  notifier.SetDriverDelivery(false);
  auto tx = NewTx("t1");
  // The notice is built from this copy of the info, not from the live record. The record is looked
  // up only to receive the log line.
  document::TransactionInfo info = Snap(tx).TransactionInfo;
  Processor().notifyTransactionCompleted(&info);
  // The notifier records the event even though it reports that no driver took it, so the targets
  // can still be checked.
  EXPECT_THAT(notifier.DriverEvents()[0].driverEvent.Targets, ElementsAre("signotec", "eink"));
  EXPECT_THAT(Categories(tx), ElementsAre("WARNING"));
  EXPECT_EQ(Text(Snap(tx).TransactionInfo.Log[0]), "Failed to send CLEAR to driver");

  // A record already gone from the store gets no line; no info, no group:
  // nothing at all.
  store.Delete("t1");
  Processor().notifyTransactionCompleted(&info);
  // The count rises from one to two: the driver is told about a deleted record too, and only the
  // log line is left out.
  EXPECT_EQ(notifier.DriverEvents().size(), 2u);
  EXPECT_EQ(Snap(tx).TransactionInfo.Log.size(), 1u);
  Processor().notifyTransactionCompleted(nullptr);
  info.GroupUUID = "unknown";
  Processor().notifyTransactionCompleted(&info);
  EXPECT_EQ(notifier.DriverEvents().size(), 2u);
}

TEST_F(ProcessorTest, ExportNoticeOnlyForFailedOrCancelledWhenEnabled) {
  auto tx = NewTx("t1");
  Processor().notifyExportIfEnabled(tx, "FAILED");
  Processor().notifyExportIfEnabled(tx, "CANCELED");
  Group().exportFailedTransactions = true;
  Group().exportCancelledTransactions = true;
  // Both export flags are on here, so the missing notice is due to the status COMPLETED alone.
  Processor().notifyExportIfEnabled(tx, "COMPLETED");
  // Without this wait a wrongly queued notice could arrive after the empty check and go unnoticed.
  Processor().Wait();
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), IsEmpty());
  Processor().notifyExportIfEnabled(tx, "CANCELED");
  Processor().Wait();
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-EXPORT"));
  EXPECT_EQ(Text(Snap(tx).TransactionInfo.Log.back()), "Sent TRANSACTION-EXPORT to device (status: CANCELED)");
}

// A flow never overwrites a final status.
TEST_F(ProcessorTest, FinalRecordsAreNotChangedByFlowSteps) {
  TransactionProcessorDeps d = Deps();
  // The hook allows automatic completion for everything, so the refusals below can come only from
  // the final status.
  d.CanAutoProcessTransaction = [](TransactionProcessor&, const TransactionPtr&) { return true; };
  TransactionProcessor p(std::move(d));
  for (const char* status : {"CANCELED", "COMPLETED", "FAILED"}) {
    auto tx = NewTx(std::string("t-") + status, status);
    EXPECT_FALSE(p.markTransactionFailure(tx, "X", "y")) << status;
    EXPECT_FALSE(p.markTransactionReadyForConfirmation(tx)) << status;
    EXPECT_FALSE(p.autoCompleteTransaction(tx)) << status;
    document::Transaction t = Snap(tx);
    // A refused step must leave no trace: the status, the error code and the log all stay as they
    // were, and the caller learns of it only through the false result.
    EXPECT_EQ(t.TransactionInfo.Status, status);
    EXPECT_EQ(t.TransactionInfo.ErrorCode, "");
    EXPECT_THAT(t.TransactionInfo.Log, IsEmpty());
  }
  p.Wait();
  EXPECT_THAT(notifier.Calls(), IsEmpty());
  // Only a record of the table can be changed.
  auto stray = std::make_shared<document::Transaction>();
  stray->TransactionInfo.ID = "stray";
  // The record has an empty, non-final status, so it is refused for not being in the store, not
  // for its state.
  EXPECT_FALSE(p.markTransactionFailure(stray, "X", "y"));
}

TEST_F(ProcessorTest, ReadyForConfirmationWaitsForTheOperator) {
  auto tx = NewTx("t1");
  // Moving the clock sets CompletedAt apart from CreatedAt, which shows that the time is taken
  // when the record enters CONFIRM.
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Processor().markTransactionReadyForConfirmation(tx));
  Processor().Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.TransactionInfo.CompletedAt, Start0().Add(std::chrono::seconds(3)));
  EXPECT_THAT(Categories(tx), ElementsAre("NOTIFY"));
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
  EXPECT_THAT(notifier.DoneSignals(kDesktop), IsEmpty()) << "the MRZ queue stays blocked for the operator";
}

// With the hook saying yes, markTransactionReadyForConfirmation goes straight on to completion, so
// the desktop never gets TRANSACTION-CONFIRM and the queue is freed without an operator.
TEST_F(ProcessorTest, AutoCompletion) {
  Group().peripherals.showQrOnSignotec = true;
  TransactionProcessorDeps d = Deps();
  d.CanAutoProcessTransaction = [](TransactionProcessor&, const TransactionPtr&) { return true; };
  TransactionProcessor p(std::move(d));
  auto tx = NewTx("t1");
  // The score 92 and the status PASS set here come back in the AUTOPROCESS and COMPLETE lines
  // below.
  store.Mutate(tx, [](document::Transaction& t) {
    t.Document.ValidationResults = std::make_shared<document::ValidationResults>();
    t.Document.ValidationResults->TrustScore.Score = 92;
    t.Document.ValidationResults->OverallStatus = "PASS";
  });
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(p.markTransactionReadyForConfirmation(tx));
  p.Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "COMPLETED");
  ASSERT_TRUE(t.TransactionInfo.CompletedAt.has_value());
  // Both times come from one moment. LastUsage starts the idle time after which a finished record
  // may be removed.
  EXPECT_EQ(t.TransactionInfo.CompletedAt, t.TransactionInfo.LastUsage);
  EXPECT_EQ(*t.TransactionInfo.CompletedAt, Start0().Add(std::chrono::seconds(5)));
  std::vector<std::string> texts;
  for (const auto& l : t.TransactionInfo.Log) texts.push_back(Category(l) + ": " + Text(l));
  EXPECT_THAT(texts,
              ElementsAre("AUTOPROCESS: AutoProcess triggered, TrustScore=92, automatically completing transaction",
                          "NOTIFY: Sent CLEAR to driver (targets: [signotec])",
                          "COMPLETE: Transaction auto-completed (TrustScore=92, Status=PASS)"));
  // The export notice goes out although the group's export flags are off: those flags govern
  // failed and cancelled transactions, not completed ones.
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-EXPORT"));
  EXPECT_THAT(notifier.DoneSignals(kDesktop), ElementsAre("t1"));
}

// Works on a snapshot and drops the timestamps, so expected lists hold wherever the clock stands.
// Category and message are joined to check both at once.
std::vector<std::string> LogTexts(const document::Transaction& t) {
  std::vector<std::string> texts;
  for (const auto& l : t.TransactionInfo.Log) texts.push_back(Category(l) + ": " + Text(l));
  return texts;
}

// An automatic completion stores its copy before the desktop is told to
// export: the copy is what a crash right after the notice leaves, so it
// holds the completion's whole log.
TEST_F(ProcessorTest, AnAutomaticCompletionsCopyHoldsItsWholeLog) {
  cfg.saveTransactions = true;
  Group().peripherals.showQrOnSignotec = true;
  TransactionProcessorDeps d = Deps();
  d.CanAutoProcessTransaction = [](TransactionProcessor&, const TransactionPtr&) { return true; };
  TransactionProcessor p(std::move(d));
  auto tx = NewTx("t1");
  ASSERT_TRUE(p.markTransactionReadyForConfirmation(tx, "processMRZTransaction"));
  p.Wait();
  auto rec = TransactionGet(db, "t1");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  document::Transaction stored;
  ASSERT_TRUE(lib::FromJSON(rec->DocumentJSON, stored).ok());
  EXPECT_EQ(stored.TransactionInfo.Status, "COMPLETED");
  // The record has no validation results, so the messages show score 0 and an empty status instead
  // of failing on the missing data.
  EXPECT_THAT(LogTexts(stored),
              ElementsAre("AUTOPROCESS: AutoProcess triggered, TrustScore=0, automatically completing transaction",
                          "NOTIFY: Sent CLEAR to driver (targets: [signotec])",
                          "COMPLETE: Transaction auto-completed (TrustScore=0, Status=)"));
  // The DB_SAVE line can be added only after the write has succeeded, so the live record ends with
  // it while the stored copy does not contain it.
  EXPECT_EQ(LogTexts(Snap(tx)).back(), "DB_SAVE: Transaction saved to database");
  // The clear notice went to the driver before the copy was written; the
  // export notice is queued for the desktop after it.
  std::vector<Kind> kinds;
  for (const auto& c : notifier.Calls()) kinds.push_back(c.kind);
  // The export notice and the done signal may come in either order, so only the driver's place at
  // the front is fixed.
  ASSERT_THAT(kinds, UnorderedElementsAre(Kind::kDriver, Kind::kDesktop, Kind::kDone));
  EXPECT_EQ(kinds.front(), Kind::kDriver);
}

// The status of the database copy, "" when there is none.
std::string StoredStatus(tSystemDatabase& db, const std::string& id) {
  auto rec = TransactionGet(db, id);
  if (!rec.ok()) return "";
  document::Transaction back;
  // A separate text for a copy that cannot be parsed keeps it apart from a missing one in a failed
  // check.
  if (!lib::FromJSON(rec->DocumentJSON, back).ok()) return "(unreadable)";
  return back.TransactionInfo.Status;
}

TEST_F(ProcessorTest, CompletionByTheOperatorNeedsATransactionInConfirm) {
  using Outcome = ClientDecision::Outcome;
  NewTx("open", "PROCESSING");
  // Makes the COMPLETED record one second newer than the open one, so the order of the two is well
  // defined.
  clock.Advance(std::chrono::seconds(1));
  NewTx("done", "COMPLETED");
  // The cases vary the desktop and the host, including an empty host. Neither stored record is in
  // CONFIRM, so each must give kNotFound with an empty id.
  struct Case {
    const char* device;
    const char* host;
  } cases[] = {{kDesktop, "PC-1"}, {kDesktop, ""}, {"DESK-2", "PC-1"}};
  for (const Case& c : cases) {
    ClientDecision d = Processor().completeTransactionByClient(c.device, c.host);
    EXPECT_EQ(d.outcome, Outcome::kNotFound) << c.device << " " << c.host;
    EXPECT_EQ(d.id, "");
  }
  // Another host of the same desktop id does not match either.
  NewTx("confirm", "CONFIRM");
  // Now a record in CONFIRM exists for this desktop, but it belongs to PC-1. Id and host must both
  // match before it may be completed.
  EXPECT_EQ(Processor().completeTransactionByClient(kDesktop, "PC-9").outcome, Outcome::kNotFound);
  Processor().Wait();
  EXPECT_THAT(notifier.Calls(), IsEmpty());
  EXPECT_EQ(Snap(store.Get("confirm")).TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(Snap(store.Get("open")).TransactionInfo.Status, "PROCESSING");
}

TEST_F(ProcessorTest, CompletionByTheOperatorExportsClearsSavesAndFreesTheQueue) {
  cfg.saveTransactions = true;
  Group().peripherals.showQrOnSignotec = true;
  auto tx = NewTx("t1", "CONFIRM");
  clock.Advance(std::chrono::seconds(7));
  ClientDecision d = Processor().completeTransactionByClient(kDesktop, "PC-1");
  EXPECT_EQ(d.outcome, ClientDecision::Outcome::kDone);
  EXPECT_EQ(d.id, "t1");

  // There is no Wait before this snapshot: the status, the notices, the save and the queue signal
  // are all finished when completeTransactionByClient returns.
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "COMPLETED");
  EXPECT_EQ(t.TransactionInfo.CompletedAt, Start0().Add(std::chrono::seconds(7)));
  EXPECT_EQ(t.TransactionInfo.LastUsage, t.TransactionInfo.CompletedAt);
  // The start time 10:20:30.123 plus the seven seconds advanced above gives 10:20:37.123.
  EXPECT_EQ(t.TransactionInfo.Log.front(),
            "2026-03-14 10:20:37.123 | COMPLETE | Transaction completed by client DESK-1 (hostname: PC-1)");
  EXPECT_THAT(LogTexts(t), ElementsAre("COMPLETE: Transaction completed by client DESK-1 (hostname: PC-1)",
                                       "NOTIFY: Sent CLEAR to driver (targets: [signotec])",
                                       "DB_SAVE: Transaction saved to database"));
  // The export notice went out before the call returned, then the clear
  // notice, then the queue's signal.
  std::vector<Kind> kinds;
  for (const auto& c : notifier.Calls()) kinds.push_back(c.kind);
  EXPECT_THAT(kinds, ElementsAre(Kind::kDesktop, Kind::kDriver, Kind::kDone));
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-EXPORT"));
  EXPECT_EQ(notifier.DriverEvents()[0].driverEvent.Message, "QR-CLEAR");
  EXPECT_THAT(notifier.DoneSignals(kDesktop), ElementsAre("t1"));
  EXPECT_EQ(StoredStatus(db, "t1"), "COMPLETED");

  // A second decision finds nothing left to complete.
  EXPECT_EQ(Processor().completeTransactionByClient(kDesktop, "PC-1").outcome, ClientDecision::Outcome::kNotFound);
  EXPECT_EQ(notifier.Calls().size(), 3u);
}

TEST_F(ProcessorTest, CancellationByTheOperatorEndsOnlyTheNewestOpenTransaction) {
  using Outcome = ClientDecision::Outcome;
  // The store is still empty here, so there is nothing to cancel.
  EXPECT_EQ(Processor().cancelTransactionByClient(kDesktop, "PC-1").outcome, Outcome::kNotFound);
  auto older = NewTx("older", "PROCESSING");
  clock.Advance(std::chrono::seconds(1));
  NewTx("newest", "FAILED");
  // The record is chosen by age before its status is looked at. The FAILED one is a second newer,
  // so the answer is kAlreadyFinal with its id and status, and the call does not fall back to the
  // older one that is still PROCESSING.
  ClientDecision d = Processor().cancelTransactionByClient(kDesktop, "PC-1");
  EXPECT_EQ(d.outcome, Outcome::kAlreadyFinal);
  EXPECT_EQ(d.id, "newest");
  EXPECT_EQ(d.status, "FAILED");
  EXPECT_EQ(Snap(older).TransactionInfo.Status, "PROCESSING");
  EXPECT_THAT(Snap(store.Get("newest")).TransactionInfo.Log, IsEmpty());
  EXPECT_EQ(Processor().cancelTransactionByClient("DESK-2", "").outcome, Outcome::kNotFound);
  Processor().Wait();
  EXPECT_THAT(notifier.Calls(), IsEmpty());
}

TEST_F(ProcessorTest, CancellationByTheOperatorTellsTheDriversExportsAndSaves) {
  cfg.saveTransactions = true;
  // In the second case no driver takes the event and the export is off. The log then has neither
  // NOTIFY line and no warning, yet the cancellation is still completed and saved.
  struct Case {
    bool driverTakesIt, exportCancelled;
    std::vector<std::string> log;
    std::vector<std::string> desktopEvents;
  } cases[] = {
      {true, true,
       {"CANCEL: Transaction canceled by client DESK-1 (hostname: PC-1)", "NOTIFY: Sent TRANSACTION-CANCEL to driver",
        "NOTIFY: Sent TRANSACTION-EXPORT to device (status: CANCELED)", "DB_SAVE: Transaction saved to database"},
       {"TRANSACTION-EXPORT"}},
      {false, false,
       {"CANCEL: Transaction canceled by client DESK-1 (hostname: PC-1)", "DB_SAVE: Transaction saved to database"},
       {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    // The trace shows the round before the increment, so trace 0 belongs to id t1.
    const std::string id = "t" + std::to_string(++round);
    notifier.SetDriverDelivery(c.driverTakesIt);
    Group().exportCancelledTransactions = c.exportCancelled;
    // Makes this round's record newer than the cancelled one left in the store by the round
    // before, so that the call picks it.
    clock.Advance(std::chrono::seconds(1));
    auto tx = NewTx(id, "CONFIRM");
    // The notifier keeps its calls across rounds. Remembering the count lets the older ones be cut
    // off before this round's calls are checked.
    const std::size_t before = notifier.Calls().size();
    // Declared inside the loop, so each round has its own processor with no tasks left over from
    // the round before.
    TransactionProcessor p(Deps());
    clock.Advance(std::chrono::seconds(2));
    ClientDecision d = p.cancelTransactionByClient(kDesktop, "PC-1");
    p.Wait();
    EXPECT_EQ(d.outcome, ClientDecision::Outcome::kDone);
    EXPECT_EQ(d.id, id);

    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "CANCELED");
    EXPECT_EQ(t.TransactionInfo.ErrorCode, "CANCELED");
    EXPECT_EQ(t.TransactionInfo.Error, "Transaction was canceled by client");
    // The clock has not moved since the cancellation, so its current time is also the time of the
    // decision, two seconds after the record was created.
    EXPECT_EQ(t.TransactionInfo.CompletedAt, clock.Now());
    EXPECT_EQ(t.TransactionInfo.LastUsage, clock.Now());
    EXPECT_THAT(LogTexts(t), ::testing::ElementsAreArray(c.log));

    std::vector<RecordingNotifier::Call> calls = notifier.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    // Must be fatal, because the checks below read calls[0].
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].kind, Kind::kDriver);
    EXPECT_EQ(calls[0].deviceId, kDesktop);
    EXPECT_EQ(calls[0].hostname, "PC-1");
    EXPECT_EQ(calls[0].deviceType, "DESKTOP");
    EXPECT_EQ(calls[0].driverEvent.Message, "TRANSACTION-CANCEL");
    EXPECT_EQ(calls[0].driverEvent.TransactionID, id);
    EXPECT_THAT(calls[0].driverEvent.Targets, IsEmpty());
    std::vector<std::string> desktop;
    for (const auto& call : calls)
      if (call.kind == Kind::kDesktop) desktop.push_back(call.value);
    EXPECT_THAT(desktop, ::testing::ElementsAreArray(c.desktopEvents));
    // The export notice goes out on the processor's own task, so only the
    // queue's signal is known to follow the driver's event.
    EXPECT_THAT(notifier.DoneSignals(kDesktop), ::testing::Contains(id));
    // Exactly one signal per cancellation: a second could release the queue for a document that is
    // still being worked on.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.kind == Kind::kDone; }),
              1);
    EXPECT_EQ(StoredStatus(db, id), "CANCELED");
  }
}

TEST_F(ProcessorTest, IdleExpiry) {
  auto tx = NewTx("t1");
  EXPECT_FALSE(Processor().isTransactionExpired(tx)) << "no LastUsage";
  store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = clock.Now(); });
  clock.Advance(std::chrono::minutes(15));
  // The limit itself still counts as in time. After exactly 15 minutes the record is valid, and
  // one nanosecond more makes it expired.
  EXPECT_FALSE(Processor().isTransactionExpired(tx)) << "exactly the default 15 minutes";
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(Processor().isTransactionExpired(tx));
  // The setting is in minutes and is read on each check: 15 minutes and a nanosecond of idle time
  // lie within 20, so the same record is valid again.
  cfg.transactionMaxIdleTime = 20;
  EXPECT_FALSE(Processor().isTransactionExpired(tx));
  // A negative setting must not switch expiry off; the same idle time counts as expired.
  cfg.transactionMaxIdleTime = -3;
  EXPECT_TRUE(Processor().isTransactionExpired(tx));
}

TEST_F(ProcessorTest, SaveIsSkippedWhenSavingIsOff) {
  auto tx = NewTx("t1");
  // The result is true although nothing is written: false means that saving failed, and callers
  // must not treat a disabled database that way.
  EXPECT_TRUE(Processor().saveTransactionWithRetry(tx, "test"));
  EXPECT_THAT(Snap(tx).TransactionInfo.Log, IsEmpty());
  EXPECT_FALSE(TransactionExists(db, "t1"));
}

TEST_F(ProcessorTest, SavedCopyHasNoSecretRawData) {
  cfg.saveTransactions = true;
  auto tx = NewTx("t1");
  store.Mutate(tx, [](document::Transaction& t) {
    // Three entries hold session secrets and one is ordinary data, so the test shows both what is
    // removed and what must survive.
    t.Document.RawData = std::map<std::string, std::string>{
        {"smartid_session_secret", "S3CRET"}, {"smartid_rp_challenge", "CH4LLENGE"}, {"access_token", "T0KEN"},
        {"mrz_lines", "<<&>>"}};
  });
  ASSERT_TRUE(Processor().saveTransactionWithRetry(tx, "test"));
  EXPECT_THAT(Categories(tx), ElementsAre("DB_SAVE"));
  EXPECT_EQ(Text(Snap(tx).TransactionInfo.Log[0]), "Transaction saved to database");
  EXPECT_EQ(Snap(tx).Document.RawData->size(), 4u) << "the live record keeps them for its flow";

  auto rec = TransactionGet(db, "t1");
  ASSERT_TRUE(rec.ok());
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("S3CRET")));
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("T0KEN")));
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("CH4LLENGE")));
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("smartid_rp_challenge")));
  EXPECT_THAT(rec->DocumentJSON, HasSubstr(R"("mrz_lines": "\u003c\u003c\u0026\u003e\u003e")"));
  document::Transaction back;
  ASSERT_TRUE(lib::FromJSON(rec->DocumentJSON, back).ok());
  EXPECT_EQ(back.TransactionInfo.ID, "t1");
  // The entries are removed with their keys, not kept with empty values.
  EXPECT_EQ(back.Document.RawData->count("access_token"), 0u);
  EXPECT_EQ(back.Document.RawData->count("smartid_session_secret"), 0u);
}

// The flow saves a CONFIRM copy while the operator completes the
// transaction and saves again: whatever the interleaving, the stored copy
// ends with the live record's final status.
TEST_F(ProcessorTest, TheLastOfConcurrentSavesStoresTheNewestState) {
  cfg.saveTransactions = true;
  // Taken before the threads start, because Processor() creates the object on its first call
  // without a lock.
  TransactionProcessor& processor = Processor();
  // The order of the two threads differs from run to run, so many rounds with a new id each give
  // more interleavings a chance to occur.
  for (int round = 0; round < 50; ++round) {
    const std::string id = "race-" + std::to_string(round);
    auto tx = NewTx(id, "CONFIRM");
    std::thread flow([&] { processor.saveTransactionWithRetry(tx, "processMRZTransaction"); });
    std::thread operatorCall([&] {
      // The status changes before the second save begins, so that save always sees COMPLETED. The
      // danger is the other thread: it may have copied the record while it was in CONFIRM and must
      // not write that older copy over the newer one.
      store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.Status = "COMPLETED"; });
      processor.saveTransactionWithRetry(tx, "CompleteTransaction");
    });
    flow.join();
    operatorCall.join();
    // Read only after both joins, when both saves have returned and no write can follow.
    auto rec = TransactionGet(db, id);
    ASSERT_TRUE(rec.ok()) << id;
    document::Transaction stored;
    ASSERT_TRUE(lib::FromJSON(rec->DocumentJSON, stored).ok());
    ASSERT_EQ(stored.TransactionInfo.Status, "COMPLETED") << "round " << round;
  }
}

// Saving is the one step here that may turn COMPLETED into FAILED, which the transition table
// allows.
TEST_F(ProcessorTest, TwoFailedSavesFailEvenACompletedTransaction) {
  cfg.saveTransactions = true;
  auto tx = NewTx("t1", "COMPLETED");
  store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.CompletedAt = clock.Now(); });
  // Closing the database makes both attempts fail with "database not available".
  db.Close();
  // Starts as true so that the false checked below can come only from the call.
  bool saved = true;
  // The call blocks on the test's clock between its attempts, so it needs a thread of its own
  // while this one moves the clock.
  std::thread saver([&] { saved = Processor().saveTransactionWithRetry(tx, "processMRZTransaction"); });
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the second attempt waits on the clock";
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "COMPLETED");
  // Safe only once the saver is waiting: if the clock moved earlier, the saver would begin its
  // wait afterwards and nothing would end it.
  clock.Advance(std::chrono::milliseconds(100));
  saver.join();
  EXPECT_FALSE(saved);

  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "DB_SAVE_ERROR");
  EXPECT_EQ(t.TransactionInfo.Error, "Database save failed after 2 attempts: database not available");
  EXPECT_EQ(t.TransactionInfo.CompletedAt, Start0()) << "CompletedAt stays";
  ASSERT_EQ(t.TransactionInfo.Log.size(), 2u);
  EXPECT_EQ(Category(t.TransactionInfo.Log[0]), "DB_SAVE_FAILED");
  EXPECT_EQ(Text(t.TransactionInfo.Log[0]), "Failed after 2 attempts: database not available");
  EXPECT_EQ(Category(t.TransactionInfo.Log[1]), "STATUS_CHANGE");
  EXPECT_EQ(Text(t.TransactionInfo.Log[1]),
            "Transaction marked as FAILED: Database save failed after 2 attempts: database not available");
  EXPECT_THAT(notifier.Calls(), IsEmpty()) << "no events, no queue signal";
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("[processMRZTransaction] Failed to save transaction t1 to DB (attempt 1/2): "
                              "database not available"));
  EXPECT_THAT(text, HasSubstr("[processMRZTransaction] CRITICAL: Failed to save transaction t1 to DB after 2 "
                              "attempts: database not available"));
  EXPECT_THAT(text, HasSubstr("Transaction t1 marked as FAILED: Database save failed after 2 attempts"));
}

TEST_F(ProcessorTest, SecondSaveAttemptCanSucceed) {
  cfg.saveTransactions = true;
  auto tx = NewTx("t1", "CONFIRM");
  db.Close();
  bool saved = false;
  std::thread saver([&] { saved = Processor().saveTransactionWithRetry(tx, "ctx"); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Reopened while the saver still sleeps, so the first attempt has failed and the second finds
  // the database.
  ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
  clock.Advance(std::chrono::milliseconds(100));
  saver.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
  // The failed first attempt is reported in the program log only; the transaction's own log shows
  // just the successful save.
  EXPECT_THAT(Categories(tx), ElementsAre("DB_SAVE"));
  EXPECT_THAT(log.text(), HasSubstr("[ctx] Transaction t1 saved to DB on attempt 2/2"));
  EXPECT_TRUE(TransactionExists(db, "t1"));
}

TEST_F(ProcessorTest, StartStopAndUnknownSources) {
  TransactionProcessor& p = Processor();
  p.Stop();  // before Start
  EXPECT_THAT(log.text(), HasSubstr("TransactionProcessor stopped"));
  // None of these may be changed or failed: FULLPAGE_SCANNER can take a flow but none has been set
  // here, and "SOMETHING" is not a known source.
  auto mojeid = NewTx("m1", "PROCESSING", "CZ_MOJEID");
  auto unknown = NewTx("u1", "PROCESSING", "SOMETHING");
  auto fullpage = NewTx("f1", "PROCESSING", "FULLPAGE_SCANNER");
  p.ProcessTransaction(mojeid);
  p.ProcessTransaction(unknown);
  p.ProcessTransaction(fullpage);
  p.Wait();
  for (const auto& tx : {mojeid, unknown, fullpage}) {
    EXPECT_EQ(Snap(tx).TransactionInfo.Status, "PROCESSING");
    EXPECT_THAT(Snap(tx).TransactionInfo.Log, IsEmpty());
  }
  EXPECT_THAT(log.text(), HasSubstr("ProcessTransaction: transaction m1 not recognized (datasetUUID=, isSpecimen=false)"));
  EXPECT_THAT(log.text(), HasSubstr("ProcessTransaction: txID=m1, datasetUUID=, isSpecimen=false, isEdoklady=false"));
}

TEST_F(ProcessorTest, StoppedProcessorStartsFlowsThatEndAtOnce) {
  TransactionProcessor& p = Processor();
  p.Start(lib::Background());
  EXPECT_THAT(log.text(), HasSubstr("TransactionProcessor started"));
  p.Stop();
  p.Stop();  // twice is fine
  auto tx = NewTx("t1");
  // Accepted after Stop without an error, but the flow ends before its first step, so the record
  // gets neither a log line nor a new status.
  p.ProcessTransaction(tx);
  p.Wait();
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "PROCESSING");
  EXPECT_THAT(Snap(tx).TransactionInfo.Log, IsEmpty());
}

TEST_F(ProcessorTest, RelayPollRunsFromStartToStop) {
  // Counted by the poll task and read by the test, hence atomic. It is declared before the
  // processor so that it outlives the task.
  std::atomic<int> polls{0};
  TransactionProcessorDeps d = Deps();
  // SleepFor returns false when Stop cancels the context, which ends the loop without counting
  // another poll.
  d.MojeIDRelayPoll = [&](TransactionProcessor& p, const lib::ContextPtr& ctx) {
    while (p.clock().SleepFor(std::chrono::seconds(1), *ctx)) ++polls;
  };
  TransactionProcessor p(std::move(d));
  p.Start(lib::Background());
  p.Start(lib::Background());  // only the first call starts the poll
  // Each round waits until the poll sleeps, moves the clock by its interval and then waits for the
  // count. This keeps both threads in step, so no advance is lost.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(1));
    while (polls.load() < i) std::this_thread::yield();
  }
  p.Stop();  // waits for the poll task
  // A second poll started by the second Start would push the count beyond three, and so would a
  // poll made while stopping.
  EXPECT_EQ(polls.load(), 3);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST_F(ProcessorTest, FaultInARegisteredFlowFailsOnlyThatTransaction) {
  TransactionProcessor& p = Processor();
  // Only certain data sources accept a flow. Others are refused with an error and not registered
  // silently.
  EXPECT_EQ(p.SetFlow("CZ_MOJEID", [](TransactionProcessor&, const TransactionPtr&) {}).message(),
            "no flow for data source \"CZ_MOJEID\"");
  // The exception must not escape the task. It is caught there and recorded on the transaction as
  // PROCESSOR_PANIC with the exception's text.
  ASSERT_TRUE(p.SetFlow("FULLPAGE_SCANNER", [](TransactionProcessor& proc, const TransactionPtr& tx) {
                 proc.addTransactionLog(tx, "PROCESSOR_START", "Fullpage scanner processor started");
                 throw std::runtime_error("index out of range");
               }).ok());
  p.Start(lib::Background());
  auto bad = NewTx("bad", "PROCESSING", "FULLPAGE_SCANNER");
  p.ProcessTransaction(bad);
  p.Wait();
  document::Transaction t = Snap(bad);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "PROCESSOR_PANIC");
  EXPECT_EQ(t.TransactionInfo.Error, "Processor panic: index out of range");
  EXPECT_THAT(log.text(), HasSubstr("PANIC in processFullpageScannerTransaction: index out of range"));
  // The queue is freed after a fault as well; otherwise the desktop could not go on to its next
  // document.
  EXPECT_THAT(notifier.DoneSignals(kDesktop), ElementsAre("bad"));

  // The processor carries on.
  ASSERT_TRUE(p.SetFlow("FULLPAGE_SCANNER", [](TransactionProcessor& proc, const TransactionPtr& tx) {
                 proc.markTransactionReadyForConfirmation(tx);
               }).ok());
  auto good = NewTx("good", "PROCESSING", "FULLPAGE_SCANNER");
  p.ProcessTransaction(good);
  p.Wait();
  EXPECT_EQ(Snap(good).TransactionInfo.Status, "CONFIRM");
}

// The polling frame, driven through a registered identity-service flow.
class PollingFrameTest : public ProcessorTest {
 protected:
  void StartPolling(const TransactionPtr& tx, std::function<PollAction(const TransactionPtr&)> tick) {
    PollingFrame frame;
    frame.Tick = std::chrono::seconds(2);
    frame.ExpiryText = "Platnost transakce eDoklady vypršela";
    // The flow runs after this helper has returned, so the lambda holds its own copies of frame
    // and tick.
    ASSERT_TRUE(Processor()
                    .SetFlow("CZ_EDOKLADY",
                             [frame, tick](TransactionProcessor& p, const TransactionPtr& t) {
                               p.runPollingFrame(t, frame, tick);
                               // Marks that runPollingFrame returned normally to the flow that
                               // called it.
                               p.addTransactionLog(t, "TEST", "frame ended");
                             })
                    .ok());
    Processor().Start(lib::Background());
    Processor().ProcessTransaction(tx);
  }
  // Lets one tick pass once the flow waits for it.
  void Tick() {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Must equal the frame's interval of two seconds set in StartPolling, so that one call gives
    // one tick.
    clock.Advance(std::chrono::seconds(2));
  }
  // Advancing the clock only wakes the flow. The callback runs a little later on the other thread,
  // so its effect has to be waited for.
  void WaitForTicks(int n) {
    while (ticks.load() < n) std::this_thread::yield();
  }
  std::atomic<int> ticks{0};
};

TEST_F(PollingFrameTest, TicksUntilTheRecordIsFinal) {
  auto tx = NewTx("e1", "PROCESSING", "CZ_EDOKLADY");
  store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = clock.Now(); });
  Group().peripherals.showQrOnEInk = true;
  StartPolling(tx, [&](const TransactionPtr& stored) {
    ++ticks;
    // Renewing LastUsage in each tick keeps the record from going idle.
    store.Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = clock.Now(); });
    return PollAction::kContinue;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks.load(), 0) << "the first tick comes one interval after the start";
  for (int i = 1; i <= 3; ++i) {
    Tick();
    WaitForTicks(i);
  }
  // The desktop cancels: the next tick sends the clear notice and ends.
  store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.Status = "CANCELED"; });
  Tick();
  Processor().Wait();
  // The status is checked before the callback is called, so the tick that finds CANCELED does not
  // count and the number stays at three.
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(notifier.DriverEvents().size(), 1u);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CANCELED");
  EXPECT_EQ(Text(Snap(tx).TransactionInfo.Log.back()), "frame ended");
}

TEST_F(PollingFrameTest, IdleRecordExpires) {
  auto tx = NewTx("e1", "WAITING", "CZ_EDOKLADY");
  store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = clock.Now(); });
  StartPolling(tx, [&](const TransactionPtr&) {
    ++ticks;
    return PollAction::kContinue;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second beyond the default limit of 15 minutes, in a single step. The flow wakes once, and
  // the expiry check comes before the callback, so ticks stays at 0.
  clock.Advance(std::chrono::minutes(15) + std::chrono::seconds(1));
  Processor().Wait();
  EXPECT_EQ(ticks.load(), 0);
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction expired");
  // The failure stays for the desktop to fetch; the clean-up's idle time
  // starts now.
  EXPECT_EQ(store.Get("e1"), tx) << "kept in the store";
  EXPECT_EQ(t.TransactionInfo.LastUsage, clock.Now());
  EXPECT_THAT(notifier.Messages(kDesktop), ElementsAre("Platnost transakce eDoklady vypršela"));
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
}

TEST_F(PollingFrameTest, StopEndsAWaitingFlowAtOnceAndAGoneRecordEndsIt) {
  auto tx = NewTx("e1", "PROCESSING", "CZ_EDOKLADY");
  StartPolling(tx, [&](const TransactionPtr&) {
    ++ticks;
    return PollAction::kContinue;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock is not moved: Stop itself must wake the sleeping flow and wait for its end, or this
  // call would hang.
  Processor().Stop();
  EXPECT_EQ(ticks.load(), 0);
  // Stopping is not a failure, so the record keeps its status.
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "PROCESSING");

  // The first processor is stopped and would end any new flow at once, so the second half needs
  // another one. It is never started and still runs the flow.
  TransactionProcessor other(Deps());
  PollingFrame frame;
  ASSERT_TRUE(other
                  .SetFlow("CZ_EDOKLADY",
                           [frame, this](TransactionProcessor& p, const TransactionPtr& t) {
                             p.runPollingFrame(t, frame, [this](const TransactionPtr&) {
                               ++ticks;
                               return PollAction::kContinue;
                             });
                           })
                  .ok());
  auto gone = NewTx("e2", "PROCESSING", "CZ_EDOKLADY");
  other.ProcessTransaction(gone);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  store.Delete("e2");
  // The frame keeps its default interval here, which must be no longer than these two seconds for
  // the flow to wake and notice the missing record.
  clock.Advance(std::chrono::seconds(2));
  other.Wait();
  EXPECT_EQ(ticks.load(), 0);
}

// An empty "from" stands for a record without a status. COMPLETED may still become FAILED, as a
// failed save requires, while CANCELED can become neither CONFIRM nor COMPLETED. An unknown status
// allows nothing, not even FAILED.
TEST(StatusTableTest, Transitions) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"", "WAITING_FOR_MRZ", true},          {"", "FAILED", true},
      {"", "CONFIRM", false},                 {"WAITING_FOR_MRZ", "PROCESSING", true},
      {"PROCESSING", "POSTPROCESSING", true}, {"POSTPROCESSING", "CONFIRM", true},
      {"PROCESSING", "CONFIRM", true},        {"CONFIRM", "COMPLETED", true},
      {"WAITING", "CANCELED", true},          {"CANCELED", "CONFIRM", false},
      {"CANCELED", "COMPLETED", false},       {"COMPLETED", "CANCELED", false},
      {"COMPLETED", "FAILED", true},          {"CONFIRM", "POSTPROCESSING", false},
      {"BOGUS", "FAILED", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTransitionAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  // Fails when a status is added or removed, a reminder to extend the cases above.
  EXPECT_EQ(TransactionStatuses().size(), 9u);
  EXPECT_TRUE(IsFinalStatus("CANCELED"));
  // The status is spelled with one L. The other spelling, as in the exportCancelledTransactions
  // setting, is not a status and so is not final.
  EXPECT_FALSE(IsFinalStatus("CANCELLED"));
}

}  // namespace
}  // namespace kestova::server
