// The Events streams of both services: registration of the caller, the
// stream's queue and connection entry, heartbeats, forwarding of queued
// events, what the client sends, and the teardown.
//
// A stream is a reactor and holds no thread. Its opening (registration, the
// queue, the entry) runs on a worker; then one read is always outstanding
// and at most one write in flight. A push into the queue, or the shared
// ticker when a heartbeat is due, starts the next write when none is in
// flight; the end of a write starts the one after it. The stream ends at
// the first of: the client's cancel, the client's end of its side, a failed
// write. It ends with no write in flight; its teardown runs on a worker,
// before the call chain's steps after the stream and the status.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/format.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/grpc/connections.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

const lib::Error& ErrEOF() {
  static const lib::Error err("EOF");
  return err;
}

grpc::Status StatusOf(const lib::Error& err) {
  if (err.message() == lib::ErrCanceled().message()) return grpc::Status(grpc::StatusCode::CANCELLED, err.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

grpc::Status TransportClosing() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing"); }

// The text of a "HEARTBEAT" from the server.
lib::Result<std::string> HeartbeatText() {
  EventMessage m;
  m.Message = kEventHeartbeat;
  return EncodeEventMessage(m);
}

// Refreshes LastActivity of the entry under `key` when there is one.
void Touch(GRPCConnections& conns, const std::string& key, const lib::Clock& clock) {
  const lib::Time now = clock.Now();
  std::unique_lock lock(conns.mu);
  auto it = conns.Connections.find(key);
  if (it != conns.Connections.end()) it->second->LastActivity = now;
}

// Builds the stream's connection entry.
GRPCConnectionInfoPtr NewEntry(const std::string& key, const std::string& peer, const grpcMetadata& md,
                               bool withIdentity, const lib::Clock& clock, EventSendQueuePtr queue) {
  auto e = std::make_shared<GRPCConnectionInfo>();
  const lib::Time now = clock.Now();
  e->ConnectionID = key;
  e->RemoteAddr = peer;
  e->StartTime = now;
  e->LastActivity = now;
  e->UserAgent = md.AppName + " " + md.AppVersion;
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  e->ctx = std::move(ctx);
  e->cancelFunc = std::move(cancel);
  if (withIdentity) {
    ConnectionIdentity id;
    id.DeviceID = md.DeviceID;
    id.Hostname = md.Hostname;
    id.DeviceType = md.DeviceType;
    id.AppName = md.AppName;
    id.AppVersion = md.AppVersion;
    e->identity = std::move(id);
  }
  e->SendChan = std::move(queue);
  return e;
}

// What a write carries; its outcome is logged by its kind.
enum class Sent { kFirstHeartbeat, kConfirm, kNotification, kHeartbeat };

// Why a stream ends.
enum class Ending { kCancelled, kClientClosed, kWriteFailed };

class EventsStream;

// The stream as the pushers (through the queue's hook) and the ticker
// reach it: they hold the link, never the reactor, which clears it before
// it goes.
struct StreamLink {
  std::mutex mu;
  EventsStream* stream = nullptr;  // guarded by mu
  void Pushed();
  void Tick();
};

class EventsStream final : public proto::EventsReactor<CallerIdentity> {
 public:
  EventsStream(const DeviceLinkDeps& deps, grpc::CallbackServerContext* ctx, bool driver)
      : deps_(deps), ctx_(ctx), driver_(driver), link_(std::make_shared<StreamLink>()) {
    link_->stream = this;
  }

  grpc::Status Open(const CallerIdentity& caller) override {
    return driver_ ? OpenDriver(caller) : OpenDesktop(caller);
  }

  void ReadDone(bool ok) override {
    if (!ok) {
      std::optional<grpc::Status> end;
      {
        std::lock_guard lock(mu_);
        const bool cancelled = cancelled_ || ctx_->IsCancelled();
        StopLocked(cancelled ? Ending::kCancelled : Ending::kClientClosed);
        end = DueEndLocked();
      }
      if (end) End(*end);
      return;
    }
    Received(in_.message());
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      ++holds_;
    }
    StartRead(&in_);
    Release();
  }

  void WriteDone(bool ok) override {
    Sent kind;
    {
      std::lock_guard lock(mu_);
      kind = sending_;
      // A confirmation that did not go out ends nothing by itself.
      if (!ok && kind != Sent::kConfirm) StopLocked(Ending::kWriteFailed);
    }
    // The write still holds the stream: out_ stays as it went.
    if (ok) {
      Written(kind);
    } else {
      LogWriteFailure(kind);
    }
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    Release();
    Pump();
  }

  void Cancelled() override {
    std::optional<grpc::Status> end;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (!streaming_) return;
      StopLocked(Ending::kCancelled);
      end = DueEndLocked();
    }
    if (end) End(*end);
  }

  void Done() override {
    {
      std::lock_guard lock(link_->mu);
      link_->stream = nullptr;
    }
    delete this;
  }

  // Starts the next write when none is in flight: the first heartbeat, a
  // pending confirmation, a queued event, a due heartbeat, in this order.
  void Pump() {
    {
      std::lock_guard lock(mu_);
      if (!streaming_ || stopped_ || writing_) return;
      if (!firstSent_) {
        firstSent_ = true;
        Fill(Sent::kFirstHeartbeat, lib::FormatRFC3339(clock().Now()), heartbeat_);
      } else if (confirm_) {
        Fill(Sent::kConfirm, lib::FormatRFC3339(clock().Now()), *confirm_);
        confirm_.reset();
      } else if (QueuedEventPtr ev = queue_->TakeSend()) {
        Fill(Sent::kNotification, ev->Timestamp, ev->Message);
      } else if (heartbeatDue_) {
        heartbeatDue_ = false;
        Fill(Sent::kHeartbeat, lib::FormatRFC3339(clock().Now()), heartbeat_);
      } else {
        return;
      }
      writing_ = true;
      ++holds_;  // released when the write is done
    }
    StartWrite(&out_);
  }

  // A heartbeat is due: one more write, and the next tick.
  void Tick() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      heartbeatDue_ = true;
      nextTick_ += interval_;
      Schedule();
    }
    Pump();
  }

 protected:
  // Removes the stream's own queue and connection entry.
  void Closing() override {
    deps_.Streams->registry().Unregister(streamKey_, queue_);
    deps_.Connections->RemoveIfSame(connKey_, entry_.get());
    if (entry_->cancelFunc) entry_->cancelFunc();
    queue_->Close();
    if (driver_) {
      log_->Infof("DriverEvents stream: unregistered connection %s (device=%s)", connKey_, streamKey_);
    } else {
      log_->Infof("Events stream: unregistered connection %s (device=%s)", connKey_, streamKey_);
    }
  }

 private:
  const lib::Clock& clock() const { return deps_.clock(); }

  grpc::Status OpenDesktop(const CallerIdentity& caller) {
    log_ = deps_.Logger;
    log_->Info("Events stream started");
    md_ = caller.Sent;
    const std::string& peer = caller.Peer;
    log_->Infof("Events stream: DeviceID=%s, Hostname=%s, Type=%s, App=%s %s, RemoteAddr=%s", md_.DeviceID,
                md_.Hostname, md_.DeviceType, md_.AppName, md_.AppVersion, peer);

    const std::string deviceID = md_.DeviceID;
    if (auto st = deps_.Devices->registerDevice(deviceID, md_.Hostname, md_.DeviceType, md_.AppName,
                                                md_.AppVersion, peer, "");
        !st.ok()) {
      auto [id, session] = SplitSessionDeviceID(deviceID);
      const std::string composite = BuildCompositeDeviceID(id, md_.DeviceType, session);
      log_->Errorf("Events stream: failed to register device %s: %v", composite, st);
      return StatusOf(lib::Errorf("registering device %s in Events stream: %w", composite, st.error()));
    }
    auto device = deps_.Devices->GetDevice(deviceID);
    if (!device.ok()) {
      log_->Errorf("Events stream: failed to get device %s from database: %v", deviceID, device.error());
      return StatusOf(device.error());
    }
    log_->Debugf("Events stream: using DeviceID=%s (type=%s)", deviceID, device->Type);

    streamKey_ = deviceID;
    connKey_ = deviceID;
    Register(20, /*withIdentity=*/false, peer);
    log_->Infof("Events stream: registered connection %s (device=%s)", deviceID, deviceID);
    // Looked up once the stream is registered and before anything is
    // written: whatever the transactions do from here on is queued in order,
    // so a read that starts while the first heartbeat is on its way never
    // has its own confirmation sent ahead of its start.
    FindPendingConfirm();
    return Serve(deps_.Config->GetDesktopEventsInterval());
  }

  grpc::Status OpenDriver(const CallerIdentity& caller) {
    log_ = deps_.Logger;
    log_->Info("DriverEvents stream started");
    md_ = caller.Sent;
    const std::string& peer = caller.Peer;
    log_->Infof("DriverEvents stream: DeviceID=%s, Class=%s, Hostname=%s, Type=%s, App=%s %s, RemoteAddr=%s",
                md_.DeviceID, md_.Class, md_.Hostname, md_.DeviceType, md_.AppName, md_.AppVersion, peer);
    streamKey_ = md_.DeviceID.empty() ? std::string() : md_.DeviceID + std::string(kDriverSuffix);

    if (auto st = deps_.Devices->registerDriver(md_.DeviceID, md_.Hostname, md_.AppName, md_.AppVersion, peer);
        !st.ok()) {
      log_->Errorf("DriverEvents stream: failed to register driver %s: %v", streamKey_, st);
      return StatusOf(st.error());
    }

    connKey_ = md_.DeviceID + ":" + md_.Class;
    Register(10, /*withIdentity=*/true, peer);
    log_->Infof("DriverEvents stream: registered connection %s (device=%s, hostname=%s)", connKey_, streamKey_,
                md_.Hostname);
    return Serve(deps_.Config->GetDriverHeartbeatInterval());
  }

  // The stream's queue under its key, and its entry in the connection table.
  void Register(std::size_t capacity, bool withIdentity, const std::string& peer) {
    queue_ = std::make_shared<EventSendQueue>(capacity, capacity);
    deps_.Streams->registry().Register(streamKey_, queue_);
    entry_ = NewEntry(connKey_, peer, md_, withIdentity, clock(), queue_);
    deps_.Connections->Replace(entry_);
  }

  // The stream is set up: reads, the first heartbeat, pushes and ticks.
  grpc::Status Serve(lib::Duration interval) {
    auto heartbeat = HeartbeatText();
    if (!heartbeat.ok()) {
      log_->Errorf("%s stream: failed to marshal heartbeat: %v", driver_ ? "DriverEvents" : "Events",
                   heartbeat.error());
      Closing();
      return StatusOf(lib::Errorf("marshaling heartbeat: %w", heartbeat.error()));
    }
    heartbeat_ = std::move(*heartbeat);
    interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    std::shared_ptr<StreamLink> link = link_;
    queue_->SetOnPush([link] { link->Pushed(); });
    {
      std::lock_guard lock(mu_);
      streaming_ = true;
      nextTick_ = std::chrono::steady_clock::now() + interval_;
      Schedule();
      ++holds_;  // the first read
    }
    StartRead(&in_);
    Pump();
    {
      std::lock_guard lock(mu_);
      if (cancelled_) StopLocked(Ending::kCancelled);
    }
    Release();
    return grpc::Status::OK;
  }

  // Drops one hold; the last one after a stop ends the stream.
  void Release() {
    std::optional<grpc::Status> end;
    {
      std::lock_guard lock(mu_);
      --holds_;
      end = DueEndLocked();
    }
    if (end) End(*end);
  }

  // The end once the stream has stopped and nothing holds it: no write in
  // flight and no read about to start. Under mu_.
  std::optional<grpc::Status> DueEndLocked() {
    if (!stopped_ || holds_ > 0 || !ending_) return std::nullopt;
    std::optional<grpc::Status> end = std::move(ending_);
    ending_.reset();
    return end;
  }

  // Puts the next tick on the ticker; under mu_.
  void Schedule() {
    std::shared_ptr<StreamLink> link = link_;
    deps_.Streams->ticker().At(nextTick_, [link] { link->Tick(); });
  }

  // The outgoing message; under mu_, with no write in flight.
  void Fill(Sent kind, const std::string& timestamp, const std::string& message) {
    sending_ = kind;
    out_.set_timestamp(timestamp);
    out_.set_message(message);
  }

  // The first reason wins; the stream ends once nothing holds it
  // (DueEndLocked). Under mu_.
  void StopLocked(Ending why) {
    if (stopped_) return;
    stopped_ = true;
    grpc::Status st;
    switch (why) {
      case Ending::kCancelled:
        if (driver_) {
          log_->Infof("DriverEvents stream: context done for %s", md_.DeviceID);
        } else {
          log_->Infof("Events stream closed: DeviceID=%s", streamKey_);
        }
        st = StatusOf(lib::ErrCanceled());
        break;
      case Ending::kClientClosed:
        if (driver_) {
          log_->Infof("DriverEvents stream: client %s disconnected", md_.DeviceID);
        } else {
          log_->Infof("Events stream: client closed connection: DeviceID=%s", streamKey_);
        }
        st = StatusOf(ErrEOF());
        break;
      case Ending::kWriteFailed:
        st = TransportClosing();
        break;
    }
    ending_ = std::move(st);
  }

  // The line of a failed write: a desktop's, or a driver's with its id.
  void LogWriteFailure(Sent kind) {
    struct Line {
      const char* desktop;
      const char* driver;
      bool driverByKey;  // the driver's stream key rather than its device id
    };
    static constexpr Line kLines[] = {
        {"Events stream: failed to send initial heartbeat: transport is closing",
         "DriverEvents stream: failed to send initial heartbeat to %s: transport is closing", false},
        {"Events stream: failed to send TRANSACTION-CONFIRM notification: transport is closing", "", false},
        {"Events stream: failed to send notification: transport is closing",
         "DriverEvents stream: failed to send message to %s: transport is closing", false},
        {"Events stream: failed to send heartbeat: transport is closing",
         "DriverEvents stream: failed to send heartbeat to %s: transport is closing", true},
    };
    const Line& line = kLines[static_cast<int>(kind)];
    if (driver_) {
      log_->Errorf(line.driver, line.driverByKey ? streamKey_ : md_.DeviceID);
    } else {
      log_->Error(line.desktop);
    }
  }

  // What a write that went out leads to.
  void Written(Sent kind) {
    switch (kind) {
      case Sent::kFirstHeartbeat:
        if (driver_) {
          log_->Debugf("DriverEvents stream: sent initial heartbeat to %s", md_.DeviceID);
        } else {
          log_->Debugf("Events stream: sent heartbeat to %s", streamKey_);
          Touch(*deps_.Connections, connKey_, clock());
        }
        break;
      case Sent::kConfirm:
        log_->Infof("Events stream: sent TRANSACTION-CONFIRM notification to newly connected device %s "
                    "(transactionId=%s)",
                    streamKey_, confirmID_);
        break;
      case Sent::kNotification:
        if (!driver_) log_->Debugf("Events stream: sent notification to %s: %s", streamKey_, out_.message());
        break;
      case Sent::kHeartbeat:
        if (driver_) {
          log_->Debugf("DriverEvents stream: sent heartbeat to %s", streamKey_);
        } else {
          log_->Debugf("Events stream: sent heartbeat to %s", streamKey_);
          Touch(*deps_.Connections, connKey_, clock());
        }
        break;
    }
  }

  // A desktop that reconnects while its newest result waits for the
  // operator opens it again: the confirmation goes out after the first
  // heartbeat.
  void FindPendingConfirm() {
    if (md_.Class != kClassDesktop || deps_.Store == nullptr) return;
    TransactionMatch newest = deps_.Store->FindByDevice(streamKey_, md_.Hostname, /*skipFinal=*/false);
    if (!newest) return;
    std::string status;
    deps_.Store->Read(newest.tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
    if (status != kStatusConfirm) return;
    EventMessage m;
    m.Message = kEventTransactionConfirm;
    auto text = EncodeEventMessage(m);
    if (!text.ok()) {
      log_->Errorf("Events stream: failed to marshal TRANSACTION-CONFIRM: %v", text.error());
      return;
    }
    std::lock_guard lock(mu_);
    confirm_ = std::move(*text);
    confirmID_ = newest.id;
  }

  // One message from the client.
  void Received(const std::string& text) {
    const char* name = driver_ ? "DriverEvents" : "Events";
    const std::string& who = driver_ ? md_.DeviceID : streamKey_;
    if (!driver_) log_->Debugf("Events stream: received event from %s: %s", who, text);
    if (text.empty()) {
      log_->Debugf("%s stream: received empty message from %s, ignoring", name, who);
      return;
    }
    EventMessage in;
    if (auto st = lib::FromJSON(text, in); !st.ok()) {
      log_->Warnf("%s stream: failed to parse message JSON from %s (message: %q): %v", name, who, text, st);
      return;
    }
    if (driver_) log_->Debugf("DriverEvents stream: received %s from %s", in.Message, who);
    if (in.Message == kEventHeartbeat) {
      if (driver_) {
        Touch(*deps_.Connections, connKey_, clock());
        log_->Debugf("DriverEvents stream: heartbeat ACK from %s", streamKey_);
      } else {
        log_->Debugf("Events stream: received heartbeat ack from %s", who);
        Touch(*deps_.Connections, connKey_, clock());
      }
    } else {
      log_->Warnf("%s stream: unknown message type '%s' from %s", name, in.Message, driver_ ? streamKey_ : who);
    }
  }

  const DeviceLinkDeps deps_;
  grpc::CallbackServerContext* const ctx_;
  const bool driver_;
  const std::shared_ptr<StreamLink> link_;

  // Set while the stream opens, fixed afterwards.
  logging::Logger* log_ = nullptr;
  grpcMetadata md_;
  std::string streamKey_;
  std::string connKey_;
  EventSendQueuePtr queue_;
  GRPCConnectionInfoPtr entry_;
  std::string heartbeat_;
  std::chrono::steady_clock::duration interval_{};

  ::Event in_;   // the one outstanding read's
  ::Event out_;  // the one write in flight's; filled under mu_

  std::mutex mu_;
  bool streaming_ = false;     // guarded by mu_: open, reads and writes may start
  bool cancelled_ = false;     // guarded by mu_
  bool stopped_ = false;       // guarded by mu_: ending, no write starts
  bool writing_ = false;       // guarded by mu_
  int holds_ = 0;              // guarded by mu_: writes in flight, reads about to start
  bool firstSent_ = false;     // guarded by mu_
  bool heartbeatDue_ = false;  // guarded by mu_
  Sent sending_ = Sent::kFirstHeartbeat;                 // guarded by mu_
  std::optional<grpc::Status> ending_;                   // guarded by mu_: the end, once nothing holds it
  std::optional<std::string> confirm_;                   // guarded by mu_
  std::string confirmID_;                                // guarded by mu_
  std::chrono::steady_clock::time_point nextTick_;       // guarded by mu_
};

void StreamLink::Pushed() {
  std::lock_guard lock(mu);
  if (stream != nullptr) stream->Pump();
}

void StreamLink::Tick() {
  std::lock_guard lock(mu);
  if (stream != nullptr) stream->Tick();
}

}  // namespace

proto::EventsReactor<CallerIdentity>* NewEventsStream(const DeviceLinkDeps& deps, grpc::CallbackServerContext* ctx,
                                                      bool driver) {
  return new EventsStream(deps, ctx, driver);
}

proto::EventsReactor<CallerIdentity>* grpcDesktopDriver::NewEvents(grpc::CallbackServerContext* ctx) {
  return NewEventsStream(deps_, ctx, /*driver=*/true);
}

}  // namespace kestova::server
