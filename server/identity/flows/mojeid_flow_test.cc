// The MojeID relay poller and callbacks on a real processor with a fake
// clock, against a loopback fake of the callback relay over HTTPS and a
// loopback fake of the provider's token and userinfo endpoints.
#include "server/identity/flows/mojeid_flow.h"
#include "server/identity/flows/flow_test_util.h"

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/identity/flows/relay_test_util.h"
#include "server/identity/mojeid/client.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/stored.h"
#include "testutil/httpfake.h"
#include "testutil/wait.h"

namespace kestova::server::flows {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-0000000000e4";
constexpr char kDataset[] = "6f1c2b7e-0000-4000-8000-0000000000d4";
constexpr char kGUID[] = "guid-0001";
// The last segment repeats kGUID, which SetUp hands out as the machine GUID. The two must change
// together, or the poller asks a path that has no handler here.
constexpr char kPoll[] = "/api/v1/poll/guid-0001";

lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 0); }

// Takes the inside of the JSON array as raw text, so several callbacks are joined by commas by the
// caller and nothing is escaped.
std::string Callbacks(const std::string& list) { return R"({"status":"success","callbacks":[)" + list + "]}"; }
// The state is the transaction id, by which a callback finds its transaction. The timestamp is a
// JSON number here, while the first test reads it back from RawData as the text "1773480000".
std::string CodeFor(const std::string& state, const std::string& code = "code-1") {
  return R"({"code":")" + code + R"(","state":")" + state + R"(","timestamp":1773480000})";
}

class MojeIDFlowTest : public testing_util::FlowFixture {
 protected:
  MojeIDFlowTest() : FlowFixture(Start0()), relay_(relayTLS_.tls) {
    // Keeps a proxy set in the environment of the test run from catching the requests to the
    // loopback fakes.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // These settings outlive the fixture, so the destructor puts the empty ones back for the tests
    // that run after it.
    mojeid::SetSettings({.Endpoint = provider_.URL("")});
    // Gives relayAnswer_ once and then moves on to next_, which it repeats from there on. After
    // RelayAnswers(A) the first poll gets A, and the second and later ones get the empty list. The
    // lock is the one RelayAnswers and Polls take from the test body.
    relay_.Handle(kPoll, [this](const testutil::RecordedRequest&) -> testutil::FakeAnswer {
      std::lock_guard lock(mu_);
      ++polls_;
      testutil::FakeAnswer a{.Status = 200, .Body = relayAnswer_};
      relayAnswer_ = next_;
      return a;
    });
    provider_.Answer("/oidc/token/",
                     {.Body = R"({"access_token":"at-secret-1","token_type":"Bearer","expires_in":3600})"});
    provider_.Answer("/oidc/userinfo/", {.Body = R"({"sub":"mojeid-7f3a","given_name":"Jan","family_name":"Novák",)"
                                                 R"("birthdate":"1980-02-03","gender":"male"})"});
  }
  // The processor stops before the provider's address is reset, so that the poller is told to end
  // while the settings it works with still stand. A test that never ticked has no processor.
  ~MojeIDFlowTest() override {
    if (processor_) processor_->Stop();
    mojeid::SetSettings({});
  }

  void SetUp() override {
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    cfg.FillNumericDefaults();
    cfg.saveTransactions = true;
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Front desk";
    g.dataSourceEnabled = {"CZ_MOJEID"};
    g.datasourceCzMojeId.useRelayServer = true;
    g.datasourceCzMojeId.clientId = "client-1";
    g.datasourceCzMojeId.clientSecret = "secret-1";
    g.datasourceCzMojeId.datasets = {{.uuid = kDataset, .name = "mojeID", .attributes = {"given_name"}}};
    cfg.groups = {g};
    cfg.env = std::make_shared<ConfigEnvironment>();
    cfg.env->mojeid_relay_endpoint = relay_.URL("");
    cfg.env->machine_guid = [] { return std::string(kGUID); };
    // Has to come after the groups and the environment are filled in, because the relay address
    // follows from them. A test that changes useRelayServer calls it again.
    cfg.autoConfigureMojeIDRelay();
  }

  // Both answers change under one lock, so a poll can't get the new first answer and then fall
  // back to the old second one.
  void RelayAnswers(std::string first, std::string then = R"({"status":"success","callbacks":[]})") {
    std::lock_guard lock(mu_);
    relayAnswer_ = std::move(first);
    next_ = std::move(then);
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  // Builds and starts the processor at the first call, which in these tests comes from the first
  // Tick. That leaves a test free to change cfg and to put transactions in the store before
  // anything polls.
  TransactionProcessor& Processor() {
    if (processor_) return *processor_;
    TransactionProcessorDeps d = BaseDeps();
    // Counts the calls in place of real post-processing, so that a test can tell it ran exactly
    // once.
    d.PerformPostProcessing = [this](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
      ++postProcessed;
    };
    d.WriteDebugJSON = [](std::string_view, const json::Value&) {};
    // The relay's certificate comes from the test CA, which the system's roots don't know; without
    // caPEM every poll would end in a failed TLS handshake.
    relay = std::make_shared<MojeIDRelay>(MojeIDFlowDeps{.Logger = log.logger.get(), .RelayRootsPEM = relayTLS_.caPEM});
    // The hook holds its own shared_ptr, so the relay lives for as long as the processor can call
    // it.
    d.MojeIDRelayPoll = [r = relay](TransactionProcessor& p, const lib::ContextPtr& ctx) {
      r->startMojeIDRelayPolling(p, ctx);
    };
    processor_ = std::make_unique<TransactionProcessor>(std::move(d));
    processor_->Start(lib::Background());
    return *processor_;
  }

  TransactionPtr NewTx(const std::string& id, const std::string& desktop = "DESK-1") {
    return PutStarted(store, clock,
                      {.id = id, .source = "CZ_MOJEID", .desktop = desktop, .group = kGroup, .dataset = kDataset});
  }

  // One tick of the poller, which then has polled (or not) and sleeps again.
  void Tick(lib::Duration by = std::chrono::seconds(1)) {
    Processor();
    // The poller must be asleep on the fake clock before the clock moves, or the step could pass
    // before the sleep is registered and the tick would be lost. Advance doesn't wait for the poll
    // itself, so tests follow a Tick with a WaitUntil or WaitStatus.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(by);
  }
  std::string Status(const TransactionPtr& tx) { return Snap(tx).TransactionInfo.Status; }
  // Gives false when the wait runs out and doesn't fail the test by itself, hence the ASSERT_TRUE
  // around its calls.
  bool WaitStatus(const TransactionPtr& tx, const std::string& s) {
    return static_cast<bool>(testutil::WaitUntil([&] { return Status(tx) == s; }));
  }

  // Declared ahead of relay_, which is constructed from its certificate; members are built in the
  // order of their declaration.
  RelayTLS relayTLS_;
  testutil::HTTPFake relay_;
  testutil::HTTPFake provider_;
  std::mutex mu_;
  std::string relayAnswer_ = R"({"status":"success","callbacks":[]})";  // guarded by mu_
  std::string next_ = relayAnswer_;                                     // guarded by mu_
  int polls_ = 0;                                                       // guarded by mu_
  // Atomic because the hook runs on the processor's tasks while the test body reads it.
  std::atomic<int> postProcessed{0};
  std::shared_ptr<MojeIDRelay> relay;
  // Declared last and so destroyed first, before the fakes, the mutex and the relay that its tasks
  // use.
  std::unique_ptr<TransactionProcessor> processor_;
};

TEST_F(MojeIDFlowTest, ACallbackBringsTheClaimsToTheOperatorAndARepeatChangesOnlyTheLastUse) {
  // The portrait expected below is the base64 of the text "male", so each placeholder's content is
  // its own name. The provider's gender claim "male" picks it.
  WritePlaceholders({"male", "female", "other"});
  auto tx = NewTx("t1");
  RelayAnswers(Callbacks(CodeFor("t1")));
  Tick();
  ASSERT_TRUE(WaitStatus(tx, "CONFIRM"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return StoredStatus("t1") == "CONFIRM"; })) << "the copy holds CONFIRM";
  // The flow's last step notes the stored copy in the log just after writing it.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    const std::vector<std::string> log = Snap(tx).TransactionInfo.Log;
    return !log.empty() && log.back().ends_with(" | Transaction saved to database");
  }));

  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.Document.PersonalData.Surname, "Novák");
  EXPECT_EQ(t.Document.PersonalData.GivenNames, "Jan");
  EXPECT_EQ(t.Document.BiometricData.PortraitPhoto, "data:image/png;base64," + lib::Base64Encode("male"));
  EXPECT_TRUE(t.Document.BiometricData.PortraitIsPlaceholder);
  EXPECT_EQ(t.Document.RawData->at("access_token"), "at-secret-1") << "kept in memory for the flow";
  EXPECT_EQ(t.Document.RawData->at("authorization_code"), "code-1");
  EXPECT_EQ(t.Document.RawData->at("callback_timestamp"), "1773480000");
  EXPECT_EQ(postProcessed.load(), 1);
  EXPECT_THAT(notifier.Messages("DESK-1"), ElementsAre("Zpracování dat z mojeID...", "Ověřování mojeID...",
                                                       "Načítání údajů z mojeID..."));
  auto rec = TransactionGet(db, "t1");
  ASSERT_TRUE(rec.ok());
  // The token may stay in memory, but the stored copy must hold neither its value nor its key.
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("at-secret-1")));
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("access_token")));
  // One request to the token endpoint and one to userinfo. The same count after the repeat proves
  // that the code wasn't exchanged twice.
  EXPECT_EQ(provider_.Requests().size(), 2u);

  // The relay delivers the same callback again.
  const std::size_t logLines = t.TransactionInfo.Log.size();
  const std::optional<lib::Time> lastUse = t.TransactionInfo.LastUsage;
  RelayAnswers(Callbacks(CodeFor("t1")));
  // A transaction in "CONFIRM" does not make the poller ask: one that waits does.
  auto waiting = NewTx("t2");
  const int before = Polls();
  Tick();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Polls() > before; }));
  // The clock has moved by a second, so a new LastUsage shows that the repeated callback has been
  // handled. Only then do the checks for things that did not happen mean anything.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Snap(tx).TransactionInfo.LastUsage != lastUse; }));
  EXPECT_EQ(Status(tx), "CONFIRM");
  EXPECT_EQ(Snap(tx).TransactionInfo.Log.size(), logLines);
  EXPECT_EQ(provider_.Requests().size(), 2u) << "no second exchange";
  EXPECT_EQ(Status(waiting), "PROCESSING");
}

TEST_F(MojeIDFlowTest, FailedSignInsAndServicesFailWithTheirCodes) {
  // The callback text has a %s for the transaction id, setup changes the provider's answers before
  // the case runs, and text is only the beginning of the expected error.
  struct Case {
    std::string name, callback;
    std::function<void()> setup;
    std::string code, text, lastMessage;
  };
  const std::vector<Case> cases = {
      {"refused",
       R"({"state":"%s","error":"access_denied","error_description":"User denied the consent","timestamp":1})",
       [] {}, "MOJEID_access_denied", "User denied the consent", "Chyba mojeID: User denied the consent"},
      {"no code", R"({"state":"%s","timestamp":1})", [] {}, "MOJEID_NO_CODE", "No authorization code",
       "Chyba mojeID: chybí autorizační kód"},
      {"token refused", R"({"state":"%s","code":"c","timestamp":1})",
       [this] { provider_.Answer("/oidc/token/", {.Status = 400, .Body = R"({"error":"invalid_grant"})"}); },
       "MOJEID_TOKEN_FAILED", "Token exchange failed: ", "Chyba komunikace se službou mojeID"},
      {"userinfo refused", R"({"state":"%s","code":"c","timestamp":1})",
       [this] {
         // The case before left the token endpoint answering 400. It has to work again here, or
         // this case would fail at the exchange and never reach userinfo.
         provider_.Answer("/oidc/token/", {.Body = R"({"access_token":"at","token_type":"Bearer"})"});
         provider_.Answer("/oidc/userinfo/", {.Status = 401, .Body = "no"});
       },
       "MOJEID_USERINFO_FAILED", "UserInfo failed: ", "Chyba při načítání údajů z mojeID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string id = "t" + std::to_string(++n);
    // A desktop of its own for each case, so that the last message read below can't come from
    // another case.
    auto tx = NewTx(id, "DESK-" + id);
    RelayAnswers(Callbacks(lib::Sprintf(c.callback, id)));
    Tick();
    ASSERT_TRUE(WaitStatus(tx, "FAILED"));
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.ErrorCode, c.code);
    EXPECT_THAT(t.TransactionInfo.Error, ::testing::StartsWith(c.text));
    ASSERT_FALSE(notifier.Messages("DESK-" + id).empty());
    EXPECT_EQ(notifier.Messages("DESK-" + id).back(), c.lastMessage);
  }
}

TEST_F(MojeIDFlowTest, AnEmptyClientSecretFailsWithoutAskingTheProvider) {
  // Set before the first Tick builds the processor. The callback itself carries a good code, so
  // the failure can only come from the configuration.
  cfg.groups[0].datasourceCzMojeId.clientSecret = "";
  auto tx = NewTx("t1");
  RelayAnswers(Callbacks(CodeFor("t1")));
  Tick();
  ASSERT_TRUE(WaitStatus(tx, "FAILED"));
  EXPECT_EQ(Snap(tx).TransactionInfo.ErrorCode, "MOJEID_CONFIG_ERROR");
  EXPECT_EQ(Snap(tx).TransactionInfo.Error, "Missing credentials");
  EXPECT_EQ(notifier.Messages("DESK-1").back(), "Chyba konfigurace mojeID");
  EXPECT_THAT(provider_.Requests(), IsEmpty());
}

TEST_F(MojeIDFlowTest, ABrokenRelayAnswerWaitsForTheNextTick) {
  auto tx = NewTx("t1");
  // The first poll gets text that isn't JSON, the second the real callback.
  RelayAnswers("<html>502</html>", Callbacks(CodeFor("t1")));
  Tick();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Polls() == 1; }));
  EXPECT_EQ(Status(tx), "PROCESSING");
  // This Tick first waits for the poller to sleep again, so the broken answer has been dealt with
  // before the next poll starts.
  Tick();
  ASSERT_TRUE(WaitStatus(tx, "CONFIRM"));
  EXPECT_EQ(Polls(), 2);
}

TEST_F(MojeIDFlowTest, WithoutAGroupOnTheRelayNoPollGoesOut) {
  cfg.groups[0].datasourceCzMojeId.useRelayServer = false;
  cfg.autoConfigureMojeIDRelay();
  ASSERT_TRUE(cfg.MojeIDRelayURL.empty());
  auto old = NewTx("old");
  // A transaction that waits, so that the absence of polls is due to the missing relay address and
  // not to a lack of work.
  auto fresh = NewTx("fresh");
  store.Mutate(old, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = clock.Now().Add(-std::chrono::minutes(20)); });
  for (int i = 0; i < 3; ++i) Tick();
  // The expiry of the old one marks a tick that passed the relay check.
  ASSERT_TRUE(WaitStatus(old, "FAILED"));
  // The poller sleeps again only once its tick is over, so no poll can still be on its way when
  // the count is read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(Polls(), 0);
  EXPECT_EQ(Status(fresh), "PROCESSING");
}

TEST_F(MojeIDFlowTest, ATransactionWithoutCallbackExpires) {
  auto tx = NewTx("t1");
  // The first tick polls and gets an empty list, which leaves the transaction waiting. The second
  // moves the clock 16 minutes, past the idle limit.
  Tick();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Polls() == 1; }));
  Tick(std::chrono::minutes(16));
  ASSERT_TRUE(WaitStatus(tx, "FAILED"));
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction expired");
  // Expiry counts as a use: the time is that of the failing tick, not of the transaction's start.
  EXPECT_EQ(t.TransactionInfo.LastUsage, std::optional<lib::Time>(clock.Now()));
  EXPECT_THAT(notifier.Messages("DESK-1"), ElementsAre("Platnost transakce mojeID vypršela"));
  EXPECT_EQ(store.Get("t1"), tx) << "the failure stays for the desktop to fetch";
}

TEST(RelayPollResponseTest, ReadsTheCallbacksAndRefusesOtherShapes) {
  auto ok = ParseRelayPollResponse(
      R"({"status":"success","callbacks":[{"code":"c","state":"s","error":"e","error_description":"d","timestamp":7}]})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->Callbacks.size(), 1u);
  EXPECT_EQ(ok->Callbacks[0].ErrorDescription, "d");
  EXPECT_EQ(ok->Callbacks[0].Timestamp, 7);
  EXPECT_FALSE(ParseRelayPollResponse("<html>").ok());
  // One callback with a timestamp of the wrong type makes the whole answer fail; it isn't dropped
  // from the list.
  EXPECT_FALSE(ParseRelayPollResponse(R"({"status":"success","callbacks":[{"timestamp":"x"}]})").ok());
}

}  // namespace
}  // namespace kestova::server::flows
