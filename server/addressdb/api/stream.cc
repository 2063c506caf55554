// The progress stream: the connection is taken out of the HTTP server and
// served on its own I/O context with timers, so that an open stream holds
// no worker for its up to six hours.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lib/format.h"
#include "server/addressdb/api/progress.h"
#include "server/addressdb/api/routes.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/router.h"
#include "server/core/http/router/routes.h"
#include "server/core/transport/listener/http_handler.h"

namespace kestova::addressdb::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using server::HijackedConnectionPtr;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n";

template <class Stream>
class ProgressStream final : public std::enable_shared_from_this<ProgressStream<Stream>> {
 public:
  ProgressStream(HijackedConnectionPtr hc, Stream& stream, bool chunked)
      : hc_(std::move(hc)),
        stream_(stream),
        exec_(hc_->executor()),
        tick_(exec_),
        limit_(exec_),
        deadline_(exec_),
        chunked_(chunked) {
    // The HTTP server's read and write time-outs must not follow the socket.
    beast::get_lowest_layer(stream_).expires_never();
  }

  // A stream whose I/O context ended before it did leaves no hook behind.
  ~ProgressStream() {
    if (signal_) signal_->RemoveOnDone(hook_);
  }

  // Runs on the connection's I/O context from now on.
  void Start(lib::ContextPtr signal) {
    auto self = this->shared_from_this();
    asio::post(exec_, [self, signal = std::move(signal)] {
      self->tick_.expires_after(kStreamTick);
      self->tick_.async_wait([self](beast::error_code ec) { self->OnTick(ec); });
      self->limit_.expires_after(kStreamLimit);
      self->limit_.async_wait([self](beast::error_code ec) {
        if (!ec) self->Finish();
      });
      self->Read();
      if (signal) {
        self->signal_ = signal;
        std::weak_ptr<ProgressStream> weak = self;
        self->hook_ = signal->OnDone([weak, exec = self->exec_] {
          asio::post(exec, [weak] {
            if (auto s = weak.lock()) s->Finish();
          });
        });
      }
    });
  }

 private:
  // A pending read sees the client leave; what it sends is dropped.
  void Read() {
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(in_), [self](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->Close();
      self->Read();
    });
  }

  void OnTick(beast::error_code ec) {
    if (ec || ended_) return;
    auto self = this->shared_from_this();
    tick_.expires_at(tick_.expiry() + kStreamTick);
    tick_.async_wait([self](beast::error_code e) { self->OnTick(e); });
    if (writing_) return;  // one write at a time; this tick is skipped
    Send(lib::Sprintf("data: %s\n\n", encodeProgress(progressSnapshot())), false);
  }

  // Writes the event (or, with `last`, the end of the body), the status
  // line and headers first when they have not gone out yet.
  void Send(const std::string& event, bool last) {
    out_.clear();
    if (!headSent_) {
      out_.append(kHead);
      out_.append(chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
      headSent_ = true;
    }
    if (!event.empty()) {
      if (chunked_) out_.append(lib::Sprintf("%x\r\n", event.size()));
      out_.append(event);
      if (chunked_) out_.append("\r\n");
    }
    if (last && chunked_) out_.append("0\r\n\r\n");
    writing_ = true;
    deadline_.expires_after(kStreamWriteDeadline);
    std::weak_ptr<ProgressStream> weak = this->shared_from_this();
    deadline_.async_wait([weak](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Close();
    });
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self, last](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->deadline_.cancel();
      if (ec || last) return self->Close();
      if (self->ending_) self->Finish();
    });
  }

  // The regular end (shutdown signal or the time limit): the body ends
  // without a further event, after a write under way.
  void Finish() {
    if (ended_ || last_sent_) return;
    ending_ = true;
    tick_.cancel();
    limit_.cancel();
    if (writing_) return;  // the write's completion comes back here
    last_sent_ = true;
    if (!headSent_ || chunked_) return Send("", true);
    Close();
  }

  void Close() {
    if (ended_) return;
    ended_ = true;
    tick_.cancel();
    limit_.cancel();
    deadline_.cancel();
    if (signal_) signal_->RemoveOnDone(hook_);
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  HijackedConnectionPtr hc_;  // first: destroyed after the stream that refers to it
  Stream& stream_;
  asio::any_io_executor exec_;
  asio::steady_timer tick_;      // every kStreamTick from the request
  asio::steady_timer limit_;     // kStreamLimit from the request
  asio::steady_timer deadline_;  // the current write's
  const bool chunked_;
  lib::ContextPtr signal_;
  std::uint64_t hook_ = 0;
  std::array<char, 512> in_{};
  std::string out_;  // the write under way
  bool headSent_ = false;
  bool writing_ = false;
  bool ending_ = false;
  bool last_sent_ = false;
  bool ended_ = false;
};

template <class Stream>
void StartStream(HijackedConnectionPtr hc, Stream& stream, bool chunked) {
  auto s = std::make_shared<ProgressStream<Stream>>(std::move(hc), stream, chunked);
  s->Start(server::SSEShutdownSignal());
}

}  // namespace

void apiAddressProgressStreamGET(server::Request& req, server::Response& res) {
  const bool chunked = req.native().req.version() >= 11;
  HijackedConnectionPtr hc = req.Hijack();
  if (!hc) return server::respondInternalError(req, res, lib::Error("streaming unsupported on this connection"));
  if (server::HTTPTLSStream* tls = hc->tls()) {
    StartStream(std::move(hc), *tls, chunked);
  } else {
    server::HTTPPlainStream* plain = hc->plain();
    StartStream(std::move(hc), *plain, chunked);
  }
}

}  // namespace kestova::addressdb::api
