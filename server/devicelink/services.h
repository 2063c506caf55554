// The two gRPC services of the device link: `grpcDesktop` for the
// operator's program and `grpcDesktopDriver` for the peripheral driver.
// Every call passes the call chain (auto-registration, connection table,
// authorisation) first; a handler gets the caller as the chain found it
// (`CallerIdentity`: the metadata it sent, its address, its resolved
// `deviceContext`) and reads no metadata of its own.
//
//   server::GRPCCallChain chain(chainOptions);
//   deps.Workers = &workers;                  // where calls run; the services' own pools when null
//   server::grpcDesktop desktop(&chain, deps);
//   server::grpcDesktopDriver driver(&chain, deps);
//   builder.RegisterService(&desktop);
//   builder.RegisterService(&driver);
//
// Methods that are not served yet answer UNIMPLEMENTED
// "method <Method> not implemented" after the chain has run.
//
// The Desktop service's handlers live in the library
// kestova::server_devicelink_desktop (desktop_service.cc, desktop_calls.cc,
// desktop_start.cc), which also holds what they build on: the release
// filter, the previews, the configuration and data-source texts. Whoever
// constructs a `grpcDesktop` links that library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/json.h"
#include "lib/time.h"
#include "proto/services.h"
#include "server/devicelink/identity.h"

namespace kestova::lib {
class WorkerPool;
}

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class tSystemDatabase;
class DeviceRegistry;
class GRPCConnections;
class EventStreams;
class TransactionStore;
class TransactionProcessor;
class DriverQueueManager;
class CertificateStore;

// What the handlers of both services use. Required: Config, DB, Devices,
// Connections, Streams, and Store for the Desktop service; the rest may be
// missing in a build without them.
struct DeviceLinkDeps {
  tConfig* Config = nullptr;
  tSystemDatabase* DB = nullptr;
  DeviceRegistry* Devices = nullptr;
  GRPCConnections* Connections = nullptr;
  EventStreams* Streams = nullptr;
  TransactionStore* Store = nullptr;
  TransactionProcessor* Processor = nullptr;
  DriverQueueManager* Queue = nullptr;
  // The loopback API's certificates for the desktop's GetConfig; without
  // it no certificate is found.
  const CertificateStore* Certificates = nullptr;
  logging::Logger* Logger = nullptr;  // the application log
  const lib::Clock* Clock = nullptr;  // the system clock when null
  // Posts an administrator notification without waiting.
  std::function<void(const std::string& type, json::Value data)> Notify;
  // Writes a debug dump into the data folder (only in debug mode).
  std::function<void(std::string_view name, const json::Value& value)> WriteDebugJSON;
  // Where the guard, the unary handlers and the streams' opening and end
  // run (they may block); null: each service makes a pool of its own.
  lib::WorkerPool* Workers = nullptr;

  const lib::Clock& clock() const { return Clock != nullptr ? *Clock : lib::SystemClock(); }
};

class grpcDesktop : public proto::DesktopServiceBase<CallerIdentity> {
 public:
  grpcDesktop(proto::CallGuard<CallerIdentity>* chain, DeviceLinkDeps deps);

  proto::EventsReactor<CallerIdentity>* NewEvents(grpc::CallbackServerContext* ctx) override;
  grpc::Status GetConfig(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                         ::DesktopConfigResponse* reply) override;
  grpc::Status GetDataSources(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                              ::DataSourcesResponse* reply) override;
  grpc::Status StartOnlineTransaction(const CallerIdentity& caller, grpc::ServerContextBase* ctx,
                                      const ::StartOnlineTransactionRequest* req,
                                      ::StartOnlineTransactionResponse* reply) override;
  grpc::Status GetTransactionConfirm(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                     ::DocumentConfirmResponse* reply) override;
  grpc::Status CompleteTransaction(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                   ::Empty* reply) override;
  grpc::Status CancelTransaction(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                 ::Empty* reply) override;
  grpc::Status GetTransactionExport(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                    ::DocumentExportResponse* reply) override;
  grpc::Status GetTransactionScan(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::ScanRequest* req,
                                  ::ScanResponse* reply) override;
  // The caller's eDoklady counter (edoklady_qr.cc).
  grpc::Status GetCurrentCzEdokladyQR(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                      ::GetCurrentCzEdokladyQRResponse* reply) override;
  grpc::Status RegenerateCzEdokladyQR(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                                      ::RegenerateCzEdokladyQRResponse* reply) override;
  grpc::Status GetCzEdokladyQRPrintReport(const CallerIdentity& caller, grpc::ServerContextBase* ctx,
                                          const ::Empty* req, ::GetCzEdokladyQRPrintReportResponse* reply) override;

  // The periodic removal of finished transactions that nobody has used for
  // transactionMaxIdleTime minutes: one run every transactionCleanupMinutes
  // (read once) until `ctx` ends. Runs on the caller's thread.
  void startTransactionCleanup(const lib::ContextPtr& ctx);
  // One clean-up run; gives the number removed.
  std::int64_t cleanupOldTransactions();

 protected:
  DeviceLinkDeps deps_;
};

class grpcDesktopDriver : public proto::DesktopDriverServiceBase<CallerIdentity> {
 public:
  grpcDesktopDriver(proto::CallGuard<CallerIdentity>* chain, DeviceLinkDeps deps)
      : DesktopDriverServiceBase(chain, deps.Workers), deps_(deps) {}

  proto::EventsReactor<CallerIdentity>* NewEvents(grpc::CallbackServerContext* ctx) override;
  grpc::Status GetConfig(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::Empty* req,
                         ::DesktopConfigResponse* reply) override;
  grpc::Status SendMRZData(const CallerIdentity& caller, grpc::ServerContextBase* ctx, const ::MRZDataRequest* req,
                           ::Empty* reply) override;
  // A full-page scan's result or error report (driver_fullpage.cc).
  grpc::Status SendFullpageScannerData(const CallerIdentity& caller, grpc::ServerContextBase* ctx,
                                       const ::FullpageScannerDataRequest* req, ::Empty* reply) override;
  grpc::Status UpdateConnectedDevices(const CallerIdentity& caller, grpc::ServerContextBase* ctx,
                                      const ::UpdateConnectedDevicesRequest* req, ::Empty* reply) override;
  grpc::Status SendStatusMessage(const CallerIdentity& caller, grpc::ServerContextBase* ctx,
                                 const ::DriverStatusMessageRequest* req, ::Empty* reply) override;

 protected:
  DeviceLinkDeps deps_;
};

// A call outcome as gRPC answers it.
inline grpc::Status GrpcStatusOf(const CallStatus& st) {
  return st.ok() ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message);
}

// The reactor of one Events stream of a desktop or (`driver`) of a driver:
// registration, heartbeats, the pushes of its queue and what the client
// sends, until the call ends.
proto::EventsReactor<CallerIdentity>* NewEventsStream(const DeviceLinkDeps& deps, grpc::CallbackServerContext* ctx,
                                                      bool driver);

}  // namespace kestova::server
