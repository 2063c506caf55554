// The front door holding many idle connections (label "load"): the thread
// count does not grow with them, and calls and requests still answer.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/format.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace kestova::server
