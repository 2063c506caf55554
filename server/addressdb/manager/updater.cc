/*
 * Runs automatic updates on one background loop: a first delay, one pass over the manager's
 * sources, then a pass per tick until stopped. A pass takes the sources one after another, and for
 * each asks in turn whether it is switched on, due and offering an update before it takes the
 * source's lease and runs the update. The check and the update each have a time limit measured on
 * the injected clock. Start and Stop share running_, loop_ and cancelFunc_ with the loop's thread
 * under mu_; cancelFunc_ is how Stop reaches an update in progress.
 */
#include <atomic>
#include <thread>
#include <utility>

#include "server/addressdb/manager/manager.h"
#include "server/core/lifecycle/task_group.h"

namespace kestova::addressdb::manager {

namespace {

// A context that ends once `clock` reaches now + `limit`, or at the end of
// this object (which waits for its watcher).
class ClockLimit {
 public:
  ClockLimit(const lib::Clock& clock, lib::Duration limit) {
    std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
    // The deadline is computed here rather than in the thread, so a late thread start does not
    // lengthen the limit. The clock is captured by reference and must outlive this object.
    watcher_ = std::thread([&clock, deadline = clock.Now().Add(limit), ctx = ctx_, cancel = cancel_] {
      if (clock.SleepUntil(deadline, *ctx)) cancel();
    });
  }
  ~ClockLimit() {
    // Without the cancel first, the join would last until the deadline.
    cancel_();
    watcher_.join();
  }
  ClockLimit(const ClockLimit&) = delete;
  ClockLimit& operator=(const ClockLimit&) = delete;

  const lib::ContextPtr& ctx() const { return ctx_; }
  const lib::CancelFunc& cancel() const { return cancel_; }

 private:
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace

// One run of the loop: its stop signal and the signal of its end.
struct AutoUpdater::Loop {
  lib::ContextPtr stop;
  lib::CancelFunc fireStop;
  lib::ContextPtr ended;
  lib::CancelFunc markEnded;
};

AutoUpdater::AutoUpdater(Manager& manager, logging::Logger& logger, const lib::Clock& clock,
                         lib::Duration checkInterval)
    : manager_(manager), logger_(logger), clock_(clock), checkInterval_(checkInterval) {}

AutoUpdater::~AutoUpdater() {
  // Stop may give up after kStopWait, so the wait on tasks_ holds the members alive until a late
  // loop has really returned.
  Stop();
  tasks_.Wait();
}

bool AutoUpdater::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void AutoUpdater::Start() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    // Each start gets fresh signals, because the contexts of a stopped loop have ended and cannot
    // be used again.
    loop = std::make_shared<Loop>();
    std::tie(loop->stop, loop->fireStop) = lib::WithCancel(lib::Background());
    std::tie(loop->ended, loop->markEnded) = lib::WithCancel(lib::Background());
    loop_ = loop;
  }
  tasks_.Go([this, loop] { run(loop); });
  logger_.Info("Address auto-updater started", "checkInterval", checkInterval_);
}

void AutoUpdater::Stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    // The loop is taken out so that the wait below runs without mu_. updateSource locks mu_ to
    // clear cancelFunc_, so waiting under the lock would block the very loop being awaited.
    loop = std::move(loop_);
    loop->fireStop();
    if (cancelFunc_) cancelFunc_();
  }
  // Sleeps until the deadline unless the loop's end ends the wait first.
  if (clock_.SleepFor(kStopWait, *loop->ended)) {
    logger_.Warn("Address auto-updater stop timed out, some operations may still be running");
    return;
  }
  logger_.Info("Address auto-updater stopped");
}

void AutoUpdater::run(const std::shared_ptr<Loop>& loop) {
  if (clock_.SleepFor(kFirstPassDelay, *loop->stop)) {
    checkAllSources();
    // Made after the first pass, so the intervals count from the end of that pass and not from
    // Start.
    server::Ticker ticker(clock_, checkInterval_);
    while (ticker.Wait(*loop->stop)) checkAllSources();
  }
  // Reached on both paths, also when a stop cuts the first delay short; Stop waits for this
  // signal.
  loop->markEnded();
}

void AutoUpdater::checkAllSources() {
  logger_.Debug("Checking all address sources for updates");
  for (const SourcePtr& src : manager_.GetAllSources()) updateSource(src);
  ++passes_;
}

void AutoUpdater::updateSource(const SourcePtr& src) {
  const std::string id = src->ID();
  const source::AddressSource::AutoUpdateConfig cfg = src->GetAutoUpdateConfig();
  if (!cfg.Enabled || cfg.Interval <= 0) return;

  auto status = src->GetStatus();
  if (!status.ok()) {
    logger_.Error("Failed to get source status", "source", id, "error", status.error().message());
    return;
  }
  const lib::Time due = status->LastImport.Add(std::chrono::hours(cfg.Interval));
  // A source never imported is due at once. With an interval of 24, an import at 08:00 is skipped
  // until 07:59 the next day and taken from 08:00 on.
  if (!status->LastImport.IsZero() && clock_.Now() < due) {
    logger_.Debug("Source not due for update yet", "source", id, "lastImport", status->LastImport, "nextUpdate", due);
    return;
  }

  // The lambda bounds the life of the check's limit, so its watcher is joined before the update
  // gets a limit of its own.
  lib::Result<source::UpdateInfo> info = [&] {
    ClockLimit limit(clock_, kUpdateCheckLimit);
    return src->CheckForUpdates(limit.ctx());
  }();
  if (!info.ok()) {
    logger_.Error("Failed to check for updates", "source", id, "error", info.error().message());
    return;
  }
  if (!info->Available) {
    logger_.Debug("No update available", "source", id);
    return;
  }

  // The lease lives until this function returns, so the source stays busy through the update and
  // its final log line.
  auto lease = manager_.TryAcquire(id);
  if (!lease.ok()) {
    if (lib::Is(lease.error(), ErrSourceBusy())) {
      logger_.Info("Source busy, skipping automatic update", "source", id);
    } else {
      logger_.Error("Automatic update failed", "source", id, "error", lease.error().message());
    }
    return;
  }

  logger_.Info("Starting automatic update", "source", id, "currentDate", info->CurrentDate, "latestDate",
               info->LatestDate);
  ClockLimit limit(clock_, kAutoUpdateLimit);
  {
    std::lock_guard lock(mu_);
    cancelFunc_ = limit.cancel();
  }
  lib::Status st = manager_.Update(limit.ctx(), *lease, [this, &id](int percent, const std::string& message) {
    logger_.Debug("Auto-update progress", "source", id, "percent", percent, "message", message);
  });
  {
    std::lock_guard lock(mu_);
    cancelFunc_ = nullptr;
  }
  if (st.ok()) {
    logger_.Info("Automatic update completed successfully", "source", id);
  } else if (limit.ctx()->Done()) {
    logger_.Warn("Automatic update cancelled", "source", id);
  } else {
    logger_.Error("Automatic update failed", "source", id, "error", st.message());
  }
}

}  // namespace kestova::addressdb::manager
