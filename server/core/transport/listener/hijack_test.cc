// A handler takes a connection over for a WebSocket, plain and over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "lib/format.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace kt = kestova::testing;

// Echoes WebSocket messages on a hijacked connection.
template <class Stream>
class EchoSession : public std::enable_shared_from_this<EchoSession<Stream>> {
 public:
  EchoSession(HijackedConnectionPtr hc, Stream& stream, HTTPRequest req)
      : hc_(std::move(hc)), ws_(stream), req_(std::move(req)) {}
  void Start() {
    // Each completion handler holds self, so the session lives as long as an operation is pending.
    // A failed accept starts no read, and the last reference then frees the session together with
    // hc_.
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Echoes go out as text messages, whatever kind came in.
      self->ws_.text(true);
      self->ws_.async_write(self->buf_.data(), [self](beast::error_code ec, std::size_t) {
        // async_read appends to the buffer, so without this the second echo would be "hellostill
        // here". It has to wait for the write to complete, which sends straight from buf_.
        self->buf_.consume(self->buf_.size());
        if (!ec) self->Read();
      });
    });
  }

  HijackedConnectionPtr hc_;  // declared first: the stream above it goes first
  websocket::stream<Stream&> ws_;
  HTTPRequest req_;
  beast::flat_buffer buf_;
};

class WebSocketHandler : public HTTPHandler {
 public:
  void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) override {
    // Any other request gets a 404 without Hijack(), so its connection stays with the HTTP server.
    if (req.target() != "/ws" || !websocket::is_upgrade(req)) {
      res.result(http::status::not_found);
      return;
    }
    HijackedConnectionPtr hc = conn.Hijack();
    // tls() is null on a plain connection, which decides the session's stream type. The session
    // refers to the stream without owning it, so it takes hc along to keep the stream alive.
    if (auto* tls = hc->tls()) {
      std::make_shared<EchoSession<HTTPTLSStream>>(std::move(hc), *tls, std::move(req))->Start();
    } else {
      auto* plain = hc->plain();
      std::make_shared<EchoSession<HTTPPlainStream>>(std::move(hc), *plain, std::move(req))->Start();
    }
  }
};

// Sends one message and blocks until one whole message is back. Both calls throw on an error, so a
// cut connection fails the test.
template <class WS>
std::string RoundTrip(WS& ws, const std::string& text) {
  ws.write(asio::buffer(text));
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

TEST(HijackTest, WebSocketOnAHijackedConnectionOutlivesTheGracefulShutdown) {
  auto certs = kt::MakeTestCertificates();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    WebSocketHandler handler;
    kt::TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = kt::FreePort();
    // Read here because o is moved into the server below.
    const int port = static_cast<int>(o.config.port);
    if (tls) {
      o.config.certificates = {"srv"};
      o.certificates = [&](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
        return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
      };
    }
    o.http = &handler;
    kt::TestServer srv(std::move(o));
    ASSERT_TRUE(srv.WaitListening(1));

    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    auto check = [&](auto& ws) {
      ws.handshake("127.0.0.1", "/ws");
      EXPECT_EQ(RoundTrip(ws, "hello"), "hello");
      // The graceful shutdown does not wait for hijacked connections...
      srv.CloseExit();
      // The WebSocket is closed later on this same thread, so a shutdown that waited for it could
      // not finish.
      srv.loop().shutdownHTTPServer();
      // ...and does not cut them either.
      EXPECT_EQ(RoundTrip(ws, "still here"), "still here");
      // The closing handshake ends the session's pending read with an error, so no further read
      // starts and the session is released.
      ws.close(websocket::close_code::normal);
    };
    if (tls) {
      websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(sock), ctx);
      // TLS has to be up before check() sends the WebSocket upgrade through it.
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      check(ws);
    } else {
      websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
      check(ws);
    }
    EXPECT_TRUE(srv.WaitActiveConnections(0));
  }
}

}  // namespace
}  // namespace kestova::server
