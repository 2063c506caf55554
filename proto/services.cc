#include "proto/services.h"

#include <string>

namespace kestova::proto {

grpc::Status MethodNotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

grpc::Status WorkersStopped() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"); }

namespace services_internal {

lib::WorkerPool& Workers::get() {
  if (given_ != nullptr) return *given_;
  std::call_once(once_, [this] {
    own_ = std::make_unique<lib::WorkerPool>(lib::WorkerPool::DefaultThreads(0), "kestova-grpc");
  });
  return *own_;
}

grpc::ServerUnaryReactor* ServeUnary(grpc::CallbackServerContext* ctx, lib::WorkerPool& workers,
                                     std::function<grpc::Status()> call) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  const bool posted = workers.Post([reactor, call = std::move(call)] {
    grpc::Status st;
    try {
      st = call();
    } catch (...) {
      // As grpc++ answers a synchronous handler that throws.
      st = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    reactor->Finish(st);
  });
  if (!posted) reactor->Finish(WorkersStopped());
  return reactor;
}

void OnWorker(lib::WorkerPool& workers, std::function<void()> fn) {
  // Post drops a refused function unrun, so it is kept here for that case.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!workers.Post([shared] { (*shared)(); })) (*shared)();
}

}  // namespace services_internal

// The guard-less bases are used by the front door's tests; instantiate them once here.
template class DesktopServiceBase<NoCaller>;
template class DesktopDriverServiceBase<NoCaller>;

}  // namespace kestova::proto
