// Test support: the administrator API with real login sessions behind the
// real front door, on a loopback port, over a real system database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/router_test_util.h"
#include "server/core/http/router/routes.h"
#include "server/core/admin/sessions/login.h"
#include "server/core/admin/sessions/session_db.h"
#include "server/core/admin/sessions/session_store.h"
#include "server/core/admin/supportlogin/supportlogin.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server::sessions_testing {

using testing::Headers;
using testing::Reply;

inline constexpr char kInitialPassword[] = "correct-horse-battery";

inline SystemDatabaseOptions DatabaseOptions(const std::string& dir, logging::Logger* log) {
  SystemDatabaseOptions o;
  o.DataDir = dir;
  o.Logger = log;
  return o;
}

// Parses the complete bytes of one response. When the header never completes, the result is a
// default Reply, so a cut connection shows up in a test as a wrong status rather than a crash.
inline Reply ParseReply(const std::string& data, bool head = false) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // Without eager the parser stops after the header and leaves the body unread.
  parser.eager(true);
  // A reply to HEAD may announce a Content-Length but carries no body; without skip the parser
  // would wait for one.
  if (head) parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data), ec);
  // A body without a Content-Length or chunks ends where the connection ends, so the parser has to
  // be told about the end.
  if (!parser.is_done()) parser.put_eof(ec);
  Reply r;
  if (!parser.is_header_done()) return r;
  const auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // Lower-cased so that spellings such as "Set-Cookie" and "set-cookie" share one slot.
    std::string name = lib::AsciiLower(std::string(f.name_string()));
    std::string& slot = r.headers[name];
    slot += (slot.empty() ? "" : "\n") + std::string(f.value());  // repeated headers one per line
  }
  r.body = res.body();
  return r;
}

// Headers given by the caller win over the defaults for Host and Connection. Content-Length is
// added for a non-empty body, so callers should not pass their own: the body "{}" gives
// "Content-Length: 2".
inline std::string RequestText(const std::string& method, const std::string& target, const Headers& headers,
                               const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool connection = false, host = false;
  for (const auto& [k, v] : headers) {
    raw += k + ": " + v + "\r\n";
    connection = connection || lib::EqualFoldAscii(k, "Connection");
    host = host || lib::EqualFoldAscii(k, "Host");
  }
  // HTTP/1.1 requires a Host header.
  if (!host) raw += "Host: 127.0.0.1\r\n";
  // Exchange and ExchangeTLS read until the server closes; a kept-alive connection would hold them
  // until their 20-second limit.
  if (!connection) raw += "Connection: close\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

// One request over its own connection, answered and closed.
inline Reply Exchange(int port, const std::string& method, const std::string& target, const Headers& headers = {},
                      const std::string& body = "") {
  const std::string raw = RequestText(method, target, headers, body);
  int fd = kestova::testing::ConnectTCP("127.0.0.1", port);
  if (fd < 0) return {};
  // write may take only part of the text, so the loop goes on from what was sent. A failed write
  // only ends the sending: a reply the server gave early is still read.
  for (std::size_t sent = 0; sent < raw.size();) {
    ssize_t n = ::write(fd, raw.data() + sent, raw.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string data = kestova::testing::ReadUntilClosed(fd, std::chrono::seconds(20));
  ::close(fd);
  return ParseReply(data, method == "HEAD");
}

inline Reply ExchangeTLS(int port, const std::string& method, const std::string& target, const Headers& headers = {},
                         const std::string& body = "") {
  std::string err;
  kestova::testing::TLSClient::Options o;
  // Offers HTTP/1.1 alone, since RequestText writes plain HTTP/1.1 text that an HTTP/2 connection
  // could not carry.
  o.alpn = {"http/1.1"};
  auto c = kestova::testing::TLSClient::Connect("127.0.0.1", port, o, &err);
  if (!c) return {};
  c->Write(RequestText(method, target, headers, body));
  return ParseReply(c->ReadUntilClosed(std::chrono::seconds(20)));
}

// "login=<id>" of a reply's Set-Cookie, "" without one.
inline std::string CookieOf(const Reply& r) {
  const std::string set = r.header("Set-Cookie");
  // rfind from position 0 is a prefix test. "login=abc; Path=/" gives "login=abc", ready to be
  // sent back as a Cookie header.
  if (set.rfind("login=", 0) != 0) return "";
  return set.substr(0, set.find(';'));
}
// "login=abc" gives "abc". Without "=" find gives npos, npos + 1 wraps to 0 and the whole text
// comes back, so "" stays "".
inline std::string IdOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

// Goes through the serializer so that quotes or backslashes in a test password are escaped.
inline std::string LoginBody(const std::string& user, const std::string& password) {
  json::Value v;
  v.Set("user", json::Value(user));
  v.Set("password", json::Value(password));
  return *json::Serialize(v);
}

// Declared ahead because the handlers callback below names it in its signature.
class AdminServer;

struct AdminServerOptions {
  bool tls = false;
  // More handlers for the route table (e.g. "apiWebSocketGET").
  std::function<void(HandlerRegistry&, AdminServer&)> handlers{};
};

// The administrator API with the login routes and checks, on 127.0.0.1.
class AdminServer {
 public:
  using Options = AdminServerOptions;

  AdminServer() : AdminServer(Options{}) {}
  explicit AdminServer(Options opts)
      : db_(dir_.Path("system.db"), DatabaseOptions(dir_.path(), logs.app.get())) {
    EXPECT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
    auto hash = HashPassword(kInitialPassword, 4);
    EXPECT_TRUE(hash.ok());
    initial_hash = *hash;
    cfg.user = "admin";
    // The configured hash equals the initial one, so kInitialPassword logs "admin" in until a test
    // changes cfg.
    cfg.pwdHash = initial_hash;
    cfg.env = std::make_shared<ConfigEnvironment>();
    cfg.env->initial_password_hash = initial_hash;

    // Store, support login and rate limiter share the one fake clock, so moving it ages sessions
    // and rate windows together.
    store = NewBoltSessionStore(db_, 604800, {.clock = &clock, .logger = logs.app.get()});
    SupportSecret secret{};
    // A fixed pattern, the bytes 0xA0, 0xA1, 0xA2 and so on, so tests can compute matching values
    // from the public member.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
    this->secret = secret;
    support = std::make_shared<SupportLogin>(secret, SupportLoginOptions{.clock = &clock, .logger = logs.app.get()});

    HandlerRegistry handlers;
    LoginOptions login{.config = &cfg, .support = support, .limiter = &limiter};
    // Records each hash and then runs the real check, so tests see which hashes a login tried
    // without changing its outcome.
    login.checkPassword = [this](std::string_view hash, std::string_view password) {
      {
        // The inner block releases the lock before CheckPassword, so the deliberately slow hashing
        // does not make other logins wait for it.
        std::lock_guard lock(checks_mu_);
        checked_hashes_.emplace_back(hash);
      }
      return CheckPassword(hash, password);
    };
    handlers.Register("apiLoginPOST", apiLoginPOST(store, std::move(login)));
    handlers.Register("apiLogoutPOST", apiLogoutPOST(store));
    handlers.Register("apiSupportLoginGeneratePOST", apiSupportLoginGeneratePOST(support));
    handlers.Register("apiISO3166CountriesGET",
                      [](Request&, Response& res) { res.JSONText(200, R"([{"code":"CZE"}])"); });
    // Runs after the built-in handlers and before the router is built. The store and support login
    // are ready by now, but router is still null and port still 0.
    if (opts.handlers) opts.handlers(handlers, *this);

    RouterOptions ro;
    ro.env = logs.env();
    ro.limiter = &limiter;
    ro.archivePath = dir_.Path("missing.tgz");
    // The middleware and both checks must get the same store that the login handlers write to, or
    // a fresh login would not be recognised.
    ro.sessionMiddleware = SessionMiddleware(store);
    ro.checkSession = checkSessionMiddleware(store);
    ro.websocketAuth = websocketAuthMiddleware(store);
    auto r = setupHTTPRouter(ro, handlers);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    router = *r;

    kestova::testing::TestServerOptions so;
    so.config.addresses = {"127.0.0.1"};
    so.config.port = kestova::testing::FreePort();
    port = static_cast<int>(so.config.port);
    if (opts.tls) {
      // Kept in a member because the callback below reads it through this after the constructor
      // has returned.
      certs_ = kestova::testing::MakeTestCertificates();
      so.config.certificates = {"srv"};
      so.certificates = [this](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs_.certPEM, certs_.keyPEM});
      };
    }
    // A raw pointer: the router member keeps the object alive and must not be reset while the
    // server runs.
    so.http = router.get();
    tls_ = opts.tls;
    server_ = std::make_unique<kestova::testing::TestServer>(std::move(so));
    // Waits for the listener so that a test's first connection is not refused.
    EXPECT_TRUE(server_->WaitListening(1));
  }

  ~AdminServer() {
    // The server goes first because its handlers read and write sessions in the database closed
    // next.
    server_.reset();
    db_.CloseFinal();
  }

  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "") {
    return tls_ ? ExchangeTLS(port, method, target, headers, body) : Exchange(port, method, target, headers, body);
  }
  Reply Login(const std::string& user, const std::string& password, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Do("POST", "/api/login", headers, LoginBody(user, password));
  }
  // Logs in as the administrator and gives "login=<id>".
  std::string AdminCookie() {
    Reply r = Login("admin", kInitialPassword);
    EXPECT_EQ(r.status, 200) << r.body;
    return CookieOf(r);
  }

  // The stored record of a session, nullopt when none.
  std::optional<std::string> Stored(const std::string& id) {
    // Takes the id from the cookie, not the stored key. A failed read fails the test and then
    // counts as no record.
    auto v = SessionGet(db_, id);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  // The hashes that logins ran bcrypt against since the last call, in order.
  std::vector<std::string> TakeCheckedHashes() {
    std::lock_guard lock(checks_mu_);
    // Takes and empties the list under one lock, so a login running meanwhile is neither lost nor
    // reported twice.
    return std::exchange(checked_hashes_, {});
  }

  tSystemDatabase& db() { return db_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Declared first, although private: members are built in declaration order, and db_ needs the
  // directory and the logger in its initializer. It is also destroyed last, after the database
  // that lives in it.
  testutil::TempDir dir_;

 public:
  testing::FileLogs logs;
  // Starts with a fraction of a second, so times that lose their sub-second part on the way
  // through a record or cookie no longer equal it.
  lib::FakeClock clock{lib::Time::DateLocal(2025, 3, 1, 10, 0, 0, 123456789)};
  // Must stay below clock, whose address it takes.
  ipRateLimiter limiter{kLoginRateWindow, &clock};
  tConfig cfg;
  std::string initial_hash;
  SessionStorePtr store;
  SupportSecret secret{};
  std::shared_ptr<SupportLogin> support;
  std::shared_ptr<HTTPRouter> router;
  int port = 0;

 private:
  // Must stay below dir_ and logs, which its initializer uses.
  tSystemDatabase db_;
  kestova::testing::TestCertificates certs_;
  bool tls_ = false;
  std::mutex checks_mu_;
  std::vector<std::string> checked_hashes_;  // guarded by checks_mu_
  std::unique_ptr<kestova::testing::TestServer> server_;
};

}  // namespace kestova::server::sessions_testing
