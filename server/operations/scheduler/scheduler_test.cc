/*
 * Drives the scheduler on a fake clock and checks when tasks run, what status they report and what
 * they log. A test registers bodies that record into Runs, calls Start, waits until the loops
 * sleep on the clock, then moves the clock to a due time. WaitStarted shows that a body has begun,
 * and a following WaitForSleepers shows that its loop has finished the run and gone back to
 * waiting, so status and log can be read. Expected texts name CET and CEST, so the process needs a
 * Central European local zone.
 */
#include "server/operations/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/format.h"
#include "logging/logger.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);  // upper bound for real-time waits

// One log entry reduced to what the tests compare. The level stays empty when none of the known
// level names precedes the message.
struct Line {
  std::string level;  // "INFO", "WARN", "ERROR"
  std::string message;
};

// The console lines of a captured logger, without their colours.
std::vector<Line> ParseLines(const std::string& text) {
  // The message is what stands between the bright-white colour code and the next reset code. Lines
  // without that colour code are dropped, so a message containing a line break would keep only its
  // first part.
  std::vector<Line> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t msg = raw.find("\x1b[97m");
    if (msg == std::string::npos) continue;
    Line l;
    // The backward search begins at the colour code, so a level name inside the message text
    // cannot be mistaken for the line's level.
    for (const char* name : {"ERROR", "WARN", "INFO", "DEBUG"}) {
      if (raw.rfind(name, msg) != std::string::npos) {
        l.level = name;
        break;
      }
    }
    // Skips the five bytes of the colour code: escape, bracket, 9, 7 and m. If no reset code
    // follows, the length becomes huge and substr simply takes the rest of the line.
    msg += 5;
    l.message = raw.substr(msg, raw.find("\x1b[0m", msg) - msg);
    out.push_back(std::move(l));
  }
  return out;
}

// What the task bodies saw, for the test thread to wait on.
class Runs {
 public:
  // Called first in a task body. The peak is updated under the same lock as the count: two
  // overlapping bodies raise active_ to 2 and leave max_active_ at 2 even after both have ended.
  void Begin(lib::Time at) {
    std::lock_guard lock(mu_);
    at_.push_back(at);
    max_active_ = std::max(max_active_, ++active_);
    cv_.notify_all();
  }
  // Must be paired with Begin, otherwise active_ stays raised and the next run would look like an
  // overlap.
  void End() {
    std::lock_guard lock(mu_);
    --active_;
    ++finished_;
    cv_.notify_all();
  }
  // Waits in real time until n bodies have begun in total, counted over all tasks that share this
  // object. Returns false after kWait, so a run that never comes fails the test instead of hanging
  // it. It says nothing about whether the n-th body has ended.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return at_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can index it while a task loop appends further
  // start times.
  std::vector<lib::Time> at() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  int max_active() const {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  int finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  // Guards all the fields below, which the loops write and the test thread reads; mutable so that
  // the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<lib::Time> at_;
  int active_ = 0;
  int max_active_ = 0;
  int finished_ = 0;
};

// Holds a run until the test opens it.
class Gate {
 public:
  // The gate never closes again, so a Wait that comes after Open returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // Gives up after kWait, so a test that fails before opening the gate still lets the run
    // return, and the scheduler's destructor, which waits for that run, can finish.
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gives each test its own fake clock, captured log and idle scheduler. Bodies often capture locals
// of the test, and those are destroyed before the scheduler stops in the fixture's teardown, so a
// test should end with its loops asleep or stopped.
class SchedulerTest : public ::testing::Test {
 protected:
  // Half a minute before 00:01 on the day before the spring change: advancing by 30 seconds makes
  // a 00:01 daily task due, and the following night is the one that loses an hour.
  lib::Time T0() const { return lib::Time::DateLocal(2025, 3, 29, 0, 0, 30); }

  // The scheduler is declared last so that it stops before the clock and the
  // logger go away.
  lib::FakeClock clock_{T0()};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New(logging::kInfo);
  SchedulerPtr scheduler_ = NewScheduler(log_.logger.get(), clock_);

  std::vector<Line> Lines() const { return ParseLines(log_.text()); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.message);
    return out;
  }
  // Matches level and full message exactly. Counting is used where several loops log at once,
  // because the order of their lines is not fixed.
  int CountLines(const std::string& level, const std::string& message) const {
    int n = 0;
    for (const Line& l : Lines()) n += (l.level == level && l.message == message);
    return n;
  }
  // The index follows GetTaskStatus, interval tasks before daily ones, whatever the order of
  // registration between the two kinds. An index out of range throws.
  TaskStatus Status(std::size_t i) const { return scheduler_->GetTaskStatus().at(i); }

  // A body that notes its runs and returns ok.
  TaskFunc Counting(Runs& runs) {
    // Stamps the run with the fake clock's time, so tests can compare start times exactly. The
    // clock does not move in the body, which is why such runs are logged as taking 0s.
    return [this, &runs](const lib::ContextPtr&) {
      runs.Begin(clock_.Now());
      runs.End();
      return lib::Status();
    };
  }
};

// Converts to the local zone and keeps the zone name, since in the autumn change the same
// wall-clock time occurs twice and only CET or CEST tells the two apart.
std::string Civil(const lib::Time& t) { return lib::FormatLayout(t.Local(), "2006-01-02 15:04:05 MST"); }

TEST(CalculateNextDailyRunTest, WallClockTimeOfTodayOrTheNextCalendarDay) {
  struct Case {
    lib::Time now;
    int hour, minute;
    std::string want;          // local civil time with zone
    lib::Duration from_now;    // how far ahead that is
  };
  // The fourth DateLocal time field after the hour is in nanoseconds: one nanosecond past the
  // minute is enough to push the run to the next day. In the 22:30 case, 23:00 CEST to 22:30 CET
  // is 23 h 30 on the wall clock plus the repeated hour, hence 24 h 30.
  const Case cases[] = {
      {lib::Time::DateLocal(2025, 3, 29, 0, 0, 30), 0, 1, "2025-03-29 00:01:00 CET", seconds(30)},
      {lib::Time::DateLocal(2025, 3, 29, 0, 1, 30), 0, 1, "2025-03-30 00:01:00 CET",
       hours(24) - seconds(30)},
      // Equal to now still counts as ahead.
      {lib::Time::DateLocal(2025, 3, 29, 0, 1, 0), 0, 1, "2025-03-29 00:01:00 CET", seconds(0)},
      {lib::Time::DateLocal(2025, 3, 29, 0, 1, 0, 1), 0, 1, "2025-03-30 00:01:00 CET",
       hours(24) - lib::Duration(1)},
      // Spring forward: the next day's 00:01 is 23 hours after today's.
      {lib::Time::DateLocal(2025, 3, 30, 0, 1, 0, 1), 0, 1, "2025-03-31 00:01:00 CEST",
       hours(23) - lib::Duration(1)},
      {lib::Time::DateLocal(2025, 3, 29, 4, 0, 0, 1), 4, 0, "2025-03-30 04:00:00 CEST",
       hours(23) - lib::Duration(1)},
      // Fall back: 25 hours.
      {lib::Time::DateLocal(2025, 10, 26, 0, 1, 0, 1), 0, 1, "2025-10-27 00:01:00 CET",
       hours(25) - lib::Duration(1)},
      {lib::Time::DateLocal(2025, 10, 25, 23, 0, 0), 22, 30, "2025-10-26 22:30:00 CET",
       hours(24) + minutes(30)},
      // Month and year ends.
      {lib::Time::DateLocal(2024, 12, 31, 23, 59, 30), 0, 1, "2025-01-01 00:01:00 CET",
       seconds(90)},
      {lib::Time::DateLocal(2024, 2, 28, 12, 0, 0), 0, 1, "2024-02-29 00:01:00 CET",
       hours(12) + minutes(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Civil(c.now));
    lib::Time next = calculateNextDailyRun(c.hour, c.minute, c.now);
    EXPECT_EQ(Civil(next), c.want);
    // The civil text stops at whole seconds, so this distance is what would reveal a leftover
    // nanosecond in the result.
    EXPECT_EQ(next.Sub(c.now), c.from_now);
  }
  // A time in UTC is taken as the same instant in the local zone.
  lib::Time utc = lib::Time::DateUTC(2025, 3, 28, 23, 30, 0);  // 00:30 CET on the 29th
  // 00:30 local is already past 00:01, so the 30th is next. Building the day from the UTC date,
  // the 28th, would give 00:01 on the 29th, 29 minutes before the given instant.
  EXPECT_EQ(Civil(calculateNextDailyRun(0, 1, utc)), "2025-03-30 00:01:00 CET");
}

TEST_F(SchedulerTest, RegistrationRejectsImpossibleSchedules) {
  auto body = [](const lib::ContextPtr&) { return lib::Status(); };
  EXPECT_EQ(scheduler_->AddTask("t", lib::Duration::zero(), "d", body).message(),
            "invalid interval for task \"t\": 0s");
  EXPECT_EQ(scheduler_->AddTask("t", -seconds(1), "d", body).message(),
            "invalid interval for task \"t\": -1s");
  // An empty function is refused at registration, not when the first run comes due.
  EXPECT_FALSE(scheduler_->AddTask("t", seconds(1), "d", nullptr).ok());
  EXPECT_EQ(scheduler_->AddDailyTask("d", 24, 0, "d", body).message(),
            "invalid time for daily task \"d\": 24:00");
  EXPECT_FALSE(scheduler_->AddDailyTask("d", 0, 60, "d", body).ok());
  EXPECT_FALSE(scheduler_->AddDailyTask("d", -1, 0, "d", body).ok());
  // A refused registration leaves nothing behind, neither a status entry nor a log line.
  EXPECT_TRUE(scheduler_->GetTaskStatus().empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SchedulerTest, RegistrationAndStartLinesAndStatus) {
  Runs runs;
  ASSERT_TRUE(scheduler_
                  ->AddTask("crl-regeneration", hours(24), "Regenerate CRL for all CA certificates",
                            Counting(runs))
                  .ok());
  ASSERT_TRUE(scheduler_
                  ->AddTask("crl-cleanup", hours(25),
                            "Remove revocation status from expired certificates", Counting(runs))
                  .ok());
  ASSERT_TRUE(scheduler_
                  ->AddDailyTask("automatic-backup", 0, 1,
                                 "Create automatic backup and cleanup old backups", Counting(runs))
                  .ok());
  EXPECT_THAT(
      Messages(),
      ElementsAre(
          "[Scheduler] Task registered: crl-regeneration (interval: 24h0m0s) - Regenerate CRL for "
          "all CA certificates",
          "[Scheduler] Task registered: crl-cleanup (interval: 25h0m0s) - Remove revocation status "
          "from expired certificates",
          "[Scheduler] Daily task registered: automatic-backup (at 00:01) - Create automatic backup "
          "and cleanup old backups"));

  scheduler_->Start();
  // One sleeper per task. Only when all three loops wait on the clock are the next-run times and
  // start lines below compared.
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_EQ(runs.at().size(), 0u) << "nothing runs at start-up";
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Starting scheduler..."), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Started 2 interval tasks and 1 daily tasks"), 1);
  EXPECT_EQ(CountLines("INFO",
                       "[Scheduler] Task 'crl-regeneration' will run every 24h0m0s (next run: "
                       "2025-03-30 00:00:30)"),
            1);
  EXPECT_EQ(CountLines("INFO",
                       "[Scheduler] Task 'crl-cleanup' will run every 25h0m0s (next run: "
                       "2025-03-30 01:00:30)"),
            1);
  EXPECT_EQ(CountLines("INFO",
                       "[Scheduler] Daily task 'automatic-backup' scheduled for 00:01 (next run: "
                       "2025-03-29 00:01:00)"),
            1);

  std::vector<TaskStatus> status = scheduler_->GetTaskStatus();
  ASSERT_EQ(status.size(), 3u);
  // A free-form object: keys in sorted order, as for any map.
  EXPECT_EQ(*json::Serialize(status[0].ToJSON()),
            R"({"description":"Regenerate CRL for all CA certificates","interval":"24h0m0s",)"
            R"("lastRun":"0001-01-01T00:00:00Z","name":"crl-regeneration",)"
            R"("nextRun":"2025-03-30T00:00:30+01:00","running":false,"type":"interval"})");
  EXPECT_EQ(*json::Serialize(status[2].ToJSON()),
            R"({"description":"Create automatic backup and cleanup old backups",)"
            R"("lastRun":"0001-01-01T00:00:00Z","name":"automatic-backup",)"
            R"("nextRun":"2025-03-29T00:01:00+01:00","running":false,"schedule":"00:01",)"
            R"("type":"daily"})");
}

// Runs on the day before a daylight-saving change, on the change day and on
// the day after, each at 00:01:00 local time.
struct DailyCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  int year, month, day;            // the day before the change
  int hour, minute;
  std::vector<std::string> runs;   // local civil times with zone
  // Holds one entry fewer than runs: gaps[i - 1] lies between runs[i - 1] and runs[i].
  std::vector<lib::Duration> gaps; // between consecutive runs
};

class DailyAcrossDstTest : public SchedulerTest, public ::testing::WithParamInterface<DailyCase> {};

TEST_P(DailyAcrossDstTest, RunsOnceADayAtTheLocalTime) {
  const DailyCase& c = GetParam();
  // Started half a minute before the daily time.
  clock_.Set(lib::Time::DateLocal(c.year, c.month, c.day, c.hour, c.minute, 0).Add(-seconds(30)));
  Runs runs;
  ASSERT_TRUE(scheduler_->AddDailyTask("automatic-backup", c.hour, c.minute, "d", Counting(runs)).ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    SCOPED_TRACE(c.runs[i]);
    lib::Time due = Status(0).next_run;
    EXPECT_EQ(Civil(due), c.runs[i]);
    if (i > 0) {
      // The clocks change after 00:01 on the change day, so the odd gap is the one that follows
      // that day's run: in spring, 00:01 CET on the 30th to 00:01 CEST on the 31st is 23 hours.
      EXPECT_EQ(due.Sub(runs.at()[i - 1]), c.gaps[i - 1]);
    }
    // Just before: still waiting.
    clock_.Set(due.Add(-lib::Duration(1)));
    EXPECT_EQ(runs.at().size(), i);
    clock_.Set(due);
    // This wait must come before the one for sleepers: it proves the loop has left its old sleep,
    // so the sleeper counted next is the wait for the following day. By then last_run has been
    // set, which happens only once a run has finished.
    ASSERT_TRUE(runs.WaitStarted(i + 1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(runs.at().size(), i + 1) << "ran more than once";
    EXPECT_EQ(runs.at()[i], due);
    EXPECT_EQ(Status(0).last_run, due);
  }
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Running daily task: automatic-backup"),
            static_cast<int>(c.runs.size()));
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Daily task 'automatic-backup' completed successfully in 0s"),
            static_cast<int>(c.runs.size()));
}

INSTANTIATE_TEST_SUITE_P(
    ChangeDays, DailyAcrossDstTest,
    ::testing::Values(
        DailyCase{"SpringForward", 2025, 3, 29, 0, 1,
                  {"2025-03-29 00:01:00 CET", "2025-03-30 00:01:00 CET", "2025-03-31 00:01:00 CEST",
                   "2025-04-01 00:01:00 CEST"},
                  {hours(24), hours(23), hours(24)}},
        DailyCase{"FallBack", 2025, 10, 25, 0, 1,
                  {"2025-10-25 00:01:00 CEST", "2025-10-26 00:01:00 CEST", "2025-10-27 00:01:00 CET",
                   "2025-10-28 00:01:00 CET"},
                  {hours(24), hours(25), hours(24)}}),
    [](const auto& info) { return std::string(info.param.name); });

// 02:30 comes twice in the night of the autumn change; whichever of the two
// the local-time conversion picks, the task runs once that night.
TEST_F(SchedulerTest, DailyTaskInTheRepeatedHourRunsOnceThatNight) {
  clock_.Set(lib::Time::DateLocal(2025, 10, 26, 1, 59, 30));  // CEST
  Runs runs;
  ASSERT_TRUE(scheduler_->AddDailyTask("automatic-backup", 2, 30, "d", Counting(runs)).ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  lib::Time due = Status(0).next_run;
  // Compared without the zone because either 02:30 is accepted, the CEST one 30.5 minutes ahead or
  // the CET one an hour later.
  EXPECT_EQ(lib::FormatLayout(due, "2006-01-02 15:04:05"), "2025-10-26 02:30:00");
  clock_.Set(due);
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // If the first 02:30 was picked, the second one an hour later must not count as the next run;
  // the schedule moves on to the 27th.
  EXPECT_EQ(Civil(Status(0).next_run), "2025-10-27 02:30:00 CET");
  EXPECT_EQ(runs.at().size(), 1u);
}

TEST_F(SchedulerTest, DailyTaskStartedAfterItsTimeWaitsForTheNextDay) {
  clock_.Set(lib::Time::DateLocal(2025, 3, 29, 0, 1, 30));
  Runs runs;
  ASSERT_TRUE(scheduler_->AddDailyTask("automatic-backup", 0, 1, "d", Counting(runs)).ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Civil(Status(0).next_run), "2025-03-30 00:01:00 CET");
  EXPECT_TRUE(runs.at().empty());
}

TEST_F(SchedulerTest, DailyRunOutlastingADaySkipsTheMissedTime) {
  Runs runs;
  Gate gate;
  ASSERT_TRUE(scheduler_
                  ->AddDailyTask("automatic-backup", 0, 1, "d",
                                 [&](const lib::ContextPtr&) {
                                   runs.Begin(clock_.Now());
                                   // Only the first run blocks. Begin has already released its
                                   // lock, so calling at() here cannot deadlock.
                                   if (runs.at().size() == 1) gate.Wait();
                                   runs.End();
                                   return lib::Status();
                                 })
                  .ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Set(lib::Time::DateLocal(2025, 3, 29, 0, 1, 0));
  ASSERT_TRUE(runs.WaitStarted(1));
  // The clock moves while the body is held at the gate, so the 00:01 of the 30th passes during the
  // run. From 00:01 on the 29th to 01:00 on the 30th gives the 24h59m0s logged below.
  clock_.Set(lib::Time::DateLocal(2025, 3, 30, 1, 0, 0));  // the next day's 00:01 passes
  gate.Open();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs.at().size(), 1u);
  EXPECT_EQ(Civil(Status(0).next_run), "2025-03-31 00:01:00 CEST");
  EXPECT_EQ(CountLines("WARN", "[Scheduler] Daily task 'automatic-backup' is still running, skipping this run"), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Daily task 'automatic-backup' completed successfully in 24h59m0s"), 1);
}

TEST_F(SchedulerTest, IntervalRunOutlastingItsPeriodNeverOverlapsAndKeepsTheRhythm) {
  Runs runs;
  Gate gate;
  ASSERT_TRUE(scheduler_
                  ->AddTask("crl-regeneration", hours(1), "d",
                            [&](const lib::ContextPtr&) {
                              runs.Begin(clock_.Now());
                              if (runs.at().size() == 1) gate.Wait();
                              runs.End();
                              return lib::Status();
                            })
                  .ok());
  const lib::Time t0 = T0();
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(runs.at().empty());

  clock_.Advance(hours(1));
  ASSERT_TRUE(runs.WaitStarted(1));
  // Reliable because the body is still held at the gate at this point.
  EXPECT_TRUE(Status(0).running);
  clock_.Advance(hours(2) + minutes(30));  // the ticks at 2 h and 3 h fall due during the run
  gate.Open();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs.at().size(), 1u) << "no catch-up run";
  // Two ticks fell due during the run, yet a single warning stands for both.
  EXPECT_EQ(CountLines("WARN", "[Scheduler] Task 'crl-regeneration' is still running, skipping this run"), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Task 'crl-regeneration' completed successfully in 2h30m0s"), 1);
  TaskStatus st = Status(0);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_run, t0.Add(hours(1)));
  EXPECT_EQ(st.next_run, t0.Add(hours(4) + minutes(30)));  // end of the run plus the period

  // The rhythm is that of the start: the next run is at 4 h, not 4 h 30.
  clock_.Advance(minutes(30));
  ASSERT_TRUE(runs.WaitStarted(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs.at()[1], t0.Add(hours(4)));

  // Ticks the clock jumps over while the loop waits give a single run.
  clock_.Advance(hours(2) + minutes(30));
  // The clock goes from 4 h to 6 h 30, past the ticks at 5 h and 6 h. One run follows, and the
  // next is due at 7 h, still on the rhythm counted from the start.
  ASSERT_TRUE(runs.WaitStarted(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs.at().size(), 3u);
  clock_.Advance(minutes(30));
  ASSERT_TRUE(runs.WaitStarted(4));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(runs.at()[3], t0.Add(hours(7)));

  EXPECT_EQ(runs.max_active(), 1);
  // The ticks jumped over while the loop was waiting add no warning; only those passed during a
  // run do.
  EXPECT_EQ(CountLines("WARN", "[Scheduler] Task 'crl-regeneration' is still running, skipping this run"), 1);
}

TEST_F(SchedulerTest, StartOnceStopCancelsAndWaitsForRuns) {
  scheduler_->Stop();  // not running: nothing
  EXPECT_TRUE(Lines().empty());

  Runs runs;
  std::string seen_err;
  ASSERT_TRUE(scheduler_
                  ->AddTask("crl-cleanup", hours(1), "d",
                            [&](const lib::ContextPtr& ctx) {
                              runs.Begin(clock_.Now());
                              // Blocks until Stop cancels the context. The default time-out of 10
                              // minutes is far longer than the test, so the error seen is a
                              // cancellation and not a deadline.
                              ctx->Wait();
                              seen_err = ctx->Err().message();
                              runs.End();
                              return ctx->Err();
                            })
                  .ok());
  ASSERT_TRUE(scheduler_->AddDailyTask("automatic-backup", 0, 1, "d", Counting(runs)).ok());
  const std::size_t registered = Lines().size();

  scheduler_->Start();
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // A second set of loops from the repeated Start would show up here as four sleepers.
  EXPECT_EQ(clock_.Sleepers(), 2);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Starting scheduler..."), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Started 1 interval tasks and 1 daily tasks"), 1);

  // Move past the daily time first, then to the interval task's tick.
  clock_.Advance(seconds(30));
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Moves from 00:01:00 to 01:01:00, past the interval task's tick at 01:00:30. Both tasks share
  // runs, so this is the second start overall.
  clock_.Advance(hours(1));
  ASSERT_TRUE(runs.WaitStarted(2));

  // Taken after the body has begun, so the line announcing that run is already counted and only
  // the five lines of the shutdown follow.
  const std::size_t before_stop = Lines().size();
  scheduler_->Stop();
  EXPECT_EQ(runs.finished(), 2) << "Stop returned before the run did";
  // Read without a lock: the body wrote it on the loop's thread, and Stop returned only after that
  // loop had finished.
  EXPECT_EQ(seen_err, "context canceled");
  EXPECT_EQ(clock_.Sleepers(), 0);

  std::vector<Line> lines = Lines();
  std::vector<std::string> after;
  for (std::size_t i = before_stop; i < lines.size(); ++i) after.push_back(lines[i].message);
  // Also guards front and back below, which need a non-empty vector. The three lines between them
  // come from two loops, so they are counted instead of compared by position.
  ASSERT_GE(after.size(), 5u);
  EXPECT_EQ(after.front(), "[Scheduler] Stopping scheduler...");
  EXPECT_EQ(after.back(), "[Scheduler] Scheduler stopped");
  EXPECT_EQ(CountLines("ERROR", "[Scheduler] Task 'crl-cleanup' failed after 0s: context canceled"), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Task 'crl-cleanup' stopped"), 1);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Daily task 'automatic-backup' stopped"), 1);
  EXPECT_EQ(after.size(), 5u);

  // A second Stop, and a Start after Stop, do nothing and log nothing.
  scheduler_->Stop();
  scheduler_->Start();
  EXPECT_EQ(Lines().size(), lines.size());
  EXPECT_EQ(clock_.Sleepers(), 0);
  EXPECT_GT(lines.size(), registered);
}

TEST_F(SchedulerTest, RunTimeOutEndsTheContextButNotTheRun) {
  // Atomic because the task's loop reads it through the source while the test thread changes it.
  // One millisecond is 1,000,000 of the nanosecond ticks that lib::Duration counts.
  std::atomic<std::int64_t> timeout_ns{milliseconds(1).count() * 1000000};
  scheduler_->SetTaskTimeoutSource([&] { return lib::Duration(timeout_ns.load()); });
  Runs runs;
  std::vector<std::string> seen;  // written by the task's loop only
  ASSERT_TRUE(scheduler_
                  ->AddTask("certificate-renewal", hours(1), "d",
                            [&](const lib::ContextPtr& ctx) {
                              runs.Begin(clock_.Now());
                              // Bounded so that a wrong time-out fails instead of hanging.
                              bool ended = ctx->WaitFor(kWait);
                              seen.push_back(ended ? ctx->Err().message() : "still running");
                              // The task ignores its context and works on for 15 minutes.
                              if (runs.at().size() == 1) clock_.Advance(minutes(15));
                              runs.End();
                              return lib::Status();
                            })
                  .ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(hours(1));
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The outcome logged depends on the status the body returns. It returned ok, so the run counts
  // as successful although its context had expired.
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Task 'certificate-renewal' completed successfully in 15m0s"), 1);

  // A changed time-out applies from the next run; it still ends that run's
  // context on its own (the scheduler is not stopping).
  timeout_ns = milliseconds(2).count() * 1000000;
  // The first body moved the clock from 1 h to 1 h 15, so 45 minutes more reach the tick at 2 h.
  clock_.Advance(minutes(45));
  ASSERT_TRUE(runs.WaitStarted(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(seen, ElementsAre("context deadline exceeded", "context deadline exceeded"));
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Task 'certificate-renewal' completed successfully in 0s"), 1);
}

TEST_F(SchedulerTest, TimeOutSetterAppliesToTheNextRun) {
  scheduler_->SetTaskTimeout(milliseconds(1));
  std::string seen;
  Runs runs;
  ASSERT_TRUE(scheduler_
                  ->AddDailyTask("automatic-backup", 0, 1, "d",
                                 [&](const lib::ContextPtr& ctx) {
                                   runs.Begin(clock_.Now());
                                   seen = ctx->WaitFor(kWait) ? ctx->Err().message() : "still running";
                                   runs.End();
                                   // Unlike a body that ignores its expired context, this one
                                   // passes the context's error on, and the run is logged as
                                   // failed.
                                   return ctx->Err();
                                 })
                  .ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(30));
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(seen, "context deadline exceeded");
  EXPECT_EQ(CountLines("ERROR",
                       "[Scheduler] Daily task 'automatic-backup' failed after 0s: context deadline "
                       "exceeded"),
            1);
}

TEST_F(SchedulerTest, TaskErrorsAreLoggedAndTheTaskRunsAgain) {
  Runs runs;
  ASSERT_TRUE(scheduler_
                  ->AddTask("crl-regeneration", minutes(1), "d",
                            [&](const lib::ContextPtr&) {
                              runs.Begin(clock_.Now());
                              // Advances the clock from inside the run to give it a length of 2 s.
                              // The daily loop is asleep until the next day, so this wakes nothing
                              // else.
                              clock_.Advance(seconds(2));
                              runs.End();
                              return lib::Status(lib::Error("failed to load CA certificates"));
                            })
                  .ok());
  ASSERT_TRUE(scheduler_
                  ->AddDailyTask("automatic-backup", 0, 1, "d",
                                 [&](const lib::ContextPtr&) {
                                   runs.Begin(clock_.Now());
                                   runs.End();
                                   return lib::Status(lib::Errorf(
                                       "failed to create backup: %w", lib::Error("disk full")));
                                 })
                  .ok());
  scheduler_->Start();
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(seconds(30));  // 00:01:00: the daily task
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(seconds(30));  // 00:01:30: the interval task, which takes 2 s
  ASSERT_TRUE(runs.WaitStarted(2));
  // Needed before the next advance: WaitStarted returns as soon as the body begins, possibly
  // before it has added its 2 s, and the 58 s below count from 00:01:32.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(seconds(58));  // 00:02:30: the interval task again
  ASSERT_TRUE(runs.WaitStarted(3));
  ASSERT_TRUE(clock_.WaitForSleepers(2));

  EXPECT_EQ(CountLines("ERROR",
                       "[Scheduler] Daily task 'automatic-backup' failed after 0s: failed to create "
                       "backup: disk full"),
            1);
  EXPECT_EQ(CountLines("ERROR",
                       "[Scheduler] Task 'crl-regeneration' failed after 2s: failed to load CA "
                       "certificates"),
            2);
  EXPECT_EQ(CountLines("INFO", "[Scheduler] Running task: crl-regeneration"), 2);
  // A failed run updates last_run too, and with its start, 00:02:30, not its end two seconds
  // later.
  EXPECT_EQ(Status(0).last_run, T0().Add(minutes(2)));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("completed successfully")));
}

}  // namespace
}  // namespace kestova::server
