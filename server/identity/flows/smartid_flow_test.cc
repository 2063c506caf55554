// The Smart-ID flow on a real processor with a fake clock, against the
// loopback fake of the Smart-ID relying-party API, which holds status
// requests like the service's long poll.
#include "server/identity/flows/smartid_flow.h"
#include "server/identity/flows/flow_test_util.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "lib/text.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/testing/certs.h"
#include "server/identity/smartid/testing/fake_smartid.h"
#include "server/transactions/processor_test_fixture.h"
#include "testutil/wait.h"

namespace kestova::server::flows {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using smartid::testing::Made;
using smartid::testing::Text;

// The same ids go into the configured group and dataset in SetUp and into each transaction NewTx
// starts, so the two sides match.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-0000000000e2";
constexpr char kDataset[] = "6f1c2b7e-0000-4000-8000-0000000000d2";
// The desktop NewTx uses by default and the one Messages() reads. A test that passes another
// desktop has to ask the notifier for it by name.
constexpr char kDesktop[] = "DESK-1";

lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 0); }

// Takes the third " | "-separated field of a transaction log line: "a | b | Smart-ID result: OK"
// gives "Smart-ID result: OK". A line with fewer than three fields gives "".
std::string Text2(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  return parts.size() >= 3 ? parts[2] : "";
}

// The certificates are made once for the suite, while each test has its own fake API, anchors
// directory and processor. The Smart-ID settings are process-wide, so the constructor sets them
// and the destructor resets them.
class SmartIDFlowTest : public testing_util::FlowFixture {
 protected:
  // Builds two separate chains: tlsCA_ signs the certificate the fake serves HTTPS with, and
  // anchor_ signs the person's certificate that comes back in the authentication answer.
  static void SetUpTestSuite() {
    tlsCA_ = new Made(smartid::testing::MakeCertificate({.subject = {Text("CN", "TLS CA")}, .ca = true}, nullptr));
    // The client reaches the fake by IP address, so the address has to be in the certificate's
    // subject alternative names. The common name alone would not satisfy the TLS host check.
    server_ = new Made(smartid::testing::MakeCertificate(
        {.subject = {Text("CN", "127.0.0.1")}, .rsa = false, .ipSAN = "127.0.0.1"}, tlsCA_));
    anchor_ = new Made(smartid::testing::MakeCertificate({.subject = {Text("CN", "Smart-ID Root")}, .ca = true}, nullptr));
    person_ = new Made(smartid::testing::MakeCertificate({.subject = smartid::testing::EstonianSubject()}, anchor_));
  }

  SmartIDFlowTest() : FlowFixture(Start0()), api_({.CertPEM = server_->PEM(), .KeyPEM = server_->KeyPEM()}) {
    // Keeps the loopback requests from going to a proxy that the environment of the test run may
    // name.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // SmartIDFlowDeps wants a shared pointer, so ownership moves here from the log fixture, whose
    // text() stays in use for reading the output.
    logger_ = std::shared_ptr<logging::Logger>(std::move(log.logger));
    log.logger = nullptr;
    // The Smart-ID root goes into the directory that AnchorsDir names, the TLS root into RootsPEM.
    // Swapping them would break both the connection and the check of the person's certificate.
    testutil::WriteFile(anchors_.Path("root.pem"), anchor_->PEM());
    // Only the production endpoint answers: "demo" in lower case is production.
    smartid::SetSettings({.DemoEndpoint = "https://127.0.0.1:1",
                          .ProductionEndpoint = api_.Endpoint(),
                          .AnchorsDir = anchors_.path(),
                          .RootsPEM = tlsCA_->PEM()});
  }
  // Stops the processor first, so that no flow is still polling when the logger and the settings
  // are taken away. It is null when a test never called Processor().
  ~SmartIDFlowTest() override {
    if (processor_) processor_->Stop();
    smartid::SetLogger(nullptr);
    smartid::SetSettings({});
  }

  void SetUp() override {
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    cfg.FillNumericDefaults();
    cfg.saveTransactions = true;
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Front desk";
    // Automatic processing is switched on so that the "CONFIRM" expected after an OK answer proves
    // something: with it off, the transaction would stay with the operator anyway.
    g.datasourceMrz.autoProcessEnabled = true;
    g.datasourceMrz.autoProcessMinScore = 60;
    g.datasourceEeSmartId.environment = "demo";
    g.datasourceEeSmartId.relyingPartyUuid = "00000000-0000-4000-8000-000000000000";
    g.datasourceEeSmartId.relyingPartyName = "DEMO";
    g.datasourceEeSmartId.datasets = {{.uuid = kDataset, .name = "Smart-ID"}};
    cfg.groups = {g};
  }

  // Builds and starts the processor on the first call and returns the same one afterwards. A test
  // that changes cfg must do so before that call, as the expiry test does with the idle time. The
  // flow is registered before Start.
  TransactionProcessor& Processor() {
    if (processor_) return *processor_;
    TransactionProcessorDeps d = BaseDeps();
    d.Logger = logger_.get();
    // Uses the processor's own decision instead of a fixed answer, so the group's settings above
    // really take part.
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    processor_ = std::make_unique<TransactionProcessor>(std::move(d));
    flowDeps_.Logger = logger_;
    EXPECT_TRUE(processor_
                    ->SetFlow("EE_SMARTID",
                              [this](TransactionProcessor& p, const TransactionPtr& tx) {
                                // The handler reads flowDeps_ through the fixture, so the fixture
                                // must outlive the running flows; the Stop in the destructor sees
                                // to that.
                                processSmartIDTransaction(p, tx, flowDeps_);
                              })
                    .ok());
    processor_->Start(lib::Background());
    return *processor_;
  }

  // A transaction of the desktop with a session opened at the fake, or
  // with `session` (one the fake does not know) when given.
  TransactionPtr NewTx(const std::string& id, const std::string& session = "", const std::string& desktop = kDesktop) {
    smartid::QRCodeData qr;
    if (session.empty()) {
      // A real request to the fake, made with the client the flow itself would use. It shows up in
      // api_.Requests() but not in StatusRequests().
      auto opened = SmartIDClientOf(cfg.groups[0].datasourceEeSmartId).CreateDeviceLinkAuthentication(lib::Background());
      // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
      // opening the transaction is still made, with empty session entries.
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      if (opened.ok()) qr = *opened;
    } else {
      qr = {.SessionID = session, .SessionSecret = "secret", .RPChallenge = "challenge"};
    }
    // The session reaches the flow through these three raw-data entries. The first test checks
    // that the secret and the challenge are gone from the finished document.
    return PutStarted(store, clock,
                      {.id = id, .source = "EE_SMARTID", .desktop = desktop, .group = kGroup, .dataset = kDataset,
                       .raw = {{"smartid_session_id", qr.SessionID},
                               {"smartid_session_secret", qr.SessionSecret},
                               {"smartid_rp_challenge", qr.RPChallenge}}});
  }

  // Counts only the polls: opening a session uses another path, so the count is still 0 after
  // NewTx.
  int StatusRequests() {
    int n = 0;
    for (const auto& r : api_.Requests()) n += r.Target.starts_with("/v3/session/");
    return n;
  }
  // Lets `ticks` ticks pass, each seen to reach its status request.
  void RunTicks(const TransactionPtr& tx, int ticks) {
    // Hands the transaction over once, then drives the poll interval by hand. The ASSERTs below
    // leave only this helper, not the test that called it.
    Processor().ProcessTransaction(tx);
    for (int i = 0; i < ticks; ++i) {
      // The flow must already be sleeping on the fake clock before the clock moves; an advance
      // made earlier would not wake a sleep that starts later.
      ASSERT_TRUE(clock.WaitForSleepers(1)) << "tick " << i;
      // Taken before the advance, since the request may arrive before the wait below starts; a
      // count read afterwards could already include it and the wait would never end well.
      const int before = StatusRequests();
      // Exactly one poll interval, so each round allows one status request.
      clock.Advance(std::chrono::seconds(2));
      ASSERT_TRUE(testutil::WaitUntil([&] { return StatusRequests() > before; })) << "tick " << i;
    }
  }
  std::vector<std::string> Messages() { return notifier.Messages(kDesktop); }
  std::vector<std::string> LogTexts(const TransactionPtr& tx) {
    std::vector<std::string> out;
    for (const auto& l : Snap(tx).TransactionInfo.Log) out.push_back(Text2(l));
    return out;
  }

  static inline Made* tlsCA_ = nullptr;
  static inline Made* server_ = nullptr;
  static inline Made* anchor_ = nullptr;
  static inline Made* person_ = nullptr;
  testutil::TempDir anchors_;
  smartid::testing::FakeSmartID api_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<TransactionProcessor> processor_;
  SmartIDFlowDeps flowDeps_;
};

TEST_F(SmartIDFlowTest, AnOKWithAnEstonianCertificateGoesToTheOperator) {
  auto tx = NewTx("t1");
  // The answer is set before the first tick, so the first status request gets it at once instead
  // of being held.
  api_.Complete({.EndResult = "OK", .Cert = person_});
  RunTicks(tx, 1);
  // Waits for the flow to finish, as RunTicks returns once the request has been seen, which is
  // before the answer has been worked through.
  Processor().Wait();

  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM") << "never completed automatically, although the group allows it";
  EXPECT_EQ(t.TransactionInfo.StatusCheckCount, 1);
  const document::Document& d = t.Document;
  EXPECT_EQ(d.DocumentDetails.DocumentType, "ID");
  EXPECT_EQ(d.DocumentDetails.IssuingCountry, "EST");
  EXPECT_EQ(d.PersonalData.Nationality, "EST");
  // The personal code from the certificate fills both the document number and the personal number.
  EXPECT_EQ(d.DocumentDetails.DocumentNumber, "38001085718");
  EXPECT_EQ(d.PersonalData.PersonalNumber, "38001085718");
  EXPECT_EQ(d.PostProcessing.Age, 0);
  EXPECT_EQ(d.ValidationResults, nullptr);
  ASSERT_TRUE(d.RawData.has_value());
  EXPECT_FALSE(d.RawData->contains("smartid_session_secret")) << "the session's entries are not carried over";
  EXPECT_FALSE(d.RawData->contains("smartid_rp_challenge"));
  EXPECT_EQ(d.RawData->at("identity_type"), "PNO");
  EXPECT_TRUE(d.RawData->contains("captured_at"));
  // The raw entry holds the whole answer as JSON text, so it has to be parsed before its fields
  // can be compared.
  auto raw = json::Parse(d.RawData->at("smartid_response"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->Find("EndResult")->as_string(), "OK");
  EXPECT_EQ(d.AdditionalData.at("smartid_end_result").as_string(), "OK");
  // ElementsAre fixes the complete list, so a second notice to the desktop would fail the test
  // too.
  EXPECT_THAT(Messages(), ElementsAre("Zpracování přijatých dat..."));
  EXPECT_THAT(LogTexts(tx), Contains("Smart-ID result: OK"));
  EXPECT_NE(StoredStatus("t1"), "<none>") << "the result is saved";
}

// Known results get a text and a notice of their own. The made-up "FOO" takes the general branch:
// it is kept as the error code and appended to the general text.
TEST_F(SmartIDFlowTest, EndResultsOtherThanOKFailWithTheirCodeAndNotice) {
  struct Case {
    std::string result, code, text, message;
  };
  const Case cases[] = {
      {"USER_REFUSED", "USER_REFUSED", "User refused the authentication", "Ověření bylo odmítnuto uživatelem"},
      {"WRONG_VC", "WRONG_VC", "Wrong verification code selected", "Byl vybrán nesprávný ověřovací kód"},
      {"TIMEOUT", "TIMEOUT", "Smart-ID session timed out", "Platnost relace Smart-ID vypršela"},
      {"DOCUMENT_UNUSABLE", "DOCUMENT_UNUSABLE", "Document is unusable", "Doklad nelze použít pro Smart-ID ověření"},
      {"FOO", "FOO", "Smart-ID authentication failed: FOO", "Chyba Smart-ID ověření"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    api_.Complete({.EndResult = c.result, .Cert = person_});
    // Each case gets its own transaction and desktop, the first being "t1" on "DESK-t1", because
    // one notifier and one processor serve the whole loop and messages would otherwise pile up
    // across cases.
    const std::string id = "t" + std::to_string(++n);
    auto tx = NewTx(id, "", "DESK-" + id);
    RunTicks(tx, 1);
    Processor().Wait();
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
    EXPECT_EQ(t.TransactionInfo.ErrorCode, c.code);
    EXPECT_EQ(t.TransactionInfo.Error, c.text);
    EXPECT_THAT(notifier.Messages("DESK-" + id), ElementsAre(c.message));
  }
}

TEST_F(SmartIDFlowTest, AnAnswerThatFailsVerificationFailsTheTransaction) {
  auto tx = NewTx("t1");
  // The end result is OK and the certificate is good, but the signature covers other bytes than
  // the client expects, so only the signature check can turn this answer down.
  api_.Complete({.EndResult = "OK", .Cert = person_, .SignedBytes = std::string("other bytes")});
  RunTicks(tx, 1);
  Processor().Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "SMARTID_VERIFICATION_FAILED");
  // Only the prefix is fixed; the reason the client gives follows it.
  EXPECT_THAT(t.TransactionInfo.Error, HasSubstr("Smart-ID response verification failed: "));
  EXPECT_THAT(Messages(), ElementsAre("Chyba Smart-ID ověření"));
  EXPECT_TRUE(t.Document.PersonalData.PersonalNumber.empty()) << "nothing of the answer reaches the document";
}

TEST_F(SmartIDFlowTest, AnUnknownSessionIsRetriedUntilTheTransactionExpires) {
  // Ticks every 2 s, well inside the idle time: only answers count as use.
  cfg.transactionMaxIdleTime = 1;
  auto tx = NewTx("t1", "gone");
  // Thirty ticks of 2 s bring the clock to 60 s, which the idle limit still allows; the next tick,
  // at 62 s, is past it.
  RunTicks(tx, 30);
  // The counter may lag behind the fake, which sees a request before the flow has handled the
  // answer, hence the wait.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Snap(tx).TransactionInfo.StatusCheckCount == 30; }))
      << "one more per request";
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The 31st wake finds the transaction expired and sends no request, which is why the count below
  // is still 30.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Snap(tx).TransactionInfo.Status == "FAILED"; }));
  Processor().Wait();
  std::vector<std::string> messages = Messages();
  // Thirty retry notices, one per failed request, plus the expiry notice at the end.
  ASSERT_EQ(messages.size(), 31u);
  EXPECT_EQ(messages.front(), "Chyba komunikace se Smart-ID, zkouším znovu...");
  EXPECT_EQ(messages.back(), "Platnost transakce Smart-ID vypršela");
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.StatusCheckCount, 30);
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction expired");
  EXPECT_EQ(store.Get("t1"), tx) << "the failure stays for the desktop to fetch";
  EXPECT_THAT(log.text(), HasSubstr("Smart-ID status check error: "));
}

TEST_F(SmartIDFlowTest, StopEndsAHeldStatusRequest) {
  auto tx = NewTx("t1");
  Processor().ProcessTransaction(tx);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(2));
  // No answer was set, so the fake holds the request. Waiting for it makes sure that Stop meets a
  // request in flight and not a sleeping flow.
  ASSERT_TRUE(testutil::WaitUntil([&] { return api_.Held() == 1; }));
  Processor().Stop();  // returns without waiting out the 120 s long poll
  // Stopping is not a failure of the transaction: its status stays as it was and the desktop is
  // told nothing.
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "PROCESSING");
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(SmartIDFlowTest, ACancelledTransactionEndsTheFlow) {
  auto tx = NewTx("t1");
  Processor().ProcessTransaction(tx);
  // Cancelled before the clock moves, so the flow finds the new status when it wakes and ends
  // without asking the service.
  store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.Status = "CANCELED"; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(2));
  Processor().Wait();
  EXPECT_EQ(StatusRequests(), 0);
  EXPECT_THAT(LogTexts(tx), Contains("Transaction was cancelled"));
}

}  // namespace
}  // namespace kestova::server::flows
