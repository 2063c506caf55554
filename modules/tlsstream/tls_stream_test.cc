// The TLS stream over loopback against OpenSSL peers run on their own
// thread: handshakes both ways, large transfers in both directions at once,
// peers that end in every way, certificates that do not check out, and the
// socket closed under a waiting operation.

#include "tlsstream/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestova::tlsstream {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::beast::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The byte at offset `i` of a transfer: no short period, so a lost, doubled
// or reordered piece shows.
char PatternAt(std::uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 9) ^ (i >> 17)); }

std::string OpenSSLErrors(const char* what) {
  char buf[256];
  std::string out = what;
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(": ") + buf;
  }
  return out;
}

// A self-signed P-256 certificate for "localhost".
struct Identity {
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(cert, key, EVP_sha256()) == 0) ADD_FAILURE() << "certificate not signed";
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

struct Context {
  explicit Context(bool server) : ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())) {}
  Context(Context&& o) noexcept : ctx(std::exchange(o.ctx, nullptr)) {}
  ~Context() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

Context ServerContext(const Identity& id) {
  Context c(true);
  if (SSL_CTX_use_certificate(c.ctx, id.cert) != 1 || SSL_CTX_use_PrivateKey(c.ctx, id.key) != 1) {
    ADD_FAILURE() << OpenSSLErrors("server certificate");
  }
  SSL_CTX_set_mode(c.ctx, SSL_MODE_RELEASE_BUFFERS);
  return c;
}

// A connected loopback pair: `ours` on the io_context, the peer's descriptor
// for a thread of its own.
struct Pair {
  explicit Pair(asio::io_context& ioc) : ours(ioc) {
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(ioc);
    peer.connect(acc.local_endpoint());
    acc.accept(ours);
    peer_fd = peer.release();
  }
  ~Pair() {
    if (peer_fd >= 0) close(peer_fd);
  }
  tcp::socket ours;
  int peer_fd = -1;
};

// One case's loopback: its io_context, a connected pair, a server context
// with the identity and a client context.
struct Loopback {
  explicit Loopback(const Identity& id) : pair(ioc), server(ServerContext(id)), client(false) {}
  asio::io_context ioc;
  Pair pair;
  Context server;
  Context client;
};

// What an OpenSSL peer did.
struct PeerResult {
  std::string error;         // empty when every step went as planned
  std::uint64_t received = 0;
  bool pattern_ok = true;    // every byte received was the one sent
  bool close_notify = false; // the transfer ended with the other side's close_notify
};

// How an OpenSSL peer behaves after its handshake.
struct PeerPlan {
  std::uint64_t send = 0;    // pattern bytes it sends
  enum class End { kCloseNotify, kCloseSocket, kCloseMidRecord } end = End::kCloseNotify;
};

// An OpenSSL endpoint on a non-blocking socket with a poll loop: it
// handshakes, sends and receives at the same time, and ends as planned.
PeerResult RunPeer(int fd, SSL_CTX* ctx, bool server, PeerPlan plan) {
  PeerResult res;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    SSL_set_tlsext_host_name(ssl, "localhost");
  }
  auto wait = [&](int why) {
    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, 20000) == 1;
  };
  for (;;) {
    const int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    const int why = SSL_get_error(ssl, r);
    if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || !wait(why)) {
      res.error = OpenSSLErrors("peer handshake");
      SSL_free(ssl);
      return res;
    }
  }
  std::vector<char> out(64 * 1024);
  std::vector<char> in(64 * 1024);
  std::uint64_t sent = 0;
  std::size_t chunk = 0;  // pattern bytes in `out` that wait to be written
  bool sent_end = false;
  bool got_end = false;
  while (!got_end || !sent_end) {
    if (sent == plan.send && chunk == 0 && !sent_end) {
      sent_end = true;
      if (plan.end == PeerPlan::End::kCloseSocket) break;
      if (plan.end == PeerPlan::End::kCloseMidRecord) {
        // A record header that promises 100 bytes, and 10 of them.
        const unsigned char partial[15] = {0x17, 0x03, 0x03, 0x00, 0x64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        if (send(fd, partial, sizeof partial, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof partial)) {
          res.error = "peer: partial record not sent";
        }
        break;
      }
      if (plan.end == PeerPlan::End::kCloseNotify) SSL_shutdown(ssl);
    }
    bool progressed = false;
    if (!sent_end || chunk > 0) {
      if (chunk == 0) {
        chunk = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), plan.send - sent));
        for (std::size_t i = 0; i < chunk; ++i) out[i] = PatternAt(sent + i);
      }
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl, out.data(), chunk, &n);
      if (r == 1) {
        sent += n;
        chunk = 0;
        progressed = true;
      } else if (const int why = SSL_get_error(ssl, r); why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) {
        res.error = OpenSSLErrors("peer write");
        break;
      }
    }
    if (!got_end) {
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl, in.data(), in.size(), &n);
      if (r == 1) {
        for (std::size_t i = 0; i < n && res.pattern_ok; ++i) res.pattern_ok = in[i] == PatternAt(res.received + i);
        res.received += n;
        progressed = true;
      } else if (const int why = SSL_get_error(ssl, r); why == SSL_ERROR_ZERO_RETURN) {
        got_end = res.close_notify = true;
        progressed = true;
      } else if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        res.error = OpenSSLErrors("peer read");
        break;
      }
    }
    if (!progressed) {
      pollfd p{fd, static_cast<short>((got_end ? 0 : POLLIN) | (chunk > 0 ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 20000) != 1) {
        res.error = "peer: nothing moved for 20 s";
        break;
      }
    }
  }
  SSL_free(ssl);
  return res;
}

// Runs `main` on a fresh io_context on this thread and the peer on another.
template <class Main>
PeerResult WithPeer(asio::io_context& ioc, Pair& pair, SSL_CTX* peer_ctx, bool peer_server, PeerPlan plan,
                    Main main) {
  PeerResult peer;
  std::thread t([&] {
    peer = RunPeer(pair.peer_fd, peer_ctx, peer_server, plan);
    shutdown(pair.peer_fd, SHUT_RDWR);
  });
  asio::co_spawn(ioc, main(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  t.join();
  return peer;
}

// Writes `total` pattern bytes in writes of `shape`: a sequence of buffers
// of these sizes, taken again and again (small ones are gathered).
asio::awaitable<error_code> WritePattern(Stream& s, std::uint64_t total, std::vector<std::size_t> shape) {
  std::vector<std::vector<char>> bufs;
  for (std::size_t n : shape) bufs.emplace_back(n);
  for (std::uint64_t at = 0; at < total;) {
    std::vector<asio::const_buffer> seq;
    std::uint64_t from = at;
    for (std::size_t k = 0; k < bufs.size() && from < total; ++k) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bufs[k].size(), total - from));
      for (std::size_t i = 0; i < n; ++i) bufs[k][i] = PatternAt(from + i);
      seq.emplace_back(bufs[k].data(), n);
      from += n;
    }
    auto [ec, n] = co_await asio::async_write(s, seq, kTuple);
    if (ec) co_return ec;
    at += n;
  }
  co_return error_code{};
}

struct ReadResult {
  error_code ec;  // what ended the reading
  std::uint64_t received = 0;
  bool pattern_ok = true;
};

asio::awaitable<void> ReadPattern(Stream& s, ReadResult& out, std::size_t chunk) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    for (std::size_t i = 0; i < n && out.pattern_ok; ++i) out.pattern_ok = buf[i] == PatternAt(out.received + i);
    out.received += n;
    if (ec) {
      out.ec = ec;
      co_return;
    }
  }
}

TEST(TLSStreamTest, MovesLargeTransfersBothWaysAtOnce) {
  Identity id;
  struct Case {
    const char* name;
    bool ours_server;
    std::uint64_t up;    // bytes the peer sends
    std::uint64_t down;  // bytes we send
    std::vector<std::size_t> shape;
    std::size_t read_chunk;
  };
  const std::vector<Case> cases = {
      {"server, both ways, large writes", true, 16 << 20, 16 << 20, {256 * 1024}, 256 * 1024},
      {"server, small header gathered before each body", true, 4 << 20, 8 << 20, {37, 5, 100 * 1000, 3}, 1024},
      {"client, both ways, odd sizes", false, 8 << 20, 8 << 20, {1, 16383, 16385, 70000}, 70001},
      {"server, nothing down", true, 1 << 20, 0, {4096}, 16384},
      {"server, nothing up", true, 0, 3 << 20, {4096, 4096}, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(id);
    Context& ours_ctx = c.ours_server ? lb.server : lb.client;
    Context& peer_ctx = c.ours_server ? lb.client : lb.server;
    Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), ours_ctx.ctx);
    error_code hs_ec, write_ec, close_ec;
    ReadResult read;
    PeerResult peer = WithPeer(lb.ioc, lb.pair, peer_ctx.ctx, !c.ours_server, {c.up}, [&]() -> asio::awaitable<void> {
      auto [ec] = co_await s.async_handshake(
          c.ours_server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client, kTuple);
      hs_ec = ec;
      if (ec) co_return;
      using namespace asio::experimental::awaitable_operators;
      co_await (ReadPattern(s, read, c.read_chunk) && [&]() -> asio::awaitable<void> {
        write_ec = co_await WritePattern(s, c.down, c.shape);
      }());
      auto [sec] = co_await s.async_shutdown(kTuple);
      close_ec = sec;
    });
    ASSERT_FALSE(hs_ec) << hs_ec.message();
    EXPECT_EQ(peer.error, "");
    EXPECT_FALSE(write_ec) << write_ec.message();
    EXPECT_EQ(read.ec, asio::error::eof) << read.ec.message();
    EXPECT_EQ(read.received, c.up);
    EXPECT_TRUE(read.pattern_ok);
    EXPECT_EQ(peer.received, c.down);
    EXPECT_TRUE(peer.pattern_ok);
    EXPECT_TRUE(peer.close_notify);
    EXPECT_FALSE(close_ec) << close_ec.message();
  }
}

// The blocking forms, as Beast's synchronous WebSocket handshake uses them.
TEST(TLSStreamTest, BlockingFormsMoveTheSameBytes) {
  Identity id;
  Loopback lb(id);
  Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), lb.server.ctx);
  constexpr std::uint64_t kBytes = 3 << 20;
  PeerResult peer;
  std::thread t([&] {
    peer = RunPeer(lb.pair.peer_fd, lb.client.ctx, false, {kBytes});
    shutdown(lb.pair.peer_fd, SHUT_RDWR);
  });
  error_code ec;
  s.handshake(asio::ssl::stream_base::server, ec);
  ASSERT_FALSE(ec) << ec.message();
  ReadResult read;
  std::vector<char> buf(100 * 1000);
  while (!read.ec) {
    const std::size_t n = s.read_some(asio::buffer(buf), read.ec);
    for (std::size_t i = 0; i < n && read.pattern_ok; ++i) read.pattern_ok = buf[i] == PatternAt(read.received + i);
    read.received += n;
  }
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = PatternAt(i);
  const std::size_t wrote = asio::write(s, asio::buffer(buf), ec);
  EXPECT_FALSE(ec) << ec.message();
  s.shutdown(ec);
  EXPECT_FALSE(ec) << ec.message();
  t.join();
  EXPECT_EQ(read.ec, asio::error::eof) << read.ec.message();
  EXPECT_EQ(read.received, kBytes);
  EXPECT_TRUE(read.pattern_ok);
  EXPECT_EQ(wrote, buf.size());
  EXPECT_EQ(peer.error, "");
  EXPECT_EQ(peer.received, buf.size());
  EXPECT_TRUE(peer.pattern_ok);
  EXPECT_TRUE(peer.close_notify);
}

TEST(TLSStreamTest, ReportsHowThePeerEnded) {
  Identity id;
  struct Case {
    const char* name;
    PeerPlan::End end;
    error_code want;
  };
  const std::vector<Case> cases = {
      {"close_notify", PeerPlan::End::kCloseNotify, asio::error::eof},
      {"socket closed without close_notify", PeerPlan::End::kCloseSocket, asio::ssl::error::stream_truncated},
      {"socket closed in the middle of a record", PeerPlan::End::kCloseMidRecord,
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(id);
    // A TLS 1.3 server sends its session tickets once it has read the
    // client's Finished. A server that gets there only after this peer has
    // shut its socket down sends them into a closed socket, whose kernel
    // answers with a reset and drops what the peer had not yet sent. With no
    // tickets nothing follows the handshake, and the end is the peer's own.
    SSL_CTX_set_num_tickets(lb.server.ctx, 0);
    Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), lb.server.ctx);
    ReadResult read;
    PeerPlan plan{100 * 1000, c.end};
    PeerResult peer = WithPeer(lb.ioc, lb.pair, lb.client.ctx, false, plan, [&]() -> asio::awaitable<void> {
      auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        read.ec = ec;
        co_return;
      }
      co_await ReadPattern(s, read, 4096);
      // A peer that said goodbye waits for ours.
      if (read.ec == asio::error::eof) co_await s.async_shutdown(kTuple);
    });
    EXPECT_EQ(peer.error, "");
    EXPECT_EQ(read.ec, c.want) << read.ec.message();
    // Everything before the end was delivered.
    EXPECT_EQ(read.received, plan.send);
    EXPECT_TRUE(read.pattern_ok);
  }
}

TEST(TLSStreamTest, AClientRefusesACertificateItDoesNotTrust) {
  Identity id;
  Identity other;
  struct Case {
    const char* name;
    X509* trusted;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted", id.cert, true},
      {"signed by someone else", other.cert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(id);
    SSL_CTX_set_verify(lb.client.ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(lb.client.ctx), c.trusted);
    Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), lb.client.ctx);
    error_code hs_ec;
    PeerResult peer = WithPeer(lb.ioc, lb.pair, lb.server.ctx, true, {0, PeerPlan::End::kCloseSocket},
                               [&]() -> asio::awaitable<void> {
                                 auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
                                 hs_ec = ec;
                               });
    if (c.ok) {
      EXPECT_FALSE(hs_ec) << hs_ec.message();
      EXPECT_EQ(peer.error, "");
    } else {
      EXPECT_EQ(hs_ec.category(), asio::error::get_ssl_category());
      EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(hs_ec.value())), SSL_R_CERTIFICATE_VERIFY_FAILED)
          << hs_ec.message();
      // The peer hears why.
      EXPECT_NE(peer.error.find("handshake"), std::string::npos) << peer.error;
    }
  }
}

TEST(TLSStreamTest, AServerRefusesWhatIsNoHandshake) {
  Identity id;
  Loopback lb(id);
  Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), lb.server.ctx);
  const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(lb.pair.peer_fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  error_code hs_ec;
  asio::co_spawn(lb.ioc, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
    hs_ec = ec;
  }, asio::detached);
  lb.ioc.run();
  EXPECT_EQ(hs_ec.category(), asio::error::get_ssl_category()) << hs_ec.message();
}

// The listener's time-outs end a connection by shutting its socket down and
// cancelling what waits on it, and may close it later: every operation
// waiting then ends, and none touches the descriptor once it is closed.
TEST(TLSStreamTest, AnOperationWaitingForASilentPeerEndsWhenTheSocketIsShut) {
  Identity id;
  struct Case {
    const char* name;
    bool handshake_first;  // else the handshake itself waits
    bool close;            // the socket is closed too, not only shut down
  };
  const std::vector<Case> cases = {
      {"handshake, shut down", false, false},
      {"handshake, closed", false, true},
      {"read and write after the handshake, shut down", true, false},
      {"read and write after the handshake, closed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(id);
    Stream s(boost::beast::tcp_stream(std::move(lb.pair.ours)), lb.server.ctx);
    std::thread peer;
    if (c.handshake_first) {
      // The peer handshakes, then neither reads nor writes.
      peer = std::thread([&] {
        SSL* ssl = SSL_new(lb.client.ctx);
        SSL_set_fd(ssl, lb.pair.peer_fd);
        if (SSL_connect(ssl) != 1) ADD_FAILURE() << OpenSSLErrors("peer handshake");
        SSL_free(ssl);
      });
    }
    error_code hs_ec, read_ec, write_ec, after_ec;
    std::size_t written = 0;
    int waiting = 0;
    auto shut = [&] {
      boost::beast::error_code ignored;
      auto& sock = s.next_layer().socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.cancel(ignored);
      if (c.close) sock.close(ignored);
    };
    asio::co_spawn(lb.ioc, [&]() -> asio::awaitable<void> {
      if (c.handshake_first) {
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        hs_ec = ec;
        if (ec) co_return;
        peer.join();
        // A write larger than the socket takes, so that it has to wait too.
        std::vector<char> big(64 << 20, 'x');
        std::vector<char> buf(1024);
        using namespace asio::experimental::awaitable_operators;
        co_await ([&]() -> asio::awaitable<void> {
          ++waiting;
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          read_ec = rec;
        }() && [&]() -> asio::awaitable<void> {
          ++waiting;
          auto [wec, n] = co_await asio::async_write(s, asio::buffer(big), kTuple);
          write_ec = wec;
          written = n;
        }() && [&]() -> asio::awaitable<void> {
          // Both have started and wait on the socket: the read for the
          // peer, the write for room.
          while (waiting < 2) co_await asio::post(lb.ioc, asio::use_awaitable);
          co_await asio::post(lb.ioc, asio::use_awaitable);
          shut();
        }());
      } else {
        using namespace asio::experimental::awaitable_operators;
        co_await ([&]() -> asio::awaitable<void> {
          auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
          hs_ec = ec;
        }() && [&]() -> asio::awaitable<void> {
          co_await asio::post(lb.ioc, asio::use_awaitable);
          shut();
        }());
      }
      std::vector<char> buf(16);
      auto [aec, an] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      after_ec = aec;
    }, asio::detached);
    lb.ioc.run();
    if (peer.joinable()) peer.join();
    if (c.handshake_first) {
      ASSERT_FALSE(hs_ec) << hs_ec.message();
      EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();
      EXPECT_TRUE(write_ec) << "a write to a peer that reads nothing completed";
      EXPECT_LT(written, std::size_t{64} << 20);
    } else {
      EXPECT_EQ(hs_ec, asio::error::operation_aborted) << hs_ec.message();
    }
    EXPECT_TRUE(after_ec) << "a read after the end succeeded";
    if (c.close) {
      EXPECT_EQ(after_ec, asio::error::bad_descriptor) << after_ec.message();
    }
  }
}

}  // namespace
}  // namespace kestova::tlsstream
