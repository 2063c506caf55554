// The gRPC server behind the one port. It has no listening port of its
// own: the serve loop hands it each HTTP/2 connection. Services are added
// first; the server is built and started once, on the first Start.
//
//   auto grpcSrv = std::make_shared<server::GRPCServer>(server::ReadGRPCServerSettings(cfg));
//   grpcSrv->RegisterService(desktop.get());
//   grpcSrv->Keep(desktop);                  // lives as long as the server
//   grpc::Server* native = grpcSrv->Start(); // for ServeLoop::SetGRPCServer
//   ...
//   grpcSrv->Stop();                         // cuts open calls and streams
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/core/transport/listener/grpc_settings.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace kestova::server {

class GRPCServer {
 public:
  explicit GRPCServer(GRPCServerSettings settings);
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // Adds a service; false once the server was started. The service must
  // outlive the server (Keep it).
  bool RegisterService(grpc::Service* service);
  // Holds `owned` until the server is destroyed.
  void Keep(std::shared_ptr<void> owned);

  // Builds and starts the server on the first call; null when that failed
  // or the server was stopped.
  grpc::Server* Start();
  // Stops at once, cutting open calls and streams; later Starts give null.
  void Stop();

 private:
  GRPCServerSettings settings_;
  std::mutex mu_;
  std::vector<grpc::Service*> services_;       // guarded by mu_
  std::vector<std::shared_ptr<void>> owned_;   // guarded by mu_
  std::unique_ptr<grpc::Server> server_;       // guarded by mu_
  bool started_ = false;                       // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
};

}  // namespace kestova::server
