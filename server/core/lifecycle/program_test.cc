/*
 * Drives the service object through starting, its periodic loops, a reload request and stopping,
 * on a temporary data folder and a fake clock. Start returns before the run sequence has done its
 * work, so the tests wait for an event or a log line that marks the state they need before they
 * act on it. What happened is read back from the fake components' events and from the logs,
 * largely as ordered subsequences, so that unrelated entries in between do not matter. A failed
 * start-up shows as a recorded exit code, because the fixture's exit callback stores the code
 * instead of ending the process.
 */
#include "server/core/lifecycle/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program_fixture.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/lifecycle/server.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::Contains;
using testing_util::Events;
using testing_util::InOrder;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using testing_util::FullProgramTest;
using testing_util::ProgramTest;
using testing_util::WaitUntil;

TEST_F(FullProgramTest, TheMaintenanceTasksAreRegisteredBeforeTheSchedulerStarts) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(Components());
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  // The cast yields null when the server holds another scheduler type, so the assertion below must
  // come before the task list is read.
  auto* scheduler = dynamic_cast<testing_util::FakeScheduler*>(prog->server()->Scheduler.get());
  ASSERT_NE(scheduler, nullptr);
  // The certificates component registers the renewal itself.
  EXPECT_EQ(scheduler->tasks(), (std::vector<std::string>{"crl-regeneration 24h0m0s", "crl-cleanup 25h0m0s",
                                                          "certificate-renewal 24h0m0s", "automatic-backup 00:01"}));
  EXPECT_TRUE(InOrder(events_.list(), {"cert renewal", "processor start"}));
}

TEST_F(FullProgramTest, TheLoopsTickOnTheirIntervals) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(Components());
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  // Every loop counts its interval from its start, which comes before the
  // serve loop's; so one advance past the longest interval ticks each loop,
  // however late its thread runs.
  clock_.Advance(minutes(10));
  // The loops run on threads of their own and may record in any order, so each event is awaited
  // separately rather than checked as a sequence.
  for (const char* e : {"session cleanup", "stale cleanup 1m0s", "rate limiter cleanup", "crash cleanup error-reports"}) {
    EXPECT_TRUE(events_.WaitFor(e));
  }
}

TEST_F(FullProgramTest, StopsInOrderSoThatNothingIsClosedUnderItsUsers) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(Components());
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  ASSERT_TRUE(prog->Stop().ok());
  prog->Wait();

  const auto ev = events_.list();
  // InOrder uses up one entry per wanted string, so the repeated "processor stop" needs two
  // separate events: one before the check lists close and one after the address database has
  // closed. The clean-up's event carries the database state it saw, which shows that the database
  // was still open when that task ended.
  EXPECT_TRUE(InOrder(ev, {"stop grpc", "stop hub", "close sse", "shutdown http", "processor stop",
                           "transaction cleanup ended, database open", "close stoplist checker",
                           "close eu sanctions", "close address db", "processor stop"}));
  // Checked apart from the list above because only these bounds matter: the serve loop ends after
  // the HTTP shutdown and before the first checker closes, wherever that falls relative to the
  // processor's stop.
  EXPECT_TRUE(InOrder(ev, {"shutdown http", "serve ended", "close stoplist checker"}));
  EXPECT_TRUE(InOrder(ev, {"close address db", "metrics stop"}));
  // The stoplist checker's close fails here, yet the later lines must still follow and Stop has
  // returned ok: one failing close does not cut the sequence short.
  EXPECT_TRUE(InOrder(
      appLog(),
      {"Stopping service...", "Termination signal sent", "Stopping gRPC server...", "gRPC server stopped",
       "Stopping WebSocket hub...", "WebSocket hub stopped", "Task scheduler stopped", "Transaction processor stopped",
       "Stopping database watcher", "Failed to close stoplist checker: passports db busy", "EU sanctions checker closed",
       "Stopping address database manager...", "Address database manager stopped", "Stopping server components...",
       "Transaction processor stopped", "Scheduler stopped", "Metrics collector stopped", "Database closed",
       "Server stopped successfully"}));
  // The configuration watcher's line is held only between the processor's stop and the first
  // close; its place relative to the database watcher's line is left open.
  EXPECT_TRUE(InOrder(appLog(), {"Transaction processor stopped", "Stopping configuration file monitoring",
                                 "Failed to close stoplist checker: passports db busy"}));
  for (const char* loop : {"Stopping session cleanup", "Stopping GRPC connection cleanup",
                           "Stopping IP rate limiter cleanup", "Stopping periodic crash report cleanup"}) {
    // These end as soon as the signal is closed, maybe before its line is written.
    EXPECT_TRUE(InOrder(appLog(), {"Stopping service...", loop, "Database closed"})) << loop;
  }
  // The Server object outlives the stop, so its database can still be asked for its state.
  EXPECT_FALSE(prog->server()->DB->IsAvailable());

  // A second stop sends no second termination signal and fails nowhere.
  const std::size_t before = appLog().size();
  ASSERT_TRUE(prog->Stop().ok());
  const auto after = appLog();
  int signals = 0;
  // The comparison adds 0 or 1. The whole log is counted, the first stop's line included, so a
  // total of 1 means that the second stop added none.
  for (const auto& l : after) signals += l == "Termination signal sent";
  EXPECT_EQ(signals, 1);
  EXPECT_GE(after.size(), before);
}

TEST_F(FullProgramTest, AStopDuringStartUpWaitsForTheRunningStep) {
  WriteConfig(R"({"initialized": true})");
  auto c = Components();
  // Declared before the program, so they are destroyed after it; the component keeps a reference
  // to `entered`. A promise can be set only once, so the check must run exactly once.
  std::promise<void> entered, release;
  // An online check that waits until the test lets it go on.
  class BlockedOnlineCheck : public testing_util::FakeCheckLists {
   public:
    BlockedOnlineCheck(testing_util::FakeRun& run, std::promise<void>& entered, std::shared_future<void> released)
        : FakeCheckLists(run), entered_(entered), released_(std::move(released)) {}
    lib::Result<OnlineCheckServices> InitOnlineCheck(Server& s) override {
      entered_.set_value();
      released_.wait();
      // Records the database state after the release, when Stop is already waiting; "open" proves
      // that the teardown did not overtake the running step.
      Add(std::string("online check ran, database ") + (s.DB->IsAvailable() ? "open" : "closed"));
      return OnlineCheckServices{};
    }

   private:
    std::promise<void>& entered_;
    std::shared_future<void> released_;
  };
  c->checks = std::make_shared<BlockedOnlineCheck>(run_, entered, release.get_future().share());
  auto prog = NewProgram(c);
  ASSERT_TRUE(prog->Start().ok());
  entered.get_future().wait();

  // Stop blocks until the step returns, and the step returns only after the release below, so
  // calling Stop on this thread would deadlock.
  auto stopped = std::async(std::launch::async, [&] { return prog->Stop(); });
  // The stop says when it starts to wait for the step; a stop that ran
  // ahead of the step would not.
  ASSERT_TRUE(AppLogHas("Waiting for the start-up step under way to end"));
  release.set_value();
  ASSERT_TRUE(stopped.get().ok());
  prog->Wait();

  const auto ev = events_.list();
  EXPECT_TRUE(Contains(ev, "online check ran, database open"));
  // These steps come after the online check in the run sequence, so none may appear once the exit
  // signal is closed.
  for (const char* never : {"eu sanctions", "router", "grpc server", "processor start"}) {
    EXPECT_FALSE(Contains(ev, never)) << never;
  }
  EXPECT_TRUE(InOrder(appLog(), {"Stopping service...", "Termination signal sent",
                                 "Waiting for the start-up step under way to end", "Database closed",
                                 "Server stopped successfully"}));
  // -1 is the fixture's initial value: an interrupted start is not a fatal one and requests no
  // exit.
  EXPECT_EQ(exit_code_.load(), -1);
}

TEST_F(FullProgramTest, AMissingRouterIsFatal) {
  WriteConfig(R"({"initialized": true})");
  auto c = Components();
  class NoRouter : public testing_util::FakeHTTP {
   public:
    using FakeHTTP::FakeHTTP;
    std::shared_ptr<HTTPRouter> SetupRouter(Server&) override {
      Add("router");
      return std::shared_ptr<HTTPRouter>();
    }
  };
  c->http = std::make_shared<NoRouter>(run_);
  auto prog = NewProgram(c);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(WaitUntil([this] { return exit_code_.load() != -1; }));
  EXPECT_EQ(exit_code_.load(), 1);
  EXPECT_TRUE(AppLogHas("Failed to initialize HTTP router"));
  prog->Wait();
  // Read only after Wait, when the run sequence can no longer add an event, so the absence is
  // final.
  EXPECT_FALSE(Contains(events_.list(), "hub"));
  // The database was opened before the router step failed, and Stop still has to close it although
  // the start never completed.
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_FALSE(prog->server()->DB->IsAvailable());
}

TEST_F(ProgramTest, ALockedDatabaseEndsTheStartWithTheCause) {
  WriteConfig(R"({"initialized": true, "timeouts": {"databaseOpenSeconds": 1}})");
  // Holds the database file open, so the program's own attempt gives up after the configured one
  // second.
  tSystemDatabase holder(dir_.Path("system.db"));
  ASSERT_TRUE(holder.Open(seconds(1)).ok());
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  prog->Wait();
  EXPECT_EQ(exit_code_.load(), 1);
  bool found = false;
  // With start position 0, rfind matches only at the beginning of the line, so this is a prefix
  // test and the cause after the colon may vary.
  for (const auto& l : startupLog()) found |= l.rfind("Failed to create Server instance: failed to open database: ", 0) == 0;
  EXPECT_TRUE(found);
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(ProgramTest, TheDatabaseWatcherReopensAfterTheRestoreDelay) {
  // The loop's own ticks are far away; the test drives single ticks.
  WriteConfig(R"({"initialized": true, "timeouts": {"databaseOpenSeconds": 1},
                  "intervals": {"databaseWatcherSeconds": 100000}})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("All server components started successfully"));
  // The reference is kept across the close and the reopening, so the watcher has to reopen this
  // same object and not replace it.
  tSystemDatabase& db = *prog->server()->DB;

  prog->watchDatabaseOnce();  // available: nothing to do
  EXPECT_FALSE(Contains(appLog(), "System database successfully restored"));

  // A restore's close, then another holder of the file: the first attempt fails.
  db.Close();
  tSystemDatabase holder(dir_.Path("system.db"));
  ASSERT_TRUE(holder.Open(seconds(1)).ok());
  clock_.Advance(seconds(30));
  prog->watchDatabaseOnce();
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : appLog()) {
      if (l.rfind("Failed to restore system database: ", 0) == 0) return true;
    }
    return false;
  }));
  // Freed before the next tick, so that only the restore delay, and not the held file, can explain
  // why that tick attempts nothing.
  holder.Close();

  // Within the restore delay of that attempt nothing is tried.
  clock_.Advance(seconds(29));
  int attempts = 0;
  prog->watchDatabaseOnce();
  for (const auto& l : appLog()) attempts += l.rfind("Attempting to restore system database", 0) == 0;
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(db.IsAvailable());

  // The failed attempt was at 30 seconds and the silent tick at 59, 29 seconds later. This second
  // makes it 60, a full 30 after the attempt, and the watcher tries again.
  clock_.Advance(seconds(1));
  prog->watchDatabaseOnce();
  EXPECT_TRUE(db.IsAvailable());
  EXPECT_TRUE(Contains(appLog(), "System database successfully restored"));
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_FALSE(db.IsAvailable());
}

TEST_F(ProgramTest, TheDatabaseWatcherLoopTicksOnItsInterval) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("All server components started successfully"));
  prog->server()->DB->Close();
  // The configuration names no watcher interval, so the default must bring a tick within these 30
  // seconds. The loop reopens the database on its own thread, hence the polling for its log line.
  clock_.Advance(seconds(30));
  EXPECT_TRUE(AppLogHas("System database successfully restored"));
  EXPECT_TRUE(prog->server()->DB->IsAvailable());
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(FullProgramTest, AReloadReachesTheServeLoopOnlyWhileRunning) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(Components());  // its serve loop records "reload"
  prog->scheduleServerReload();  // not started yet
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  prog->scheduleServerReload();
  ASSERT_TRUE(prog->Stop().ok());
  prog->scheduleServerReload();
  // Three requests were made, before the start, while serving and after the stop; only the middle
  // one may have reached the serve loop.
  int reloads = 0;
  for (const auto& e : events_.list()) reloads += e == "reload";
  EXPECT_EQ(reloads, 1);
  // The refusal before the start is in the start-up log (the one after the
  // stop goes to the closed application log).
  EXPECT_TRUE(Contains(startupLog(), "scheduleServerReload: server not available or terminating"));
}

TEST(ProgramNilTest, StartAndStopWithoutAnObjectFail) {
  EXPECT_EQ(StartProgram(nullptr).message(), "program instance is nil");
  EXPECT_EQ(StopProgram(nullptr).message(), "program instance is nil");
}

TEST_F(ProgramTest, WaitOrExitTellsWhichCameFirst) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("All server components started successfully"));

  // The wait may begin after some of the advances below, and those do not count towards its
  // minute. Advancing by 20 seconds until the result is ready works however late the thread
  // starts; a single advance could be missed.
  auto timed_out = std::async(std::launch::async, [&] { return prog->waitOrExit(minutes(1)); });
  while (timed_out.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock_.Advance(seconds(20));
  EXPECT_FALSE(timed_out.get());

  // The clock stands still from here, so the hour cannot run out and only the exit signal can end
  // this wait. Whether Stop runs before or after the wait begins makes no difference, because a
  // closed signal also ends a later wait.
  auto interrupted = std::async(std::launch::async, [&] { return prog->waitOrExit(hours(1)); });
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_TRUE(interrupted.get());
  EXPECT_TRUE(prog->waitOrExit(hours(1)));  // the signal stays closed
}

}  // namespace
}  // namespace kestova::server
