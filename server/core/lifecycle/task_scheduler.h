// The task scheduler as the server's lifecycle uses it: the start-up
// registers the maintenance tasks, `Server::Start` starts the scheduler and
// the stop sequence stops it. The scheduler of the operations subsystem
// implements it; the program's wiring supplies that one through the
// scheduler component (subsystems.h).
//
//   scheduler.SetTaskTimeoutSource([&cfg] { return cfg.GetSchedulerTaskTimeout(); });
//   auto st = scheduler.AddTask("crl-regeneration", std::chrono::hours(24),
//                               "Regenerate CRL for all CA certificates", body);
//   st = scheduler.AddDailyTask("automatic-backup", 0, 1, "Create automatic backup ...", body);
//   scheduler.Start();   // no run at start-up
//   ...
//   scheduler.Stop();    // cancels the runs' contexts and waits for them
#pragma once

#include <functional>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::server {

// The work of a task: gets a context that ends on time-out or stop, returns
// ok or the failure.
using TaskFunc = std::function<lib::Status(const lib::ContextPtr& ctx)>;

// The per-run time-out, asked for at the start of every run.
using TaskTimeoutSource = std::function<lib::Duration()>;

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;

  // Read at the start of every run, so that a changed configuration applies
  // from the next run.
  virtual void SetTaskTimeoutSource(TaskTimeoutSource source) = 0;
  // An interval task; its first run comes one interval after Start.
  virtual lib::Status AddTask(std::string name, lib::Duration interval, std::string description,
                              TaskFunc task) = 0;
  // A task that runs daily at hour:minute local time.
  virtual lib::Status AddDailyTask(std::string name, int hour, int minute, std::string description,
                                   TaskFunc task) = 0;
  // Starts the registered tasks and returns at once.
  virtual void Start() = 0;
  // Ends every task, waiting for a run in progress.
  virtual void Stop() = 0;
};

}  // namespace kestova::server
