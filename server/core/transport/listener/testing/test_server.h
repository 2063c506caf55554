// A front door as the server program wires it, for tests and benchmarks:
// a gRPC server without a listening port (echo service and the two system
// services, with their default answers or the test's own), a ServeLoop on
// its own thread and a small HTTP handler.
//
//   TestServerOptions o;
//   o.config.addresses = {"127.0.0.1"};
//   o.config.port = FreePort();
//   TestServer srv(std::move(o));
//   ASSERT_TRUE(srv.WaitListening(1));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/context.h"
#include "lib/worker_pool.h"
#include "proto/services.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/transport/listener/testing/echo_service.h"

namespace kestova::testing {

// Answers 200 "<METHOD> <target> tls=<0|1> from <peer>"; "/hold" waits
// until Release() before answering; "/large" answers kLargeBody bytes.
class TestHTTPHandler : public server::HTTPHandler {
 public:
  void ServeHTTP(server::HTTPRequest& req, server::HTTPResponse& res, server::HTTPConnection& conn) override;
  // Lets every held request (and any later one) answer.
  void Release();
  // Waits until `count` requests (one by default) are held.
  bool WaitHeld(std::chrono::milliseconds timeout, int count = 1);
  std::atomic<int> served{0};
  static constexpr std::size_t kLargeBody = 32u << 20;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  int held_ = 0;           // guarded by mu_
};

struct TestServerOptions {
  server::ListenerConfig config;
  server::CertificateSource certificates;
  server::GRPCServerSettings grpc;
  logging::Logger* logger = nullptr;
  server::HTTPHandler* http = nullptr;  // nullptr: a TestHTTPHandler
  // The Desktop and DesktopDriver services; nullptr: the default answers.
  // They must outlive the server.
  ::Desktop::Service* desktop = nullptr;
  ::DesktopDriver::Service* driver = nullptr;
  // The client addresses of the connections handed to gRPC, for a call
  // chain made before the server; nullptr: the server's own table.
  server::GRPCPeerAddresses* peers = nullptr;
  lib::Duration statsInterval = std::chrono::seconds(1);
  std::int64_t ioThreads = 0;  // the serve loop's I/O threads; 0: one per core
  lib::WorkerPool* workers = nullptr;  // where handlers run; nullptr: the serve loop's own pool
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions opts);
  // Stops in the server program's order: gRPC hand-over off, gRPC server,
  // then the HTTP server and the serve loop.
  ~TestServer();

  // Closes the exit signal, as the stop sequence does first; the serve loop
  // then ends with its current cycle.
  void CloseExit() { cancel_(); }
  // The configuration the next cycle reads.
  void SetConfig(server::ListenerConfig cfg);
  server::ListenerConfig config();
  // Waits until the current cycle has `count` listeners.
  bool WaitListening(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The port of the current cycle's first listener (the one the kernel
  // chose for port 0), or 0 while none listens.
  int port();
  // Waits until ActiveConnections equals `value`.
  bool WaitActiveConnections(std::int64_t value, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  server::ServeLoop& loop() { return *loop_; }
  server::NetworkStats& stats() { return stats_; }
  server::GRPCPeerAddresses& peers() { return *peers_; }
  EchoService& echo() { return echo_; }
  TestHTTPHandler& http() { return http_; }
  grpc::Server* grpc() { return grpc_.get(); }

 private:
  std::mutex cfg_mu_;
  server::ListenerConfig cfg_;  // guarded by cfg_mu_
  server::NetworkStats stats_;
  server::GRPCPeerAddresses ownPeers_;
  server::GRPCPeerAddresses* peers_;
  EchoService echo_;
  proto::UnimplementedDesktopServer desktop_;
  proto::UnimplementedDesktopDriverServer driver_;
  TestHTTPHandler http_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<server::ServeLoop> loop_;
  lib::ContextPtr exit_;
  lib::CancelFunc cancel_;
  std::thread serving_;
};

}  // namespace kestova::testing
