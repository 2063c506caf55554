// The mObywatel flow on a real processor with a fake clock, against a
// loopback fake of the verification broker whose session answers are
// scripted per poll.
#include "server/identity/flows/mobywatel_flow.h"
#include "server/identity/flows/flow_test_util.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "lib/text.h"
#include "server/identity/mobywatel/client.h"
#include "server/transactions/processor_test_fixture.h"
#include "testutil/httpfake.h"
#include "testutil/wait.h"

namespace kestova::server::flows {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Runs the flow end to end, with time moved only by the tests. Script() queues the broker's
// answers, PutStarted supplies the transaction, and RunTicks advances the fake clock one poll at a
// time, using the request counter to see that each tick reached the broker. The processor is built
// on first use, so a test has to change `cfg` before it calls Processor() or RunTicks(). The
// answers and the counter are shared between the fake broker's handler and the test body, hence
// the mutex.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-0000000000e3";
constexpr char kDataset[] = "6f1c2b7e-0000-4000-8000-0000000000d3";

// Fixed, because the age expected below depends on it.
lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 0); }

// `more` is spliced in before the closing brace, so it has to begin with a comma, as kData does.
std::string StatusJSON(const std::string& status, const std::string& more = "") {
  return R"({"session_id":"s-1","status":")" + status + R"(","updated_at":"2026-03-14T10:20:31Z")" + more + "}";
}

constexpr char kData[] =
    R"(,"data":{"document_type":"ID_CARD","document_number":"ABC123456","given_names":"Jan","surname":"Kowalski",)"
    R"("pesel":"80010212345","date_of_birth":"1980-01-02","sex":"M","nationality":"POL",)"
    R"("address":{"street":"Długa","house_number":"5","apartment_number":"3","postal_code":"00-001","city":"Warszawa"},)"
    R"("portrait":"data:image/jpeg;base64,/9j/","verified_at":"2026-03-14T10:20:30.5Z","assurance_level":"high"})";

class MobywatelFlowTest : public testing_util::FlowFixture {
 protected:
  MobywatelFlowTest() : FlowFixture(Start0()) {
    // Keeps the requests to the loopback broker from being sent through a proxy set in the
    // environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The flow makes its client from an API key alone, so the broker's address has to be set as
    // the default before a transaction is processed.
    mobywatel::SetDefaultBaseURL(broker_.URL(""));
    broker_.Handle("/v1/sessions/s-1", [this](const testutil::RecordedRequest&) -> testutil::FakeAnswer {
      std::lock_guard lock(mu_);
      ++polls_;
      // Counted above even when the answer is a 404, so a test can wait for failed polls in the
      // same way as for answered ones.
      if (script_.empty()) return {.Status = 404, .Body = R"({"code":"NOT_FOUND","message":"Session not found"})"};
      testutil::FakeAnswer a{.Status = 200, .Body = script_.front()};
      // The last answer is never removed, so a poll beyond the script gets it again instead of a
      // 404.
      if (script_.size() > 1) script_.pop_front();
      return a;
    });
  }
  // Stops the processor before members go: flowDeps_ is declared after processor_ and so is
  // destroyed first, yet the flow reads it. The client's logger is reset because it points to one
  // that the fixture owns.
  ~MobywatelFlowTest() override {
    if (processor_) processor_->Stop();
    mobywatel::SetLogger(nullptr);
    mobywatel::SetDefaultBaseURL("");
  }

  // Gives the group both a dataset and an API key, as the flow would otherwise fail the
  // transaction before its first poll. The numeric defaults are filled in here, so the values a
  // test sets afterwards stand.
  void SetUp() override {
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    cfg.FillNumericDefaults();
    tConfigGroup g;
    g.uuid = kGroup;
    g.datasourcePlMobywatel.apiKey = "key-0123456789-abcd";
    g.datasourcePlMobywatel.datasets = {{.uuid = kDataset, .name = "Dowód"}};
    cfg.groups = {g};
  }

  // Replaces what is left of the former script but does not reset polls_, which is why the callers
  // compare with an earlier count.
  void Script(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  // Builds, wires and starts the processor on the first call and returns the same one afterwards.
  TransactionProcessor& Processor() {
    if (processor_) return *processor_;
    TransactionProcessorDeps d = BaseDeps();
    // Replaces the real checks by a counter, so the tests see whether the checks were run but not
    // what they decide.
    d.PerformPostProcessing = [this](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
      ++postProcessed;
    };
    processor_ = std::make_unique<TransactionProcessor>(std::move(d));
    // The flow's callback reads flowDeps_ through `this`, so the logger is set before the
    // processor starts.
    flowDeps_.Logger = log.logger.get();
    EXPECT_TRUE(processor_
                    ->SetFlow("PL_MOBYWATEL",
                              [this](TransactionProcessor& p, const TransactionPtr& tx) {
                                processMobywatelTransaction(p, tx, flowDeps_);
                              })
                    .ok());
    processor_->Start(lib::Background());
    return *processor_;
  }

  // A desktop of its own keeps a transaction's messages apart from those of others in the same
  // test.
  TransactionPtr NewTx(const std::string& id, const std::string& desktop = "DESK-1") {
    return PutStarted(store, clock, {.id = id, .source = "PL_MOBYWATEL", .desktop = desktop, .group = kGroup,
                                     .dataset = kDataset,
                                     .raw = {{"mobywatel_session_id", "s-1"}, {"mobywatel_qr_data", "mobywatel://verify?s=1"}}});
  }

  // Lets `ticks` ticks pass, each seen to reach its request.
  void RunTicks(const TransactionPtr& tx, int ticks) {
    Processor().ProcessTransaction(tx);
    for (int i = 0; i < ticks; ++i) {
      // The flow must already be sleeping: a clock moved earlier would be the starting point of
      // its next sleep, and the tick would not come.
      ASSERT_TRUE(clock.WaitForSleepers(1)) << "tick " << i;
      const int before = Polls();
      // Has to cover the poll interval that the defaults give; with a longer one no request would
      // arrive and the wait below would fail.
      clock.Advance(std::chrono::seconds(2));
      ASSERT_TRUE(testutil::WaitUntil([&] { return Polls() > before; })) << "tick " << i;
    }
  }

  testutil::HTTPFake broker_;
  std::mutex mu_;
  std::deque<std::string> script_;  // guarded by mu_; the last one repeats
  int polls_ = 0;                   // guarded by mu_
  // Atomic because the processor's callback increments it while the test body reads it.
  std::atomic<int> postProcessed{0};
  std::unique_ptr<TransactionProcessor> processor_;
  MobywatelFlowDeps flowDeps_;
};

TEST_F(MobywatelFlowTest, TheAppsConfirmationBringsTheDataToTheOperator) {
  // "pending" sends nothing, the first "active" announces the wait, the second is silent, and
  // "completed" announces the processing: two messages from four polls.
  Script({StatusJSON("pending"), StatusJSON("active"), StatusJSON("active"), StatusJSON("completed", kData)});
  auto tx = NewTx("t1");
  RunTicks(tx, 4);
  // RunTicks returns once the last request has arrived, which is before its answer has been
  // handled; Wait lets the flow finish.
  Processor().Wait();

  EXPECT_THAT(notifier.Messages("DESK-1"),
              ElementsAre("Čekání na potvrzení v aplikaci mObywatel...", "Zpracování přijatých dat..."));
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(postProcessed.load(), 1);
  const document::Document& d = t.Document;
  EXPECT_EQ(d.DocumentDetails.DocumentType, "ID");
  EXPECT_EQ(d.DocumentDetails.DocumentNumber, "ABC123456");
  EXPECT_EQ(d.DocumentDetails.IssuingCountry, "POL");
  EXPECT_EQ(d.PersonalData.Surname, "Kowalski");
  EXPECT_EQ(d.PersonalData.PersonalNumber, "80010212345");
  EXPECT_EQ(d.PersonalData.Address.Street, "Długa 5/3");
  EXPECT_EQ(d.PersonalData.Address.City, "Warszawa");
  EXPECT_EQ(d.BiometricData.PortraitPhoto, "data:image/jpeg;base64,/9j/") << "a data URL stays as it is";
  // 2026 less 1980, with the birthday of 2 January already past on 14 March.
  EXPECT_EQ(d.PostProcessing.Age, 46);
  EXPECT_EQ(d.AdditionalData.at("mobywatel_document_type").as_string(), "ID_CARD");
  ASSERT_TRUE(d.RawData.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *d.RawData) keys.push_back(k);
  // The session id and QR data from NewTx are gone, which shows that the document was replaced and
  // not merged.
  EXPECT_THAT(keys, UnorderedElementsAre("captured_at", "mobywatel_response"));
  auto raw = json::Parse(d.RawData->at("mobywatel_response"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->Find("address")->Find("street")->as_string(), "Długa");
}

TEST_F(MobywatelFlowTest, TheStreetLineJoinsHouseAndApartmentNumbers) {
  struct Case {
    std::string house, apartment, want;
  };
  // All four combinations of present and absent numbers; the third shows that the slash does not
  // depend on a house number.
  for (const Case& c : {Case{"5", "3", "Długa 5/3"}, Case{"5", "", "Długa 5"}, Case{"", "3", "Długa/3"},
                        Case{"", "", "Długa"}}) {
    mobywatel::AddressData a;
    a.Street = "Długa";
    a.HouseNumber = c.house;
    a.ApartmentNumber = c.apartment;
    EXPECT_EQ(MobywatelStreet(a), c.want);
  }
}

TEST_F(MobywatelFlowTest, EndingStatusesFailWithTheirCodeTextAndNotice) {
  struct Case {
    std::string answer, code, text, message;
  };
  // "rejected" comes twice, with and without an error object, to tell the broker's own error from
  // the unknown status.
  const Case cases[] = {
      {StatusJSON("rejected", R"(,"error":{"code":"R","message":"M"})"), "R", "M", "Chyba služby mObywatel: M"},
      {StatusJSON("rejected"), "UNKNOWN_STATUS", "Unknown session status: rejected",
       "Neočekávaná odpověď ze služby mObywatel"},
      {StatusJSON("cancelled"), "CANCELLED", "Session cancelled by user", "Ověření bylo zrušeno uživatelem"},
      {StatusJSON("expired"), "EXPIRED", "Session expired", "Platnost relace mObywatel vypršela"},
      {StatusJSON("completed"), "NO_DATA", "Session completed but no data received",
       "Ověření dokončeno, ale nebyla přijata žádná data"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Script({c.answer});
    // Store and notifier live through the whole loop, so each case takes a new id and desktop;
    // otherwise ElementsAre would also see the messages of earlier cases.
    const std::string id = "t" + std::to_string(++n);
    auto tx = NewTx(id, "DESK-" + id);
    RunTicks(tx, 1);
    Processor().Wait();
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
    EXPECT_EQ(t.TransactionInfo.ErrorCode, c.code);
    EXPECT_EQ(t.TransactionInfo.Error, c.text);
    EXPECT_THAT(notifier.Messages("DESK-" + id), ElementsAre(c.message));
  }
}

TEST_F(MobywatelFlowTest, ASessionTheBrokerNoLongerKnowsExpires) {
  // Ticks well inside the idle time: only answers count as use.
  cfg.transactionMaxIdleTime = 1;
  cfg.intervals.mObywatelPollSeconds = 20;
  // An empty script makes the broker answer 404 to each poll, so LastUsage stays at the start
  // time.
  Script({});
  auto tx = NewTx("t1");
  Processor().ProcessTransaction(tx);
  // Polls at 20, 40 and 60 seconds each reach the broker and bring one retry message.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const int before = Polls();
    clock.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Polls() > before; }));
  }
  // The tick at 80 seconds stands outside the loop because it expires the transaction without a
  // request, so there is no poll to wait for.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Snap(tx).TransactionInfo.Status == "FAILED"; }));
  Processor().Wait();
  EXPECT_THAT(notifier.Messages("DESK-1"), ElementsAre("Chyba komunikace se službou mObywatel, zkouším znovu...",
                                                       "Chyba komunikace se službou mObywatel, zkouším znovu...",
                                                       "Chyba komunikace se službou mObywatel, zkouším znovu...",
                                                       "Platnost transakce mObywatel vypršela"));
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction expired");
  EXPECT_EQ(store.Get("t1"), tx) << "the failure stays for the desktop to fetch";
  // Still three: the expiry is decided before the broker is asked.
  EXPECT_EQ(Polls(), 3);
}

}  // namespace
}  // namespace kestova::server::flows
