/*
 * Turns notifications into JSON events and queues them for live streams, never waiting for a
 * client to read them. A push encodes its message, stamps it through MakeEvent, finds a queue by
 * key in the registry and calls TryPush, so an event for a stream that isn't registered is
 * dropped. At the other end a stream's handler takes events with Wait, or with TakeSend when told
 * by the push hook. Queue, ticker, registry and done signal each have their own mutex, and none of
 * these is held while a hook, a timed function or the signal runs, so such callbacks may call back
 * in.
 */
#include "server/devicelink/events.h"

#include <mutex>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/transport/grpc/connections.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/identity.h"
#include "lib/unicode_case.h"

namespace kestova::server {

// The field table from which lib::ToJSON writes the message. The JSON keys are the quoted names,
// not the member names: InitialData goes out as "initialData". Changing a quoted name changes what
// clients receive.
const lib::RecordInfo& EventMessage::Describe() {
  using Self = EventMessage;
  // Built on the first call and shared afterwards; C++ makes the initialisation of a
  // function-local static thread-safe, so concurrent first calls need no lock.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("EventMessage")
          .KESTOVA_FIELD(Message, "Message", kAlways)
          .KESTOVA_FIELD(InitialData, "initialData", kAlways)
          .KESTOVA_FIELD(TransactionID, "TransactionID", kOmitEmpty)
          .KESTOVA_FIELD(StatusMessage, "StatusMessage", kOmitEmpty)
          .KESTOVA_FIELD(QRCode, "QRCode", kOmitEmpty)
          .KESTOVA_FIELD(Texts, "Texts", kOmitEmpty)
          .KESTOVA_FIELD(PellionEinkScreenRotation, "PellionEinkScreenRotation", kOmitEmpty)
          .KESTOVA_FIELD(Targets, "Targets", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightOnUse, "SignotecBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightOffAfter, "SignotecBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightBrightness, "SignotecBacklightBrightness", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightOnUse, "WacomBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightOffAfter, "WacomBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightBrightness, "WacomBacklightBrightness", kOmitEmpty)
          .Build();
  return info;
}

// Every field is kAlways, so an empty host or a zero port still appears as a key. A new field
// belongs at its sorted place in this chain, not at the end, to keep the keys in byte order.
const lib::RecordInfo& StartFullpageScannerMessage::Describe() {
  using Self = StartFullpageScannerMessage;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("StartFullpageScannerMessage")
          .KESTOVA_FIELD(FullpageScannerAutoTrigger, "FullpageScannerAutoTrigger", kAlways)
          .KESTOVA_FIELD(FullpageScannerHost, "FullpageScannerHost", kAlways)
          .KESTOVA_FIELD(FullpageScannerHttpPort, "FullpageScannerHttpPort", kAlways)
          .KESTOVA_FIELD(FullpageScannerProvider, "FullpageScannerProvider", kAlways)
          .KESTOVA_FIELD(FullpageScannerWsPort, "FullpageScannerWsPort", kAlways)
          .KESTOVA_FIELD(Message, "Message", kAlways)
          .KESTOVA_FIELD(TransactionID, "TransactionID", kAlways)
          .Build();
  return info;
}

lib::Result<std::string> EncodeEventMessage(const EventMessage& m) { return lib::ToJSON(m); }

// ---------------------------------------------------------------------------

EventSendQueue::EventSendQueue(std::size_t sendCapacity, std::size_t receiveCapacity)
    : send_cap_(sendCapacity), recv_cap_(receiveCapacity) {}

// False covers two cases, a closed queue and a full one, and the event is dropped in both. With a
// send capacity of 2 and nothing taken, the third push fails.
bool EventSendQueue::TryPush(QueuedEventPtr ev) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (closed_ || send_.size() >= send_cap_) return false;
    send_.push_back(std::move(ev));
    // Copied under the lock because Close or SetOnPush may replace on_push_ at any moment. A hook
    // copied just before Close can therefore still run just after it.
    hook = on_push_;
  }
  cv_.notify_one();
  // Runs on the pushing thread with mu_ released, so the hook can call TakeSend on this queue
  // without deadlock.
  if (hook) hook();
  return true;
}

// Events already queued are not announced to a new hook, so a handler that installs it late has to
// drain them with TakeSend itself.
void EventSendQueue::SetOnPush(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  // Ignored once closed: Close has dropped the hook to release whatever it captured, and storing
  // another would keep those captures alive as long as the queue.
  if (!closed_) on_push_ = std::move(hook);
}

// Nobody is notified of the freed place, since TryPush fails on a full queue instead of waiting
// for room.
QueuedEventPtr EventSendQueue::TakeSend() {
  std::lock_guard lock(mu_);
  if (send_.empty()) return nullptr;
  QueuedEventPtr ev = std::move(send_.front());
  send_.pop_front();
  return ev;
}

// Unsent events and unread messages are discarded, while an error that was set stays and can still
// be taken by Wait. Calling it again changes nothing.
void EventSendQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    send_.clear();
    received_.clear();
    on_push_ = nullptr;
  }
  cv_.notify_all();
  room_cv_.notify_all();
}

std::size_t EventSendQueue::Size() const {
  std::lock_guard lock(mu_);
  return send_.size();
}

// Blocks the stream's reader while recv_cap_ messages are unread, which holds back a client that
// sends faster than the handler works. Wait makes the room, and Close ends the waiting with the
// message discarded.
bool EventSendQueue::PushReceived(std::string message) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [this] { return closed_ || received_.size() < recv_cap_; });
  if (closed_) return false;
  received_.push_back(std::move(message));
  // Unlocked before the notification so that the woken handler doesn't run straight into a mutex
  // still held here.
  lock.unlock();
  cv_.notify_one();
  return true;
}

void EventSendQueue::SetError(lib::Error err) {
  {
    std::lock_guard lock(mu_);
    // The first error wins: later ones are dropped until Wait has taken it and emptied the slot.
    if (!error_) error_ = std::move(err);
  }
  cv_.notify_one();
}

// The flag is needed besides the notification: a wake-up sent while the handler is busy elsewhere
// would be lost, but woken_ makes its next Wait return at once.
void EventSendQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

// Hands out one thing per call, in the order error, received message, event to send, wake-up. With
// an error, one message and one event pending, three calls return them in that order, so an error
// overtakes messages that arrived before it. A deadline already past turns the call into a poll.
EventSendQueue::Next EventSendQueue::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline,
                 [this] { return woken_ || error_.has_value() || !received_.empty() || !send_.empty(); });
  Next n;
  if (error_) {
    n.error = std::move(error_);
    // Moving from an optional leaves it engaged, so without the reset the next Wait would return a
    // moved-from error.
    error_.reset();
  } else if (!received_.empty()) {
    n.received = std::move(received_.front());
    received_.pop_front();
    // Only this branch makes room in received_, so only it has to wake the reader waiting in
    // PushReceived. One place was freed, hence notify_one.
    lock.unlock();
    room_cv_.notify_one();
    return n;
  } else if (!send_.empty()) {
    n.send = std::move(send_.front());
    send_.pop_front();
  } else {
    n.woken = true;
    // Cleared only here, when nothing else was pending. A wake-up that comes together with
    // messages stays set until they are drained and is then reported.
    woken_ = false;
  }
  return n;
}

// ---------------------------------------------------------------------------

StreamTicker::~StreamTicker() {
  {
    // Functions not yet due are dropped without running. One already running is finished first,
    // because the join below waits for it; At refuses new work from here on.
    std::lock_guard lock(mu_);
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StreamTicker::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    due_.emplace(when, std::move(fn));
    // Started while mu_ is held, so two first callers can't both create the thread. Run takes the
    // same mutex and therefore begins only after this entry is in due_.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  // Needed even when the thread is already sleeping: if it waits for an entry 30 seconds away and
  // this one is due in 10, it has to wake and pick the new first entry.
  cv_.notify_one();
}

// Works on the earliest entry of due_, one at a time, so a slow function delays all that follow.
// Entries with equal times run in the order they were added, as a multimap keeps it.
void StreamTicker::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    // A copy: the entry may go (the destructor clears them) while this waits.
    const std::chrono::steady_clock::time_point when = first->first;
    if (std::chrono::steady_clock::now() < when) {
      // Goes back to the loop's start instead of running the entry, because the wait may have
      // ended through a stop, an earlier entry or a spurious wake-up.
      cv_.wait_until(lock, when);
      continue;
    }
    // Moved out and erased before the lock is released, so the entry can't run twice and `first`
    // is not used after due_ may have changed.
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    // The function runs unlocked so that it can call At, for example to schedule its own next run.
    lock.unlock();
    fn();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------

void streamRegistry::Register(const std::string& key, EventSendQueuePtr queue) {
  std::unique_lock lock(mu_);
  // A second stream with the same key replaces the first one's queue here. The old queue is not
  // closed, and its stream still holds it.
  queues_[key] = std::move(queue);
}

void streamRegistry::Unregister(const std::string& key, const EventSendQueuePtr& queue) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(key);
  // The comparison protects a reconnected client: when the old stream ends after the new one has
  // registered under the same key, its late Unregister must not remove the new queue.
  if (it != queues_.end() && it->second == queue) queues_.erase(it);
}

// The returned shared pointer keeps the queue alive after the lock is released, even if its stream
// unregisters meanwhile. Null means no live stream.
EventSendQueuePtr streamRegistry::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(key);
  return it == queues_.end() ? nullptr : it->second;
}

// A snapshot in sorted order; a key in it may be gone by the time the caller uses it.
std::vector<std::string> streamRegistry::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, q] : queues_) keys.push_back(k);
  return keys;
}

// ---------------------------------------------------------------------------

EventStreams::EventStreams(EventStreamsDeps deps)
    : deps_(deps), clock_(deps.Clock != nullptr ? deps.Clock : &lib::SystemClock()) {}

void EventStreams::SetTransactionDoneSignal(std::function<void(const std::string&, const std::string&)> signal) {
  std::lock_guard lock(signal_mu_);
  signal_ = std::move(signal);
}

// Does nothing until a signal has been set. The copy lets the signal run without signal_mu_, so a
// slow one doesn't hold up SetTransactionDoneSignal.
void EventStreams::SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) {
  std::function<void(const std::string&, const std::string&)> signal;
  {
    std::lock_guard lock(signal_mu_);
    signal = signal_;
  }
  if (signal) signal(desktopId, transactionId);
}

// The event is immutable and shared, so one of them can sit in many queues at once without copying
// its text. The timestamp is that of queuing, not of sending.
QueuedEventPtr EventStreams::MakeEvent(std::string json) const {
  return std::make_shared<QueuedEvent>(QueuedEvent{lib::FormatRFC3339(clock_->Now()), std::move(json)});
}

namespace {

// The outcome of one attempt to queue an event for a stream key.
enum class PushOutcome { kNoStream, kQueued, kFull };

// A queue that closes between Get and TryPush is also reported as kFull, since TryPush doesn't
// tell the two apart.
PushOutcome PushTo(const streamRegistry& registry, std::string_view key, const QueuedEventPtr& ev) {
  EventSendQueuePtr q = registry.Get(key);
  if (!q) return PushOutcome::kNoStream;
  return q->TryPush(ev) ? PushOutcome::kQueued : PushOutcome::kFull;
}

}  // namespace

// True means only that the event is in the device's queue. The device id is used unchanged as the
// stream key, so it has to match the registered one exactly.
bool EventStreams::notifyDesktopTransaction(const std::string& deviceId, const std::string& eventType,
                                            const document::StartTransactionData& startData) {
  if (deviceId.empty()) return false;
  logging::Logger* log = deps_.Logger;
  EventMessage m;
  m.Message = eventType;
  m.InitialData = startData;
  auto json = EncodeEventMessage(m);
  if (!json.ok()) {
    if (log) log->Errorf("notifyDesktopTransaction: failed to marshal message: %v", json.error());
    return false;
  }
  switch (PushTo(registry_, deviceId, MakeEvent(std::move(*json)))) {
    case PushOutcome::kNoStream:
      if (log) log->Debugf("notifyDesktopTransaction: no active stream for device %s", deviceId);
      return false;
    case PushOutcome::kQueued:
      if (log) log->Infof("notifyDesktopTransaction: sent %s to device %s", eventType, deviceId);
      return true;
    case PushOutcome::kFull:
      if (log) log->Warnf("notifyDesktopTransaction: failed to send %s to device %s - channel full", eventType, deviceId);
      return false;
  }
  // Each enumerator returns above; this is reached only by a value outside them and satisfies
  // compilers that ask for a return on every path.
  return false;
}

// InitialData keeps its defaults but is still written, while an empty text leaves the
// "StatusMessage" key out altogether.
bool EventStreams::sendTransactionMessage(const std::string& deviceId, const std::string& text) {
  if (deviceId.empty()) return false;
  logging::Logger* log = deps_.Logger;
  EventMessage m;
  m.Message = kEventTransactionMessage;
  m.StatusMessage = text;
  auto json = EncodeEventMessage(m);
  if (!json.ok()) {
    if (log) log->Errorf("sendTransactionMessage: failed to marshal message: %v", json.error());
    return false;
  }
  switch (PushTo(registry_, deviceId, MakeEvent(std::move(*json)))) {
    case PushOutcome::kNoStream:
      if (log) log->Debugf("sendTransactionMessage: no active stream for device %s", deviceId);
      return false;
    case PushOutcome::kQueued:
      if (log) log->Debugf("sendTransactionMessage: sent status message to device %s: %s", deviceId, text);
      return true;
    case PushOutcome::kFull:
      if (log) log->Warnf("sendTransactionMessage: failed to send status message to device %s - channel full", deviceId);
      return false;
  }
  return false;
}

// Only queues the command like any other event: those already waiting go out first, and a full
// queue loses it.
bool EventStreams::sendQuitEvent(const std::string& deviceId) {
  if (deviceId.empty()) return false;
  logging::Logger* log = deps_.Logger;
  EventMessage m;
  m.Message = kEventQuit;
  auto json = EncodeEventMessage(m);
  if (!json.ok()) {
    if (log) log->Errorf("sendQuitEvent: failed to marshal message: %v", json.error());
    return false;
  }
  switch (PushTo(registry_, deviceId, MakeEvent(std::move(*json)))) {
    case PushOutcome::kNoStream:
      if (log) log->Debugf("sendQuitEvent: no active stream for device %s", deviceId);
      return false;
    case PushOutcome::kQueued:
      if (log) log->Infof("sendQuitEvent: sent QUIT command to device %s", deviceId);
      return true;
    case PushOutcome::kFull:
      if (log) log->Warnf("sendQuitEvent: failed to send QUIT command to device %s - channel full", deviceId);
      return false;
  }
  return false;
}

// Finds the stream keys of the desktop's drivers, then pushes one shared event to each. The result
// is true when at least one driver's queue took it, even if another's was full.
bool EventStreams::notifyDriverStartFullpageScanner(const std::string& desktopId, const std::string& transactionId,
                                                    const std::string& provider, const std::string& host,
                                                    std::int64_t httpPort, std::int64_t wsPort, bool autoTrigger) {
  if (desktopId.empty()) return false;
  logging::Logger* log = deps_.Logger;
  StartFullpageScannerMessage m;
  m.FullpageScannerAutoTrigger = autoTrigger;
  m.FullpageScannerHost = host;
  m.FullpageScannerHttpPort = httpPort;
  m.FullpageScannerProvider = provider;
  m.FullpageScannerWsPort = wsPort;
  m.Message = kEventStartFullpageScanner;
  m.TransactionID = transactionId;
  auto json = lib::ToJSON(m);
  if (!json.ok()) {
    if (log) log->Errorf("notifyDriverStartFullpageScanner: failed to marshal message: %v", json.error());
    return false;
  }

  // A plain desktop's driver runs on the same machine under "<id>:DRIVER".
  // A terminal-server session's drivers run on the client machines: they
  // are the driver records linked to the session.
  const CompositeDeviceID parsed = ParseCompositeDeviceID(desktopId);
  // For a plain desktop this holds one key, so an id that parses to "W1" gives "W1:DRIVER". For a
  // terminal-server session it may hold none, when there is no database, the read fails or no
  // driver is linked.
  std::vector<std::string> keys;
  if (parsed.DeviceType == kTypeTerminalServer) {
    if (deps_.DB != nullptr) {
      auto all = GetAllDevices(*deps_.DB, log);
      if (all.ok()) {
        // The parent is compared with the whole desktopId, not with its parsed ID, and the
        // record's DeviceID is used as the stream key without adding the suffix.
        for (const tDeviceDatabaseClient& d : *all)
          if (d.Type == kTypeDriver && d.ParentDeviceID == desktopId) keys.push_back(d.DeviceID);
      }
    }
  } else {
    keys.push_back(parsed.ID.empty() ? std::string() : parsed.ID + std::string(kDriverSuffix));
  }

  QueuedEventPtr ev = MakeEvent(std::move(*json));
  bool delivered = false;
  bool full = false;
  for (const std::string& key : keys) {
    switch (PushTo(registry_, key, ev)) {
      case PushOutcome::kNoStream:
        break;
      case PushOutcome::kQueued:
        delivered = true;
        if (log)
          log->Infof("notifyDriverStartFullpageScanner: sent START-FULLPAGE-SCANNER command to driver %s "
                     "(transactionId=%s, provider=%s, host=%s:%d)",
                     key, transactionId, provider, host, httpPort);
        break;
      case PushOutcome::kFull:
        if (log)
          log->Warnf("notifyDriverStartFullpageScanner: failed to send START-FULLPAGE-SCANNER command to driver %s "
                     "- channel full",
                     key);
        full = true;
        break;
    }
  }
  // A full queue has already logged its own warning, so this one is kept for the case where no key
  // had a live stream, including an empty key list.
  if (!delivered && !full && log) {
    log->Warnf("notifyDriverStartFullpageScanner: no active stream for driver %s (desktop: %s)",
               lib::Join(keys, ", "), desktopId);
  }
  return delivered;
}

// Chooses targets from the live connections, not from the database. deviceType serves only the log
// lines and doesn't narrow the choice.
bool EventStreams::sendDriverEvent(const std::string& deviceId, const std::string& hostname,
                                   const std::string& deviceType, const EventMessage& message) {
  logging::Logger* log = deps_.Logger;
  if (log)
    log->Debugf("sendDriverEvent: preparing %s payload (deviceId=%s, hostname=%s, deviceType=%s)", message.Message,
                deviceId, hostname, deviceType);
  auto json = EncodeEventMessage(message);
  if (!json.ok()) {
    if (log)
      log->Errorf("sendDriverEvent: failed to marshal payload (deviceId=%s, hostname=%s): %v", deviceId, hostname,
                  json.error());
    return false;
  }

  struct Target {
    std::string connectionID;
    std::string deviceID;
  };
  std::vector<Target> targets;
  {
    // The ids are copied under the shared lock and the pushes follow after its release. Logging
    // and push hooks thus never run while the connections are locked, and a connection that ends
    // meanwhile leaves no dangling reference.
    std::shared_lock lock(deps_.Connections->mu);
    for (const auto& [key, entry] : deps_.Connections->Connections) {
      if (!entry->ConnectionID.ends_with(kDriverSuffix)) continue;
      // The checks for empty values keep an empty argument from matching connections whose own
      // value is empty. With both arguments empty nothing matches. A connection that fits by id
      // and by host is added once.
      const bool byID = !deviceId.empty() && entry->DeviceID() == deviceId;
      const bool byHost = !hostname.empty() && lib::EqualFoldUnicode(entry->Hostname(), hostname);
      if (byID || byHost) targets.push_back({entry->ConnectionID, entry->DeviceID()});
    }
  }
  if (targets.empty()) {
    if (log)
      log->Warnf("sendDriverEvent: no driver connection found (deviceId=%s, hostname=%s, deviceType=%s, message=%s)",
                 deviceId, hostname, deviceType, message.Message);
    return false;
  }

  QueuedEventPtr ev = MakeEvent(std::move(*json));
  int sent = 0;
  for (const Target& t : targets) {
    switch (PushTo(registry_, t.connectionID, ev)) {
      case PushOutcome::kNoStream:
        if (log) log->Debugf("notifyDesktopDriver: no active stream for device %s", t.deviceID);
        break;
      case PushOutcome::kQueued:
        ++sent;
        break;
      case PushOutcome::kFull:
        if (log)
          log->Warnf("sendDriverEvent: send channel full for connection %s (deviceId=%s)", t.connectionID, t.deviceID);
        break;
    }
  }
  if (sent > 0) {
    if (log)
      log->Infof("sendDriverEvent: sent %s to %d driver connection(s) (deviceId=%s, hostname=%s, deviceType=%s)",
                 message.Message, sent, deviceId, hostname, deviceType);
    return true;
  }
  if (log)
    log->Warnf("sendDriverEvent: failed to deliver %s (deviceId=%s, hostname=%s, deviceType=%s)", message.Message,
               deviceId, hostname, deviceType);
  return false;
}

// Carries over just these five fields; the others stay at their defaults. Passing an EventMessage
// selects the overload above, so this is no recursion.
bool EventStreams::sendDriverEvent(const std::string& deviceId, const std::string& hostname,
                                   const std::string& deviceType, const DriverEvent& event) {
  EventMessage m;
  m.Message = event.Message;
  m.TransactionID = event.TransactionID;
  m.Targets = event.Targets;
  m.SignotecBacklightOffAfter = event.SignotecBacklightOffAfter;
  m.WacomBacklightOffAfter = event.WacomBacklightOffAfter;
  return sendDriverEvent(deviceId, hostname, deviceType, m);
}

// Sends through sendDriverEvent for each device, so the message is encoded again each time and
// drivers are found by device id or host name.
void EventStreams::notifyDriversInGroupPayload(const std::string& groupUUID, const EventMessage& message) {
  logging::Logger* log = deps_.Logger;
  std::vector<tDeviceDatabaseClient> devices;
  if (deps_.DB != nullptr) devices = GetDevicesInGroup(*deps_.DB, groupUUID, log);
  if (devices.empty()) {
    if (log) log->Debugf("notifyDriversInGroupPayload: no devices found in group %s", groupUUID);
    return;
  }
  int attempts = 0;
  int delivered = 0;
  for (const tDeviceDatabaseClient& d : devices) {
    // Devices without an id are left out of the count as well. Of 5 devices with one such, 3
    // reached gives "3/4" and a warning about 1 device.
    if (d.DeviceID.empty()) continue;
    ++attempts;
    if (sendDriverEvent(d.DeviceID, d.EffectiveHostname(), d.Type, message)) ++delivered;
  }
  if (attempts == 0) {
    if (log) log->Debugf("notifyDriversInGroupPayload: no eligible devices for driver notification in group %s", groupUUID);
    return;
  }
  if (log) {
    log->Infof("notifyDriversInGroupPayload: sent %s notification to %d/%d device(s) for drivers in group %s",
               message.Message, delivered, attempts, groupUUID);
    if (delivered < attempts)
      log->Warnf("notifyDriversInGroupPayload: %d device(s) in group %s did not deliver %s notification to an active driver",
                 attempts - delivered, groupUUID, message.Message);
  }
}

// Pushes straight to the stream named by each device's id, unlike the driver variant, which
// searches the connections. An empty filter lets every type through.
void EventStreams::notifyClientsInGroupWithPayload(const std::string& groupUUID, const std::string& deviceTypeFilter,
                                                   const EventMessage& message) {
  logging::Logger* log = deps_.Logger;
  std::vector<tDeviceDatabaseClient> devices;
  if (deps_.DB != nullptr) devices = GetDevicesInGroup(*deps_.DB, groupUUID, log);
  if (log)
    log->Infof("Sending %s notification to %d devices in group %s%s", message.Message, devices.size(), groupUUID,
               deviceTypeFilter.empty() ? std::string() : " (" + deviceTypeFilter + " only)");
  auto json = EncodeEventMessage(message);
  if (!json.ok()) {
    if (log) log->Errorf("SendNotificationToGroup: failed to marshal message: %v", json.error());
    return;
  }
  // Encoded and stamped once, so all receivers share the same text and timestamp.
  QueuedEventPtr ev = MakeEvent(std::move(*json));
  int sent = 0;
  int skipped = 0;
  for (const tDeviceDatabaseClient& d : devices) {
    if (!deviceTypeFilter.empty() && d.Type != deviceTypeFilter) {
      if (log)
        log->Debugf("Skipped %s notification to device %s (type=%s, filter=%s)", message.Message, d.DeviceID, d.Type,
                    deviceTypeFilter);
      ++skipped;
      continue;
    }
    switch (PushTo(registry_, d.DeviceID, ev)) {
      case PushOutcome::kNoStream:
        break;
      case PushOutcome::kQueued:
        ++sent;
        if (log) log->Debugf("Sent %s notification to device %s (type=%s)", message.Message, d.DeviceID, d.Type);
        break;
      case PushOutcome::kFull:
        if (log) log->Warnf("Failed to send %s notification to device %s - channel full", message.Message, d.DeviceID);
        break;
    }
  }
  // The total includes skipped devices. With 10 in the group, 4 filtered out and 5 queued it logs
  // "5/10" and "skipped: 4"; the remaining one had no stream or a queue that refused the event.
  if (log)
    log->Infof("Successfully sent %s notification to %d/%d active devices in group %s (skipped: %d)", message.Message,
               sent, devices.size(), groupUUID, skipped);
}

// The empty filter addresses every device of the group, and the event carries nothing but its type
// and a default "initialData".
void EventStreams::notifyClientsInGroup(const std::string& groupUUID, const std::string& eventType) {
  EventMessage m;
  m.Message = eventType;
  notifyClientsInGroupWithPayload(groupUUID, "", m);
}

void EventStreams::notifyDriversInGroup(const std::string& groupUUID, const std::string& eventType) {
  EventMessage m;
  m.Message = eventType;
  notifyDriversInGroupPayload(groupUUID, m);
}

}  // namespace kestova::server
