/*
 * Runs a blocking HTTP server with one accept thread and one worker thread per connection, and
 * each connection carries a single request and answer. Serve does the TLS handshake if there is
 * one, ServeOn reads and records the request and picks the answer, and Write sends it. The test's
 * thread and the workers meet in the maps, the request list and the flags, which the mutex guards.
 * The destructor wakes whatever still blocks and joins every thread before the shared state goes.
 */
#include "testutil/httpfake.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestova::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

struct HTTPFake::Impl {
  // Declared before the acceptor and the sockets, so it is destroyed after them; they refer to it
  // for as long as they live.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;  // guarded by mu
  bool stopping = false;  // guarded by mu
  std::map<std::string, FakeAnswer> answers;  // guarded by mu
  std::map<std::string, FakeHandler> handlers;  // guarded by mu
  FakeHandler fallback;                         // guarded by mu
  std::unique_ptr<ssl::context> tls;  // set before the accept loop starts
  std::vector<RecordedRequest> requests;      // guarded by mu
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // guarded by mu
  std::vector<std::thread> workers;                   // guarded by mu

  void Start();
  void Serve(std::shared_ptr<tcp::socket> sock);
  template <class Stream>
  void ServeOn(Stream& stream, const std::string& peer, bool resumed);
  template <class Stream>
  void Write(Stream& sock, const FakeAnswer& a, bool head, beast::error_code& ec);
};

HTTPFake::HTTPFake() : impl_(std::make_unique<Impl>()) { impl_->Start(); }

HTTPFake::HTTPFake(HTTPFakeTLS tls) : impl_(std::make_unique<Impl>()) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(tls.CertPEM));
  ctx->use_private_key(asio::buffer(tls.KeyPEM), ssl::context::pem);
  if (!tls.ClientCAPEM.empty()) {
    ctx->add_certificate_authority(asio::buffer(tls.ClientCAPEM));
    // verify_peer alone would let a client that shows no certificate through; the second flag
    // makes that handshake fail.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  // Resuming a session of a verified client needs a session context.
  static const unsigned char kSessionContext[] = "kestova-httpfake";
  SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof(kSessionContext) - 1);
  if (tls.OnlyTLS13) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // Set before Start, because the workers read the pointer without the lock.
  impl_->tls = std::move(ctx);
  impl_->Start();
}

// Binds to port 0 so that the kernel picks a free port, then reads back which one it was. The
// socket is listening before the constructor returns, so a client can connect at once.
void HTTPFake::Impl::Start() {
  Impl& m = *this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(asio::socket_base::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.accept_thread = std::thread([&m] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(m.io);
      beast::error_code ec;
      m.acceptor.accept(*sock, ec);
      // The check and the two insertions share one lock: a connection is either listed in time for
      // the destructor to shut it down, or sees the stop and gets no worker.
      std::lock_guard lock(m.mu);
      if (ec || m.stopping) return;
      // Kept until the fake's end. Serve shuts the socket down but does not close it, so the
      // descriptor the destructor uses still belongs to this connection.
      m.sockets.push_back(sock);
      m.workers.emplace_back([&m, sock] { m.Serve(sock); });
    }
  });
}

// The order matters. The flags and the shutdowns free workers that wait in a read or a stall, then
// the accept thread is joined so that no new worker can appear, and only then are the workers
// joined.
HTTPFake::~HTTPFake() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    m.released = true;
    // Through the descriptors, so no socket object is touched by two threads.
    for (auto& s : m.sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  m.released_cv.notify_all();
  // The accept loop sees the stop with a connection of our own.
  {
    beast::error_code ec;
    tcp::socket poke(m.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port), ec);
  }
  m.accept_thread.join();
  beast::error_code ec;
  m.acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m.mu);
    // Taken out under the lock but joined without it, since a worker may need the mutex to finish.
    workers.swap(m.workers);
  }
  for (auto& w : workers) w.join();
}

std::string HTTPFake::URL(std::string_view target) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(target);
}

void HTTPFake::Answer(std::string path, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // ServeOn looks at handlers first, so one left for this path would hide the new answer.
  impl_->handlers.erase(path);
  impl_->answers[std::move(path)] = std::move(answer);
}

void HTTPFake::Handle(std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->answers.erase(path);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void HTTPFake::Handle(FakeHandler fallback) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(fallback);
}

std::vector<RecordedRequest> HTTPFake::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void HTTPFake::ReleaseStalls() {
  {
    std::lock_guard lock(impl_->mu);
    // The flag stays set: an answer that stalls after this call ends without waiting.
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

// Sends the header from a response with an empty body and then writes the body itself, which
// allows a length that does not match it. With a 10-byte body and a ContentLength of 100, the
// client is promised 100 bytes, gets 10 and then sees the connection end.
template <class Stream>
void HTTPFake::Impl::Write(Stream& sock, const FakeAnswer& a, bool head, beast::error_code& ec) {
  http::response<http::empty_body> res{static_cast<http::status>(a.Status), 11};
  // set replaces an earlier field of the same name, so of a repeated header only the last value is
  // sent.
  for (const auto& [k, v] : a.Header) res.set(k, v);
  res.keep_alive(false);
  if (a.Chunked || a.Stall) {  // a stalled answer never ends its body
    res.chunked(true);
  } else {
    res.content_length(a.ContentLength.value_or(a.Body.size()));
  }
  http::response_serializer<http::empty_body> sr{res};
  http::write_header(sock, sr, ec);
  if (ec || a.Stall) return;
  if (head) return;
  if (!a.Chunked) {
    asio::write(sock, asio::buffer(a.Body), ec);
    return;
  }
  constexpr std::size_t kChunk = 4096;
  // A body of 10000 bytes goes out as chunks of 4096, 4096 and 1808. An empty body skips the loop
  // and sends just the closing chunk.
  for (std::size_t off = 0; off < a.Body.size() && !ec; off += kChunk) {
    asio::write(sock, http::make_chunk(asio::buffer(a.Body.data() + off, std::min(kChunk, a.Body.size() - off))), ec);
  }
  if (!ec) asio::write(sock, http::make_chunk_last(), ec);
}

void HTTPFake::Impl::Serve(std::shared_ptr<tcp::socket> sock) {
  beast::error_code ec;
  // The header and the body go out as separate writes: without this the
  // body waits for the client's delayed acknowledgement.
  sock->set_option(tcp::no_delay(true), ec);
  if (!tls) {
    ServeOn(*sock, "", false);
  } else {
    ssl::stream<tcp::socket&> stream(*sock, *tls);
    stream.handshake(ssl::stream_base::server, ec);
    // A refused handshake ends here, so it leaves no entry in the recorded requests.
    if (ec) return;
    std::string peer;
    // The get1 call hands over a reference of our own, which X509_free gives back. Without a
    // client certificate it returns null and the name stays empty.
    if (X509* cert = SSL_get1_peer_certificate(stream.native_handle())) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
      peer = cn;
      X509_free(cert);
    }
    ServeOn(stream, peer, SSL_session_reused(stream.native_handle()) == 1);
    stream.shutdown(ec);
  }
  sock->shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream>
void HTTPFake::Impl::ServeOn(Stream& stream, const std::string& peer, bool resumed) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  // 64 MiB, in place of Beast's much smaller default limit, so that tests can send large uploads.
  parser.body_limit(64 << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return;
  req = parser.release();
  RecordedRequest rec;
  rec.Method = std::string(req.method_string());
  rec.Target = std::string(req.target());
  for (const auto& f : req) rec.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  rec.Body = req.body();
  rec.PeerCommonName = peer;
  rec.Resumed = resumed;
  // "/file.zip?typ=0" is looked up as "/file.zip". Without a query, find gives npos and substr
  // keeps the whole target.
  std::string path = rec.Target.substr(0, rec.Target.find('?'));
  FakeAnswer answer{.Status = 404, .Body = "404 page not found\n"};
  FakeHandler handler;
  {
    std::lock_guard lock(mu);
    // Recorded before the answer is sent, so a client that has its answer will find the request in
    // Requests().
    requests.push_back(rec);
    if (auto it = handlers.find(path); it != handlers.end()) {
      // Copied, so that it can run after the lock is released and may itself call the fake's
      // methods.
      handler = it->second;
    } else if (auto it = answers.find(path); it != answers.end()) {
      answer = it->second;
    } else {
      handler = fallback;
    }
  }
  // With no fallback set the handler is empty, and the 404 prepared above stands.
  if (handler) answer = handler(rec);
  if (!answer.Silent) Write(stream, answer, req.method() == http::verb::head, ec);
  if (answer.Stall || answer.Silent) {
    // Holds the connection open, as Serve shuts it down once this returns.
    std::unique_lock lock(mu);
    released_cv.wait(lock, [&] { return released; });
  }
}

}  // namespace kestova::testutil
