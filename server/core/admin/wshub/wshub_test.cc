// The WebSocket hub with real pages: Beast WebSocket clients on loopback
// behind the real front door, the login check and real sessions.
#include "server/core/admin/wshub/wshub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "server/core/admin/sessions/sessions_test_util.h"
#include "server/core/admin/wshub/hub_core.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using sessions_testing::AdminServer;
using sessions_testing::Exchange;
using testing::Headers;
using testing::Reply;

using testutil::WaitUntil;

// Steps on by one character after each match, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// An administrator page's WebSocket.
class Page {
 public:
  // Reads time out after 10 s so that a broken build fails instead of hanging.
  beast::error_code Open(int port, const std::string& cookie, const Headers& extra = {},
                         websocket::response_type* res = nullptr) {
    beast::error_code ec;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return ec;
    timeval tv{10, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The decorator runs while the upgrade request is being built. set() replaces a field of the
    // same name, so an entry in extra can override the cookie or a default header.
    ws_.set_option(websocket::stream_base::decorator([cookie, extra](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
      for (const auto& [k, v] : extra) req.set(k, v);
    }));
    ws_.read_message_max(1 << 20);
    websocket::response_type ignored;
    // The host is sent with its port, because the handler compares an Origin's host and port with
    // the whole Host header.
    ws_.handshake(res != nullptr ? *res : ignored, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    return ec;
  }
  // The next text message, or "" with `error` set.
  std::string Read(beast::error_code* error = nullptr) {
    // A fresh buffer for each call keeps messages apart: one read returns one complete message,
    // and bytes of the next one stay inside the stream.
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (error != nullptr) *error = ec;
    return ec ? std::string() : beast::buffers_to_string(buf.data());
  }
  beast::error_code Write(const std::string& text) {
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
    return ec;
  }
  websocket::close_reason reason() const { return ws_.reason(); }
  // The closing handshake with `code`, as a browser sends it.
  beast::error_code Close(websocket::close_code code) {
    // Beast's close sends the frame and waits for the peer's close frame, so a result without
    // error means the server answered.
    beast::error_code ec;
    ws_.close(code, ec);
    return ec;
  }
  // The socket closed without a closing handshake, as when a tab is killed.
  void Drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  // Declared before ws_, whose initialiser uses it; the reverse order of destruction also takes
  // the socket away first.
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
};

// The admin API with "/ws" served by one hub on the server's fake clock.
class HubTest : public ::testing::Test {
 protected:
  // The hub is built inside the handlers callback because it needs the server's clock and log. The
  // route captures the fixture and reads hub_ on each request, so a test may put another hub in
  // its place.
  void SetUp() override {
    server_ = std::make_unique<AdminServer>(AdminServer::Options{
        .handlers = [this](HandlerRegistry& handlers, AdminServer& s) {
          WSHubOptions o;
          o.pingInterval = [this] { return ping_; };
          o.clock = &s.clock;
          o.logger = s.logs.app.get();
          hub_ = initWebSocketHub(std::move(o));
          handlers.Register("apiWebSocketGET", apiWebSocketGET([this] { return hub_; }));
        }});
    cookie_ = server_->AdminCookie();
  }
  // The hub stops while the server still exists, since it holds plain pointers to the server's
  // clock and logger.
  void TearDown() override {
    if (hub_) hub_->Stop();
    server_.reset();
  }
  std::string log() const { return server_->logs.appText(); }
  int port() const { return server_->port; }

  // Read through the getter when a hub's loop starts and when a page's session is built; changing
  // it does not alter a loop or session that already runs.
  lib::Duration ping_ = std::chrono::seconds(30);
  std::unique_ptr<AdminServer> server_;
  std::shared_ptr<WSHub> hub_;
  std::string cookie_;
};

// Builds the upgrade request as plain headers, so that a refusal can be checked as an ordinary
// HTTP reply. The entries in more are appended after the fixed ones.
Headers Handshake(const std::string& cookie, Headers more = {}) {
  Headers h = {{"Connection", "close, Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  for (auto& m : more) h.push_back(std::move(m));
  return h;
}

// Covers no cookie, a cookie of an unknown session, and a real WebSocket client without a cookie,
// whose handshake must fail. None of them may reach the hub.
TEST_F(HubTest, WithoutASessionTheHandshakeGetsABare401) {
  Reply r = Exchange(port(), "GET", "/ws", Handshake(""));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("Upgrade"));
  Reply stranger = Exchange(port(), "GET", "/ws", Handshake("login=3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"));
  EXPECT_EQ(stranger.status, 401);
  Page page;
  EXPECT_TRUE(page.Open(port(), ""));
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

TEST_F(HubTest, OnlyAPageOfTheRequestsOwnHostIsAccepted) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  // In turn: the right host without its port, another host with the right port, an origin that
  // names no host, and the right host with a 1 put before the port number.
  for (const std::string& origin : {std::string("http://127.0.0.1"), "http://evil.example:" + std::to_string(port()), std::string("null"),
                                    "http://127.0.0.1:1" + std::to_string(port())}) {
    Reply r = Exchange(port(), "GET", "/ws", Handshake(cookie_, {{"Host", "127.0.0.1:" + std::to_string(port())},
                                                                {"Origin", origin}}));
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_FALSE(r.has("Upgrade"));
  }
  EXPECT_THAT(log(), HasSubstr("[WARNING] Failed to upgrade WebSocket connection: request origin \"http://evil.example:"));

  // The same host and port (letter case aside), or no Origin at all. No
  // compression and no subprotocol is agreed, whatever the page offers.
  int opened = 0;
  for (const Headers& extra : {Headers{{"Origin", self}}, Headers{{"Origin", "HTTP://127.0.0.1:" + std::to_string(port())}},
                               Headers{}}) {
    Page page;
    websocket::response_type res;
    Headers offer = extra;
    // Offers the server something to decline: the reply must carry neither header although the
    // page asked for both.
    offer.emplace_back("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    offer.emplace_back("Sec-WebSocket-Protocol", "chat");
    ASSERT_FALSE(page.Open(port(), cookie_, offer, &res));
    ++opened;
    EXPECT_EQ(res.result_int(), 101u);
    EXPECT_EQ(res.count("Sec-WebSocket-Extensions"), 0u);
    EXPECT_EQ(res.count("Sec-WebSocket-Protocol"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; }));
    // The server's reader throws the content away; a message only counts as a sign of life.
    EXPECT_FALSE(page.Write("hello"));  // ignored by the server
  }
  EXPECT_EQ(opened, 3);
  EXPECT_THAT(log(), HasSubstr("WebSocket client connected (total: 1)"));
}

TEST_F(HubTest, NotificationsReachEveryPageAsOneJSONText) {
  Page a, b;
  ASSERT_FALSE(a.Open(port(), cookie_));
  ASSERT_FALSE(b.Open(port(), cookie_));
  // A notification goes only to pages already in the set, so both must be there before the first
  // post.
  ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 2; }));
  json::Value data;
  data.Set("timestamp", json::Value("2025-03-01T10:00:00+01:00"));
  hub_->Post({"config_reloaded", data});
  // Posted without data, so the JSON has no "data" key at all. The loop takes notifications in the
  // order they were posted, which fixes the order of the two reads below.
  hub_->Post({"device_connected"});
  for (Page* p : {&a, &b}) {
    EXPECT_EQ(p->Read(), R"({"type":"config_reloaded","data":{"timestamp":"2025-03-01T10:00:00+01:00"}})");
    EXPECT_EQ(p->Read(), R"({"type":"device_connected"})");
  }
}

TEST_F(HubTest, AMessageOverTheLimitClosesWithStatus1009) {
  Page page;
  ASSERT_FALSE(page.Open(port(), cookie_));
  ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; }));
  // Exactly kMaxMessageSize. The notification read afterwards shows that the connection survived
  // it.
  ASSERT_FALSE(page.Write(std::string(32768, 'a')));  // at the limit: fine
  hub_->Post({"badge_refresh"});
  EXPECT_EQ(page.Read(), R"({"type":"badge_refresh"})");

  // 40000 bytes exceed the limit of 32768, so the server's read fails and the page gets the close
  // status. That is not a normal departure, so the reader logs a warning.
  ASSERT_FALSE(page.Write(std::string(40000, 'a')));
  beast::error_code ec;
  page.Read(&ec);
  EXPECT_TRUE(ec);  // "closed", or the page's close reply found the socket gone
  EXPECT_EQ(page.reason().code, 1009);
  EXPECT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 0; }));
  // Needs no wait of its own: the reader writes this line before it unregisters, and the count has
  // already reached zero.
  EXPECT_THAT(log(), HasSubstr("[WARNING] WebSocket read error: "));
  // Waits, because the hub takes the page out of the set before it logs the disconnection.
  EXPECT_TRUE(WaitUntil([&] { return log().find("WebSocket client disconnected (total: 0)") != std::string::npos; }));
}

TEST_F(HubTest, APageThatGoesAwayIsNoWarning) {
  // A reload sends "going away", a closed tab "normal", a killed one only
  // ends the socket.
  struct Case {
    const char* how;
    std::function<void(Page&)> leave;
  };
  const Case cases[] = {
      {"going away", [](Page& p) { EXPECT_FALSE(p.Close(websocket::close_code::going_away)); }},
      {"normal", [](Page& p) { EXPECT_FALSE(p.Close(websocket::close_code::normal)); }},
      {"socket closed", [](Page& p) { p.Drop(); }},
  };
  // The log is shared by all cases, so the number of disconnect lines must grow by one with each
  // page that leaves.
  int left = 0;
  for (const Case& c : cases) {
    Page page;
    ASSERT_FALSE(page.Open(port(), cookie_)) << c.how;
    ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; })) << c.how;
    c.leave(page);
    ++left;
    ASSERT_TRUE(WaitUntil([&] { return Count(log(), "WebSocket client disconnected (total: 0)") == left; }))
        << c.how << "\n" << log();
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("[WARNING] WebSocket"))) << c.how;
  }
}

// The limiter runs on the server's fake clock, which stands still unless the test advances it, so
// no token comes back during the first burst.
TEST_F(HubTest, EachTypePassesTenAtOnceAndFivePerSecond) {
  Page page;
  ASSERT_FALSE(page.Open(port(), cookie_));
  ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; }));
  auto numbered = [](int n) {
    json::Value d;
    d.Set("n", json::Value(n));
    return WSNotification{"badge_refresh", d};
  };
  // Ten of the fifteen pass and numbers 10 to 14 are refused, which gives the five warnings
  // counted below.
  for (int i = 0; i < 15; ++i) hub_->Post(numbered(i));
  hub_->Post({"certificates_refresh"});  // another type is not held back
  for (int i = 0; i < 10; ++i) EXPECT_EQ(page.Read(), lib::Sprintf(R"({"type":"badge_refresh","data":{"n":%d}})", i));
  // This notification was queued after the refused ones, so once it arrives their warnings have
  // been logged and can be counted without waiting.
  EXPECT_EQ(page.Read(), R"({"type":"certificates_refresh"})");
  EXPECT_EQ(Count(log(), "WebSocket rate limit exceeded for notification type: badge_refresh"), 5);

  // 0.2 s at 5 per second gives one token: number 15 passes, 16 is refused, and the warnings go
  // from five to six.
  server_->clock.Advance(std::chrono::milliseconds(200));  // one token
  hub_->Post(numbered(15));
  hub_->Post(numbered(16));
  hub_->Post({"certificates_refresh"});
  EXPECT_EQ(page.Read(), R"({"type":"badge_refresh","data":{"n":15}})");
  EXPECT_EQ(page.Read(), R"({"type":"certificates_refresh"})");
  EXPECT_EQ(Count(log(), "WebSocket rate limit exceeded for notification type: badge_refresh"), 6);
}

// Pings and ticks follow the steady clock while activity is measured on the fake clock, so checks
// can run every 50 ms without the page growing any older.
TEST_F(HubTest, ASilentPageIsDisconnectedAtTheFirstStaleCheck) {
  // The fixture's hub is replaced, because its loop has already read the 30 s period.
  hub_->Stop();
  ping_ = std::chrono::milliseconds(50);
  // Each tick's stale check asks for the threshold (the default): the test
  // counts the checks.
  auto checks = std::make_shared<std::atomic<int>>(0);
  WSHubOptions o;
  o.pingInterval = [this] { return ping_; };
  // The getter shares ownership of the counter, so the count stays valid for as long as the hub
  // keeps its options.
  o.inactivityThreshold = [checks] {
    ++*checks;
    return lib::Duration(std::chrono::minutes(2));
  };
  o.clock = &server_->clock;
  o.logger = server_->logs.app.get();
  hub_ = initWebSocketHub(std::move(o));

  Page silent;  // never reads, so it never answers a ping
  ASSERT_FALSE(silent.Open(port(), cookie_));
  ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; }));
  // A few stale checks that began with the page in the hub: not stale yet.
  const int seen = checks->load();
  // The counter moves at the start of a check, and checks run one after another, so the third new
  // call proves that two whole checks have passed.
  ASSERT_TRUE(WaitUntil([&] { return checks->load() >= seen + 3; })) << "the hub's ticks stopped";
  EXPECT_EQ(hub_->ClientCount(), 1u);
  // 121 s of silence against a threshold of 120 s, so the next tick drops the page.
  server_->clock.Advance(std::chrono::minutes(2) + std::chrono::seconds(1));
  EXPECT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 0; }));
  EXPECT_THAT(log(), HasSubstr("[WARNING] Disconnecting stale WebSocket client"));
  beast::error_code ec;
  silent.Read(&ec);
  EXPECT_EQ(ec, websocket::error::closed);
  // Dropping a stale page closes its send side, and the page's writer then ends the connection
  // with the normal status instead of cutting the socket.
  EXPECT_EQ(silent.reason().code, 1000);
}

TEST_F(HubTest, StopDisconnectsEveryPageAndASecondStopReturnsAtOnce) {
  Page page;
  ASSERT_FALSE(page.Open(port(), cookie_));
  ASSERT_TRUE(WaitUntil([&] { return hub_->ClientCount() == 1; }));
  hub_->Stop();
  // No wait is needed: Stop returns after the loop has emptied the set and written its final line.
  EXPECT_EQ(hub_->ClientCount(), 0u);
  EXPECT_THAT(log(), HasSubstr("[INFO] WebSocket hub stopped, all clients disconnected"));
  beast::error_code ec;
  page.Read(&ec);
  // Any error will do, since the writer's closing handshake races with the immediate closing of
  // the socket.
  EXPECT_TRUE(ec);
  const auto start = std::chrono::steady_clock::now();
  hub_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  // A page arriving after the stop is not kept.
  Page late;
  // The handshake may still succeed, because the handler accepts it before it registers the page.
  // Register then returns false and the socket is closed, so the read must fail.
  if (!late.Open(port(), cookie_)) {
    late.Read(&ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

TEST(HubTLSTest, APageOverTLS) {
  // Declared before the server, whose handler captures it by reference and must not outlive it.
  std::shared_ptr<WSHub> hub;
  AdminServer s(AdminServer::Options{.tls = true, .handlers = [&hub](HandlerRegistry& handlers, AdminServer& srv) {
                                       WSHubOptions o;
                                       o.clock = &srv.clock;
                                       o.logger = srv.logs.app.get();
                                       hub = initWebSocketHub(std::move(o));
                                       handlers.Register("apiWebSocketGET", apiWebSocketGET([&hub] { return hub; }));
                                     }});
  const std::string cookie = s.AdminCookie();
  ASSERT_FALSE(cookie.empty());

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  // Three layers, brought up from the inside out: the TCP connection, the TLS handshake, then the
  // WebSocket handshake. These calls take no error code, so a failure throws and fails the test.
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  timeval tv{10, 0};
  setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.set_option(websocket::stream_base::decorator(
      [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
  ws.handshake("127.0.0.1:" + std::to_string(s.port), "/ws");
  ASSERT_TRUE(WaitUntil([&] { return hub->ClientCount() == 1; }));
  hub->Post({"certificates_refresh"});
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"certificates_refresh"})");
  ws.close(websocket::close_code::normal);
  EXPECT_TRUE(WaitUntil([&] { return hub->ClientCount() == 0; }));
  // Stops the hub while the server's clock and logger still exist; the hub object itself is
  // destroyed after the server.
  hub->Stop();
}

// A page that only records what the hub does to it.
class RecordingPage : public wshub_internal::WSClient {
 public:
  explicit RecordingPage(const lib::Clock& clock) : WSClient(clock) {}
  void CloseNow() override { closed = true; }
  // Drops the passed reference at once; the test's own shared pointer keeps the page alive for the
  // checks.
  void Release(std::shared_ptr<WSClient>) override {}
  bool cancelled() const { return Cancelled(); }
  std::atomic<bool> closed{false};

 protected:
  // Nothing is woken and nothing pops the queue, so each notification offered to this page stays
  // in it.
  void Wake() override {}
};

TEST(HubQueueTest, PostingNeverBlocksAndAFullQueueDrops) {
  auto log = testutil::CapturedLogger::New();
  WSHub hub({.logger = log.logger.get()});  // the loop takes nothing yet
  // With no loop running, the first 256 posts fill the queue and the other 44 are dropped, each
  // with a warning.
  for (int i = 0; i < 300; ++i) hub.Post({"badge_refresh"});
  EXPECT_EQ(hub.Queued(), 256u);
  EXPECT_EQ(Count(log.text(), "WebSocket broadcast channel full, notification dropped"), 44);
  // No loop was started, so Stop does the disconnecting on this thread instead of waiting for one.
  hub.Stop();
}

TEST(HubQueueTest, APageThatCannotKeepUpIsDisconnected) {
  auto log = testutil::CapturedLogger::New();
  lib::FakeClock clock(lib::Time::DateUTC(2025, 1, 1));
  WSHub hub({.clock = &clock, .logger = log.logger.get()});
  hub.Start();
  auto page = std::make_shared<RecordingPage>(clock);
  // Registering needs a running loop to take the page. No wait for the count follows, because the
  // loop adds the page before it looks at any later post.
  ASSERT_TRUE(hub.core().Register(page));
  // 256 notifications fill the page's queue (ten types: the rate limit lets
  // ten of each through at once); the 257th disconnects it.
  for (int i = 0; i < 257; ++i) {
    // Two seconds at 5 per second refill a bucket completely, so no type runs out. The 25 advances
    // make 50 s in all, well under the two minutes after which a page counts as stale.
    if (i % 10 == 0 && i > 0) clock.Advance(std::chrono::seconds(2));
    hub.Post({"type-" + std::to_string(i % 10)});
    if (i % 10 == 9) {
      // Emptying the broadcast queue after every ten posts keeps it far from its own limit of 256,
      // so only the page's queue can overflow.
      ASSERT_TRUE(WaitUntil([&] { return hub.Queued() == 0; }));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return hub.ClientCount() == 0; }));
  EXPECT_TRUE(page->cancelled());
  // The count drops before the line is written.
  EXPECT_TRUE(WaitUntil([&] { return log.text().find("WebSocket client disconnected (total: 0)") != std::string::npos; }))
      << log.text();
  hub.Stop();
}

TEST(WSRateLimiterTest, ATokenBucketPerType) {
  lib::FakeClock clock(lib::Time::DateUTC(2025, 1, 1));
  WSRateLimiter limiter(5, 10, clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.checkAndIncrement("a"));
  EXPECT_FALSE(limiter.checkAndIncrement("a"));
  EXPECT_TRUE(limiter.checkAndIncrement("b"));
  // 0.199 s at 5 per second gives 0.995 of a token, just short of one. The refused call keeps that
  // fraction, and the next millisecond completes the token.
  clock.Advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(limiter.checkAndIncrement("a"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.checkAndIncrement("a"));
  // An hour would earn 18000 tokens; the cap leaves ten, so the eleventh call is refused.
  clock.Advance(std::chrono::hours(1));  // refills to the burst, no further
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.checkAndIncrement("a"));
  EXPECT_FALSE(limiter.checkAndIncrement("a"));
}

}  // namespace
}  // namespace kestova::server
