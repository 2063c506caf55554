// Service bases of the two gRPC services of the schema, with one guard that
// every call of both services passes before its handler runs. The bases sit
// on grpc++'s callback API: no call holds a thread of its own.
//
// grpc++'s generated bases answer an unserved method with UNIMPLEMENTED and an
// empty message; clients of this system expect the text
// "method <Method> not implemented". The bases below answer so for every
// method that is not overridden. A service implementation derives from one
// of them and overrides the handlers it serves, which take the caller that
// the guard resolved as their first argument:
//
//   class grpcDesktopDriver : public proto::DesktopDriverServiceBase<CallerIdentity> {
//    public:
//     using DesktopDriverServiceBase::DesktopDriverServiceBase;   // takes the guard and the workers
//     grpc::Status GetConfig(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const Empty* req,
//                            DesktopConfigResponse* reply) override;
//     proto::EventsReactor<CallerIdentity>* NewEvents(grpc::CallbackServerContext* ctx) override;
//   };
//   grpcDesktopDriver driver(&chain, &workers);  // chain: a proto::CallGuard<CallerIdentity>
//   builder.RegisterService(&driver);            // GetQR answers "method GetQR not implemented"
//
// The guard and the unary handlers may block (database, image work): they
// run on the worker pool given to the base, never on gRPC's threads; the
// call finishes from the worker. Without a pool the base makes its own of
// WorkerPool::DefaultThreads(0) threads at its first call. A pool that
// refuses work (stopped) answers UNAVAILABLE.
//
// An Events stream is served by a reactor that the service makes for it
// (NewEvents, which must not block). The guard runs on a worker first; when
// it lets the stream through, the reactor's Open runs there with the caller,
// and from then on the reactor serves the stream until it calls End: its
// own teardown (Closing), then the guard's steps after the stream, then
// Finish, on a worker.
//
// The entry points that grpc++ calls are final: no override can skip the
// guard. The guard may answer a call itself, in which case the handler does
// not run. Without a guard (nullptr) every call goes straight to its handler
// with a default-constructed caller; UnimplementedDesktopServer and
// UnimplementedDesktopDriverServer are those guard-less bases.
//
// The messages and services have no package, so their C++ names are global
// (::Empty, ::Event, ::Desktop, ::DesktopDriver) and the full method names
// are "/Desktop/GetConfig", "/DesktopDriver/Events" and so on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/worker_pool.h"
#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::proto {

// The UNIMPLEMENTED status of a method that the server does not serve.
grpc::Status MethodNotImplemented(std::string_view method);

// The UNAVAILABLE status of a call that arrives while the workers stop.
grpc::Status WorkersStopped();

// What runs around every call of a service built on the bases below.
template <class Caller>
class CallGuard {
 public:
  // The service's handler of the call, given the caller the guard resolved.
  using Handler = std::function<grpc::Status(const Caller& caller)>;
  // The guard's steps after an Events stream that opened; run once, when
  // the stream ends.
  using StreamClose = std::function<void()>;

  virtual ~CallGuard() = default;
  // `method` is the full method name. Unary serves every method but the
  // Events streams and gives the call's status.
  virtual grpc::Status Unary(grpc::ServerContextBase* ctx, std::string_view method, const Handler& handler) = 0;
  // Stream serves the Events streams: `open` opens the stream for the
  // caller. When the guard or `open` refuses, gives that status with every
  // step done; when the stream opened (OK), sets `close` to the steps that
  // remain for its end.
  virtual grpc::Status Stream(grpc::ServerContextBase* ctx, std::string_view method, const Handler& open,
                              StreamClose* close) = 0;
};

// The caller type of the guard-less bases.
struct NoCaller {};

namespace services_internal {

// The workers of a service: the given pool, or one of its own made at the
// first call.
class Workers {
 public:
  explicit Workers(lib::WorkerPool* given) : given_(given) {}
  lib::WorkerPool& get();

 private:
  lib::WorkerPool* given_;
  std::once_flag once_;
  std::unique_ptr<lib::WorkerPool> own_;
};

// Finishes the call's default reactor with what `call` gives, on a worker.
// A call that throws answers UNKNOWN.
grpc::ServerUnaryReactor* ServeUnary(grpc::CallbackServerContext* ctx, lib::WorkerPool& workers,
                                     std::function<grpc::Status()> call);

// Runs `fn` on a worker, or here when the pool refuses it.
void OnWorker(lib::WorkerPool& workers, std::function<void()> fn);

// What gRPC orders inside its libraries, told to ThreadSanitizer (nothing
// in other builds): a reactor's operation is started (HandOver) before its
// reaction runs (TakeOver).
void HandOver(const void* reactor);
void TakeOver(const void* reactor);

template <class Caller>
grpc::Status Guarded(CallGuard<Caller>* guard, grpc::ServerContextBase* ctx, std::string_view method,
                     const typename CallGuard<Caller>::Handler& handler) {
  if (guard == nullptr) return handler(Caller{});
  return guard->Unary(ctx, method, handler);
}

}  // namespace services_internal

template <class Caller>
class DesktopServiceBase;
template <class Caller>
class DesktopDriverServiceBase;

// The server end of one Events stream. The service makes one per call;
// its reactions (ReadDone, WriteDone, Cancelled) run on gRPC's threads and
// must not block. Done is the service's: after it gRPC no longer uses the
// reactor.
template <class Caller>
class EventsReactor : public grpc::ServerBidiReactor<::Event, ::Event> {
 public:
  // Runs on a worker once the guard has let the stream through; may block.
  // OK: the stream is open and served by this reactor until it calls End.
  // Any other status ends the stream with it, after the reactor has undone
  // what it set up (End is not needed).
  virtual grpc::Status Open(const Caller& caller) = 0;

  // Ends the open stream; only the first call counts, from any thread. On a
  // worker: Closing, the guard's steps after the stream, then Finish.
  void End(grpc::Status status) {
    {
      std::lock_guard lock(end_mu_);
      if (ending_) return;
      ending_ = true;
      // While Open runs, the stream ends once the guard has seen it open.
      if (!opened_) {
        pending_ = std::move(status);
        return;
      }
    }
    services_internal::OnWorker(*workers_, [this, status] { EndNow(status); });
  }

  void OnReadDone(bool ok) final {
    services_internal::TakeOver(this);
    ReadDone(ok);
    services_internal::HandOver(this);  // before OnDone
  }
  void OnWriteDone(bool ok) final {
    services_internal::TakeOver(this);
    WriteDone(ok);
    services_internal::HandOver(this);  // before OnDone
  }
  void OnCancel() final {
    services_internal::TakeOver(this);
    Cancelled();
    services_internal::HandOver(this);  // before OnDone
  }
  void OnDone() final {
    services_internal::TakeOver(this);
    Release();
  }

 protected:
  // The service's teardown of an open stream; on a worker, before the
  // guard's steps.
  virtual void Closing() {}
  virtual void ReadDone(bool /*ok*/) {}
  virtual void WriteDone(bool /*ok*/) {}
  virtual void Cancelled() {}
  // After it neither gRPC nor the base uses the reactor.
  virtual void Done() = 0;

  // One read outstanding and one write in flight at most, as gRPC wants.
  // The reactor must stay alive through the call (a reaction, Open, or a
  // caller that Done waits for).
  void StartRead(::Event* in) {
    services_internal::HandOver(this);
    Base::StartRead(in);
    services_internal::HandOver(this);
  }
  void StartWrite(const ::Event* out) {
    services_internal::HandOver(this);
    Base::StartWrite(out);
    services_internal::HandOver(this);
  }

 private:
  friend class DesktopServiceBase<Caller>;
  friend class DesktopDriverServiceBase<Caller>;
  using Base = grpc::ServerBidiReactor<::Event, ::Event>;
  // Only End finishes the stream.
  using Base::Finish;

  // Runs the guard and Open on a worker.
  void Admit(CallGuard<Caller>* guard, lib::WorkerPool& workers, grpc::CallbackServerContext* ctx,
             std::string_view method) {
    workers_ = &workers;
    services_internal::HandOver(this);  // gRPC may cancel the call at once
    const bool posted = workers.Post([this, guard, ctx, method] {
      grpc::Status st;
      try {
        st = guard == nullptr
                 ? Open(Caller{})
                 : guard->Stream(ctx, method, [this](const Caller& caller) { return Open(caller); }, &close_);
      } catch (...) {
        st = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
      }
      std::optional<grpc::Status> pending;
      {
        std::lock_guard lock(end_mu_);
        opened_ = true;
        if (!st.ok()) ending_ = true;
        pending = std::move(pending_);
      }
      if (!st.ok()) {
        FinishNow(st);
      } else if (pending) {
        EndNow(*pending);
      }
    });
    if (!posted) {
      {
        std::lock_guard lock(end_mu_);
        opened_ = true;
        ending_ = true;
      }
      FinishNow(WorkersStopped());
    }
  }

  void EndNow(const grpc::Status& status) {
    try {
      Closing();
      if (close_) close_();
    } catch (...) {
      // The stream ends all the same.
    }
    FinishNow(status);
  }

  void FinishNow(const grpc::Status& status) {
    services_internal::HandOver(this);
    Base::Finish(status);
    Release();
  }

  // Done runs once gRPC (OnDone) and the finishing thread are both through.
  void Release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) Done();
  }

  lib::WorkerPool* workers_ = nullptr;
  std::atomic<int> users_{2};
  typename CallGuard<Caller>::StreamClose close_;  // set while Open runs, read at the end
  std::mutex end_mu_;
  bool opened_ = false;                  // guarded by end_mu_: the guard and Open have returned
  bool ending_ = false;                  // guarded by end_mu_
  std::optional<grpc::Status> pending_;  // guarded by end_mu_: an End while Open ran
};

namespace services_internal {

// The reactor of a service that does not serve Events: the guard, then
// "method Events not implemented".
template <class Caller>
class UnservedEvents final : public EventsReactor<Caller> {
 public:
  grpc::Status Open(const Caller&) override { return MethodNotImplemented("Events"); }
  void Done() override { delete this; }
};

}  // namespace services_internal

// One unary method: the overridable handler and the guarded entry point. The
// generated overloads stay visible beside the handler (the synchronous one
// is grpc++'s, which a callback service never calls).
#define KESTOVA_GUARDED_UNARY(service, method, request, response)                                             \
  using ::service::CallbackService::method;                                                                   \
  virtual grpc::Status method(const Caller&, grpc::ServerContextBase*, const request*, response*) {            \
    return MethodNotImplemented(#method);                                                                     \
  }                                                                                                           \
  grpc::ServerUnaryReactor* method(grpc::CallbackServerContext* ctx, const request* req, response* res) final { \
    return services_internal::ServeUnary(ctx, workers_.get(), [this, ctx, req, res] {                         \
      return services_internal::Guarded<Caller>(guard_, ctx, "/" #service "/" #method,                        \
                                                [&](const Caller& caller) { return method(caller, ctx, req, res); }); \
    });                                                                                                       \
  }

// The bidirectional Events stream of a service: the reactor the service
// makes, admitted through the guard.
#define KESTOVA_GUARDED_EVENTS(service)                                                                       \
  virtual EventsReactor<Caller>* NewEvents(grpc::CallbackServerContext*) {                                    \
    return new services_internal::UnservedEvents<Caller>();                                                   \
  }                                                                                                           \
  grpc::ServerBidiReactor<::Event, ::Event>* Events(grpc::CallbackServerContext* ctx) final {                 \
    EventsReactor<Caller>* reactor = NewEvents(ctx);                                                          \
    reactor->Admit(guard_, workers_.get(), ctx, "/" #service "/Events");                                      \
    return reactor;                                                                                           \
  }

template <class Caller>
class DesktopServiceBase : public ::Desktop::CallbackService {
 public:
  // The guard must outlive the service; nullptr: no guard. The workers
  // too; nullptr: a pool of the service's own.
  explicit DesktopServiceBase(CallGuard<Caller>* guard = nullptr, lib::WorkerPool* workers = nullptr)
      : guard_(guard), workers_(workers) {}

  KESTOVA_GUARDED_UNARY(Desktop, GetConfig, ::Empty, ::DesktopConfigResponse)
  KESTOVA_GUARDED_UNARY(Desktop, GetDataSources, ::Empty, ::DataSourcesResponse)
  KESTOVA_GUARDED_UNARY(Desktop, StartOnlineTransaction, ::StartOnlineTransactionRequest,
                        ::StartOnlineTransactionResponse)
  KESTOVA_GUARDED_UNARY(Desktop, GetTransactionConfirm, ::Empty, ::DocumentConfirmResponse)
  KESTOVA_GUARDED_UNARY(Desktop, GetTransactionExport, ::Empty, ::DocumentExportResponse)
  KESTOVA_GUARDED_UNARY(Desktop, GetTransactionScan, ::ScanRequest, ::ScanResponse)
  KESTOVA_GUARDED_UNARY(Desktop, CancelTransaction, ::Empty, ::Empty)
  KESTOVA_GUARDED_UNARY(Desktop, CompleteTransaction, ::Empty, ::Empty)
  KESTOVA_GUARDED_EVENTS(Desktop)
  KESTOVA_GUARDED_UNARY(Desktop, GetCurrentCzEdokladyQR, ::Empty, ::GetCurrentCzEdokladyQRResponse)
  KESTOVA_GUARDED_UNARY(Desktop, RegenerateCzEdokladyQR, ::Empty, ::RegenerateCzEdokladyQRResponse)
  KESTOVA_GUARDED_UNARY(Desktop, GetCzEdokladyQRPrintReport, ::Empty, ::GetCzEdokladyQRPrintReportResponse)

 private:
  CallGuard<Caller>* guard_;
  services_internal::Workers workers_;
};

template <class Caller>
class DesktopDriverServiceBase : public ::DesktopDriver::CallbackService {
 public:
  // The guard must outlive the service; nullptr: no guard. The workers
  // too; nullptr: a pool of the service's own.
  explicit DesktopDriverServiceBase(CallGuard<Caller>* guard = nullptr, lib::WorkerPool* workers = nullptr)
      : guard_(guard), workers_(workers) {}

  KESTOVA_GUARDED_EVENTS(DesktopDriver)
  KESTOVA_GUARDED_UNARY(DesktopDriver, GetQR, ::Empty, ::GetQRResponse)
  KESTOVA_GUARDED_UNARY(DesktopDriver, GetConfig, ::Empty, ::DesktopConfigResponse)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendMRZData, ::MRZDataRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendFullpageScannerData, ::FullpageScannerDataRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, UpdateConnectedDevices, ::UpdateConnectedDevicesRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendStatusMessage, ::DriverStatusMessageRequest, ::Empty)

 private:
  CallGuard<Caller>* guard_;
  services_internal::Workers workers_;
};

#undef KESTOVA_GUARDED_UNARY
#undef KESTOVA_GUARDED_EVENTS

extern template class DesktopServiceBase<NoCaller>;
extern template class DesktopDriverServiceBase<NoCaller>;

using UnimplementedDesktopServer = DesktopServiceBase<NoCaller>;
using UnimplementedDesktopDriverServer = DesktopDriverServiceBase<NoCaller>;

}  // namespace kestova::proto
