// The driver's link to the server's DesktopDriver service: the channel with
// the workstation's identity, the driver configuration it fetches, the
// peripheral list and the readers' calls, and the Events stream that carries
// the server's commands (grpc_events.cc).
//
//   d.link = driver::NewGRPCLink(d);
//   if (auto st = d.link->Init({.ServerURL = url, .ValidateCert = true, .DeviceID = id}); !st.ok()) ...
//   d.link->Disconnect();
//
// The link state (channel and client) is replaced whole under one lock;
// every call works on a copy taken before it, so no lock is held during a
// remote call or a device call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/seams.h"
#include "grpcclient/bidi_stream.h"
#include "grpcclient/grpcclient.h"
#include "grpcclient/stream_managers.h"
#include "lib/context.h"
#include "lib/record.h"
#include "lib/task_group.h"

namespace grpc {
class Channel;
}
class Event;

namespace kestova::driver {

// The JSON text of an Events message as the driver reads and writes it.
struct EventMessage {
  std::string Message;
  std::string TransactionID;
  std::string QRCode;
  std::vector<std::string> Texts;
  std::int64_t PellionEinkScreenRotation = 0;
  std::vector<std::string> Targets;
  bool SignotecBacklightOnUse = false;
  bool SignotecBacklightOffAfter = false;
  std::int64_t SignotecBacklightBrightness = 0;
  bool WacomBacklightOnUse = false;
  bool WacomBacklightOffAfter = false;
  std::int64_t WacomBacklightBrightness = 0;
  std::string FullpageScannerProvider;
  std::string FullpageScannerHost;
  std::int64_t FullpageScannerHttpPort = 0;
  std::int64_t FullpageScannerWsPort = 0;
  bool FullpageScannerAutoTrigger = false;
  static const lib::RecordInfo& Describe();
};

// The comma-separated types of a "Message", trimmed, empty ones dropped.
std::vector<std::string> splitMessageTypes(std::string_view text);
// Lower-cased, trimmed, empty entries and repeats dropped, in order.
std::vector<std::string> normalizeTargets(const std::vector<std::string>& targets);

// The dial target and transport of a "serverUrl"; the texts of grpcConnect.
using grpcclient::ParseServerURL;
using grpcclient::ServerAddress;

// One Events stream (the shared blocking stream of grpcclient).
using EventsCall = grpcclient::BidiStream<::Event, ::Event>;

class GRPCLink final : public ServerLink, public devices::DriverClient {
 public:
  explicit GRPCLink(Driver& d);
  // Stops the stream and waits for its manager.
  ~GRPCLink() override;

  // ServerLink: grpcInit, grpcDisconnect, grpcUpdateConnectedDevices.
  lib::Status Init(const LinkSettings& settings) override;
  void Disconnect() override;
  void UpdateConnectedDevices(const std::vector<devices::PeripheralInfo>& peripherals) override;
  std::string DeviceID() const override;

  lib::Status grpcConnect();
  lib::Status grpcReconnect();
  // `closeStream`: half-close an open Events stream first, so that the
  // server registers the driver anew.
  lib::Status grpcGetCurrentConfig(const std::string& groupRequest, bool closeStream = true);
  // devices::DriverClient: what devices::SendMRZData and SendStatusMessage reach.
  lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) override;
  void SendStatusMessage(const std::string& text) override;
  std::optional<lib::Status> SendFullpageScannerData(const FullpageScannerData& data, lib::Duration deadline) override;

  void grpcStartEvents();
  void grpcStopEvents();

  // The end of the process on the server's "QUIT"; _exit by default.
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  // Where the system's trusted roots are read from (tests point it elsewhere).
  void SetRootsFile(std::string path) { rootsFile_ = std::move(path); }

  // For tests and the log.
  std::string deviceID() const;
  std::string hostname() const;
  struct DisplayState {
    std::string lastCommand;  // "", "QR-SHOW" or "QR-CLEAR"
    std::vector<std::string> targets;
  };
  DisplayState displayState() const;
  bool streamOpen() const;
  int managersRunning() const { return events_.Running(); }

  // The display commands (the handler's and the watchdog's).
  void handleShowQRMessage(const EventMessage& msg);
  void handleClearMessageWithSettings(const EventMessage& msg);

  // One channel and its client (grpc_internal.h).
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;

 private:

  ConnPtr client() const;
  void closeConn();
  // Logs "Connected to gRPC server successfully" once per connection, at
  // its first call or stream that the server answered.
  void callSucceeded(const ConnPtr& conn);
  void grpcEventsManager(lib::ContextPtr stop);
  void grpcHeartbeatWatchdog(std::shared_ptr<EventsCall> stream, lib::ContextPtr stop);
  // ok at the stream's normal end; `quit` set after "QUIT".
  lib::Status grpcEventsStreamHandler(const std::shared_ptr<EventsCall>& stream, const lib::ContextPtr& stop,
                                      bool* quit);
  void clearIfShown(const char* why);
  void setLastHeartbeat(const lib::Time& t);
  lib::Time lastHeartbeat() const;

  Driver& d_;
  std::function<void(int)> exit_;
  std::string rootsFile_ = grpcclient::kSystemRootsFile;

  mutable std::mutex linkMu_;
  LinkSettings settings_;        // guarded by linkMu_
  std::string deviceID_;         // guarded by linkMu_
  std::string hostname_;         // guarded by linkMu_
  ConnPtr conn_;                 // guarded by linkMu_: none before grpcConnect and after grpcDisconnect
  ConnPtr driverClient_;         // guarded by linkMu_: kept by grpcDisconnect (closed)
  std::optional<grpcclient::Security> linkTLSSettings_;  // guarded by linkMu_

  std::mutex configMu_;                 // one fetch at a time
  std::atomic<bool> configFetched_{false};  // since this link's set-up

  mutable std::shared_mutex heartbeatMu_;
  lib::Time lastHeartbeat_;  // guarded by heartbeatMu_

  mutable std::shared_mutex displayMu_;
  DisplayState display_;  // guarded by displayMu_

  // The current stream, the managers' stops and tasks (its own lock);
  // last, so that its tasks end before the rest goes.
  grpcclient::StreamManagers<EventsCall> events_;
};

std::unique_ptr<ServerLink> NewGRPCLink(Driver& d);

}  // namespace kestova::driver
