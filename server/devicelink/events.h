// The server end of the Events streams: the JSON texts of the events, the
// bounded queue of every live stream, the registry that finds a stream by
// its key, and the notifications with which the rest of the server pushes
// events to workstations.
//
//   server::EventStreams streams(deps);
//   streams.notifyDesktopTransaction("W1", "TRANSACTION-START", start);   // never waits
//   streams.sendTransactionMessage("W1", "Zpracování dat z MRZ...");
//   server::EventMessage qr;  qr.Message = "QR-SHOW"; ...
//   streams.sendDriverEvent("W1", "PC1", "DESKTOP", qr);                  // every driver of W1
//   streams.notifyClientsInGroup(groupUUID, "NEW-CONFIG-AVAILABLE");
//
// A push puts one event into the queue of a live stream, or drops it with a
// log line when there is no stream or its queue is full; the result only
// says whether it was queued. Queues are shared, so a push that races with
// the end of its stream never touches freed memory: the event is then lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/transactions/processor.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class GRPCConnections;
class tSystemDatabase;

// Event types.
inline constexpr std::string_view kEventHeartbeat = "HEARTBEAT";
inline constexpr std::string_view kEventTransactionStart = "TRANSACTION-START";
inline constexpr std::string_view kEventTransactionMessage = "TRANSACTION-MESSAGE";
inline constexpr std::string_view kEventTransactionConfirm = "TRANSACTION-CONFIRM";
inline constexpr std::string_view kEventTransactionExport = "TRANSACTION-EXPORT";
inline constexpr std::string_view kEventTransactionCancel = "TRANSACTION-CANCEL";
inline constexpr std::string_view kEventQRShow = "QR-SHOW";
inline constexpr std::string_view kEventQRClear = "QR-CLEAR";
inline constexpr std::string_view kEventStartFullpageScanner = "START-FULLPAGE-SCANNER";
inline constexpr std::string_view kEventNewConfigAvailable = "NEW-CONFIG-AVAILABLE";
inline constexpr std::string_view kEventQuit = "QUIT";

// The JSON text of every event but "START-FULLPAGE-SCANNER". "Message" and
// "initialData" are always written, the rest only when not empty.
struct EventMessage {
  std::string Message;
  document::StartTransactionData InitialData;
  std::string TransactionID;
  std::string StatusMessage;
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
  static const lib::RecordInfo& Describe();
};

// The text of "START-FULLPAGE-SCANNER": seven keys, always written, in
// byte order of their names.
struct StartFullpageScannerMessage {
  bool FullpageScannerAutoTrigger = false;
  std::string FullpageScannerHost;
  std::int64_t FullpageScannerHttpPort = 0;
  std::string FullpageScannerProvider;
  std::int64_t FullpageScannerWsPort = 0;
  std::string Message;
  std::string TransactionID;
  static const lib::RecordInfo& Describe();
};

// One stream message: the local sending (or queuing) time to the second
// with its offset, and the JSON text.
struct QueuedEvent {
  std::string Timestamp;
  std::string Message;
};
using QueuedEventPtr = std::shared_ptr<const QueuedEvent>;

// The queues of one live stream: events for the client, pushed by anyone
// without waiting and taken only by the stream's handler; what the client
// sent, put by the stream's reader; and the reader's final error. One lock
// and one wake-up serve all three, so the handler waits for whichever comes
// first. A handler that does not wait (a reactor) is told of each push
// instead (SetOnPush) and takes the events with TakeSend.
class EventSendQueue {
 public:
  EventSendQueue(std::size_t sendCapacity, std::size_t receiveCapacity);

  // Queues an event for the client; false when the queue is full or closed.
  // Calls the push hook after queuing, without the queue's lock.
  bool TryPush(QueuedEventPtr ev);
  // After Close every push fails, every waiting reader wakes and the push
  // hook is dropped.
  void Close();
  std::size_t Size() const;

  // What runs after each event queued; it must not block.
  void SetOnPush(std::function<void()> hook);
  // The oldest event for the client, or null; never waits.
  QueuedEventPtr TakeSend();

  // The reader's side: waits for room (false once the queue is closed).
  bool PushReceived(std::string message);
  // Sets the error slot when it is free.
  void SetError(lib::Error err);
  // Wakes the handler without any change (the reader ended).
  void Wake();

  // What the handler takes, in the order of checking.
  struct Next {
    std::optional<lib::Error> error;
    std::optional<std::string> received;
    QueuedEventPtr send;
    bool woken = false;  // none of the above: a wake-up or the deadline
  };
  // Waits until something is there or `deadline` passes.
  Next Wait(std::chrono::steady_clock::time_point deadline);

 private:
  const std::size_t send_cap_;
  const std::size_t recv_cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // the handler waits here
  std::condition_variable room_cv_;  // the reader waits here for room
  std::deque<QueuedEventPtr> send_;       // guarded by mu_
  std::deque<std::string> received_;      // guarded by mu_
  std::optional<lib::Error> error_;       // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool woken_ = false;                    // guarded by mu_
  std::function<void()> on_push_;         // guarded by mu_
};
using EventSendQueuePtr = std::shared_ptr<EventSendQueue>;

// One thread for the timed work of every live stream (their heartbeats),
// so that a stream holds no thread while it waits. A function runs on the
// ticker's thread at its time and must not block; the thread starts with
// the first function and ends with the ticker.
class StreamTicker {
 public:
  StreamTicker() = default;
  ~StreamTicker();
  StreamTicker(const StreamTicker&) = delete;
  StreamTicker& operator=(const StreamTicker&) = delete;

  void At(std::chrono::steady_clock::time_point when, std::function<void()> fn);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;  // guarded by mu_
  bool stopping_ = false;                                                           // guarded by mu_
  std::thread thread_;                                                              // started under mu_
};

// The live streams by their keys: a desktop's "x-device-id" as sent, a
// driver's id followed by ":DRIVER".
class streamRegistry {
 public:
  void Register(const std::string& key, EventSendQueuePtr queue);
  // Removes the key only while it still holds `queue`.
  void Unregister(const std::string& key, const EventSendQueuePtr& queue);
  EventSendQueuePtr Get(std::string_view key) const;
  std::vector<std::string> Keys() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EventSendQueuePtr, std::less<>> queues_;  // guarded by mu_
};

struct EventStreamsDeps {
  GRPCConnections* Connections = nullptr;  // required
  tSystemDatabase* DB = nullptr;           // the group pushes and the drivers of a session
  logging::Logger* Logger = nullptr;
  const lib::Clock* Clock = nullptr;       // the system clock when null
};

class EventStreams : public TransactionNotifier {
 public:
  explicit EventStreams(EventStreamsDeps deps);

  streamRegistry& registry() { return registry_; }
  // The timer of the streams' heartbeats.
  StreamTicker& ticker() { return ticker_; }
  const lib::Clock& clock() const { return *clock_; }
  // The queue manager's done signal, once it exists.
  void SetTransactionDoneSignal(std::function<void(const std::string&, const std::string&)> signal);

  // One-stream pushes; true when queued.
  bool notifyDesktopTransaction(const std::string& deviceId, const std::string& eventType,
                                const document::StartTransactionData& startData) override;
  bool sendTransactionMessage(const std::string& deviceId, const std::string& text) override;
  bool sendQuitEvent(const std::string& deviceId);
  bool notifyDriverStartFullpageScanner(const std::string& desktopId, const std::string& transactionId,
                                        const std::string& provider, const std::string& host, std::int64_t httpPort,
                                        std::int64_t wsPort, bool autoTrigger);

  // The message to every live driver stream of a workstation, found by the
  // driver's device id or its host name; true when at least one got it.
  bool sendDriverEvent(const std::string& deviceId, const std::string& hostname, const std::string& deviceType,
                       const EventMessage& message);
  bool sendDriverEvent(const std::string& deviceId, const std::string& hostname, const std::string& deviceType,
                       const DriverEvent& event) override;

  // Group pushes.
  void notifyDriversInGroupPayload(const std::string& groupUUID, const EventMessage& message);
  void notifyClientsInGroupWithPayload(const std::string& groupUUID, const std::string& deviceTypeFilter,
                                       const EventMessage& message);
  void notifyClientsInGroup(const std::string& groupUUID, const std::string& eventType);
  void notifyDriversInGroup(const std::string& groupUUID, const std::string& eventType);

  void SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) override;

  // One event stamped now.
  QueuedEventPtr MakeEvent(std::string json) const;

 private:
  EventStreamsDeps deps_;
  const lib::Clock* clock_;
  streamRegistry registry_;
  StreamTicker ticker_;
  std::mutex signal_mu_;
  std::function<void(const std::string&, const std::string&)> signal_;  // guarded by signal_mu_
};

// The JSON text of an event message.
lib::Result<std::string> EncodeEventMessage(const EventMessage& m);

}  // namespace kestova::server
