// The two gRPC services of the device link: `grpcDesktop` for the
// operator's program and `grpcDesktopDriver` for the peripheral driver.
// Every call passes the call chain (auto-registration, connection table,
// authorisation) first; a handler gets the caller's `deviceContext`.
//
//   server::GRPCCallChain chain(chainOptions);
//   server::grpcDesktop desktop(&chain, deps);
//   server::grpcDesktopDriver driver(&chain, deps);
//   builder.RegisterService(&desktop);
//   builder.RegisterService(&driver);
//
// Methods that are not served yet answer UNIMPLEMENTED
// "method <Method> not implemented" after the chain has run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/time.h"
#include "proto/services.h"
#include "server/devicelink/identity.h"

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

// What the handlers of both services use. Required: Config, DB, Devices,
// Connections, Streams; the rest may be missing in a build without them.
struct DeviceLinkDeps {
  tConfig* Config = nullptr;
  tSystemDatabase* DB = nullptr;
  DeviceRegistry* Devices = nullptr;
  GRPCConnections* Connections = nullptr;
  EventStreams* Streams = nullptr;
  TransactionStore* Store = nullptr;
  TransactionProcessor* Processor = nullptr;
  DriverQueueManager* Queue = nullptr;
  logging::Logger* Logger = nullptr;  // the application log
  const lib::Clock* Clock = nullptr;  // the system clock when null
  // The client address of a call from gRPC's peer text ("" when none).
  std::function<std::string(std::string_view grpcPeer)> PeerAddress;
  // Posts an administrator notification without waiting.
  std::function<void(const std::string& type, json::Value data)> Notify;
  // Writes a debug dump into the data folder (only in debug mode).
  std::function<void(std::string_view name, const json::Value& value)> WriteDebugJSON;

  const lib::Clock& clock() const { return Clock != nullptr ? *Clock : lib::SystemClock(); }
};

class grpcDesktop : public proto::DesktopServiceBase<deviceContext> {
 public:
  grpcDesktop(proto::CallGuard<deviceContext>* chain, DeviceLinkDeps deps) : DesktopServiceBase(chain), deps_(deps) {}

  grpc::Status Events(const deviceContext& caller, grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<::Event, ::Event>* stream) override;

 protected:
  DeviceLinkDeps deps_;
};

class grpcDesktopDriver : public proto::DesktopDriverServiceBase<deviceContext> {
 public:
  grpcDesktopDriver(proto::CallGuard<deviceContext>* chain, DeviceLinkDeps deps)
      : DesktopDriverServiceBase(chain), deps_(deps) {}

  grpc::Status Events(const deviceContext& caller, grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<::Event, ::Event>* stream) override;
  grpc::Status GetConfig(const deviceContext& caller, grpc::ServerContext* ctx, const ::Empty* req,
                         ::DesktopConfigResponse* reply) override;
  grpc::Status SendMRZData(const deviceContext& caller, grpc::ServerContext* ctx, const ::MRZDataRequest* req,
                           ::Empty* reply) override;
  grpc::Status UpdateConnectedDevices(const deviceContext& caller, grpc::ServerContext* ctx,
                                      const ::UpdateConnectedDevicesRequest* req, ::Empty* reply) override;
  grpc::Status SendStatusMessage(const deviceContext& caller, grpc::ServerContext* ctx,
                                 const ::DriverStatusMessageRequest* req, ::Empty* reply) override;

 protected:
  DeviceLinkDeps deps_;
};

// The metadata of a call as the device link reads it.
grpcMetadata CallMetadataOf(const grpc::ServerContext& ctx);

}  // namespace kestova::server
