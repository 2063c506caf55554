#include "server/core/http/router/testing/routed_server.h"

#include "lib/format.h"

namespace kestova::testing {

RoutedTestServer::RoutedTestServer(const server::HandlerRegistry& handlers, const server::RouterOptions& options,
                                   int port) {
  auto router = server::setupHTTPRouter(options, handlers);
  if (!router.ok()) {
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

}  // namespace kestova::testing
