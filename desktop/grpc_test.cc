// The desktop's server link against fake Desktop servers on loopback, with
// every wait of the link on a fake clock.
#include "desktop/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>

#include "desktop/config.h"
#include "desktop/config_watcher.h"
#include "desktop/testing/fake_server.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "testutil/sanitizers.h"
#include "x509/test_certs.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeDesktopServer;

// Spelled out in full rather than built from EventMessage, so that a renamed or reordered field
// shows up as a difference. The empty StatusMessage is left out of the text, while InitialData is
// written with its empty fields.
constexpr const char* kHeartbeatAnswer =
    R"({"Message":"HEARTBEAT","InitialData":{"transactionId":"","dataSourceId":"","datasetUuid":"","status":"","createdAt":""}})";

class DesktopLinkTest : public testing::DesktopFixture {
 protected:
  // Both ids start out equal. The identity test changes the second one, which is what the server
  // sees as x-device-id.
  DesktopLinkTest() { SetIDs("WS-1", "WS-1"); }
  // The address has to be in the configuration before grpcInit reads it. When this returns, the
  // Events stream may still be opening on the manager's task, so tests that need it wait for
  // streamOpen() or the server's count.
  Link& Connect(const FakeDesktopServer& server) {
    app_.config.Replace(WithServer(server.URL()));
    Link& link = NewLink();
    EXPECT_TRUE(link.grpcInit().ok()) << log_.text();
    return link;
  }
  std::string Metadata(const FakeDesktopServer& server, const std::string& key) {
    auto md = server.LastMetadata();
    auto it = md.find(key);
    return it == md.end() ? "<none>" : it->second;
  }
};

// The link is created but not connected, so each call must return the same message instead of
// reaching for a null client.
TEST_F(DesktopLinkTest, EveryCallBeforeTheFirstConnectFails) {
  Link& link = NewLink();
  // Written out, not taken from the link's own constant, so a change of the text is noticed.
  const std::string want = "gRPC Desktop client is not initialized";
  std::vector<std::pair<const char*, std::string>> results = {
      {"start", link.grpcStartOnlineTransaction("0b7d6a1c-0000-4000-8000-0000000000aa", "", "").message()},
      {"complete", link.grpcCompleteTransaction().message()},
      {"cancel", link.grpcCancelTransaction().message()},
      {"confirm", link.grpcGetTransactionConfirm().error().message()},
      {"export", link.grpcGetTransactionExport().error().message()},
      {"scan", link.grpcGetTransactionScan("front").error().message()},
      {"sources", link.grpcGetDataSources().error().message()},
      {"report", link.grpcGetCzEdokladyQRPrintReport().error().message()},
      {"validTo", link.grpcGetCurrentCzEdokladyQRValidTo().error().message()},
      {"regenerate", link.grpcRegenerateCzEdokladyQR().message()},
      {"config", link.grpcGetCurrentConfig().message()},
  };
  // The name in the output tells which of the calls differs.
  for (const auto& [name, got] : results) EXPECT_EQ(got, want) << name;
}

// Covers an empty address, a wrong scheme, and an upper-case scheme, which is accepted.
TEST_F(DesktopLinkTest, TheServerAddressMustBeHttpOrHttps) {
  Link& link = NewLink();
  EXPECT_EQ(link.grpcConnect().message(), "ServerURL is not configured");
  app_.config.Replace(WithServer("ftp://srv:21"));
  EXPECT_EQ(link.grpcConnect().message(), "ServerURL must start with http:// or https://, got: ftp://srv:21");
  app_.config.Replace(WithServer("HTTPS://srv:51201"));
  // Succeeds although this test runs no server: connecting sets up the channel and does not wait
  // for an answer.
  EXPECT_TRUE(link.grpcConnect().ok());
  EXPECT_THAT(log_.text(), HasSubstr("gRPC: Connecting with TLS (certificate validation disabled)"));
}

// The identity is worked out per call and not once per connection: the second half changes the
// host name and the id on a live link and expects the next call to carry them.
TEST_F(DesktopLinkTest, EveryCallCarriesTheIdentityOfItsMoment) {
  FakeDesktopServer server;
  // An unreadable host name, which has to reach the server as UNKNOWN.
  app_.hostname = [] { return std::optional<std::string>(); };
  Link& link = Connect(server);
  // The Events call carries metadata too. Waiting for it first makes the report call the last one
  // the server has seen.
  ASSERT_TRUE(server.WaitForOpens(1));
  ASSERT_TRUE(link.grpcGetCzEdokladyQRPrintReport().ok());
  EXPECT_EQ(Metadata(server, "x-device-id"), "WS-1");
  EXPECT_EQ(Metadata(server, "x-class"), "DESKTOP");
  EXPECT_EQ(Metadata(server, "x-hostname"), "UNKNOWN");
  EXPECT_EQ(Metadata(server, "x-device-type"), "DESKTOP");
  EXPECT_EQ(Metadata(server, "x-app-name"), "Kestova-Desktop");
  EXPECT_EQ(Metadata(server, "x-app-version"), "1.0.0");

  // Lower case on purpose: the header is expected as PC-12.
  app_.hostname = [] { return std::optional<std::string>("pc-12"); };
  // The longer id, with the host name after a slash, is what turns the device type into
  // TERMINAL_SERVER below.
  SetIDs("WS-1", "WS-1/PC-12");
  ASSERT_TRUE(link.grpcGetCzEdokladyQRPrintReport().ok());
  EXPECT_EQ(Metadata(server, "x-device-id"), "WS-1/PC-12");
  EXPECT_EQ(Metadata(server, "x-hostname"), "PC-12");
  EXPECT_EQ(Metadata(server, "x-device-type"), "TERMINAL_SERVER");
}

TEST_F(DesktopLinkTest, TheHeartbeatIsAnsweredWithTheFixedText) {
  // First the text as built, then, below, the same text as it arrives at the server.
  EXPECT_EQ(heartbeatAnswer(), kHeartbeatAnswer);
  FakeDesktopServer server;
  Connect(server);
  // The answer is sent from the manager's task, so it may arrive after Connect has returned.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !server.Received().empty(); }));
  EXPECT_EQ(server.Received()[0], kHeartbeatAnswer);
}

TEST_F(DesktopLinkTest, ConfirmationAndReportRepliesDecode) {
  FakeDesktopServer server;
  Link& link = Connect(server);
  // A JSON null counts as an empty document, not as an error.
  server.SetConfirm("null");
  auto confirm = link.grpcGetTransactionConfirm();
  ASSERT_TRUE(confirm.ok()) << confirm.error().message();
  // Compared as JSON text, which covers the whole document in one comparison.
  EXPECT_EQ(lib::ToJSON(confirm->Data).value(), lib::ToJSON(document::DocumentConfirm{}).value());
  EXPECT_EQ(confirm->PreviewImages.at("portrait"), "PNG");

  server.SetConfirm(R"({"personalData": {"surname": "ERIKSSON"}})");
  confirm = link.grpcGetTransactionConfirm();
  ASSERT_TRUE(confirm.ok());
  EXPECT_EQ(confirm->Data.PersonalData.Surname, "ERIKSSON");

  // The second argument is the server's own error text. It comes back behind the prefix "server
  // error: ".
  server.SetConfirm("", "Žádná transakce k potvrzení nebyla nalezena");
  EXPECT_EQ(link.grpcGetTransactionConfirm().error().message(),
            "server error: Žádná transakce k potvrzení nebyla nalezena");
  server.SetConfirm("{", "");
  // Only the link's prefix is fixed here. The rest comes from the JSON reader.
  EXPECT_THAT(link.grpcGetTransactionConfirm().error().message(), ::testing::StartsWith("failed to unmarshal confirm data: "));

  server.SetPrintReport(true, "<html>sheet</html>", "");
  EXPECT_EQ(link.grpcGetCzEdokladyQRPrintReport().value(), "<html>sheet</html>");
  // With the success flag false, the server's message becomes the error and no report is returned.
  server.SetPrintReport(false, "", "no print template selected for QR code");
  EXPECT_EQ(link.grpcGetCzEdokladyQRPrintReport().error().message(),
            "server error: no print template selected for QR code");
  // The server answers the calls it does not serve with UNIMPLEMENTED.
  EXPECT_THAT(link.grpcRegenerateCzEdokladyQR().message(),
              HasSubstr("RegenerateCzEdokladyQR call failed: rpc error: code = Unimplemented"));
}

// The list travels as bytes, so protobuf checks no UTF-8 on the way: the
// link's JSON reader is what stands between a malformed byte and the
// operator's list, and it replaces the byte rather than failing the list.
TEST_F(DesktopLinkTest, DataSourcesDecodeAndAMalformedByteIsReplaced) {
  FakeDesktopServer server;
  Link& link = Connect(server);
  // An empty wantName in a row that decodes means that the list itself must be empty, as for "[]"
  // and "null".
  const struct {
    const char* name;
    std::string json;
    std::string wantError;  // empty: decodes
    std::string wantName;   // of the first source
  } cases[] = {
      {"empty list", "[]", "", ""},
      {"null", "null", "", ""},
      {"one source", R"([{"id": "MRZ", "displayName": "Čtečka MRZ", "iconPng": "iVBORw0K",
                          "datasets": [{"uuid": "m-1", "displayName": "Pas", "isVirtualSpecimen": false,
                                        "isDefault": true}]}])",
       "", "Čtečka MRZ"},
      {"malformed byte", "[{\"id\": \"MRZ\", \"displayName\": \"Pas\xff\", \"datasets\": []}]", "",
       "Pas\uFFFD"},
      {"not a list", R"({"id": "MRZ"})", "failed to parse data sources JSON: the text is not a list", ""},
      {"cut short", R"([{"id": "MRZ")", "failed to parse data sources JSON: ", ""},
  };
  // One connection serves every row, so a list that fails to parse must not spoil the calls after
  // it.
  for (const auto& c : cases) {
    server.SetDataSources(c.json);
    auto got = link.grpcGetDataSources();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // A substring match, since "cut short" gives only the link's prefix and leaves the reader's
      // detail open.
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantError)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    if (c.wantName.empty()) {
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].DisplayName, c.wantName) << c.name;
  }
  // Row 2 is "one source". It is fetched again to look at the fields that the loop does not
  // compare, so the index must follow if rows are inserted before it.
  server.SetDataSources(cases[2].json);
  const auto one = link.grpcGetDataSources();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ((*one)[0].Datasets.size(), 1u);
  EXPECT_EQ((*one)[0].Datasets[0].UUID, "m-1");
  EXPECT_TRUE((*one)[0].Datasets[0].IsDefault);
  EXPECT_EQ((*one)[0].IconPNG, "iVBORw0K");
}

// Checks the order in which a fetched configuration takes effect, what of it reaches the log, and
// that a refused one changes nothing.
TEST_F(DesktopLinkTest, AConfigurationIsAppliedInItsOrder) {
  FakeDesktopServer server;
  server.SetConfig(R"({"groupName": "Front desk", "windowsHotkeyEnabled": true, "windowsHotkey": "Ctrl+Shift+K",
    "apiServer": {"enabled": true, "port": 8085, "authPassword": "s3cret",
                  "certificates": [{"pem": "CERT", "key": "PRIVATE-KEY"}]}})");
  std::vector<std::string> applied;  // written on the calling thread only
  // Each hook notes how many tooltip updates the shell has seen so far. That places the update
  // between the two: the hotkey hook sees 0 and the API server hook sees 1.
  app_.hooks.updateHotkeyConfig = [&](bool on, const std::string& key) {
    applied.push_back(lib::Sprintf("hotkey %t %s tooltips=%d", on, key, shell_.tooltips()));
  };
  app_.hooks.apiServerHandler = [&](const clientconfig::JSONAPIServerConfig& api) {
    applied.push_back(lib::Sprintf("api %t %d tooltips=%d", api.Enabled, api.Port, shell_.tooltips()));
  };
  app_.config.Replace(WithServer(server.URL()));
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcGetCurrentConfig().message() == "gRPC Desktop client is not initialized");
  // grpcConnect rather than grpcInit: no Events manager starts, so no other configuration fetch or
  // tooltip update can mix into the counts.
  ASSERT_TRUE(link.grpcConnect().ok());
  ASSERT_TRUE(link.grpcGetCurrentConfig().ok());
  EXPECT_THAT(applied, ::testing::ElementsAre("hotkey true Ctrl+Shift+K tooltips=0", "api true 8085 tooltips=1"));
  // The number of certificates may be logged, but neither the password nor the private key may.
  EXPECT_THAT(log_.text(), HasSubstr("apiServerCertificateCount=1"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("PRIVATE-KEY")));
  // An empty configuration text is refused and leaves the record.
  server.SetConfig("");
  EXPECT_THAT(link.grpcGetCurrentConfig().message(), ::testing::StartsWith("failed to unmarshal desktop config: "));
  // The port of the earlier configuration is still in place after the refused one.
  EXPECT_EQ(app_.groupConfig.Get().APIServer.Port, 8085);
}

// Follows page events through the window's states: no window, a page not ready, a ready page, a
// closing window, and a page that was closed before it became ready.
TEST_F(DesktopLinkTest, PageEventsWaitForThePageAndGoWithTheWindow) {
  FakeDesktopServer server;
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  // The assertion inside leaves only this lambda, not the test.
  auto message = [&](const std::string& text) {
    ASSERT_TRUE(server.Push(lib::Sprintf(R"({"Message": "TRANSACTION-MESSAGE", "StatusMessage": "%s"})", text)));
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) out.push_back(e.data);
    return out;
  };
  message("no window");
  ASSERT_TRUE(WaitForLog("Events: received status message from server"));
  shell_.SetWindow(true);
  message("a");
  message("b");
  // Both events must be in the buffer before the page is marked ready. Otherwise "b" could be sent
  // directly and the flush would go untested.
  ASSERT_TRUE(WaitForLog("Events: buffered event (frontend not ready)", 2));
  EXPECT_THAT(log_.text(), HasSubstr("bufferSize=2"));
  link.markFrontendReady();
  // Sent with the page ready, so it skips the buffer and must still come after the two flushed
  // events.
  message("c");
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.events().size() == 3; }));
  EXPECT_THAT(names(), ::testing::ElementsAre(R"(["a"])", R"(["b"])", R"(["c"])"));

  shell_.SetWindow(true, /*closing=*/true);
  message("closing");
  ASSERT_TRUE(WaitForLog("windowTransactionEvent: window is closing, ignoring event"));
  // The window's close hook: what waits for the next page is dropped.
  link.resetFrontendReady();
  shell_.SetWindow(true);
  message("lost");
  // The count covers the whole log: "a" and "b" made the first two lines, "lost" makes the third.
  ASSERT_TRUE(WaitForLog("Events: buffered event (frontend not ready)", 3));
  link.resetFrontendReady();
  // Ready again, but the reset has emptied the buffer, so nothing is flushed and the count stays
  // at the three events from before.
  link.markFrontendReady();
  EXPECT_EQ(shell_.events().size(), 3u);
  EXPECT_EQ(Count("no window"), 1);  // only the debug line of its arrival
}

// A shutdown followed by a second grpcInit in the same process must not run the check again. The
// second half shows that message types are compared with their case.
TEST_F(DesktopLinkTest, TheCrashReportCheckRunsOncePerProcessAndNamesAreExact) {
  int checks = 0;  // the hook runs on the caller's thread
  app_.hooks.checkAndUploadCrashReports = [&] { ++checks; };
  FakeDesktopServer server;
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  link.grpcShutdown();
  ASSERT_TRUE(link.grpcInit().ok());
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Count("gRPC: Checking for crash reports to upload"), 1);
  ASSERT_TRUE(server.WaitForOpens(2));
  // Tried repeatedly, as the new stream may not take a message yet at the first attempt.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Push(R"({"Message": "heartbeat"})"); }));
  ASSERT_TRUE(WaitForLog("Events: unknown message type"));
  // Lower case is not the HEARTBEAT type, so it lands in the unknown branch, which logs it and
  // keeps the stream.
  EXPECT_THAT(log_.text(), HasSubstr("type=heartbeat"));
}

// Uses the real file and watcher: deleting the file takes the server address away, and writing it
// back restores the link only once the debounce time has passed.
TEST_F(DesktopLinkTest, ARemovedFileDisconnectsAndQuickChangesAreDebounced) {
  FakeDesktopServer server;
  testutil::WriteFile(tmp_.Path("config.json"), lib::Sprintf(R"({"serverUrl": "%s"})", server.URL()));
  ASSERT_TRUE(Load(app_).ok());
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcInit().ok());
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  auto watcher = startConfigWatcher(app_, ctx);
  ASSERT_TRUE(watcher.ok());
  // Moves past the time in which a change is taken for the program's own save.
  clock_.Advance(3s);
  ASSERT_EQ(::unlink(tmp_.Path("config.json").c_str()), 0);
  ASSERT_TRUE(WaitForLog("Server connection parameters changed, reconnecting..."));
  // The reload waits on the fake clock, so time is moved in small steps until it gets there.
  ASSERT_TRUE(AdvanceUntil([&] { return Count("Failed to reconnect after config change") > 0; }, 100ms));
  EXPECT_THAT(log_.text(), HasSubstr("ServerURL is not configured"));
  EXPECT_FALSE(link.connected());
  ASSERT_TRUE(WaitReloadIdle());
  // A change within 1 s of that reload's end is skipped.
  testutil::WriteFile(tmp_.Path("config.json"), lib::Sprintf(R"({"serverUrl": "%s"})", server.URL()));
  ASSERT_TRUE(WaitForLog("Config reload skipped (debouncing)"));
  EXPECT_FALSE(link.connected());
  ASSERT_TRUE(WaitReloadIdle());
  // Takes the clock past the 1 s after the last reload, so that the same text, written once more,
  // is acted on this time.
  clock_.Advance(1s);
  testutil::WriteFile(tmp_.Path("config.json"), lib::Sprintf(R"({"serverUrl": "%s"})", server.URL()));
  ASSERT_TRUE(AdvanceUntil([&] { return Count("Successfully reconnected after config change") > 0; }, 100ms));
  EXPECT_TRUE(link.connected());
  cancel();
}

// Runs the watchdog on the fake clock: the server opens the stream but sends no heartbeat, so the
// watchdog has to close it and the manager has to reopen it after its pause.
TEST_F(DesktopLinkTest, ASilentServerLosesTheStreamAndItIsReopened) {
  FakeDesktopServer server(FakeDesktopServer::Options::Silent());
  Link& link = Connect(server);
  // The opening sets the time of the last heartbeat, right after the stream is held.
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen() && !link.lastHeartbeat().IsZero(); }));
  const lib::Time opened = link.lastHeartbeat();
  // Only the watchdog sleeps until it gives up; the manager's pause after
  // the stream's end must not be moved on here.
  auto fired = [&] { return Count("Heartbeat watchdog: no heartbeat received") > 0; };
  // The clock moves only while something sleeps on it, and the log is looked at before each step.
  // A plain advance of 65 s would let the watchdog see a single late tick instead of its series.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    if (fired()) return true;
    if (clock_.Sleepers() > 0) clock_.Advance(1s);
    return false;
  })) << log_.text();
  const lib::Duration silent = clock_.Now().Sub(opened);
  // Ticks fall every 5 s and the one at 60 s does not yet exceed the timeout, so the closing is
  // expected at 65 s. A last 1 s step may be added before the log line is seen, which gives 66.
  EXPECT_GT(silent, 60s);
  EXPECT_LE(silent, 66s);  // the tick after the 60 s, give or take the last step
  ASSERT_TRUE(WaitForLog("will attempt to reconnect"));
  EXPECT_EQ(server.halfCloses(), 1);
  const lib::Time ended = clock_.Now();
  ASSERT_TRUE(AdvanceUntil([&] { return server.opens() == 2; }, 100ms));
  // The pause is 1 s and the clock moves by 100 ms, so the reopening must show between 1 s and 1.5
  // s. Longer would mean that the back-off had been applied to a stream that did open.
  EXPECT_GE(clock_.Now().Sub(ended), 1s);
  EXPECT_LT(clock_.Now().Sub(ended), 1500ms);
}

// Follows the back-off step by step: 1 s after the first refusal, 2 s after the second, a rebuilt
// connection at the third, and a fourth attempt without a wait.
TEST_F(DesktopLinkTest, ThreeFailedOpeningsRebuildTheConnection) {
  FakeDesktopServer server;
  // Refuses from the start. grpcInit still succeeds, because the stream is opened by the manager
  // and not by the caller.
  server.RefuseEvents(true);
  Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.refusals() == 1; }));
  // The manager must already be asleep when the clock moves. An advance made before its sleep
  // began would not count towards it, and the test would hang.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Count("retryIn=1s consecutiveFailures=1"), 1) << log_.text();
  clock_.Advance(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.refusals() == 2; }));
  ASSERT_TRUE(WaitForLog("retryIn=2s consecutiveFailures=2"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(WaitForLog("Events: too many consecutive failures, forcing reconnect"));
  ASSERT_TRUE(WaitForLog("Events: forced reconnect successful"));
  // The rebuilt connection starts a new cycle at once: the fourth attempt
  // needs no time to pass.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.refusals() == 4; })) << log_.text();
  // The same line for the second time: the delay and the failure count have both started over with
  // the new cycle.
  ASSERT_TRUE(WaitForLog("retryIn=1s consecutiveFailures=1", 2));
}

// After a failed update the old configuration stays, the operator is told and the stream is
// reopened. After a good one the new text is laid over the old record.
TEST_F(DesktopLinkTest, AFailedConfigurationUpdateKeepsTheOldOneAndReopens) {
  FakeDesktopServer server;
  server.SetConfig(R"({"groupName": "Front desk", "closeTransactionOnEsc": true})");
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  EXPECT_EQ(app_.groupConfig.Get().GroupName, "Front desk");
  server.FailConfig(grpc::Status(grpc::StatusCode::INTERNAL, "Error creating JSON"));
  ASSERT_TRUE(server.Push(R"({"Message": "NEW-CONFIG-AVAILABLE"})"));
  ASSERT_TRUE(WaitForLog("Events stream closed normally, will attempt to reconnect"));
  // The fake shell records title and text joined by a bar.
  EXPECT_THAT(shell_.notifications(),
              ::testing::ElementsAre("Konfigurace aktualizována | Na serveru byla aktualizována konfigurace skupiny, "
                                     "ale nepodařilo se ji načíst. Restartujte aplikaci."));
  EXPECT_THAT(log_.text(), HasSubstr("Events: failed to get updated config"));
  EXPECT_EQ(app_.groupConfig.Get().GroupName, "Front desk");
  EXPECT_TRUE(app_.groupConfig.Get().CloseTransactionOnEsc);
  // The link lets go of the stream it half-closed without waiting for the
  // server's end, so the server may count the half-close after that line.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.halfCloses() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Still one opening while the manager is in its pause: the second comes only when the clock
  // moves.
  EXPECT_EQ(server.opens(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(server.WaitForOpens(2));

  // A later update that succeeds is merged over the record.
  server.FailConfig(grpc::Status::OK);
  // Leaves out closeTransactionOnEsc, so the true checked at the end can only come from the first
  // configuration. That is what shows a merge instead of a replacement.
  server.SetConfig(R"({"groupName": "Back office"})");
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Push(R"({"Message": "NEW-CONFIG-AVAILABLE"})"); }));
  ASSERT_TRUE(WaitForLog("Events: successfully loaded updated config from server"));
  EXPECT_EQ(app_.groupConfig.Get().GroupName, "Back office");
  EXPECT_TRUE(app_.groupConfig.Get().CloseTransactionOnEsc);
}

// The shutdown is called from the manager's own task, inside its handler, so this also shows that
// the manager can stop itself and come to an end.
TEST_F(DesktopLinkTest, QuitEndsTheApplication) {
  FakeDesktopServer server;
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  ASSERT_TRUE(server.Push(R"({"Message": "QUIT"})"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.quits() == 1; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.managersRunning() == 0; })) << log_.text();
  EXPECT_FALSE(link.connected());
  EXPECT_THAT(log_.text(), HasSubstr("Events: received QUIT command from server - terminating application"));
  // A single opening: the fired stop keeps the manager from reconnecting after QUIT.
  EXPECT_EQ(server.opens(), 1);
}

TEST_F(DesktopLinkTest, AnOrdinaryQuitLogsNoErrorForItsOwnStream) {
  // The server has not yet answered the half-close when the link's end
  // cancels the stream, as when the program quits at once.
  FakeDesktopServer::Options slow;
  // The server keeps its side open after the half-close, so the stream can end only through the
  // link's cancelling it.
  slow.endOnHalfClose = false;
  FakeDesktopServer server(slow);
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  link.grpcShutdown();
  // The half-close must have arrived before the link goes, so that the order is half-close first
  // and cancel second.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.halfCloses() == 1; }));
  // Destroying the link waits for its managers, so whatever they log about the end is in the log
  // when it is read below.
  app_.link.reset();
  EXPECT_EQ(server.opens(), 1);
  // The empty text stands for any message, so a single ERROR line fails the test.
  EXPECT_FALSE(testutil::LoggedAt(log_.text(), "ERROR", "")) << log_.text();
  EXPECT_FALSE(testutil::LoggedAt(log_.text(), "WARN", "Events stream disconnected")) << log_.text();
}

TEST_F(DesktopLinkTest, AWindowThatCannotBeShownEndsTheStream) {
  FakeDesktopServer server;
  Link& link = Connect(server);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); }));
  // Makes the shell refuse to show the window, with this text as the reason.
  shell_.FailShow("window is closing");
  ASSERT_TRUE(server.Push(R"({"Message": "TRANSACTION-START", "initialData": {"transactionId": "T1"}})"));
  ASSERT_TRUE(WaitForLog("Events stream disconnected, will attempt to reconnect"));
  EXPECT_THAT(log_.text(), HasSubstr("failed to show transaction window: window is closing"));
  // The start data was stored before the window was tried, so it is there despite the failure.
  EXPECT_EQ(app_.startedTransaction.Get().TransactionID, "T1");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  // The failure costs only this stream: one pause later a new one is open.
  ASSERT_TRUE(server.WaitForOpens(2));
}

// A changed address must move the link from the first server to the second, while a change of the
// log level must be applied without touching the connection.
TEST_F(DesktopLinkTest, ANewServerAddressReconnectsAndALogLevelAloneDoesNot) {
  if (testutil::kThreadSanitizer) {
    GTEST_SKIP() << "two gRPC servers in one process: the threads libgrpc starts for the first serve the second's "
                    "calls, a hand-over inside libgrpc that ThreadSanitizer cannot see";
  }
  FakeDesktopServer first, second;
  testutil::WriteFile(tmp_.Path("config.json"), lib::Sprintf(R"({"serverUrl": "%s"})", first.URL()));
  ASSERT_TRUE(Load(app_).ok());
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcInit().ok());
  ASSERT_TRUE(first.WaitForOpens(1));
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  auto watcher = startConfigWatcher(app_, ctx);
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  // A change right after the start is taken for the program's own.
  testutil::WriteFile(tmp_.Path("config.json"), lib::Sprintf(R"({"serverUrl": "%s"})", first.URL()));
  // Waiting for this line makes sure that the early change has been judged before the clock moves
  // on.
  ASSERT_TRUE(WaitForLog("Config watcher: change ignored (too soon after save)"));
  clock_.Advance(3s);

  // The configuration tool's atomic save: a new file renamed over the old.
  auto saveAs = [&](const std::string& text) {
    testutil::WriteFile(tmp_.Path("config.json.tmp"), text);
    ASSERT_EQ(::rename(tmp_.Path("config.json.tmp").c_str(), tmp_.Path("config.json").c_str()), 0);
  };
  saveAs(lib::Sprintf(R"({"serverUrl": "%s", "validateCert": false})", second.URL()));
  ASSERT_TRUE(WaitForLog("Server connection parameters changed, reconnecting..."));
  ASSERT_TRUE(WaitForLog("gRPC: Shutdown completed"));
  // Time stands still between the shutdown and the next advance, so the gap before the new
  // connection can be measured from here.
  const lib::Time down = clock_.Now();
  ASSERT_TRUE(AdvanceUntil([&] { return second.opens() == 1; }, 100ms));
  // The reconnect leaves at least half a second after the shutdown.
  EXPECT_GE(clock_.Now().Sub(down), 500ms);
  ASSERT_TRUE(WaitForLog("Successfully reconnected after config change"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return first.openStreams() == 0; }));
  ASSERT_TRUE(WaitReloadIdle());

  // Clears the debounce time of the previous reload, or the next save would be skipped.
  clock_.Advance(2s);
  // Address and validateCert are the same as before. Only the log level is new.
  saveAs(lib::Sprintf(R"({"serverUrl": "%s", "validateCert": false, "logLevel": "debug"})", second.URL()));
  ASSERT_TRUE(WaitForLog("Configuration reloaded successfully", 2));
  EXPECT_EQ(app_.logLevel.load(), logging::kDebug);
  // The counts still stand at one from the first change: no second reconnect, shutdown or opening
  // came from the log level.
  EXPECT_EQ(Count("Server connection parameters changed"), 1);
  EXPECT_EQ(Count("gRPC: Initiating shutdown"), 1);
  EXPECT_EQ(second.opens(), 1);
  cancel();
}

// One server with a self-signed certificate, reached twice: with validateCert off the calls go
// through, with it on they fail.
TEST_F(DesktopLinkTest, TheCertificateCheckFollowsValidateCert) {
  const auto key = server::testcerts::NewKey(server::testcerts::KeyType::kEC);
  server::testcerts::CertOptions o;
  // The certificate fits the loopback address and server use, so the refusal below is down to its
  // issuer not being among the trusted roots.
  o.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  o.ext_key_usage = "serverAuth";
  FakeDesktopServer::Options tls;
  tls.certPEM = server::testcerts::CertificatePEM(server::testcerts::SelfSigned(key, o));
  tls.keyPEM = server::testcerts::PKCS8PEM(key);
  FakeDesktopServer server(tls);
  app_.config.Replace(WithServer(server.URL("https"), /*validateCert=*/false));
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcInit().ok());
  EXPECT_EQ(server.getConfigs(), 1) << log_.text();
  ASSERT_TRUE(link.grpcGetCzEdokladyQRPrintReport().ok());
  link.grpcShutdown();

  app_.config.Replace(WithServer(server.URL("https"), /*validateCert=*/true));
  // Connecting still succeeds, because the handshake has not happened yet. The certificate is
  // judged when the first call needs the channel.
  ASSERT_TRUE(link.grpcConnect().ok());
  EXPECT_THAT(log_.text(), HasSubstr("gRPC: Connecting with TLS (certificate validation enabled)"));
  lib::Status st = link.grpcGetCzEdokladyQRPrintReport().status();
  EXPECT_THAT(st.message(), HasSubstr("GetCzEdokladyQRPrintReport call failed: rpc error: code = Unavailable"));
  // Still the one fetch from grpcInit: nothing reached the server over the checked connection.
  EXPECT_EQ(server.getConfigs(), 1);
}

}  // namespace
}  // namespace kestova::desktop
