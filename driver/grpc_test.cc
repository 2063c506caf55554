// The driver's server link and its Events stream against a small fake
// server on loopback (real gRPC), with a fake clock for every wait.
#include "driver/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "driver/testing/driver_fixture.h"
#include "driver/testing/fake_server.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/text.h"
#include "testutil/wait.h"
#include "x509/test_certs.h"

namespace kestova::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeDriverServer;

// Fixture for one GRPCLink over the driver d_. In place of a scanner, displays and a process exit
// there are recorders: acuant_, shown_ and exitCode_. A test sets the link up with Init, pushes
// JSON through the fake server and then reads the recorders, the log and the server's counters.
class LinkTest : public testing::DriverFixture {
 protected:
  LinkTest() {
    // d_ takes ownership of the recorder, so the raw pointer is taken before the move; it is valid
    // only while d_.acuant still holds this object.
    auto acuant = std::make_unique<testing::RecordingAcuant>();
    acuant_ = acuant.get();
    d_.acuant = std::move(acuant);
    link = std::make_unique<GRPCLink>(d_);
    link->SetExit([this](int code) { exitCode_ = code; });
  }
  // Runs before any member or base is destroyed, so the link goes while shown_, exitCode_ and d_,
  // which it may still use, are alive.
  ~LinkTest() override { link.reset(); }

  lib::Status Init(const std::string& url, bool validate = false) {
    return link->Init({.ServerURL = url, .ValidateCert = validate, .DeviceID = "WS-1"});
  }
  // Displays of the three kinds, one each (two Wacom pads).
  void AddDisplays() {
    // All four write to the same shown_, so one list holds what the displays did; tests tell them
    // apart by the name at the start of each line.
    manager_->SetDevices({
        {"sig", std::make_shared<testing::RecordingDisplay>("signotec", "signotec", &shown_)},
        {"ink", std::make_shared<testing::RecordingDisplay>("eink", "eink", &shown_)},
        {"wac1", std::make_shared<testing::RecordingDisplay>("wacom", "wacom1", &shown_)},
        {"wac2", std::make_shared<testing::RecordingDisplay>("wacom", "wacom2", &shown_)},
    });
  }
  // Pushes `json`, then a heartbeat whose answer shows that `json` was handled.
  void Handle(FakeDriverServer& server, const std::string& json) {
    // Counted before the push: from 1 answer, say, the helper waits for the 2nd. This holds only
    // when no earlier heartbeat is still unanswered and `json` itself draws no answer, so callers
    // first wait for the reply to the stream's opening heartbeat. A failed ASSERT leaves only this
    // helper, hence their ASSERT_NO_FATAL_FAILURE.
    const std::size_t before = server.Received().size();
    ASSERT_TRUE(server.Push(json));
    ASSERT_TRUE(server.Push(R"({"Message":"HEARTBEAT"})"));
    ASSERT_TRUE(server.WaitForReceived(static_cast<int>(before) + 1)) << log_.text();
  }

  testing::RecordingAcuant* acuant_ = nullptr;
  testing::DisplayRecord shown_;
  // -1 means that no exit was asked for, since 0 is a real code. Atomic because a test polls it
  // while the hook can run on another thread.
  std::atomic<int> exitCode_{-1};
  std::unique_ptr<GRPCLink> link;
};

TEST_F(LinkTest, ServerURLsAreCheckedBeforeAnyLink) {
  struct Case {
    std::string url;
    std::string error;  // "" when accepted
  } cases[] = {
      {"HTTPS://127.0.0.1:1", ""},
      {"http://127.0.0.1:1/api?x=1", ""},
      {"", "server URL is not configured"},
      {"h:1", "ServerURL must start with http:// or https://, got: h:1"},
      {"ftp://x", "ServerURL must start with http:// or https://, got: ftp://x"},
      {"://x", "invalid ServerURL: parse \"://x\": missing protocol scheme"},
  };
  // A new link for each URL, so that no case depends on the one before. The test starts no server,
  // so the accepted URLs also show that Init can succeed with nobody answering.
  for (const Case& c : cases) {
    GRPCLink l(d_);
    lib::Status st = l.Init({.ServerURL = c.url, .ValidateCert = false, .DeviceID = "WS-1"});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.url << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), "gRPC connection initialization failed: " + c.error) << c.url;
    }
  }
  // The scheme comes back in lower case, and the target keeps host and port but loses the path: /x
  // is gone.
  auto a = ParseServerURL("HTTPS://kestova.example:8443/x");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Scheme, "https");
  EXPECT_EQ(a->Target, "kestova.example:8443");
}

TEST_F(LinkTest, EveryCallCarriesOnlyTheIdentityAndTheHeartbeatIsAnswered) {
  FakeDriverServer server;
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForReceived(1)) << log_.text();
  EXPECT_EQ(server.Received()[0], R"({"Message":"HEARTBEAT"})");
  const auto md = server.LastMetadata();
  std::map<std::string, std::string> identity;
  // Only the x- keys are the driver's identity; other keys, such as gRPC's own, are left out.
  // Comparing whole maps afterwards makes an extra x- key fail as well as a missing one.
  for (const auto& [k, v] : md) {
    if (lib::StartsWith(k, "x-")) identity[k] = v;
  }
  char host[256] = {};
  ::gethostname(host, sizeof host);
  EXPECT_EQ(identity, (std::map<std::string, std::string>{{"x-app-name", "Kestova-Desktop-Driver"},
                                                          {"x-app-version", "1.0.0"},
                                                          {"x-class", "DRIVER"},
                                                          {"x-device-id", "WS-1"},
                                                          {"x-device-type", "DRIVER"},
                                                          {"x-hostname", lib::AsciiUpper(host)}}));
  EXPECT_EQ(server.getConfigs(), 1);  // at set-up only
  // A lower-case type is not a heartbeat.
  ASSERT_TRUE(server.Push(R"({"Message":"heartbeat"})"));
  // The log line shows that the message was handled, so the count below is read after the point
  // where an answer would have been due.
  ASSERT_TRUE(WaitForLog("Events: unknown message type"));
  EXPECT_EQ(server.Received().size(), 1u);
}

TEST_F(LinkTest, WithoutADeviceIDTheUpperCasedHostNameIsTheLinksID) {
  FakeDriverServer server;
  ASSERT_TRUE(link->Init({.ServerURL = server.URL(), .ValidateCert = false, .DeviceID = ""}).ok());
  ASSERT_TRUE(server.WaitForReceived(1)) << log_.text();
  char host[256] = {};
  ::gethostname(host, sizeof host);
  // The same upper-cased name must come from DeviceID() and go out as x-device-id, because
  // linkEstablished files crash reports under the id the server knows.
  EXPECT_EQ(link->DeviceID(), lib::AsciiUpper(host));
  std::string sent;
  for (const auto& [k, v] : server.LastMetadata()) {
    if (k == "x-device-id") sent = v;
  }
  EXPECT_EQ(sent, lib::AsciiUpper(host));
  EXPECT_THAT(log_.text(), HasSubstr("Could not load machine GUID, using hostname as fallback"));
}

TEST_F(LinkTest, ReaderCallsNeedALinkAndFailOnAClosedOne) {
  // The devices package holds this logger outside the fixture, so it is set back to null at the
  // end of the test.
  devices::SetLogger(d_.log);
  // The readers call through the devices package.
  EXPECT_EQ(devices::SendMRZData("desko", {"L1", "L2"}).message(), "gRPC client is not connected");
  devices::SendStatusMessage("Načítání dokladu...");
  EXPECT_EQ(Count("SendStatusMessage: gRPC client is not connected, skipping"), 1);
  FakeDriverServer server;
  ASSERT_TRUE(Init(server.URL()).ok());
  EXPECT_TRUE(devices::SendMRZData("desko", {"L1", "L2"}).ok()) << log_.text();
  EXPECT_EQ(Count("SendMRZData: MRZ data sent successfully"), 1);
  devices::SendStatusMessage("Načítání dokladu...");
  ASSERT_TRUE(WaitForLog("SendStatusMessage: status message sent"));
  link->Disconnect();
  // Disconnect leaves the link registered with the devices package, so the call reaches the closed
  // channel and gets gRPC's Canceled. Once the link is destroyed, the answer is again the one from
  // before Init.
  EXPECT_EQ(devices::SendMRZData("desko", {"L1"}).message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  link.reset();
  EXPECT_EQ(devices::SendMRZData("desko", {"L1"}).message(), "gRPC client is not connected");
  devices::SetLogger(nullptr);
}

TEST_F(LinkTest, RefusedStreamsBackOffThenForceAReconnect) {
  FakeDriverServer server;
  server.RefuseEvents(true);
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(WaitForLog("Events: failed to create stream, retrying"));
  // Waiting for the sleeper first matters: a clock moved before the link begins its wait would not
  // shorten that wait, and the next attempt might never come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(log_.text(), HasSubstr("retryDelay=1s consecutiveFailures=1"));
  clock_.Advance(1s);
  ASSERT_TRUE(WaitForLog("consecutiveFailures=2"));
  EXPECT_THAT(log_.text(), HasSubstr("retryDelay=2s consecutiveFailures=2"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The attempts fall at 0 s, 1 s and 3 s of fake time. This step reaches 2 s, halfway through the
  // second delay.
  clock_.Advance(1s);
  EXPECT_EQ(server.refusals(), 2);  // still waiting out the 2 s
  clock_.Advance(1s);
  ASSERT_TRUE(WaitForLog("Events: too many consecutive failures, forcing reconnect"));
  ASSERT_TRUE(WaitForLog("Events: forced reconnect successful"));
  // The cycle starts again at once, with a fresh count.
  ASSERT_TRUE(WaitForLog("retryDelay=1s consecutiveFailures=1", 2));
  server.RefuseEvents(false);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(server.WaitForOpens(1));
  ASSERT_TRUE(WaitForLog("Events stream connected successfully"));
}

TEST_F(LinkTest, ASilentStreamIsGivenUpAndReopenedAfterAPause) {
  FakeDriverServer server({.heartbeatOnOpen = false});
  AddDisplays();
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForOpens(1));
  ASSERT_TRUE(WaitForLog("Events stream connected successfully"));
  // A code is shown on the Wacom pads; then nothing comes for a minute.
  ASSERT_TRUE(server.Push(R"({"Message":"QR-SHOW","QRCode":"Q1","Targets":["wacom"]})"));
  ASSERT_TRUE(WaitForLog("Events: QR displayed on Wacom device(s)"));
  // The link records the show only after the pads' line: the watchdog below
  // must find it recorded.
  ASSERT_TRUE(testutil::WaitUntil([&] { return link->displayState().lastCommand == "QR-SHOW"; })) << log_.text();
  shown_.Reset();
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the watchdog
  clock_.Advance(60s);
  EXPECT_EQ(Count("Heartbeat watchdog: no heartbeat"), 0);  // 60 s is not more than 60 s
  // A woken sleeper counts until its thread runs, so the watchdog may not
  // have slept again yet: the clock moves on in its 5 s ticks until it
  // gives up.
  bool closed = false;
  // At most 25 s more of fake time, with up to 2 s of real time after each tick for the watchdog's
  // thread to run. The loop ends once the log line is there, so the clock goes no further than
  // needed.
  for (int tick = 0; tick < 5 && !closed; ++tick) {
    clock_.Advance(5s);
    closed = testutil::WaitUntil([&] { return Count("Heartbeat watchdog: no heartbeat") > 0; }, std::chrono::seconds(2));
  }
  ASSERT_TRUE(WaitForLog("Heartbeat watchdog: no heartbeat received for timeout duration, forcing stream closure"));
  ASSERT_TRUE(WaitForLog("Events stream closed by server"));
  EXPECT_THAT(log_.text(), HasSubstr("Heartbeat watchdog: connection lost while QR was displayed, clearing screens"));
  // Both Wacom pads cleared with the backlight off, once.
  auto lines = shown_.lines();
  // The order of the two pads is not part of the test, hence the sort. The exact list also shows
  // that the Signotec and e-ink displays, which never had the code, are left alone.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("wacom1 backlight off 0", "wacom1 clear", "wacom2 backlight off 0", "wacom2 clear"));
  EXPECT_EQ(server.halfCloses(), 1);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the 1 s pause
  EXPECT_EQ(server.opens(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(server.WaitForOpens(2));
}

TEST_F(LinkTest, ShowAndClearFollowTheTargets) {
  FakeDriverServer server;
  AddDisplays();
  ASSERT_TRUE(Init(server.URL()).ok());
  // Handle counts answers, so the reply to the opening heartbeat must be in before the first step.
  ASSERT_TRUE(server.WaitForReceived(1));
  struct Step {
    std::string json;
    std::vector<std::string> shown;  // sorted
  } steps[] = {
      // No targets: Signotec, then e-ink; never Wacom.
      {R"({"Message":"QR-SHOW","QRCode":"A","Texts":["t1","t2"],"PellionEinkScreenRotation":2})",
       {"eink show A t1|t2 rotation=2", "signotec show A t1|t2 rotation=0"}},
      {R"({"Message":"QR-SHOW","QRCode":"B","Targets":[" EINK ","eink"]})", {"eink show B  rotation=0"}},
      {R"({"Message":"QR-SHOW","QRCode":"","Targets":["wacom"]})", {}},
      {R"({"Message":"QR-SHOW","QRCode":"C","Targets":["signotec"],"SignotecBacklightOnUse":true})",
       {"signotec backlight on 100", "signotec show C  rotation=0"}},
      {R"({"Message":"QR-SHOW","QRCode":"D","Targets":["wacom","fax"],"WacomBacklightOnUse":true,
           "WacomBacklightBrightness":40,"Texts":["x"]})",
       {"wacom1 backlight on 40", "wacom1 show D  rotation=0", "wacom2 backlight on 40", "wacom2 show D  rotation=0"}},
      {R"({"Message":"QR-CLEAR","Targets":["signotec"],"SignotecBacklightOffAfter":true})",
       {"signotec backlight off 0", "signotec clear"}},
      {R"({"Message":"QR-CLEAR","Targets":["wacom"]})", {}},
  };
  // The steps share one link, and the last depends on its history: the Signotec clear before it
  // already counts as the clear, so a second one is skipped although it names Wacom. Among the
  // others, " EINK " and "eink" are trimmed, lower-cased and merged into one show, and the unknown
  // "fax" does not keep the Wacom pads from showing.
  for (const Step& s : steps) {
    shown_.Reset();
    ASSERT_NO_FATAL_FAILURE(Handle(server, s.json));
    auto lines = shown_.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, s.shown) << s.json;
  }
  EXPECT_EQ(Count("Events: QR code is empty for QR-SHOW message"), 1);
  EXPECT_EQ(Count("Events: unknown QR target"), 1);
  EXPECT_EQ(Count("handleClearMessageWithSettings - Message already cleared"), 1);
  EXPECT_EQ(link->displayState().lastCommand, "QR-CLEAR");
}

TEST_F(LinkTest, SeveralTypesInOneMessageRunInOrder) {
  FakeDriverServer server;
  AddDisplays();
  server.SetConfig("{}", "2026-03-02T09:30:00Z");
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForReceived(1));
  // A heartbeat answer, then the clear (the first clear after start runs).
  ASSERT_TRUE(server.Push(R"({"Message":"HEARTBEAT, QR-CLEAR"})"));
  ASSERT_TRUE(server.WaitForReceived(2));
  // Both clears must be over before shown_ is reset, or a late line would end up in the list that
  // is checked for emptiness.
  ASSERT_TRUE(WaitForLog("Events: Signotec screen(s) cleared"));
  ASSERT_TRUE(WaitForLog("Events: eInk screen(s) cleared"));  // the e-ink display is cleared after the pads
  // A configuration notice ends the stream and drops what follows it.
  shown_.Reset();
  ASSERT_TRUE(server.Push(R"({"Message":"NEW-CONFIG-AVAILABLE,QR-SHOW","QRCode":"Z"})"));
  ASSERT_TRUE(WaitForLog("Events: successfully loaded updated config from server"));
  ASSERT_TRUE(WaitForLog("Events stream closed normally, will attempt to reconnect"));
  EXPECT_EQ(server.getConfigs(), 2);
  // Empty for two reasons: QR-SHOW was dropped, and the last command was a clear, so the closing
  // stream had no code to take down.
  EXPECT_THAT(shown_.lines(), IsEmpty());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(server.WaitForOpens(2));
  ASSERT_TRUE(WaitForLog("Events stream connected successfully", 2));
  ASSERT_TRUE(server.WaitForReceived(3));  // the new stream's first heartbeat is answered
  // After a show, the same notice also clears those displays.
  ASSERT_NO_FATAL_FAILURE(Handle(server, R"({"Message":"QR-SHOW","QRCode":"Y","Targets":["eink"]})"));
  shown_.Reset();
  ASSERT_TRUE(server.Push(R"({"Message":"NEW-CONFIG-AVAILABLE"})"));
  ASSERT_TRUE(WaitForLog("Events: connection lost while QR was displayed, clearing screens"));
  // The notice is logged before the clear runs; the reconnect line follows it.
  ASSERT_TRUE(WaitForLog("Events stream closed normally, will attempt to reconnect", 2));
  EXPECT_THAT(shown_.lines(), ElementsAre("eink clear"));
}

TEST_F(LinkTest, ScannerCommandsReachTheScannerAndTouchNoDisplay) {
  FakeDriverServer server;
  AddDisplays();
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForReceived(1));
  ASSERT_NO_FATAL_FAILURE(Handle(server, R"({"Message":"TRANSACTION-CANCEL","TransactionID":"tx-9"})"));
  EXPECT_THAT(acuant_->cancels(), ElementsAre("tx-9"));
  EXPECT_THAT(log_.text(), HasSubstr("Events: cancelled active fullpage scanner"));
  ASSERT_NO_FATAL_FAILURE(Handle(server, R"({"Message":"START-FULLPAGE-SCANNER,QR-SHOW","TransactionID":"tx-10",
      "FullpageScannerProvider":"ACUANT","FullpageScannerHost":"scan.local","FullpageScannerHttpPort":8080,
      "FullpageScannerWsPort":8081,"FullpageScannerAutoTrigger":true,"QRCode":"S","Targets":["eink"]})"));
  // The scan runs as a background task, so the heartbeat's answer does not prove that it was
  // recorded; the cancel above is handled in line and needs no wait.
  ASSERT_TRUE(testutil::WaitUntil([&] { return acuant_->scans().size() == 1; }));
  d_.tasks.Wait();
  const auto scan = acuant_->scans()[0];
  EXPECT_EQ(scan.TransactionID, "tx-10");
  EXPECT_EQ(scan.Provider, "ACUANT");
  EXPECT_EQ(scan.Host, "scan.local");
  EXPECT_EQ(scan.HTTPPort, 8080);
  EXPECT_EQ(scan.WSPort, 8081);
  EXPECT_TRUE(scan.AutoTrigger);
  EXPECT_THAT(shown_.lines(), ElementsAre("eink show S  rotation=0"));  // the next type ran at once
}

TEST_F(LinkTest, QuitDisconnectsAndEndsBeforeTheNextType) {
  FakeDriverServer server;
  AddDisplays();
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForReceived(1));
  ASSERT_TRUE(server.Push(R"({"Message":"QUIT,QR-SHOW","QRCode":"Q"})"));
  // The log is read right after the exit code is seen, without another wait, so the disconnect has
  // to be logged before the exit hook is called.
  ASSERT_TRUE(testutil::WaitUntil([&] { return exitCode_ == 0; })) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Events: received QUIT command from server - terminating application"));
  EXPECT_THAT(log_.text(), HasSubstr("Disconnected from gRPC server"));
  EXPECT_THAT(shown_.lines(), IsEmpty());
  ASSERT_TRUE(testutil::WaitUntil([&] { return link->managersRunning() == 0; }));
}

TEST_F(LinkTest, ADisconnectEndsTheManagerAndANewSetUpKeepsOneStream) {
  FakeDriverServer server;
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForOpens(1));
  link->Disconnect();
  ASSERT_TRUE(WaitForLog("Events: stop signal received"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link->managersRunning() == 0; })) << log_.text();
  EXPECT_EQ(server.opens(), 1);
  ASSERT_TRUE(Init(server.URL()).ok());
  ASSERT_TRUE(server.WaitForOpens(2));
  // WaitForOpens tells what the server saw; the link's own flag can lag behind, and
  // grpcStartEvents goes by an open stream.
  ASSERT_TRUE(testutil::WaitUntil([&] { return link->streamOpen(); }));
  link->grpcStartEvents();  // a stream is open: no second manager
  EXPECT_THAT(log_.text(), HasSubstr("Events stream already running"));
  EXPECT_EQ(link->managersRunning(), 1);
  // Polled, since the server may notice the end of the first stream late.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.openStreams() == 1; }));
}

TEST_F(LinkTest, TheConfigurationIsKeptUntilItsTimeChanges) {
  FakeDriverServer server;
  server.SetConfig(R"({"inputMrz":{"desko":{"enabled":true,"autoTrigger":false},"quendra":{"enabled":false}},
                       "fullpageScanner":{"acuant":{"enabled":true,"host":"","httpPort":0,"wsPort":0}}})",
                   "2026-03-02T09:30:00Z");
  ASSERT_TRUE(Init(server.URL()).ok());
  // "desko-idchrom" takes its answer from the "desko" entry. A device without an entry gets a
  // built-in answer: yes for "wacom", no for "printer".
  EXPECT_TRUE(deviceConfigProvider(d_.driverConfig, "desko-idchrom"));
  EXPECT_FALSE(deviceAutoTriggerProvider(d_.driverConfig, "desko-idchrom"));
  EXPECT_FALSE(deviceConfigProvider(d_.driverConfig, "quendra-swipe"));
  EXPECT_TRUE(deviceConfigProvider(d_.driverConfig, "wacom"));
  EXPECT_FALSE(deviceConfigProvider(d_.driverConfig, "printer"));
  ASSERT_EQ(acuant_->configs().size(), 1u);
  EXPECT_EQ(acuant_->configs()[0].Host, "localhost");
  // Ports of 0 in the text are replaced by the defaults 10300 and 10301.
  EXPECT_EQ(acuant_->configs()[0].HTTPPort, 10300);
  EXPECT_EQ(acuant_->configs()[0].WSPort, 10301);
  EXPECT_EQ(manager_->applied(), 1);
  // The same time with other content: nothing is applied.
  server.SetConfig(R"({"inputMrz":{"desko":{"enabled":false}}})", "2026-03-02T09:30:00Z");
  // A server has to move the time with every change of the text, or drivers keep the old one:
  // desko stays enabled here.
  ASSERT_TRUE(link->grpcGetCurrentConfig("").ok());
  EXPECT_EQ(Count("Driver config unchanged"), 1);
  EXPECT_TRUE(deviceConfigProvider(d_.driverConfig, "desko-idchrom"));
  EXPECT_EQ(manager_->applied(), 1);
  // An empty text does not decode: nothing changes.
  server.SetConfig("", "2026-03-02T10:00:00Z");
  lib::Status st = link->grpcGetCurrentConfig("");
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to unmarshal driver config: "));
  EXPECT_TRUE(deviceConfigProvider(d_.driverConfig, "desko-idchrom"));
  // The time stays with the configuration in use. Had 10:00 been stored, a corrected text under
  // that time would be taken for unchanged and not applied.
  EXPECT_EQ(d_.driverConfig.Get().modifiedAtRaw, "2026-03-02T09:30:00Z");
}

TEST_F(LinkTest, CertificateCheckFollowsValidateCert) {
  const auto key = server::testcerts::NewKey(server::testcerts::KeyType::kEC);
  server::testcerts::CertOptions o;
  // Names that fit the loopback address, so that the refusal further down is about the self-signed
  // certificate and not about its name.
  o.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  o.ext_key_usage = "serverAuth";
  FakeDriverServer server({.certPEM = server::testcerts::CertificatePEM(server::testcerts::SelfSigned(key, o)),
                           .keyPEM = server::testcerts::PKCS8PEM(key)});
  ASSERT_TRUE(Init(server.URL("https"), /*validate=*/false).ok());
  ASSERT_TRUE(server.WaitForReceived(1)) << log_.text();
  EXPECT_TRUE(link->SendMRZData("desko", {"L1"}).ok());
  link->Disconnect();
  // Init succeeds although the handshake will be refused: a certificate that fails the check shows
  // only in the calls.
  ASSERT_TRUE(Init(server.URL("https"), /*validate=*/true).ok());
  // The events manager reconnects a channel whose handshake failed; with it
  // stopped, the call below meets the refused handshake, not a reconnect.
  link->grpcStopEvents();
  ASSERT_TRUE(testutil::WaitUntil([&] { return link->managersRunning() == 0; })) << log_.text();
  lib::Status st = link->SendMRZData("desko", {"L1"});
  EXPECT_THAT(st.message(), HasSubstr("rpc error: code = Unavailable")) << st.message();
  // Still 1, from the first Init: the second one's fetch never reached the server.
  EXPECT_EQ(server.getConfigs(), 1);
  // Only the link whose calls went through says it is connected.
  EXPECT_EQ(Count("Connected to gRPC server successfully"), 1) << log_.text();
}

}  // namespace
}  // namespace kestova::driver
