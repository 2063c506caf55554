// The gRPC keep-alive policy on connections that the gRPC server adopted
// from our listener, seen by a raw HTTP/2 client. The settings are scaled
// down (1 s instead of 5 s, 20 s and 60 s); the behaviour is what counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "lib/format.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server {
namespace {

namespace kt = kestova::testing;
using namespace std::chrono_literals;

// An HTTP/2 client that speaks only connection-level frames.
class RawHTTP2Client {
 public:
  // Connects over plain TCP and sends the opening bytes. Null when either step fails; the
  // half-built client then closes its descriptor in the destructor.
  static std::unique_ptr<RawHTTP2Client> Plain(int port) {
    auto c = std::unique_ptr<RawHTTP2Client>(new RawHTTP2Client());
    c->fd_ = kt::ConnectTCP("127.0.0.1", port);
    if (c->fd_ < 0) return nullptr;
    // A short send counts as failure, since the rest of the frame is not retried. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would kill the
    // test program.
    c->send_ = [fd = c->fd_](std::string_view d) { return send(fd, d.data(), d.size(), MSG_NOSIGNAL) == ssize_t(d.size()); };
    c->recv_ = [fd = c->fd_](std::chrono::milliseconds t, bool* closed) {
      pollfd p{fd, POLLIN, 0};
      // A time-out gives an empty string with `closed` untouched, so Pump can tell silence from
      // the end of the connection.
      if (poll(&p, 1, static_cast<int>(t.count())) <= 0) return std::string();
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // An orderly close (0) and an error such as a reset (-1) both count as closed.
      if (n <= 0) {
        *closed = true;
        return std::string();
      }
      return std::string(buf, static_cast<std::size_t>(n));
    };
    return c->Start() ? std::move(c) : nullptr;
  }

  static std::unique_ptr<RawHTTP2Client> TLS(int port) {
    auto c = std::unique_ptr<RawHTTP2Client>(new RawHTTP2Client());
    kt::TLSClient::Options opts;
    // The client offers only "h2", so a completed negotiation can settle on nothing but HTTP/2.
    opts.alpn = {"h2"};
    std::string err;
    c->tls_ = kt::TLSClient::Connect("127.0.0.1", port, opts, &err);
    if (!c->tls_) return nullptr;
    // The raw pointer stays valid because the same client object owns both tls_ and the two
    // lambdas.
    c->send_ = [t = c->tls_.get()](std::string_view d) { return t->Write(d); };
    c->recv_ = [t = c->tls_.get()](std::chrono::milliseconds timeout, bool* closed) {
      std::string got = t->Read(timeout);
      *closed = t->closed();
      return got;
    };
    return c->Start() ? std::move(c) : nullptr;
  }

  ~RawHTTP2Client() {
    if (fd_ >= 0) close(fd_);
  }

  // True says only that the frame was written. The ACK is counted later, when Pump reads it, and
  // its payload is not compared.
  bool Ping(std::uint64_t n) { return send_(kt::EncodeFrame(kt::kFramePing, 0, 0, Payload(n))); }

  // Reads frames for `d`, acknowledging SETTINGS and, when asked to, the
  // server's PINGs.
  void Pump(std::chrono::milliseconds d) {
    // One deadline covers the whole call, so frames that keep arriving cannot stretch it. The loop
    // runs on after a GOAWAY and ends early only when the connection closes.
    auto until = std::chrono::steady_clock::now() + d;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::string got = recv_(left, &closed_);
      // A read may end inside a frame; the remainder stays in buf_ for the next read or the next
      // Pump.
      buf_ += got;
      while (auto f = NextFrame()) Handle(*f);
    }
  }

  bool answerPings = true;
  int serverPings = 0;  // PINGs the server sent
  int pingAcks = 0;     // ACKs of our PINGs
  std::optional<std::uint32_t> goawayCode;
  std::string goawayDebug;
  bool closed() const { return closed_; }

 private:
  RawHTTP2Client() = default;

  // The eight bytes a PING must carry, most significant first: 258 gives six zero bytes, then 1
  // and 2.
  static std::string Payload(std::uint64_t n) {
    std::string p(8, '\0');
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((n >> (8 * (7 - i))) & 0xff);
    return p;
  }

  // HTTP/2 wants the client's preface followed at once by a SETTINGS frame, which may be empty.
  bool Start() { return send_(std::string(kt::kHTTP2Preface) + kt::EncodeFrame(kt::kFrameSettings, 0, 0, "")); }

  // Takes one whole frame off the front of buf_, or nothing while it is incomplete. The header is
  // 9 bytes, so a PING with length bytes 0, 0, 8 needs 17 bytes in the buffer. The stream id in
  // bytes 5 to 8 is skipped.
  std::optional<kt::HTTP2Frame> NextFrame() {
    if (buf_.size() < 9) return std::nullopt;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // upper bits.
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[i])); };
    std::uint32_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    if (buf_.size() < 9 + len) return std::nullopt;
    kt::HTTP2Frame f;
    f.type = static_cast<std::uint8_t>(u(3));
    f.flags = static_cast<std::uint8_t>(u(4));
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    return f;
  }

  void Handle(const kt::HTTP2Frame& f) {
    // An ACK of our own SETTINGS must not be acknowledged again, so it matches no branch and is
    // dropped.
    if (f.type == kt::kFrameSettings && !(f.flags & kt::kFlagAck)) {
      send_(kt::EncodeFrame(kt::kFrameSettings, kt::kFlagAck, 0, ""));
    } else if (f.type == kt::kFramePing && (f.flags & kt::kFlagAck)) {
      ++pingAcks;
    } else if (f.type == kt::kFramePing) {
      ++serverPings;
      if (answerPings) send_(kt::EncodeFrame(kt::kFramePing, kt::kFlagAck, 0, f.payload));
    } else if (f.type == kt::kFrameGoAway && f.payload.size() >= 8) {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[i])); };
      // A GOAWAY payload holds the last stream id in bytes 0 to 3, the error code in 4 to 7 and
      // free debug text after that.
      goawayCode = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
      goawayDebug = f.payload.substr(8);
    }
  }

  int fd_ = -1;
  std::unique_ptr<kt::TLSClient> tls_;
  std::function<bool(std::string_view)> send_;
  std::function<std::string(std::chrono::milliseconds, bool*)> recv_;
  std::string buf_;
  bool closed_ = false;
};

// The HTTP/2 error code ENHANCE_YOUR_CALM.
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

// A test server on a loopback port of its own. The certificate callback reads `certs` through
// `this`, so the object must stay where it was built; `certs` is declared before `srv` and
// therefore outlives it.
struct Server {
  explicit Server(bool tls, GRPCServerSettings grpc) : certs(kt::MakeTestCertificates()) {
    kt::TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = kt::FreePort();
    port = static_cast<int>(o.config.port);
    if (tls) {
      o.config.certificates = {"srv"};
      o.certificates = [this](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
      };
    }
    o.grpc = grpc;
    srv = std::make_unique<kt::TestServer>(std::move(o));
  }
  kt::TestCertificates certs;
  int port = 0;
  std::unique_ptr<kt::TestServer> srv;
};

// Lowers only the minimum time between client PINGs; the server's own PING settings keep their
// defaults unless a test changes them.
GRPCServerSettings Scaled() {
  GRPCServerSettings s;
  s.keepaliveMinTime = 1s;
  return s;
}

TEST(KeepaliveTest, PingsMoreOftenThanTheMinimumGetTooManyPings) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Server s(tls, Scaled());
    ASSERT_TRUE(s.srv->WaitListening(1));
    auto c = tls ? RawHTTP2Client::TLS(s.port) : RawHTTP2Client::Plain(s.port);
    ASSERT_NE(c, nullptr);
    // At 200 ms a round the PINGs come about five times as often as the 1 s minimum allows. The 25
    // rounds, about 5 s, leave room for a server that tolerates a few before it objects.
    for (int i = 0; i < 25 && !c->goawayCode && !c->closed(); ++i) {
      c->Ping(static_cast<std::uint64_t>(i));
      c->Pump(200ms);
    }
    ASSERT_TRUE(c->goawayCode.has_value());
    EXPECT_EQ(*c->goawayCode, kEnhanceYourCalm);
    EXPECT_EQ(c->goawayDebug, "too_many_pings");
  }
}

TEST(KeepaliveTest, PingsWithinTheMinimumWithoutACallAreAnswered) {
  Server s(false, Scaled());
  ASSERT_TRUE(s.srv->WaitListening(1));
  auto c = RawHTTP2Client::Plain(s.port);
  ASSERT_NE(c, nullptr);
  // Rounds of 2 s stay well above the 1 s minimum. The client never opens a stream, so this also
  // shows that PINGs without a call in progress are accepted.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c->Ping(static_cast<std::uint64_t>(i)));
    c->Pump(2s);
  }
  EXPECT_FALSE(c->goawayCode.has_value()) << c->goawayDebug;
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(c->pingAcks, 6);
}

TEST(KeepaliveTest, ServerPingsSilentConnectionsAndDropsThoseThatDoNotAnswer) {
  GRPCServerSettings settings = Scaled();
  settings.keepalivePingInterval = 1s;
  settings.keepalivePingTimeout = 1s;
  Server s(false, settings);
  ASSERT_TRUE(s.srv->WaitListening(1));

  auto answering = RawHTTP2Client::Plain(s.port);
  ASSERT_NE(answering, nullptr);
  // With a PING after each silent second, 4.5 s leaves slack for the two that are expected.
  answering->Pump(4500ms);
  EXPECT_GE(answering->serverPings, 2);
  EXPECT_FALSE(answering->closed());

  auto silent = RawHTTP2Client::Plain(s.port);
  ASSERT_NE(silent, nullptr);
  // This is in time although the connection is open already: frames are handled only inside Pump.
  silent->answerPings = false;
  // The close is due after about 2 s, 1 s of silence and 1 s without an ACK. Pump returns as soon
  // as it happens, so 15 s is only an upper bound.
  silent->Pump(15s);
  EXPECT_GE(silent->serverPings, 1);
  EXPECT_TRUE(silent->closed());
}

}  // namespace
}  // namespace kestova::server
