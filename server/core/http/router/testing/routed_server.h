// The real router in front of a set of handlers, served on a loopback port
// by the real serve loop, as the program serves the administrator routes.
//
//   HandlerRegistry handlers;
//   RegisterAll(handlers, SpecimenHandlers(o));
//   RouterOptions ro;
//   ro.archivePath = dir.Path("admin.tgz");
//   RoutedTestServer served(handlers, ro, port);
//   ASSERT_TRUE(served.status().ok()) << served.status();
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/error.h"
#include "server/core/http/router/routes.h"
#include "server/core/transport/listener/testing/test_server.h"

namespace kestova::testing {

// Registers every (name, handler) pair of a handler table.
template <typename Table>
void RegisterAll(server::HandlerRegistry& handlers, Table&& table) {
  for (auto& [name, h] : table) handlers.Register(name, h);
}

class RoutedTestServer {
 public:
  // Builds the router and starts serving plain HTTP on 127.0.0.1:`port`;
  // status() tells whether both worked.
  RoutedTestServer(const server::HandlerRegistry& handlers, const server::RouterOptions& options, int port);
  ~RoutedTestServer();
  RoutedTestServer(const RoutedTestServer&) = delete;
  RoutedTestServer& operator=(const RoutedTestServer&) = delete;

  const lib::Status& status() const { return status_; }
  server::HTTPRouter& router() { return *router_; }
  TestServer& server() { return *server_; }

 private:
  lib::Status status_;
  std::shared_ptr<server::HTTPRouter> router_;
  std::unique_ptr<TestServer> server_;  // stopped before the router goes
};

}  // namespace kestova::testing
