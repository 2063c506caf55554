#include "server/program/wire_devicelink.h"

#include <memory>

#include "lib/json.h"
#include "logging/logger.h"
#include "server/core/config/config.h"
#include "server/core/grpc/chain.h"
#include "server/core/grpc/connections.h"
#include "server/core/grpc/grpc_server.h"
#include "server/core/listener/grpc_settings.h"
#include "server/core/program/globals.h"
#include "server/core/program/program.h"
#include "server/core/program/server.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"

namespace kestova::server {

namespace {

// The gRPC server of this program with the call chain that its services share.
class DeviceLinkGRPCServer : public GRPCServer {
 public:
  DeviceLinkGRPCServer(GRPCServerSettings settings, std::unique_ptr<GRPCCallChain> chain)
      : GRPCServer(settings), chain_(std::move(chain)) {}
  GRPCCallChain* chain() const { return chain_.get(); }

 private:
  std::unique_ptr<GRPCCallChain> chain_;
};

DeviceLinkDeps DepsOf(Server& srv) {
  DeviceLinkDeps d;
  d.Config = &srv.Config;
  d.DB = srv.DB.get();
  d.Devices = srv.Devices.get();
  d.Connections = srv.GRPCConns.get();
  d.Logger = srv.Logger.get();
  return d;
}

// Posts an administrator notification once the hub exists.
void NotifyHub(const std::string& type, json::Value data) {
  program* p = CurrentProgram();
  if (p == nullptr) return;
  auto hub = p->hub();
  if (hub && p->components().hub.Post) p->components().hub.Post(*hub, type, std::move(data));
}

}  // namespace

void WireDeviceLink(ServerComponents& c) {
  c.grpc.NewConnections = [] { return std::make_shared<GRPCConnections>(); };
  c.grpc.CleanupStaleConnections = [](GRPCConnections& conns, lib::Duration stale) {
    Server* srv = CurrentServer();
    cleanupStaleGRPCConnections(conns, stale, srv != nullptr ? srv->clock() : lib::SystemClock(),
                                srv != nullptr ? srv->GRPCLogger.get() : nullptr);
  };

  c.deviceLink.DeviceRecordTimestamp = DeviceRecordMaintenance(ProcessConfig()).RecordTimestamp;
  c.deviceLink.NewDeviceRegistry = [](Server& srv) {
    DeviceRegistry::Options o;
    o.DB = srv.DB.get();
    o.Config = &srv.Config;
    o.Logger = srv.Logger.get();
    o.Clock = &srv.clock();
    o.Notify = NotifyHub;
    std::shared_ptr<GRPCConnections> conns = srv.GRPCConns;
    if (conns) o.ConnectionActivity = [conns](std::string_view key) { return conns->LastActivity(key); };
    return std::make_shared<DeviceRegistry>(std::move(o));
  };
  c.deviceLink.StopDeviceRegistry = [](DeviceRegistry& devices) { devices.Stop(); };
  c.deviceLink.PairDriversWithDesktops = [](Server& srv) -> lib::Result<int> {
    if (!srv.Devices) return lib::Error("device registry is not available");
    return srv.Devices->pairDriversWithDesktops();
  };

  c.grpc.NewServer = [](Server& srv) -> std::shared_ptr<GRPCServer> {
    if (!srv.Devices || !srv.GRPCConns) return nullptr;
    GRPCCallChainOptions o;
    o.Config = &srv.Config;
    o.Devices = srv.Devices.get();
    o.Connections = srv.GRPCConns.get();
    o.Peers = srv.GRPCPeers.get();
    o.AppLog = srv.Logger.get();
    o.GRPCLog = srv.GRPCLogger.get();
    o.Stats = srv.NetStats.get();
    o.Clock = &srv.clock();
    o.Root = srv.Context();
    return std::make_shared<DeviceLinkGRPCServer>(ReadGRPCServerSettings(srv.Config),
                                                  std::make_unique<GRPCCallChain>(std::move(o)));
  };

  c.deviceLink.RegisterDesktopService = [](GRPCServer& g, Server& srv, const RootTaskStarter&) {
    auto& server = static_cast<DeviceLinkGRPCServer&>(g);
    auto desktop = std::make_shared<grpcDesktop>(server.chain(), DepsOf(srv));
    server.RegisterService(desktop.get());
    server.Keep(desktop);
  };
  c.deviceLink.RegisterDesktopDriverService = [](GRPCServer& g, Server& srv) {
    auto& server = static_cast<DeviceLinkGRPCServer&>(g);
    auto driver = std::make_shared<grpcDesktopDriver>(server.chain(), DepsOf(srv));
    server.RegisterService(driver.get());
    server.Keep(driver);
  };
}

}  // namespace kestova::server
