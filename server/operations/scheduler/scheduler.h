// The server's in-process scheduler for periodic maintenance work: interval
// tasks that run every fixed period from the scheduler's start, and daily
// tasks that run at a wall-clock time of the local zone.
//
//   auto scheduler = server::NewScheduler(logger);          // system clock
//   scheduler->SetTaskTimeoutSource([&cfg] { return cfg.GetSchedulerTaskTimeout(); });
//   auto st = scheduler->AddTask("crl-regeneration", std::chrono::hours(24),
//                                "Regenerate CRL for all CA certificates",
//                                [](const lib::ContextPtr& ctx) { return RegenerateAllCRLs(ctx); });
//   st = scheduler->AddDailyTask("automatic-backup", 0, 1, "Create automatic backup ...", body);
//   scheduler->Start();   // one background loop per task; no run at start-up
//   ...
//   scheduler->Stop();    // cancels the runs' contexts and waits for them
//
// Runs of one task never overlap; runs of different tasks may. Every run gets
// a context that ends after the task time-out (read anew for every run) or
// when the scheduler stops; the scheduler never abandons a call, it waits for
// the task to return. All waiting goes through the injected clock. The
// server's lifecycle drives it through its TaskScheduler interface.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"
#include "server/core/lifecycle/task_scheduler.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr lib::Duration kDefaultSchedulerTaskTimeout = std::chrono::minutes(10);

// One task as GetTaskStatus shows it.
struct TaskStatus {
  std::string name;
  std::string description;
  std::string type;      // "interval" or "daily"
  std::string interval;  // interval tasks: the period as a duration text ("24h0m0s")
  std::string schedule;  // daily tasks: "%02d:%02d"
  lib::Time last_run;    // start of the last finished run; zero time before one
  lib::Time next_run;
  bool running = false;

  // {"name", "description", "type", "interval" | "schedule", "lastRun",
  // "nextRun", "running"}; times as RFC 3339 with the fraction.
  json::Value ToJSON() const;
};

// The next moment at or after `now` at which the local clock shows
// hour:minute:00 (a moment equal to `now` is still ahead). Tomorrow's moment
// is built on the next calendar day in the local zone, so across a
// daylight-saving change it is 23 or 25 hours away.
lib::Time calculateNextDailyRun(int hour, int minute, const lib::Time& now);

class Scheduler final : public TaskScheduler {
 public:
  // `logger` may be null (nothing is logged); `clock` must outlive the
  // scheduler.
  explicit Scheduler(logging::Logger* logger, const lib::Clock& clock = lib::SystemClock(),
                     lib::Duration task_timeout = kDefaultSchedulerTaskTimeout);
  // Stops the scheduler if it still runs.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A fixed per-run time-out, or a source read at the start of every run (so a
  // changed configuration applies from the next run). A value of zero or less
  // stands for the default of 10 minutes.
  void SetTaskTimeout(lib::Duration timeout);
  void SetTaskTimeoutSource(TaskTimeoutSource source) override;

  // Registers an interval task; its first run comes one interval after
  // Start. A task registered after Start is never run. Fails for an interval
  // of zero or less.
  lib::Status AddTask(std::string name, lib::Duration interval, std::string description,
                      TaskFunc task) override;
  // Registers a task that runs daily at hour:minute local time (0-23, 0-59).
  lib::Status AddDailyTask(std::string name, int hour, int minute, std::string description,
                           TaskFunc task) override;

  // Starts one background loop per registered task and returns at once.
  // Only the first call does anything; a stopped scheduler stays stopped.
  void Start() override;
  // Cancels the scheduler's context and waits until every loop, including a
  // run in progress, has finished. Does nothing when not running. Must not be
  // called from inside a task.
  void Stop() override;

  // Interval tasks first, then daily tasks, in the order of registration.
  std::vector<TaskStatus> GetTaskStatus() const;

 private:
  struct ScheduledTask;
  struct DailyTask;
  struct RunOutcome;
  enum class State { kIdle, kRunning, kStopped };

  void runTask(ScheduledTask& task, lib::Time started);
  void runDailyTask(DailyTask& task);
  RunOutcome RunOnce(const TaskFunc& task);
  lib::Duration TaskTimeout() const;

  logging::Logger* logger_;
  const lib::Clock& clock_;

  std::vector<std::unique_ptr<ScheduledTask>> tasks_;  // guarded by mu_
  std::vector<std::unique_ptr<DailyTask>> daily_tasks_;  // guarded by mu_
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  mutable std::shared_mutex mu_;
  State state_ = State::kIdle;  // guarded by mu_

  // Serialises Start and Stop, so that Stop never misses a loop that Start is
  // still launching.
  std::mutex lifecycle_mu_;
  std::vector<std::thread> loops_;  // guarded by lifecycle_mu_

  mutable std::mutex timeout_mu_;
  TaskTimeoutSource timeout_source_;  // guarded by timeout_mu_
};

using SchedulerPtr = std::unique_ptr<Scheduler>;

// An empty scheduler, not running, with a fresh cancellable context.
SchedulerPtr NewScheduler(logging::Logger* logger, const lib::Clock& clock = lib::SystemClock(),
                          lib::Duration task_timeout = kDefaultSchedulerTaskTimeout);

}  // namespace kestova::server
