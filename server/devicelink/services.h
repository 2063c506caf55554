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

// What the handlers of both services use.
struct DeviceLinkDeps {
  tConfig* Config = nullptr;
  tSystemDatabase* DB = nullptr;
  DeviceRegistry* Devices = nullptr;
  GRPCConnections* Connections = nullptr;
  logging::Logger* Logger = nullptr;  // the application log
};

class grpcDesktop : public proto::DesktopServiceBase<deviceContext> {
 public:
  grpcDesktop(proto::CallGuard<deviceContext>* chain, DeviceLinkDeps deps) : DesktopServiceBase(chain), deps_(deps) {}

 private:
  DeviceLinkDeps deps_;
};

class grpcDesktopDriver : public proto::DesktopDriverServiceBase<deviceContext> {
 public:
  grpcDesktopDriver(proto::CallGuard<deviceContext>* chain, DeviceLinkDeps deps)
      : DesktopDriverServiceBase(chain), deps_(deps) {}

 private:
  DeviceLinkDeps deps_;
};

}  // namespace kestova::server
