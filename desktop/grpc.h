// The desktop program's link to the server's Desktop service: the channel
// with the program's identity on every call, the connection sequence, the
// group configuration, one function per call, and the Events stream with
// its page events (grpc_events.cc).
//
//   app.link = std::make_unique<desktop::Link>(app);
//   if (auto st = app.link->grpcInit(); !st.ok()) ...   // connect, GetConfig, Events, crash check
//   auto confirm = app.link->grpcGetTransactionConfirm();
//   app.link->grpcShutdown();
//
// The connection (channel and client) is replaced whole under the
// connection lock; every call works on a copy taken before it, so no lock
// is held during a remote call.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "document/document.h"
#include "grpcclient/bidi_stream.h"
#include "grpcclient/grpcclient.h"
#include "grpcclient/stream_managers.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/task_group.h"

class Event;

namespace kestova::desktop {

inline constexpr int kMaxMessageBytes = 20 * 1024 * 1024;

// The JSON text of an Events message as the desktop program reads it and
// writes its heartbeat answer.
struct EventMessage {
  std::string Message;
  std::string StatusMessage;
  document::StartTransactionData InitialData;
  static const lib::RecordInfo& Describe();
};

// The heartbeat answer's JSON text.
std::string heartbeatAnswer();

struct Dataset {
  std::string UUID;
  std::string DisplayName;
  bool IsVirtualSpecimen = false;
  bool IsDefault = false;
  static const lib::RecordInfo& Describe();
};

struct Datasource {
  std::string ID;
  std::string DisplayName;
  std::string DisplayDescription;
  std::string IconPNG;
  std::vector<Dataset> Datasets;
  static const lib::RecordInfo& Describe();
};

struct ConfirmResult {
  document::DocumentConfirm Data;
  std::map<std::string, std::string> PreviewImages;
};

struct ExportResult {
  document::DocumentExport Data;
  std::map<std::string, std::string> ExportFiles;
};

// The identity metadata of a call for an effective device id and a host
// name (none when unreadable).
grpcclient::Metadata identityMetadata(const std::string& deviceID, const std::optional<std::string>& hostname);

using EventsCall = grpcclient::BidiStream<::Event, ::Event>;

class Link {
 public:
  explicit Link(App& app);
  // Stops the stream and waits for its managers.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  lib::Status grpcInit();
  lib::Status grpcConnect();
  void grpcDisconnect();
  lib::Status grpcReconnect();
  void grpcShutdown();
  lib::Status grpcGetCurrentConfig();

  lib::Status grpcStartOnlineTransaction(const std::string& datasetUUID, const std::string& customTransactionID,
                                         const std::string& customTransactionTimestamp);
  lib::Status grpcCompleteTransaction();
  lib::Status grpcCancelTransaction();
  lib::Result<ConfirmResult> grpcGetTransactionConfirm();
  lib::Result<ExportResult> grpcGetTransactionExport();
  lib::Result<std::string> grpcGetTransactionScan(const std::string& side);
  lib::Result<std::vector<Datasource>> grpcGetDataSources();
  lib::Result<std::string> grpcGetCzEdokladyQRPrintReport();
  lib::Result<std::string> grpcGetCurrentCzEdokladyQRValidTo();
  lib::Status grpcRegenerateCzEdokladyQR();

  // The event stream.
  void grpcStartEvents();
  void grpcStopEvents();
  // Page events of the transaction window.
  void windowTransactionEvent(const std::string& name, const EventData& data);
  void markFrontendReady();
  void resetFrontendReady();

  // Where the system's trusted roots are read from (tests point it elsewhere).
  void SetRootsFile(std::string path) { rootsFile_ = std::move(path); }

  // State, for the tray tooltip and tests.
  bool connected() const;  // a client exists
  bool streamOpen() const;
  lib::Time lastHeartbeat() const;
  bool heartbeatSeen() const;
  int managersRunning() const { return events_.Running(); }

  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;

 private:
  ConnPtr client() const;
  void grpcEventsManager(lib::ContextPtr stop);
  void grpcHeartbeatWatchdog(std::shared_ptr<EventsCall> stream, lib::ContextPtr done);
  lib::Status grpcEventsStreamHandler(const std::shared_ptr<EventsCall>& stream, const lib::ContextPtr& stop);
  lib::Status fetchConfig(bool closeStream);
  void setLastHeartbeat(const lib::Time& t, bool connected);

  App& app_;
  std::string rootsFile_ = grpcclient::kSystemRootsFile;

  mutable std::shared_mutex connMu_;  // the connection lock
  ConnPtr conn_;                      // guarded by connMu_

  // A GetConfig has succeeded since the last grpcInit.
  std::atomic<bool> configFetched_{false};

  mutable std::shared_mutex heartbeatMu_;  // the heartbeat lock
  lib::Time lastHeartbeat_;                // guarded by heartbeatMu_
  bool heartbeatConnected_ = false;        // guarded by heartbeatMu_

  struct BufferedEvent {
    std::string name;
    EventData data;
  };
  std::mutex frontendMu_;               // the frontend mutex
  bool frontendReady_ = false;          // guarded by frontendMu_
  std::vector<BufferedEvent> buffer_;   // guarded by frontendMu_

  // The current stream, the managers' stops and tasks (its own lock);
  // last, so that its tasks end before the rest goes.
  grpcclient::StreamManagers<EventsCall> events_;
};

}  // namespace kestova::desktop
