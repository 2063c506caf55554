/*
 * Runs registered tasks on threads of their own, either every interval or once a day at a local
 * time. AddTask and AddDailyTask fill the lists, Start makes one loop thread per task registered
 * by then, and each loop sleeps on the clock, calls RunOnce and records the times that
 * GetTaskStatus copies out. Stop cancels the shared context, which ends the sleeps and reaches
 * running tasks, then joins the threads. lifecycle_mu_ keeps Start and Stop apart, mu_ guards the
 * lists and the state, and a task's own mu guards its run times.
 */
#include "server/operations/scheduler/scheduler.h"

#include <algorithm>
#include <utility>

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::server {

namespace {

// Times in the log lines: local wall-clock time to the second.
std::string LogTime(const lib::Time& t) { return lib::FormatLayout(t.Local(), "2006-01-02 15:04:05"); }

bool ValidDailyTime(int hour, int minute) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

// hour:minute:00 local time on the calendar day after the local date of `t`.
lib::Time DailyMomentOnNextDay(int hour, int minute, const lib::Time& t) {
  // On the last day of a month, day + 1 lies past its end (June 30 gives 31), so DateLocal has to
  // carry it over. Adding 24 hours instead would miss the wall-clock time when daylight saving
  // changes.
  lib::Time::Civil c = t.Local().civil();
  return lib::Time::DateLocal(c.year, c.month, c.day + 1, hour, minute, 0, 0);
}

}  // namespace

// Held by unique_ptr because the loop thread keeps a reference to it while the list may still
// grow. The fields not marked as guarded are set before registration and left alone afterwards, so
// they are read without mu.
struct Scheduler::ScheduledTask {
  std::string Name;
  lib::Duration Interval;
  TaskFunc Task;
  std::mutex mu;
  lib::Time LastRun;     // guarded by mu
  lib::Time NextRun;     // guarded by mu; shown only, the loop keeps the rhythm
  bool Running = false;  // guarded by mu
  std::string description;
};

struct Scheduler::DailyTask {
  std::string Name;
  int Hour = 0;
  int Minute = 0;
  TaskFunc Task;
  std::mutex mu;
  lib::Time LastRun;     // guarded by mu
  lib::Time NextRun;     // guarded by mu; the moment the loop waits for
  bool Running = false;  // guarded by mu
  std::string description;
};

struct Scheduler::RunOutcome {
  lib::Time started;
  lib::Time ended;
  lib::Status status;
};

// Either "interval" or "schedule" appears, chosen by type, so a reader of the JSON must look at
// "type" first.
json::Value TaskStatus::ToJSON() const {
  json::Value::Object o;
  o.push_back({"name", name});
  o.push_back({"description", description});
  o.push_back({"type", type});
  if (type == "interval") {
    o.push_back({"interval", interval});
  } else {
    o.push_back({"schedule", schedule});
  }
  o.push_back({"lastRun", lib::FormatRFC3339Nano(last_run)});
  o.push_back({"nextRun", lib::FormatRFC3339Nano(next_run)});
  o.push_back({"running", running});
  return json::Value(std::move(o));
}

// A moment equal to now still counts as today: for 03:00, a now of exactly 03:00:00 gives today
// and anything later gives tomorrow.
lib::Time calculateNextDailyRun(int hour, int minute, const lib::Time& now) {
  lib::Time::Civil c = now.Local().civil();
  lib::Time today = lib::Time::DateLocal(c.year, c.month, c.day, hour, minute, 0, 0);
  if (now > today) return DailyMomentOnNextDay(hour, minute, now);
  return today;
}

Scheduler::Scheduler(logging::Logger* logger, const lib::Clock& clock, lib::Duration task_timeout)
    : logger_(logger), clock_(clock) {
  std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
  SetTaskTimeout(task_timeout);
}

// Destroying a std::thread that was not joined would end the program, so the loops are stopped
// first.
Scheduler::~Scheduler() { Stop(); }

SchedulerPtr NewScheduler(logging::Logger* logger, const lib::Clock& clock,
                          lib::Duration task_timeout) {
  return std::make_unique<Scheduler>(logger, clock, task_timeout);
}

void Scheduler::SetTaskTimeout(lib::Duration timeout) {
  SetTaskTimeoutSource([timeout] { return timeout; });
}

void Scheduler::SetTaskTimeoutSource(TaskTimeoutSource source) {
  std::lock_guard lock(timeout_mu_);
  timeout_source_ = std::move(source);
}

// Asked before each run, so a changed source takes effect from the next run on. The source is
// called with timeout_mu_ held and must not set a source itself.
lib::Duration Scheduler::TaskTimeout() const {
  lib::Duration d = kDefaultSchedulerTaskTimeout;
  {
    std::lock_guard lock(timeout_mu_);
    if (timeout_source_) d = timeout_source_();
  }
  // A zero time-out would end every run before it began.
  return d > lib::Duration::zero() ? d : kDefaultSchedulerTaskTimeout;
}

lib::Status Scheduler::AddTask(std::string name, lib::Duration interval, std::string description,
                               TaskFunc task) {
  // runTask divides by the interval, so zero must not get in.
  if (interval <= lib::Duration::zero()) {
    return lib::Errorf("invalid interval for task %q: %v", name, interval);
  }
  if (!task) return lib::Errorf("task %q has no body", name);
  auto t = std::make_unique<ScheduledTask>();
  t->Name = std::move(name);
  t->Interval = interval;
  t->Task = std::move(task);
  t->NextRun = clock_.Now().Add(interval);
  t->description = std::move(description);
  std::unique_lock lock(mu_);
  if (logger_) {
    logger_->Infof("[Scheduler] Task registered: %s (interval: %s) - %s", t->Name, t->Interval,
                   t->description);
  }
  tasks_.push_back(std::move(t));
  return {};
}

lib::Status Scheduler::AddDailyTask(std::string name, int hour, int minute,
                                    std::string description, TaskFunc task) {
  if (!ValidDailyTime(hour, minute)) {
    return lib::Errorf("invalid time for daily task %q: %02d:%02d", name, hour, minute);
  }
  if (!task) return lib::Errorf("task %q has no body", name);
  auto t = std::make_unique<DailyTask>();
  t->Name = std::move(name);
  t->Hour = hour;
  t->Minute = minute;
  t->Task = std::move(task);
  t->NextRun = calculateNextDailyRun(hour, minute, clock_.Now());
  t->description = std::move(description);
  std::unique_lock lock(mu_);
  if (logger_) {
    logger_->Infof("[Scheduler] Daily task registered: %s (at %02d:%02d) - %s", t->Name, hour,
                   minute, t->description);
  }
  daily_tasks_.push_back(std::move(t));
  return {};
}

void Scheduler::Start() {
  // Held to the end, so a Stop on another thread waits until loops_ is complete.
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<ScheduledTask*> tasks;
  std::vector<DailyTask*> daily;
  {
    std::unique_lock lock(mu_);
    // Also refuses a start after Stop: ctx_ has been cancelled for good by then.
    if (state_ != State::kIdle) return;
    state_ = State::kRunning;
    for (auto& t : tasks_) tasks.push_back(t.get());
    for (auto& t : daily_tasks_) daily.push_back(t.get());
  }
  if (logger_) logger_->Info("[Scheduler] Starting scheduler...");
  // One start time for all interval loops: each ticks at start + k * interval.
  lib::Time started = clock_.Now();
  for (ScheduledTask* t : tasks) {
    loops_.emplace_back([this, t, started] { runTask(*t, started); });
  }
  for (DailyTask* t : daily) {
    loops_.emplace_back([this, t] { runDailyTask(*t); });
  }
  if (logger_) {
    logger_->Infof("[Scheduler] Started %d interval tasks and %d daily tasks", tasks.size(),
                   daily.size());
  }
}

void Scheduler::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::unique_lock lock(mu_);
    if (state_ != State::kRunning) return;
    state_ = State::kStopped;
  }
  if (logger_) logger_->Info("[Scheduler] Stopping scheduler...");
  cancel_();
  // Waits for running tasks to return, so a task must not call Stop itself. mu_ is free by now,
  // which lets GetTaskStatus answer in the meantime.
  for (std::thread& loop : loops_) loop.join();
  loops_.clear();
  if (logger_) logger_->Info("[Scheduler] Scheduler stopped");
}

std::vector<TaskStatus> Scheduler::GetTaskStatus() const {
  std::shared_lock lock(mu_);
  std::vector<TaskStatus> out;
  out.reserve(tasks_.size() + daily_tasks_.size());
  for (const auto& t : tasks_) {
    // Taken inside mu_; the loops take it without asking for mu_ while they hold it, so the lock
    // order is kept. Each entry is consistent in itself, not with the others.
    std::lock_guard task_lock(t->mu);
    TaskStatus s;
    s.name = t->Name;
    s.description = t->description;
    s.type = "interval";
    s.interval = lib::FormatDuration(t->Interval);
    s.last_run = t->LastRun;
    s.next_run = t->NextRun;
    s.running = t->Running;
    out.push_back(std::move(s));
  }
  for (const auto& t : daily_tasks_) {
    std::lock_guard task_lock(t->mu);
    TaskStatus s;
    s.name = t->Name;
    s.description = t->description;
    s.type = "daily";
    s.schedule = lib::Sprintf("%02d:%02d", t->Hour, t->Minute);
    s.last_run = t->LastRun;
    s.next_run = t->NextRun;
    s.running = t->Running;
    out.push_back(std::move(s));
  }
  return out;
}

Scheduler::RunOutcome Scheduler::RunOnce(const TaskFunc& task) {
  RunOutcome out;
  out.started = clock_.Now();
  // A child of ctx_, so it ends at the time-out or at Stop, whichever comes first. It only
  // signals: a task that ignores run_ctx holds up its loop until it returns.
  auto [run_ctx, release] = lib::WithTimeout(ctx_, TaskTimeout());
  out.status = task(run_ctx);
  release();
  out.ended = clock_.Now();
  return out;
}

// Ticks are computed from started, so the length of the runs does not add up to a drift. With an
// interval of 10 minutes, a loop that wakes at minute 47 instead of 10 runs once, as tick 4, and
// goes on with tick 5 at minute 50.
void Scheduler::runTask(ScheduledTask& task, lib::Time started) {
  const lib::Duration interval = task.Interval;
  lib::Time next_run;
  {
    std::lock_guard lock(task.mu);
    next_run = task.NextRun;
  }
  if (logger_) {
    logger_->Infof("[Scheduler] Task '%s' will run every %s (next run: %s)", task.Name, interval,
                   LogTime(next_run));
  }

  // Ticks fall on started + k * interval, k >= 1.
  std::int64_t next_tick = 1;
  for (;;) {
    if (!clock_.SleepUntil(started.Add(interval * next_tick), *ctx_)) {
      if (logger_) logger_->Infof("[Scheduler] Task '%s' stopped", task.Name);
      return;
    }
    // Ticks that passed while the loop slept past them (a clock jump, a
    // suspended machine) give one run, like a ticker that holds one tick.
    std::int64_t tick = std::max<std::int64_t>(next_tick, clock_.Now().Sub(started) / interval);

    {
      std::lock_guard lock(task.mu);
      task.Running = true;
    }
    if (logger_) logger_->Infof("[Scheduler] Running task: %s", task.Name);
    RunOutcome run = RunOnce(task.Task);
    {
      std::lock_guard lock(task.mu);
      task.LastRun = run.started;
      task.NextRun = run.ended.Add(interval);
      task.Running = false;
    }
    // Ticks that fell due while the run was in progress are dropped: the run
    // that outlasted its period is not followed by a catch-up run, and the
    // rhythm stays that of the start.
    next_tick = tick + 1;
    lib::Duration since_start = run.ended.Sub(started);
    if (started.Add(interval * next_tick) < run.ended) {
      if (logger_) {
        logger_->Warnf("[Scheduler] Task '%s' is still running, skipping this run", task.Name);
      }
      // Finds the first tick that is not before the end. With interval 10 and a run from 10 to 35,
      // tick 2 is past, 35 / 10 = 3 gives 30, still before 35, so tick 4 at 40 is next. A run that
      // ends at exactly 30 keeps tick 3 and is followed at once.
      next_tick = since_start / interval;
      if (started.Add(interval * next_tick) < run.ended) ++next_tick;
    }

    lib::Duration took = run.ended.Sub(run.started);
    // A failure is logged and no more; the next tick comes as usual.
    if (!run.status.ok()) {
      if (logger_) {
        logger_->Errorf("[Scheduler] Task '%s' failed after %s: %v", task.Name, took,
                        run.status.error());
      }
    } else if (logger_) {
      logger_->Infof("[Scheduler] Task '%s' completed successfully in %s", task.Name, took);
    }
  }
}

void Scheduler::runDailyTask(DailyTask& task) {
  lib::Time next_run;
  {
    std::lock_guard lock(task.mu);
    next_run = task.NextRun;
  }
  if (logger_) {
    logger_->Infof("[Scheduler] Daily task '%s' scheduled for %02d:%02d (next run: %s)",
                   task.Name, task.Hour, task.Minute, LogTime(next_run));
  }

  for (;;) {
    lib::Time due;
    {
      std::lock_guard lock(task.mu);
      lib::Time now = clock_.Now();
      // Moves a moment missed before the wait began to the next day instead of running it late,
      // such as a 03:00 task registered at 02:00 but started at 04:00. A moment equal to now stays
      // and runs at once.
      if (task.NextRun < now) task.NextRun = calculateNextDailyRun(task.Hour, task.Minute, now);
      due = task.NextRun;
    }
    if (!clock_.SleepUntil(due, *ctx_)) {
      if (logger_) logger_->Infof("[Scheduler] Daily task '%s' stopped", task.Name);
      return;
    }

    {
      std::lock_guard lock(task.mu);
      task.Running = true;
    }
    if (logger_) logger_->Infof("[Scheduler] Running daily task: %s", task.Name);
    RunOutcome run = RunOnce(task.Task);

    // The next run is never on the calendar day of the run just made: a run
    // that ends within the same second it was due, or a wall-clock time that
    // a daylight-saving change repeats, would otherwise run twice in one day.
    lib::Time following = DailyMomentOnNextDay(task.Hour, task.Minute, due);
    // For a task due June 2, 03:00 that ends at exactly 03:00, the first value is June 2 again, so
    // June 3 from following wins. If it ends on June 4 at 04:00, the first value is June 5, and
    // the runs of June 3 and 4 are dropped.
    lib::Time next = std::max(calculateNextDailyRun(task.Hour, task.Minute, run.ended), following);
    {
      std::lock_guard lock(task.mu);
      task.LastRun = run.started;
      task.NextRun = next;
      task.Running = false;
    }
    // One warning, however many days were missed. A following equal to the end is not missed,
    // since next then falls on it.
    if (following < run.ended && logger_) {
      logger_->Warnf("[Scheduler] Daily task '%s' is still running, skipping this run", task.Name);
    }
    lib::Duration took = run.ended.Sub(run.started);
    if (!run.status.ok()) {
      if (logger_) {
        logger_->Errorf("[Scheduler] Daily task '%s' failed after %s: %v", task.Name, took,
                        run.status.error());
      }
    } else if (logger_) {
      logger_->Infof("[Scheduler] Daily task '%s' completed successfully in %s", task.Name, took);
    }
  }
}

}  // namespace kestova::server
