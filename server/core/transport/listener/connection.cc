// The connections that our own code serves: protocol detection, TLS
// termination (with the relay to gRPC for "h2") and the HTTP/1.1 server,
// plain and over TLS.
//
// Every connection is a coroutine on one io_context of the serve loop's
// I/O pool and stays there for its whole life, so that context is its
// strand; no connection has a thread of its own. The handler of a request
// may block (password hashing, database writes, file I/O), so it runs on
// the worker pool while the connection's coroutine waits for it; a body the
// handler reads itself is read on the connection's context for it. A
// hijacked stream goes on being served on the same context.
//
// While a handler runs with the whole request read, the coroutine watches
// the socket: bytes that come meanwhile (a pipelined request) stay in the
// buffer for the next request, and the end of the stream or a reset ends
// the request's context (HTTPConnection::Context), which also ends with the
// serve loop's exit signal and once the handler has returned.
//
// There is no overall read or write time-out, only progress deadlines: a
// request header must be in within the header time-out; a body read or a
// reply write that moves no byte for the idle time-out ends the
// connection, and so does a keep-alive connection idle that long.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>

// GCC pairs the operator new of asio's coroutine frames with the free() that
// their operator delete ends in, and calls it a mismatch; both sides are
// asio's own (aligned_new and aligned_delete), so the check is off for the
// header that holds them, included here before any other asio header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/detail/memory.hpp>
#pragma GCC diagnostic pop
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/internal.h"
#include "server/core/transport/listener/io_pool.h"
#include "server/core/transport/listener/tls.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;

namespace kestova::server {
namespace listener_internal {

// A connection's task: the io_context it lives on, its deadline and what
// another thread may ask of it. Alive as long as the connection's coroutine
// or its HijackedConnection.
struct ConnTask final : ConnTaskHandle, std::enable_shared_from_this<ConnTask> {
  ConnTask(Shared& s, asio::io_context& c, std::uint64_t connection) : sh(s), ioc(c), timer(c), id(connection) {
    std::lock_guard lock(sh.tasks_mu);
    ++sh.live;
  }
  ~ConnTask() override {
    Finish();
    sh.UnregisterTask(id);
    std::lock_guard lock(sh.tasks_mu);
    --sh.live;
    sh.tasks_cv.notify_all();
  }

  Shared& sh;
  asio::io_context& ioc;
  // Touched on the task only.
  asio::steady_timer timer;     // the current deadline
  bool idle = false;            // waiting for the next request
  std::function<void()> close;  // ends the connection's current stream (its descriptor stays open)
  const std::uint64_t id;
  bool finished = false;        // counted out of the tracker
  bool handed_over = false;     // the socket belongs to gRPC
  bool hijacked = false;        // the stream belongs to a HijackedConnection
  SteadyTime idle_since{};      // when the current wait for a request began
  // Set while the connection waits for a request; whoever clears it first,
  // the task when bytes come or TryReclaim, decides whether it is served.
  std::atomic<bool> reclaimable{false};

  // The wait for a request begins or ends; false when the connection was
  // reclaimed meanwhile and must close.
  void WaitingForRequest() { reclaimable.store(true); }
  bool RequestArrived() { return reclaimable.exchange(false); }

  // Ends the connection's operations at `at`.
  void Arm(SteadyTime at) {
    timer.expires_at(at);
    timer.async_wait([w = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto t = w.lock(); t && t->close) t->close();
    });
  }
  void ArmAfter(lib::Duration d) { Arm(std::chrono::steady_clock::now() + d); }
  void Disarm() { timer.cancel(); }

  // Counts the connection's last bytes: called before its descriptor closes.
  void Finish() {
    if (finished || handed_over || hijacked) return;
    finished = true;
    sh.tracker.Finish(id);
  }

  void CloseIfIdle() override {
    asio::post(ioc, [w = weak_from_this()] {
      if (auto t = w.lock(); t && t->idle && t->close) t->close();
    });
  }
  void ForceClose() override {
    asio::post(ioc, [w = weak_from_this()] {
      if (auto t = w.lock(); t && t->close) t->close();
    });
  }
  bool TryReclaim() override {
    bool waiting = true;
    if (!reclaimable.compare_exchange_strong(waiting, false)) return false;
    ForceClose();
    return true;
  }
  void ShortenIdle(lib::Duration limit) override {
    asio::post(ioc, [w = weak_from_this(), limit] {
      auto t = w.lock();
      if (!t || !t->idle) return;
      const SteadyTime at = t->idle_since + limit;
      if (at < t->timer.expiry()) t->Arm(at);
    });
  }
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kIdleReadChunk = 1024;
constexpr std::size_t kRelayBuffer = 256 * 1024;  // what a relay direction moves at once
constexpr std::size_t kReplyChunk = 64 * 1024;  // one read of a streamed reply body
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

// Ends every operation on the socket (they fail at once) and the
// connection on the wire; the descriptor stays open until its owner has
// counted its last bytes and closes it.
void AbortSocket(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.cancel(ec);
}

template <class Stream>
void CloseSocket(Stream& s) {
  AbortSocket(beast::get_lowest_layer(s).socket());
}

// Bytes that a TLS stream holds beyond what the socket shows: a read of
// them completes without waiting for the client.
bool InputHeld(HTTPPlainStream&) { return false; }
bool InputHeld(HTTPTLSStream& tls) { return tls.HasPending(); }

// Runs `fn` on the worker pool and resumes the calling coroutine on its own
// executor when it has returned; false when the pool refuses work.
asio::awaitable<bool> OnWorker(lib::WorkerPool& pool, std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  // `fn` stays in this frame while the worker runs it. The initiation is a
  // named object: g++ 12 mishandles lambda temporaries that own resources
  // inside a co_await expression.
  std::function<void()>* job = &fn;
  auto initiate = [&pool, ex, job](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    bool posted = pool.Post([job, h, ex] {
      (*job)();
      asio::post(ex, [h]() mutable { (*h)(true); });
    });
    if (!posted) asio::post(ex, [h]() mutable { (*h)(false); });
  };
  const bool ran = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
  co_return ran;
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

// What a hijacked connection holds: its stream and its task.
struct HijackState {
  std::shared_ptr<ConnTask> task;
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
      : sh_(sh),
        task_(std::move(task)),
        stream_(std::move(stream)),
        ac_(ac),
        redirect_only_(redirect_only),
        address_(HostWithoutPort(ac.peer)) {
    ac_.server->AddConnection(ac_.id, task_);
    task_->close = [s = stream_.get()] { CloseSocket(*s); };
  }

  ~HTTPSession() override {
    if (!hijacked_) {
      task_->close = nullptr;
      task_->Disarm();
      // The last bytes count before the stream closes the descriptor.
      task_->Finish();
      ac_.server->RemoveConnection(ac_.id);
    }
  }

  const std::string& RemoteAddress() const override { return ac_.peer; }
  bool IsTLS() const override { return kTLS; }
  lib::ContextPtr Context() const override { return ctx_; }

  bool SetReplyBody(ReplyBodyPtr body) override {
    reply_body_ = std::move(body);
    return true;
  }

  HijackedConnectionPtr Hijack() override {
    if (hijacked_ || !stream_) return nullptr;
    // The stream changes hands only once the watch for the client's
    // leaving has let go of it.
    if (watching_.load()) {
      std::promise<void> released;
      asio::post(task_->ioc, [this, &released] {
        if (!watching_.load()) {
          released.set_value();
          return;
        }
        watch_released_ = [&released] { released.set_value(); };
        StopWatch();
      });
      released.get_future().wait();
    }
    hijacked_ = true;
    task_->hijacked = true;
    ac_.server->RemoveConnection(ac_.id);
    // The hijacker may close the socket on its own; the tracker then reads
    // a duplicate of its own rather than a descriptor number it no longer
    // owns (and never checks that number: -1).
    sh_.tracker.Watch(ac_.id, /*handed_fd=*/-1, nullptr);
    auto st = std::make_unique<HijackState>();
    st->task = task_;
    st->buffer = std::move(buffer_);
    st->remote = ac_.peer;
    // task_->close goes on ending the same stream, now the hijacker's.
    if constexpr (kTLS) {
      st->tls = std::move(stream_);
    } else {
      st->plain = std::move(stream_);
    }
    return std::make_unique<HijackedConnection>(std::move(st));
  }

  asio::awaitable<void> Run(SteadyTime first_deadline) {
    SteadyTime deadline = first_deadline;
    for (bool first = true;; first = false) {
      if (!first) {
        if (ac_.server->ShuttingDown()) break;
        if (buffer_.size() == 0) {
          // Keep-alive: wait up to the idle time-out for the next request;
          // its header then has the header time-out from its first byte.
          task_->idle = true;
          task_->idle_since = std::chrono::steady_clock::now();
          task_->WaitingForRequest();
          task_->Arm(task_->idle_since + sh_.IdleTimeout(*ac_.cfg));
          // An idle connection holds no read buffer: it waits for the socket
          // before it takes one, unless its TLS stream holds bytes already.
          // Nor does it keep the last request's context, which the server's
          // own context lists until it goes.
          buffer_.shrink_to_fit();
          ctx_ = lib::Background();
          if (!InputHeld(*stream_)) {
            auto [wec] = co_await beast::get_lowest_layer(*stream_).socket().async_wait(tcp::socket::wait_read, kTuple);
            if (wec) {
              task_->idle = false;
              task_->RequestArrived();
              break;
            }
          }
          auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kReadChunk), kTuple);
          task_->idle = false;
          buffer_.commit(n);
          if (!task_->RequestArrived()) break;  // its place went to a new connection
          if (ec && n == 0) break;
        }
        deadline = std::chrono::steady_clock::now() + ac_.cfg->headerTimeout;
      }
      bool keep = co_await ServeOne(deadline);
      if (!keep || hijacked_) break;
    }
    if (!hijacked_) co_await Close();
  }

 private:
  // Reads one request and answers it; false when the connection must close.
  asio::awaitable<bool> ServeOne(SteadyTime header_deadline) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit depends on the request's route and is set once the
    // header is in; the parser's own default (1 MiB) would refuse a larger
    // declared length while the header is still being read.
    parser.body_limit(boost::none);
    task_->Arm(header_deadline);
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
    task_->Disarm();
    reply_body_.reset();
    HTTPHandler* handler = redirect_only_ ? nullptr : sh_.http.load();
    if (handler == nullptr) {
      // The redirect of a TLS cycle and the reply without a router never
      // read the body: they answer at once and the connection ends.
      HTTPRequest req(parser.release().base());
      HTTPResponse res{http::status::ok, req.version()};
      if (redirect_only_) {
        Redirect(req, res);
      } else {
        PlainError(res, http::status::service_unavailable, "HTTP router is not available");
      }
      co_await WriteResponse(req, res, /*keep=*/false);
      co_return false;
    }
    const std::uint64_t limit = handler->BodyLimit(parser.get());
    const bool inline_answer = handler->AnswersInline(parser.get());
    const bool streamed = !inline_answer && handler->StreamsBody(parser.get());
    const auto declared = parser.content_length();
    body_ = std::make_unique<http::request_parser<http::buffer_body>>(std::move(parser));
    body_->body_limit(limit);
    body_failed_ = false;
    body_too_large_ = false;
    body_bytes_ = 0;
    rate_from_.reset();
    expect_continue_ = !body_->is_done() && lib::EqualFoldAscii(body_->get()[http::field::expect], "100-continue");
    HTTPRequest req(body_->get().base());
    if (!streamed && declared && *declared > limit) {
      // Refused unread: the handler gives its own reply, and the
      // connection ends after it.
      body_failed_ = body_too_large_ = true;
    } else if (!streamed) {
      // Read on this thread, so that a client slow to send its body holds
      // no worker; what exceeds the read-ahead comes through ReadBody.
      const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(limit, HTTPHandler::kBodyReadAhead));
      if (auto st = co_await ReadAhead(req.body(), ahead); !st.ok()) {
        if (st.error().message() != kTooLarge) co_return false;
        body_too_large_ = true;
      }
    } else if (!expect_continue_ && !body_->is_done() && buffer_.size() == 0) {
      // A streamed body goes to its handler once it has begun to arrive.
      task_->ArmAfter(ac_.cfg->idleTimeout);
      auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kReadChunk), kTuple);
      task_->Disarm();
      buffer_.commit(n);
      if (ec && n == 0) co_return false;
    }
    HTTPResponse res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    // The request's context ends with the server, with the client's leaving
    // (seen while the handler runs) and with the handler.
    lib::CancelFunc cancel;
    std::tie(ctx_, cancel) = lib::WithCancel(ac_.server->base());
    peer_gone_ = false;
    bool failed = false;
    auto serve = [&] {
      try {
        handler->ServeHTTP(req, res, *this);
      } catch (const std::exception& e) {
        if (sh_.logger) sh_.logger->Errorf("HTTP handler failed for %s %s: %s", req.method_string(), req.target(), e.what());
        failed = true;
      }
    };
    bool ran = true;
    if (inline_answer) {
      serve();
    } else {
      if (!sh_.EnterWaiting(address_, ac_.cfg->maxWaitingPerAddress)) {
        // One client address may not fill the workers' queue for everyone.
        body_.reset();
        res = HTTPResponse{http::status::service_unavailable, req.version()};
        PlainError(res, http::status::service_unavailable, "Service Unavailable");
        res.set(http::field::retry_after, "1");
        co_await WriteResponse(req, res, /*keep=*/false);
        co_return false;
      }
      bool started = false;
      lib::WorkerPool& pool = body_->is_done() || body_failed_ ? *sh_.workers : *sh_.streams;
      std::function<void()> job = [&] {
        started = true;
        sh_.LeaveWaiting(address_);
        serve();
      };
      // With the whole request read and nothing after it yet, the socket is
      // watched while the handler runs: a close or reset there is the
      // client going away.
      if (body_->is_done() && !body_failed_ && buffer_.size() == 0) {
        using namespace asio::experimental::awaitable_operators;
        watch_stop_ = false;
        watching_.store(true);
        co_await (RunHandler(pool, std::move(job), ran, cancel) && WatchPeer(cancel));
      } else {
        co_await RunHandler(pool, std::move(job), ran, cancel);
      }
      if (!started) sh_.LeaveWaiting(address_);
    }
    cancel();
    if (hijacked_) co_return false;
    if (!ran || failed) reply_body_.reset();
    if (!ran) {
      // The workers are stopping: the server is on its way down.
      body_.reset();
      res = HTTPResponse{http::status::service_unavailable, req.version()};
      PlainError(res, http::status::service_unavailable, "Service Unavailable");
      co_await WriteResponse(req, res, /*keep=*/false);
      co_return false;
    }
    if (failed) {
      res = HTTPResponse{http::status::internal_server_error, req.version()};
      PlainError(res, http::status::internal_server_error, "Internal Server Error");
    }

    // A body the handler left unread can only be skipped when it is here
    // already; otherwise the connection ends after the reply.
    const bool body_done = FinishBody();
    body_.reset();
    bool keep = body_done && !peer_gone_ && req.keep_alive() && res.keep_alive() && !ac_.server->ShuttingDown();
    co_return co_await WriteResponse(req, res, keep) && keep;
  }

  static constexpr std::string_view kTooLarge = "http: request body too large";

  // Runs the handler's job on `pool`; then the request's context ends and
  // the watch of the socket, if one runs, stops.
  asio::awaitable<void> RunHandler(lib::WorkerPool& pool, std::function<void()> job, bool& ran,
                                   lib::CancelFunc cancel) {
    ran = co_await OnWorker(pool, std::move(job));
    cancel();
    StopWatch();
  }

  // Waits for the client's next bytes while the handler runs. Bytes that
  // come (the next request, pipelined) stay in the buffer for it and end the
  // watch; the end of the stream or a failed read means that the client is
  // gone, which ends the request's context.
  asio::awaitable<void> WatchPeer(lib::CancelFunc cancel) {
    if (!watch_stop_) {
      auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kIdleReadChunk), kTuple);
      buffer_.commit(n);
      if (ec && n == 0 && !watch_stop_) {
        peer_gone_ = true;
        cancel();
      }
    }
    watching_.store(false);
    if (watch_released_) std::exchange(watch_released_, nullptr)();
  }

  // Ends the watch's read, on the connection's context.
  void StopWatch() {
    watch_stop_ = true;
    if (!watching_.load() || !stream_) return;
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).socket().cancel(ec);
  }

  // Sends "100 Continue" when the client waits for it before its body.
  asio::awaitable<lib::Status> SendContinue() {
    if (!expect_continue_) co_return lib::Status{};
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    task_->ArmAfter(ac_.cfg->idleTimeout);
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    task_->Disarm();
    if (ec) {
      body_failed_ = true;
      co_return lib::Errorf("failed to read request body: %s", ec.message());
    }
    co_return lib::Status{};
  }

  // The deadline of the next body read: the idle time-out, and once the
  // body is past the rate-free length the stall time-out.
  void ArmBodyRead() {
    task_->ArmAfter(rate_from_ ? std::min(ac_.cfg->idleTimeout, ac_.cfg->bodyStall) : ac_.cfg->idleTimeout);
  }

  // Counts `n` more body bytes; false when the body has been slower than
  // the minimum rate over the last window.
  bool BodyMoved(std::size_t n) {
    body_bytes_ += static_cast<std::int64_t>(n);
    if (body_bytes_ <= ac_.cfg->bodyRateFreeBytes || ac_.cfg->bodyMinBytesPerSecond <= 0) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!rate_from_) {
      rate_from_ = now;
      rate_bytes_ = body_bytes_;
      return true;
    }
    const lib::Duration window = ac_.cfg->bodyMinRateWindow;
    if (now - *rate_from_ < window) return true;
    const double seconds = std::chrono::duration<double>(now - *rate_from_).count();
    if (static_cast<double>(body_bytes_ - rate_bytes_) < seconds * static_cast<double>(ac_.cfg->bodyMinBytesPerSecond)) {
      return false;
    }
    rate_from_ = now;
    rate_bytes_ = body_bytes_;
    return true;
  }

  // Reads the body into `out` until it is complete or `cap` bytes long.
  asio::awaitable<lib::Status> ReadAhead(std::string& out, std::size_t cap) {
    if (body_->is_done()) co_return lib::Status{};
    if (auto st = co_await SendContinue(); !st.ok()) co_return st;
    auto& body = body_->get().body();
    while (!body_->is_done() && out.size() < cap) {
      const std::size_t room = std::min(cap - out.size(), kReadChunk);
      const std::size_t at = out.size();
      out.resize(at + room);
      body.data = out.data() + at;
      body.size = room;
      body.more = true;
      ArmBodyRead();
      auto [ec, got] = co_await http::async_read_some(*stream_, buffer_, *body_, kTuple);
      task_->Disarm();
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = room - body.size;
      out.resize(at + n);
      if (ec) {
        body_failed_ = true;
        if (ec == http::error::body_limit) co_return lib::Error(std::string(kTooLarge));
        co_return lib::Errorf("failed to read request body: %s", ec.message());
      }
      if (!BodyMoved(n)) {
        body_failed_ = true;
        co_return lib::Error("request body arrives too slowly");
      }
    }
    co_return lib::Status{};
  }

  // Writes a reply whose every write must move a byte within the idle
  // time-out; false when it could not be written.
  asio::awaitable<bool> WriteResponse(const HTTPRequest& req, HTTPResponse& res, bool keep) {
    if (reply_body_) co_return co_await WriteStreamedResponse(req, res, keep);
    res.keep_alive(keep);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HTTPDate());
    if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
    http::response_serializer<http::string_body> sr{res};
    const bool head = req.method() == http::verb::head;
    while (head ? !sr.is_header_done() : !sr.is_done()) {
      task_->ArmAfter(ac_.cfg->idleTimeout);
      auto [ec, n] = head ? co_await http::async_write_header(*stream_, sr, kTuple)
                          : co_await http::async_write_some(*stream_, sr, kTuple);
      if (ec) co_return false;
    }
    task_->Disarm();
    co_return true;
  }

  // The reply with the body the handler set: the header, then the body in
  // pieces, each read on the streams' pool and written within the idle
  // time-out. A body that ends early or fails ends the connection.
  asio::awaitable<bool> WriteStreamedResponse(const HTTPRequest& req, HTTPResponse& res, bool keep) {
    ReplyBodyPtr body = std::move(reply_body_);
    const std::uint64_t size = body->Size();
    res.body().clear();
    res.chunked(false);
    res.content_length(size);
    res.keep_alive(keep);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HTTPDate());
    http::response_serializer<http::string_body> sr{res};
    while (!sr.is_header_done()) {
      task_->ArmAfter(ac_.cfg->idleTimeout);
      auto [ec, n] = co_await http::async_write_header(*stream_, sr, kTuple);
      if (ec) co_return false;
    }
    task_->Disarm();
    if (req.method() == http::verb::head) co_return true;
    std::vector<char> chunk(kReplyChunk);
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
      lib::Result<std::size_t> got = std::size_t{0};
      const bool ran = co_await OnWorker(*sh_.streams, [&] { got = body->Read(chunk.data(), want); });
      if (!ran) co_return false;
      if (!got.ok() || *got == 0 || *got > want) {
        if (sh_.logger) {
          sh_.logger->Errorf("HTTP reply body of %s %s ended after %d of %d bytes: %s", req.method_string(),
                             req.target(), sent, size, got.ok() ? std::string("no more data") : got.error().message());
        }
        co_return false;
      }
      task_->ArmAfter(ac_.cfg->idleTimeout);
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(chunk.data(), *got), kTuple);
      task_->Disarm();
      if (ec) co_return false;
      sent += *got;
    }
    co_return true;
  }

  // Called by the handler on its worker thread: the read runs on the
  // connection's context, and this waits for it.
  lib::Result<std::size_t> ReadBody(char* buf, std::size_t size) override {
    if (!body_ || body_->is_done() || size == 0) return std::size_t{0};
    if (body_failed_) return lib::Error(body_too_large_ ? std::string(kTooLarge) : "failed to read request body");
    // A handler answering inline has only what was read ahead: waiting
    // here for the read would wait for this very thread.
    if (task_->ioc.get_executor().running_in_this_thread()) return lib::Error("failed to read request body: not read ahead");
    std::promise<void> done;
    lib::Result<std::size_t> out = std::size_t{0};
    asio::co_spawn(task_->ioc, ReadBodyHere(buf, size, out), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    return out;
  }

  asio::awaitable<void> ReadBodyHere(char* buf, std::size_t size, lib::Result<std::size_t>& out) {
    if (auto st = co_await SendContinue(); !st.ok()) {
      out = st.error();
      co_return;
    }
    auto& body = body_->get().body();
    std::size_t total = 0;
    while (!body_->is_done()) {
      body.data = buf + total;
      body.size = size - total;
      body.more = true;
      ArmBodyRead();
      auto [ec, got] = co_await http::async_read_some(*stream_, buffer_, *body_, kTuple);
      task_->Disarm();
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = size - total - body.size;
      if (ec) {
        body_failed_ = true;
        if (ec == http::error::body_limit) {
          out = lib::Error(std::string(kTooLarge));
        } else {
          out = lib::Errorf("failed to read request body: %s", ec.message());
        }
        co_return;
      }
      if (!BodyMoved(n)) {
        body_failed_ = true;
        out = lib::Error("failed to read request body: it arrives too slowly");
        co_return;
      }
      total += n;
      if (total == 0) continue;
      // Bytes that are here already go along with this hand-over to the
      // handler's thread, which costs more than the read itself.
      beast::error_code ready_ec;
      const bool ready = buffer_.size() > 0 || InputHeld(*stream_) ||
                         beast::get_lowest_layer(*stream_).socket().available(ready_ec) > 0;
      if (total == size || body_->is_done() || !ready) break;
    }
    out = total;
  }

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

  asio::awaitable<void> WriteRaw(std::string_view text) {
    task_->ArmAfter(ac_.cfg->headerTimeout);
    co_await asio::async_write(*stream_, asio::buffer(text.data(), text.size()), kTuple);
    task_->Disarm();
  }

  // Ends the connection so that the client reads everything we wrote:
  // close_notify over TLS, else our FIN followed by a short drain, so that
  // unread request bytes do not turn the close into a reset.
  asio::awaitable<void> Close() {
    auto& lowest = beast::get_lowest_layer(*stream_);
    beast::error_code ec;
    if constexpr (kTLS) {
      task_->ArmAfter(std::chrono::seconds(1));
      co_await stream_->async_shutdown(kTuple);
    } else {
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      task_->ArmAfter(kCloseLinger);
      std::array<char, 4096> sink;
      for (;;) {
        auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
    }
    task_->Disarm();
    task_->Finish();
    lowest.socket().close(ec);
  }

  Shared& sh_;
  std::shared_ptr<ConnTask> task_;
  std::unique_ptr<Stream> stream_;
  AcceptedConnection& ac_;
  const bool redirect_only_;
  beast::flat_buffer buffer_;
  bool hijacked_ = false;
  const std::string address_;  // the client's address without its port
  // The body of the current request, read ahead or by its handler; on the
  // heap, so that an idle connection does not hold a parser.
  std::unique_ptr<http::request_parser<http::buffer_body>> body_;
  bool expect_continue_ = false;
  bool body_failed_ = false;
  bool body_too_large_ = false;  // past the handler's BodyLimit
  std::int64_t body_bytes_ = 0;
  // Where the current window of the body's rate began, once it is long
  // enough to have one, and the body's length then.
  std::optional<SteadyTime> rate_from_;
  std::int64_t rate_bytes_ = 0;
  // The body the current request's handler set to stream after it.
  ReplyBodyPtr reply_body_;
  // The current request's context; set before its handler runs.
  lib::ContextPtr ctx_ = lib::Background();
  // The watch of the socket while a handler runs (WatchPeer): whether it
  // holds the stream, whether it was told to stop, whom to tell when it
  // has let go, and whether it saw the client leave. All but `watching_`
  // are touched on the connection's context only.
  std::atomic<bool> watching_{false};
  bool watch_stop_ = false;
  std::function<void()> watch_released_;
  bool peer_gone_ = false;
};

// A relay direction's buffer, taken when bytes come and given back before
// the direction waits again, so that an idle relay holds none. Uninitialised:
// whatever is read into it is all that is written from it.
class RelayBuffer {
 public:
  char* data() {
    if (!bytes_) bytes_.reset(new char[kRelayBuffer]);
    return bytes_.get();
  }
  static constexpr std::size_t size() { return kRelayBuffer; }
  void Release() { bytes_.reset(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Client to gRPC: waits for the client without a buffer (unless the stream
// holds bytes already), then takes every record that is here, up to the
// buffer's size, in one read and hands them to gRPC in one write.
asio::awaitable<void> PumpUp(HTTPTLSStream& tls, LocalSocket& local) {
  RelayBuffer buf;
  auto& sock = beast::get_lowest_layer(tls).socket();
  for (bool open = true; open;) {
    if (!tls.HasPending()) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
    }
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf.data(), RelayBuffer::size()), kTuple);
    if (ec) open = false;
    if (n > 0) {
      // What came before the client closed goes to gRPC all the same.
      auto [wec, wn] = co_await asio::async_write(local, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    buf.Release();
  }
  // The client is done: gRPC reads the end of its stream and closes.
  beast::error_code ec;
  local.shutdown(LocalSocket::shutdown_send, ec);
}

// gRPC to the client: waits for gRPC's bytes without a buffer, takes all
// that are there (up to the buffer's size) and writes them as one: the TLS
// stream makes full records of them.
asio::awaitable<void> PumpDown(HTTPTLSStream& tls, LocalSocket& local) {
  RelayBuffer buf;
  beast::error_code ec;
  local.non_blocking(true, ec);
  for (bool open = !ec; open;) {
    auto [wec] = co_await local.async_wait(LocalSocket::wait_read, kTuple);
    if (wec) break;
    char* data = buf.data();
    std::size_t n = 0;
    while (n < RelayBuffer::size()) {
      const std::size_t got = local.read_some(asio::buffer(data + n, RelayBuffer::size() - n), ec);
      n += got;
      if (ec) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
    } else if (ec) {
      open = false;  // gRPC closed: what it wrote before still goes out
    }
    if (n > 0) {
      auto [tec, tn] = co_await asio::async_write(tls, asio::buffer(data, n), kTuple);
      if (tec) break;
    }
    buf.Release();
  }
  // gRPC has ended the connection (or the client is gone): end it on the
  // wire too, which also ends the read of the other direction.
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ec);
  local.close(ec);
}

// Relays a TLS connection that chose "h2" to the gRPC server through a
// socket pair; gRPC gets our end as if it were the client's socket. Both
// directions are coroutines on the connection's context, woken by the
// reactor only.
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
  static std::once_flag logged;
  std::call_once(logged, [&] {
    if (sh.logger) sh.logger->Info("TLS to gRPC: relay");
  });
  LocalSocket local(task->ioc);
  beast::error_code ec;
  local.assign(asio::local::stream_protocol(), sp[0], ec);
  if (!ec) {
    task->close = [&tls, &local] {
      CloseSocket(tls);
      beast::error_code ignored;
      local.cancel(ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (PumpUp(tls, local) && PumpDown(tls, local));
    task->close = nullptr;
  } else {
    close(sp[0]);
  }
  sh.peers->Erase(sp[1], ac.id);
}

asio::awaitable<void> ServeTLS(Shared& sh, std::shared_ptr<ConnTask> task, tcp::socket sock,
                               AcceptedConnection& ac) {
  auto stream = std::make_unique<HTTPTLSStream>(beast::tcp_stream(std::move(sock)), ac.tls->context().native_handle());
  task->close = [s = stream.get()] { CloseSocket(*s); };
  task->ArmAfter(ac.cfg->handshakeTimeout);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  task->Disarm();
  task->close = nullptr;
  if (ec) {
    if (sh.logger) sh.logger->Debug("TLS handshake failed", "remote", ac.peer, "error", ec.message());
    task->Finish();
    co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_len);
  if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
    co_await PumpToGRPC(sh, task, *stream, ac);
    task->Finish();
    co_return;
  }
  HTTPSession<HTTPTLSStream> session(sh, task, std::move(stream), ac, /*redirect_only=*/false);
  co_await session.Run(std::chrono::steady_clock::now() + ac.cfg->headerTimeout);
}

asio::awaitable<void> ServePlain(Shared& sh, std::shared_ptr<ConnTask> task, tcp::socket sock,
                                 AcceptedConnection& ac, SteadyTime header_deadline) {
  HTTPSession<HTTPPlainStream> session(sh, task, std::make_unique<HTTPPlainStream>(std::move(sock)), ac,
                                       /*redirect_only=*/ac.tls != nullptr);
  co_await session.Run(header_deadline);
}

// Gives a plain connection's socket to the gRPC server; false when there is
// none (the caller closes the socket).
bool HandOver(Shared& sh, ConnTask& task, tcp::socket& sock, AcceptedConnection& ac) {
  std::shared_lock lock(sh.grpc_mu);
  if (sh.grpc == nullptr) return false;
  GRPCPeerAddresses* peers = sh.peers;
  const int fd = sock.native_handle();
  const std::uint64_t id = ac.id;
  peers->Register(fd, id, ac.peer);
  if (!sh.tracker.Watch(id, fd, [peers, fd, id] { peers->Erase(fd, id); })) {
    // No descriptor left to watch it with: the connection was counted out.
    task.finished = true;
    peers->Erase(fd, id);
    return false;
  }
  task.handed_over = true;
  beast::error_code ec;
  sock.release(ec);
  // gRPC's poller expects a non-blocking socket.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  HandOverToGRPC(sh.grpc, fd);
  return true;
}

asio::awaitable<void> ConnectionMain(Shared& sh, std::shared_ptr<ConnTask> task, AcceptedConnection ac) {
  try {
    tcp::socket sock(task->ioc);
    {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(ac.fd, reinterpret_cast<sockaddr*>(&ss), &len);
      beast::error_code ec;
      sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), ac.fd, ec);
      if (ec) {
        task->Finish();
        close(ac.fd);
        co_return;
      }
      ac.fd = -1;
    }
    const bool tls_cycle = ac.tls != nullptr;
    SteadyTime first_byte = ac.accepted + (tls_cycle ? ac.cfg->firstByteTimeout : ac.cfg->headerTimeout);
    SteadyTime whole = tls_cycle ? first_byte + ac.cfg->headerTimeout : first_byte;
    task->close = [&sock] { AbortSocket(sock); };
    // A close asked for before the close function was in place.
    if (sh.Closing()) AbortSocket(sock);
    // Until its first bytes come, a new connection may give its place to a
    // newer one when the port is full.
    task->WaitingForRequest();
    SniffResult sniffed = co_await Sniff(sock, tls_cycle, first_byte, whole);
    task->close = nullptr;
    if (!task->RequestArrived()) sniffed.kind = Sniffed::kStopped;
    if (sniffed.kind == Sniffed::kFailed && sh.Closing()) sniffed.kind = Sniffed::kStopped;
    switch (sniffed.kind) {
      case Sniffed::kStopped:
        break;
      case Sniffed::kFailed:
        // In a plain cycle this is the header time-out of the HTTP server,
        // which closes without a word.
        if (tls_cycle && !sniffed.got_first_byte && sh.logger) {
          sh.logger->Warnf("mixedListener: failed to read first byte for protocol detection from %s: %v", ac.peer,
                           sniffed.error);
        }
        break;
      case Sniffed::kHTTP2:
        // Clear-text gRPC exists only in plain cycles.
        if (!tls_cycle) HandOver(sh, *task, sock, ac);
        break;
      case Sniffed::kTLS:
        co_await ServeTLS(sh, task, std::move(sock), ac);
        break;
      case Sniffed::kHTTP1:
        co_await ServePlain(sh, task, std::move(sock), ac,
                            tls_cycle ? std::chrono::steady_clock::now() + ac.cfg->headerTimeout
                                      : ac.accepted + ac.cfg->headerTimeout);
        break;
    }
    task->Finish();
  } catch (const std::exception& e) {
    task->close = nullptr;
    if (sh.logger) sh.logger->Errorf("connection from %s failed: %s", ac.peer, e.what());
    task->Finish();
  }
}

}  // namespace

void StartConnection(Shared& sh, AcceptedConnection ac) {
  asio::io_context& ioc = sh.io->Next();
  auto task = std::make_shared<ConnTask>(sh, ioc, ac.id);
  sh.RegisterTask(ac.id, task);
  asio::co_spawn(ioc, ConnectionMain(sh, std::move(task), std::move(ac)), asio::detached);
}

}  // namespace listener_internal

HijackedConnection::HijackedConnection(std::unique_ptr<listener_internal::HijackState> state)
    : state_(std::move(state)) {}

HijackedConnection::~HijackedConnection() {
  if (!state_) return;
  auto& ioc = state_->task->ioc;
  // The stream belongs to the connection's context: close and destroy it
  // there, then let the task end.
  asio::post(ioc, [st = std::move(state_)]() mutable {
    st->task->close = nullptr;
    // The last bytes are counted while the socket is still open.
    st->task->hijacked = false;
    st->task->Finish();
    if (st->plain) listener_internal::CloseSocket(*st->plain);
    if (st->tls) listener_internal::CloseSocket(*st->tls);
    st->plain.reset();
    st->tls.reset();
  });
}

HTTPPlainStream* HijackedConnection::plain() { return state_->plain.get(); }
HTTPTLSStream* HijackedConnection::tls() { return state_->tls.get(); }
boost::beast::flat_buffer& HijackedConnection::buffer() { return state_->buffer; }
boost::asio::any_io_executor HijackedConnection::executor() const { return state_->task->ioc.get_executor(); }
const std::string& HijackedConnection::remoteAddress() const { return state_->remote; }

}  // namespace kestova::server
