// The automatic updater on a fake clock, and the per-source busy flag that
// keeps its updates apart from those started elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "server/addressdb/manager/fake_source_test_util.h"
#include "server/addressdb/manager/manager.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb::manager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Event;
using testing::FakeSource;
using namespace std::chrono_literals;

// How many lines hold `text`.
int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A step that fires `entered` and then runs until its context ends.
FakeSource::StepFunc UntilItsContextEnds(Event& entered) {
  // The closure keeps a reference to the event, which must therefore outlive every call of the
  // step. Returning the context's error makes the step fail once it is cancelled.
  return [&entered](const lib::ContextPtr& ctx, const source::ProgressFunc&) {
    entered.Fire();
    ctx->Wait();
    return ctx->Err();
  };
}

// Gives each test a manager on a temporary directory, a captured log and a clock that moves only
// when the test advances it. Members are destroyed in reverse order, so m_ lets go of the manager
// before the clock and the logger it was given.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewManager(dir_.path(), *log_.logger, clock_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    m_ = *m;
  }
  void TearDown() override {
    // m_ is still null when SetUp failed to make the manager.
    if (m_) (void)m_->Close();
  }
  // By default the source is switched on with an interval of 24 hours; tests change its fields
  // before the updater starts.
  std::shared_ptr<FakeSource> Add(const std::string& id, bool enabled = true, int interval = 24) {
    auto src = std::make_shared<FakeSource>(id, clock_);
    (void)src->SetAutoUpdate(enabled, interval);
    EXPECT_TRUE(m_->RegisterSource(src).ok());
    return src;
  }
  AutoUpdater& updater() { return m_->autoUpdater(); }
  // Starts the updater and lets its first wait run out.
  void StartFirstPass() {
    updater().Start();
    // The loop must be asleep before the clock moves. An earlier advance would be lost, as the
    // delay would then be counted from the later time and never run out.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kFirstPassDelay);
  }
  // The count grows at the end of a pass and is not reset by a new start, so n is the total over
  // the whole test. Once it is reached, the log lines of that pass are complete.
  void WaitForPasses(int n) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return updater().passes() >= n; })) << log_.text();
  }
  bool Logged(const std::string& level, const std::string& message) {
    return testutil::LoggedAt(log_.text(), level, message);
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 7, 12, 0, 0)};
  std::shared_ptr<Manager> m_;
};

TEST_F(UpdaterTest, AStopWithinTheFirstMinuteRunsNoPass) {
  auto src = Add("aa");
  updater().Start();
  EXPECT_TRUE(updater().running());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One second short of the first delay, so only the stop can end the wait.
  clock_.Advance(59s);
  // The fake clock stands still here, so Stop returns through the loop's end and not through its
  // timeout.
  updater().Stop();
  EXPECT_FALSE(updater().running());
  EXPECT_EQ(updater().passes(), 0);
  EXPECT_EQ(src->statusCalls.load(), 0);
  EXPECT_THAT(log_.text(), Not(HasSubstr("Checking all address sources for updates")));
  EXPECT_TRUE(Logged("INFO", "Address auto-updater started"));
  EXPECT_THAT(log_.text(), HasSubstr("checkInterval=24h0m0s"));
  EXPECT_TRUE(Logged("INFO", "Address auto-updater stopped"));
}

// One source for each way through updateSource, all in a single pass, which also shows that a
// source that fails does not keep the later ones from their turn.
TEST_F(UpdaterTest, TheFirstPassExaminesOnlyWhatIsSwitchedOnAndDue) {
  auto off = Add("off", false, 24);
  auto zero = Add("zero", true, 0);
  auto never = Add("never");
  auto recent = Add("recent");
  // Ten hours into an interval of 24, so it is due 14 hours after the start time.
  recent->SetLastImport(clock_.Now().Add(-10h));
  auto current = Add("current");
  // Thirty hours against an interval of 24: six hours overdue, so the pass gets as far as the
  // check and ends there.
  current->SetLastImport(clock_.Now().Add(-30h));
  current->available = false;
  auto unchecked = Add("unchecked");
  unchecked->checkErr = lib::Error("publisher down");
  auto unread = Add("unread");
  unread->statusErr = lib::Error("database is locked");

  StartFirstPass();
  WaitForPasses(1);
  const std::string log = log_.text();
  EXPECT_TRUE(Logged("DEBUG", "Checking all address sources for updates"));

  // Both are turned away by their settings, before the status is read and before anything is
  // logged under their names.
  for (const auto& src : {off, zero}) {
    EXPECT_EQ(src->statusCalls.load(), 0) << src->ID();
    EXPECT_EQ(src->downloads.load(), 0) << src->ID();
    EXPECT_THAT(log, Not(HasSubstr("source=" + src->ID()))) << src->ID();
  }

  EXPECT_EQ(never->downloads.load(), 1);
  EXPECT_EQ(never->imports.load(), 1);
  EXPECT_TRUE(Logged("INFO", "Starting automatic update"));
  EXPECT_TRUE(Logged("INFO", "Automatic update completed successfully"));
  EXPECT_THAT(log, HasSubstr("latestDate=2025-03-06T00:00:00Z"));
  source::SourceStatus cached;
  // The update also has to leave the new status in the manager's cache, not just run the source's
  // steps.
  ASSERT_TRUE(m_->statusCache().GetStatus("never", cached));
  EXPECT_EQ(cached.RecordCount, 10);

  EXPECT_EQ(recent->checkCalls.load(), 0);
  EXPECT_TRUE(Logged("DEBUG", "Source not due for update yet"));
  // The clock has already moved by the first delay, so that is taken off again to get back to the
  // time from which the import dates were set.
  const lib::Time next = clock_.Now().Add(-kFirstPassDelay).Add(14h);
  EXPECT_THAT(log, HasSubstr(lib::Sprintf("source=recent lastImport=%s nextUpdate=%s",
                                          lib::FormatRFC3339Nano(clock_.Now().Add(-kFirstPassDelay).Add(-10h)),
                                          lib::FormatRFC3339Nano(next))));

  EXPECT_EQ(current->checkCalls.load(), 1);
  EXPECT_EQ(current->downloads.load(), 0);
  EXPECT_TRUE(Logged("DEBUG", "No update available"));
  EXPECT_THAT(log, HasSubstr("source=current"));

  EXPECT_EQ(unchecked->downloads.load(), 0);
  EXPECT_TRUE(Logged("ERROR", "Failed to check for updates"));
  EXPECT_THAT(log, HasSubstr("error=\"publisher down\""));
  EXPECT_EQ(unread->checkCalls.load(), 0);
  EXPECT_TRUE(Logged("ERROR", "Failed to get source status"));

  // Not updated, so examined again in the next pass.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kCheckInterval);
  WaitForPasses(2);
  // Its last import is unchanged, so it is still overdue and gets a second check.
  EXPECT_EQ(current->checkCalls.load(), 2);
  EXPECT_EQ(current->downloads.load(), 0);
}

TEST_F(UpdaterTest, AnUpdatePastTwoHoursIsCancelled) {
  auto src = Add("aa");
  Event entered;
  // The download ends only through its context, so the pass can finish only if the limit fires.
  src->download = UntilItsContextEnds(entered);
  StartFirstPass();
  ASSERT_TRUE(entered.Wait());
  // The loop's thread is inside the download, so the one sleeper is the watcher of the limit.
  // Advancing before it sleeps could leave the test guessing which wait had ended.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the update's limit
  clock_.Advance(kAutoUpdateLimit);
  WaitForPasses(1);
  EXPECT_TRUE(Logged("WARN", "Automatic update cancelled")) << log_.text();
  EXPECT_FALSE(Logged("ERROR", "Automatic update failed"));
  // The pass has finished, so updateSource has returned and its lease is gone, even though the
  // update failed.
  EXPECT_FALSE(m_->IsBusy("aa"));
}

TEST_F(UpdaterTest, AFailingDownloadIsLoggedWithItsError) {
  auto src = Add("aa");
  src->download = [](const lib::ContextPtr&, const source::ProgressFunc& p) {
    source::Report(p, 30, "Stahování souboru...");
    return lib::Status(lib::Error("HTTP 503: Service Unavailable"));
  };
  StartFirstPass();
  WaitForPasses(1);
  EXPECT_TRUE(Logged("ERROR", "Automatic update failed")) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("error=\"download failed: HTTP 503: Service Unavailable\""));
  EXPECT_TRUE(Logged("DEBUG", "Auto-update progress"));
  // The download's own 30 percent appears as 15, since the download fills the first half of the
  // whole update.
  EXPECT_THAT(log_.text(), HasSubstr("percent=15"));
  EXPECT_FALSE(Logged("WARN", "Automatic update cancelled"));
}

TEST_F(UpdaterTest, TheCheckHasALimitOfItsOwn) {
  auto src = Add("aa");
  Event entered;
  // The check blocks until its context ends and then yields checkErr. Advancing by
  // kUpdateCheckLimit alone must be enough to release it.
  src->onCheck = [&](const lib::ContextPtr& ctx) {
    entered.Fire();
    ctx->Wait();
  };
  src->checkErr = lib::Error("context canceled");
  StartFirstPass();
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the check's limit
  clock_.Advance(kUpdateCheckLimit);
  WaitForPasses(1);
  EXPECT_TRUE(Logged("ERROR", "Failed to check for updates"));
}

TEST_F(UpdaterTest, StopCancelsTheRunningUpdateAndStopsOnce) {
  auto src = Add("aa");
  Event entered;
  src->download = UntilItsContextEnds(entered);
  updater().Start();
  // The second start finds the updater running and makes no second loop, hence the single
  // "started" line expected below.
  updater().Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kFirstPassDelay);
  ASSERT_TRUE(entered.Wait());
  // Cancels the download through cancelFunc_ and returns after the loop has ended, so the log and
  // the counters can be read at once. The second call returns early and logs nothing.
  updater().Stop();
  updater().Stop();
  const std::string log = log_.text();
  EXPECT_TRUE(Logged("WARN", "Automatic update cancelled")) << log;
  EXPECT_EQ(Count(log, "Address auto-updater started"), 1);
  EXPECT_EQ(Count(log, "Address auto-updater stopped"), 1);
  EXPECT_EQ(src->downloads.load(), 1);
  // A pass whose update was cancelled still counts.
  EXPECT_EQ(updater().passes(), 1);

  // A new start makes a new loop.
  src->download = [](const lib::ContextPtr&, const source::ProgressFunc&) { return lib::Status(); };
  StartFirstPass();
  // The cancelled update imported nothing, so the source is still due, and the first pass of the
  // new loop brings both totals to two.
  WaitForPasses(2);
  EXPECT_EQ(src->downloads.load(), 2);
}

TEST_F(UpdaterTest, AStopThatWaitsInVainGivesUp) {
  auto src = Add("aa");
  Event entered, release;
  // This step ignores its context, so the cancel from Stop cannot end it and Stop has to use up
  // its wait.
  src->download = [&](const lib::ContextPtr&, const source::ProgressFunc&) {
    entered.Fire();
    release.Wait();
    return lib::Status();
  };
  StartFirstPass();
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    updater().Stop();
    stopped = true;
  });
  // The stop's wait starts at a moment the test cannot see: move on until it ends.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    clock_.Advance(kStopWait);
    return stopped.load();
  }));
  stopper.join();
  EXPECT_TRUE(Logged("WARN", "Address auto-updater stop timed out, some operations may still be running"));
  EXPECT_FALSE(Logged("INFO", "Address auto-updater stopped"));
  // The loop ends by itself once the update returns.
  release.Fire();
  WaitForPasses(1);
  // The context was cancelled long before, but the update returned without an error, and that
  // decides which line is logged.
  EXPECT_TRUE(Logged("INFO", "Automatic update completed successfully"));
}

TEST_F(UpdaterTest, ALongPassIsFollowedByOnePassAndThenTheWholeIntervals) {
  auto src = Add("aa");
  src->SetLastImport(clock_.Now());  // never due: a pass only reads the status
  StartFirstPass();
  WaitForPasses(1);
  // The ticker's intervals count from here: its ticks fall at 24, 48 and 72 hours.
  const lib::Time tickerMade = clock_.Now();

  Event entered, release;
  std::atomic<bool> slow{true};
  src->onStatus = [&] {
    // Only the first status read after this point blocks; later passes go straight through.
    if (!slow) return;
    slow = false;
    entered.Fire();
    release.Wait();
  };
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kCheckInterval);
  ASSERT_TRUE(entered.Wait());
  // The pass began at 24 hours and now lasts until 54, so the tick at 48 passes while the loop is
  // busy. It is made up for by one immediate pass, the third.
  clock_.Advance(30h);  // the second pass runs past the tick of 48 h
  release.Fire();
  WaitForPasses(3);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The loop sleeps again at 54 hours, so the missed tick gave one pass and no more. The next is
  // due at 72, not at 78.
  EXPECT_EQ(updater().passes(), 3);
  EXPECT_EQ(clock_.Now(), tickerMade.Add(54h));

  clock_.Advance(18h);  // the tick of 72 h
  WaitForPasses(4);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(updater().passes(), 4);
}

TEST_F(UpdaterTest, ABusySourceIsSkippedAndTheNextIsUpdated) {
  auto a = Add("aa");
  auto b = Add("bb");
  // Stands for an operation started elsewhere: the pass finds an update for this source but cannot
  // get the lease.
  auto held = m_->TryAcquire("aa");
  ASSERT_TRUE(held.ok());
  StartFirstPass();
  WaitForPasses(1);
  EXPECT_TRUE(Logged("INFO", "Source busy, skipping automatic update")) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Source busy, skipping automatic update"));
  EXPECT_EQ(a->downloads.load(), 0);
  EXPECT_EQ(b->downloads.load(), 1);
  EXPECT_TRUE(m_->IsBusy("aa"));
  held->Release();
  EXPECT_FALSE(m_->IsBusy("aa"));
}

// The busy flag of the manager's own operations.
TEST_F(UpdaterTest, OneOperationPerSourceAtATime) {
  auto a = Add("aa", false);
  auto b = Add("bb", false);
  Event entered, release;
  a->download = [&](const lib::ContextPtr&, const source::ProgressFunc&) {
    entered.Fire();
    release.Wait();
    return lib::Status();
  };
  lib::Status updated;
  // Blocks in the download on its own thread and so holds the flag while the calls below are
  // tried. Its result is read only after the join.
  std::thread first([&] { updated = m_->Update(lib::Background(), "aa", nullptr); });
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(m_->IsBusy("aa"));

  const std::vector<std::pair<std::string, std::function<lib::Status()>>> others = {
      {"Update", [&] { return m_->Update(lib::Background(), "aa", nullptr); }},
      {"Download", [&] { return m_->Download(lib::Background(), "aa", nullptr); }},
      {"Import", [&] { return m_->Import(lib::Background(), "aa", nullptr); }},
      {"ClearData", [&] { return m_->ClearData("aa"); }},
      {"TryAcquire", [&] { return m_->TryAcquire("aa").status(); }},
  };
  for (const auto& [name, op] : others) {
    SCOPED_TRACE(name);
    // Each call must return at once with the busy error; one that waited for the flag would hang
    // here, as the download is released only later.
    lib::Status st = op();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "operation in progress for aa");
    EXPECT_TRUE(lib::Is(st, ErrSourceBusy()));
  }
  // Another source goes on.
  EXPECT_TRUE(m_->Update(lib::Background(), "bb", nullptr).ok());
  // Between the two steps of the update the flag stays taken.
  EXPECT_EQ(a->imports.load(), 0);
  release.Fire();
  first.join();
  EXPECT_TRUE(updated.ok()) << updated.message();
  EXPECT_EQ(a->imports.load(), 1);
  EXPECT_FALSE(m_->IsBusy("aa"));
  EXPECT_TRUE(m_->ClearData("aa").ok());

  // A lease handed on runs the operation under it; its end frees the source.
  {
    auto lease = m_->TryAcquire("aa");
    ASSERT_TRUE(lease.ok());
    // Moving passes the hold on to the new lease, so the source is freed once, when that one ends.
    Manager::Lease moved = std::move(*lease);
    EXPECT_FALSE(lease->held());
    EXPECT_TRUE(m_->Update(lib::Background(), moved, nullptr).ok());
    // An update run under a lease from the caller does not release it.
    EXPECT_TRUE(m_->IsBusy("aa"));
  }
  EXPECT_FALSE(m_->IsBusy("aa"));
}

}  // namespace
}  // namespace kestova::addressdb::manager
