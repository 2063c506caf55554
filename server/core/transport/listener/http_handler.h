// The seam between the listener's HTTP/1.1 server and whatever answers its
// requests (the router). Included by HTTP code only: it brings Boost.Beast.
//
//   class Router : public HTTPHandler {
//     void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) override {
//       res.result(boost::beast::http::status::ok);
//       res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
//       res.body() = "hello " + conn.RemoteAddress();
//     }
//   };
//
// WebSocket upgrade (or any reply that outlives the handler call):
//
//   HijackedConnectionPtr hc = conn.Hijack();   // the server neither answers nor reads on
//   auto ws = std::make_shared<websocket::stream<HTTPTLSStream&>>(*hc->tls());
//   boost::asio::post(hc->executor(), [...] { ws->async_accept(req, ...); });
//
// Requests are served one at a time on the connection's own task, which
// the handler may block. Keep-alive, Content-Length, Date and HEAD replies
// are taken care of after the handler returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/error.h"

namespace kestova::server {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HTTPPlainStream = boost::beast::tcp_stream;
using HTTPTLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

namespace listener_internal {
struct HijackState;
}

// A connection taken out of the HTTP server. Exactly one of plain() and
// tls() is set. Every operation on the stream must run on executor(), the
// connection's own task, which runs as long as this object lives. The graceful
// shutdown of the HTTP server does not wait for it.
class HijackedConnection {
 public:
  explicit HijackedConnection(std::unique_ptr<listener_internal::HijackState> state);
  // Closes the connection (on its own task); safe from any thread.
  ~HijackedConnection();
  HijackedConnection(const HijackedConnection&) = delete;
  HijackedConnection& operator=(const HijackedConnection&) = delete;

  HTTPPlainStream* plain();
  HTTPTLSStream* tls();
  // Bytes the client sent after the request, already read from the stream.
  boost::beast::flat_buffer& buffer();
  boost::asio::any_io_executor executor() const;
  const std::string& remoteAddress() const;

 private:
  std::unique_ptr<listener_internal::HijackState> state_;
};

using HijackedConnectionPtr = std::unique_ptr<HijackedConnection>;

// The connection a request arrived on, as its handler sees it.
class HTTPConnection {
 public:
  virtual ~HTTPConnection() = default;
  // The client's "ip:port" or "[v6]:port".
  virtual const std::string& RemoteAddress() const = 0;
  virtual bool IsTLS() const = 0;
  // Takes the connection over; after the handler returns the server writes
  // no response and reads no further request. Called at most once.
  virtual HijackedConnectionPtr Hijack() = 0;
  // For a handler that reads bodies itself (HTTPHandler::ReadsBody): the
  // next bytes of the request's body, at most `size`, into `buf`; 0 at its
  // end. Blocks the connection's task until bytes arrive. Sends "100
  // Continue" first when the client waits for it. Errors: "http: request
  // body too large" past the handler's BodyLimit, and read failures. Other
  // connections have nothing to read: the body is already in the request.
  virtual lib::Result<std::size_t> ReadBody(char* buf, std::size_t size) { return std::size_t{0}; }
};

class HTTPHandler {
 public:
  static constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;

  virtual ~HTTPHandler() = default;
  // `res` arrives with status 200, the request's version and keep-alive.
  virtual void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) = 0;
  // The largest body read into memory for a request with this header (its
  // body still empty); a larger one is answered 413.
  virtual std::uint64_t BodyLimit(const HTTPRequest& header) const { return kDefaultBodyLimit; }
  // True: ServeHTTP runs as soon as the header is in, with the body still
  // unread and empty in the request, and the handler reads what it needs
  // through HTTPConnection::ReadBody (so it can refuse a body before it is
  // sent, and need not hold it in memory). A declared length above
  // BodyLimit is then the handler's to refuse; a body it leaves unread
  // ends the connection after the reply.
  virtual bool ReadsBody() const { return false; }
};

}  // namespace kestova::server
