// The connection tasks that our own code serves: TLS termination (with the
// pump to gRPC for "h2") and the HTTP/1.1 server, plain and over TLS.
//
// Each connection runs on its own thread with its own single-threaded
// io_context, so a handler may block without holding up any other
// connection, and a hijacked stream keeps being served by the same thread.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/internal.h"
#include "server/core/transport/listener/tls.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;

namespace kestova::server {
namespace listener_internal {

// A connection's task: its io_context and what another thread may ask of it.
struct ConnTask final : ConnTaskHandle, std::enable_shared_from_this<ConnTask> {
  asio::io_context ioc{1};
  // Touched on the task only.
  bool idle = false;            // waiting for the next request
  std::function<void()> close;  // closes the connection's current stream
  std::mutex blocking_mu;        // guards blocking_fd
  int blocking_fd = -1;          // the socket while a handler blocks reading a body

  void CloseIfIdle() override {
    asio::post(ioc, [w = weak_from_this()] {
      if (auto t = w.lock(); t && t->idle && t->close) t->close();
    });
  }
  void ForceClose() override {
    {
      // A handler blocked reading its body does not run the posted close:
      // ending the socket at the system level wakes it.
      std::lock_guard lock(blocking_mu);
      if (blocking_fd >= 0) ::shutdown(blocking_fd, SHUT_RDWR);
    }
    asio::post(ioc, [w = weak_from_this()] {
      if (auto t = w.lock(); t && t->close) t->close();
    });
  }
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kPumpChunk = 16 * 1024;  // one TLS record
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr auto kCloseLinger = std::chrono::milliseconds(500);
constexpr auto kRelaySpin = std::chrono::microseconds(100);

template <class Stream>
void CloseSocket(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).socket().close(ec);
}

// Wraps a descriptor we own in a socket of the task.
tcp::socket AdoptSocket(asio::io_context& ioc, int& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
  }
  fd = -1;
  return sock;
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Text replies in the form Go's http.Error gives them.
void PlainError(HTTPResponse& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
}

}  // namespace

// What a hijacked connection holds: its stream, its task and the work that
// keeps the task running.
struct HijackState {
  std::shared_ptr<ConnTask> task;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<HTTPPlainStream> plain;
  std::unique_ptr<HTTPTLSStream> tls;
  beast::flat_buffer buffer;
  std::string remote;
};

namespace {

template <class Stream>
class HTTPSession final : public HTTPConnection {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, HTTPTLSStream>;

  HTTPSession(Shared& sh, std::shared_ptr<ConnTask> task, std::unique_ptr<Stream> stream, AcceptedConnection& ac,
              bool redirect_only)
      : sh_(sh), task_(std::move(task)), stream_(std::move(stream)), ac_(ac), redirect_only_(redirect_only) {
    ac_.server->AddConnection(ac_.id, task_);
    task_->close = [s = stream_.get()] { CloseSocket(*s); };
  }

  ~HTTPSession() override {
    if (!hijacked_) {
      task_->close = nullptr;
      ac_.server->RemoveConnection(ac_.id);
    }
  }

  const std::string& RemoteAddress() const override { return ac_.peer; }
  bool IsTLS() const override { return kTLS; }

  HijackedConnectionPtr Hijack() override {
    if (hijacked_ || !stream_) return nullptr;
    hijacked_ = true;
    ac_.server->RemoveConnection(ac_.id);
    auto st = std::make_unique<HijackState>();
    st->task = task_;
    st->work.emplace(task_->ioc.get_executor());
    st->buffer = std::move(buffer_);
    st->remote = ac_.peer;
    Stream* raw = stream_.get();
    if constexpr (kTLS) {
      st->tls = std::move(stream_);
    } else {
      st->plain = std::move(stream_);
    }
    task_->close = [raw] { CloseSocket(*raw); };
    return std::make_unique<HijackedConnection>(std::move(st));
  }

  asio::awaitable<void> Run(SteadyTime first_deadline) {
    auto& lowest = beast::get_lowest_layer(*stream_);
    SteadyTime deadline = first_deadline;
    for (bool first = true;; first = false) {
      if (!first) {
        if (ac_.server->ShuttingDown()) break;
        if (buffer_.size() == 0) {
          // Keep-alive: wait up to the idle time-out for the next request;
          // its header then has the header time-out from its first byte.
          task_->idle = true;
          lowest.expires_after(ac_.cfg.idleTimeout);
          auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kReadChunk), kTuple);
          task_->idle = false;
          buffer_.commit(n);
          if (ec && n == 0) break;
        }
        deadline = std::chrono::steady_clock::now() + ac_.cfg.headerTimeout;
      }
      bool keep = co_await ServeOne(deadline);
      if (!keep || hijacked_) break;
    }
    if (!hijacked_) co_await Close();
  }

 private:
  // Reads one request and answers it; false when the connection must close.
  asio::awaitable<bool> ServeOne(SteadyTime header_deadline) {
    auto& lowest = beast::get_lowest_layer(*stream_);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit depends on the request's route and is set once the
    // header is in; the parser's own default (1 MiB) would refuse a larger
    // declared length while the header is still being read.
    parser.body_limit(boost::none);
    lowest.expires_at(header_deadline);
    {
      auto [ec, n] = co_await http::async_read_header(*stream_, buffer_, parser, kTuple);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteRaw(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await WriteRaw(
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request");
        }
        co_return false;
      }
    }
    HTTPHandler* handler = redirect_only_ ? nullptr : sh_.http.load();
    std::uint64_t limit = handler ? handler->BodyLimit(parser.get()) : HTTPHandler::kDefaultBodyLimit;
    parser.body_limit(limit);
    const bool deferred = handler != nullptr && handler->ReadsBody();
    lowest.expires_never();
    HTTPRequest req;
    if (deferred) {
      // The handler reads the body itself, when and as far as it wants.
      body_.emplace(std::move(parser));
      body_->body_limit(limit);
      body_failed_ = false;
      expect_continue_ =
          !body_->is_done() && lib::EqualFoldAscii(body_->get()[http::field::expect], "100-continue");
      req = HTTPRequest(body_->get().base());
    } else {
      if (auto len = parser.content_length(); len && *len > limit) {
        co_await WriteTooLarge();
        co_return false;
      }
      if (!parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (lib::EqualFoldAscii(expect, "100-continue")) {
          co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
        }
        auto [ec, n] = co_await http::async_read(*stream_, buffer_, parser, kTuple);
        if (ec) {
          if (ec == http::error::body_limit) co_await WriteTooLarge();
          co_return false;
        }
      }
      req = parser.release();
    }
    HTTPResponse res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    if (redirect_only_) {
      Redirect(req, res);
    } else if (handler == nullptr) {
      PlainError(res, http::status::service_unavailable, "HTTP router is not available");
    } else {
      try {
        handler->ServeHTTP(req, res, *this);
      } catch (const std::exception& e) {
        if (sh_.logger) sh_.logger->Errorf("HTTP handler failed for %s %s: %s", req.method_string(), req.target(), e.what());
        if (hijacked_) co_return false;
        res = HTTPResponse{http::status::internal_server_error, req.version()};
        PlainError(res, http::status::internal_server_error, "Internal Server Error");
      }
      if (hijacked_) co_return false;
    }

    // A body the handler left unread can only be skipped when it is here
    // already; otherwise the connection ends after the reply.
    const bool body_done = !deferred || FinishBody();
    body_.reset();
    bool keep = body_done && req.keep_alive() && res.keep_alive() && !ac_.server->ShuttingDown();
    res.keep_alive(keep);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HTTPDate());
    if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(*stream_, sr, kTuple);
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await http::async_write(*stream_, res, kTuple);
      if (ec) co_return false;
    }
    co_return keep;
  }

  lib::Result<std::size_t> ReadBody(char* buf, std::size_t size) override {
    if (!body_ || body_->is_done() || size == 0) return std::size_t{0};
    if (body_failed_) return lib::Error("failed to read request body");
    beast::error_code ec;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(*stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        body_failed_ = true;
        return lib::Errorf("failed to read request body: %s", ec.message());
      }
    }
    BlockingRead blocking(*task_, beast::get_lowest_layer(*stream_).socket().native_handle());
    auto& body = body_->get().body();
    while (!body_->is_done()) {
      body.data = buf;
      body.size = size;
      body.more = true;
      http::read_some(*stream_, buffer_, *body_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = size - body.size;
      if (ec) {
        body_failed_ = true;
        if (ec == http::error::body_limit) return lib::Error("http: request body too large");
        return lib::Errorf("failed to read request body: %s", ec.message());
      }
      if (n > 0) return n;
    }
    return std::size_t{0};
  }

  // While a handler blocks in a read, a forced close can end the socket.
  struct BlockingRead {
    BlockingRead(ConnTask& t, int fd) : task(t) {
      std::lock_guard lock(task.blocking_mu);
      task.blocking_fd = fd;
    }
    ~BlockingRead() {
      std::lock_guard lock(task.blocking_mu);
      task.blocking_fd = -1;
    }
    ConnTask& task;
  };

  // Consumes the rest of a deferred body from what has been read already;
  // true when the body is complete, so the connection can serve the next
  // request.
  bool FinishBody() {
    if (!body_ || body_->is_done()) return true;
    if (body_failed_) return false;
    std::array<char, 16 * 1024> sink;
    auto& body = body_->get().body();
    while (!body_->is_done() && buffer_.size() > 0) {
      body.data = sink.data();
      body.size = sink.size();
      body.more = true;
      beast::error_code ec;
      const std::size_t used = body_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      if (used == 0 && body.size == sink.size()) return false;
    }
    return body_->is_done();
  }

  // The answer of a TLS cycle to a clear-text request.
  void Redirect(const HTTPRequest& req, HTTPResponse& res) {
    std::string_view target = req.target();
    std::string host;
    std::string path(target);
    for (std::string_view scheme : {"http://", "https://"}) {
      if (lib::StartsWith(target, scheme)) {
        std::string_view rest = target.substr(scheme.size());
        auto slash = rest.find('/');
        host = std::string(rest.substr(0, slash));
        path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
      }
    }
    if (host.empty()) host = std::string(req[http::field::host]);
    std::string location = lib::Sprintf("https://%s:%d%s", HostWithoutPort(host), ac_.server->port(), path);
    if (sh_.logger) sh_.logger->Infof("HTTP->HTTPS redirect: %s -> %s", path, location);
    res.result(http::status::moved_permanently);
    res.set(http::field::location, location);
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + lib::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
  }

  asio::awaitable<void> WriteTooLarge() {
    co_await WriteRaw(
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n413 Request Entity Too Large");
  }

  asio::awaitable<void> WriteRaw(std::string_view text) {
    beast::get_lowest_layer(*stream_).expires_after(ac_.cfg.headerTimeout);
    co_await asio::async_write(*stream_, asio::buffer(text.data(), text.size()), kTuple);
  }

  // Ends the connection so that the client reads everything we wrote:
  // close_notify over TLS, else our FIN followed by a short drain, so that
  // unread request bytes do not turn the close into a reset.
  asio::awaitable<void> Close() {
    auto& lowest = beast::get_lowest_layer(*stream_);
    beast::error_code ec;
    if constexpr (kTLS) {
      lowest.expires_after(std::chrono::seconds(1));
      co_await stream_->async_shutdown(kTuple);
    } else {
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest.expires_after(kCloseLinger);
      std::array<char, 4096> sink;
      for (;;) {
        auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
    }
    lowest.socket().close(ec);
  }

  Shared& sh_;
  std::shared_ptr<ConnTask> task_;
  std::unique_ptr<Stream> stream_;
  AcceptedConnection& ac_;
  const bool redirect_only_;
  beast::flat_buffer buffer_;
  bool hijacked_ = false;
  // The body of the current request while its handler reads it (ReadsBody).
  std::optional<http::request_parser<http::buffer_body>> body_;
  bool expect_continue_ = false;
  bool body_failed_ = false;
};

asio::awaitable<void> PumpUp(HTTPTLSStream& tls, LocalSocket& local) {
  std::vector<char> buf(kPumpChunk);
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(local, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // The client is done: gRPC reads the end of its stream and closes.
  beast::error_code ec;
  local.shutdown(LocalSocket::shutdown_send, ec);
}

asio::awaitable<void> PumpDown(HTTPTLSStream& tls, LocalSocket& local) {
  std::vector<char> buf(kPumpChunk);
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // gRPC has ended the connection (or the client is gone): end it on the
  // wire too, which also ends the read of the other direction.
  beast::error_code ec;
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ec);
  local.close(ec);
}

// Relays a TLS connection that chose "h2" to the gRPC server through a
// socket pair; gRPC gets our end as if it were the client's socket.
asio::awaitable<void> PumpToGRPC(Shared& sh, std::shared_ptr<ConnTask> task, HTTPTLSStream& tls,
                                 AcceptedConnection& ac) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) {
    if (sh.logger) sh.logger->Warnf("failed to create socket pair for %s: %s", ac.peer, std::strerror(errno));
    co_return;
  }
  {
    std::shared_lock lock(sh.grpc_mu);
    if (sh.grpc == nullptr) {
      close(sp[0]);
      close(sp[1]);
      co_return;
    }
    sh.peers->Register(sp[1], ac.id, ac.peer);
    HandOverToGRPC(sh.grpc, sp[1]);
  }
  LocalSocket local(task->ioc);
  beast::error_code ec;
  local.assign(asio::local::stream_protocol(), sp[0], ec);
  if (!ec) {
    using namespace asio::experimental::awaitable_operators;
    co_await (PumpUp(tls, local) && PumpDown(tls, local));
  } else {
    close(sp[0]);
  }
  sh.peers->Erase(sp[1], ac.id);
}

asio::awaitable<void> TLSMain(Shared& sh, std::shared_ptr<ConnTask> task, std::unique_ptr<HTTPTLSStream> stream,
                              AcceptedConnection* ac) {
  try {
    auto& lowest = beast::get_lowest_layer(*stream);
    task->close = [s = stream.get()] { CloseSocket(*s); };
    lowest.expires_after(ac->cfg.handshakeTimeout);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    task->close = nullptr;
    if (ec) {
      if (sh.logger) sh.logger->Debug("TLS handshake failed", "remote", ac->peer, "error", ec.message());
      co_return;
    }
    lowest.expires_never();
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_len);
    if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
      task->close = [s = stream.get()] { CloseSocket(*s); };
      co_await PumpToGRPC(sh, task, *stream, *ac);
      task->close = nullptr;
      co_return;
    }
    HTTPSession<HTTPTLSStream> session(sh, task, std::move(stream), *ac, /*redirect_only=*/false);
    co_await session.Run(std::chrono::steady_clock::now() + ac->cfg.headerTimeout);
  } catch (const std::exception& e) {
    task->close = nullptr;
    if (sh.logger) sh.logger->Errorf("TLS connection from %s failed: %s", ac->peer, e.what());
  }
}

asio::awaitable<void> PlainMain(Shared& sh, std::shared_ptr<ConnTask> task, std::unique_ptr<HTTPPlainStream> stream,
                                AcceptedConnection* ac, SteadyTime header_deadline) {
  try {
    HTTPSession<HTTPPlainStream> session(sh, task, std::move(stream), *ac, /*redirect_only=*/ac->tls != nullptr);
    co_await session.Run(header_deadline);
  } catch (const std::exception& e) {
    if (sh.logger) sh.logger->Errorf("HTTP connection from %s failed: %s", ac->peer, e.what());
  }
}

// Runs a TLS connection's task. After any activity the task keeps polling
// for a short while before it sleeps: a gRPC reply usually comes back through
// the socket pair within that window, and catching it without a wake-up of
// this thread halves the latency the relay adds to a round trip. Yielding
// while polling lets the gRPC thread that our write woke run on this CPU.
void RunTLSTask(asio::io_context& ioc) {
  auto last = std::chrono::steady_clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (ioc.stopped()) break;
    if (std::chrono::steady_clock::now() - last < kRelaySpin) {
      std::this_thread::yield();
      continue;
    }
    if (ioc.run_one() == 0) break;
    last = std::chrono::steady_clock::now();
  }
}

}  // namespace

void ServeTLSConnection(Shared& sh, AcceptedConnection& ac) {
  auto task = std::make_shared<ConnTask>();
  sh.RegisterTask(ac.id, task);
  {
    auto stream = std::make_unique<HTTPTLSStream>(beast::tcp_stream(AdoptSocket(task->ioc, ac.fd)), ac.tls->context());
    asio::co_spawn(task->ioc, TLSMain(sh, task, std::move(stream), &ac), asio::detached);
    RunTLSTask(task->ioc);
  }
  sh.UnregisterTask(ac.id);
}

void ServePlainHTTPConnection(Shared& sh, AcceptedConnection& ac, SteadyTime header_deadline) {
  auto task = std::make_shared<ConnTask>();
  sh.RegisterTask(ac.id, task);
  {
    auto stream = std::make_unique<HTTPPlainStream>(AdoptSocket(task->ioc, ac.fd));
    asio::co_spawn(task->ioc, PlainMain(sh, task, std::move(stream), &ac, header_deadline), asio::detached);
    task->ioc.run();
  }
  sh.UnregisterTask(ac.id);
}

}  // namespace listener_internal

HijackedConnection::HijackedConnection(std::unique_ptr<listener_internal::HijackState> state)
    : state_(std::move(state)) {}

HijackedConnection::~HijackedConnection() {
  if (!state_) return;
  auto& ioc = state_->task->ioc;
  // The stream belongs to the connection's task: close and destroy it there,
  // then let the task end.
  asio::post(ioc, [st = std::move(state_)]() mutable {
    st->task->close = nullptr;
    if (st->plain) listener_internal::CloseSocket(*st->plain);
    if (st->tls) listener_internal::CloseSocket(*st->tls);
    st->plain.reset();
    st->tls.reset();
    st->work.reset();
  });
}

HTTPPlainStream* HijackedConnection::plain() { return state_->plain.get(); }
HTTPTLSStream* HijackedConnection::tls() { return state_->tls.get(); }
boost::beast::flat_buffer& HijackedConnection::buffer() { return state_->buffer; }
boost::asio::any_io_executor HijackedConnection::executor() const { return state_->task->ioc.get_executor(); }
const std::string& HijackedConnection::remoteAddress() const { return state_->remote; }

}  // namespace kestova::server
