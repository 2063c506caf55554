// The seam between the listener's HTTP/1.1 server and whatever answers its
// requests (the router), with the Boost.Beast types that the requests,
// replies and taken-over connections are made of. Included by code that
// works on those: it brings Boost.Beast. The interfaces alone, without
// Beast, are in http_interface.h.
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
// Requests of a connection are served one at a time. The handler runs on
// the worker pool and may block; the connection waits on its I/O thread
// meanwhile. Keep-alive, Content-Length, Date and HEAD replies are taken
// care of after the handler returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "lib/error.h"
#include "server/core/transport/listener/http_interface.h"
#include "tlsstream/tls_stream.h"

namespace kestova::server {

static_assert(std::is_same_v<HTTPRequest, boost::beast::http::request<boost::beast::http::string_body>>);
static_assert(std::is_same_v<HTTPResponse, boost::beast::http::response<boost::beast::http::string_body>>);
using HTTPPlainStream = boost::beast::tcp_stream;
using HTTPTLSStream = tlsstream::Stream;

namespace listener_internal {
struct HijackState;
}

// A connection taken out of the HTTP server. Exactly one of plain() and
// tls() is set. Every operation on the stream must run on executor(), the
// connection's I/O context (one thread, so no strand is needed), which runs
// as long as this object lives. The graceful shutdown of the HTTP server
// does not wait for it.
class HijackedConnection {
 public:
  explicit HijackedConnection(std::unique_ptr<listener_internal::HijackState> state);
  // Closes the connection (on its I/O context); safe from any thread.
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

}  // namespace kestova::server
