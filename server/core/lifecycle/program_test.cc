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
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/lifecycle/server.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::Contains;
using testing_util::Events;
using testing_util::Handle;
using testing_util::InOrder;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const lib::Time kNow = lib::Time::DateLocal(2025, 3, 1, 12, 0, 0);

using testutil::WaitUntil;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto captured = testutil::CapturedLogger::New();
    startup_out_ = captured.out;
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(captured.logger)));
  }

  void WriteConfig(const std::string& json) { testutil::WriteFile(dir_.Path("config.json"), json); }

  std::unique_ptr<program> NewProgram(std::shared_ptr<ServerComponents> components, bool first_run = false) {
    ProgramOptions o;
    o.DataDir = dir_.path();
    o.Config = &cfg_;
    o.Components = std::move(components);
    o.Clock = &clock_;
    o.FirstRun = first_run;
    o.InitialPasswordHash = "$2a$10$0123456789012345678901uJxkXqv1Yk0X8pJf5q9bq4m5u3C3Hh2";
    o.Exit = [this](int code) { exit_code_ = code; };
    return std::make_unique<program>(std::move(o));
  }

  std::vector<std::string> appLog() const { return testutil::LogFileMessages(dir_.Path("logs/application.log")); }
  bool AppLogHas(const std::string& line) const {
    return WaitUntil([&] { return Contains(appLog(), line); });
  }
  std::vector<std::string> startupLog() const { return testing_util::ConsoleMessages(startup_out_->text()); }

  testutil::TempDir dir_;
  tConfig cfg_;
  lib::FakeClock clock_{kNow};
  std::atomic<int> exit_code_{-1};
  std::shared_ptr<testutil::CaptureWriter> startup_out_;
};

// A build in which every component exists and records what is done to it.
class FullProgramTest : public ProgramTest {
 protected:
  void Add(std::string e) { events_.Add(std::move(e)); }

  std::shared_ptr<ServerComponents> Components() {
    auto c = std::make_shared<ServerComponents>();
    c->sessions.New = [this](Server&, lib::Duration) -> lib::Result<std::shared_ptr<SessionStore>> {
      Add("session store");
      return Handle<SessionStore>();
    };
    c->sessions.CleanupExpiredSessions = [this](SessionStore&) {
      Add("session cleanup");
      return lib::Status();
    };
    c->transactions.NewStore = [](Server&) { return Handle<TransactionStore>(); };
    c->transactions.NewProcessor = [](Server&) { return Handle<TransactionProcessor>(); };
    c->transactions.Start = [this](TransactionProcessor&, const lib::ContextPtr&) { Add("processor start"); };
    c->transactions.Stop = [this](TransactionProcessor&) { Add("processor stop"); };
    c->deviceLink.NewDriverQueueManager = [](Server&) { return Handle<DriverQueueManager>(); };
    c->deviceLink.PairDriversWithDesktops = [this](Server&) -> lib::Result<int> {
      Add("pairing");
      return 2;
    };
    c->deviceLink.RegisterDesktopService = [this](GRPCServer&, Server& s, const RootTaskStarter& start) {
      Add("register desktop");
      start([this, &s](const lib::ContextPtr& root) {
        root->Wait();
        Add(std::string("transaction cleanup ended, database ") + (s.DB->IsAvailable() ? "open" : "closed"));
      });
    };
    c->deviceLink.RegisterDesktopDriverService = [this](GRPCServer&, Server&) { Add("register driver"); };
    c->metrics.New = [](lib::Duration) { return Handle<MetricsCollector>(); };
    c->metrics.Start = [this](MetricsCollector&, lib::Duration) { Add("metrics start"); };
    c->metrics.Stop = [this](MetricsCollector&) { Add("metrics stop"); };
    c->grpc.NewConnections = [] { return Handle<GRPCConnections>(); };
    c->grpc.CleanupStaleConnections = [this](GRPCConnections&, lib::Duration stale) {
      Add("stale cleanup " + lib::FormatDuration(stale));
    };
    c->grpc.NewServer = [this](Server&) {
      Add("grpc server");
      return Handle<GRPCServer>();
    };
    c->grpc.Stop = [this](GRPCServer&) { Add("stop grpc"); };
    c->http.SetupRouter = [this](Server&) {
      Add("router");
      return Handle<HTTPRouter>();
    };
    c->http.CleanupRateLimiter = [this] { Add("rate limiter cleanup"); };
    c->http.Serve = [this](program& p) {
      Add(std::string("serve, router ") + (p.router() ? "set" : "missing"));
      std::unique_lock lock(serve_mu_);
      serve_cv_.wait(lock, [this] { return http_shut_down_; });
      Add("serve ended");
    };
    c->http.ShutdownHTTPServer = [this](program&) {
      Add("shutdown http");
      {
        std::lock_guard lock(serve_mu_);
        http_shut_down_ = true;
      }
      serve_cv_.notify_all();
    };
    c->http.CloseSSEShutdown = [this] { Add("close sse"); };
    c->hub.Init = [this](Server&) {
      Add("hub");
      return Handle<WSHub>();
    };
    c->hub.Stop = [this](WSHub&) { Add("stop hub"); };
    c->hub.Post = [this](WSHub&, const std::string& type, json::Value) { Add("post " + type); };
    c->checks.InitOnlineCheck = [this](Server&) {
      Add("online check");
      return lib::Status();
    };
    c->checks.InitEUSanctionsChecker = [this](Server&) {
      Add("eu sanctions");
      return Handle<SanctionsChecker>();
    };
    c->checks.CloseSanctionsChecker = [this](SanctionsChecker&) {
      Add("close eu sanctions");
      return lib::Status();
    };
    c->checks.NewStoplistChecker =
        [this](const std::string& data_dir) -> lib::Result<std::shared_ptr<StoplistChecker>> {
      Add("stoplist checker");
      return Handle<StoplistChecker>();
    };
    c->checks.CloseStoplistChecker = [this](StoplistChecker&) {
      Add("close stoplist checker");
      return lib::Status(lib::Error("passports db busy"));
    };
    c->checks.NewManualStoplistManager =
        [this](const std::string&) -> lib::Result<std::shared_ptr<ManualStoplistManager>> {
      Add("manual stoplists");
      return Handle<ManualStoplistManager>();
    };
    c->checks.NewManualStoplistImporter = [this](std::shared_ptr<ManualStoplistManager>, lib::Duration timeout) {
      Add("importer " + lib::FormatDuration(timeout));
      return Handle<ManualStoplistImporter>();
    };
    c->checks.ScheduleImports = [this](ManualStoplistImporter&) { Add("schedule imports"); };
    c->addresses.Init = [this](Server&) -> lib::Result<std::shared_ptr<AddressDatabaseManager>> {
      Add("address db");
      return Handle<AddressDatabaseManager>();
    };
    c->addresses.Close = [this](AddressDatabaseManager&) {
      Add("close address db");
      return lib::Status();
    };
    c->certificates.ValidateCertificatesAtStartup = [this](Server&) { Add("validate certificates"); };
    c->certificates.RegenerateAllCRLs = [](Server&, const lib::ContextPtr&) { return lib::Status(); };
    c->certificates.CleanupExpiredRevokedCertificates = [](Server&, const lib::ContextPtr&) {
      return lib::Status();
    };
    c->certificates.InitCertRenewalService = [this](Server&, Scheduler& s) {
      Add("cert renewal");
      (void)s.AddTask("certificate-renewal", hours(24), "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)",
                      [](const lib::ContextPtr&) { return lib::Status(); });
    };
    c->operations.InitRemoteSupport = [this](const std::string& token) {
      Add("remote support " + token);
      return lib::Status(lib::Error("error decoding support token: bad base64"));
    };
    c->operations.CleanupOldCrashReports = [this](Server&, const std::string& dir) {
      Add("crash cleanup " + dir.substr(dir.rfind('/') + 1));
      return lib::Status();
    };
    c->operations.AutomaticBackup = [](Server&, const lib::ContextPtr&) { return lib::Status(); };
    c->core.RunFirstTimeInit = [this](program&, Server&) {
      Add("first-run");
      return lib::Status();
    };
    c->core.InitSupportLoginSystem = [this](program&, Server&) { Add("support login"); };
    c->identity.SetMojeIDLogger = [this](logging::Logger* l) { Add(l != nullptr ? "mojeid logger" : "null"); };
    return c;
  }

  void WaitServing() {
    ASSERT_TRUE(WaitUntil([this] { return Contains(events_.list(), "serve, router set"); }));
  }

  Events events_;
  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  bool http_shut_down_ = false;  // guarded by serve_mu_
};

TEST_F(FullProgramTest, RunsTheStartSequenceInOrder) {
  WriteConfig(R"({"initialized": true, "remoteSupportEnabled": true, "remoteSupportToken": "tok",
                  "timeouts": {"databaseOpenSeconds": 1}})");
  auto prog = NewProgram(Components(), /*first_run=*/true);
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  EXPECT_EQ(CurrentProgram(), prog.get());
  EXPECT_EQ(CurrentServer(), prog->server());
  EXPECT_EQ(AppLogger(), prog->server()->Logger.get());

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
  EXPECT_EQ(testutil::FileMode(dir_.Path("install/index.json")), 0644);
  EXPECT_EQ(testutil::FileMode(dir_.Path("backup")), 0755);
  EXPECT_EQ(exit_code_.load(), -1);
}

TEST_F(FullProgramTest, TheLoopsTickOnTheirIntervals) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(Components());
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  // A loop whose ticker starts after an advance counts from the advanced
  // time, so on a busy machine one advance may come too early for it: the
  // clock moves on in steps until every loop has ticked.
  for (const char* e : {"session cleanup", "stale cleanup 1m0s", "rate limiter cleanup", "crash cleanup error-reports"}) {
    bool seen = false;
    for (int step = 0; step < 6 && !seen; ++step) {
      clock_.Advance(minutes(10));
      for (int i = 0; i < 100 && !seen; ++i) {
        seen = Contains(events_.list(), e);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_TRUE(seen) << e;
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
  EXPECT_TRUE(InOrder(ev, {"stop grpc", "stop hub", "close sse", "shutdown http", "processor stop",
                           "transaction cleanup ended, database open", "close stoplist checker",
                           "close eu sanctions", "close address db", "processor stop"}));
  EXPECT_TRUE(InOrder(ev, {"shutdown http", "serve ended", "close stoplist checker"}));
  EXPECT_TRUE(InOrder(ev, {"close address db", "metrics stop"}));
  EXPECT_TRUE(InOrder(
      appLog(),
      {"Stopping service...", "Termination signal sent", "Stopping gRPC server...", "gRPC server stopped",
       "Stopping WebSocket hub...", "WebSocket hub stopped", "Task scheduler stopped", "Transaction processor stopped",
       "Stopping database watcher", "Failed to close stoplist checker: passports db busy", "EU sanctions checker closed",
       "Stopping address database manager...", "Address database manager stopped", "Stopping server components...",
       "Transaction processor stopped", "Scheduler stopped", "Metrics collector stopped", "Database closed",
       "Server stopped successfully"}));
  EXPECT_TRUE(InOrder(appLog(), {"Transaction processor stopped", "Stopping configuration file monitoring",
                                 "Failed to close stoplist checker: passports db busy"}));
  for (const char* loop : {"Stopping session cleanup", "Stopping GRPC connection cleanup",
                           "Stopping IP rate limiter cleanup", "Stopping periodic crash report cleanup"}) {
    // These end as soon as the signal is closed, maybe before its line is written.
    EXPECT_TRUE(InOrder(appLog(), {"Stopping service...", loop, "Database closed"})) << loop;
  }
  EXPECT_FALSE(prog->server()->DB->IsAvailable());

  // A second stop sends no second termination signal and fails nowhere.
  const std::size_t before = appLog().size();
  ASSERT_TRUE(prog->Stop().ok());
  const auto after = appLog();
  int signals = 0;
  for (const auto& l : after) signals += l == "Termination signal sent";
  EXPECT_EQ(signals, 1);
  EXPECT_GE(after.size(), before);
}

TEST_F(FullProgramTest, AStopDuringStartUpWaitsForTheRunningStep) {
  WriteConfig(R"({"initialized": true})");
  auto c = Components();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  c->checks.InitOnlineCheck = [&, released](Server& s) {
    entered.set_value();
    released.wait();
    Add(std::string("online check ran, database ") + (s.DB->IsAvailable() ? "open" : "closed"));
    return lib::Status();
  };
  auto prog = NewProgram(c);
  ASSERT_TRUE(prog->Start().ok());
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return prog->Stop(); });
  ASSERT_TRUE(AppLogHas("Termination signal sent"));
  // Give a faulty stop the chance to run ahead of the blocked step.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  ASSERT_TRUE(stopped.get().ok());
  prog->Wait();

  const auto ev = events_.list();
  EXPECT_TRUE(Contains(ev, "online check ran, database open"));
  for (const char* never : {"eu sanctions", "router", "grpc server", "processor start"}) {
    EXPECT_FALSE(Contains(ev, never)) << never;
  }
  EXPECT_TRUE(InOrder(appLog(), {"Stopping service...", "Termination signal sent", "Database closed",
                                 "Server stopped successfully"}));
  EXPECT_EQ(exit_code_.load(), -1);
}

TEST_F(FullProgramTest, AMissingRouterIsFatal) {
  WriteConfig(R"({"initialized": true})");
  auto c = Components();
  c->http.SetupRouter = [this](Server&) {
    Add("router");
    return std::shared_ptr<HTTPRouter>();
  };
  auto prog = NewProgram(c);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(WaitUntil([this] { return exit_code_.load() != -1; }));
  EXPECT_EQ(exit_code_.load(), 1);
  EXPECT_TRUE(AppLogHas("Failed to initialize HTTP router"));
  prog->Wait();
  EXPECT_FALSE(Contains(events_.list(), "hub"));
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_FALSE(prog->server()->DB->IsAvailable());
}

TEST_F(ProgramTest, ALockedDatabaseEndsTheStartWithTheCause) {
  WriteConfig(R"({"initialized": true, "timeouts": {"databaseOpenSeconds": 1}})");
  tSystemDatabase holder(dir_.Path("system.db"));
  ASSERT_TRUE(holder.Open(seconds(1)).ok());
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  prog->Wait();
  EXPECT_EQ(exit_code_.load(), 1);
  bool found = false;
  for (const auto& l : startupLog()) found |= l.rfind("Failed to create Server instance: failed to open database: ", 0) == 0;
  EXPECT_TRUE(found);
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(ProgramTest, AMissingComponentIsReportedAndNeverClaimed) {
  WriteConfig(R"({"initialized": true, "logLevel": "debug"})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("HTTP and gRPC listener is not available yet; no port is open"));

  const auto lines = appLog();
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
  for (const char* claim : {"Support login system initialized", "Online check system initialized",
                            "EU Sanctions offline checker initialized", "WebSocket hub initialized",
                            "Started transaction cleanup for Desktop service", "Registered DesktopDriver gRPC service",
                            "Transaction processor started", "Metrics collector started"}) {
    EXPECT_FALSE(Contains(lines, claim)) << claim;
  }

  // The four tasks are registered; bodies of later work report, never succeed.
  std::vector<std::string> names;
  for (const TaskStatus& t : prog->server()->Scheduler->GetTaskStatus()) names.push_back(t.name + " " + t.interval + t.schedule);
  EXPECT_EQ(names, (std::vector<std::string>{"crl-regeneration 24h0m0s", "crl-cleanup 25h0m0s",
                                             "certificate-renewal 24h0m0s", "automatic-backup 00:01"}));
  // Advance only once every task loop has computed its first run.
  ASSERT_TRUE(WaitUntil([&] {
    int ready = 0;
    for (const auto& l : appLog()) {
      ready += l.rfind("[Scheduler] Task '", 0) == 0 && l.find("will run every") != std::string::npos;
      ready += l.rfind("[Scheduler] Daily task 'automatic-backup' scheduled for 00:01", 0) == 0;
    }
    return ready == 4;
  }));
  // A task that logged its schedule may not sleep yet; one that computes
  // its next run after the advance waits a day longer, so the clock moves
  // on a day at a time until both bodies ran.
  for (int day = 0; day < 3; ++day) {
    clock_.Advance(hours(24));
    bool both = false;
    for (int i = 0; i < 200 && !both; ++i) {
      both = Contains(appLog(), "CRL regeneration is not available yet") &&
             Contains(appLog(), "Automatic backup is not available yet");
      if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (both) break;
  }
  EXPECT_TRUE(AppLogHas("CRL regeneration is not available yet"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : appLog()) {
      if (l.rfind("[Scheduler] Task 'crl-regeneration' failed after ", 0) == 0 &&
          l.find(": crl regeneration is not available yet") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(AppLogHas("Automatic backup is not available yet"));
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(ProgramTest, TheDatabaseWatcherReopensAfterTheRestoreDelay) {
  // The loop's own ticks are far away; the test drives single ticks.
  WriteConfig(R"({"initialized": true, "timeouts": {"databaseOpenSeconds": 1},
                  "intervals": {"databaseWatcherSeconds": 100000}})");
  auto prog = NewProgram(nullptr);
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("All server components started successfully"));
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
  holder.Close();

  // Within the restore delay of that attempt nothing is tried.
  clock_.Advance(seconds(29));
  int attempts = 0;
  prog->watchDatabaseOnce();
  for (const auto& l : appLog()) attempts += l.rfind("Attempting to restore system database", 0) == 0;
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(db.IsAvailable());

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
  clock_.Advance(seconds(30));
  EXPECT_TRUE(AppLogHas("System database successfully restored"));
  EXPECT_TRUE(prog->server()->DB->IsAvailable());
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(FullProgramTest, AReloadReachesTheServeLoopOnlyWhileRunning) {
  WriteConfig(R"({"initialized": true})");
  auto c = Components();
  c->http.ScheduleServerReload = [this](program&) { Add("reload"); };
  auto prog = NewProgram(c);
  prog->scheduleServerReload();  // not started yet
  ASSERT_TRUE(prog->Start().ok());
  WaitServing();
  prog->scheduleServerReload();
  ASSERT_TRUE(prog->Stop().ok());
  prog->scheduleServerReload();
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

  auto timed_out = std::async(std::launch::async, [&] { return prog->waitOrExit(minutes(1)); });
  while (timed_out.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock_.Advance(seconds(20));
  EXPECT_FALSE(timed_out.get());

  auto interrupted = std::async(std::launch::async, [&] { return prog->waitOrExit(hours(1)); });
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_TRUE(interrupted.get());
  EXPECT_TRUE(prog->waitOrExit(hours(1)));  // the signal stays closed
}

}  // namespace
}  // namespace kestova::server
