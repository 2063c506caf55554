// The real router in front of a set of handlers, served on a loopback port
// by the real serve loop, as the program serves the administrator routes,
// and requests over their own connections.
//
//   HandlerRegistry handlers;
//   RegisterAll(handlers, SpecimenHandlers(o));
//   RouterOptions ro;
//   ro.archivePath = dir.Path("admin.tgz");
//   RoutedTestServer served(handlers, ro, port);
//   ASSERT_TRUE(served.status().ok()) << served.status().message();
//   RoutedReply r = served.Send("POST", "/api/v1/translations", R"({"name":"x"})");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/error.h"
#include "lib/text.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/routes.h"
#include "server/core/transport/listener/testing/test_server.h"

namespace kestova::testing {

// Registers every (name, handler) pair of a handler table.
template <typename Table>
void RegisterAll(server::HandlerRegistry& handlers, Table&& table) {
  for (auto& [name, h] : table) handlers.Register(name, h);
}

struct RoutedReply {
  int status = 0;  // 0 when no reply could be read
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(lib::AsciiLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

class RoutedTestServer {
 public:
  // Builds the router and starts serving plain HTTP on 127.0.0.1:`port`;
  // status() tells whether both worked.
  RoutedTestServer(const server::HandlerRegistry& handlers, const server::RouterOptions& options, int port);
  ~RoutedTestServer();
  RoutedTestServer(const RoutedTestServer&) = delete;
  RoutedTestServer& operator=(const RoutedTestServer&) = delete;

  const lib::Status& status() const { return status_; }
  int port() const { return port_; }
  server::HTTPRouter& router() { return *router_; }
  TestServer& server() { return *server_; }

  // One request on a connection of its own ("Connection: close"), with the
  // given cookie header when not empty.
  RoutedReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& contentType = "application/json", const std::string& cookie = "") const;
  // A multipart POST with the file in the field "file".
  RoutedReply Upload(const std::string& target, const std::string& filename, const std::string& content,
                     const std::string& cookie = "") const;

 private:
  lib::Status status_;
  int port_ = 0;
  std::shared_ptr<server::HTTPRouter> router_;
  std::unique_ptr<TestServer> server_;  // stopped before the router goes
};

// The routes as a logged-in administrator meets them: every session check
// passes, no web archive is served, and the rate limiters are the server's
// own, on `clock` (the system clock when null).
//
//   LoggedInTestServer admin(handlers, FreePort(), &clock);
//   ASSERT_TRUE(admin.served.status().ok());
//   RoutedReply r = admin.served.Send("GET", "/api/v1/badges");
struct LoggedInTestServer {
  LoggedInTestServer(const server::HandlerRegistry& handlers, int port, const lib::Clock* clock = nullptr);

  server::ipRateLimiter logins;
  server::ipRateLimiter uploads;
  RoutedTestServer served;
};

}  // namespace kestova::testing
