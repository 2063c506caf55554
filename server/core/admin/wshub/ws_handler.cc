// The connection side of a page's WebSocket: the handshake on the hijacked
// HTTP/1.1 connection and the page's reader and writer, both running on the
// connection's own task.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/router.h"
#include "server/core/http/router/routes.h"
#include "server/core/admin/wshub/hub_core.h"
#include "server/core/admin/wshub/ws_stream.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/transport/listener/http_handler.h"

namespace kestova::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using wshub_internal::HubCore;
using wshub_internal::Text;
using wshub_internal::WSClient;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
class WSSession final : public WSClient {
 public:
  WSSession(HijackedConnectionPtr hc, Stream& stream, std::shared_ptr<HubCore> hub)
      : WSClient(hub->clock()),
        hc_(std::move(hc)),
        ws_(stream),
        hub_(std::move(hub)),
        log_(hub_->logger()),
        exec_(hc_->executor()),
        wake_(exec_),
        deadline_(exec_),
        pong_(exec_),
        ping_interval_(hub_->PingInterval()),
        write_deadline_(hub_->WriteDeadline()) {
    // The HTTP server's read and write time-outs must not follow the socket.
    beast::get_lowest_layer(stream).expires_never();
  }

  // The handshake, on the handler's own call.
  beast::error_code Accept(const HTTPRequest& req) {
    SetPageStreamOptions(ws_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_received_ = true;
        pong_.cancel();
      }
    });
    beast::error_code ec;
    ws_.accept(req, ec);
    return ec;
  }

  void Start() {
    auto self = std::static_pointer_cast<WSSession>(shared_from_this());
    asio::co_spawn(exec_, ReadPump(self), asio::detached);
    asio::co_spawn(exec_, WritePump(self), asio::detached);
  }

  void CloseNow() override {
    auto self = std::static_pointer_cast<WSSession>(shared_from_this());
    asio::post(exec_, [self] { self->CloseSocket(); });
  }

  void Release(std::shared_ptr<WSClient> self) override {
    asio::post(exec_, [self = std::move(self)] {});
  }

  // Closes the socket at once; on the connection's task only.
  void CloseSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void Wake() override {
    auto self = std::static_pointer_cast<WSSession>(shared_from_this());
    asio::post(exec_, [self] {
      self->wake_.cancel();
      self->pong_.cancel();
    });
  }

  // The write deadline closes the connection when it passes.
  void ArmDeadline() {
    deadline_.expires_after(write_deadline_);
    std::weak_ptr<WSClient> weak = weak_from_this();
    deadline_.async_wait([weak](beast::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) static_cast<WSSession*>(c.get())->CloseSocket();
    });
  }

  // The page ended the connection as a browser does when a page goes away:
  // a close frame with a normal, going-away or no status, or the socket
  // closed without one.
  bool PageLeft(const beast::error_code& ec) const {
    if (ec == websocket::error::closed) {
      const auto code = static_cast<websocket::close_code>(ws_.reason().code);
      return code == websocket::close_code::normal || code == websocket::close_code::going_away ||
             code == websocket::close_code::none || code == websocket::close_code::no_status;
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated;
  }

  static asio::awaitable<void> ReadPump(std::shared_ptr<WSSession> self) {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      auto [e, n] = co_await self->ws_.async_read(buf, kTuple);
      if (e) {
        ec = e;
        break;
      }
      buf.consume(buf.size());
      self->Touch();
    }
    if (!self->Cancelled() && self->log_ != nullptr) {
      // A page that is reloaded or closed ends its socket; only what went
      // wrong is a warning.
      if (self->PageLeft(ec)) {
        self->log_->Debugf("WebSocket closed by the page: %v", ec.message());
      } else {
        self->log_->Warnf("WebSocket read error: %v", ec.message());
      }
    }
    self->hub_->Unregister(self);
    self->CloseSocket();
  }

  static asio::awaitable<void> WritePump(std::shared_ptr<WSSession> self) {
    auto next_ping = std::chrono::steady_clock::now() + self->ping_interval_;
    for (;;) {
      if (self->Cancelled() || self->SendClosed()) {
        co_await self->CloseNormal();
        break;
      }
      if (Text text = self->Pop()) {
        beast::error_code ec = co_await self->WriteText(*text);
        if (ec) {
          if (self->log_ != nullptr) self->log_->Warnf("WebSocket write error: %v", ec.message());
          break;
        }
        self->Touch();
        continue;
      }
      if (std::chrono::steady_clock::now() >= next_ping) {
        next_ping = std::chrono::steady_clock::now() + self->ping_interval_;
        const PingResult ping = co_await self->Ping();
        if (ping == PingResult::kFailed) break;
        if (ping == PingResult::kAnswered) self->Touch();
        continue;
      }
      self->wake_.expires_at(next_ping);
      (void)co_await self->wake_.async_wait(kTuple);
    }
    self->deadline_.cancel();
    self->CloseSocket();
  }

  asio::awaitable<beast::error_code> WriteText(const std::string& text) {
    if (!ws_.is_open()) co_return beast::error_code(websocket::error::closed);
    ArmDeadline();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    deadline_.cancel();
    co_return ec;
  }

  enum class PingResult { kAnswered, kFailed, kInterrupted };

  // Sends a ping and waits for its answer, both within the write deadline;
  // the end of the page's tasks interrupts the wait.
  asio::awaitable<PingResult> Ping() {
    if (!ws_.is_open()) co_return PingResult::kFailed;
    pong_received_ = false;
    ArmDeadline();
    auto [ec] = co_await ws_.async_ping({}, kTuple);
    if (!ec) {
      pong_.expires_at(deadline_.expiry());
      // Woken early by new notifications too; only the answer, the deadline
      // or the end of the page's tasks ends the wait.
      while (!pong_received_ && !Cancelled() && !SendClosed() &&
             std::chrono::steady_clock::now() < pong_.expiry()) {
        (void)co_await pong_.async_wait(kTuple);
      }
    }
    deadline_.cancel();
    if (ec) co_return PingResult::kFailed;
    if (pong_received_) co_return PingResult::kAnswered;
    co_return Cancelled() || SendClosed() ? PingResult::kInterrupted : PingResult::kFailed;
  }

  // Status 1000 with an empty reason, within the write deadline.
  asio::awaitable<void> CloseNormal() {
    if (!ws_.is_open()) co_return;
    ArmDeadline();
    (void)co_await ws_.async_close(websocket::close_code::normal, kTuple);
    deadline_.cancel();
  }

  HijackedConnectionPtr hc_;  // first: destroyed after the stream that refers to it
  websocket::stream<Stream&> ws_;
  std::shared_ptr<HubCore> hub_;
  logging::Logger* log_;
  asio::any_io_executor exec_;
  asio::steady_timer wake_;      // the writer's wait for work or its next ping
  asio::steady_timer deadline_;  // the current write's deadline
  asio::steady_timer pong_;      // the wait for a ping's answer (woken with the writer)
  bool pong_received_ = false;
  const lib::Duration ping_interval_;
  const lib::Duration write_deadline_;
};

void FailUpgrade(Request& req, Response& res, int status, const std::string& reason) {
  if (auto* log = req.appLog()) log->Warnf("Failed to upgrade WebSocket connection: %v", reason);
  res.Write(status, "text/plain; charset=utf-8", reason + "\n");
}

// The host and port an Origin names ("https://admin.example:8443" gives
// "admin.example:8443"), or none when it names no host.
std::optional<std::string_view> OriginAuthority(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

template <class Stream>
void StartSession(Request& req, HijackedConnectionPtr hc, Stream& stream, const std::shared_ptr<WSHub>& hub) {
  if (!hub) return;  // the connection closes with `hc`
  auto session = std::make_shared<WSSession<Stream>>(std::move(hc), stream, hub->core().shared_from_this());
  if (beast::error_code ec = session->Accept(req.native().req)) {
    if (auto* log = req.appLog()) log->Warnf("Failed to upgrade WebSocket connection: %v", ec.message());
    return;
  }
  if (!hub->core().Register(session)) {
    session->CloseSocket();
    return;
  }
  session->Start();
}

}  // namespace

HandlerFunc apiWebSocketGET(std::function<std::shared_ptr<WSHub>()> hub_of) {
  return [hub_of = std::move(hub_of)](Request& req, Response& res) {
    if (req.Method() != "GET" || !IsWebSocketRequest(req)) {
      FailUpgrade(req, res, 400, "not a WebSocket handshake: 'Connection: Upgrade' and 'Upgrade: websocket' required");
      return;
    }
    if (req.Header("Sec-WebSocket-Version") != "13") {
      res.SetHeader("Sec-WebSocket-Version", "13");
      FailUpgrade(req, res, 426, "unsupported WebSocket version (13 required)");
      return;
    }
    if (lib::TrimSpace(req.Header("Sec-WebSocket-Key")).empty()) {
      FailUpgrade(req, res, 400, "missing Sec-WebSocket-Key");
      return;
    }
    if (req.HasHeader("Origin")) {
      const std::string_view origin = req.Header("Origin");
      auto authority = OriginAuthority(origin);
      if (!authority || !lib::EqualFoldAscii(*authority, req.Header("Host"))) {
        FailUpgrade(req, res, 403,
                    lib::Sprintf("request origin %q is not allowed for host %q", origin, req.Header("Host")));
        return;
      }
    }
    HijackedConnectionPtr hc = req.Hijack();
    if (!hc) {
      FailUpgrade(req, res, 500, "the connection cannot be taken over");
      return;
    }
    std::shared_ptr<WSHub> hub = hub_of ? hub_of() : nullptr;
    if (HTTPTLSStream* tls = hc->tls()) {
      StartSession(req, std::move(hc), *tls, hub);
    } else {
      HTTPPlainStream* plain = hc->plain();
      StartSession(req, std::move(hc), *plain, hub);
    }
  };
}

}  // namespace kestova::server
