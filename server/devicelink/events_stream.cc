// The Events streams of both services: registration of the caller, the
// stream's queue and connection entry, heartbeats, forwarding of queued
// events, what the client sends, and the teardown.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

using Stream = grpc::ServerReaderWriter<::Event, ::Event>;

const lib::Error& ErrEOF() {
  static const lib::Error err("EOF");
  return err;
}

grpc::Status StatusOf(const lib::Error& err) {
  if (err.message() == lib::ErrCanceled().message()) return grpc::Status(grpc::StatusCode::CANCELLED, err.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

bool WriteEvent(Stream* stream, const std::string& timestamp, const std::string& message) {
  ::Event ev;
  ev.set_timestamp(timestamp);
  ev.set_message(message);
  return stream->Write(ev);
}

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

// The reader of one stream: puts what the client sends into the stream's
// queue, and its final error into the error slot. Only this task reads.
class Reader {
 public:
  Reader(grpc::ServerContext* ctx, Stream* stream, EventSendQueuePtr queue, bool checkContextFirst)
      : ctx_(ctx), stream_(stream), queue_(std::move(queue)), check_(checkContextFirst) {
    thread_ = std::thread([this] { Run(); });
  }
  // Ends the call if the reader still waits in a read (the handler ended
  // for its own reason), then joins it.
  ~Reader() {
    if (!done_.load()) ctx_->TryCancel();
    thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      if (check_ && ctx_->IsCancelled()) {
        queue_->SetError(lib::ErrCanceled());
        break;
      }
      ::Event in;
      if (!stream_->Read(&in)) {
        // A read that fails because the call ended is not the client's doing.
        if (!ctx_->IsCancelled()) queue_->SetError(ErrEOF());
        break;
      }
      if (!queue_->PushReceived(in.message())) break;
    }
    done_.store(true);
    queue_->Wake();
  }

  grpc::ServerContext* ctx_;
  Stream* stream_;
  EventSendQueuePtr queue_;
  bool check_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

// Removes the stream's own queue and connection entry.
struct Teardown {
  DeviceLinkDeps& deps;
  std::string streamKey;
  std::string connKey;
  EventSendQueuePtr queue;
  GRPCConnectionInfoPtr entry;
  std::function<void()> log;
  ~Teardown() {
    deps.Streams->registry().Unregister(streamKey, queue);
    deps.Connections->RemoveIfSame(connKey, entry.get());
    if (entry->cancelFunc) entry->cancelFunc();
    queue->Close();
    log();
  }
};

}  // namespace

grpc::Status ServeDesktopEvents(DeviceLinkDeps& deps, const CallerIdentity& caller, grpc::ServerContext* ctx,
                                Stream* stream) {
  logging::Logger* log = deps.Logger;
  const lib::Clock& clock = deps.clock();
  log->Info("Events stream started");
  const grpcMetadata& md = caller.Sent;
  const std::string& peer = caller.Peer;
  log->Infof("Events stream: DeviceID=%s, Hostname=%s, Type=%s, App=%s %s, RemoteAddr=%s", md.DeviceID, md.Hostname,
             md.DeviceType, md.AppName, md.AppVersion, peer);

  const std::string deviceID = md.DeviceID;
  if (auto st = deps.Devices->registerDevice(deviceID, md.Hostname, md.DeviceType, md.AppName, md.AppVersion, peer,
                                              "");
      !st.ok()) {
    auto [id, session] = SplitSessionDeviceID(deviceID);
    const std::string composite = BuildCompositeDeviceID(id, md.DeviceType, session);
    log->Errorf("Events stream: failed to register device %s: %v", composite, st);
    return StatusOf(lib::Errorf("registering device %s in Events stream: %w", composite, st.error()));
  }
  auto device = deps.Devices->GetDevice(deviceID);
  if (!device.ok()) {
    log->Errorf("Events stream: failed to get device %s from database: %v", deviceID, device.error());
    return StatusOf(device.error());
  }
  log->Debugf("Events stream: using DeviceID=%s (type=%s)", deviceID, device->Type);

  auto queue = std::make_shared<EventSendQueue>(20, 20);
  Reader reader(ctx, stream, queue, /*checkContextFirst=*/true);
  deps.Streams->registry().Register(deviceID, queue);
  GRPCConnectionInfoPtr entry = NewEntry(deviceID, peer, md, /*withIdentity=*/false, clock, queue);
  deps.Connections->Replace(entry);
  log->Infof("Events stream: registered connection %s (device=%s)", deviceID, deviceID);
  Teardown teardown{deps, deviceID, deviceID, queue, entry, [log, deviceID] {
                      log->Infof("Events stream: unregistered connection %s (device=%s)", deviceID, deviceID);
                    }};

  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      deps.Config->GetDesktopEventsInterval());
  auto heartbeat = HeartbeatText();
  if (!heartbeat.ok()) {
    log->Errorf("Events stream: failed to marshal heartbeat: %v", heartbeat.error());
    return StatusOf(lib::Errorf("marshaling heartbeat: %w", heartbeat.error()));
  }
  if (!WriteEvent(stream, lib::FormatRFC3339(clock.Now()), *heartbeat)) {
    log->Error("Events stream: failed to send initial heartbeat: transport is closing");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
  }
  log->Debugf("Events stream: sent heartbeat to %s", deviceID);
  Touch(*deps.Connections, deviceID, clock);

  // A desktop that reconnects while its newest result waits for the
  // operator opens it again.
  if (md.Class == kClassDesktop && deps.Store != nullptr) {
    TransactionMatch newest = deps.Store->FindByDevice(deviceID, md.Hostname, /*skipFinal=*/false);
    std::string status;
    if (newest) deps.Store->Read(newest.tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
    if (newest && status == kStatusConfirm) {
      EventMessage m;
      m.Message = kEventTransactionConfirm;
      auto text = EncodeEventMessage(m);
      if (!text.ok()) {
        log->Errorf("Events stream: failed to marshal TRANSACTION-CONFIRM: %v", text.error());
      } else if (!WriteEvent(stream, lib::FormatRFC3339(clock.Now()), *text)) {
        log->Error("Events stream: failed to send TRANSACTION-CONFIRM notification: transport is closing");
      } else {
        log->Infof("Events stream: sent TRANSACTION-CONFIRM notification to newly connected device %s "
                   "(transactionId=%s)",
                   deviceID, newest.id);
      }
    }
  }

  auto nextTick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    EventSendQueue::Next next = queue->Wait(nextTick);
    if (ctx->IsCancelled()) {
      log->Infof("Events stream closed: DeviceID=%s", deviceID);
      return StatusOf(lib::ErrCanceled());
    }
    if (next.error) {
      if (next.error->message() == ErrEOF().message()) {
        log->Infof("Events stream: client closed connection: DeviceID=%s", deviceID);
      } else {
        log->Errorf("Events stream: receive error: %v", *next.error);
      }
      return StatusOf(*next.error);
    }
    if (next.received) {
      const std::string& text = *next.received;
      log->Debugf("Events stream: received event from %s: %s", deviceID, text);
      if (text.empty()) {
        log->Debugf("Events stream: received empty message from %s, ignoring", deviceID);
        continue;
      }
      EventMessage in;
      if (auto st = lib::FromJSON(text, in); !st.ok()) {
        log->Warnf("Events stream: failed to parse message JSON from %s (message: %q): %v", deviceID, text, st);
        continue;
      }
      if (in.Message == kEventHeartbeat) {
        log->Debugf("Events stream: received heartbeat ack from %s", deviceID);
        Touch(*deps.Connections, deviceID, clock);
      } else {
        log->Warnf("Events stream: unknown message type '%s' from %s", in.Message, deviceID);
      }
      continue;
    }
    if (next.send) {
      if (!WriteEvent(stream, next.send->Timestamp, next.send->Message)) {
        log->Error("Events stream: failed to send notification: transport is closing");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
      }
      log->Debugf("Events stream: sent notification to %s: %s", deviceID, next.send->Message);
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick += interval;
      if (!WriteEvent(stream, lib::FormatRFC3339(clock.Now()), *heartbeat)) {
        log->Error("Events stream: failed to send heartbeat: transport is closing");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
      }
      log->Debugf("Events stream: sent heartbeat to %s", deviceID);
      Touch(*deps.Connections, deviceID, clock);
    }
  }
}

grpc::Status grpcDesktopDriver::Events(const CallerIdentity& caller, grpc::ServerContext* ctx, Stream* stream) {
  logging::Logger* log = deps_.Logger;
  const lib::Clock& clock = deps_.clock();
  log->Info("DriverEvents stream started");
  const grpcMetadata& md = caller.Sent;
  const std::string& peer = caller.Peer;
  log->Infof("DriverEvents stream: DeviceID=%s, Class=%s, Hostname=%s, Type=%s, App=%s %s, RemoteAddr=%s",
             md.DeviceID, md.Class, md.Hostname, md.DeviceType, md.AppName, md.AppVersion, peer);
  const std::string streamKey = md.DeviceID.empty() ? std::string() : md.DeviceID + std::string(kDriverSuffix);

  if (auto st = deps_.Devices->registerDriver(md.DeviceID, md.Hostname, md.AppName, md.AppVersion, peer); !st.ok()) {
    log->Errorf("DriverEvents stream: failed to register driver %s: %v", streamKey, st);
    return StatusOf(st.error());
  }

  auto queue = std::make_shared<EventSendQueue>(10, 10);
  Reader reader(ctx, stream, queue, /*checkContextFirst=*/false);
  deps_.Streams->registry().Register(streamKey, queue);
  const std::string connKey = md.DeviceID + ":" + md.Class;
  GRPCConnectionInfoPtr entry = NewEntry(connKey, peer, md, /*withIdentity=*/true, clock, queue);
  deps_.Connections->Replace(entry);
  log->Infof("DriverEvents stream: registered connection %s (device=%s, hostname=%s)", connKey, streamKey,
             md.Hostname);
  Teardown teardown{deps_, streamKey, connKey, queue, entry, [log, connKey, streamKey] {
                      log->Infof("DriverEvents stream: unregistered connection %s (device=%s)", connKey, streamKey);
                    }};

  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      deps_.Config->GetDriverHeartbeatInterval());
  auto heartbeat = HeartbeatText();
  if (!heartbeat.ok()) {
    log->Errorf("DriverEvents stream: failed to marshal heartbeat: %v", heartbeat.error());
    return StatusOf(lib::Errorf("marshaling heartbeat: %w", heartbeat.error()));
  }
  if (!WriteEvent(stream, lib::FormatRFC3339(clock.Now()), *heartbeat)) {
    log->Errorf("DriverEvents stream: failed to send initial heartbeat to %s: %v", md.DeviceID,
                "transport is closing");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
  }
  log->Debugf("DriverEvents stream: sent initial heartbeat to %s", md.DeviceID);

  auto nextTick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    EventSendQueue::Next next = queue->Wait(nextTick);
    if (ctx->IsCancelled()) {
      log->Infof("DriverEvents stream: context done for %s", md.DeviceID);
      return StatusOf(lib::ErrCanceled());
    }
    if (next.error) {
      if (next.error->message() == ErrEOF().message()) {
        log->Infof("DriverEvents stream: client %s disconnected", md.DeviceID);
      } else {
        log->Errorf("DriverEvents stream: receive error from %s: %v", md.DeviceID, *next.error);
      }
      return StatusOf(*next.error);
    }
    if (next.received) {
      const std::string& text = *next.received;
      if (text.empty()) {
        log->Debugf("DriverEvents stream: received empty message from %s, ignoring", md.DeviceID);
        continue;
      }
      EventMessage in;
      if (auto st = lib::FromJSON(text, in); !st.ok()) {
        log->Warnf("DriverEvents stream: failed to parse message JSON from %s (message: %q): %v", md.DeviceID, text,
                   st);
        continue;
      }
      log->Debugf("DriverEvents stream: received %s from %s", in.Message, md.DeviceID);
      if (in.Message == kEventHeartbeat) {
        Touch(*deps_.Connections, connKey, clock);
        log->Debugf("DriverEvents stream: heartbeat ACK from %s", streamKey);
      } else {
        log->Warnf("DriverEvents stream: unknown message type '%s' from %s", in.Message, streamKey);
      }
      continue;
    }
    if (next.send) {
      if (!WriteEvent(stream, next.send->Timestamp, next.send->Message)) {
        log->Errorf("DriverEvents stream: failed to send message to %s: %v", md.DeviceID, "transport is closing");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick += interval;
      if (!WriteEvent(stream, lib::FormatRFC3339(clock.Now()), *heartbeat)) {
        log->Errorf("DriverEvents stream: failed to send heartbeat to %s: %v", streamKey, "transport is closing");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
      }
      log->Debugf("DriverEvents stream: sent heartbeat to %s", streamKey);
    }
  }
}

}  // namespace kestova::server
