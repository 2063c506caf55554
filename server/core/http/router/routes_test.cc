// The router with the whole route table behind the real front door, spoken
// to over loopback sockets, and the table itself route by route.
#include "server/core/http/router/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/router_test_util.h"
#include "server/core/http/router/web_pages.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

namespace http = boost::beast::http;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Headers;
using testing::Reply;

// Exercises the router built by setupHTTPRouter in two ways: over loopback sockets through a
// running test server, where Exchange writes raw HTTP and parses the answer, and in process
// through testing::Serve. RouterServerTest starts its server before a router exists, so a test
// calls Route before its first request. A route without a registered handler answers 501, which
// the tests read as proof that its guards let the request through. The fixtures' login limiter
// runs on a fake clock that moves when a test advances it, so rate limit results do not depend on
// how fast the test runs.
constexpr char kIndex[] = "<!doctype html><title>Kestova</title>";
// This is the whole Cookie header value. TestSessionCheck compares the part after "login=", so the
// two literals have to change together.
constexpr char kSessionCookie[] = "login=test-admin";
constexpr char kUUID[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// A login check that only knows one test session.
void TestSessionCheck(Request& req, Response& res) {
  // Returning without a reply and without Abort is how a guard passes: the chain goes on to the
  // next guard or the handler.
  if (req.Cookie("login") == "test-admin") return;
  res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
  // Writing the 401 does not end the chain by itself. Abort keeps the later guards and the handler
  // from running on a request that has been answered.
  req.Abort();
}

// One request over its own connection, answered and closed.
Reply Exchange(int port, const std::string& method, const std::string& target, Headers headers = {},
               const std::string& body = "") {
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host = has_host || lib::EqualFoldAscii(k, "Host");
  // "Connection: close" makes the server end the connection after its reply, and that is how the
  // raw exchange can tell the reply is complete.
  std::string raw = method + " " + target + " HTTP/1.1\r\n" + (has_host ? "" : "Host: 127.0.0.1\r\n") +
                    "Connection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    raw += k + ": " + v + "\r\n";
    // Callers that choose their own framing keep it, such as a declared length without a body or a
    // chunked body. A second, computed length would contradict theirs.
    has_length = has_length || lib::EqualFoldAscii(k, "Content-Length") || lib::EqualFoldAscii(k, "Transfer-Encoding");
  }
  // With no body and no framing header nothing is added, which in HTTP/1.1 means a request without
  // a body.
  if (!body.empty() && !has_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;

  Reply r;
  std::string data = kestova::testing::ExchangeRaw(port, raw, std::chrono::seconds(20));
  // An exchange that brought no bytes yields a default Reply and leaves the judgement to the
  // caller's expectations.
  if (data.empty()) return r;

  http::response_parser<http::string_body> parser;
  // Without eager, Beast's parser stops once the header is complete. The single put below has to
  // take in the body as well.
  parser.eager(true);
  // A reply to HEAD may declare a length and carry no body. Skipping the body lets the parser
  // finish at the end of the header.
  if (method == "HEAD") parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data), ec);
  // The end of the data ends a body that declared no length. For a body shorter than its declared
  // length this sets ec, which is not looked at, so the part that arrived is still returned; the
  // test of a shrinking file relies on that.
  if (!parser.is_done()) parser.put_eof(ec);
  // Without a complete header there is no status to report, so the default Reply goes back here
  // too.
  if (!parser.is_header_done()) return r;
  const auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  // Names are stored in lower case, so their spelling on the wire does not matter. A field that
  // occurs twice keeps its last value.
  for (const auto& f : res) r.headers[lib::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
  r.body = res.body();
  return r;
}

class RouterServerTest : public ::testing::Test {
 protected:
  // Starts the server with no HTTP handler yet; Route installs one later. The archive is written
  // here so that it exists by the time Route hands its path to the router.
  void SetUp() override {
    testing::WriteArchive(dir_.Path("admin.tgz"), {{"index.html", kIndex}, {"assets/app.js", "let a = 1;"}});
    kestova::testing::TestServerOptions so;
    so.config.addresses = {"127.0.0.1"};
    so.config.port = kestova::testing::FreePort();
    // The port is copied out before the options are moved into the server, since they must not be
    // read afterwards.
    port_ = static_cast<int>(so.config.port);
    server_ = std::make_unique<kestova::testing::TestServer>(std::move(so));
    // One address is configured, hence one listener to wait for. A fatal failure in SetUp makes
    // gtest skip the test body, so no test runs against a port that is not open.
    ASSERT_TRUE(server_->WaitListening(1));
  }

  // Builds the router with these handlers and puts it behind the port.
  void Route(HandlerRegistry handlers = {}, bool with_archive = true) {
    // websocketAuth and the two manager checks stay empty on purpose of the tests that use this:
    // "/ws" then answers the default 401, and the address routes report a missing manager.
    RouterOptions o;
    o.env = logs_.env();
    o.stats = &server_->stats();
    // The fixture's own limiter replaces the shared default, so login attempts made in one test do
    // not count in the next.
    o.limiter = &limiter_;
    o.archivePath = with_archive ? dir_.Path("admin.tgz") : dir_.Path("missing.tgz");
    o.checkSession = TestSessionCheck;
    auto r = setupHTTPRouter(o, handlers);
    // A failed ASSERT returns from this helper but not from the test that called it, so the test
    // would go on without a router.
    ASSERT_TRUE(r.ok()) << r.error().message();
    router_ = std::move(*r);
    server_->loop().SetHTTPHandler(router_.get());
  }

  Reply Do(const std::string& method, const std::string& target, Headers headers = {}, const std::string& body = "") {
    return Exchange(port_, method, target, std::move(headers), body);
  }

  testutil::TempDir dir_;
  testing::FileLogs logs_;
  // Stands still at this time until a test calls Advance, which makes the remaining wait in a 429
  // reply exact.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 1, 10, 0, 0)};
  // Takes the address of clock_, so clock_ has to be declared before it: members are built in that
  // order and destroyed in reverse.
  ipRateLimiter limiter_{kLoginRateWindow, &clock_};
  std::unique_ptr<kestova::testing::TestServer> server_;
  std::shared_ptr<HTTPRouter> router_;
  int port_ = 0;
};

TEST_F(RouterServerTest, WebPagesFromTheArchive) {
  Route();
  Reply root = Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kIndex);

  // No file of the archive has this path. The router answers with the index page, so a page
  // address handled in the browser survives a reload, and the no-cache header keeps the browser
  // from holding on to it.
  Reply spa = Do("GET", "/devices/overview");
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(spa.body, kIndex);
  EXPECT_EQ(spa.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(spa.header("Cache-Control"), "no-cache, no-store, must-revalidate");

  // Both ends of a range are inclusive and count from 0: in "let a = 1;" byte 4 is the "a", so 4-4
  // is one byte.
  Reply js = Do("GET", "/assets/app.js", {{"Range", "bytes=4-4"}});
  EXPECT_EQ(js.status, 206);
  EXPECT_EQ(js.body, "a");
  EXPECT_THAT(logs_.appText(), HasSubstr("[INFO] Admin interface successfully loaded from archive"));
}

TEST_F(RouterServerTest, WithoutTheArchive) {
  Route({}, /*with_archive=*/false);
  Reply root = Do("GET", "/");
  EXPECT_EQ(root.status, 503);
  EXPECT_EQ(root.body, "Web interface is not available. API endpoints are still accessible at /api/*");
  // The API's own 404 does not depend on the archive: a path under "/api" gets the JSON error
  // where a page path gets the 503 text.
  Reply api = Do("GET", "/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":"endpoint not found"})");
}

TEST_F(RouterServerTest, UnknownAPIPathsRedirectsAndTheRequestLog) {
  Route();
  // "/api/v1/config" exists for GET, yet DELETE on it gets the same 404 as an unknown path, not a
  // 405. Neither request carries a session, so the answer also shows that unmatched paths do not
  // reach the login check.
  for (auto [method, target] : {std::pair{"GET", "/api/v1/unknown"}, std::pair{"DELETE", "/api/v1/config"}}) {
    Reply r = Do(method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"endpoint not found"})") << target;
  }

  // The extra slash is redirected before the login check, as this request has no cookie. GET gets
  // 301; the POST below gets 307, which obliges the client to repeat the same method and body.
  Reply metrics = Do("GET", "/api/v1/metrics/");
  EXPECT_EQ(metrics.status, 301);
  EXPECT_EQ(metrics.header("Location"), "/api/v1/metrics");
  Reply delete_all = Do("POST", "/api/v1/crash-reports/delete-all/", {{"Cookie", kSessionCookie}});
  EXPECT_EQ(delete_all.status, 307);
  EXPECT_EQ(delete_all.header("Location"), "/api/v1/crash-reports/delete-all");

  // Route sets no websocketAuth, so the default guard refuses the upgrade with a 401 that has no
  // body.
  Reply ws = Do("GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(ws.status, 401);
  EXPECT_EQ(ws.body, "");

  const std::string log = logs_.httpText();
  EXPECT_THAT(log, ContainsRegex(R"(\[WARNING\] GET /api/v1/unknown - 404 - [0-9.]+(ns|µs|ms|s) - 127\.0\.0\.1)"));
  EXPECT_THAT(log, HasSubstr("[WARNING] DELETE /api/v1/config - 404 - "));
  EXPECT_THAT(log, Not(HasSubstr("metrics")));  // redirects are neither logged
  EXPECT_THAT(log, Not(HasSubstr("/ws")));
  auto stats = server_->stats().GetSnapshot();
  // Of the five requests sent, the two 404s and "/ws" are counted, which makes 3; the two
  // redirects are not.
  EXPECT_EQ(stats.TotalHTTPRequests, 3);  // nor counted; "/ws" is
  EXPECT_EQ(stats.TotalRequests, 3);
}

TEST_F(RouterServerTest, LoginGuardsAndTheRateLimit) {
  Route();
  const Headers json = {{"Content-Type", "application/json"}};
  // Refused on the declared length alone: the body is never sent.
  Reply big = Do("POST", "/api/login", {{"Content-Type", "application/json"}, {"Content-Length", "1025"}});
  // The login route takes 1024 bytes, so a declared 1025 is one too many. The client is told the
  // rounded "1 KB", the log the exact number.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"j({"status":"error","error":"request is too large (max 1 KB)"})j");
  EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] API Error [POST /api/login]: request body exceeds 1024 bytes"));

  clock_.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(Do("POST", "/api/login", {{"Content-Type", "text/plain"}}, "{}").status, 400);
  // These are attempts three to five. The 413 and the 400 before them count as well, because the
  // rate limit runs ahead of the size and content type guards.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(Do("POST", "/api/login", json, R"({"user":"admin","password":"x"})").status, 501);
  }
  clock_.Advance(std::chrono::milliseconds(100));  // 0.5 s after the first
  // The forwarded address does not open a new allowance: the sixth attempt is still counted for
  // the peer address of the connection.
  Reply sixth = Do("POST", "/api/login", {{"Content-Type", "application/json"}, {"X-Forwarded-For", "192.0.2.99"}},
                   R"({"user":"admin","password":"x"})");
  EXPECT_EQ(sixth.status, 429);
  // The first attempt was at 0 s and this one is at 0.5 s. Of a 900 s window 899.5 s are left; the
  // fraction is dropped, giving 899, which is 14 * 60 + 59 as in the message.
  EXPECT_EQ(sixth.body,
            "{\"error\":\"Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 59 sekund.\","
            "\"retryAfter\":899}");
  // The support login id counts in the same window.
  EXPECT_EQ(Do("POST", "/api/support/generate-login-id").status, 429);
  EXPECT_THAT(logs_.httpText(), HasSubstr("[WARNING] POST /api/login - 429 - "));
}

// A page of another origin can make the administrator's browser send the
// login cookie along (another port of the same host is the same site), so
// state-changing requests from elsewhere are refused before any guard or
// handler; reads, and clients that name no origin, are served.
TEST_F(RouterServerTest, CrossOriginStateChangesAreRefused) {
  // Counts the runs of the two state-changing handlers. It is atomic because the server runs them
  // on its own threads while the test reads it.
  std::atomic<int> changes{0};
  HandlerRegistry handlers;
  handlers.Register("apiSetupChangePasswordPOST", [&changes](Request&, Response& res) {
    ++changes;
    res.Write(200, "text/plain", "changed");
  });
  handlers.Register("apiDeviceDELETE", [&changes](Request&, Response& res) {
    ++changes;
    res.Write(200, "text/plain", "deleted");
  });
  handlers.Register("apiConfigGET", [](Request&, Response& res) { res.Write(200, "text/plain", "config"); });
  Route(std::move(handlers));
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  // The neighbouring port must itself be valid, so 65535 wraps to 1 instead of going to 65536.
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);

  struct Case {
    const char* what;
    std::string method, path;
    Headers headers;
    int status;
  };
  const std::string password = "/api/v1/setup/change-password";
  // An Origin passes when scheme, host and port match the server's own, letter case aside.
  // "cross-site" in Sec-Fetch-Site refuses a request even if its Origin matches, while "same-site"
  // with the own origin passes. The GET row carries both foreign signs and is still served, since
  // it changes nothing.
  const Case cases[] = {
      {"a foreign site", "POST", password, {{"Origin", "https://evil.example"}}, 403},
      {"another port of the same host", "POST", password, {{"Origin", "http://" + other_port}}, 403},
      {"the other scheme", "POST", password, {{"Origin", "https://" + self}}, 403},
      {"an opaque origin", "POST", password, {{"Origin", "null"}}, 403},
      {"an origin with a path", "POST", password, {{"Origin", "http://" + self + "/x"}}, 403},
      {"a cross-site fetch without an origin", "POST", password, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a cross-site fetch naming the own origin", "POST", password,
       {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a DELETE from a foreign site", "DELETE", "/api/v1/devices/PC1", {{"Origin", "http://evil.example"}}, 403},
      {"a login from a foreign site", "POST", "/api/login", {{"Origin", "http://evil.example"}}, 403},
      {"the own origin", "POST", password, {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"the own origin in capitals", "POST", password, {{"Origin", "HTTP://127.0.0.1:" + std::to_string(port_)}}, 200},
      {"no origin at all (a workstation, curl)", "POST", password, {}, 200},
      {"a same-site fetch of the own origin", "DELETE", "/api/v1/devices/PC1",
       {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-site"}}, 200},
      {"a read from a foreign site", "GET", "/api/v1/config",
       {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  int served_changes = 0;
  for (const Case& c : cases) {
    // Session, content type and Host are right in each case, so a 403 can only come from the
    // origin check and not from a guard behind it.
    Headers h = {{"Host", self}, {"Cookie", kSessionCookie}, {"Content-Type", "application/json"}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    Reply r = Do(c.method, c.path, h, R"({"password":"n3w-passw0rd"})");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"cross-origin request refused"})") << c.what;
    }
    if (c.status == 200 && c.method != "GET") ++served_changes;
  }
  // Four rows expect 200 with a method other than GET: three password changes and one DELETE.
  // Equal counts show that the refused requests never ran a handler, which their status alone
  // would not prove.
  EXPECT_EQ(changes.load(), served_changes);
  // A refused login is not an attempt of the rate limit.
  EXPECT_TRUE(limiter_.Check("127.0.0.1", 1).allowed);
  EXPECT_THAT(logs_.appText(), HasSubstr("[WARNING] Cross-origin request refused [POST " + password +
                                         "]: origin \"https://evil.example\""));
}

TEST_F(RouterServerTest, LoginCheckUUIDGuardAndDeviceIds) {
  HandlerRegistry handlers;
  handlers.Register("apiCertificateDetailGET",
                    [](Request& req, Response& res) { res.Write(200, "text/plain", "uuid=" + req.Param("uuid")); });
  handlers.Register("apiDevicePUT",
                    [](Request& req, Response& res) { res.Write(200, "text/plain", "id=" + req.Param("id")); });
  Route(std::move(handlers));
  const Headers session = {{"Cookie", kSessionCookie}};

  // The config route has no handler here, yet without a session the answer is 401 and not 501: the
  // login check comes first and does not reveal which functions exist.
  Reply anonymous = Do("GET", "/api/v1/config");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"status":"error","error":"unauthorized"})");

  Reply later = Do("GET", "/api/v1/config", session);
  EXPECT_EQ(later.status, 501);
  EXPECT_EQ(later.body, R"({"status":"error","error":"function not available yet"})");
  EXPECT_THAT(logs_.appText(), HasSubstr("[ERROR] API Error [GET /api/v1/config]: function not available yet"));

  EXPECT_EQ(Do("GET", std::string("/api/v1/certificate/") + kUUID, session).body, std::string("uuid=") + kUUID);
  // %7B and %7D decode to braces. The guard accepts the bare form of a UUID and refuses this
  // wrapped one before the handler sees it.
  Reply braces = Do("GET", std::string("/api/v1/certificate/%7B") + kUUID + "%7D", session);
  EXPECT_EQ(braces.status, 400);
  EXPECT_EQ(braces.body, R"({"status":"error","error":"invalid format uuid"})");
  // A fixed segment wins over the UUID parameter.
  EXPECT_EQ(Do("GET", "/api/v1/specimen/faces", session).status, 501);

  Reply device = Do("PUT", "/api/v1/devices/PC1/CLIENT7",
                    {{"Cookie", kSessionCookie}, {"Content-Type", "application/json"}}, R"({"group":"x"})");
  // The id takes in the rest of the path, slashes included, and keeps its leading slash. A handler
  // therefore receives "/PC1/CLIENT7" and not "PC1/CLIENT7".
  EXPECT_EQ(device.body, "id=/PC1/CLIENT7");

  // The group guards run after the login check.
  EXPECT_EQ(Do("GET", "/api/v1/addresses/stats").status, 401);
  // Route leaves hasAddressDBManager empty, which the guard treats as a missing manager. The
  // client gets a general message; the reason goes to the log.
  Reply no_manager = Do("GET", "/api/v1/addresses/stats", session);
  EXPECT_EQ(no_manager.status, 500);
  EXPECT_EQ(no_manager.body, R"({"status":"error","error":"Internal server error"})");
  EXPECT_THAT(logs_.appText(), HasSubstr("Internal Error [GET /api/v1/addresses/stats]: address database manager "
                                         "not initialized"));
}

TEST_F(RouterServerTest, DownloadNamesInTheAttachmentHeader) {
  HandlerRegistry handlers;
  // Returns in the body the name that setAttachmentFilenameHeader settled on, so each case can
  // compare it with the name in the header.
  handlers.Register("apiBackupDownloadGET", [](Request& req, Response& res) {
    std::string used = setAttachmentFilenameHeader(req, res, req.Param("filename"), "backup.zip");
    res.Write(200, "application/zip", used);
  });
  Route(std::move(handlers));
  // The first name is not plain ASCII, so the header also carries it percent-encoded as filename*.
  // "logs%2Fapp.log" still matches as one parameter, decodes to "logs/app.log" and is cut to its
  // last part. "con.txt" bears a reserved Windows device name and gives way to the fallback.
  struct Case {
    std::string target, disposition, used;
  } cases[] = {
      {"/api/v1/backups/download/zpr%C3%A1va%201.txt",
       "attachment; filename=\"zpráva 1.txt\"; filename*=UTF-8''zpr%C3%A1va%201.txt", "zpráva 1.txt"},
      {"/api/v1/backups/download/logs%2Fapp.log", "attachment; filename=\"app.log\"", "app.log"},
      {"/api/v1/backups/download/con.txt", "attachment; filename=\"backup.zip\"", "backup.zip"},
      // A line break cannot end the header early.
      {"/api/v1/backups/download/a%0D%0ASet-Cookie:%20x", "attachment; filename=\"backup.zip\"", "backup.zip"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.target, {{"Cookie", kSessionCookie}});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.target;
    EXPECT_EQ(r.body, c.used) << c.target;
    EXPECT_FALSE(r.has("Set-Cookie")) << c.target;
  }
}

// A file of the disk goes out in pieces after the handler, with the
// conditional and range answers of the archive's files.
TEST_F(RouterServerTest, DiskFilesAreSentInPieces) {
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, so the last valid offset is 3145744. The odd 17 keeps
  // the file from dividing evenly into pieces of a round size.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The bytes change with the offset, in a pattern that repeats after 2048, so a range that starts
  // a few bytes off does not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  testutil::WriteFile(dir_.Path("big.zip"), content);
  testutil::WriteFile(dir_.Path("shrinks.bin"), content);
  // utimensat takes the access time first and the modification time second. It is called after the
  // file is written, because writing would set the modification time anew.
  const timespec times[2] = {{1714979289, 0}, {1714979289, 0}};  // Mon, 06 May 2024 07:08:09 GMT
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path("big.zip").c_str(), times, 0), 0);
  HandlerRegistry handlers;
  handlers.Register("apiBackupDownloadGET", [this](Request& req, Response& res) {
    const std::string name = req.Param("filename");
    ServeFile(req, res, dir_.Path(name), name);
    // A file that loses its end after the reply began.
    if (name == "shrinks.bin") {
      EXPECT_EQ(::truncate(dir_.Path(name).c_str(), 1000), 0);
    }
  });
  Route(std::move(handlers));
  const Headers session = {{"Cookie", kSessionCookie}};
  // Puts the case's own headers after the session cookie, so headers.back() names the case in the
  // failure messages below.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    Headers h = session;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  const std::string target = "/api/v1/backups/download/big.zip";

  Reply whole = Do("GET", target, session);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content) << whole.body.size();
  EXPECT_EQ(whole.header("Content-Type"), "application/zip");
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(whole.header("Last-Modified"), "Mon, 06 May 2024 07:08:09 GMT");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Range 4-9 is six bytes, and -5 is the last five. 3145745 is one past the last offset, hence
  // 416. Two ranges in one request get the whole file with 200. The dates ending in :08 are a
  // second older than the file: If-Range then drops the range, and If-Unmodified-Since fails with
  // 412.
  struct Case {
    Headers headers;
    int status;
    std::string body, range;
  } cases[] = {
      {with({{"If-Modified-Since", "Mon, 06 May 2024 07:08:09 GMT"}}), 304, "", ""},
      {with({{"Range", "bytes=4-9"}}), 206, content.substr(4, 6), "bytes 4-9/3145745"},
      {with({{"Range", "bytes=-5"}}), 206, content.substr(content.size() - 5), "bytes 3145740-3145744/3145745"},
      {with({{"Range", "bytes=3145745-"}}), 416, "invalid range: failed to overlap\n", "bytes */3145745"},
      {with({{"Range", "bytes=0-1,5-6"}}), 200, content, ""},
      {with({{"Range", "bytes=4-9"}, {"If-Range", "Mon, 06 May 2024 07:08:08 GMT"}}), 200, content, ""},
      {with({{"If-Unmodified-Since", "Mon, 06 May 2024 07:08:08 GMT"}}), 412, "", ""},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.back().second;
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints the size and not three
    // megabytes of content.
    EXPECT_TRUE(r.body == c.body) << c.headers.back().second << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Content-Range"), c.range) << c.headers.back().second;
  }

  EXPECT_EQ(Do("GET", "/api/v1/backups/download/missing.zip", session).status, 404);
  // The declared length stays; the connection ends where the file did.
  Reply cut = Do("GET", "/api/v1/backups/download/shrinks.bin", session);
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(cut.header("Content-Type"), "application/octet-stream");
  EXPECT_LT(cut.body.size(), content.size());
}

TEST_F(RouterServerTest, LargeUploadsGoToTemporaryFiles) {
  HandlerRegistry handlers;
  handlers.Register("apiInstallerPOST", [](Request& req, Response& res) {
    // Reading the form uses up the request body, so the later req.Body() is expected to fail. The
    // reply carries that error's text to let the test check it.
    auto form = req.MultipartFormData();
    if (!form.ok()) return respondBadRequest(req, res, form.error().message());
    const FormFile* file = (*form)->File("file");
    const std::string* note = (*form)->Value("note");
    if (file == nullptr || note == nullptr) return respondBadRequest(req, res, "missing part");
    auto content = file->ReadAll();
    auto body = req.Body();
    // Reports what the test cannot see from outside: the size read back, whether the part has a
    // temporary file (an empty tempPath means memory), and the outcome of the second read.
    res.Write(200, "text/plain",
              lib::Sprintf("%s %d %s %s %s", file->filename, content.ok() ? content->size() : 0,
                           file->tempPath.empty() ? "memory" : "file", *note,
                           body.ok() ? "body kept" : body.error().message()));
  });
  handlers.Register("apiLoginPOST", [](Request& req, Response& res) {
    json::Value v;
    // bindJSON has already answered the request when it returns false, so the handler must return
    // without writing another reply.
    if (!bindJSON(req, res, v)) return;
    res.JSON(200, v);
  });
  Route(std::move(handlers));
  // 40 << 20 is 41943040 bytes, above the 32 MiB of a route without a limit, so the upload also
  // needs the installer route's own larger limit.
  const std::string payload(40 << 20, 'k');
  // With the boundary "b" a part starts at "--b" and the form ends at "--b--". The line break
  // before a delimiter belongs to the delimiter, so the file is exactly as long as payload.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"setup.exe\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           payload + "\r\n--b--\r\n";
  Reply r = Do("POST", "/api/v1/installer",
               {{"Cookie", kSessionCookie}, {"Content-Type", "multipart/form-data; boundary=b"}}, body);
  EXPECT_EQ(r.status, 200);
  // The whole body went through a temporary file, not memory.
  EXPECT_EQ(r.body, lib::Sprintf("setup.exe %d file hello http: request body was read as a multipart form",
                                 payload.size()));

  // A chunked body (no declared length) passes the size guard and fails in
  // the handler once it is past the route's limit.
  const Headers chunked = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  // Chunk sizes are hexadecimal: 401 is 1025 bytes, made of "[", 1023 spaces and "]". That is one
  // byte over the route's 1024, in text that would otherwise be valid JSON.
  Reply over = Do("POST", "/api/login", chunked, "401\r\n[" + std::string(1023, ' ') + "]\r\n0\r\n\r\n");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"status":"error","error":"invalid request format"})");
  EXPECT_THAT(logs_.appText(), HasSubstr("JSON binding failed [POST /api/login]: http: request body too large"));
  Reply within = Do("POST", "/api/login", chunked, "7\r\n{\"a\":1}\r\n0\r\n\r\n");
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.body, R"({"a":1})");
}

TEST_F(RouterServerTest, AnUnreadBodyThatArrivedIsSkippedForTheNextRequest) {
  Route();
  // Two requests in one write: the first one's body is never read by its handler.
  const std::string first = "POST /api/v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  // Only the second request asks to close. On the first it would end the connection before the
  // second was answered, and without it ReadUntilClosed would wait for its timeout.
  const std::string second = "GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int fd = kestova::testing::ConnectTCP("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const std::string raw = first + second;
  ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  const std::string data = kestova::testing::ReadUntilClosed(fd, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_THAT(data, ContainsRegex("^HTTP/1.1 404 Not Found\r\n"));
  // The second status line follows directly on the first reply's body. If "hello" had been left in
  // the stream, it would have been read as the start of the second request.
  EXPECT_THAT(data, HasSubstr("\r\n\r\n{\"error\":\"endpoint not found\"}HTTP/1.1 404 Not Found\r\n"));
}

// A handler for the login route that echoes the JSON it was sent.
// Answers the login route with the JSON body it read; counts in `entered`
// the calls that have begun, before their body is read.
HandlerRegistry EchoLogin(std::atomic<int>* entered = nullptr) {
  HandlerRegistry handlers;
  handlers.Register("apiLoginPOST", [entered](Request& req, Response& res) {
    // Counted ahead of bindJSON, so a handler started on an unfinished body would show up even if
    // it then got stuck reading. The handler keeps the bare pointer, so the counter must outlive
    // the router.
    if (entered != nullptr) ++*entered;
    json::Value v;
    if (!bindJSON(req, res, v)) return;
    res.JSON(200, v);
  });
  return handlers;
}

// The front door reads a body whole before the chain runs: a client that
// waits for "100 Continue" gets it at once, and the handler runs once the
// last byte is in.
TEST_F(RouterServerTest, ABodyIsInBeforeTheChainRuns) {
  std::atomic<int> entered{0};
  Route(EchoLogin(&entered));
  int fd = kestova::testing::ConnectTCP("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char buf[64] = {};
  // The interim reply is 25 bytes and fits the buffer, whose last byte stays zero so that it can
  // be compared as a C string.
  ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "HTTP/1.1 100 Continue\r\n\r\n");
  // Part of the body: the request is not counted before the rest is in.
  ASSERT_EQ(::write(fd, "{\"a\"", 4), 4);
  // Four bytes and three make up the declared seven, and the chain can start.
  ASSERT_EQ(::write(fd, ":1}", 3), 3);
  const std::string reply = kestova::testing::ReadUntilClosed(fd, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_THAT(reply, ContainsRegex("^HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\n{\"a\":1}"));
  EXPECT_EQ(entered.load(), 1);

  // A request the guards refuse is refused once its body is in.
  const Reply refused = Do("POST", "/api/login", {{"Content-Type", "text/plain"}}, "{\"a\":1}");
  EXPECT_EQ(refused.status, 400);
  // The content type guard refused the request, so the count is still the 1 of the accepted login.
  EXPECT_EQ(entered.load(), 1);
}

// Forty login requests from eight addresses that declare a body and send
// none hold no worker: the health route and a complete login are answered
// all the while, on a pool of four workers. (The latency under them is
// measured by bench/front_door_load.sh.)
TEST(RouterSlowBodyTest, FortySlowBodiesLeaveHealthAndLoginAnswered) {
  testing::FileLogs logs;
  RouterOptions o;
  o.env = logs.env();
  o.archivePath = logs.dir.Path("none.tgz");
  ipRateLimiter limiter(kLoginRateWindow);
  o.limiter = &limiter;
  std::atomic<int> entered{0};
  HandlerRegistry handlers = EchoLogin(&entered);
  handlers.Register("apiHealthGET", [](Request&, Response& res) { res.JSONText(200, R"({"status":"ok"})"); });
  auto router = setupHTTPRouter(o, handlers);
  ASSERT_TRUE(router.ok());
  // Four workers face forty open bodies: if a waiting body held a worker, the probes below would
  // get no answer. The pool is declared before the server, which uses it until it is reset.
  lib::WorkerPool workers(4, "test-work");
  kestova::testing::TestServerOptions so;
  const int port = kestova::testing::FreePort();
  so.config.addresses = {"127.0.0.1"};
  so.config.port = port;
  so.config.shutdownTimeout = std::chrono::milliseconds(200);
  so.http = router->get();
  so.workers = &workers;
  auto server = std::make_unique<kestova::testing::TestServer>(std::move(so));
  ASSERT_TRUE(server->WaitListening(1));

  // Five from each address: within the login rate limit.
  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = kestova::testing::ConnectTCPFrom(lib::Sprintf("127.0.2.%d", 1 + i % 8), "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    // The declared 1000 bytes are within the route's 1024, so the server cannot refuse on the
    // length and has to wait for a body.
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  // The probes must not start before the server holds the forty connections, or the first ones
  // would measure an idle server.
  ASSERT_TRUE(server->WaitActiveConnections(kSlow));

  // The probes share one connection that stays open, so the times do not include connecting.
  int fd = kestova::testing::ConnectTCP("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  constexpr int kProbes = 200;
  std::vector<double> ms;
  for (int i = 0; i < kProbes; ++i) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    const std::string got = kestova::testing::ReadHTTPResponse(fd, std::chrono::seconds(10));
    ASSERT_THAT(got, ContainsRegex("^HTTP/1.1 200 OK\r\n")) << "probe " << i;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  // Sorted for the percentiles: of 200 samples, index 100 is the p50 and 200 * 99 / 100 = 198 the
  // p99. The times are printed and not checked; a probe fails on a wrong or missing reply.
  std::sort(ms.begin(), ms.end());
  std::printf("/health with %d slow bodies open: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d probes)\n", kSlow,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), kProbes);

  const Reply login = Exchange(port, "POST", "/api/login", {{"Content-Type", "application/json"}}, "{\"a\":1}");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"a":1})");
  // None of the slow ones reached its handler.
  EXPECT_EQ(entered.load(), 1);
  for (int s : slow) ::close(s);
  // Stops the server while the router, the limiter and the worker pool it works with still exist.
  server.reset();
}

TEST(RouterStopTest, ABodyThatNeverEndsDoesNotHoldTheStop) {
  testing::FileLogs logs;
  RouterOptions o;
  o.env = logs.env();
  o.archivePath = logs.dir.Path("none.tgz");
  ipRateLimiter limiter(kLoginRateWindow);
  o.limiter = &limiter;
  std::atomic<int> entered{0};
  auto router = setupHTTPRouter(o, EchoLogin(&entered));
  ASSERT_TRUE(router.ok());
  kestova::testing::TestServerOptions so;
  const int port = kestova::testing::FreePort();
  so.config.addresses = {"127.0.0.1"};
  so.config.port = port;
  so.config.shutdownTimeout = std::chrono::milliseconds(200);
  so.http = router->get();
  auto server = std::make_unique<kestova::testing::TestServer>(std::move(so));
  ASSERT_TRUE(server->WaitListening(1));

  int fd = kestova::testing::ConnectTCP("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // Declares 100 bytes and sends one, the "{", so the server is in the middle of a body when it is
  // stopped.
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The rest of the body never comes; the stop ends the read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return server->stats().GetSnapshot().TotalBytesReceived >= static_cast<std::int64_t>(head.size()); }));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  // The shutdown timeout is 200 ms; five seconds leave room for a slow machine and still catch a
  // stop that waits for the missing 99 bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(entered.load(), 0);
}

TEST(RouterTLSTest, BodiesArriveOverTLSInPieces) {
  testing::FileLogs logs;
  const auto certs = kestova::testing::MakeTestCertificates();
  kestova::testing::TestServerOptions so;
  const int port = kestova::testing::FreePort();
  so.config.addresses = {"127.0.0.1"};
  so.config.port = port;
  so.config.certificates = {"srv"};
  // Hands out the same pair for whatever name is asked. It captures certs by reference, so certs
  // has to outlive the server, as its earlier declaration ensures.
  so.certificates = [&certs](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
    return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
  };
  RouterOptions o;
  o.env = logs.env();
  o.archivePath = logs.dir.Path("none.tgz");
  ipRateLimiter limiter(kLoginRateWindow);
  o.limiter = &limiter;
  std::atomic<int> entered{0};
  auto router = setupHTTPRouter(o, EchoLogin(&entered));
  ASSERT_TRUE(router.ok());
  so.http = router->get();  // outlives the server
  kestova::testing::TestServer server(std::move(so));
  ASSERT_TRUE(server.WaitListening(1));

  std::string error;
  // Offers only HTTP/1.1 in ALPN, because the request below is written as plain HTTP/1.1 text and
  // would make no sense on an HTTP/2 connection.
  auto client = kestova::testing::TLSClient::Connect("127.0.0.1", port, {.alpn = {"http/1.1"}}, &error);
  ASSERT_NE(client, nullptr) << error;
  // {"name":"ab"} is 13 bytes: eight go out with the header, and the second write brings the other
  // five.
  ASSERT_TRUE(client->Write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: 13\r\n\r\n{\"name\":"));
  ASSERT_TRUE(client->Write("\"ab\"}"));
  const std::string ok = client->ReadUntilClosed(std::chrono::seconds(20));
  EXPECT_THAT(ok, ContainsRegex("^HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ok, HasSubstr("\r\n\r\n{\"name\":\"ab\"}"));
  EXPECT_EQ(entered.load(), 1);
}

TEST(RouterSetupTest, NamesOutsideTheTableAndTheDefaultLoginChecks) {
  testing::FileLogs logs;
  RouterOptions o;
  o.env = logs.env();
  o.archivePath = logs.dir.Path("none.tgz");
  HandlerRegistry typo;
  // Differs from the table's "apiConfigGET" in letter case alone. Such a slip fails the setup by
  // name; otherwise the route would quietly go on answering 501.
  typo.Register("apiConfigGet", [](Request&, Response&) {});
  auto bad = setupHTTPRouter(o, typo);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "handler apiConfigGet is not in the route table");

  // Without a checkSession the default guard refuses everyone, so even the cookie that
  // TestSessionCheck accepts gets a 401.
  auto r = setupHTTPRouter(o, {});
  ASSERT_TRUE(r.ok());
  // Until sessions exist nobody is logged in.
  Reply api = testing::Serve(**r, "GET", "/api/v1/config", {{"Cookie", kSessionCookie}});
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, R"({"status":"error","error":"unauthorized"})");
  // Connection is a list in which "Upgrade" is the second entry, and "WebSocket" is in mixed case.
  // Both must be recognised for the 401 to come without the JSON body.
  Reply upgrade = testing::Serve(**r, "GET", "/api/v1/config", {{"Connection", "keep-alive, Upgrade"},
                                                                {"Upgrade", "WebSocket"}});
  EXPECT_EQ(upgrade.status, 401);
  EXPECT_EQ(upgrade.body, "");
  EXPECT_EQ(testing::Serve(**r, "GET", "/ws").status, 401);

  // The progress-stream signal exists from now on and closes once.
  lib::ContextPtr sse = SSEShutdownSignal();
  // Not null because a router was built above; before that SSEShutdownSignal returns null.
  ASSERT_NE(sse, nullptr);
  EXPECT_FALSE(sse->Done());
  closeSSEShutdown();
  closeSSEShutdown();
  EXPECT_TRUE(sse->Done());
}

// Every route of the table answers: with a session and requests that pass
// its guards each reaches its (not yet built) handler, and each guard
// refuses what it is there to refuse.
class RouteTableTest : public ::testing::Test {
 protected:
  // Both manager checks say yes and both login checks accept the test cookie, so a request that
  // meets a route's own guards gets through to the 501.
  void SetUp() override {
    RouterOptions o;
    o.env = logs_.env();
    o.limiter = &limiter_;
    o.archivePath = logs_.dir.Path("none.tgz");
    o.checkSession = TestSessionCheck;
    o.websocketAuth = TestSessionCheck;
    o.hasManualStoplistManager = [] { return true; };
    o.hasAddressDBManager = [] { return true; };
    auto r = setupHTTPRouter(o, {});
    ASSERT_TRUE(r.ok());
    router_ = std::move(*r);
  }

  // The path with its parameters filled in: the uuid parameters with
  // `uuid_value`, or only `bad` with it and the others with a valid uuid.
  static std::string Target(const RouteInfo& route, const std::string& uuid_value, const std::string& bad = "") {
    std::string out;
    for (const std::string& seg : lib::Split(route.path, "/")) {
      // The leading slash of a path splits off an empty first segment, which must not add a second
      // slash.
      if (seg.empty()) continue;
      out += "/";
      if (seg[0] == ':' || seg[0] == '*') {
        const std::string name = seg.substr(1);
        const bool uuid = std::find(route.uuidParams.begin(), route.uuidParams.end(), name) != route.uuidParams.end();
        if (!uuid) {
          // A parameter without a UUID guard gets a filler made from its name: ":id" becomes
          // "xid".
          out += "x" + name;
        } else {
          // The condition groups as (bad is empty or names this parameter) ? uuid_value : kUUID.
          // On a route with several UUIDs exactly one is then wrong, so the error has to name that
          // one.
          out += bad.empty() || bad == name ? uuid_value : std::string(kUUID);
        }
      } else {
        out += seg;
      }
    }
    return out;
  }

  // Sends just the headers the route's guards ask for. The negative tests leave one out or replace
  // it, so that a refusal points to a single guard.
  static Headers Passing(const RouteInfo& route) {
    Headers h = {{"Cookie", kSessionCookie}};
    if (route.json) h.push_back({"Content-Type", "application/json"});
    if (route.multipart) h.push_back({"Content-Type", "multipart/form-data; boundary=b"});
    return h;
  }

  testing::FileLogs logs_;
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 1, 10, 0, 0)};
  ipRateLimiter limiter_{kLoginRateWindow, &clock_};
  std::shared_ptr<HTTPRouter> router_;
};

TEST_F(RouteTableTest, EveryRouteReachesItsHandler) {
  const auto table = RouteTable();
  // The totals in these tests are fixed numbers. Adding or removing a route means changing them
  // here, which keeps a lost table entry from going unnoticed.
  EXPECT_EQ(table.size(), 140u);
  std::set<std::string> seen;
  for (const RouteInfo& route : table) {
    EXPECT_TRUE(seen.insert(route.method + " " + route.path).second) << route.path;
    EXPECT_TRUE(lib::StartsWith(route.handler, "api")) << route.handler;
    EXPECT_TRUE(lib::EndsWith(route.handler, route.method)) << route.handler;
    // Ties the login flag to the path in both directions: a route under "/api/v1/" without the
    // login check fails, and so does one outside it that has the check.
    EXPECT_EQ(route.loginRequired, lib::StartsWith(route.path, "/api/v1/")) << route.path;
    Reply r = testing::Serve(*router_, route.method, Target(route, kUUID), Passing(route), "{}");
    EXPECT_EQ(r.status, 501) << route.method << " " << route.path;
    EXPECT_EQ(r.body, R"({"status":"error","error":"function not available yet"})") << route.path;
    // The clock stands still and the requests share one address, so without the reset the attempts
    // would add up over the routes and end in 429.
    limiter_.Reset("127.0.0.1");
  }
}

TEST_F(RouteTableTest, EveryGuardRefuses) {
  // Count the checks made for each kind of guard. Should the table lose its flags, the loops would
  // skip their checks and pass; the totals at the end catch that.
  int uuid = 0, json = 0, multipart = 0, size = 0;
  for (const RouteInfo& route : RouteTable()) {
    const std::string what = route.method + " " + route.path;
    if (route.loginRequired) {
      // Sent without cookie, content type or body. A 401 shows that the login check answers before
      // the route's other guards.
      EXPECT_EQ(testing::Serve(*router_, route.method, Target(route, kUUID)).status, 401) << what;
    }
    for (const std::string& param : route.uuidParams) {
      ++uuid;
      Reply r = testing::Serve(*router_, route.method, Target(route, "not-a-uuid", param), Passing(route), "{}");
      EXPECT_EQ(r.status, 400) << what;
      EXPECT_EQ(r.body, R"({"status":"error","error":"invalid format )" + param + "\"}") << what;
    }
    if (route.json) {
      ++json;
      Reply r = testing::Serve(*router_, route.method, Target(route, kUUID), {{"Cookie", kSessionCookie}}, "{}");
      EXPECT_EQ(r.body, R"({"status":"error","error":"Content-Type must be application/json"})") << what;
    }
    if (route.multipart) {
      ++multipart;
      Reply r = testing::Serve(*router_, route.method, Target(route, kUUID),
                               {{"Cookie", kSessionCookie}, {"Content-Type", "application/json"}}, "{}");
      EXPECT_EQ(r.body, R"({"status":"error","error":"Content-Type must be multipart/form-data"})") << what;
    }
    if (route.sizeLimit > 0) {
      ++size;
      Headers h = Passing(route);
      // One byte over the limit is declared while the body stays "{}", so the refusal rests on the
      // declared length and no large body is needed.
      h.push_back({"Content-Length", std::to_string(route.sizeLimit + 1)});
      Reply r = testing::Serve(*router_, route.method, Target(route, kUUID), h, "{}");
      EXPECT_EQ(r.status, 413) << what;
      EXPECT_EQ(r.body, lib::Sprintf(R"j({"status":"error","error":"request is too large (max %s)"})j",
                                     formatByteLimit(route.sizeLimit)))
          << what;
    }
    limiter_.Reset("127.0.0.1");
  }
  EXPECT_EQ(uuid, 43);
  EXPECT_EQ(json, 33);
  EXPECT_EQ(multipart, 6);
  EXPECT_EQ(size, 38);
}

// The stoplist routes that take a list or a record take at most what an
// import document may hold, not the 32 MiB of a route without a limit.
TEST_F(RouteTableTest, StoplistBodiesAreCappedAtTheImportDocumentSize) {
  int capped = 0;
  for (const RouteInfo& route : RouteTable()) {
    if (!lib::StartsWith(route.path, "/api/v1/manual-stoplists") || !route.json) continue;
    ++capped;
    // 10485760 is 10 * 1024 * 1024, or 10 MiB.
    EXPECT_EQ(route.sizeLimit, 10485760) << route.method << " " << route.path;
  }
  // Keeps the loop from passing with no route checked, for example after the path prefix has
  // changed.
  EXPECT_EQ(capped, 4);
}

}  // namespace
}  // namespace kestova::server
