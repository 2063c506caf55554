#include "server/core/transport/grpc/grpc_server.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

namespace kestova::server {

GRPCServer::GRPCServer(GRPCServerSettings settings) : settings_(settings) {}

GRPCServer::~GRPCServer() {
  Stop();
  std::lock_guard lock(mu_);
  server_.reset();
}

bool GRPCServer::RegisterService(grpc::Service* service) {
  std::lock_guard lock(mu_);
  if (started_) return false;
  services_.push_back(service);
  return true;
}

void GRPCServer::Keep(std::shared_ptr<void> owned) {
  std::lock_guard lock(mu_);
  owned_.push_back(std::move(owned));
}

grpc::Server* GRPCServer::Start() {
  std::lock_guard lock(mu_);
  if (stopped_) return nullptr;
  if (!started_) {
    started_ = true;
    grpc::ServerBuilder builder;
    ApplyGRPCServerSettings(builder, settings_);
    for (grpc::Service* s : services_) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
  }
  return server_.get();
}

void GRPCServer::Stop() {
  std::unique_ptr<grpc::Server>* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    srv = &server_;
  }
  // Shutdown with a past deadline cancels every call at once; it waits for
  // the handlers to return, so it runs without the lock.
  if (*srv) (*srv)->Shutdown(std::chrono::system_clock::now());
}

}  // namespace kestova::server
