/*
 * Runs document scans in two modes and hands data, errors and operator messages to the hooks. A
 * one-shot scan runs in runScan on the caller's thread, with its cancel function in active_ under
 * scanMu_. The permanent session has its own thread, where permanentSessionLoop repeats runSession
 * and eventLoop until ApplyConfig or Stop ends it; its state is guarded by mu_. While that session
 * is on, one-shot requests are dropped. Neither mutex may be held while waiting for a scan or loop
 * to end, because their last steps take it.
 */
#include "driver/acuant_manager.h"

#include <thread>

#include "driver/devices/manager.h"
#include "driver/driver.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Starts from Background and not from the scan's context, so that a session can still be deleted
// after its scan was cancelled or ran out of time.
lib::ContextPtr DeadlineFromNow(lib::Duration d, lib::CancelFunc* cancel) {
  auto [ctx, c] = lib::WithTimeout(lib::Background(), d);
  *cancel = c;
  return ctx;
}

}  // namespace

// The first match wins, so the order counts: "waiting for document" is also the start of "waiting
// for document removal", which must be tested before it. Inner texts match too: "waiting for back
// side insertion: waiting for document insertion: operation timed out" gives the insertion message
// through its second part. A text that matches nothing, such as "failed to get document", gets the
// general message.
std::string getFullpageScannerUserErrorMessage(const std::string& e) {
  if (Contains(e, "failed to create session") || Contains(e, "failed to connect WebSocket"))
    return "Chyba: Nepodařilo se připojit ke skeneru dokumentů";
  if (Contains(e, "platform not ready")) return "Chyba: Skener dokumentů není připraven";
  if (Contains(e, "waiting for document removal")) return "Chyba: Vypršel časový limit pro vyjmutí dokladu";
  if (Contains(e, "waiting for document")) return "Chyba: Vypršel časový limit pro vložení dokladu";
  if (Contains(e, "failed to trigger document")) return "Chyba: Nepodařilo se spustit snímání dokladu";
  if (Contains(e, "document scan failed")) return "Chyba: Snímání dokladu selhalo";
  if (Contains(e, "unsupported fullpage scanner provider")) return "Chyba: Nepodporovaný typ skeneru";
  return "Chyba skeneru dokumentů";
}

// One started session loop: its own client and signals, which stay its own
// after ApplyConfig has replaced the manager's.
struct AcuantScanManager::LoopState {
  // stopLocked closes this client's WebSocket from another thread to wake the loop.
  std::shared_ptr<AcuantClient> client;
  lib::ContextPtr stop;  // stopChan: ends once
  lib::CancelFunc closeStop;
  // Ended by the loop as its last step, so whoever sees it done can join task without a real wait.
  lib::ContextPtr done;  // eventLoopDone
  lib::CancelFunc closeDone;
  // Must be joined before the state goes away, since destroying a joinable std::thread ends the
  // program; loop_ and oldLoops_ keep the state until then.
  std::thread task;
};

AcuantScanManager::AcuantScanManager(AcuantManagerHooks hooks, AcuantManagerSettings settings)
    : hooks_(std::move(hooks)), settings_(settings) {
  // One clock for both the retry pauses here and the time-outs of the client's waits.
  settings_.Client.Clock = settings_.Clock;
  hooks_.Log->Debug("AcuantManager: initialized");
}

// Ends the permanent session, then the one-shot scan, and joins the loop threads last, because all
// of them use this object.
AcuantScanManager::~AcuantScanManager() {
  Stop();
  // A scan still running is cancelled and waited for.
  for (;;) {
    lib::ContextPtr done;
    {
      std::lock_guard g(scanMu_);
      if (!active_.cancel) break;
      done = active_.done;
    }
    CancelFullpageScanner("");
    if (done) done->Wait();
  }
  std::unique_lock l(mu_);
  // The states are moved out and the lock released before the joins: a loop that is still cleaning
  // up takes mu_ and could otherwise never finish.
  std::vector<std::shared_ptr<LoopState>> loops = std::move(oldLoops_);
  if (loop_) loops.push_back(std::move(loop_));
  l.unlock();
  for (auto& st : loops)
    if (st->task.joinable()) st->task.join();
}

void AcuantScanManager::status(const std::string& text) {
  if (hooks_.SendStatus) hooks_.SendStatus(text);
}

// ---- one-shot scans

bool AcuantScanManager::CancelFullpageScanner(const std::string& transactionID) {
  // scanMu_ is held to the end, so that report in runScan sees either no cancellation or a
  // complete one.
  std::lock_guard g(scanMu_);
  // An empty transactionID matches whichever scan is active; any other must match exactly. An
  // empty cancel function means that there is nothing to cancel, which also makes a second call
  // return false.
  if (!active_.cancel || (!transactionID.empty() && transactionID != active_.transactionID)) return false;
  hooks_.Log->Info("Acuant: canceling fullpage scanner operation", "transactionID", active_.transactionID);
  if (active_.client) {
    hooks_.Log->Debug("Acuant: closing WebSocket before context cancel");
    // Closed before the context ends so that the close frame can go out: the context's own hook
    // shuts the socket down without one. A blocked wait then returns "WebSocket is closing".
    active_.client->CloseWebSocket();
    active_.client.reset();
  }
  active_.cancel();
  // An empty cancel marks the slot as free for the next scan.
  active_.cancel = nullptr;
  active_.transactionID.clear();
  return true;
}

// Returns only after the scan has ended and its session has been cleaned up, so the calling thread
// is busy for the whole scan.
void AcuantScanManager::handleStartFullpageScanner(const ScanRequest& req) {
  hooks_.Log->Info("Acuant: starting fullpage scanner scan", "transactionID", req.TransactionID, "provider", req.Provider,
                   "autoTrigger", req.AutoTrigger);
  if (req.Provider != kAcuantProvider) {
    sendFullpageScannerError(req.TransactionID, req.Provider,
                             lib::Sprintf("unsupported fullpage scanner provider: %s", req.Provider));
    return;
  }
  hooks_.Log->Debug("Acuant: checking if auto-trigger is active", "acuantManagerNil", false);
  // The permanent session already holds the scanner. The request is dropped with a log line only;
  // neither the operator nor the server gets an error.
  if (IsAutoTriggerActive()) {
    hooks_.Log->Info("Acuant: ignoring START-FULLPAGE-SCANNER - auto-trigger mode is active");
    return;
  }
  hooks_.Log->Debug("Acuant: auto-trigger check passed, creating client", "host", req.Host, "httpPort", req.HTTPPort,
                    "wsPort", req.WSPort);
  auto client = std::make_shared<AcuantClient>(req.Host, req.HTTPPort, req.WSPort, hooks_.Log, settings_.Client);
  // The time limit starts here, so time spent waiting for an earlier scan counts against it.
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), settings_.ScanTimeout);
  // Independent of ctx: it ends only when this scan has cleaned up, not when it is cancelled.
  auto [done, markDone] = lib::WithCancel(lib::Background());
  // A scan that still runs is cancelled, and its clean-up (the DELETE of its
  // session) is over before this scan opens its own session.
  for (;;) {
    lib::ContextPtr earlier;
    {
      std::lock_guard g(scanMu_);
      // The test and the claim share one lock, so two callers cannot both take the slot. After a
      // wait the loop tests again, since a third caller may have come first.
      if (!active_.cancel) {
        active_ = {req.TransactionID, cancel, client, done};
        break;
      }
      earlier = active_.done;
    }
    hooks_.Log->Info("Acuant: cancelling the earlier fullpage scan before a new one");
    // Called without scanMu_, which CancelFullpageScanner takes itself. The wait after it needs
    // the lock free as well, because the ending scan takes it to report and to leave its slot.
    CancelFullpageScanner("");
    if (earlier) earlier->Wait();
  }

  runScan(req, *client, ctx);

  {
    std::lock_guard g(scanMu_);
    // Clears the slot only if it is still this scan's. The comparison of done covers a later scan
    // that came with the same transactionID.
    if (active_.cancel && active_.transactionID == req.TransactionID && active_.done == done) active_ = {};
  }
  cancel();
  // Comes last, so that a waiting scan starts only after this one's DELETE and the release of its
  // slot.
  markDone();
}

// Takes one document from session to data, in order: create, connect, wait until ready, set
// auto-trigger, wait for insertion, trigger, wait for completion, fetch and send. A flip adds
// removal and a second insertion. The prefixes given to report are what
// getFullpageScannerUserErrorMessage searches for.
void AcuantScanManager::runScan(const ScanRequest& req, AcuantClient& client, const lib::ContextPtr& ctx) {
  logging::Logger* log = hooks_.Log;
  // Only ErrCanceled counts as a cancellation here. If ScanTimeout ends the context, the failure
  // is still reported.
  auto report = [&](const std::string& text) {
    // A cancellation that lands between two steps leaves the next wait with
    // a closed WebSocket ("WebSocket not connected"): the scan ends as the
    // cancellation it is, not as a failure told to the operator. The cancel
    // closes the WebSocket and cancels the context under scanMu_, so once
    // the lock is ours both have happened.
    bool cancelled = false;
    {
      std::lock_guard g(scanMu_);
      cancelled = lib::Is(ctx->Err(), lib::ErrCanceled());
    }
    if (cancelled) {
      log->Info("Acuant: fullpage scanner operation cancelled", "transactionID", req.TransactionID);
      return;
    }
    sendFullpageScannerError(req.TransactionID, req.Provider, text);
  };
  log->Debug("Acuant: calling CreateSession...");
  auto session = client.CreateSession(ctx);
  if (!session.ok()) {
    report(lib::Sprintf("failed to create session: %v", session.error()));
    return;
  }
  log->Info("Acuant: session created", "guid", session->GUID);
  // Gives the DELETE its own DeleteTimeout, as ctx may already have ended. The failure text comes
  // from the caller, which knows at what stage the session is dropped.
  auto deleteSession = [&](const char* failure) {
    lib::CancelFunc c;
    lib::ContextPtr dctx = DeadlineFromNow(settings_.DeleteTimeout, &c);
    lib::Status st = client.DeleteSession(dctx, session->GUID);
    c();
    if (!st.ok()) log->Warn(failure, "error", st.message());
    return st;
  };
  // The Cleanup object does not exist yet at this point, so this branch has to delete the session
  // itself.
  if (lib::Status st = client.ConnectWebSocket(); !st.ok()) {
    (void)deleteSession("Acuant: failed to delete session after WebSocket error");
    report(lib::Sprintf("failed to connect WebSocket: %v", st.error()));
    return;
  }

  // Only picks the log line of the clean-up; the session is deleted either way.
  bool completed = false;
  // The session is deleted on every way out, so that a later scan finds the
  // scanner free.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (completed) {
      log->Debug("Acuant: cleanup after normal completion - deleting session");
    } else {
      log->Debug("Acuant: cleanup after failure or cancellation - deleting session");
    }
    if (deleteSession("Acuant: failed to delete session").ok()) log->Debug("Acuant: session deleted successfully");
    client.CloseWebSocket();
    log->Debug("Acuant: cleanup complete");
  }};

  if (lib::Status st = client.WaitForPlatformReady(ctx, settings_.PlatformReadyTimeout); !st.ok()) {
    report(lib::Sprintf("platform not ready: %v", st.error()));
    return;
  }
  log->Info("Acuant: platform ready");
  // A failure here is only logged, because the scan is triggered explicitly further down.
  if (lib::Status st = client.SetAutoTrigger(ctx, session->GUID, req.AutoTrigger); !st.ok()) {
    log->Warn("Acuant: failed to set auto-trigger", "error", st.message(), "enabled", req.AutoTrigger);
  } else {
    log->Info("Acuant: auto-trigger configured", "enabled", req.AutoTrigger);
  }
  log->Info("Acuant: waiting for document insertion...");
  status("Vložte doklad do skeneru");
  // Also returns when a scan has already started or finished by itself, not just on the insertion
  // event.
  if (lib::Status st = client.WaitForDocumentInserted(ctx, settings_.DocumentTimeout); !st.ok()) {
    report(lib::Sprintf("waiting for document: %v", st.error()));
    return;
  }
  status("Probíhá snímání dokladu...");
  if (lib::Status st = client.TriggerDocument(ctx, session->GUID); !st.ok()) {
    report(lib::Sprintf("failed to trigger document: %v", st.error()));
    return;
  }
  log->Info("Acuant: document triggered, waiting for scan...");
  auto result = client.WaitForDocumentComplete(ctx, settings_.DocumentTimeout);
  if (!result.ok()) {
    report(lib::Sprintf("document scan failed: %v", result.error()));
    return;
  }
  // Two-sided document: the first side is done and the scanner wants the other. The document must
  // be out before the operator is asked to put it back turned over.
  if (result->FlipRequired) {
    log->Info("Acuant: document flip required for back side");
    status("Vyjměte doklad ze skeneru");
    log->Info("Acuant: waiting for document removal...");
    if (lib::Status st = client.WaitForDocumentRemoved(ctx, settings_.DocumentTimeout); !st.ok()) {
      report(lib::Sprintf("waiting for document removal: %v", st.error()));
      return;
    }
    log->Info("Acuant: document removed");
    status("Vložte doklad druhou stranou");
    // The back side gets no TriggerDocument call; it relies on auto-trigger, which is switched on
    // here even if the request had it off.
    if (lib::Status st = client.SetAutoTrigger(ctx, session->GUID, true); !st.ok()) {
      log->Warn("Acuant: failed to enable auto-trigger for back side", "error", st.message());
    } else {
      log->Info("Acuant: auto-trigger enabled for back side");
    }
    if (lib::Status st = client.WaitForDocumentInserted(ctx, settings_.DocumentTimeout); !st.ok()) {
      report(lib::Sprintf("waiting for back side insertion: %v", st.error()));
      return;
    }
    log->Info("Acuant: back side inserted, waiting for scan to complete...");
    status("Probíhá snímání zadní strany...");
    auto back = client.WaitForDocumentComplete(ctx, settings_.DocumentTimeout);
    if (!back.ok()) {
      report(lib::Sprintf("back side scan failed: %v", back.error()));
      return;
    }
  }
  log->Info("Acuant: document scan complete");
  // Fetched once, after the last side, so a two-sided document is sent as a single answer.
  auto data = client.GetDocumentRaw(ctx, session->GUID);
  if (!data.ok()) {
    report(lib::Sprintf("failed to get document: %v", data.error()));
    return;
  }
  log->Info("Acuant: got document data", "size", data->size());
  sendFullpageScannerDataRaw(req.TransactionID, req.Provider, std::move(*data));
  completed = true;
}

// Tells the operator through status and the server through SendData. A cancellation is no failure
// and reaches neither.
void AcuantScanManager::sendFullpageScannerError(const std::string& transactionID, const std::string& provider,
                                                 const std::string& text) {
  logging::Logger* log = hooks_.Log;
  // Decides by wording, since the cause arrives here as plain text. "platform not ready: WebSocket
  // is closing", for example, ends as an info line.
  if (Contains(text, "context canceled") || Contains(text, "WebSocket is closing")) {
    log->Info("Acuant: fullpage scanner operation cancelled", "transactionID", transactionID);
    return;
  }
  log->Error("Acuant: fullpage scanner error", "transactionID", transactionID, "error", text);
  status(getFullpageScannerUserErrorMessage(text));
  // Three outcomes: empty means there was no link to send on, otherwise the status tells success
  // or failure. A missing hook counts as no link.
  std::optional<lib::Status> sent;
  // The third field is the document and the fourth the error text; an error leaves the document
  // empty, and the two data senders leave the error empty.
  if (hooks_.SendData) sent = hooks_.SendData({transactionID, provider, "", text}, settings_.SendErrorTimeout);
  if (!sent) {
    log->Warn("Acuant: cannot send error - gRPC client not initialized");
  } else if (!sent->ok()) {
    log->Error("Acuant: failed to send error to server", "error", sent->message());
  }
}

void AcuantScanManager::sendFullpageScannerDataRaw(const std::string& transactionID, const std::string& provider,
                                                   std::string data) {
  // Taken before data is moved into the message, after which its size could no longer be relied
  // on.
  const std::size_t size = data.size();
  std::optional<lib::Status> sent;
  if (hooks_.SendData) sent = hooks_.SendData({transactionID, provider, std::move(data), ""}, settings_.SendDataTimeout);
  if (!sent) {
    hooks_.Log->Warn("Acuant: cannot send data - gRPC client not initialized");
  } else if (!sent->ok()) {
    hooks_.Log->Error("Acuant: failed to send fullpage scanner data to server", "error", sent->message());
  } else {
    hooks_.Log->Info("Acuant: fullpage scanner data sent successfully", "transactionID", transactionID, "dataSize", size);
  }
}

void AcuantScanManager::sendFullpageScannerDataAutoTrigger(const std::string& provider, std::string data) {
  const std::size_t size = data.size();
  std::optional<lib::Status> sent;
  // The transaction ID stays empty because no request from the server started this scan.
  if (hooks_.SendData) sent = hooks_.SendData({"", provider, std::move(data), ""}, settings_.SendDataTimeout);
  if (!sent) {
    hooks_.Log->Warn("AcuantManager: cannot send data - gRPC client not initialized");
  } else if (!sent->ok()) {
    hooks_.Log->Error("AcuantManager: failed to send data to server", "error", sent->message());
  } else {
    hooks_.Log->Info("AcuantManager: data sent successfully", "dataSize", size);
  }
}

// ---- the permanent session

bool AcuantScanManager::IsAutoTriggerActive() {
  hooks_.Log->Debug("AcuantManager: IsAutoTriggerActive - acquiring lock...");
  // running_ is set as soon as the loop's thread is started, so the answer is also true while the
  // session is still connecting or pausing between retries.
  std::lock_guard g(mu_);
  const bool result = running_ && config_.AutoTrigger;
  hooks_.Log->Debug("AcuantManager: IsAutoTriggerActive - result", "running", running_, "configAutoTrigger",
                    config_.AutoTrigger, "result", result);
  return result;
}

// Empty when no permanent session is open. The cast lets this const method lock mu_.
std::string AcuantScanManager::sessionGUID() const {
  std::lock_guard g(const_cast<std::mutex&>(mu_));
  return session_ ? session_->GUID : "";
}

// Brings the permanent session in line with the new settings: it runs only when both Enabled and
// AutoTrigger are set. A running loop is restarted only for a new host or port, since its client
// is bound to the old ones; otherwise it goes on undisturbed.
void AcuantScanManager::ApplyConfig(const Config& config) {
  std::unique_lock l(mu_);
  const Config old = config_;
  config_ = config;
  hooks_.Log->Info("AcuantManager: applying configuration", "enabled", config.Enabled, "autoTrigger", config.AutoTrigger,
                   "host", config.Host, "httpPort", config.HTTPPort, "wsPort", config.WSPort);
  if (config.Enabled && config.AutoTrigger) {
    if (running_) {
      if (old.Host == config.Host && old.HTTPPort == config.HTTPPort && old.WSPort == config.WSPort) {
        hooks_.Log->Debug("AcuantManager: already running with same config, no changes needed");
        return;
      }
      hooks_.Log->Info("AcuantManager: restarting due to config change");
      // Releases mu_ while it waits for the loop and holds it again on return, as
      // startPermanentSessionLocked needs.
      stopLocked(l);
    }
    startPermanentSessionLocked();
  } else if (config.Enabled) {
    if (running_) {
      hooks_.Log->Info("AcuantManager: stopping permanent session (auto-trigger disabled)");
      stopLocked(l);
    }
  } else if (running_) {
    hooks_.Log->Info("AcuantManager: stopping (disabled in config)");
    stopLocked(l);
  }
}

void AcuantScanManager::Stop() {
  std::unique_lock l(mu_);
  stopLocked(l);
}

// The caller holds mu_ and has stopped any earlier loop. Each start gets a new LoopState, so a
// loop that is slow to stop keeps its own client and signals and cannot disturb the new one.
void AcuantScanManager::startPermanentSessionLocked() {
  // A loop stopped earlier is joined once it has ended, at the latest at
  // destruction.
  if (loop_) oldLoops_.push_back(std::move(loop_));
  for (auto it = oldLoops_.begin(); it != oldLoops_.end();) {
    // Only loops that have signalled their end are joined here, so that the start does not block
    // on one still cleaning up.
    if ((*it)->done->Done()) {
      (*it)->task.join();
      it = oldLoops_.erase(it);
    } else {
      ++it;
    }
  }
  auto st = std::make_shared<LoopState>();
  st->client = std::make_shared<AcuantClient>(config_.Host, config_.HTTPPort, config_.WSPort, hooks_.Log, settings_.Client);
  std::tie(st->stop, st->closeStop) = lib::WithCancel(lib::Background());
  std::tie(st->done, st->closeDone) = lib::WithCancel(lib::Background());
  running_ = true;
  loop_ = st;
  // The thread holds its own reference to st, so the state outlives a change of loop_.
  st->task = std::thread([this, st] { permanentSessionLoop(st); });
}

// Called with mu_ held and returns with it held, but releases it in between, so callers must
// expect the guarded state to have changed.
void AcuantScanManager::stopLocked(std::unique_lock<std::mutex>& lock) {
  if (!running_) return;
  running_ = false;
  std::shared_ptr<LoopState> st = loop_;
  // The stop signal comes before the close: the loop woken by the closed socket then finds stop
  // ended and leaves, where it would otherwise take the failure for a session error.
  st->closeStop();
  st->client->CloseWebSocket();
  // The loop's clean-up takes mu_ to clear session_; with the lock held here, the wait would run
  // into its time-out.
  lock.unlock();
  // After StopWait the loop is left to end by itself. Its thread is joined at a later start or in
  // the destructor.
  if (!st->done->WaitFor(settings_.StopWait)) {
    hooks_.Log->Warn("AcuantManager: timeout waiting for event loop to stop");
  }
  lock.lock();
  // Also covers a loop that missed StopWait and has not yet cleared the session itself.
  session_.reset();
  hooks_.Log->Info("AcuantManager: stopped");
}

// Reopens the session until told to stop, with pauses that double while errors follow one another.
// With a RetryDelay of 5 s and a MaxRetryDelay of 60 s the pauses would be 5, 10, 20, 40, 60 and
// 60 s. A session that ends without an error sets the pause back.
void AcuantScanManager::permanentSessionLoop(std::shared_ptr<LoopState> st) {
  lib::Duration delay = settings_.RetryDelay;
  for (;;) {
    if (st->stop->Done()) {
      hooks_.Log->Debug("AcuantManager: stop signal received, exiting session loop");
      break;
    }
    lib::Status err = runSession(st);
    // Asked again because runSession may have ended just because of the stop, which is neither
    // logged as an error nor followed by a pause.
    if (st->stop->Done()) {
      hooks_.Log->Debug("AcuantManager: stop signal received after session ended");
      break;
    }
    if (!err.ok()) {
      hooks_.Log->Warn("AcuantManager: session error, will retry", "error", err.message(), "retryDelay", delay);
    } else {
      hooks_.Log->Info("AcuantManager: session ended normally, will reconnect");
      delay = settings_.RetryDelay;
    }
    // The stop signal cuts the pause short, so stopping does not have to sit out a long retry
    // delay.
    if (!settings_.Clock->SleepFor(delay, *st->stop)) break;
    delay = std::min(delay * 2, settings_.MaxRetryDelay);
  }
  // Wakes stopLocked and marks the thread as ready to join, so nothing may follow it.
  st->closeDone();
}

// Opens one session, connects and runs the event loop. Once the session exists, the clean-up runs
// on each way out; a failed CreateSession leaves nothing to delete.
lib::Status AcuantScanManager::runSession(const std::shared_ptr<LoopState>& st) {
  AcuantClient& client = *st->client;
  // A child of the stop signal, so a stop also ends the HTTP call or wait in progress.
  auto [sessionCtx, sessionCancel] = lib::WithCancel(st->stop);
  // Plain copies: the clean-up below captures them, and clang 14 cannot
  // capture a structured binding.
  const lib::ContextPtr ctx = sessionCtx;
  const lib::CancelFunc cancel = sessionCancel;
  hooks_.Log->Info("AcuantManager: creating session...");
  auto session = client.CreateSession(ctx);
  if (!session.ok()) {
    cancel();
    return session.error();
  }
  hooks_.Log->Info("AcuantManager: session created", "guid", session->GUID);
  {
    std::lock_guard g(mu_);
    // A loop that missed StopWait may already have a successor; the comparison keeps it from
    // overwriting, or in the clean-up from clearing, the successor's session.
    if (loop_ == st) session_ = *session;
  }
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    {
      std::lock_guard g(mu_);
      if (loop_ == st) session_.reset();
    }
    // The WebSocket goes first, then a pause, then the DELETE. ctx may have ended by now, so the
    // DELETE uses a deadline of its own.
    client.CloseWebSocket();
    lib::Context::SteadyTime until = std::chrono::steady_clock::now() + settings_.SessionClosePause;
    // The stop signal does not cut this pause short. stopLocked waits through it and the DELETE,
    // so a StopWait shorter than the two together can end in its time-out warning.
    std::this_thread::sleep_until(until);
    lib::CancelFunc c;
    lib::ContextPtr dctx = DeadlineFromNow(settings_.DeleteTimeout, &c);
    if (lib::Status del = client.DeleteSession(dctx, session->GUID); !del.ok()) {
      hooks_.Log->Debug("AcuantManager: session delete returned error (may be already cleaned up)", "error",
                        del.message());
    } else {
      hooks_.Log->Debug("AcuantManager: session deleted");
    }
    c();
    cancel();
  }};
  if (lib::Status s = client.ConnectWebSocket(); !s.ok()) return s;
  hooks_.Log->Info("AcuantManager: WebSocket connected");
  if (lib::Status s = client.WaitForPlatformReady(ctx, settings_.PlatformReadyTimeout); !s.ok()) return s;
  hooks_.Log->Info("AcuantManager: platform ready");
  // A failure is only logged and the session goes on to wait for events.
  if (lib::Status s = client.SetAutoTrigger(ctx, session->GUID, true); !s.ok()) {
    hooks_.Log->Warn("AcuantManager: failed to set auto-trigger", "error", s.message());
  } else {
    hooks_.Log->Info("AcuantManager: auto-trigger enabled on Acuant");
  }
  return eventLoop(st, ctx, session->GUID);
}

// Handles documents one after another until the stop signal or an error. An error ends the
// session, and permanentSessionLoop then opens a new one.
lib::Status AcuantScanManager::eventLoop(const std::shared_ptr<LoopState>& st, const lib::ContextPtr& ctx,
                                         const std::string& guid) {
  AcuantClient& client = *st->client;
  hooks_.Log->Info("AcuantManager: entering event loop, waiting for documents...");
  status("Vložte doklad do skeneru");
  // Stopping makes the blocked wait fail as well, so an error that comes after the stop signal
  // counts as a normal end.
  auto failed = [&](const lib::Error& e) -> lib::Status {
    if (st->stop->Done()) return {};
    return e;
  };
  for (;;) {
    if (st->stop->Done()) return {};
    // A zero time-out means no limit, since hours may pass between documents. The wait ends by an
    // event, a failed read, a closed WebSocket or the end of ctx.
    auto result = client.WaitForDocumentComplete(ctx, lib::Duration::zero());
    if (!result.ok()) return failed(result.error());
    if (result->FlipRequired) {
      hooks_.Log->Info("AcuantManager: document flip required for back side");
      status("Vyjměte doklad ze skeneru");
      hooks_.Log->Info("AcuantManager: waiting for document removal...");
      if (lib::Status s = client.WaitForDocumentRemoved(ctx, lib::Duration::zero()); !s.ok()) return failed(s.error());
      hooks_.Log->Info("AcuantManager: document removed");
      status("Vložte doklad druhou stranou");
      // No call is needed before the second side, as auto-trigger was requested when the session
      // began. The new result replaces the flip, so the completion check below serves one-sided
      // and two-sided documents alike.
      result = client.WaitForDocumentComplete(ctx, lib::Duration::zero());
      if (!result.ok()) return failed(result.error());
    }
    if (result->Complete) {
      hooks_.Log->Info("AcuantManager: document scan complete, retrieving data...");
      auto data = client.GetDocumentRaw(ctx, guid);
      if (!data.ok()) {
        hooks_.Log->Error("AcuantManager: failed to get document data", "error", data.error().message());
        continue;
      }
      hooks_.Log->Info("AcuantManager: got document data", "size", data->size());
      sendFullpageScannerDataAutoTrigger(std::string(kAcuantProvider), std::move(*data));
      // Asks the scanner for the next document before the operator is invited to insert one. If
      // that fails the session is given up, and a fresh one is opened after the retry pause.
      if (lib::Status s = client.TriggerDocument(ctx, guid); !s.ok()) {
        hooks_.Log->Warn("AcuantManager: failed to trigger next document", "error", s.message());
        return s;
      }
      status("Vložte doklad do skeneru");
      continue;
    }
    hooks_.Log->Warn("AcuantManager: unexpected scan result, continuing...");
  }
}

// Binds the manager to the driver's log, link and device status messages. The hook keeps a
// reference to d, so the Driver must outlive the manager.
std::unique_ptr<AcuantManager> NewAcuantManager(Driver& d, AcuantManagerSettings settings) {
  AcuantManagerHooks hooks;
  hooks.Log = d.log;
  hooks.SendData = [&d](const FullpageScannerData& data, lib::Duration deadline) -> std::optional<lib::Status> {
    // The link is looked up at each send, so one set up after the manager is used as well. Without
    // a link the empty result makes the senders log a warning.
    if (!d.link) return std::nullopt;
    return d.link->SendFullpageScannerData(data, deadline);
  };
  hooks.SendStatus = [](const std::string& text) { devices::SendStatusMessage(text); };
  return std::make_unique<AcuantScanManager>(std::move(hooks), settings);
}

}  // namespace kestova::driver
