// The front door against clients that stall, flood or over-ask, over
// loopback through the real serve loop: each is closed or refused while
// well-behaved clients go on being served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using kestova::testing::TestServer;
using kestova::testing::TestServerOptions;
namespace kt = kestova::testing;

// The deadlines of these tests, scaled down from the server's 10 s and 120 s.
constexpr auto kHeaderTimeout = 1s;
constexpr auto kIdleTimeout = 1s;
// How long a test waits for a close that the deadlines above bring about;
// it only keeps a broken server from hanging the test.
constexpr auto kCloseLimit = 20s;

ListenerConfig ScaledConfig() {
  ListenerConfig c;
  c.addresses = {"127.0.0.1"};
  c.port = kt::FreePort();
  c.shutdownTimeout = 5s;
  c.headerTimeout = kHeaderTimeout;
  c.idleTimeout = kIdleTimeout;
  return c;
}

// True once the peer has sent something or closed; does not wait.
bool ReadableOrClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

void SendAll(int fd, std::string_view data) {
  ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads the request body itself, as the router's upload routes do.
class BodyReadingHandler : public HTTPHandler {
 public:
  bool StreamsBody(const HTTPRequest&) const override { return true; }
  void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) override {
    if (req.target() == "/up") entered++;
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
      auto n = conn.ReadBody(buf, sizeof buf);
      if (!n.ok()) {
        failed_reads++;
        res.result(boost::beast::http::status::bad_request);
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    res.body() = lib::Sprintf("read %d", total);
  }
  std::atomic<int> entered{0};  // by requests for "/up"
  std::atomic<int> failed_reads{0};
};

// A client that stalls at one point of a request is closed by the deadline
// of that point, and holds nothing that keeps another client waiting.
TEST(SlowClientTest, EachStallIsClosedByItsDeadlineWhileOthersAreServed) {
  struct Case {
    const char* name;
    bool reading_handler;  // the handler reads the body itself
    std::string sent;      // then nothing more, and nothing read
    bool small_receive_buffer;
  } cases[] = {
      {"one header byte", false, "G", false},
      {"part of a header", false, "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"declared body never sent", false, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", false},
      {"declared body half sent", false,
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b'), false},
      // Its handler never runs: a streamed body goes to it once it begins.
      {"body the handler reads never sent", true,
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", false},
      {"body the handler reads half sent", true,
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b'), false},
      {"large reply never read", false, "GET /large HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReadingHandler reader;
    TestServerOptions o;
    o.config = ScaledConfig();
    if (c.reading_handler) o.http = &reader;
    const int port = static_cast<int>(o.config.port);
    TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));

    int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.small_receive_buffer) {
      // Set before connecting, so the window stays small.
      int size = 4096;
      setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    SendAll(slow, c.sent);
    ASSERT_TRUE(srv.WaitActiveConnections(1));

    // Served meanwhile, on a connection of its own.
    const std::string other = kt::ExchangeRaw(port, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    EXPECT_THAT(other, StartsWith("HTTP/1.1 200 OK"));

    // The server counts the stalled connection out once it closed it.
    EXPECT_TRUE(srv.WaitActiveConnections(0, kCloseLimit));
    if (!c.small_receive_buffer) {
      const std::string got = kt::ReadUntilClosed(slow, kCloseLimit);
      EXPECT_THAT(got, Not(HasSubstr("200 OK")));
    }
    close(slow);
    if (c.reading_handler) {
      const int began = c.sent.size() > c.sent.find("\r\n\r\n") + 4 ? 1 : 0;
      EXPECT_EQ(reader.entered.load(), began);
      EXPECT_EQ(reader.failed_reads.load(), began);
    }
  }
}

// A body that keeps coming, however slowly, is not cut: only a stall is.
TEST(SlowClientTest, BodyThatKeepsMovingIsReadToTheEnd) {
  TestServerOptions o;
  o.config = ScaledConfig();
  BodyReadingHandler reader;
  o.http = &reader;
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  int fd = kt::ConnectTCP("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  constexpr int kPieces = 6;
  SendAll(fd, lib::Sprintf("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", kPieces));
  // Longer in all than the idle time-out, each piece well within it.
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(kIdleTimeout / 3);
    SendAll(fd, "b");
  }
  EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), AllOf(StartsWith("HTTP/1.1 200 OK"), HasSubstr("read 6")));
  close(fd);
}

// Past its rate-free length a body must keep a minimum rate: a stall or a
// trickle closes it long before the idle time-out, whether the server reads
// it ahead or its handler streams it; a body at the rate is read whole.
TEST(SlowClientTest, BodyPast64KiBKeepsAMinimumRate) {
  struct Case {
    const char* name;
    bool streamed;
    std::size_t piece;  // sent every 50 ms after the first 70 KiB; 0: nothing more
    bool served;
  } cases[] = {
      {"stall, read ahead", false, 0, false},
      {"stall, streamed", true, 0, false},
      {"trickle under the rate, read ahead", false, 32, false},
      {"trickle under the rate, streamed", true, 32, false},
      {"at the rate, read ahead", false, 4096, true},
      {"at the rate, streamed", true, 4096, true},
  };
  constexpr std::size_t kHead = 70 << 10;
  // A body at the rate is 1.5 s of pieces, past one rate window. A trickle
  // declares a body it would need 30 s for, and keeps coming until the
  // server ends it: a server that reads late (a loaded machine) finds the
  // pieces piled up, which is no slow client, and must still see the
  // trickle's own pace once it has caught up.
  constexpr int kServedPieces = 30;
  constexpr int kTricklePieces = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReadingHandler reader;
    TestServerOptions o;
    o.config = ScaledConfig();
    o.config.idleTimeout = 60s;  // longer than the test: only the rate closes
    o.config.bodyStall = 2s;  // well above the gaps of a client at the rate on a busy machine
    o.config.bodyMinRateWindow = 1s;
    o.config.bodyMinBytesPerSecond = 16 << 10;
    if (c.streamed) o.http = &reader;
    const int port = static_cast<int>(o.config.port);
    TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));
    int fd = kt::ConnectTCP("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::size_t rest = c.piece * (c.served ? kServedPieces : kTricklePieces);
    const std::size_t length = kHead + (c.piece == 0 ? 1 : rest);
    SendAll(fd, lib::Sprintf("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", length));
    SendAll(fd, std::string(kHead, 'b'));
    // The client's own pace, not a wait for the server: every 50 ms it sends
    // what its rate owes by then, so a loaded machine that wakes it late makes
    // it catch up instead of falling under the rate it stands for. A trickle
    // stops once the server has answered or closed.
    const auto paced_from = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < rest;) {
      std::this_thread::sleep_for(50ms);
      if (!c.served && ReadableOrClosed(fd)) break;
      const auto ticks = (std::chrono::steady_clock::now() - paced_from) / 50ms;
      const std::size_t owed = std::min(rest, static_cast<std::size_t>(ticks) * c.piece) - sent;
      if (owed == 0) continue;
      if (send(fd, std::string(owed, 'b').data(), owed, MSG_NOSIGNAL) != static_cast<ssize_t>(owed)) break;
      sent += owed;
    }
    if (c.served) {
      EXPECT_THAT(kt::ReadHTTPResponse(fd, kCloseLimit), StartsWith("HTTP/1.1 200 OK"));
    } else {
      const std::string got = kt::ReadUntilClosed(fd, kCloseLimit);
      EXPECT_THAT(got, Not(HasSubstr("200 OK")));
      EXPECT_TRUE(srv.WaitActiveConnections(0, kCloseLimit));
    }
    close(fd);
  }
}

// One client address may queue only so many requests for the workers;
// beyond that it gets 503 at once, while other addresses still queue.
TEST(RefusedRequestTest, RequestsWaitingForAWorkerAreBoundedPerAddress) {
  lib::WorkerPool workers(1, "test-work");
  TestServerOptions o;
  o.config = ScaledConfig();
  o.config.idleTimeout = 60s;
  o.config.maxWaitingPerAddress = 2;
  o.workers = &workers;
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  auto hold_from = [&](const char* source) {
    int fd = kt::ConnectTCPFrom(source, "127.0.0.1", port);
    EXPECT_GE(fd, 0);
    SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
  };
  std::vector<int> fds;
  fds.push_back(hold_from("127.0.1.2"));  // runs on the one worker
  ASSERT_TRUE(srv.http().WaitHeld(10s));
  fds.push_back(hold_from("127.0.1.2"));
  fds.push_back(hold_from("127.0.1.2"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return workers.queued() == 2; }));
  int over = hold_from("127.0.1.2");
  EXPECT_THAT(kt::ReadUntilClosed(over, 10s), AllOf(StartsWith("HTTP/1.1 503 Service Unavailable"),
                                                    HasSubstr("Retry-After: 1"), HasSubstr("Connection: close")));
  close(over);
  fds.push_back(hold_from("127.0.1.3"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return workers.queued() == 3; }));
  srv.http().Release();
  for (int fd : fds) {
    EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
    close(fd);
  }
}

// Past the overload mark of the connection cap the connections that wait
// for their next request close after the short idle time-out, with one
// warning line.
TEST(ConnectionCapTest, NearTheCapIdleConnectionsCloseSooner) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = ScaledConfig();
  o.config.idleTimeout = 60s;
  o.config.maxConnections = 10;
  o.config.overloadIdleTimeout = 200ms;
  o.logger = log.logger.get();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  std::vector<int> idle;
  for (int i = 0; i < 9; ++i) {  // the ninth is past 80 % of 10
    int fd = kt::ConnectTCPFrom("127.0.1.2", "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
    idle.push_back(fd);
  }
  for (int fd : idle) {
    EXPECT_TRUE(kt::WaitClosed(fd, kCloseLimit)) << "an idle connection stayed open past the short time-out";
    close(fd);
  }
  const std::string line = "Connections near the limit (9 of 10 open)";
  EXPECT_TRUE(testutil::WaitUntil([&] { return log.text().find(line) != std::string::npos; })) << log.text();
  const std::string text = log.text();
  EXPECT_EQ(text.find("Connections near the limit"), text.rfind("Connections near the limit")) << text;
}

// The replies that the router would not give answer at once, whatever body
// the request declares, and end the connection.
TEST(RefusedRequestTest, RedirectAndNoRouterReplyNeverReadTheBody) {
  const kt::TestCertificates certs = kt::MakeTestCertificates();
  struct Case {
    const char* name;
    bool tls_cycle;
    std::string status;
    std::string also;
  } cases[] = {
      {"redirect of a TLS cycle", true, "HTTP/1.1 301 Moved Permanently", "Location: https://h:"},
      {"no router", false, "HTTP/1.1 503 Service Unavailable", "HTTP router is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServerOptions o;
    o.config = ScaledConfig();
    // Longer than the test waits: a server that reads the body does not answer in time.
    o.config.idleTimeout = 60s;
    if (c.tls_cycle) {
      o.config.certificates = {"srv"};
      o.certificates = [certs](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
      };
    }
    const int port = static_cast<int>(o.config.port);
    TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));
    if (!c.tls_cycle) srv.loop().SetHTTPHandler(nullptr);
    int fd = kt::ConnectTCP("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    SendAll(fd, lib::Sprintf("POST /upload HTTP/1.1\r\nHost: h:1\r\nContent-Length: %d\r\n\r\n", 32 << 20));
    const std::string reply = kt::ReadUntilClosed(fd, 10s);
    EXPECT_THAT(reply, AllOf(StartsWith(c.status), HasSubstr("Connection: close"), HasSubstr(c.also)));
    close(fd);
  }
}

// A worker pool that has stopped (the server is on its way down) refuses
// the handler: the request is answered 503 and the connection ends.
TEST(RefusedRequestTest, StoppedWorkerPoolAnswers503AndCloses) {
  lib::WorkerPool workers(2, "test-work");
  TestServerOptions o;
  o.config = ScaledConfig();
  o.workers = &workers;
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  const std::string req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  int fd = kt::ConnectTCP("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  SendAll(fd, req);
  EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
  workers.Stop();
  SendAll(fd, req);
  EXPECT_THAT(kt::ReadUntilClosed(fd, 10s),
              AllOf(StartsWith("HTTP/1.1 503 Service Unavailable"), HasSubstr("Connection: close")));
  close(fd);
  EXPECT_EQ(srv.http().served.load(), 1);
}

TEST(RefusedRequestTest, HeaderAbove64KiBIsAnswered431) {
  TestServerOptions o;
  o.config = ScaledConfig();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  struct Case {
    std::size_t filler;
    std::string status;
  } cases[] = {
      {60 << 10, "HTTP/1.1 200 OK"},
      {70 << 10, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(c.filler, 'f') +
                            "\r\nConnection: close\r\n\r\n";
    EXPECT_THAT(kt::ExchangeRaw(port, req, 10s), StartsWith(c.status)) << c.filler;
  }
}

// Over a cap a connection is closed at accept, with one warning line per
// cap and minute; connections under the cap are served.
TEST(ConnectionCapTest, EachCapRefusesWithItsLogLine) {
  struct Case {
    const char* name;
    std::int64_t global;
    std::int64_t per_address;
    std::string line;          // logged on the first refusal
    std::string other_source;  // still accepted from here ("" none)
  } cases[] = {
      {"global", 3, 100, "Connection limit reached (3 open): refusing connections from 127.0.1.2", ""},
      {"per address", 100, 3, "Per-address connection limit reached (3 open from 127.0.1.2): refusing",
       "127.0.1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = testutil::CapturedLogger::New();
    TestServerOptions o;
    o.config = ScaledConfig();
    o.config.idleTimeout = 60s;
    o.config.maxConnections = c.global;
    o.config.maxConnectionsPerAddress = c.per_address;
    o.logger = log.logger.get();
    const int port = static_cast<int>(o.config.port);
    TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));
    // Requests in progress: an idle connection would give its place up.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      int fd = kt::ConnectTCPFrom("127.0.1.2", "127.0.0.1", port);
      ASSERT_GE(fd, 0);
      SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
      held.push_back(fd);
    }
    ASSERT_TRUE(srv.http().WaitHeld(10s, 3));
    for (int i = 0; i < 2; ++i) {
      int over = kt::ConnectTCPFrom("127.0.1.2", "127.0.0.1", port);
      ASSERT_GE(over, 0);
      EXPECT_TRUE(kt::WaitClosed(over, 10s)) << "connection over the cap was kept";
      close(over);
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return log.text().find(c.line) != std::string::npos; })) << log.text();
    if (!c.other_source.empty()) {
      int fd = kt::ConnectTCPFrom(c.other_source, "127.0.0.1", port);
      ASSERT_GE(fd, 0);
      SendAll(fd, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
      close(fd);
    }
    // Two refusals, one line.
    const std::string text = log.text();
    const std::string cap_text = c.line.substr(0, c.line.find('('));
    EXPECT_EQ(text.find(cap_text), text.rfind(cap_text)) << text;
    // The refused connections were never counted as open.
    EXPECT_TRUE(srv.WaitActiveConnections(3));
    srv.http().Release();
    for (int fd : held) {
      EXPECT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK"));
      close(fd);
    }
  }
}

}  // namespace
}  // namespace kestova::server
