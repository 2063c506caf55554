// The start-up sequence with the operations subsystem's scheduler, as the
// server program wires it, and fakes for every other component: the
// maintenance tasks that the start-up registers and how their bodies of
// later work report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/lifecycle/program_fixture.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/lifecycle/server.h"
#include "server/operations/scheduler/scheduler.h"
#include "server/program/wire_operations.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using testing_util::Contains;
using testing_util::InOrder;
using testing_util::WaitUntil;
using std::chrono::hours;

// Runs the wiring function that main calls on a local Subsystems and keeps only the scheduler from
// it. The returned shared pointer keeps the component alive after the local set is gone.
std::shared_ptr<SchedulerComponent> WiredScheduler() {
  Subsystems subsystems;
  WireOperations(subsystems);
  return subsystems.scheduler;
}

// The base fixture's constructor runs first, so this assignment has the last word on `scheduler_`,
// and it is done before a test body calls NewProgram.
class ProgramTest : public testing_util::ProgramTest {
 protected:
  ProgramTest() { scheduler_ = WiredScheduler(); }
};

// The same exchange over the full fixture, whose other components stay as the base set them.
class FullProgramTest : public testing_util::FullProgramTest {
 protected:
  FullProgramTest() { scheduler_ = WiredScheduler(); }
};

// Component calls are recorded in `events_` and messages in the start-up and application logs.
// Each is checked on its own, so the test fixes the order within a list but not how calls and
// lines interleave.
TEST_F(FullProgramTest, RunsTheStartSequenceInOrder) {
  // The token "tok" comes back below as the event "remote support tok", which shows that the
  // setting reached the component.
  WriteConfig(R"({"initialized": true, "remoteSupportEnabled": true, "remoteSupportToken": "tok",
                  "timeouts": {"databaseOpenSeconds": 1}})");
  // The first-run flag wins over "initialized": true in the config: the "first-run" event and the
  // line about forcing re-initialization are both expected below.
  auto prog = NewProgram(Components(), /*first_run=*/true);
  ASSERT_TRUE(prog->Start().ok());
  // The sequence can still be running when Start() returns, so the events and logs are read only
  // after this wait.
  WaitServing();
  EXPECT_EQ(CurrentProgram(), prog.get());
  EXPECT_EQ(CurrentServer(), prog->server());
  EXPECT_EQ(AppLogger(), prog->server()->Logger.get());

  // The whole list is compared, so a recorded call that is missing, doubled or out of place fails
  // the test. A new start step that records an event has to be entered here at its position.
  EXPECT_EQ(events_.list(),
            (std::vector<std::string>{"session store", "first-run", "validate certificates", "mojeid logger",
                                      "remote support tok", "support login", "online check", "eu sanctions",
                                      "stoplist checker", "manual stoplists", "importer 30s", "schedule imports",
                                      "address db", "router", "hub", "pairing", "grpc server", "register desktop",
                                      "register driver", "cert renewal", "processor start", "metrics start",
                                      "serve, router set"}));

  // Until the Server exists the start-up logger has the lines.
  EXPECT_TRUE(InOrder(startupLog(), {"Service started", "Application upgrade started",
                                     "First-run mode enabled via -firstrun flag - forcing re-initialization",
                                     "Creating Server instance..."}));
  // The failed remote support set-up does not end the start: the lines of the later steps still
  // have to follow it. "Server instance created successfully" is expected twice, before and after
  // the watcher line.
  EXPECT_TRUE(InOrder(
      appLog(),
      {"Initializing Kestova server...", "Database opened successfully", "Session store initialized",
       "Server instance created successfully", "Started database monitoring watcher",
       "Server instance created successfully", "Log level: INFO",
       "Failed to initialize remote support: error decoding support token: bad base64",
       "Started periodic crash report cleanup", "Support login system initialized",
       "Online check system initialized", "EU Sanctions offline checker initialized",
       "[Stoplist] Initializing stoplist checker (passports: " + dir_.Path("stop-list/cz-invalid-docs/passports.db") +
           ", id-cards: " + dir_.Path("stop-list/cz-invalid-docs/id-cards.db") + ")",
       "[Stoplist] Stoplist checker initialized successfully",
       "[Manual Stoplists] Initializing manual stoplist manager...",
       "[Manual Stoplists] Manual stoplist manager initialized successfully",
       "[Manual Stoplists] Auto-import scheduler initialized", "Initializing WebSocket hub...",
       "WebSocket hub initialized", "Started periodic cleanup of expired sessions (every 10 minutes)",
       "Performing preventive device pairing...", "Preventive device pairing completed: paired 2 device(s)",
       "Started periodic cleanup of inactive GRPC connections (every 20 seconds)",
       "Started periodic cleanup of IP rate limiter (every 5 minutes)",
       "Started transaction cleanup for Desktop service", "Registered DesktopDriver gRPC service",
       "[Scheduler] Task registered: crl-regeneration (interval: 24h0m0s) - Regenerate CRL for all CA certificates",
       "[Scheduler] Task registered: crl-cleanup (interval: 25h0m0s) - Remove revocation status from expired "
       "certificates",
       "[Scheduler] Task registered: certificate-renewal (interval: 24h0m0s) - Auto-renewal of certificates from "
       "external CAs (ACME, EST, SCEP)",
       "[Scheduler] Daily task registered: automatic-backup (at 00:01) - Create automatic backup and cleanup old "
       "backups",
       "Starting Kestova server components...", "Transaction processor started", "Scheduler started",
       "Metrics collector started", "All server components started successfully"}));
  // Octal permission bits: 0644 lets the owner write and everyone read the file, 0755 also lets
  // everyone enter the folder.
  EXPECT_EQ(testutil::FileMode(dir_.Path("install/index.json")), 0644);
  EXPECT_EQ(testutil::FileMode(dir_.Path("backup")), 0755);
  EXPECT_EQ(exit_code_.load(), -1);
}

// Starts with a null component set, so that only the wired scheduler is there. The start must
// still succeed, log each absent part as not available and run the tasks up to their own error
// reports.
TEST_F(ProgramTest, AMissingComponentIsReportedAndNeverClaimed) {
  WriteConfig(R"({"initialized": true, "logLevel": "debug"})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("HTTP and gRPC listener is not available yet; no port is open"));

  // One copy of the log, taken once the listener line is there, serves both checks below; lines
  // written later are not in it.
  const auto lines = appLog();
  // The logLevel "debug" of the config brings the warning and "Log level: debug"; the full test
  // sets no level and expects INFO.
  EXPECT_TRUE(InOrder(lines, {"Certificate check at start-up is not available yet",
                              "Debug log level is active - logs may contain sensitive data!", "Log level: debug",
                              "Support login system is not available yet", "Online check system is not available yet",
                              "EU Sanctions offline checker is not available yet",
                              "[Stoplist] Stoplist checker is not available yet",
                              "[Manual Stoplists] Manual stoplist manager is not available yet",
                              "Address database is not available yet", "HTTP router is not available yet",
                              "WebSocket hub is not available yet", "Session clean-up is not available yet",
                              "Preventive device pairing is not available yet", "gRPC server is not available yet",
                              "Desktop gRPC service is not available yet",
                              "DesktopDriver gRPC service is not available yet",
                              "Transaction processor is not available yet", "Scheduler started",
                              "Metrics collector is not available yet", "All server components started successfully"}));
  // The full test expects these same lines when the components are present, so a reworded success
  // line has to be changed in both places or this check passes without testing anything.
  for (const char* claim : {"Support login system initialized", "Online check system initialized",
                            "EU Sanctions offline checker initialized", "WebSocket hub initialized",
                            "Started transaction cleanup for Desktop service", "Registered DesktopDriver gRPC service",
                            "Transaction processor started", "Metrics collector started"}) {
    EXPECT_FALSE(Contains(lines, claim)) << claim;
  }

  // The four tasks are registered; bodies of later work report, never succeed.
  std::vector<std::string> names;
  // GetTaskStatus is called on the concrete Scheduler, hence the cast. It gives null if another
  // implementation was wired, and the assertion then ends the test before the pointer is used.
  auto* scheduler = dynamic_cast<Scheduler*>(prog->server()->Scheduler.get());
  ASSERT_NE(scheduler, nullptr);
  // A task fills either the interval or the daily schedule, so joining both gives one of them:
  // "crl-cleanup" with "25h0m0s", "automatic-backup" with "00:01".
  for (const TaskStatus& t : scheduler->GetTaskStatus()) names.push_back(t.name + " " + t.interval + t.schedule);
  EXPECT_EQ(names, (std::vector<std::string>{"crl-regeneration 24h0m0s", "crl-cleanup 25h0m0s",
                                             "certificate-renewal 24h0m0s", "automatic-backup 00:01"}));
  // Advance only once every task loop has computed its first run.
  ASSERT_TRUE(WaitUntil([&] {
    // Counted afresh from the whole log on each poll: three interval tasks and one daily task make
    // the 4 that ends the wait.
    int ready = 0;
    for (const auto& l : appLog()) {
      // The quote after "Task" keeps out the "Task registered:" lines, and "will run every" keeps
      // out the failure lines, which begin the same way.
      ready += l.rfind("[Scheduler] Task '", 0) == 0 && l.find("will run every") != std::string::npos;
      ready += l.rfind("[Scheduler] Daily task 'automatic-backup' scheduled for 00:01", 0) == 0;
    }
    return ready == 4;
  }));
  // A task that logged its schedule may not sleep yet; one that computes
  // its next run after the advance waits a day longer, so the clock moves
  // on a day at a time until both bodies ran.
  for (int day = 0; day < 3; ++day) {
    // One day covers the 24-hour interval of crl-regeneration and passes 00:01 once, whatever time
    // of day the clock shows.
    clock_.Advance(hours(24));
    bool both = false;
    // The bodies run on other threads, so the test polls in real time: 200 rounds of 5 ms give
    // them about a second for each simulated day, some three seconds in all.
    for (int i = 0; i < 200 && !both; ++i) {
      both = Contains(appLog(), "CRL regeneration is not available yet") &&
             Contains(appLog(), "Automatic backup is not available yet");
      if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Running out of days is no failure here; the expectations after the loop then show which body
    // did not run.
    if (both) break;
  }
  EXPECT_TRUE(AppLogHas("CRL regeneration is not available yet"));
  // The scheduler can report the failure only after the body has returned, so this line may come
  // later than the body's own and is waited for separately.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : appLog()) {
      // The start and the end of the message are matched apart, which leaves the text after
      // "failed after" open.
      if (l.rfind("[Scheduler] Task 'crl-regeneration' failed after ", 0) == 0 &&
          l.find(": crl regeneration is not available yet") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(AppLogHas("Automatic backup is not available yet"));
  // Nothing advances the clock any more, so the stop has to succeed while simulated time stands
  // still.
  ASSERT_TRUE(prog->Stop().ok());
}

}  // namespace
}  // namespace kestova::server
