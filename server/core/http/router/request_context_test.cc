// The request's context behind the real front door: it ends when the client
// goes away while the handler runs and when the server stops, and it runs
// on for normal, kept-alive and pipelined requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/core/http/router/router.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using kestova::testing::TestServer;
using kestova::testing::TestServerOptions;

constexpr char kCertUUID[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The requests held by "/hold": each waits until it is released or its
// context ends, and tells which came first.
struct HeldRequests {
  // Handlers run while the test's own thread calls the Wait and Release methods, so both sides
  // meet through this one mutex and condition variable.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;                         // guarded by mu
  bool released = false;                   // guarded by mu
  std::vector<std::string> outcomes;       // guarded by mu: "canceled" or "released"
  std::vector<lib::ContextPtr> contexts;   // guarded by mu: of every request seen

  // Holds the request until Release or the end of its context, then answers with the outcome and
  // the body size. A POST of "first" that is released gives "released body=5".
  void Hold(Request& req, Response& res) {
    const lib::ContextPtr ctx = req.Context();
    // The hook only wakes the wait below, whose predicate asks ctx->Done() itself. Taking mu
    // before notifying keeps the wakeup from falling between the predicate's check and the sleep,
    // where it would be lost.
    const std::uint64_t hook = ctx->OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    contexts.push_back(ctx);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released || ctx->Done(); });
    // Done() is looked at first, so "canceled" wins when both hold. An outcome of "released"
    // therefore also shows that the context was still running at this point.
    const std::string outcome = ctx->Done() ? "canceled" : "released";
    outcomes.push_back(outcome);
    cv.notify_all();
    // The hook locks mu, so mu is given up before the hook is removed. Reading the body and
    // writing the reply need no lock either, and other handlers can go on.
    lock.unlock();
    ctx->RemoveOnDone(hook);
    auto body = req.Body();
    res.Write(200, "text/plain", outcome + " body=" + std::to_string(body.ok() ? body->size() : 0));
  }
  // Answers without waiting. "running" in the reply says that the context had not ended while the
  // handler was still at work; a body that can't be read counts as 0 bytes.
  void Quick(Request& req, Response& res) {
    const lib::ContextPtr ctx = req.Context();
    {
      std::lock_guard lock(mu);
      contexts.push_back(ctx);
    }
    auto body = req.Body();
    res.Write(200, "text/plain",
              std::string(ctx->Done() ? "canceled" : "running") + " body=" +
                  std::to_string(body.ok() ? body->size() : 0));
  }
  // The count covers the fixture's whole life and not one connection, so a second held request is
  // awaited with n = 2. False means that the time limit passed.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kWaitLimit, [&] { return entered >= n; });
  }
  bool WaitOutcomes(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testutil::kWaitLimit, [&] { return outcomes.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    // Nothing sets this back to false, so a later "/hold" request returns without waiting.
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }
  std::vector<lib::ContextPtr> Contexts() {
    std::lock_guard lock(mu);
    return contexts;
  }
};

class RequestContextTest : public ::testing::TestWithParam<bool> {
 protected:
  // Routes are added before the server is created, since the router's trees are only to be read
  // once requests arrive.
  void SetUp() override {
    for (const char* method : {"GET", "POST"}) {
      ASSERT_TRUE(router_.Handle(method, "/hold", {[this](Request& q, Response& s) { held_.Hold(q, s); }}).ok());
      ASSERT_TRUE(router_.Handle(method, "/quick", {[this](Request& q, Response& s) { held_.Quick(q, s); }}).ok());
    }
    TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = port_;
    o.http = &router_;
    if (TLS()) {
      o.config.certificates = {kCertUUID};
      // The same test certificate is handed out whatever id is asked for, so the id in the config
      // only has to be present.
      o.certificates = [this](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs_.certPEM, certs_.keyPEM});
      };
    }
    srv_ = std::make_unique<TestServer>(std::move(o));
    // Without this wait a test could connect before the port is open.
    ASSERT_TRUE(srv_->WaitListening(1));
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may leave a handler waiting in Hold. It is let go
    // first, so that the server is not torn down around a blocked handler.
    held_.Release();
    srv_.reset();
  }

  bool TLS() const { return GetParam(); }

  // A client connection of the parameter's kind.
  struct Client {
    // Used by plain connections only; with TLS it stays -1 and `tls` carries the connection.
    int fd = -1;
    std::unique_ptr<kestova::testing::TLSClient> tls;
    bool Write(const std::string& data) {
      if (tls) return tls->Write(data);
      // A short write counts as a failure, as the rest of the request would never be sent.
      return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    // Reads until `count` replies are in or the server closes.
    std::string ReadReplies(int count) {
      std::string got;
      const auto until = std::chrono::steady_clock::now() + testutil::kWaitLimit;
      // Replies are counted by their status lines, so a body must not contain "HTTP/1.1 " itself.
      auto replies = [&] {
        int n = 0;
        for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
        return n;
      };
      // Only the last reply is checked for completeness, as the earlier ones came before it on the
      // same connection. The order of the tests matters: for a count of 1 or more, substr is
      // reached only once a status line is there, and with npos it would throw.
      while (replies() < count || got.rfind("\r\n\r\n") == std::string::npos ||
             !Complete(got.substr(got.rfind("HTTP/1.1 ")))) {
        if (std::chrono::steady_clock::now() > until) break;
        std::string more;
        if (tls) {
          more = tls->Read(std::chrono::milliseconds(200));
          // An empty read alone does not end the loop, as the reply may still be on its way; it
          // must come with a closed connection.
          if (more.empty() && tls->closed()) break;
        } else {
          char buf[4096];
          ssize_t n = ::read(fd, buf, sizeof buf);
          // Zero is the server's close and a negative value an error. Either way the caller gets
          // what has arrived so far.
          if (n <= 0) break;
          more.assign(buf, static_cast<std::size_t>(n));
        }
        got += more;
      }
      return got;
    }
    static bool Complete(const std::string& reply) {
      const std::size_t end = reply.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const std::size_t at = reply.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A missing header gives npos, which is not below
      // `end`, so the length counts as 0. For "released body=5" the header says 15, and the reply
      // is complete 15 bytes after the blank line.
      const std::size_t length = at < end ? std::strtoul(reply.c_str() + at + 16, nullptr, 10) : 0;
      return reply.size() >= end + 4 + length;
    }
    // Closes the connection: with a FIN, or with a reset.
    void Close(bool reset) {
      if (reset) {
        // Lingering switched on with a time of zero makes close() drop the connection with a reset
        // instead of a FIN. It has to be set while the socket is still open.
        linger l{1, 0};
        setsockopt(tls ? tls->fd() : fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      tls.reset();
      if (fd >= 0) ::close(fd);
      // The destructor calls Close again, so the descriptor is forgotten here to keep it from
      // being closed twice.
      fd = -1;
    }
    ~Client() { Close(false); }
  };

  std::unique_ptr<Client> Connect() {
    auto c = std::make_unique<Client>();
    if (TLS()) {
      std::string err;
      // Only http/1.1 is offered, because the tests write their requests as HTTP/1.1 text.
      c->tls = kestova::testing::TLSClient::Connect("127.0.0.1", port_, {.alpn = {"http/1.1"}}, &err);
      EXPECT_NE(c->tls, nullptr) << err;
    } else {
      c->fd = kestova::testing::ConnectTCP("127.0.0.1", port_);
      EXPECT_GE(c->fd, 0);
    }
    return c;
  }

  static std::string RawRequest(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Without a body no Content-Length is sent, and the handlers then report "body=0".
    if (!body.empty()) raw += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
  }

  kestova::testing::TestCertificates certs_ = kestova::testing::MakeTestCertificates();
  HTTPRouter router_{RequestEnv{}};
  HeldRequests held_;
  int port_ = kestova::testing::FreePort();
  // Declared last and so destroyed first: the server uses the router, whose handlers use held_.
  std::unique_ptr<TestServer> srv_;
};

TEST_P(RequestContextTest, TheClientLeavingEndsTheContextOfItsRunningRequest) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // held_ lives through both rounds, so its counts go on: the second round waits for the second
    // entry and the second outcome.
    const int n = reset ? 2 : 1;
    auto c = Connect();
    ASSERT_TRUE(c->Write(RawRequest("POST", "/hold", "form data")));
    ASSERT_TRUE(held_.WaitEntered(n));
    c->Close(reset);
    ASSERT_TRUE(held_.WaitOutcomes(static_cast<std::size_t>(n))) << "the held request's context never ended";
    // Release is never called in this test, so the context's end is the only way out of Hold.
    EXPECT_EQ(held_.Outcomes().back(), "canceled");
  }
  // The server goes on serving.
  auto c = Connect();
  ASSERT_TRUE(c->Write(RawRequest("GET", "/quick")));
  EXPECT_THAT(c->ReadReplies(1), HasSubstr("running body=0"));
}

TEST_P(RequestContextTest, KeptAliveRequestsRunUnderContextsThatEndWithTheirHandler) {
  auto c = Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Write(RawRequest("POST", "/quick", "abc")));
    EXPECT_THAT(c->ReadReplies(1), HasSubstr("running body=3")) << i;
  }
  // Released in advance, so the "/hold" request below passes straight through unless its context
  // has already ended.
  held_.Release();
  ASSERT_TRUE(c->Write(RawRequest("GET", "/hold")));
  EXPECT_THAT(c->ReadReplies(1), HasSubstr("released body=0"));
  auto seen = held_.Contexts();
  // Three "/quick" requests and one "/hold".
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& ctx : seen) EXPECT_TRUE(ctx->Done()) << "a request's context outlived its handler";
  // Both came over the same connection, so different pointers show that a context belongs to one
  // request.
  EXPECT_NE(seen[0], seen[1]);
}

TEST_P(RequestContextTest, PipelinedRequestsDoNotEndTheContextAndAreServedInOrder) {
  auto c = Connect();
  ASSERT_TRUE(c->Write(RawRequest("POST", "/hold", "first")));
  // Only once the first handler is running do the bytes sent below arrive during a request.
  ASSERT_TRUE(held_.WaitEntered(1));
  // While the first is held: the next requests, one with a body longer
  // than one read of the socket.
  const std::string body(5000, 'x');
  ASSERT_TRUE(c->Write(RawRequest("POST", "/quick", body) + RawRequest("GET", "/quick")));
  held_.Release();
  ASSERT_TRUE(held_.WaitOutcomes(1));
  EXPECT_EQ(held_.Outcomes()[0], "released");
  const std::string replies = c->ReadReplies(3);
  // The body sizes 5, 5000 and 0 tell the three replies apart, and their positions in the text
  // give the order of serving.
  const std::size_t first = replies.find("released body=5");
  const std::size_t second = replies.find("running body=5000");
  const std::size_t third = replies.find("running body=0");
  ASSERT_NE(first, std::string::npos) << replies;
  ASSERT_NE(second, std::string::npos) << replies;
  ASSERT_NE(third, std::string::npos) << replies;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_P(RequestContextTest, TheServerStoppingEndsTheContextOfARunningRequest) {
  auto c = Connect();
  ASSERT_TRUE(c->Write(RawRequest("GET", "/hold")));
  ASSERT_TRUE(held_.WaitEntered(1));
  srv_->CloseExit();
  ASSERT_TRUE(held_.WaitOutcomes(1)) << "the held request's context never ended";
  EXPECT_EQ(held_.Outcomes()[0], "canceled");
  // The handler's answer, written after its context ended, must still reach the client.
  EXPECT_THAT(c->ReadReplies(1), HasSubstr("canceled body=0"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RequestContextTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace kestova::server
