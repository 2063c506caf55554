// Service bases of the two gRPC services of the schema, with one guard that
// every call of both services passes before its handler runs.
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
//     using DesktopDriverServiceBase::DesktopDriverServiceBase;   // takes the guard
//     grpc::Status GetConfig(const CallerIdentity& caller, grpc::ServerContext* ctx, const Empty* req,
//                            DesktopConfigResponse* reply) override;
//   };
//   grpcDesktopDriver driver(&chain);    // chain: a proto::CallGuard<CallerIdentity>
//   builder.RegisterService(&driver);    // GetQR answers "method GetQR not implemented"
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

#include <functional>
#include <string_view>

#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::proto {

// The UNIMPLEMENTED status of a method that the server does not serve.
grpc::Status MethodNotImplemented(std::string_view method);

// What runs around every call of a service built on the bases below.
template <class Caller>
class CallGuard {
 public:
  // The service's handler of the call, given the caller the guard resolved.
  using Handler = std::function<grpc::Status(const Caller& caller)>;

  virtual ~CallGuard() = default;
  // `method` is the full method name. Unary serves every method but the
  // Events streams, Stream serves those.
  virtual grpc::Status Unary(grpc::ServerContext* ctx, std::string_view method, const Handler& handler) = 0;
  virtual grpc::Status Stream(grpc::ServerContext* ctx, std::string_view method, const Handler& handler) = 0;
};

// The caller type of the guard-less bases.
struct NoCaller {};

namespace services_internal {

template <class Caller>
grpc::Status Guarded(CallGuard<Caller>* guard, grpc::ServerContext* ctx, std::string_view method, bool stream,
                     const typename CallGuard<Caller>::Handler& handler) {
  if (guard == nullptr) return handler(Caller{});
  return stream ? guard->Stream(ctx, method, handler) : guard->Unary(ctx, method, handler);
}

}  // namespace services_internal

// One unary method: the overridable handler and the guarded entry point.
#define KESTOVA_GUARDED_UNARY(service, method, request, response)                                         \
  virtual grpc::Status method(const Caller&, grpc::ServerContext*, const request*, response*) {           \
    return MethodNotImplemented(#method);                                                                 \
  }                                                                                                       \
  grpc::Status method(grpc::ServerContext* ctx, const request* req, response* res) final {               \
    return services_internal::Guarded<Caller>(guard_, ctx, "/" #service "/" #method, false,              \
                                              [&](const Caller& caller) { return method(caller, ctx, req, res); }); \
  }

// The bidirectional Events stream of a service.
#define KESTOVA_GUARDED_EVENTS(service)                                                                   \
  virtual grpc::Status Events(const Caller&, grpc::ServerContext*, grpc::ServerReaderWriter<::Event, ::Event>*) { \
    return MethodNotImplemented("Events");                                                                \
  }                                                                                                       \
  grpc::Status Events(grpc::ServerContext* ctx, grpc::ServerReaderWriter<::Event, ::Event>* stream) final { \
    return services_internal::Guarded<Caller>(guard_, ctx, "/" #service "/Events", true,                 \
                                              [&](const Caller& caller) { return Events(caller, ctx, stream); }); \
  }

template <class Caller>
class DesktopServiceBase : public ::Desktop::Service {
 public:
  // The guard must outlive the service; nullptr: no guard.
  explicit DesktopServiceBase(CallGuard<Caller>* guard = nullptr) : guard_(guard) {}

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
};

template <class Caller>
class DesktopDriverServiceBase : public ::DesktopDriver::Service {
 public:
  // The guard must outlive the service; nullptr: no guard.
  explicit DesktopDriverServiceBase(CallGuard<Caller>* guard = nullptr) : guard_(guard) {}

  KESTOVA_GUARDED_EVENTS(DesktopDriver)
  KESTOVA_GUARDED_UNARY(DesktopDriver, GetQR, ::Empty, ::GetQRResponse)
  KESTOVA_GUARDED_UNARY(DesktopDriver, GetConfig, ::Empty, ::DesktopConfigResponse)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendMRZData, ::MRZDataRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendFullpageScannerData, ::FullpageScannerDataRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, UpdateConnectedDevices, ::UpdateConnectedDevicesRequest, ::Empty)
  KESTOVA_GUARDED_UNARY(DesktopDriver, SendStatusMessage, ::DriverStatusMessageRequest, ::Empty)

 private:
  CallGuard<Caller>* guard_;
};

#undef KESTOVA_GUARDED_UNARY
#undef KESTOVA_GUARDED_EVENTS

extern template class DesktopServiceBase<NoCaller>;
extern template class DesktopDriverServiceBase<NoCaller>;

using UnimplementedDesktopServer = DesktopServiceBase<NoCaller>;
using UnimplementedDesktopDriverServer = DesktopDriverServiceBase<NoCaller>;

}  // namespace kestova::proto
