// Test support for the catalogue routes: the shared routed test server with
// a test login session ("login=test-admin"), so that the routes' own login
// guard is passed and a request without the cookie is refused.
//
//   RouteServer server(handlers, logger);
//   RouteReply r = server.Send("POST", "/api/v1/translations", R"({"name":"x"})");
//   RouteReply f = server.Upload("/api/v1/translations/import?format=csv", "t.csv", "Key,Value\n...");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server::testing {

using RouteReply = kestova::testing::RoutedReply;

class RouteServer {
 public:
  RouteServer(const std::vector<std::pair<std::string, HandlerFunc>>& set, logging::Logger* log,
              const std::string& archive = "/nonexistent/admin.tgz")
      : served_(Handlers(set), Options(log, archive), kestova::testing::FreePort()) {}

  bool ready() const { return served_.status().ok(); }

  RouteReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& contentType = "application/json") const {
    return served_.Send(method, target, body, contentType, kCookie);
  }
  RouteReply Upload(const std::string& target, const std::string& filename, const std::string& content) const {
    return served_.Upload(target, filename, content, kCookie);
  }

 private:
  static constexpr const char* kCookie = "login=test-admin";

  static HandlerRegistry Handlers(const std::vector<std::pair<std::string, HandlerFunc>>& set) {
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, set);
    return handlers;
  }
  static RouterOptions Options(logging::Logger* log, const std::string& archive) {
    RouterOptions ro;
    ro.archivePath = archive;
    ro.checkSession = [](Request& req, Response& res) {
      if (req.Cookie("login") == "test-admin") return;
      res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
      req.Abort();
    };
    ro.env.appLog = log;
    return ro;
  }

  kestova::testing::RoutedTestServer served_;
};

}  // namespace kestova::server::testing
