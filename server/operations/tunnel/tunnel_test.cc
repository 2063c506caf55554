// The remote-support tunnel against a fake portal over wss, trusted through
// SSL_CERT_FILE, with the replays going through the real listener and serve
// loop on loopback, once plain and once over TLS.
#include "server/operations/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/operations/tunnel/testing/fake_portal.h"
#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "x509/test_certs.h"

namespace kestova::server::tunnel {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::WaitUntil;

// The two values are distinctive on purpose: the replay test sends them as a cookie and a body,
// then searches the log text for them. The body has 16 characters, the length that test expects in
// the line "Body:       16 bytes".
constexpr char kSecretHeader[] = "cookie-value-4711";
constexpr char kSecretBody[] = "body-secret-0815";

// Encodes the text as it stands without checking it, so the tests can also build tokens around
// broken or incomplete JSON.
std::string Token(const std::string& json) { return lib::Base64Encode(json); }

TEST(SupportToken, DecodedOrRefused) {
  struct Case {
    std::string token;
    std::string error;  // "" when accepted
  };
  // The case "{}" lacks both fields and expects the serverUrl error, which pins the order of the
  // checks: serverUrl before clientId. Errors ending in ": " are prefixes, because the wrapped
  // parser or decoder text follows them.
  const Case cases[] = {
      {Token(R"({"clientId":"c1"})"), "serverUrl in token is empty"},
      {Token(R"({})"), "serverUrl in token is empty"},
      {Token(R"({"serverUrl":"https://p.example"})"), "clientId in token is empty"},
      {"not base64!", "error decoding base64: "},
      {Token("[1,2]"), "error parsing JSON: "},
      {Token("{"), "error parsing JSON: "},
      {Token(R"({"serverUrl":"http://p.example","clientId":"c1"})"), "serverUrl in token must use https or wss"},
      {Token(R"({"serverUrl":"ws://p.example","clientId":"c1"})"), "serverUrl in token must use https or wss"},
      {Token(R"({"serverUrl":"ftp://p.example","clientId":"c1"})"), "serverUrl in token must use https or wss"},
      {Token(R"({"serverUrl":"wss://p.example","clientId":"c1","extra":{"a":1}})"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.token);
    auto got = decodeSupportToken(tc.token);
    // The accepted case is a wss token with an additional key "extra", so it also shows that
    // unknown keys are ignored. The expected field values below are fixed to that case; another
    // accepted token would need its own.
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->serverUrl, "wss://p.example");
      EXPECT_EQ(got->clientId, "c1");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(tc.error));
    }
  }
  // Line breaks inside the Base64 text are skipped.
  std::string wrapped = Token(R"({"serverUrl":"https://p.example","clientId":"c1"})");
  // Position 10 falls inside the third group of four Base64 characters (8 to 11), so the line
  // break splits a group and does not merely separate two.
  wrapped.insert(10, "\r\n");
  EXPECT_TRUE(decodeSupportToken(wrapped).ok());
}

// Pins the exact wire text. "type" and "requestId" are written even when the id is empty, while
// the other keys disappear when they hold nothing; the second message fills each field to fix the
// key order.
TEST(WSMessageForm, KeysInOrderAndOmissions) {
  WSMessage pong;
  pong.Type = "pong";
  EXPECT_EQ(EncodeWSMessage(pong), "{\"type\":\"pong\",\"requestId\":\"\"}\n");
  WSMessage full;
  full.Type = "http_response";
  full.RequestID = "r1";
  full.Method = "GET";
  full.Path = "/p";
  full.Headers = {{"A", "1"}};
  full.Body = {'h', 'i'};
  full.Status = 200;
  full.Error = "e";
  EXPECT_EQ(EncodeWSMessage(full),
            "{\"type\":\"http_response\",\"requestId\":\"r1\",\"method\":\"GET\",\"path\":\"/p\",\"headers\":{\"A\":\"1\"},"
            "\"body\":\"aGk=\",\"status\":200,\"error\":\"e\"}\n");
  // In turn: text that is no JSON, a body that is no Base64, a header value that is a number, and
  // an array where an object is needed. Each must be refused as a whole instead of giving a
  // half-filled message.
  for (const char* bad : {"not json", R"({"type":"http_request","body":"!!"})",
                          R"({"type":"http_request","headers":{"A":1}})", "[1]"}) {
    EXPECT_FALSE(ParseWSMessage(bad).ok()) << bad;
  }
  auto ok = ParseWSMessage(R"({"type":"ping","other":true})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Type, "ping");
  EXPECT_EQ(CanonicalHeaderName("x-remote-SUPPORT"), "X-Remote-Support");
  // A space is not allowed in a header name, so the name comes back unchanged, without even its
  // first letter raised.
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
}

// This process's socket whose own port is `local` and whose peer's port is
// `peer` (both on 127.0.0.1); -1 when there is none.
int SocketBetween(int local, int peer) {
  // Client and portal run in this process, so both ends of their connection are found here. The
  // order of the two ports tells them apart: the client's end has the client port as its own and
  // the portal's port as its peer.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in own{}, other{};
    socklen_t own_len = sizeof own, other_len = sizeof other;
    // Descriptors that are no sockets fail getsockname and are passed over. The family is checked
    // before the port is read, since sin_port has a meaning only in an IPv4 address.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || own.sin_family != AF_INET) continue;
    // A listening socket has no peer, so getpeername fails and it is skipped, although its own
    // port could match.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &other_len) != 0) continue;
    // The ports are stored in network byte order and must be converted before comparing. The
    // descriptor returned still belongs to its socket, so the caller must not close it.
    if (ntohs(own.sin_port) == local && ntohs(other.sin_port) == peer) return fd;
  }
  return -1;
}

// The listener's answers, by path.
class LocalAPI : public HTTPHandler {
 public:
  // Records the request first and answers afterwards, so a request still held at "/slow" already
  // shows up in seen(). Several requests can be inside at once, which is why the shared fields are
  // touched under mu_.
  void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection&) override {
    const std::string target(req.target());
    {
      // The inner block gives the mutex back before the "/slow" branch locks it again; std::mutex
      // is not recursive, and one long lock would deadlock there.
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(req.method_string()), target, std::string(req[http::field::host]),
                       std::string(req["X-Remote-Support"]), req.body()});
    }
    if (target == "/slow") {
      std::unique_lock lock(mu_);
      // held_ counts arrivals and does not go down again. The wait below releases mu_ while it
      // sleeps, so further requests can arrive and be counted while earlier ones are held. After
      // the release the request falls through to the echo answer.
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (target == "/api/v1/badges" && req[http::field::cookie].empty()) {
      res.result(401);
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = R"({"status":"error","error":"unauthorized"})";
    } else if (target == "/api/login") {
      res.insert(http::field::set_cookie, "kestova-session=s1; Path=/; HttpOnly");
      res.body() = R"({"status":"ok"})";
    } else if (target == "/cookies") {
      // insert adds a second field with the same name, where set would replace the first. The
      // reply therefore really carries two Set-Cookie lines.
      res.insert(http::field::set_cookie, "first=1");
      res.insert(http::field::set_cookie, "second=2");
      res.body() = "two";
    } else if (target == "/empty") {
      res.result(204);
    } else if (target == "/big") {
      res.result(206);
      // One byte over the limit, 16777217 bytes. The status 206 differs from the default 200, so
      // the test can tell that the status it gets was taken from this reply.
      res.body().assign(kMaxReplyBody + 1, 'b');
    } else {
      res.body() = "echo " + req.body();
    }
    // Derives the length fields from the body, so it must come after the last change to the body
    // or status.
    res.prepare_payload();
  }
  struct Seen {
    std::string method, target, host, remoteSupport, body;
  };
  // Returns a copy made under the lock, so a test can inspect it while further requests come in.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // True as soon as at least n requests have reached "/slow", false when the time limit runs out
  // first. Since arrivals are counted and not current waiters, the answer stays true after
  // Release.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testutil::kWaitLimit, [&] { return held_ >= n; });
  }
  // Opens the gate for good: released_ is not reset, so requests held now and later ones to
  // "/slow" pass, and a second call from TearDown does no harm.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  int held_ = 0;            // guarded by mu_
  bool released_ = false;   // guarded by mu_
};

// Runs the portal, the local listener and the tunnel client in one process. Start must be called
// once by each test before it uses support_ or local_. The members are declared so that the
// logger, configuration and handler, to which the others keep pointers, are destroyed after them.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions co;
    co.common_name = "portal";
    co.subject_alt_name = "IP:127.0.0.1";
    cert_ = testcerts::CertificatePEM(testcerts::SelfSigned(key, co));
    key_ = testcerts::PKCS8PEM(key);
    // The self-signed certificate is its own root. Writing it to the file that SSL_CERT_FILE names
    // makes the client trust the portal, and this has to be in place before Start opens the first
    // connection.
    testutil::WriteFile(dir_.Path("roots.pem"), cert_);
    ::setenv("SSL_CERT_FILE", dir_.Path("roots.pem").c_str(), 1);
    portal_ = std::make_unique<testing::FakePortal>(cert_, key_);
    ASSERT_TRUE(portal_->ok());
    // The port is chosen here because the configuration file and the listener must agree on it.
    port_ = testutil::FreePort();
  }
  void TearDown() override {
    api_.Release();  // a held replay would hold the listener's stop
    // The client goes before the listener: its destructor waits for its running replays, and those
    // talk to the listener.
    support_.reset();
    local_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // The configuration (with the listener's port) and the client; `tls`
  // serves the listener with the portal's certificate.
  void Start(bool tls = false, const std::string& timeouts = R"("remoteSupportReconnectSeconds":300)") {
    // The fragment brings its own leading comma, so without TLS the key is left out altogether and
    // the JSON stays valid.
    const std::string certs = tls ? R"(,"grpcServerCerts":["abcdef00-0000-4000-8000-000000000001"])" : "";
    testutil::WriteFile(dir_.Path("config.json"),
                        lib::Sprintf(R"({"grpcServerAddress":["0.0.0.0"],"grpcServerPort":%d%s,"timeouts":{%s}})",
                                     port_, certs, timeouts));
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), nullptr, logs_.logger.get());
    ASSERT_TRUE(cfg_.Load().ok());
    kestova::testing::TestServerOptions so;
    so.config.addresses = {"127.0.0.1"};
    so.config.port = port_;
    so.http = &api_;
    if (tls) {
      so.config.certificates = {"abcdef00-0000-4000-8000-000000000001"};
      // Returns the same pair whatever id is asked for; the id only has to be the one listed in
      // the configuration.
      so.certificates = [this](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{cert_, key_});
      };
    }
    local_ = std::make_unique<kestova::testing::TestServer>(std::move(so));
    // The listener must be up before the client starts, or a first replay could be refused for a
    // reason the test does not mean.
    ASSERT_TRUE(local_->WaitListening(1));
    Options o;
    o.config = &cfg_;
    o.logger = logs_.logger.get();
    o.serverCertificates = [this] { return std::vector<std::string>{cert_}; };
    support_ = std::make_unique<RemoteSupport>(std::move(o));
    // The additional "secret" field is not needed to connect. It is there so that a log test can
    // look for the token's decoded content as well as its encoded form.
    token_ = Token(lib::Sprintf(R"({"serverUrl":"%s","clientId":"c1","secret":"tok-9f8e7d"})", portal_->URL()));
    ASSERT_TRUE(support_->Init(token_).ok());
    // Init returns before the first attempt, so the test has to wait for the portal to see the
    // connection. The log is printed on failure because it holds the client's reason.
    ASSERT_TRUE(portal_->WaitConnections(1)) << logs_.text();
  }

  // Sends `msg` and waits for the answer with `id`.
  json::Value Ask(const std::string& msg, const std::string& id) {
    // An empty msg sends nothing and just collects an answer to a request sent earlier.
    if (!msg.empty()) portal_->Send(msg);
    json::Value found;
    EXPECT_TRUE(WaitUntil([&] {
      // Searches all messages received so far from the start, so an answer that arrived before the
      // call also counts. Ids must therefore be unique within a test: with a repeated id the older
      // answer would be returned.
      for (const std::string& m : portal_->Messages()) {
        auto v = json::Parse(m);
        if (v.ok() && v->Find("requestId") != nullptr && v->Find("requestId")->as_string() == id) {
          found = *v;
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(30))) << "no answer to " << id << "\n" << logs_.text();
    return found;
  }
  static std::string Str(const json::Value& v, const char* key) {
    // A missing key and a value that is no string both give "". A test that must prove a key
    // absent uses Find and compares with nullptr.
    const json::Value* f = v.Find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  }
  static std::string Header(const json::Value& v, const char* name) {
    const json::Value* h = v.Find("headers");
    return h != nullptr ? Str(*h, name) : std::string();
  }
  static std::string Body(const json::Value& v) {
    auto b = lib::Base64Decode(Str(v, "body"));
    // The "?" makes a body that is not valid Base64 fail the comparison visibly, where an empty
    // text could pass for an empty body.
    return b.ok() ? *b : std::string("?");
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger logs_ = testutil::CapturedLogger::New();
  std::string cert_, key_, token_;
  std::unique_ptr<testing::FakePortal> portal_;
  int port_ = 0;
  tConfig cfg_;
  LocalAPI api_;
  std::unique_ptr<kestova::testing::TestServer> local_;
  std::unique_ptr<RemoteSupport> support_;
};

TEST(RemoteSupportInit, EmptyOrBadTokensLeaveNoClient) {
  testutil::CapturedLogger logs = testutil::CapturedLogger::New();
  tConfig cfg;
  Options o;
  o.config = &cfg;
  o.logger = logs.logger.get();
  RemoteSupport support(std::move(o));
  // An empty token is a valid setting that leaves the tunnel off, so it gives success and an INFO
  // line, unlike the undecodable tokens below.
  EXPECT_TRUE(support.Init("").ok());
  EXPECT_TRUE(testutil::LoggedAt(logs.text(), "INFO", "Remote support token is not set"));
  EXPECT_EQ(support.Current(), nullptr);
  struct Case {
    std::string token, error;
  };
  // Init puts "error decoding support token: " before the decoder's own text, so a bad Base64
  // token ends up with two nested prefixes. After each failure the slot must still be empty.
  for (const Case& tc : {Case{Token(R"({"clientId":"c"})"), "error decoding support token: serverUrl in token is empty"},
                         Case{Token(R"({"serverUrl":"https://x"})"),
                              "error decoding support token: clientId in token is empty"},
                         Case{"%%%", "error decoding support token: error decoding base64: "},
                         Case{Token(R"({"serverUrl":"http://x","clientId":"c"})"),
                              "error decoding support token: serverUrl in token must use https or wss"}}) {
    auto st = support.Init(tc.token);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(tc.error));
    EXPECT_EQ(support.Current(), nullptr);
  }
  EXPECT_THAT(logs.text(), Not(HasSubstr("Error connecting")));
}

TEST_F(TunnelTest, TheHandshakeCarriesTheWholeTokenAndNoSubprotocol) {
  Start();
  const auto hs = portal_->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/tunnel/c1");
  // The header carries the Base64 text exactly as it was given to Init, not the decoded JSON or
  // its secret.
  EXPECT_EQ(hs[0].authorization, "Bearer " + token_);
  EXPECT_EQ(hs[0].protocol, "");
  // The portal can count the connection before the client has marked itself connected, so the
  // state is polled and not read once.
  EXPECT_TRUE(WaitUntil([&] { return support_->Current()->IsConnected(); }));
  EXPECT_TRUE(testutil::LoggedAt(logs_.text(), "INFO", "Connected to remote support portal: " + portal_->URL() +
                                                            "/ws/tunnel/c1"));
}

TEST_F(TunnelTest, PingsAreAnsweredAndOtherMessagesAreNot) {
  Start();
  portal_->Send("not json");
  portal_->Send(R"({"type":"pong","requestId":"x"})");
  portal_->Send(R"({"type":"ping"})");
  ASSERT_TRUE(portal_->WaitMessages(1)) << logs_.text();
  // Messages are handled in order: the two before got nothing.
  EXPECT_EQ(portal_->Messages()[0], "{\"type\":\"pong\",\"requestId\":\"\"}\n");
  portal_->Send(R"({"type":"ping","requestId":"p2"})");
  ASSERT_TRUE(portal_->WaitMessages(2));
  const auto got = portal_->Messages();
  // Exactly two answers to five messages: the broken text and the stray pong got none, and neither
  // ended the connection.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "{\"type\":\"pong\",\"requestId\":\"p2\"}\n");
  EXPECT_TRUE(testutil::LoggedAt(logs_.text(), "ERROR", "Error parsing message: "));
  EXPECT_TRUE(testutil::LoggedAt(logs_.text(), "WARN", "Unknown message type: pong"));
}

TEST_F(TunnelTest, AnOversizeMessageClosesWith1009AndTheClientComesBackAtOnce) {
  Start();  // a failed attempt would wait 300 s
  std::string big = R"({"type":"ping","requestId":"big","pad":")";
  // Fills up to one byte above the limit, leaving room for the two closing characters: the text so
  // far has 40 bytes, so 32769 - 40 - 2 = 32727 fill bytes are added. The result is valid JSON, so
  // nothing but its size can be the reason for refusing it.
  big.append(kMaxIncomingMessage + 1 - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), kMaxIncomingMessage + 1);
  portal_->Send(big);
  ASSERT_TRUE(portal_->WaitEnded(1)) << logs_.text();
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(portal_->CloseCodes(), std::vector<std::uint16_t>{1009});
  // The second connection arrives within the wait although the reconnect delay is 300 s, which
  // shows that losing an open connection does not lead to that delay.
  ASSERT_TRUE(portal_->WaitConnections(2)) << logs_.text();
  json::Value pong = Ask(R"({"type":"ping","requestId":"after"})", "after");
  EXPECT_EQ(Str(pong, "type"), "pong");
  for (const std::string& m : portal_->Messages()) EXPECT_THAT(m, Not(HasSubstr("\"big\"")));
  EXPECT_TRUE(testutil::LoggedAt(logs_.text(), "ERROR", "WebSocket error: "));
}

TEST_F(TunnelTest, ReplaysThroughThePlainListener) {
  Start();
  // An empty method goes as GET; the portal's own X-Remote-Support and Host
  // change nothing.
  json::Value r1 = Ask(R"({"type":"http_request","requestId":"r1","path":"/api/v1/badges",)"
                       R"("headers":{"x-remote-support":"false","Host":"elsewhere:1","X-Probe":"p"}})",
                       "r1");
  EXPECT_EQ(Str(r1, "type"), "http_response");
  ASSERT_NE(r1.Find("status"), nullptr);
  EXPECT_EQ(r1.Find("status")->as_number().i, 401);
  EXPECT_EQ(Body(r1), R"({"status":"error","error":"unauthorized"})");
  EXPECT_EQ(Header(r1, "Content-Type"), "application/json; charset=utf-8");
  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The portal sent "false" under a lower-case name. The listener sees "true", so the client's own
  // value wins whatever the spelling.
  EXPECT_EQ(seen[0].remoteSupport, "true");
  EXPECT_EQ(seen[0].host, lib::Sprintf("127.0.0.1:%d", port_));

  // The path has no leading slash, so no request can be built. The answer then has an error and no
  // status, which tells the portal that no reply came from the listener.
  json::Value bad = Ask(R"({"type":"http_request","requestId":"r2","method":"GET","path":"x"})", "r2");
  EXPECT_THAT(Str(bad, "error"), StartsWith("Error creating request: "));
  EXPECT_EQ(bad.Find("status"), nullptr);

  json::Value cookies = Ask(R"({"type":"http_request","requestId":"r3","method":"GET","path":"/cookies"})", "r3");
  // The message keeps one value for each header name, and of two equal names the first one stays.
  EXPECT_EQ(Header(cookies, "Set-Cookie"), "first=1");
  EXPECT_THAT(portal_->Messages().back(), Not(HasSubstr("second=2")));

  json::Value empty = Ask(R"({"type":"http_request","requestId":"r4","method":"DELETE","path":"/empty"})", "r4");
  EXPECT_EQ(empty.Find("status")->as_number().i, 204);
  // A reply without content leaves the "body" key out instead of sending an empty text.
  EXPECT_EQ(empty.Find("body"), nullptr);

  const std::string body = lib::Base64Encode(kSecretBody);
  json::Value post = Ask(R"({"type":"http_request","requestId":"r5","method":"PUT","path":"/echo?q=1",)"
                         R"("headers":{"Cookie":")" + std::string(kSecretHeader) + R"("},"body":")" + body + "\"}",
                         "r5");
  EXPECT_EQ(Body(post), std::string("echo ") + kSecretBody);
  seen = api_.seen();
  EXPECT_EQ(seen.back().method, "PUT");
  EXPECT_EQ(seen.back().target, "/echo?q=1");

  // The request block, and nothing of the token, header values or bodies.
  const std::string log = logs_.text();
  EXPECT_THAT(log, HasSubstr("Remote Support HTTP Request"));
  EXPECT_THAT(log, HasSubstr("Request ID: r5"));
  EXPECT_THAT(log, HasSubstr("Body:       16 bytes"));
  // The list covers the token and its inner secret, request and reply header values, and the body
  // both in clear and in Base64. "unauthorized" comes from a reply body and "elsewhere" from the
  // portal's Host header.
  for (const std::string& secret : {token_, std::string("tok-9f8e7d"), std::string(kSecretHeader),
                                    std::string(kSecretBody), body, std::string("unauthorized"), std::string("first=1"),
                                    std::string("elsewhere")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
  const std::string heavy = "═══════════════════════════════════════════════════════════";
  const std::string light = "───────────────────────────────────────────────────────────";
  EXPECT_THAT(log, HasSubstr(heavy));
  // A longer rule would also contain the expected one, so this second check is what fixes the
  // exact length.
  EXPECT_THAT(log, Not(HasSubstr(heavy + "═")));
  EXPECT_THAT(log, HasSubstr(light));
  EXPECT_THAT(log, Not(HasSubstr(light + "─")));
}

// The listener serves the same certificate that serverCertificates hands to the client, so the
// replay over TLS is accepted. Method and body are checked at the listener, because a success
// status alone would not show that a POST arrived as a POST.
TEST_F(TunnelTest, ALoginThroughTheTLSListenerKeepsItsMethodAndBody) {
  Start(/*tls=*/true);
  const std::string body = lib::Base64Encode(R"({"username":"admin","password":"pw"})");
  json::Value login = Ask(R"({"type":"http_request","requestId":"l1","method":"POST","path":"/api/login",)"
                          R"("headers":{"Content-Type":"application/json"},"body":")" + body + "\"}",
                          "l1");
  ASSERT_NE(login.Find("status"), nullptr) << Str(login, "error");
  EXPECT_EQ(login.Find("status")->as_number().i, 200);
  EXPECT_EQ(Header(login, "Set-Cookie"), "kestova-session=s1; Path=/; HttpOnly");
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"username":"admin","password":"pw"})");
}

TEST_F(TunnelTest, AFailedReplayGetsItsErrorAndTheTunnelStaysUp) {
  Start(false, R"("remoteSupportReconnectSeconds":300,"remoteSupportHttpSeconds":1)");
  // The handler holds the request until released, so the HTTP limit of 1 s set above ends the
  // replay with an error and no status.
  json::Value slow = Ask(R"({"type":"http_request","requestId":"s1","method":"GET","path":"/slow"})", "s1");
  EXPECT_THAT(Str(slow, "error"), StartsWith("Error in HTTP request: "));
  EXPECT_EQ(slow.Find("status"), nullptr);
  // The held request must be let go before the listener is taken down, since its stop waits for
  // the handler.
  api_.Release();
  local_.reset();  // nothing listens now
  json::Value none = Ask(R"({"type":"http_request","requestId":"s2","method":"GET","path":"/x"})", "s2");
  EXPECT_THAT(Str(none, "error"), StartsWith("Error in HTTP request: "));
  EXPECT_EQ(none.Find("status"), nullptr);
  EXPECT_TRUE(testutil::LoggedAt(logs_.text(), "ERROR", "HTTP request failed: "));
  EXPECT_EQ(Str(Ask(R"({"type":"ping","requestId":"p"})", "p"), "type"), "pong");
  // Still a single handshake: the ping was answered on the original connection, so neither the
  // timeout nor the refused connection cost the tunnel.
  EXPECT_EQ(portal_->Handshakes().size(), 1u);
}

TEST_F(TunnelTest, EightSlowReplaysLeaveThePingsAnswered) {
  Start();
  // One request more than kMaxReplays, so eight fill the replay slots and one is left over.
  for (int i = 0; i < 9; ++i) {
    portal_->Send(lib::Sprintf(R"({"type":"http_request","requestId":"slow%d","method":"GET","path":"/slow"})", i));
  }
  ASSERT_TRUE(api_.WaitHeld(8));
  // The ping is sent after the nine requests and answered while the eight are still held, so
  // control messages do not wait for a replay slot.
  EXPECT_EQ(Str(Ask(R"({"type":"ping","requestId":"p"})", "p"), "type"), "pong");
  // The ninth waits for a free slot.
  EXPECT_EQ(api_.seen().size(), 8u);
  api_.Release();
  // Nothing is sent here; the loop collects the nine answers in the order of their ids, though
  // they may arrive in another. The ninth request passes "/slow" at once because the gate is
  // already open.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Ask("", lib::Sprintf("slow%d", i)).Find("status")->as_number().i, 200);
}

TEST_F(TunnelTest, AfterAFailedWriteAnswersAreDroppedUntilANewConnectionOpens) {
  Start();
  // A replay under way while the connection breaks.
  portal_->Send(R"({"type":"http_request","requestId":"held","method":"GET","path":"/slow"})");
  // The replay must have reached the listener before the connection is broken, otherwise its
  // answer could not come after the failed write.
  ASSERT_TRUE(api_.WaitHeld(1));
  // The portal reads the answer to this ping and then no more.
  portal_->StopReadingAfterTheNextMessage();
  EXPECT_EQ(Str(Ask(R"({"type":"ping","requestId":"p0"})", "p0"), "type"), "pong");
  // The client's side stops sending: its writes fail, its reads go on.
  const int fd = SocketBetween(portal_->ClientPort(), portal_->port());
  ASSERT_GE(fd, 0);
  // Shuts the sending direction without closing the descriptor, which stays with the client. The
  // portal has stopped reading by now, so it does not react to the end of the stream and the
  // connection stays half open.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  portal_->Send(R"({"type":"ping","requestId":"p1"})");
  ASSERT_TRUE(WaitUntil([&] { return testutil::LoggedAt(logs_.text(), "ERROR", "Error sending message: "); }))
      << logs_.text();
  // The failed write alone marks the client as not connected, even though its read side is still
  // open.
  EXPECT_FALSE(support_->Current()->IsConnected());
  // The replay's answer finds the client not connected and is dropped.
  api_.Release();
  ASSERT_TRUE(WaitUntil([&] {
    return testutil::LoggedAt(logs_.text(), "WARN", "Cannot send message - not connected");
  })) << logs_.text();
  // No second handshake yet: the client reconnects when reading ends, not when a write fails.
  EXPECT_EQ(portal_->Handshakes().size(), 1u);
  // The connection ends; the next one carries answers again.
  portal_->CloseKeptOpen();
  ASSERT_TRUE(portal_->WaitConnections(2)) << logs_.text();
  EXPECT_EQ(Str(Ask(R"({"type":"ping","requestId":"p2"})", "p2"), "type"), "pong");
  // Dropped answers are not kept for later: neither the failed pong nor the replay's answer turns
  // up on the new connection.
  for (const std::string& m : portal_->Messages()) {
    EXPECT_THAT(m, Not(HasSubstr("\"p1\"")));
    EXPECT_THAT(m, Not(HasSubstr("\"held\"")));
  }
}

TEST_F(TunnelTest, AReplyAbove16MiBSendsOnlyItsStatus) {
  Start();
  json::Value big = Ask(R"({"type":"http_request","requestId":"b","method":"GET","path":"/big"})", "b");
  ASSERT_NE(big.Find("status"), nullptr);
  // The listener's status reaches the portal along with the error, while body and headers are left
  // out entirely; the body is not cut down to the limit.
  EXPECT_EQ(big.Find("status")->as_number().i, 206);
  EXPECT_EQ(Str(big, "error"), "Error reading response: reply larger than 16777216 bytes");
  EXPECT_EQ(big.Find("body"), nullptr);
  EXPECT_EQ(big.Find("headers"), nullptr);
}

TEST_F(TunnelTest, StopClosesTheConnectionOnceAndANewTokenReplacesTheClient) {
  Start();
  // Holding the pointer keeps the first client alive after it is replaced, so the later comparison
  // cannot be fooled by a new object at the same address.
  auto first = support_->Current();
  first->Stop();
  first->Stop();
  ASSERT_TRUE(portal_->WaitEnded(1));
  EXPECT_FALSE(first->IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return testutil::LoggedAt(logs_.text(), "INFO", "Remote support client stopped"); }));
  // A new start replaces the stopped client with a new one.
  ASSERT_TRUE(support_->Init(token_).ok());
  ASSERT_TRUE(portal_->WaitConnections(2));
  EXPECT_NE(support_->Current(), first);
  support_->Stop();
  EXPECT_EQ(support_->Current(), nullptr);
  ASSERT_TRUE(portal_->WaitEnded(2));
  // Two handshakes for two clients: neither tried to connect again after its stop.
  EXPECT_EQ(portal_->Handshakes().size(), 2u);
}

TEST_F(TunnelTest, StopDuringAHandshakeWaitsForItThenClosesTheNewConnection) {
  Start();
  // The hold has to be set before the connection is closed, because the client reconnects without
  // delay and could otherwise finish the handshake first.
  portal_->HoldHandshakes();
  portal_->Close();  // the client comes back at once and meets the held handshake
  ASSERT_TRUE(portal_->WaitHeld(1)) << logs_.text();
  auto client = support_->Current();
  std::atomic<bool> stopped{false};
  // A plain integer is enough: the thread writes it and the test reads it after join.
  std::size_t opened_at_stop = 0;
  std::thread stopper([&] {
    client->Stop();
    const std::string log = logs_.text();
    // Counts the "Connected" lines at the moment Stop returns. Going on from at + 1 steps past the
    // match just found; the expected 2 are the connection from Start and the one whose handshake
    // was held.
    for (auto at = log.find("Connected to remote support portal"); at != std::string::npos;
         at = log.find("Connected to remote support portal", at + 1)) {
      ++opened_at_stop;
    }
    stopped = true;
  });
  // Must come before the join: Stop waits for the handshake in progress, so joining first would
  // block forever.
  portal_->ReleaseHandshakes();
  stopper.join();
  // Stop returned only after the held handshake had succeeded.
  EXPECT_EQ(opened_at_stop, 2u);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(portal_->WaitEnded(2)) << logs_.text();
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return testutil::LoggedAt(logs_.text(), "INFO", "Remote support client stopped"); }));
  client->Stop();  // a second Stop does nothing
  // The held handshake was the last one; the loop ended after it instead of opening a third
  // connection.
  EXPECT_EQ(portal_->Handshakes().size(), 2u);
}

}  // namespace
}  // namespace kestova::server::tunnel
