// The front door holding many idle connections (label "load"): the thread
// count does not grow with them, and calls and requests still answer.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "lib/format.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestova::testing::TestServer;
using kestova::testing::TestServerOptions;
namespace kt = kestova::testing;

constexpr int kConnections = 2000;
// 250 connections from each of 127.0.1.2 … 127.0.1.9, addresses no other
// test binds (their ports would otherwise collide with a listener of theirs).
constexpr int kSources = 8;
constexpr int kIOThreads = 4;

TEST(IdleConnectionLoadTest, TwoThousandIdleConnectionsNeedNoThreadEach) {
  // Both ends of every connection live in this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2 * kConnections + 256) GTEST_SKIP() << "the descriptor limit is " << rl.rlim_cur;

  TestServerOptions o;
  o.config.addresses = {"127.0.0.1"};
  o.config.port = kt::FreePort();
  o.config.shutdownTimeout = 5s;
  o.ioThreads = kIOThreads;
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  // One request first, so that every pool has started its threads.
  ASSERT_THAT(kt::ExchangeRaw(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s),
              StartsWith("HTTP/1.1 200 OK"));
  auto ch = grpc::CreateChannel(lib::Sprintf("127.0.0.1:%d", port), grpc::InsecureChannelCredentials());
  auto stub = kt::Echo::NewStub(ch);
  auto unary = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    kt::EchoMessage req, reply;
    req.set_text("under load");
    return stub->Unary(&ctx, req, &reply).ok() && reply.text() == "under load";
  };
  ASSERT_TRUE(unary());
  const int before = kt::ThreadCount();

  std::vector<int> idle;
  idle.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const std::string source = lib::Sprintf("127.0.1.%d", 2 + i % kSources);
    int fd = kt::ConnectTCPFrom(source, "127.0.0.1", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    const std::string req = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ASSERT_THAT(kt::ReadHTTPResponse(fd, 10s), StartsWith("HTTP/1.1 200 OK")) << "connection " << i;
  }
  ASSERT_TRUE(srv.WaitActiveConnections(kConnections + 1));  // and the gRPC channel's

  // Every connection is idle on keep-alive, none has a thread.
  const int during = kt::ThreadCount();
  std::printf("threads: %d before, %d with %d idle connections (%d I/O threads)\n", before, during, kConnections,
              kIOThreads);
  EXPECT_LE(during, before + 8) << "threads grew with the connections";
  EXPECT_TRUE(unary());
  EXPECT_THAT(kt::ExchangeRaw(port, "GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s),
              StartsWith("HTTP/1.1 200 OK"));
  // Reset rather than close: 2,000 client sockets in TIME-WAIT would hold
  // their ports against the listeners of tests that run next.
  for (int fd : idle) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  EXPECT_TRUE(srv.WaitActiveConnections(1, 20s));
}

// The client side of the test below, in a process of its own, so that each
// process holds one end of every connection within its descriptor limit.
// Commands come on `in` ('o': open them all, 'c': report which closed,
// 'q': reset them and end); answers go to `out` as one line each.
[[noreturn]] void HoldConnections(int in, int out, int port, int count, int sources) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  auto answer = [out](const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(out, l.data(), l.size());
  };
  char cmd = 0;
  while (::read(in, &cmd, 1) == 1) {
    if (cmd == 'o') {
      int failed = 0;
      for (int i = 0; i < count; ++i) {
        int fd = kt::ConnectTCPFrom(lib::Sprintf("127.0.4.%d", 1 + i % sources), "127.0.0.1", port);
        const std::string req = "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n";
        if (fd < 0 || send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            kt::ReadHTTPResponse(fd, 10s).rfind("HTTP/1.1 200 OK", 0) != 0) {
          ++failed;
        }
        fds.push_back(fd);
      }
      answer(lib::Sprintf("opened %d failed %d", count, failed));
    } else if (cmd == 'c') {
      // A closed connection reads its end at once.
      std::string closed;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        pollfd p{fds[i], POLLIN, 0};
        char b;
        if (fds[i] >= 0 && ::poll(&p, 1, 0) == 1 && ::recv(fds[i], &b, 1, MSG_DONTWAIT) == 0) {
          closed += lib::Sprintf(" %d", static_cast<int>(i));
        }
      }
      answer("closed" + closed);
    } else {
      break;
    }
  }
  for (int fd : fds) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  ::_exit(0);
}

// 10,000 kept-alive connections from 21 addresses, each under the
// per-address cap, fill the connection cap; a new client is still served,
// in the place of the oldest idle connection, with one warning line.
TEST(IdleConnectionLoadTest, KeptAliveConnectionsAtTheCapLeaveRoomForANewClient) {
  constexpr int kKept = 10000;
  constexpr int kKeptSources = 21;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kKept + 512) GTEST_SKIP() << "the descriptor limit is " << rl.rlim_cur;
  const int port = kt::FreePort();
  // Forked before the server's threads exist.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    HoldConnections(to_child[0], from_child[1], port, kKept, kKeptSources);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto ask = [&](char cmd) {
    EXPECT_EQ(::write(to_child[1], &cmd, 1), 1);
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };

  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config.addresses = {"127.0.0.1"};
  o.config.port = port;
  o.config.shutdownTimeout = 5s;
  o.config.maxConnections = kKept;
  o.config.maxConnectionsPerAddress = 512;
  // Longer than the test, so that only the cap closes a kept connection.
  o.config.idleTimeout = 300s;
  o.config.overloadIdleTimeout = 300s;
  o.logger = log.logger.get();
  o.ioThreads = kIOThreads;
  {
    TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));
    EXPECT_EQ(ask('o'), lib::Sprintf("opened %d failed 0", kKept));
    ASSERT_TRUE(srv.WaitActiveConnections(kKept, 20s));

    // The new client: served, and the oldest kept connection made room.
    EXPECT_THAT(kt::ExchangeRaw(port, "GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s),
                StartsWith("HTTP/1.1 200 OK"));
    std::string closed;
    EXPECT_TRUE(testutil::WaitUntil([&] { return (closed = ask('c')) != "closed"; }, 20s));
    EXPECT_EQ(closed, "closed 0");
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Connections near the limit (8001 of 10000 open)"));
    EXPECT_EQ(text.find("Connections near the limit"), text.rfind("Connections near the limit")) << text;
    EXPECT_EQ(text.find("Connection limit reached"), std::string::npos) << text;
    ask('q');
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(srv.WaitActiveConnections(0, 30s));
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
}

}  // namespace
}  // namespace kestova::server
