/*
 * Puts a real router behind a loopback test server and talks to it in raw HTTP/1.1 text. The
 * constructor builds the router first and the server over it, and leaves the outcome in the
 * status, which a test checks before it sends. A request is assembled as a string, sent on its own
 * connection, and the bytes that come back are parsed into status, headers and body. An upload
 * wraps its file as a multipart form and then takes the same path.
 */
#include "server/core/http/router/testing/routed_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>

#include "lib/format.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::testing {

namespace {

// Empty data or an incomplete header gives status 0, while a reply cut within its body keeps the
// status, the headers and the part of the body that arrived. A header sent twice keeps its last
// value.
RoutedReply ParseReply(const std::string& data) {
  namespace http = boost::beast::http;
  RoutedReply r;
  if (data.empty()) return r;
  http::response_parser<http::string_body> parser;
  // Without eager the parser stops after the header, and the single put would leave the body
  // unread.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data), ec);
  // A reply without a Content-Length ends with the connection, so the parser has to be told that
  // the data is over.
  if (!parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) r.headers[lib::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
  r.body = parser.get().body();
  return r;
}

}  // namespace

RoutedTestServer::RoutedTestServer(const server::HandlerRegistry& handlers, const server::RouterOptions& options,
                                   int port)
    : port_(port) {
  auto router = server::setupHTTPRouter(options, handlers);
  if (!router.ok()) {
    // Both pointers stay null on this path, so router() and server() may be used only after
    // status() is ok.
    status_ = lib::Errorf("setting up the router: %w", router.error());
    return;
  }
  router_ = *router;
  TestServerOptions so;
  so.config.addresses = {"127.0.0.1"};
  so.config.port = port;
  so.http = router_.get();
  server_ = std::make_unique<TestServer>(std::move(so));
  if (!server_->WaitListening(1)) status_ = lib::Errorf("the test server does not listen on port %d", port);
}

RoutedTestServer::~RoutedTestServer() { server_.reset(); }

RoutedReply RoutedTestServer::Send(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& contentType, const std::string& cookie) const {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
  // Without a body neither header is sent and `contentType` has no effect; the body {"name":"x"}
  // gives Content-Length: 12.
  if (!body.empty()) {
    raw += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  // Generous: a route that works against a budget (a template doubling itself) can take long under a
  // sanitizer on a loaded machine, and the test then reports the route's answer, not a cut connection.
  return ParseReply(ExchangeRaw(port_, raw, std::chrono::seconds(120)));
}

RoutedReply RoutedTestServer::Upload(const std::string& target, const std::string& filename,
                                     const std::string& content, const std::string& cookie) const {
  const std::string boundary = "kestova-test-boundary";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
                     "--\r\n";
  return Send("POST", target, body, "multipart/form-data; boundary=" + boundary, cookie);
}

namespace {

server::RouterOptions LoggedIn(server::ipRateLimiter& logins, server::ipRateLimiter& uploads) {
  server::RouterOptions ro;
  ro.archivePath = "/nonexistent/kestova-admin.tgz";
  ro.checkSession = [](server::Request&, server::Response&) {};
  ro.limiter = &logins;
  ro.crashReportLimiter = &uploads;
  return ro;
}

}  // namespace

// Members are built in declaration order, so both limiters exist before `served` gets pointers to
// them, and they are destroyed after it.
LoggedInTestServer::LoggedInTestServer(const server::HandlerRegistry& handlers, int port, const lib::Clock* clock)
    : logins(server::kLoginRateWindow, clock),
      uploads(server::kCrashReportRateWindow, clock),
      served(handlers, LoggedIn(logins, uploads), port) {}

}  // namespace kestova::testing
