// The eDoklady flow on a real processor with a fake clock, against the
// loopback fake of the eDoklady API with scripted presentation states.
#include "server/identity/flows/edoklady_flow.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/testing/certs.h"
#include "server/identity/edoklady/testing/fake_edoklady.h"
#include "server/identity/edoklady/virtual_service.h"
#include "server/transactions/processor_test_fixture.h"
#include "testutil/port.h"
#include "testutil/wait.h"

namespace kestova::server::flows {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace edoklady::testing;

// Drives the flow tick by tick and checks what it leaves behind. A test sets up the group and the
// API's answers, NewTx stores a record, and RunTicks moves the fake clock once the flow sleeps, so
// one advance gives one poll. Finish then waits for the flow to end before the snapshot, desktop
// messages, log and API requests are compared. The processor is built on the first call of
// Processor(), so whatever it copies, such as formatName, has to be set before that.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-0000000000e1";
constexpr char kDataset[] = "6f1c2b7e-0000-4000-8000-0000000000d1";
constexpr char kDesktop[] = "DESK-1";

// Lies before 1 May, so someone born on 1990-05-01 is still 35 and not 36, which a plain
// difference of years would give.
lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 0); }

// The text of a log line is its third part: "a | b | c" gives "c". A line with fewer than three
// parts gives an empty string, which then simply fails to match.
std::string Text(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  return parts.size() >= 3 ? parts[2] : "";
}

class EDokladyFlowTest : public testing_util::FlowFixture {
 protected:
  // The test CA issues both certificates, so server and client can verify each other over TLS. The
  // client's settings name the fake's endpoint and take this CA as root.
  EDokladyFlowTest()
      : FlowFixture(Start0()),
        ca_(Issue("eDoklady Test CA", Role::kCA, nullptr)),
        server_(Issue("127.0.0.1", Role::kServer, &ca_)),
        client_(Issue("counter-client", Role::kClient, &ca_)),
        api_({.CertPEM = server_.certPEM, .KeyPEM = server_.keyPEM, .ClientCAPEM = ca_.certPEM}),
        signer_(SignerOf(client_, ca_)) {
    // Keeps a proxy set in the environment from catching the loopback requests.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The client and the flow's dependencies share ownership of the logger, so it leaves the
    // fixture's holder for a shared pointer.
    logger_ = std::shared_ptr<logging::Logger>(std::move(log.logger));
    log.logger = nullptr;
    edoklady::SetLogger(logger_);
    edoklady::SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM});
  }
  // The processor stops first, so no running flow still uses the client while its logger and
  // settings are reset. Those are not part of the fixture and would otherwise carry over into the
  // next test.
  ~EDokladyFlowTest() override {
    if (processor_) processor_->Stop();
    edoklady::SetLogger(nullptr);
    edoklady::SetSettings({});
  }

  void SetUp() override {
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    // Fills the timeouts and intervals that a test does not set itself.
    cfg.FillNumericDefaults();
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Front desk";
    tCZDataset ds;
    ds.uuid = kDataset;
    ds.name = "Občanka";
    ds.fields = {{"familyName", 2}, {"birthDate", 1}};
    g.datasourceCzEdoklady.datasets = {ds};
    cfg.groups = {g};
  }

  // Refers to the live configuration, so a test can switch options on before the flow reads them.
  tConfigGroup& Group() { return cfg.groups[0]; }

  // The processor with the flow installed, started.
  TransactionProcessor& Processor() {
    // Later calls return the same processor, which lets the table tests run several transactions
    // through one instance.
    if (processor_) return *processor_;
    TransactionProcessorDeps d = BaseDeps();
    d.Logger = logger_.get();
    d.FormatName = formatName;
    // Stands in for the real generator: it notes the requested type and leaves a surname by which
    // the test can tell that it ran.
    d.GenerateSpecimenDocument = [this](TransactionProcessor& p, const TransactionPtr& tx, const SpecimenRequest& r) {
      specimenType = r.DocumentType;
      p.store().Mutate(tx, [](document::Transaction& t) { t.Document.PersonalData.Surname = "Vzorová"; });
      return lib::Status();
    };
    processor_ = std::make_unique<TransactionProcessor>(std::move(d));
    EDokladyFlowDeps e;
    e.Logger = logger_;
    e.SignerForGroup = [this](const tConfigGroup&) -> lib::Result<TLSCertificateSigner> {
      // Read at each call through `this`, so a test can turn the failure on and off while the
      // processor is running.
      if (!signerError.empty()) return lib::Error(signerError);
      return signer_.signer;
    };
    flowDeps_ = e;
    // Installed before the start, so that no transaction can be taken up without its flow.
    EXPECT_TRUE(processor_
                    ->SetFlow("CZ_EDOKLADY",
                              [this](TransactionProcessor& p, const TransactionPtr& tx) {
                                processEDokladyTransaction(p, tx, flowDeps_);
                              })
                    .ok());
    processor_->Start(lib::Background());
    return *processor_;
  }

  // A transaction of the desktop whose presentation at the API is `backend`.
  TransactionPtr NewTx(const std::string& id, const std::string& backend) {
    auto tx = std::make_shared<document::Transaction>();
    document::TransactionInfo& i = tx->TransactionInfo;
    i.ID = id;
    i.Status = "PROCESSING";
    i.DataSourceType = "CZ_EDOKLADY";
    i.DeviceID = kDesktop;
    i.DeviceHostname = "PC-1";
    i.DeviceType = "DESKTOP";
    i.GroupUUID = kGroup;
    i.DatasetUUID = kDataset;
    // Both times come from the fake clock, so the idle time counts from zero at creation.
    i.CreatedAt = clock.Now();
    i.LastUsage = clock.Now();
    tx->Document.EnsureRawData();
    // An empty `backend` leaves the key out altogether, as in a transaction without a
    // presentation.
    if (!backend.empty()) (*tx->Document.RawData)["edoklady_backend_id"] = backend;
    store.Set(id, tx);
    return tx;
  }

  // Starts the flow and lets `ticks` ticks pass, each once the flow waits
  // for it, and each seen to reach its poll.
  void RunTicks(const TransactionPtr& tx, int ticks) {
    Processor().ProcessTransaction(tx);
    for (int i = 0; i < ticks; ++i) {
      // An advance made before the flow sleeps would not wake it, and the tick would be missed.
      ASSERT_TRUE(clock.WaitForSleepers(1)) << "tick " << i;
      clock.Advance(std::chrono::seconds(2));
      // The entry is written before the request goes out, so this shows that the poll has begun,
      // not that it has ended. Tests go on with Finish or another wait for the sleeper before they
      // look at results.
      ASSERT_TRUE(testutil::WaitUntil([&] { return Polls(tx) == i + 1; })) << "tick " << i;
    }
  }
  // The polls the flow began.
  int Polls(const TransactionPtr& tx) {
    int n = 0;
    // The comparison adds 1 for a matching entry and 0 for others.
    for (const auto& l : Snap(tx).TransactionInfo.Log) n += testing_util::Category(l) == "API_CALL";
    return n;
  }
  // Meant for flows that come to an end by themselves; one that keeps polling has to be stopped
  // instead.
  void Finish() { Processor().Wait(); }

  std::vector<std::string> Messages() { return notifier.Messages(kDesktop); }
  // Counts the requests that arrived at the fake, whereas Polls counts the attempts in the log. A
  // poll that cannot connect shows up in Polls alone.
  std::size_t PollsOf(const std::string& backend) {
    std::size_t n = 0;
    for (const auto& r : api_.Requests())
      if (r.Target == "/integration/presentation/server/transactions/" + backend) ++n;
    return n;
  }
  std::vector<std::string> LogTexts(const TransactionPtr& tx) {
    std::vector<std::string> out;
    for (const auto& l : Snap(tx).TransactionInfo.Log) out.push_back(Text(l));
    return out;
  }

  // Members are initialised in this order, not in that of the constructor's list: the CA has to
  // exist before the certificates it issues, and these before the API and the signer that use
  // them.
  Issued ca_, server_, client_;
  FakeEDoklady api_;
  CountingSigner signer_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<TransactionProcessor> processor_;
  // A member because a running flow keeps a reference to it between ticks.
  EDokladyFlowDeps flowDeps_;
  std::string signerError;
  std::string specimenType;
  // The brackets make a formatted name recognisable: "JANA" becomes "<JANA>", which no rule for
  // capital letters would produce.
  NameFormatter formatName = [](std::string_view n, std::string_view) { return "<" + std::string(n) + ">"; };
};

// Has no answer for 21 years, so the test can see that a missing answer leaves its flag alone.
const std::vector<std::string> kJana = {
    CredentialJSON("family_name", "NOVÁKOVÁ"), CredentialJSON("given_name", "JANA"),
    CredentialJSON("birth_date", "1990-05-01"), CredentialJSON("birth_place", "PRAHA"),
    CredentialJSON("resident_address", "NA PŘÍKOPĚ 1, PRAHA"), CredentialJSON("nationality", "CZE"),
    CredentialJSON("document_number", "123456789"), CredentialJSON("portrait", "iVBORw0KGgo="),
    CredentialJSON("signature_usual_mark", "c2ln"), CredentialJSON("age_over_18", "true")};

TEST_F(EDokladyFlowTest, PollsUntilTheResponseAndHandsItToTheOperator) {
  Group().datasourceCzEdoklady.heuristicNameFormatting = true;
  Group().datasourceCzEdoklady.heuristicAddressFormatting = true;
  api_.SetTransaction("tx-1", "OPEN", ResultJSON({kJana}));
  // One state for each of the four ticks. The wait appears twice but its message is expected once,
  // as the flow announces only the change into it.
  api_.ScriptStates("tx-1", {"OPEN", "WAITING_FOR_RESPONSE", "WAITING_FOR_RESPONSE", "RESPONSE_RECEIVED"});
  auto tx = NewTx("t1", "tx-1");
  RunTicks(tx, 4);
  Finish();

  EXPECT_THAT(Messages(), ElementsAre("Čekání na potvrzení v aplikaci eDoklady...", "Zpracování přijatých dat..."));
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_THAT(LogTexts(tx), Contains("Received 1 result(s)"));
  EXPECT_THAT(LogTexts(tx), Contains("eDoklady processor started"));
  const document::Document& d = t.Document;
  EXPECT_EQ(d.PersonalData.Surname, "<NOVÁKOVÁ>") << "names go through the formatter";
  EXPECT_EQ(d.PersonalData.GivenNames, "<JANA>");
  // Shows that places take another way than names: the city formatter of the heuristics and not
  // the bracketing one.
  EXPECT_EQ(d.PersonalData.PlaceOfBirth, "Praha");
  EXPECT_EQ(d.PersonalData.Address.Raw, "NA PŘÍKOPĚ 1, PRAHA") << "the raw address stays as delivered";
  EXPECT_EQ(d.DocumentDetails.DocumentType, "ID");
  EXPECT_EQ(d.DocumentDetails.IssuingCountry, "CZE");
  EXPECT_EQ(d.DocumentDetails.DocumentNumber, "123456789");
  // From 1990-05-01 to 2026-03-14 the 36th birthday is still to come.
  EXPECT_EQ(d.PostProcessing.Age, 35);
  EXPECT_TRUE(d.PostProcessing.AgeOver18);
  EXPECT_FALSE(d.PostProcessing.AgeOver21) << "not delivered: unchanged";
  // The mapping adds its own entries to RawData and must not drop those from the start.
  EXPECT_EQ(d.RawData->at("edoklady_backend_id"), "tx-1");
  // Can be compared exactly because the clock has not moved since the last tick.
  EXPECT_EQ(d.RawData->at("capturedAt"), lib::FormatRFC3339(clock.Now().Local()));
  EXPECT_EQ(d.AdditionalData.at("edoklady_document_name").as_string(), "org.iso.18013.5.1.CZ.mID");
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
}

// Covers both ways through DataURL. The kept URLs name types opposite to the default prefixes, so
// a prefix added or replaced by mistake would show.
TEST_F(EDokladyFlowTest, OnlyTheFirstDocumentIsMappedAndImagesBecomeDataURLs) {
  struct Case {
    const char* name;
    std::string portrait, signature;
    std::string wantPortrait, wantSignature;
  } cases[] = {
      {"bare values", "iVBORw0KGgo=", "c2ln", "data:image/jpeg;base64,iVBORw0KGgo=", "data:image/png;base64,c2ln"},
      {"data URLs kept", "data:image/png;base64,AAAA", "data:image/jpeg;base64,BBBB", "data:image/png;base64,AAAA",
       "data:image/jpeg;base64,BBBB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string backend = lib::Sprintf("tx-%d", ++n);
    // The second document differs in its surname, which must not appear in the record although the
    // log counts two results.
    api_.SetTransaction(backend, "RESPONSE_RECEIVED",
                        ResultJSON({{CredentialJSON("family_name", "PRVNÍ"), CredentialJSON("portrait", c.portrait),
                                 CredentialJSON("signature_usual_mark", c.signature)},
                                {CredentialJSON("family_name", "DRUHÝ")}}));
    auto tx = NewTx("t" + backend, backend);
    RunTicks(tx, 1);
    Finish();
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.Document.BiometricData.PortraitPhoto, c.wantPortrait);
    EXPECT_EQ(t.Document.BiometricData.Signature, c.wantSignature);
    EXPECT_EQ(t.Document.PersonalData.Surname, "PRVNÍ");
    auto raw = json::Parse(t.Document.RawData->at("edoklady_response"));
    ASSERT_TRUE(raw.ok());
    std::vector<std::string> keys;
    for (const auto& [k, _] : raw->as_object()) keys.push_back(k);
    // The stored response holds a key for each field of the result, delivered or not; a missing
    // age answer appears as null instead of being left out.
    EXPECT_EQ(keys.size(), 24u);
    EXPECT_EQ(raw->Find("FamilyName")->as_string(), "PRVNÍ");
    EXPECT_TRUE(raw->Find("Age18")->is_null());
    EXPECT_THAT(LogTexts(tx), Contains("Received 2 result(s)"));
  }
}

// Each state ends the flow on its first poll. The response cases cover both halves of the check: a
// result status other than success, and a success with no documents.
TEST_F(EDokladyFlowTest, EndStatesAndBackendErrorsFailWithTheirCodes) {
  struct Case {
    const char* state;
    std::string result;
    std::string code, text;
    std::vector<std::string> messages;
  } cases[] = {
      {"FAILED", "", "FAILED", "Transaction: FAILED", {"Ověření eDoklady selhalo"}},
      {"TIMEOUT", "", "TIMEOUT", "Transaction: TIMEOUT", {"Platnost relace eDoklady vypršela"}},
      {"CANCELED", "", "CANCELED", "Transaction: CANCELED", {"Ověření eDoklady bylo zrušeno"}},
      {"UNFINISHED", "", "UNFINISHED", "Transaction: UNFINISHED", {"Ověření eDoklady nebylo dokončeno"}},
      {"FINISHED", "", "FINISHED", "Transaction: FINISHED", {}},
      {"RESPONSE_RECEIVED", ResultJSON({kJana}, "FAILURE"), "BACKEND_FAILED", "Transaction failed or canceled",
       {"Ověření eDoklady selhalo nebo bylo zrušeno"}},
      {"RESPONSE_RECEIVED", ResultJSON({}), "BACKEND_FAILED", "Transaction failed or canceled",
       {"Ověření eDoklady selhalo nebo bylo zrušeno"}},
      {"unknown at the API", "", "NOT_FOUND", "Transaction not found on backend",
       {"Transakce nebyla nalezena na serveru eDoklady"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string backend = lib::Sprintf("tx-%d", ++n);
    const bool known = std::string(c.state) != "unknown at the API";
    // A backend id that is not registered makes the fake answer as for an unknown transaction,
    // which leads to NOT_FOUND.
    if (known) api_.SetTransaction(backend, c.state, c.result);
    const std::string id = "t" + backend;
    auto tx = NewTx(id, backend);
    // The notifier collects messages across all cases, so the earlier ones are cut off below: the
    // second case starts with `before` at 1 and compares only what came after.
    const std::size_t before = Messages().size();
    RunTicks(tx, 1);
    Finish();
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
    EXPECT_EQ(t.TransactionInfo.ErrorCode, c.code);
    EXPECT_EQ(t.TransactionInfo.Error, c.text);
    std::vector<std::string> got = Messages();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(got, c.messages);
  }
}

TEST_F(EDokladyFlowTest, AnUnreachableAPIRetriesUntilTheTransactionExpiresAndTheFailureStays) {
  // A port on which nothing listens, so the connection itself fails rather than getting an error
  // answer.
  const int port = testutil::FreePort();
  ASSERT_NE(port, 0);
  edoklady::SetSettings({.Endpoint = lib::Sprintf("https://127.0.0.1:%d", port), .RootsPEM = ca_.certPEM});
  auto tx = NewTx("t1", "tx-1");
  RunTicks(tx, 3);
  // Each failed poll leaves the last use where it was; the next tick lies
  // past the idle time.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The three failed polls used 6 seconds and did not renew the last use, so the record has now
  // been idle for 15 minutes and 6 seconds.
  clock.Advance(std::chrono::minutes(15));
  Finish();
  // Three errors for three polls and then the expiry: the last tick ends the flow without trying
  // the API again.
  EXPECT_THAT(Messages(), ElementsAre("Chyba komunikace se službou eDoklady, zkouším znovu...",
                                      "Chyba komunikace se službou eDoklady, zkouším znovu...",
                                      "Chyba komunikace se službou eDoklady, zkouším znovu...",
                                      "Platnost transakce eDoklady vypršela"));
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction expired");
  EXPECT_EQ(store.Get("t1"), tx) << "the failure stays for the desktop to fetch";
  EXPECT_THAT(LogTexts(tx), Contains(HasSubstr("Backend API error: ")));
}

TEST_F(EDokladyFlowTest, APollPastItsDeadlineIsRetried) {
  // Replaces the default timeout, so the silent API is given up sooner.
  cfg.timeouts.transactionPollSeconds = 1;
  api_.SetTransaction("tx-1", "OPEN", "");
  api_.Silence();
  auto tx = NewTx("t1", "tx-1");
  RunTicks(tx, 1);
  // A flow that sleeps again has finished handling the failed poll, so messages and log are
  // complete here.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the flow goes on after the time-out";
  EXPECT_THAT(Messages(), ElementsAre("Služba eDoklady neodpovídá, zkouším znovu..."));
  EXPECT_THAT(LogTexts(tx), Contains("Backend API timeout after 10 seconds"));
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "PROCESSING");
  // The flow would go on polling, so it is stopped instead of awaited; the requests held by the
  // fake are released after that.
  Processor().Stop();
  api_.ReleaseStalls();
}

TEST_F(EDokladyFlowTest, ADesktopCancelEndsTheFlowWithoutAnotherCall) {
  // With the code shown on the e-ink display, the end of the flow has to clear it, which gives the
  // driver event checked below.
  Group().peripherals.showQrOnEInk = true;
  api_.SetTransaction("tx-1", "WAITING_FOR_RESPONSE", "");
  auto tx = NewTx("t1", "tx-1");
  RunTicks(tx, 1);
  // Waits until the first poll is fully handled, so the cancel falls between two ticks and cannot
  // meet a request under way.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(PollsOf("tx-1"), 1u);
  // Written straight into the store, as a change from outside the flow; the next tick has to
  // notice it before it polls.
  store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.Status = "CANCELED"; });
  clock.Advance(std::chrono::seconds(2));
  Finish();
  EXPECT_EQ(PollsOf("tx-1"), 1u);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CANCELED");
  ASSERT_EQ(notifier.DriverEvents().size(), 1u);
  EXPECT_EQ(notifier.DriverEvents()[0].value, "QR-CLEAR");
}

TEST_F(EDokladyFlowTest, StartChecksFailBeforeAnyCall) {
  struct Case {
    const char* name;
    std::function<void(TransactionPtr&)> prepare;
    std::string code, text;
  } cases[] = {
      {"unknown group",
       [](TransactionPtr& tx) { tx->TransactionInfo.GroupUUID = "6f1c2b7e-0000-4000-8000-000000000099"; },
       "CONFIG_ERROR", "Group not found: "},
      {"unknown dataset",
       [](TransactionPtr& tx) { tx->TransactionInfo.DatasetUUID = "6f1c2b7e-0000-4000-8000-000000000098"; },
       "CONFIG_ERROR", "Dataset not found in group"},
      {"no certificate", [this](TransactionPtr&) { signerError = "group \"x\" has no certificate configured"; },
       "SIGNER_ERROR", "Failed to create signer: group \"x\" has no certificate configured"},
      {"no backend id", [](TransactionPtr& tx) { tx->Document.RawData->erase("edoklady_backend_id"); },
       "CONFIG_ERROR", "Missing backend transaction ID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate case sets this error, and the case after it must get past the signer to
    // reach the check of the backend id.
    signerError.clear();
    auto tx = NewTx(lib::Sprintf("t%d", ++n), "tx-1");
    // The store holds the same record, so changes made here are seen by the flow that starts next.
    c.prepare(tx);
    // No ticks are needed, because these checks end the flow before its polling frame starts.
    Processor().ProcessTransaction(tx);
    Finish();
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.ErrorCode, c.code);
    EXPECT_THAT(t.TransactionInfo.Error, HasSubstr(c.text));
  }
  // Checked once after the loop, so it covers all four cases together.
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

TEST_F(EDokladyFlowTest, ASpecimenNeverReachesTheAPI) {
  // Without a delay the specimen is ready at once and the test need not move the clock.
  cfg.delays.specimenGenerationSeconds = 0;
  // The empty backend id shows that a specimen leaves the flow before that check; otherwise it
  // would fail with CONFIG_ERROR.
  auto tx = NewTx("SPECIMEN-1", "");
  tx->TransactionInfo.IsSpecimen = true;
  Processor().ProcessTransaction(tx);
  Finish();
  EXPECT_EQ(specimenType, "ID-CZ");
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(Snap(tx).Document.PersonalData.Surname, "Vzorová");
  EXPECT_THAT(api_.Requests(), IsEmpty());
  EXPECT_THAT(Messages(), IsEmpty());
}

}  // namespace
}  // namespace kestova::server::flows
