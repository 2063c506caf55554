#include "server/devicelink/driver_queue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <utility>

#include "logging/logger.h"
#include "server/transactions/status.h"

namespace kestova::server {

struct DriverQueueManager::DeviceDriverQueue {
  std::mutex mu;
  std::deque<DriverQueueItem> items;  // guarded by mu; at most kMaxWaitingReads
  bool workerActive = false;          // guarded by mu
  // The signal slot: set by SignalTransactionDone for currentTxID; `wake`
  // ends the worker's sleep so that it sees the signal at once.
  bool txDone = false;         // guarded by mu
  lib::CancelFunc wake;        // guarded by mu
  std::string currentTxID;     // guarded by mu
  // A done signal that came while the worker was still turning its read
  // into a transaction, before it knew the transaction's id: the fast flow
  // and the operator can both be done by then.
  std::string earlyDoneTxID;   // guarded by mu
  // The latest worker that has a thread of its own (not one of the pool's);
  // the one that starts the next worker joins it, and Stop joins the last.
  std::thread worker;  // guarded by mu
};

// A "TRANSACTION-CONFIRM" notice on a thread of its own.
struct DriverQueueManager::NoticeTask {
  std::thread thread;
  std::atomic<bool> finished{false};
};

DriverQueueManager::DriverQueueManager(DriverQueueDeps deps)
    : deps_(std::move(deps)), clock_(deps_.Clock != nullptr ? *deps_.Clock : lib::SystemClock()) {
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  stopCtx_ = std::move(ctx);
  stopFunc_ = std::move(cancel);
}

DriverQueueManager::~DriverQueueManager() { Stop(); }

DriverQueueManager::DeviceDriverQueue* DriverQueueManager::getOrCreateQueue(const std::string& desktopId) {
  std::unique_lock lock(mu_);
  if (stopCtx_->Done()) return nullptr;
  auto& slot = queues_[desktopId];
  if (!slot) slot = std::make_unique<DeviceDriverQueue>();
  return slot.get();
}

DriverQueueManager::DeviceDriverQueue* DriverQueueManager::findQueue(const std::string& desktopId) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(desktopId);
  return it == queues_.end() ? nullptr : it->second.get();
}

bool DriverQueueManager::EnqueueMRZ(const std::string& desktopId, const ::MRZDataRequest& request,
                                    const grpcMetadata& meta) {
  logging::Logger* log = deps_.Logger;
  DeviceDriverQueue* q = getOrCreateQueue(desktopId);
  if (q == nullptr) return false;

  std::lock_guard lock(q->mu);
  // Checked under the queue's mutex, so that Stop, which ends the context
  // before it collects the workers, finds every worker started here.
  if (stopCtx_->Done()) return false;
  if (q->items.size() >= kMaxWaitingReads) {
    if (log != nullptr) log->Warnf("DriverQueue: queue full for device %s, dropping MRZ scan", desktopId);
    return false;
  }
  q->items.push_back(DriverQueueItem{meta, request, clock_.Now()});
  if (log != nullptr) {
    log->Infof("DriverQueue: enqueued MRZ for device %s (queue size: %d)", desktopId, q->items.size());
  }
  if (!q->workerActive) {
    // A previous worker has cleared workerActive as its last step under
    // this mutex and never takes it again, so joining it here cannot block
    // for longer than its final log line.
    if (q->worker.joinable()) q->worker.join();
    std::function<void()> work = [this, desktopId, q] { runWorker(desktopId, *q); };
    try {
      if (!workers_.TryPost(work)) q->worker = std::thread(std::move(work));
    } catch (const std::system_error& e) {
      q->items.pop_back();
      if (log != nullptr) log->Errorf("DriverQueue: failed to start worker for device %s: %v", desktopId, e.what());
      return false;
    }
    q->workerActive = true;
  }
  return true;
}

void DriverQueueManager::runWorker(const std::string& desktopId, DeviceDriverQueue& q) {
  logging::Logger* log = deps_.Logger;
  if (log != nullptr) log->Infof("DriverQueue: worker started for device %s", desktopId);
  for (;;) {
    DriverQueueItem item;
    std::size_t remaining = 0;
    std::size_t droppedAtStop = 0;
    bool stopping = false;
    bool taken = false;
    {
      std::lock_guard lock(q.mu);
      stopping = stopCtx_->Done();
      if (stopping) {
        droppedAtStop = q.items.size();
        q.items.clear();
      }
      if (q.items.empty()) {
        // The only place that clears workerActive: a read appended before
        // this step is taken by this worker, one appended after it starts
        // a new worker.
        q.workerActive = false;
        q.currentTxID.clear();
        q.earlyDoneTxID.clear();
        q.txDone = false;
        q.wake = nullptr;
      } else {
        item = std::move(q.items.front());
        q.items.pop_front();
        // No transaction of this read yet: a done signal from now on is
        // kept for the one it makes.
        q.currentTxID.clear();
        q.earlyDoneTxID.clear();
        q.txDone = false;
        remaining = q.items.size();
        taken = true;
      }
    }
    if (stopping) {
      if (log != nullptr) {
        log->Infof("DriverQueue: worker stopped for device %s (server stopping, %d pending items dropped)",
                   desktopId, droppedAtStop);
      }
      return;
    }
    if (!taken) {
      if (log != nullptr) log->Infof("DriverQueue: worker stopped for device %s (queue empty)", desktopId);
      return;
    }
    if (log != nullptr) {
      log->Infof("DriverQueue: processing MRZ for device %s (remaining: %d)", desktopId, remaining);
    }

    std::string txId = processItem(desktopId, item);
    if (txId.empty()) continue;

    // One wake-up context per wait: the done signal ends it, and so does Stop.
    auto [waitCtx, wake] = lib::WithCancel(stopCtx_);
    {
      std::lock_guard lock(q.mu);
      q.currentTxID = txId;
      // A signal left from an earlier transaction must not end this wait;
      // one for this transaction that came before its id was known does.
      q.txDone = q.earlyDoneTxID == txId;
      q.earlyDoneTxID.clear();
      q.wake = std::move(wake);
      if (q.txDone) q.wake();
    }
    waitForCompletion(q, txId, *waitCtx);
  }
}

std::string DriverQueueManager::processItem(const std::string& desktopId, const DriverQueueItem& item) {
  logging::Logger* log = deps_.Logger;
  lib::Status st = deps_.CreateMRZTransaction
                       ? deps_.CreateMRZTransaction(item.Meta, item.MRZRequest)
                       : lib::Status(lib::Error("MRZ transactions are not available"));
  if (!st.ok()) {
    if (log != nullptr) log->Errorf("DriverQueue: failed to create MRZ transaction for device %s: %v", desktopId, st);
    return "";
  }
  TransactionMatch match = deps_.Store->FindByDevice(desktopId, "", false);
  if (!match) {
    if (log != nullptr) log->Errorf("DriverQueue: no transaction found for device %s", desktopId);
    return "";
  }
  return match.id;
}

void DriverQueueManager::waitForCompletion(DeviceDriverQueue& q, const std::string& transactionId,
                                           const lib::Context& wake) {
  logging::Logger* log = deps_.Logger;
  const lib::Time start = clock_.Now();
  const lib::Time deadline = start.Add(deps_.ConfirmationTimeout);
  lib::Time nextTick = start.Add(deps_.PollInterval);
  for (;;) {
    clock_.SleepUntil(std::min(nextTick, deadline), wake);
    if (stopCtx_->Done()) return;  // no time-out handling at server stop
    {
      std::lock_guard lock(q.mu);
      if (q.txDone) {
        q.txDone = false;  // the signal is taken out of the slot
        if (log != nullptr) log->Debugf("DriverQueue: transaction %s signaled done", transactionId);
        return;
      }
    }
    const lib::Time now = clock_.Now();
    // When the timer and the ticker are due together the timer is taken:
    // the time-out handling leaves a transaction that has just ended as it
    // is, but still clears the reads queued behind it.
    if (now >= deadline) {
      if (log != nullptr) {
        log->Warnf("DriverQueue: timeout waiting for transaction %s, marking as FAILED and clearing queue",
                   transactionId);
      }
      handleTimeout(q, transactionId);
      return;
    }
    if (now < nextTick) continue;  // no poll due yet
    // Ticks that fell due while the worker slept are not made up.
    while (nextTick <= now) nextTick = nextTick.Add(deps_.PollInterval);

    TransactionPtr tx = deps_.Store->Get(transactionId);
    if (!tx) {
      if (log != nullptr) log->Debugf("DriverQueue: transaction %s not found, continuing", transactionId);
      return;
    }
    std::string status;
    deps_.Store->Read(tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
    if (IsFinalStatus(status)) {
      if (log != nullptr) {
        log->Debugf("DriverQueue: transaction %s reached terminal state: %s", transactionId, status);
      }
      return;
    }
  }
}

void DriverQueueManager::handleTimeout(DeviceDriverQueue& q, const std::string& transactionId) {
  logging::Logger* log = deps_.Logger;
  TransactionPtr tx = deps_.Store->Get(transactionId);
  std::string deviceId;
  if (tx) {
    deps_.Store->Read(tx, [&](const document::Transaction& t) { deviceId = t.TransactionInfo.DeviceID; });
    const lib::Time now = clock_.Now();
    lib::Status st = deps_.Store->UpdateIfNotStatus(transactionId, FinalStatuses(), [&](document::Transaction& t) {
      t.TransactionInfo.Status = std::string(kStatusFailed);
      t.TransactionInfo.ErrorCode = std::string(kErrorConfirmationTimeout);
      t.TransactionInfo.Error = std::string(kTextConfirmationTimeout);
      t.TransactionInfo.CompletedAt = now;
    });
    if (st.ok()) {
      if (log != nullptr) {
        log->Infof("DriverQueue: transaction %s marked as FAILED due to confirmation timeout", transactionId);
      }
      if (deps_.Save) deps_.Save(tx, "handleTimeout");
    }
  }

  std::size_t dropped = 0;
  {
    std::lock_guard lock(q.mu);
    dropped = q.items.size();
    q.items.clear();
    q.currentTxID.clear();
  }
  if (dropped > 0 && log != nullptr) log->Warnf("DriverQueue: dropped %d pending items due to timeout", dropped);

  if (tx) startConfirmNotice(deviceId);
}

void DriverQueueManager::startConfirmNotice(const std::string& deviceId) {
  if (!deps_.NotifyDesktop) return;
  std::vector<std::unique_ptr<NoticeTask>> done;
  std::lock_guard lock(noticesMu_);
  auto keep = std::partition(notices_.begin(), notices_.end(),
                             [](const std::unique_ptr<NoticeTask>& t) { return !t->finished.load(); });
  for (auto it = keep; it != notices_.end(); ++it) done.push_back(std::move(*it));
  notices_.erase(keep, notices_.end());
  for (auto& t : done) t->thread.join();  // each has already returned from its work

  auto task = std::make_unique<NoticeTask>();
  NoticeTask* raw = task.get();
  try {
    raw->thread = std::thread([this, deviceId, raw] {
      deps_.NotifyDesktop(deviceId, "TRANSACTION-CONFIRM", document::StartTransactionData{});
      raw->finished.store(true);
    });
  } catch (const std::system_error& e) {
    // No thread to spare: send it from here, it does not wait anyway.
    if (deps_.Logger != nullptr) deps_.Logger->Warnf("DriverQueue: failed to start notice task: %v", e.what());
    deps_.NotifyDesktop(deviceId, "TRANSACTION-CONFIRM", document::StartTransactionData{});
    return;
  }
  notices_.push_back(std::move(task));
}

void DriverQueueManager::SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) {
  DeviceDriverQueue* q = findQueue(desktopId);
  if (q == nullptr || transactionId.empty()) return;
  std::lock_guard lock(q->mu);
  if (q->currentTxID.empty()) {
    // The worker is processing a read and does not know its transaction yet.
    if (q->workerActive) q->earlyDoneTxID = transactionId;
    return;
  }
  if (q->currentTxID != transactionId || q->txDone) return;
  q->txDone = true;
  if (q->wake) q->wake();
  if (deps_.Logger != nullptr) deps_.Logger->Debugf("DriverQueue: signaled done for transaction %s", transactionId);
}

int DriverQueueManager::QueueSize(const std::string& desktopId) const {
  DeviceDriverQueue* q = findQueue(desktopId);
  if (q == nullptr) return 0;
  std::lock_guard lock(q->mu);
  return static_cast<int>(q->items.size());
}

void DriverQueueManager::Stop() {
  stopFunc_();
  std::vector<DeviceDriverQueue*> queues;
  {
    std::shared_lock lock(mu_);
    queues.reserve(queues_.size());
    for (auto& [id, q] : queues_) queues.push_back(q.get());
  }
  for (DeviceDriverQueue* q : queues) {
    std::thread worker;
    {
      std::lock_guard lock(q->mu);
      worker = std::move(q->worker);
    }
    if (worker.joinable()) worker.join();
  }
  // Runs nothing new (the context has ended), joins the pool's workers.
  workers_.Stop();
  // The workers may have started notices until they ended.
  std::vector<std::unique_ptr<NoticeTask>> notices;
  {
    std::lock_guard lock(noticesMu_);
    notices.swap(notices_);
  }
  for (auto& t : notices) t->thread.join();
}

}  // namespace kestova::server
