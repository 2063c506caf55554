// The program wired as Kestova-Server wires it: a login with the initial
// password, a page's WebSocket that hears of an outside edit of
// "config.json", a support login with the provisioned secret, and the
// installation's Smart-ID endpoints handed to the Smart-ID client.
#include "server/program/wire_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <thread>

#include "lib/fs.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/http/router/router.h"
#include "server/core/platform/secrets/installation_settings.h"
#include "server/core/admin/sessions/sessions_test_util.h"
#include "server/core/admin/supportlogin/supportlogin_test_util.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/identity/smartid/client.h"
#include "server/program/wire_http.h"
#include "server/program/wire_operations.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using sessions_testing::CookieOf;
using sessions_testing::Exchange;
using sessions_testing::LoginBody;
using testing::Reply;

// The same text goes into the environment and into the password computed near the end, so the
// support login succeeds only if the secret made it through the whole wiring.
constexpr char kSecretHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using testutil::WaitUntil;
// The program starts its parts on their own tasks.
constexpr std::chrono::seconds kStartWait(20);

// One program and one fake clock serve all the steps, so their order matters: the expected
// timestamps are the start time of 08:30:00 plus the three seconds advanced midway.
TEST(WireSessionsTest, LoginWebSocketNotificationsAndSupportLoginInTheProgram) {
  testutil::TempDir dir;
  auto startup = testutil::CapturedLogger::New();
  // Set before provisioning, which is handed AppLogger().
  SetAppLogger(std::shared_ptr<logging::Logger>(std::move(startup.logger)));

  auto components = std::make_shared<Subsystems>();
  WireHTTP(*components);
  WireOperations(*components);
  WireSessions(*components);

  // As the entry does, before the program runs.
  ASSERT_EQ(setenv("KESTOVA_SUPPORT_SECRET", kSecretHex, 1), 0);
  // Uses the directory the program later gets as its DataDir, so both work on the same
  // installation.
  auto settings = InstallationSettings::LoadOrCreate(dir.path(), false);
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE(components->supportLogin->ProvisionSupportSecret(*settings, AppLogger()).ok());
  // The secret has been stored in the process by now, so the program runs without the variable,
  // and later tests do not inherit it.
  unsetenv("KESTOVA_SUPPORT_SECRET");
  // A secret taken from the environment must not end up in the installation's file on disk.
  EXPECT_THAT(testutil::ReadFile(dir.Path("installation.json")), ::testing::Not(HasSubstr("supportSecret")));

  // A login stored under its plain id by an earlier version of the server.
  {
    // Opened before the program exists and closed again at the end of this block, so the program
    // finds the record already there when it opens the same file.
    tSystemDatabase earlier(dir.Path("system.db"));
    ASSERT_TRUE(earlier.Open(std::chrono::seconds(5)).ok());
    lib::Status put = earlier.updateOperation([](WriteTxn& txn) -> lib::Status {
      auto bucket = getBucket(txn, kSessionsBucket);
      if (!bucket.ok()) return bucket.error();
      // The record expires on 9 June and the clock stands at 2 June, so it is still valid. If it
      // is dropped, the cause is its plain-id key and not its age.
      return bucket->Put("0badc0de-0000-4000-8000-000000000000",
                         R"({"id":"0badc0de-0000-4000-8000-000000000000","data":{"user":"admin"},)"
                         R"("created_at":"2025-06-02T08:00:00+02:00","expires_at":"2025-06-09T08:00:00+02:00"})");
    });
    ASSERT_TRUE(put.ok()) << put.message();
    earlier.CloseFinal();
  }

  tConfig cfg;
  // DateLocal has to resolve to an offset of +02:00 for the timestamps expected below to match.
  // The clock and the configuration are declared before the program, which holds pointers to them,
  // and so are destroyed after it.
  lib::FakeClock clock(lib::Time::DateLocal(2025, 6, 2, 8, 30, 0));
  ProgramOptions po;
  po.DataDir = dir.path();
  po.Config = &cfg;
  po.Components = components;
  po.Clock = &clock;
  po.InitialPasswordHash = *HashPassword(sessions_testing::kInitialPassword, 4);
  po.SmartIDDemoEndpoint = "https://sid-demo.test";
  po.SmartIDProductionEndpoint = "https://sid.test";
  int exit_code = -1;
  // Records the code instead of ending the test process. The value -1 checked after the start-up
  // means that no exit was asked for.
  po.Exit = [&exit_code](int code) { exit_code = code; };
  program prog(std::move(po));
  ASSERT_TRUE(prog.Start().ok());
  const std::string app_log = dir.Path("logs/application.log");
  // Start returns before the parts are up, so the log file is read again and again until the final
  // start-up line appears; the checks after it rely on that. On a timeout the whole log is
  // printed.
  ASSERT_TRUE(WaitUntil([&] {
    return testutil::ReadFile(app_log).find("All server components started successfully") != std::string::npos;
  }, kStartWait)) << testutil::ReadFile(app_log);
  EXPECT_EQ(exit_code, -1);
  EXPECT_THAT(testutil::ReadFile(app_log), HasSubstr("Support login system initialized"));
  EXPECT_THAT(testutil::ReadFile(app_log), HasSubstr("WebSocket hub initialized"));
  // The options name only the hosts; the path is added by the client and differs between the two
  // environments.
  EXPECT_EQ(smartid::BaseURLFor("DEMO"), "https://sid-demo.test/smart-id-rp/v3");
  EXPECT_EQ(smartid::BaseURLFor("PRODUCTION"), "https://sid.test/v3");
  EXPECT_EQ(smartid::CurrentSettings().AnchorsDir, dir.Path("smartid-ca"));
  EXPECT_THAT(testutil::ReadFile(app_log),
              HasSubstr("[INFO] Dropped 1 sessions stored under their plain ids; they log in again"));

  kestova::testing::TestServerOptions so;
  so.config.addresses = {"127.0.0.1"};
  so.config.port = kestova::testing::FreePort();
  // A raw pointer: the router belongs to the program, which outlives the front server because that
  // one lives in the inner block.
  so.http = prog.router().get();
  // Read before the options are moved into the front server.
  const int port = static_cast<int>(so.config.port);
  {
    kestova::testing::TestServer front(std::move(so));
    ASSERT_TRUE(front.WaitListening(1));

    Reply login = Exchange(port, "POST", "/api/login", {{"Content-Type", "application/json"}},
                           LoginBody("admin", sessions_testing::kInitialPassword));
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body, R"({"status":"success","user":"admin","requirePasswordChange":true})");
    const std::string cookie = CookieOf(login);
    // The same route with and without the cookie, which shows that the session check is really
    // wired in: 200 against 401.
    EXPECT_EQ(Exchange(port, "GET", "/api/v1/iso3166/countries?lang=en", {{"Cookie", cookie}}).status, 200);
    EXPECT_EQ(Exchange(port, "GET", "/api/v1/iso3166/countries").status, 401);

    // A page's WebSocket hears of an outside edit of the configuration.
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{20, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The upgrade request needs the session cookie too, since "/ws" has its own login check.
    ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    // The client's handshake can finish before the hub has counted the client, and a notification
    // sent in that gap would not reach this page.
    ASSERT_TRUE(WaitUntil([&] { return prog.hub() && prog.hub()->ClientCount() == 1; }, kStartWait));

    clock.Advance(std::chrono::seconds(3));  // past the window of the server's own saves
    auto doc = json::Parse(testutil::ReadFile(dir.Path("config.json")));
    ASSERT_TRUE(doc.ok());
    doc->Set("logLevel", json::Value("info"));
    // The edit is written beside the file and renamed over it. A rename within one directory
    // replaces the file in a single step, so the program cannot read a half-written configuration.
    testutil::WriteFile(dir.Path("config.json.edit"), *json::Serialize(*doc, true));
    ASSERT_EQ(std::rename(dir.Path("config.json.edit").c_str(), dir.Path("config.json").c_str()), 0);
    beast::flat_buffer buf;
    beast::error_code ec;
    // Blocks until the hub's message arrives; the expected time is 08:30:00 plus the three seconds
    // advanced above.
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buf.data()),
              R"({"type":"config_reloaded","data":{"timestamp":"2025-06-02T08:30:03+02:00"}})");

    // Support staff log in with the password of the current id.
    Reply gen = Exchange(port, "POST", "/api/support/generate-login-id");
    ASSERT_EQ(gen.status, 200);
    auto entry = json::Parse(gen.body);
    ASSERT_TRUE(entry.ok());
    const std::string id = entry->Find("data")->Find("supportLoginId")->as_string();
    EXPECT_THAT(gen.body, MatchesRegex(R"(\{"status":"success","data":\{"createdAt":"2025-06-02T08:30:03\+02:00",)"
                                       R"("expiresAt":"2025-06-02T09:30:03\+02:00","supportLoginId":"[0-9-]{11}",)"
                                       R"("validityHours":1\}\})"));
    // The test computes the password itself from the id and the secret, so both sides must agree
    // on the derivation. Unlike the administrator's first login, the answer asks for no password
    // change.
    Reply support = Exchange(port, "POST", "/api/login", {{"Content-Type", "application/json"}},
                             LoginBody("support", testing_util::PythonSupportPassword(id, kSecretHex)));
    EXPECT_EQ(support.status, 200);
    EXPECT_EQ(support.body, R"({"status":"success","user":"support"})");

    // The program stops while the front server is still up, so the page's connection is ended by
    // the hub and not by the listener going away.
    ASSERT_TRUE(prog.Stop().ok());
    // Only the error counts here; the buffer still holds the earlier message.
    ws.read(buf, ec);
    EXPECT_TRUE(ec);  // the hub's stop disconnected the page
  }
  prog.Wait();
  EXPECT_THAT(testutil::ReadFile(app_log), HasSubstr("WebSocket hub stopped, all clients disconnected"));
}

}  // namespace
}  // namespace kestova::server
