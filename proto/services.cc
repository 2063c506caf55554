#include "proto/services.h"

#include <atomic>
#include <string>

#if defined(__SANITIZE_THREAD__)
#define KESTOVA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTOVA_TSAN 1
#endif
#endif

#ifdef KESTOVA_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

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

namespace {

// A unary call's reactor: finished from a worker, deleted once both gRPC
// (OnDone) and the worker (after Finish) are done with it.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  void OnDone() override {
    TakeOver(this);
    Release();
  }
  void FinishFromWorker(const grpc::Status& st) {
    HandOver(this);
    Finish(st);
    Release();
  }

 private:
  void Release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::atomic<int> users_{2};
};

}  // namespace

grpc::ServerUnaryReactor* ServeUnary(grpc::CallbackServerContext*, lib::WorkerPool& workers,
                                     std::function<grpc::Status()> call) {
  auto* reactor = new UnaryCall();
  const bool posted = workers.Post([reactor, call = std::move(call)] {
    grpc::Status st;
    try {
      st = call();
    } catch (...) {
      // As grpc++ answers a synchronous handler that throws.
      st = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    reactor->FinishFromWorker(st);
  });
  if (!posted) reactor->FinishFromWorker(WorkersStopped());
  return reactor;
}

void OnWorker(lib::WorkerPool& workers, std::function<void()> fn) {
  // Post drops a refused function unrun, so it is kept here for that case.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!workers.Post([shared] { (*shared)(); })) (*shared)();
}

void HandOver([[maybe_unused]] const void* reactor) {
#ifdef KESTOVA_TSAN
  __tsan_release(const_cast<void*>(reactor));
#endif
}

void TakeOver([[maybe_unused]] const void* reactor) {
#ifdef KESTOVA_TSAN
  __tsan_acquire(const_cast<void*>(reactor));
#endif
}

}  // namespace services_internal

// The guard-less bases are used by the front door's tests; instantiate them once here.
template class DesktopServiceBase<NoCaller>;
template class DesktopDriverServiceBase<NoCaller>;

}  // namespace kestova::proto
