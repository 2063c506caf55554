/*
 * Runs identity-document transactions from the start of a flow to a final status, and tells the
 * desktop, the driver and the database about each change. ProcessTransaction picks a flow by data
 * source and runs it as a background task; the flow ends by marking the transaction failed, ready
 * for confirmation or auto-completed, and an operator's call may complete or cancel it. Status
 * changes go through the shared store with a check of the present status, and the notices and the
 * save follow a change that was accepted. Tasks and desktop events are counted in one wait group,
 * so Stop and the destructor can wait for them. Start works once and has no effect after Stop.
 */
#include "server/transactions/processor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/status.h"
#include "server/transactions/stored.h"

namespace kestova::server {
namespace {
// The layout spells out a sample time, with the year first and milliseconds last.
constexpr std::string_view kLogTimeLayout = "2006-01-02 15:04:05.000";
}  // namespace

// The category must not contain a bar, because filterTransactionLogForClient takes whatever stands
// between the first and second bar as the category. The text may contain bars.
std::string TransactionLogLine(const lib::Time& now, std::string_view category, std::string_view text) {
  return lib::Sprintf("%s | %s | %s", lib::FormatLayout(now.Local(), kLogTimeLayout), category, text);
}

// Takes no lock itself, so it is called from inside a store callback that already has the
// transaction open for change.
void AppendLogLine(document::Transaction& t, std::string line) {
  std::vector<std::string>& log = t.TransactionInfo.Log;
  // Room for ten lines is set aside once, on the first line, so a short log grows without moving
  // its strings.
  if (log.empty()) log.reserve(10);
  log.push_back(std::move(line));
}

namespace {

// Counts the first try too: 2 means one save, one pause and one more save.
constexpr int kSaveAttempts = 2;
// Used when there is no configuration or its limit is zero or negative.
constexpr std::int64_t kDefaultMaxIdleMinutes = 15;

// The data sources that have a flow task, with the flow's name.
struct FlowName {
  std::string_view source;
  std::string_view name;
};
// SetFlow accepts just these sources. The name is used in log messages and has no part in choosing
// the code to run.
constexpr FlowName kFlowNames[] = {
    {"CZ_EDOKLADY", "processEDokladyTransaction"},
    {"MRZ", "processMRZTransaction"},
    {"PL_MOBYWATEL", "processMobywatelTransaction"},
    {"EE_SMARTID", "processSmartIDTransaction"},
    {"FULLPAGE_SCANNER", "processFullpageScannerTransaction"},
};

// The match is exact and case-sensitive. An unknown source gives an empty view, which SetFlow
// turns into an error.
std::string_view FlowNameOf(std::string_view source) {
  for (const FlowName& f : kFlowNames)
    if (f.source == source) return f.name;
  return {};
}

std::string LogLine(const lib::Time& now, std::string_view category, std::string_view text) {
  return TransactionLogLine(now, category, text);
}

// Call it only inside a catch block: it rethrows the exception being handled to learn its type,
// and with none active the bare throw would end the process. The text is returned as a string
// because the exception may be gone afterwards.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The wait group of the processor's tasks, and the queue of desktop events.
// Tasks hold it by shared pointer, so a task that has just counted itself
// out never touches freed memory.
struct TransactionProcessor::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // tasks and queued events; guarded by mu
  // Events go out one after another, in the order they were posted, from
  // the thread that posted the first of them, while there are any.
  std::deque<std::function<void()>> events;  // guarded by mu
  // True from the moment one poster is told to drain until that drain finds the queue empty, so at
  // most one thread sends at a time.
  bool sending = false;                      // guarded by mu

  // Must come before the task is started; otherwise Wait could see zero while a task is about to
  // run.
  void Add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
  // Queues the event; true when the caller must start the sending task.
  bool Post(std::function<void()> fn) {
    // Queueing and counting happen under one lock, so Wait covers an event even before its sending
    // begins.
    std::lock_guard lock(mu);
    events.push_back(std::move(fn));
    ++running;
    // Example: thread A posts first and gets true; B posts while A is sending, gets false and
    // returns at once; A then sends both events, A's before B's.
    if (sending) return false;
    sending = true;
    return true;
  }
  // Sends until the queue is empty.
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        // The empty check and the reset of the flag share the lock with Post. An event posted just
        // before is seen here, and one posted just after finds the flag false and starts a new
        // drain, so none is left behind.
        if (events.empty()) {
          sending = false;
          return;
        }
        fn = std::move(events.front());
        events.pop_front();
      }
      // Runs without the lock, so an event may post another one; that one joins the queue and this
      // same loop sends it. The function must not throw, or Done would be skipped and the flag
      // would stay set.
      fn();
      Done();
    }
  }
};

TransactionProcessor::TransactionProcessor(TransactionProcessorDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.Clock != nullptr ? deps_.Clock : &lib::SystemClock()),
      tasks_(std::make_shared<Tasks>()),
      ctx_(lib::Background()) {
  // MRZ is the one flow present from the start; the other sources are not recognized until SetFlow
  // gives them a body.
  flows_["MRZ"] = {"processMRZTransaction",
                   [](TransactionProcessor& p, const TransactionPtr& tx) { p.processMRZTransaction(tx); }};
}

// Tasks capture this object, so it must outlive them; Halt returns after the last one has counted
// itself out.
TransactionProcessor::~TransactionProcessor() { Halt(); }

// May run more than once, as when Stop is followed by the destructor. It must not be called from
// one of the processor's own tasks, which would then wait for itself.
void TransactionProcessor::Halt() {
  lib::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Set even if Start has not run yet, which makes a later Start return without doing anything.
    stopped_ = true;
    cancel = cancel_;
  }
  // Called after the lock is released, since tasks woken by the cancel take the same lock in
  // stopped(). It is empty when Start was never called.
  if (cancel) cancel();
  tasks_->Wait();
}

void TransactionProcessor::Start(const lib::ContextPtr& parent) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // A null parent is replaced by the background context, so cancelling then comes from Halt
    // alone.
    auto [ctx, cancel] = lib::WithCancel(parent != nullptr ? parent : lib::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  if (deps_.MojeIDRelayPoll) {
    // context() takes the lock itself, so this stands after the block that held it.
    lib::ContextPtr ctx = context();
    // The poll must return once this context is cancelled, because Halt waits for it like any
    // other task.
    Go([this, ctx] { deps_.MojeIDRelayPoll(*this, ctx); });
  }
  if (deps_.Logger != nullptr) deps_.Logger->Infof("TransactionProcessor started");
}

void TransactionProcessor::Stop() {
  Halt();
  if (deps_.Logger != nullptr) deps_.Logger->Infof("TransactionProcessor stopped");
}

void TransactionProcessor::Wait() { tasks_->Wait(); }

// Hands out a shared pointer taken under the lock, so a caller can keep using its context while
// Start swaps in another.
lib::ContextPtr TransactionProcessor::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

// True after Halt, and also when the parent passed to Start has been cancelled without a call to
// Stop.
bool TransactionProcessor::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_ || ctx_->Done();
}

void TransactionProcessor::Go(std::function<void()> fn) {
  // The function sits behind a shared pointer because the work is copied on its way to a thread;
  // the copies then share one function and its captured state.
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  std::shared_ptr<Tasks> tasks = tasks_;
  logging::Logger* log = deps_.Logger;
  // Catches everything: an exception leaving a detached thread would end the process, and one
  // leaving here would skip the Done that follows and make Wait hang.
  auto run = [job, log] {
    try {
      (*job)();
    } catch (...) {
      if (log != nullptr) log->Errorf("TransactionProcessor: task failed: %v", CurrentExceptionText());
    }
  };
  // Counted on the caller's thread before the start, so a Wait that comes right after Go already
  // includes this task.
  tasks->Add();
  std::function<void()> work = [run, tasks] {
    run();
    tasks->Done();
  };
  if (StartTask(work)) return;
  // No thread to be had: do the work on the caller's task rather than lose
  // it; every job here ends without waiting for others.
  work();
}

// Tries the worker pool first and a thread of its own second. The thread is detached, so its end
// is known through the wait group and not by a join. False means the caller still holds the work
// and has to run it.
bool TransactionProcessor::StartTask(std::function<void()>& work) {
  if (workers_.TryPost(work)) return true;
  try {
    // A copy: a thread that cannot start leaves `work` to the caller.
    std::thread(work).detach();
    // The thread has its own copy, so clearing this one lets go of the caller's captures once the
    // job is handed over.
    work = nullptr;
    return true;
  } catch (const std::system_error& e) {
    if (deps_.Logger != nullptr) deps_.Logger->Errorf("TransactionProcessor: cannot start task: %v", e.what());
    return false;
  }
}

// An empty flow removes the entry, the built-in one included. A change affects transactions
// processed later; a flow already running keeps the copy it was started with.
lib::Status TransactionProcessor::SetFlow(const std::string& dataSource, FlowFunc flow) {
  std::string_view name = FlowNameOf(dataSource);
  if (name.empty()) return lib::Errorf("no flow for data source %q", dataSource);
  std::lock_guard lock(mu_);
  if (!flow) {
    flows_.erase(dataSource);
  } else {
    flows_[dataSource] = {std::string(name), std::move(flow)};
  }
  return {};
}

// Returns once the flow has been started, unless no thread could be had, in which case the flow
// has already run on the calling thread.
void TransactionProcessor::ProcessTransaction(const TransactionPtr& tx) {
  if (tx == nullptr) return;
  std::string id, dataset, source;
  bool specimen = false;
  // The fields are copied out so that the logging and the flow lookup below happen outside the
  // store's callback.
  store().Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    dataset = t.TransactionInfo.DatasetUUID;
    source = t.TransactionInfo.DataSourceType;
    specimen = t.TransactionInfo.IsSpecimen;
  });
  logging::Logger* log = deps_.Logger;
  if (log != nullptr) {
    log->Debugf("ProcessTransaction: txID=%s, datasetUUID=%s, isSpecimen=%v, isEdoklady=%v", id, dataset,
                specimen, source == "CZ_EDOKLADY");
  }
  FlowEntry flow;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(source);
    // Copied under the lock, so SetFlow may replace or erase the entry while this flow runs.
    if (it != flows_.end()) flow = it->second;
  }
  // Covers both an unknown source and one whose flow has not been set. The transaction keeps its
  // status.
  if (!flow.body) {
    if (log != nullptr) {
      log->Warnf("ProcessTransaction: transaction %s not recognized (datasetUUID=%s, isSpecimen=%v)", id, dataset,
                 specimen);
    }
    return;
  }
  RunFlow(tx, flow);
}

void TransactionProcessor::RunFlow(const TransactionPtr& tx, const FlowEntry& flow) {
  Go([this, tx, flow] {
    try {
      // A task that gets its turn after a stop leaves the transaction as it was, without failing
      // it.
      if (stopped()) return;
      flow.body(*this, tx);
    } catch (...) {
      std::string what = CurrentExceptionText();
      if (deps_.Logger != nullptr) deps_.Logger->Errorf("PANIC in %s: %v", flow.name, what);
      try {
        // Without this a flow that threw would leave its transaction open. If the flow had already
        // reached a final status, the mark is refused and that status stays.
        markTransactionFailure(tx, kErrorProcessorPanic, lib::Sprintf(kTextProcessorPanic, what));
      } catch (...) {
        if (deps_.Logger != nullptr) {
          deps_.Logger->Errorf("PANIC in %s: failing the transaction failed: %v", flow.name,
                               CurrentExceptionText());
        }
      }
    }
  });
}

// The queued function captures the notifier and logger, not this object. The calling thread may
// also send events that others post meanwhile.
void TransactionProcessor::SendDesktopEventAsync(const std::string& deviceId, std::string eventType) {
  if (deps_.Notifier == nullptr) return;
  TransactionNotifier* notifier = deps_.Notifier;
  logging::Logger* log = deps_.Logger;
  // Swallows its own exceptions because Drain relies on each event returning normally.
  bool start = tasks_->Post([notifier, log, deviceId, eventType = std::move(eventType)] {
    try {
      notifier->notifyDesktopTransaction(deviceId, eventType, document::StartTransactionData{});
    } catch (...) {
      if (log != nullptr) log->Errorf("TransactionProcessor: sending %s failed: %v", eventType, CurrentExceptionText());
    }
  });
  // No other send running: this thread sends (the notifier only queues the
  // event for the desktop's stream), and with it whatever is posted while it
  // does. A hand-over to another thread would cost the desktop a wake-up.
  if (start) tasks_->Drain();
}

// No configuration, an empty UUID and a failed lookup all give nullopt, and the callers treat the
// three alike by sending nothing.
std::optional<tConfigGroup> TransactionProcessor::FindGroup(std::string_view uuid) const {
  if (deps_.Config == nullptr || uuid.empty()) return std::nullopt;
  auto group = deps_.Config->getGroupByUUID(uuid);
  if (!group.ok()) return std::nullopt;
  return std::move(*group);
}

void TransactionProcessor::addTransactionLog(const TransactionPtr& tx, std::string_view category,
                                             std::string_view text) {
  if (tx == nullptr) return;
  // The line is made before the store is entered, so its time is that of the call and not of any
  // wait for access.
  std::string line = LogLine(clock_->Now(), category, text);
  // Has no status condition, so lines can still be added after the transaction is final.
  store().Mutate(tx, [&](document::Transaction& t) { AppendLogLine(t, std::move(line)); });
}

// Returns true just for the call that made the change. A transaction that is already final is left
// alone and gets no second set of notices, so a time-out and a crashing flow may both call this.
bool TransactionProcessor::markTransactionFailure(const TransactionPtr& tx, std::string_view code,
                                                  std::string_view text) {
  if (tx == nullptr) return false;
  std::string id;
  store().Read(tx, [&](const document::Transaction& t) { id = t.TransactionInfo.ID; });
  const lib::Time now = clock_->Now();
  std::string line = LogLine(now, kLogFailure, lib::Sprintf("Transaction failed: %s (code: %s)", text, code));
  document::TransactionInfo info;
  lib::Status st = store().UpdateIfNotStatus(id, FinalStatuses(), [&](document::Transaction& t) {
    AppendLogLine(t, std::move(line));
    t.TransactionInfo.Status = std::string(kStatusFailed);
    t.TransactionInfo.ErrorCode = std::string(code);
    t.TransactionInfo.Error = std::string(text);
    t.TransactionInfo.CompletedAt = now;
    // Copied inside the update, so the notices below describe the state at the moment of the
    // change even if the record changes again.
    info = t.TransactionInfo;
  });
  if (!st.ok()) {
    if (deps_.Logger != nullptr) {
      deps_.Logger->Debugf("markTransactionFailure: transaction %s left unchanged (%s): %v", id, code, st.error());
    }
    return false;
  }
  // Comes before notifyTransactionCompleted, which looks the transaction up by this ID to add its
  // log line.
  store().Set(id, tx);
  notifyTransactionCompleted(&info);
  SendDesktopEventAsync(info.DeviceID, "TRANSACTION-CONFIRM");
  addTransactionLog(tx, kLogNotify, lib::Sprintf("Sent TRANSACTION-CONFIRM to device %s", info.DeviceID));
  notifyExportIfEnabled(tx, kStatusFailed);
  // The waiters are signalled last, after the confirm and export events have been posted.
  if (deps_.Notifier != nullptr) deps_.Notifier->SignalTransactionDone(info.DeviceID, id);
  return true;
}

// The hook decides between two outcomes: complete at once, or stop in the confirm status and wait
// for the operator. An empty saveAs skips the save in both cases.
bool TransactionProcessor::markTransactionReadyForConfirmation(const TransactionPtr& tx, std::string_view saveAs) {
  if (tx == nullptr) return false;
  if (deps_.CanAutoProcessTransaction && deps_.CanAutoProcessTransaction(*this, tx))
    return autoCompleteTransaction(tx, saveAs);
  std::string id;
  store().Read(tx, [&](const document::Transaction& t) { id = t.TransactionInfo.ID; });
  const lib::Time now = clock_->Now();
  std::string deviceId;
  lib::Status st = store().UpdateIfNotStatus(id, FinalStatuses(), [&](document::Transaction& t) {
    t.TransactionInfo.Status = std::string(kStatusConfirm);
    // Marks the end of the flow's own work; a later completion or cancellation by the client
    // overwrites it.
    t.TransactionInfo.CompletedAt = now;
    deviceId = t.TransactionInfo.DeviceID;
    AppendLogLine(t, LogLine(now, kLogNotify, lib::Sprintf("Sent TRANSACTION-CONFIRM to device %s", deviceId)));
  });
  if (!st.ok()) {
    if (deps_.Logger != nullptr)
      deps_.Logger->Debugf("markTransactionReadyForConfirmation: transaction %s left unchanged: %v", id, st.error());
    return false;
  }
  // Saved before the desktop is asked to confirm. Since the operator cannot answer a question not
  // yet sent, this copy normally precedes the one saved on their decision.
  if (!saveAs.empty()) saveTransactionWithRetry(tx, saveAs);
  SendDesktopEventAsync(deviceId, "TRANSACTION-CONFIRM");
  return true;
}

bool TransactionProcessor::autoCompleteTransaction(const TransactionPtr& tx, std::string_view saveAs) {
  if (tx == nullptr) return false;
  std::string id;
  store().Read(tx, [&](const document::Transaction& t) { id = t.TransactionInfo.ID; });
  const lib::Time now = clock_->Now();
  std::int64_t score = 0;
  std::string overall;
  document::TransactionInfo info;
  lib::Status st = store().UpdateIfNotStatus(id, FinalStatuses(), [&](document::Transaction& t) {
    // Validation results are optional. Without them the transaction still completes, with a score
    // of 0 and an empty status in its log lines.
    if (const auto& vr = t.Document.ValidationResults) {
      score = vr->TrustScore.Score;
      overall = vr->OverallStatus;
    }
    AppendLogLine(t, LogLine(now, kLogAutoprocess,
                             lib::Sprintf("AutoProcess triggered, TrustScore=%d, automatically completing transaction",
                                          score)));
    t.TransactionInfo.Status = std::string(kStatusCompleted);
    t.TransactionInfo.CompletedAt = now;
    t.TransactionInfo.LastUsage = now;
    info = t.TransactionInfo;
  });
  if (!st.ok()) {
    if (deps_.Logger != nullptr)
      deps_.Logger->Debugf("autoCompleteTransaction: transaction %s left unchanged: %v", id, st.error());
    return false;
  }
  store().Set(id, tx);
  notifyTransactionCompleted(&info);
  addTransactionLog(tx, kLogComplete,
                    lib::Sprintf("Transaction auto-completed (TrustScore=%d, Status=%s)", score, overall));
  // The copy holds every line above, and is stored before the desktop is
  // told to export.
  if (!saveAs.empty()) saveTransactionWithRetry(tx, saveAs);
  SendDesktopEventAsync(info.DeviceID, "TRANSACTION-EXPORT");
  if (deps_.Notifier != nullptr) deps_.Notifier->SignalTransactionDone(info.DeviceID, id);
  return true;
}

// Clears the QR code from the group's displays. It works from a copy of the transaction's data,
// and a missing group or a group with no QR display ends it quietly.
void TransactionProcessor::notifyTransactionCompleted(const document::TransactionInfo* info) {
  if (info == nullptr || info->GroupUUID.empty()) return;
  std::optional<tConfigGroup> group = FindGroup(info->GroupUUID);
  if (!group) return;
  const tConfigPeripherals& p = group->peripherals;
  std::vector<std::string> targets;
  // One event serves every chosen display: with Signotec and Wacom switched on, the targets are
  // "signotec" and "wacom".
  if (p.showQrOnSignotec) targets.emplace_back("signotec");
  if (p.showQrOnEInk) targets.emplace_back("eink");
  if (p.showQrOnWacom) targets.emplace_back("wacom");
  if (targets.empty()) return;
  DriverEvent event;
  event.Message = "QR-CLEAR";
  event.Targets = targets;
  event.SignotecBacklightOffAfter = p.signotecBacklightOffAfter;
  event.WacomBacklightOffAfter = p.wacomBacklightOffAfter;
  TransactionPtr stored = store().Get(info->ID);
  bool sent = deps_.Notifier != nullptr &&
              deps_.Notifier->sendDriverEvent(info->DeviceID, info->DeviceHostname, info->DeviceType, event);
  // The clear is sent even when the store no longer has the transaction; there is then just no
  // record to log it in.
  if (stored == nullptr) return;
  if (sent) {
    addTransactionLog(stored, kLogNotify, lib::Sprintf("Sent CLEAR to driver (targets: %s)", lib::FormatList(targets)));
  } else {
    addTransactionLog(stored, kLogWarning, "Failed to send CLEAR to driver");
  }
}

// The status comes from the caller and selects the group's switch. Failed and canceled have one
// each; another status, such as completed, leaves the switch off and sends nothing.
void TransactionProcessor::notifyExportIfEnabled(const TransactionPtr& tx, std::string_view status) {
  if (tx == nullptr) return;
  std::string groupUUID, deviceId;
  store().Read(tx, [&](const document::Transaction& t) {
    groupUUID = t.TransactionInfo.GroupUUID;
    deviceId = t.TransactionInfo.DeviceID;
  });
  if (groupUUID.empty()) return;
  std::optional<tConfigGroup> group = FindGroup(groupUUID);
  if (!group) return;
  bool enabled = false;
  if (status == kStatusFailed) {
    enabled = group->exportFailedTransactions;
  } else if (status == kStatusCanceled) {
    enabled = group->exportCancelledTransactions;
  }
  if (!enabled) return;
  SendDesktopEventAsync(deviceId, "TRANSACTION-EXPORT");
  addTransactionLog(tx, kLogNotify, lib::Sprintf("Sent TRANSACTION-EXPORT to device (status: %s)", status));
}

// Finding and changing are two separate steps, so the update checks the status again. If a
// time-out fails the transaction in between, the update is refused and an empty decision comes
// back, the same as when nothing was found.
ClientDecision TransactionProcessor::completeTransactionByClient(const std::string& deviceId,
                                                                const std::string& hostname) {
  TransactionMatch m = store().FindByDeviceInStates(deviceId, hostname, {std::string(kStatusConfirm)});
  if (!m) return {};
  const lib::Time now = clock_->Now();
  document::TransactionInfo info;
  lib::Status changed = store().UpdateIfStatus(m.id, kStatusConfirm, [&](document::Transaction& t) {
    AppendLogLine(t, LogLine(now, kLogComplete,
                             lib::Sprintf("Transaction completed by client %s (hostname: %s)", deviceId, hostname)));
    t.TransactionInfo.Status = std::string(kStatusCompleted);
    t.TransactionInfo.CompletedAt = now;
    t.TransactionInfo.LastUsage = now;
    info = t.TransactionInfo;
  });
  if (!changed.ok()) return {};
  // Pushes never wait, so the export notice is queued here; the desktop
  // fetches the export once it reads it.
  if (deps_.Notifier != nullptr) deps_.Notifier->notifyDesktopTransaction(deviceId, "TRANSACTION-EXPORT", {});
  notifyTransactionCompleted(&info);
  // The flow stored the record when it reached "CONFIRM"; the copy follows
  // the operator's decision.
  saveTransactionWithRetry(m.tx, "CompleteTransaction");
  if (deps_.Notifier != nullptr) deps_.Notifier->SignalTransactionDone(deviceId, m.id);
  return {ClientDecision::Outcome::kDone, m.id, {}};
}

ClientDecision TransactionProcessor::cancelTransactionByClient(const std::string& deviceId,
                                                              const std::string& hostname) {
  // Only the newest transaction counts: when that one is final, an older
  // open one stays as it is.
  TransactionMatch m = store().FindByDevice(deviceId, hostname, /*skipFinal=*/false);
  if (!m) return {};
  const lib::Time now = clock_->Now();
  document::TransactionInfo info;
  lib::Status changed = store().UpdateIfNotStatus(m.id, FinalStatuses(), [&](document::Transaction& t) {
    AppendLogLine(t, LogLine(now, "CANCEL",
                             lib::Sprintf("Transaction canceled by client %s (hostname: %s)", deviceId, hostname)));
    t.TransactionInfo.Status = std::string(kStatusCanceled);
    t.TransactionInfo.Error = std::string(kTextCanceledByClient);
    t.TransactionInfo.ErrorCode = std::string(kErrorCanceled);
    t.TransactionInfo.CompletedAt = now;
    t.TransactionInfo.LastUsage = now;
    info = t.TransactionInfo;
  });
  if (!changed.ok()) {
    ClientDecision final{ClientDecision::Outcome::kAlreadyFinal, m.id, {}};
    // Read after the refused update, so the client learns which final status stood in its way.
    store().Read(m.tx, [&](const document::Transaction& t) { final.status = t.TransactionInfo.Status; });
    return final;
  }
  DriverEvent cancel;
  cancel.Message = "TRANSACTION-CANCEL";
  cancel.TransactionID = info.ID;
  if (deps_.Notifier != nullptr &&
      deps_.Notifier->sendDriverEvent(info.DeviceID, info.DeviceHostname, info.DeviceType, cancel)) {
    addTransactionLog(m.tx, kLogNotify, "Sent TRANSACTION-CANCEL to driver");
  }
  // Stands before the save so that the export line is part of the stored copy.
  notifyExportIfEnabled(m.tx, kStatusCanceled);
  saveTransactionWithRetry(m.tx, "CancelTransaction");
  if (deps_.Notifier != nullptr) deps_.Notifier->SignalTransactionDone(deviceId, m.id);
  return {ClientDecision::Outcome::kDone, m.id, {}};
}

// A transaction without a last-usage time does not expire. The limit is read under the
// configuration's lock on each call, so a changed setting applies from the next check.
bool TransactionProcessor::isTransactionExpired(const TransactionPtr& tx) const {
  if (tx == nullptr) return false;
  std::optional<lib::Time> last;
  store().Read(tx, [&](const document::Transaction& t) { last = t.TransactionInfo.LastUsage; });
  if (!last) return false;
  std::int64_t minutes = 0;
  if (deps_.Config != nullptr) {
    std::shared_lock lock(deps_.Config->lock);
    minutes = deps_.Config->transactionMaxIdleTime;
  }
  if (minutes <= 0) minutes = kDefaultMaxIdleMinutes;
  // Strictly more than the limit: with 15 minutes, a transaction idle for exactly 15 minutes is
  // still alive, and one a moment older is expired.
  return clock_->Now().Sub(*last) > std::chrono::minutes(minutes);
}

// The context name is a label for the log messages. With saving switched off the result is true,
// since nothing failed; false means that no copy was written.
bool TransactionProcessor::saveTransactionWithRetry(const TransactionPtr& tx, std::string_view contextName) {
  bool enabled = false;
  if (deps_.Config != nullptr) {
    std::shared_lock lock(deps_.Config->lock);
    enabled = deps_.Config->saveTransactions;
  }
  if (!enabled) return true;
  if (tx == nullptr) return false;
  logging::Logger* log = deps_.Logger;

  // Saves of one transaction come from several tasks (the flow, the
  // operator's calls, the queue's time-out). Taking the copy and writing it
  // in one step under one lock makes the last save write the newest state,
  // so a slow earlier save cannot put an older status back.
  std::lock_guard saving(save_mu_);
  document::Transaction copy = store().Snapshot(tx);
  const std::string id = copy.TransactionInfo.ID;
  // Strips the copy alone; the transaction in the store keeps its data for further use.
  RemoveSecretRawData(copy.Document);
  auto json = copy.ToJSONIndent();
  if (!json.ok()) {
    if (log != nullptr)
      log->Errorf("[%s] Failed to serialize transaction %s to JSON: %v", contextName, id, json.error());
    // A serialization failure is not retried, as the same copy would be converted again, and it
    // leaves the transaction's status alone, unlike a failed write.
    addTransactionLog(tx, kLogDBSaveFailed, lib::Sprintf("JSON serialization failed: %v", json.error()));
    return false;
  }

  lib::Status last;
  for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
    // A missing database counts as a failed attempt and takes the same path, pause included,
    // ending with the transaction marked failed.
    lib::Status st = deps_.DB != nullptr ? TransactionSave(*deps_.DB, id, *json, *clock_)
                                         : lib::Status(ErrDatabaseNotAvailable());
    if (st.ok()) {
      if (attempt > 1 && log != nullptr) {
        log->Infof("[%s] Transaction %s saved to DB on attempt %d/%d", contextName, id, attempt, kSaveAttempts);
      }
      // Added after the snapshot was taken, so this line is in the live log but not in the copy
      // just written.
      addTransactionLog(tx, kLogDBSave, "Transaction saved to database");
      return true;
    }
    if (log != nullptr) {
      log->Warnf("[%s] Failed to save transaction %s to DB (attempt %d/%d): %v", contextName, id, attempt,
                 kSaveAttempts, st.error());
    }
    last = st;
    // A stop cuts the pause short; the second attempt is still made, so a
    // stopping server does not drop the copy.
    if (attempt < kSaveAttempts) clock_->SleepFor(deps_.SaveRetryDelay, *context());
  }
  if (log != nullptr) {
    log->Errorf("[%s] CRITICAL: Failed to save transaction %s to DB after %d attempts: %v", contextName, id,
                kSaveAttempts, last.error());
  }
  addTransactionLog(tx, kLogDBSaveFailed, lib::Sprintf("Failed after %d attempts: %v", kSaveAttempts, last.error()));
  markTransactionAsFailed(tx, lib::Sprintf(kTextDBSave, kSaveAttempts, last.error()));
  return false;
}

// Unlike markTransactionFailure it overrides any status, so a completed transaction whose save
// failed becomes failed. It does not save again: its caller still holds the save lock, and the
// database has just refused.
void TransactionProcessor::markTransactionAsFailed(const TransactionPtr& tx, std::string_view text) {
  if (tx == nullptr) return;
  std::string id;
  store().Mutate(tx, [&](document::Transaction& t) {
    t.TransactionInfo.Status = std::string(kStatusFailed);
    t.TransactionInfo.ErrorCode = std::string(kErrorDBSave);
    t.TransactionInfo.Error = std::string(text);
    id = t.TransactionInfo.ID;
  });
  store().Set(id, tx);
  addTransactionLog(tx, kLogStatusChange, lib::Sprintf("Transaction marked as FAILED: %s", text));
  if (deps_.Logger != nullptr) deps_.Logger->Errorf("Transaction %s marked as FAILED: %s", id, text);
}

// Blocks the calling task until the tick asks to stop, the processor stops or the transaction
// leaves the store. With FinalAndExpiry set, a final status or an expiry ends it too.
void TransactionProcessor::runPollingFrame(const TransactionPtr& tx, const PollingFrame& frame,
                                           const std::function<PollAction(const TransactionPtr& stored)>& tick) {
  if (tx == nullptr) return;
  std::string id;
  store().Read(tx, [&](const document::Transaction& t) { id = t.TransactionInfo.ID; });
  // A zero or negative tick falls back to two seconds, which keeps the loop from spinning.
  const lib::Duration interval = frame.Tick > lib::Duration::zero() ? frame.Tick : std::chrono::seconds(2);
  lib::ContextPtr ctx = context();
  // The first tick comes one full interval after the call, not at once.
  lib::Time next = clock_->Now().Add(interval);
  for (;;) {
    if (!clock_->SleepUntil(next, *ctx) || stopped()) return;
    // Looked up anew each round, so the tick works on the record now held under the ID, and a
    // removed transaction ends the polling.
    TransactionPtr stored = store().Get(id);
    if (stored == nullptr) return;
    if (frame.FinalAndExpiry) {
      document::TransactionInfo info;
      store().Read(stored, [&](const document::Transaction& t) { info = t.TransactionInfo; });
      // Another task or the operator may have finished the transaction since the last round; the
      // tick is then skipped.
      if (IsFinalStatus(info.Status)) {
        notifyTransactionCompleted(&info);
        return;
      }
      if (isTransactionExpired(stored)) {
        if (!info.DeviceID.empty() && !frame.ExpiryText.empty() && deps_.Notifier != nullptr)
          deps_.Notifier->sendTransactionMessage(info.DeviceID, frame.ExpiryText);
        const lib::Time now = clock_->Now();
        // Renewing the last usage makes the expiry check false again, so another poller of this
        // transaction does not report the same expiry. The failure below is still recorded.
        store().Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
        markTransactionFailure(stored, kErrorTimeout, kTextTransactionExpired);
        // Read again because the earlier copy predates the failure and still holds the old status.
        store().Read(stored, [&](const document::Transaction& t) { info = t.TransactionInfo; });
        notifyTransactionCompleted(&info);
        return;
      }
    }
    if (tick(stored) == PollAction::kStop) return;
    // A tick that took longer than the interval is followed by the next one
    // at once; missed ticks are not made up.
    const lib::Time now = clock_->Now();
    next = next.Add(interval);
    // Example with a 2-second interval and a tick due at second 10: if it ends at 11, the next
    // stays at 12; if it ends at 17, the next moves from 12 to 17 and runs at once, without making
    // up for 12, 14 and 16.
    if (next < now) next = now;
  }
}

// Keeps the lines whose category is listed for clients, whole and in their order. The input is not
// changed.
std::vector<std::string> filterTransactionLogForClient(const std::vector<std::string>& lines) {
  if (lines.empty()) return lines;
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    std::string_view s = line;
    std::size_t first = s.find('|');
    // A line without a bar has no category to judge, so it is withheld.
    if (first == std::string_view::npos) continue;
    std::string_view rest = s.substr(first + 1);
    // For "time | CANCEL | a|b" the rest is " CANCEL | a|b", and the part before its first bar
    // trims to "CANCEL". With no second bar, the whole rest is taken as the category.
    std::string_view category = lib::TrimSpace(rest.substr(0, rest.find('|')));
    for (std::string_view c : ClientLogCategories()) {
      if (c == category) {
        kept.push_back(line);
        // Stops at the first match, so a line is kept once even if the list named its category
        // twice.
        break;
      }
    }
  }
  return kept;
}

}  // namespace kestova::server
