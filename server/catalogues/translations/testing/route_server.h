// Test support for the catalogue routes: the real router with a set of
// handlers behind the real serve loop on a loopback port, and requests over
// their own connections with a test login session.
//
//   RouteServer server(handlers, logger);
//   RouteReply r = server.Send("POST", "/api/v1/translations", R"({"name":"x"})");
//   RouteReply f = server.Upload("/api/v1/translations/import?format=csv", "t.csv", "Key,Value\n...");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/router.h"
#include "server/core/http/router/routes.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server::testing {

struct RouteReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(lib::AsciiLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

class RouteServer {
 public:
  RouteServer(const std::vector<std::pair<std::string, HandlerFunc>>& set, logging::Logger* log,
              const std::string& archive = "/nonexistent/admin.tgz") {
    HandlerRegistry handlers;
    for (const auto& [name, h] : set) handlers.Register(name, h);
    RouterOptions ro;
    ro.archivePath = archive;
    ro.checkSession = [](Request& req, Response& res) {
      if (req.Cookie("login") == "test-admin") return;
      res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
      req.Abort();
    };
    ro.env.appLog = log;
    auto router = setupHTTPRouter(ro, handlers);
    if (!router.ok()) return;
    router_ = *router;
    kestova::testing::TestServerOptions so;
    so.config.addresses = {"127.0.0.1"};
    so.config.port = port_;
    so.http = router_.get();
    server_ = std::make_unique<kestova::testing::TestServer>(std::move(so));
    ready_ = server_->WaitListening(1);
  }

  bool ready() const { return ready_; }

  RouteReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& contentType = "application/json") const {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Cookie: login=test-admin\r\n";
    if (!body.empty()) {
      raw += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    return Parse(kestova::testing::ExchangeRaw(port_, raw, std::chrono::seconds(20)));
  }

  // A multipart body with the file in the field "file".
  RouteReply Upload(const std::string& target, const std::string& filename, const std::string& content) const {
    const std::string boundary = "kestova-test-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
                       "--\r\n";
    return Send("POST", target, body, "multipart/form-data; boundary=" + boundary);
  }

 private:
  static RouteReply Parse(const std::string& data) {
    namespace http = boost::beast::http;
    RouteReply r;
    if (data.empty()) return r;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data), ec);
    if (!parser.is_done()) parser.put_eof(ec);
    if (!parser.is_header_done()) return r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) r.headers[lib::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
    r.body = parser.get().body();
    return r;
  }

  int port_ = kestova::testing::FreePort();
  std::shared_ptr<HTTPRouter> router_;
  std::unique_ptr<kestova::testing::TestServer> server_;
  bool ready_ = false;
};

}  // namespace kestova::server::testing
