// The per-desktop queues of MRZ reads that drivers hand over with
// SendMRZData. Each desktop's reads are turned into transactions strictly
// one after another: a worker per desktop takes one read, has the driver
// service create or fill the desktop's transaction, and waits until that
// transaction has ended before it takes the next read.
//
//   server::DriverQueueDeps deps;
//   deps.Store = &store;  deps.Logger = appLog;  deps.Clock = &lib::SystemClock();
//   deps.CreateMRZTransaction = [&](const grpcMetadata& m, const ::MRZDataRequest& r) {
//     return driverService.createMRZTransaction(m, r);
//   };
//   deps.NotifyDesktop = [&](const std::string& id, const std::string& type,
//                            const document::StartTransactionData& d) { return streams.notifyDesktopTransaction(id, type, d); };
//   deps.Save = [&](const TransactionPtr& tx, std::string_view label) { processor.saveTransactionWithRetry(tx, label); };
//   server::DriverQueueManager queue(std::move(deps));
//   if (!queue.EnqueueMRZ(parentId, request, meta)) return RESOURCE_EXHAUSTED "Driver queue full";
//   queue.SignalTransactionDone(tx.DeviceID, tx.ID);    // when a transaction ends
//   queue.Stop();                                      // at server stop
//
// At most 10 reads wait per desktop; the read being processed is not
// counted. A wait ends with a done signal for the transaction the worker
// waits for, at a poll (every 500 ms) that finds the transaction final or
// gone from the store, or after 300 s, when the transaction fails with
// "CONFIRMATION_TIMEOUT" and the desktop's waiting reads are dropped.
//
// A desktop's worker runs on one of the manager's long-lived threads while
// one is idle, else on a thread of its own.
//
// Locks: the manager's lock guards only the table of queues; each queue's
// mutex guards its reads, worker flag, signal slot and current transaction.
// The two are never held together, and no queue mutex is held while the
// store, the driver service, the event streams or the save are called.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "document/document.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "lib/worker_pool.h"
#include "proto/Kestova-Server.pb.h"
#include "server/devicelink/identity.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// One read waiting in a desktop's queue.
struct DriverQueueItem {
  grpcMetadata Meta;            // the driver call's identity values, copied
  ::MRZDataRequest MRZRequest;  // reader id and MRZ lines as received
  lib::Time CreatedAt;          // when the read was queued
};

struct DriverQueueDeps {
  TransactionStore* Store = nullptr;  // required
  logging::Logger* Logger = nullptr;  // the application log; nullptr logs nothing
  const lib::Clock* Clock = nullptr;  // the system clock when null; times the waits
  // Fills the desktop's transaction waiting for MRZ or creates a new one,
  // and starts its processing; required.
  std::function<lib::Status(const grpcMetadata&, const ::MRZDataRequest&)> CreateMRZTransaction;
  // Queues an event for the desktop's stream without waiting; true when
  // queued. Unset: nothing is sent.
  std::function<bool(const std::string& deviceId, const std::string& eventType,
                     const document::StartTransactionData&)>
      NotifyDesktop;
  // Writes the database copy of a transaction that the time-out failed;
  // may be unset.
  std::function<void(const TransactionPtr&, std::string_view label)> Save;
  lib::Duration ConfirmationTimeout = std::chrono::seconds(300);
  lib::Duration PollInterval = std::chrono::milliseconds(500);
};

class DriverQueueManager {
 public:
  static constexpr std::size_t kMaxWaitingReads = 10;

  explicit DriverQueueManager(DriverQueueDeps deps);
  // Stop().
  ~DriverQueueManager();
  DriverQueueManager(const DriverQueueManager&) = delete;
  DriverQueueManager& operator=(const DriverQueueManager&) = delete;

  // Queues a read for the desktop and starts its worker when none runs.
  // False when 10 reads already wait or the manager has stopped.
  bool EnqueueMRZ(const std::string& desktopId, const ::MRZDataRequest& request, const grpcMetadata& meta);
  // Ends the worker's wait when it waits for this transaction, also when
  // it comes while the worker is still making that transaction of its read;
  // any other transaction, or a desktop without a queue, changes nothing.
  void SignalTransactionDone(const std::string& desktopId, const std::string& transactionId);
  // Reads waiting for the desktop (0 without a queue).
  int QueueSize(const std::string& desktopId) const;
  // Ends every wait without failing its transaction, drops the waiting
  // reads and joins the workers; later reads are refused. A second call
  // does nothing.
  void Stop();

 private:
  static constexpr std::size_t kWorkerThreads = 8;
  struct DeviceDriverQueue;
  struct NoticeTask;

  // Null once stopped.
  DeviceDriverQueue* getOrCreateQueue(const std::string& desktopId);
  DeviceDriverQueue* findQueue(const std::string& desktopId) const;
  void runWorker(const std::string& desktopId, DeviceDriverQueue& queue);
  // The id of the transaction to wait for, or "" when there is none.
  std::string processItem(const std::string& desktopId, const DriverQueueItem& item);
  // `wake` ends early at a done signal and at Stop.
  void waitForCompletion(DeviceDriverQueue& queue, const std::string& transactionId, const lib::Context& wake);
  void handleTimeout(DeviceDriverQueue& queue, const std::string& transactionId);
  void startConfirmNotice(const std::string& deviceId);

  DriverQueueDeps deps_;
  const lib::Clock& clock_;
  lib::ContextPtr stopCtx_;   // ends at Stop
  lib::CancelFunc stopFunc_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_; a queue is never removed, so its address stays valid.
  std::unordered_map<std::string, std::unique_ptr<DeviceDriverQueue>> queues_;

  std::mutex noticesMu_;
  std::vector<std::unique_ptr<NoticeTask>> notices_;  // guarded by noticesMu_
  // Long-lived threads for the desktops' workers, so that a read does not
  // wait for a new thread; a worker finding none idle gets a thread of its
  // own. Last, so that it joins before the queues go.
  lib::WorkerPool workers_{kWorkerThreads, "driver-queue"};
};

}  // namespace kestova::server
