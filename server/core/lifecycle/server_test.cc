/*
 * Runs NewServer, Start and Stop against a real database and log files in a temporary folder, with
 * fake components and a fake clock. The first group checks what construction yields and that a
 * failure at the database or session stage leaves no descriptor or file lock behind. The second
 * group adds components that write each call into a shared event list, from which the order of
 * start and shutdown is read. Log messages serve as a second record of that order.
 */
#include "server/core/lifecycle/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <shared_mutex>
#include <thread>

#include "lib/format.h"
#include "lib/paths.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/lifecycle/fake_subsystems.h"
#include "server/core/lifecycle/program_test_util.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::Events;
using testing_util::InOrder;

// A fixed instant, so that the listener start time can be compared exactly.
const lib::Time kNow = lib::Time::DateLocal(2025, 3, 1, 12, 0, 0);

// Gives each test its own folder, configuration and clock. Servers are locals of the tests, so
// they are destroyed before the members they refer to.
class NewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.FillNumericDefaults();
    // One second keeps the tests that run into a locked database short.
    cfg_.timeouts.databaseOpenSeconds = 1;
  }
  std::string appLog() const { return dir_.Path("logs/application.log"); }
  // A build without components but the scheduler.
  std::shared_ptr<Subsystems> SchedulerOnly() const {
    auto c = std::make_shared<Subsystems>();
    c->scheduler = std::make_shared<testing_util::FakeSchedulerComponent>();
    return c;
  }

  testutil::TempDir dir_;
  tConfig cfg_;
  lib::FakeClock clock_{kNow};
  // Holds the address of clock_, so it has to be declared after it. The false keeps the
  // application log off the console.
  ServerOptions opts_{false, &clock_};
};

// With only a scheduler component, construction succeeds and the fields of the absent components
// stay null.
TEST_F(NewServerTest, BuildsTheLoggersAndOpensTheDatabase) {
  auto srv = NewServer(dir_.path(), cfg_, nullptr, SchedulerOnly(), opts_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  Server& s = **srv;
  EXPECT_EQ(&s.Config, &cfg_);
  for (const char* file : {"application.log", "grpc.log", "http.log"}) {
    // FileMode gives -1 for a file that does not exist.
    EXPECT_NE(testutil::FileMode(dir_.Path(std::string("logs/") + file)), -1) << file;
  }
  EXPECT_EQ(testutil::FileMode(dir_.Path("system.db")), 0600);
  ASSERT_TRUE(s.DB->IsAvailable());
  // Looks up every system bucket in one read transaction and ends with the error of the first one
  // that is missing.
  lib::Status buckets = s.DB->viewOperation([](ReadTxn& txn) -> lib::Status {
    for (std::string_view name : kSystemBuckets) {
      if (auto b = getBucket(txn, name); !b.ok()) return b.error();
    }
    return {};
  });
  EXPECT_TRUE(buckets.ok()) << buckets.message();

  // Components of other subsystems are absent in a build without them.
  EXPECT_FALSE(s.SessionStore);
  EXPECT_FALSE(s.Processor);
  EXPECT_FALSE(s.Metrics);
  ASSERT_TRUE(s.Scheduler);
  EXPECT_EQ(s.NetStats->ListenerStartTime, kNow);
  EXPECT_FALSE(s.Context()->Done());

  // Other lines, such as the worker pool size, fall between these, so the order is checked and not
  // the exact list.
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()), {"Initializing Kestova server...", "System database loaded",
                                              "Database opened successfully", "Session store is not available yet",
                                              "Server instance created successfully"}));
}

// The second case needs (10 workers + 2 network threads + 2000 connections) * 2 = 4024 slots, the
// factor 2 being the nested read. The third comes to (1 + 1 + 100) * 2 = 204, below the minimum,
// so 1024 is expected.
TEST_F(NewServerTest, TheDatabaseIsSizedByTheCapacitySettings) {
  struct Case {
    std::optional<tConfigCapacity> capacity;
    unsigned readers;
    std::uint64_t max_map;
  } cases[] = {
      // Defaults: the worker pool, a network thread per core and the connection cap.
      {std::nullopt,
       ReaderSlotsFor(lib::WorkerPool::DefaultThreads(0) + std::max(1u, std::thread::hardware_concurrency()), 10000),
       std::uint64_t{64} << 30},
      {tConfigCapacity{.maxConnections = 2000, .ioThreads = 2, .workerThreads = 10, .systemDatabaseMaxMB = 8}, 4024,
       std::uint64_t{8} << 20},
      {tConfigCapacity{.maxConnections = 100, .ioThreads = 1, .workerThreads = 1}, 1024, std::uint64_t{64} << 30},
  };
  for (const Case& c : cases) {
    // A folder each: LMDB keeps a larger reader table that an earlier open left.
    testutil::TempDir dir;
    // An empty optional stands for the default capacity.
    cfg_.limits.capacity = c.capacity;
    auto srv = NewServer(dir.path(), cfg_, nullptr, SchedulerOnly(), opts_);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    SystemStorePtr store = (*srv)->DB->GetDB();
    ASSERT_TRUE(store);
    auto stats = store->Stats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->MaxReaders, c.readers);  // as the reader table has it (mdb_env_info)
    EXPECT_GE(stats->MaxReaders, 1024u);
    EXPECT_EQ(store->MaxMapSize(), c.max_map);
    // The shift turns bytes into MiB: 8 << 20 is logged as 8, and 64 << 30 as 65536.
    EXPECT_THAT(testutil::ReadFile(dir.Path("logs/application.log")),
                HasSubstr(lib::Sprintf("System database: %d reader slots, map up to %d MiB", c.readers, c.max_map >> 20)));
    (*srv)->Stop();
  }
}

// At ERROR a warning is off and an error is on, for all loggers alike. In debug mode the same
// configuration yields debug level.
TEST_F(NewServerTest, LogLevelFollowsTheConfigurationUnlessDebugMode) {
  cfg_.logLevel = "ERROR";
  {
    auto srv = NewServer(dir_.path(), cfg_, nullptr, nullptr, opts_);
    ASSERT_TRUE(srv.ok());
    EXPECT_FALSE((*srv)->Logger->Enabled(logging::kWarn));
    EXPECT_TRUE((*srv)->GRPCLogger->Enabled(logging::kError));
    EXPECT_FALSE((*srv)->HTTPLogger->Enabled(logging::kWarn));
    (*srv)->Stop();
  }
  // The switch is global and NewServer reads it while building, so it is turned off right after
  // the call, ahead of any assertion that could leave the test. The loggers keep the level they
  // were built with.
  SetDebugMode(true);
  auto srv = NewServer(dir_.path(), cfg_, nullptr, nullptr, opts_);
  SetDebugMode(false);
  ASSERT_TRUE(srv.ok());
  EXPECT_TRUE((*srv)->Logger->Enabled(logging::kDebug));
  EXPECT_TRUE((*srv)->HTTPLogger->Enabled(logging::kDebug));
}

// Another handle keeps the database file locked, so NewServer gets as far as three open loggers
// and then fails on the open timeout.
TEST_F(NewServerTest, ALockedDatabaseFailsAndLeavesNothingOpen) {
  tSystemDatabase holder(dir_.Path("system.db"));
  ASSERT_TRUE(holder.Open(std::chrono::seconds(1)).ok());

  // Counted after the holder has opened the file, so its own descriptors are part of both counts.
  const int fds = testing_util::OpenFDs();
  auto srv = NewServer(dir_.path(), cfg_, nullptr, nullptr, opts_);
  ASSERT_FALSE(srv.ok());
  EXPECT_THAT(srv.error().message(), StartsWith("failed to open database: "));
  EXPECT_EQ(testing_util::OpenFDs(), fds);  // no log file or database handle left behind

  holder.Close();
  // The same folder works once the holder is gone, so the failed attempt left nothing that blocks
  // a new one.
  auto retry = NewServer(dir_.path(), cfg_, nullptr, nullptr, opts_);
  EXPECT_TRUE(retry.ok());
}

// Fails one stage later than the locked database, when there is an open database to close as well.
TEST_F(NewServerTest, AFailedSessionStoreClosesTheDatabaseAndTheLoggers) {
  // A session store that cannot be opened.
  class UnreadableSessions final : public SessionsComponent {
   public:
    lib::Result<std::shared_ptr<SessionStore>> NewStore(Server& s, lib::Duration max_age) override {
      // 24 * 7 hours is 168 hours, or 604800 seconds, the value of kSessionMaxAge.
      EXPECT_EQ(max_age, std::chrono::hours(24 * 7));
      EXPECT_TRUE(s.DB->IsAvailable());
      return lib::Error("sessions bucket unreadable");
    }
    lib::Status CleanupExpiredSessions(Server&) override { return {}; }
    lib::Status DeleteAllSessions(Server&) override { return {}; }
  };
  auto components = std::make_shared<Subsystems>();
  components->sessions = std::make_shared<UnreadableSessions>();
  const int fds = testing_util::OpenFDs();
  auto srv = NewServer(dir_.path(), cfg_, nullptr, components, opts_);
  ASSERT_FALSE(srv.ok());
  EXPECT_EQ(srv.error().message(), "failed to init session store: sessions bucket unreadable");
  EXPECT_EQ(testing_util::OpenFDs(), fds);
  // The file lock is free again.
  tSystemDatabase other(dir_.Path("system.db"));
  // With so short a timeout the open succeeds only if the failed server has given up the lock.
  EXPECT_TRUE(other.Open(std::chrono::milliseconds(100)).ok());
}

// The locked database again makes construction fail, this time with a logger that belongs to the
// caller.
TEST_F(NewServerTest, ACallersLoggerIsUsedAndNotClosedOnFailure) {
  auto captured = testutil::CapturedLogger::New();
  std::shared_ptr<logging::Logger> mine(std::move(captured.logger));
  tSystemDatabase holder(dir_.Path("system.db"));
  ASSERT_TRUE(holder.Open(std::chrono::seconds(1)).ok());
  auto srv = NewServer(dir_.path(), cfg_, mine, nullptr, opts_);
  ASSERT_FALSE(srv.ok());
  // No application log file is created when the caller supplies the logger.
  EXPECT_EQ(testutil::FileMode(dir_.Path("logs/application.log")), -1);
  // This text would be missing from the captured output had the failure path closed the logger.
  mine->Info("still usable");
  EXPECT_THAT(captured.out->text(), HasSubstr("Initializing Kestova server..."));
  EXPECT_THAT(captured.out->text(), HasSubstr("still usable"));
}

// Start and Stop with recording components.
class ServerLifecycleTest : public NewServerTest {
 protected:
  // Transactions and metrics that record what is done to them.
  class Transactions final : public TransactionsComponent {
   public:
    // Keeps a reference to the fixture, since it writes to the event list and to the saved
    // context.
    explicit Transactions(ServerLifecycleTest& t) : t_(t) {}
    // Null is enough here, because NewServer only stores the result.
    std::shared_ptr<TransactionStore> NewStore(Server&) override { return nullptr; }
    std::shared_ptr<TransactionProcessor> NewProcessor(Server&) override { return nullptr; }
    void Start(Server&, const lib::ContextPtr& ctx) override {
      // Saved so that Stop can tell whether the server's context has ended by then.
      t_.processor_ctx_ = ctx;
      t_.events_.Add("processor start");
    }
    void Stop(Server&) override {
      // Reads "ended" only if Server::Stop cancels the context before it stops the components.
      t_.events_.Add(std::string("processor stop, server context ") +
                     (t_.processor_ctx_->Done() ? "ended" : "running"));
    }

   private:
    ServerLifecycleTest& t_;
  };
  class Metrics final : public MetricsComponent {
   public:
    explicit Metrics(Events& events) : events_(events) {}
    std::shared_ptr<MetricsCollector> New(lib::Duration retention) override {
      // New is called during construction, so this event comes before any start event.
      events_.Add("metrics retention " + lib::FormatDuration(retention));
      return nullptr;
    }
    void Start(Server&, lib::Duration interval) override {
      events_.Add("metrics start " + lib::FormatDuration(interval));
    }
    void Stop(Server&) override { events_.Add("metrics stop"); }

   private:
    Events& events_;
  };

  // Adds the two recording components to the fake scheduler, which writes nothing to the event
  // list.
  std::shared_ptr<Subsystems> Components() {
    auto c = SchedulerOnly();
    c->transactions = std::make_shared<Transactions>(*this);
    c->metrics = std::make_shared<Metrics>(events_);
    return c;
  }

  Events events_;
  lib::ContextPtr processor_ctx_;
};

TEST_F(ServerLifecycleTest, StartsTheComponentsAndStopsThemBeforeTheDatabase) {
  auto built = NewServer(dir_.path(), cfg_, nullptr, Components(), opts_);
  ASSERT_TRUE(built.ok());
  Server& s = **built;
  // Moves the clock between construction and Start, so the stamp made by Start differs from the
  // one made by NewServer.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(s.Start().ok());
  EXPECT_EQ(s.NetStats->ListenerStartTime, kNow.Add(std::chrono::seconds(5)));

  // A server task that runs until the server's context ends.
  s.wg().Go([&s, this] {
    // Returns only after cancellation, so Stop would hang if it waited for tasks before
    // cancelling.
    s.Context()->Wait();
    events_.Add(std::string("task ended, database ") + (s.DB->IsAvailable() ? "open" : "closed"));
  });
  s.Stop();
  // The task ends at any moment after the context ends and before the
  // database closes, so its line is checked apart from the components' order.
  std::vector<std::string> events = events_.list();
  const std::string task_line = "task ended, database open";
  EXPECT_EQ(std::count(events.begin(), events.end(), task_line), 1) << testing::PrintToString(events);
  // With the task's line removed, what remains has a fixed order and can be compared as a whole.
  std::erase(events, task_line);
  // The 24 hours and the 1 minute are the configuration's defaults for metrics retention and
  // collection interval.
  EXPECT_EQ(events, (std::vector<std::string>{"metrics retention 24h0m0s", "processor start", "metrics start 1m0s",
                                              "processor stop, server context ended", "metrics stop"}));
  EXPECT_FALSE(s.DB->IsAvailable());
  // After Stop the database cannot be opened again, unlike after a plain Close.
  EXPECT_TRUE(lib::Is(s.DB->Open(std::chrono::seconds(1)), ErrDatabaseShutDown()));

  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()),
                      {"Starting Kestova server components...", "Transaction processor started", "Scheduler started",
                       "Metrics collector started", "All server components started successfully",
                       "Stopping server components...", "Transaction processor stopped", "Scheduler stopped",
                       "Metrics collector stopped", "System database closed", "Database closed",
                       "Server stopped successfully"}));

  // A second stop finds everything stopped and fails nowhere.
  s.Stop();
  // Reaching this line shows that the second Stop returned.
  EXPECT_FALSE(s.DB->IsAvailable());
}

// Start succeeds without transactions and metrics and logs their absence.
TEST_F(ServerLifecycleTest, MissingComponentsAreReportedNotStarted) {
  auto built = NewServer(dir_.path(), cfg_, nullptr, SchedulerOnly(), opts_);
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE((*built)->Start().ok());
  (*built)->Stop();
  const auto lines = testutil::LogFileMessages(appLog());
  EXPECT_TRUE(InOrder(lines, {"Transaction processor is not available yet", "Scheduler started",
                              "Metrics collector is not available yet", "All server components started successfully",
                              "Stopping server components...", "Scheduler stopped", "Database closed",
                              "Server stopped successfully"}));
  // Absent components must not be reported as started, nor as stopped later.
  EXPECT_FALSE(testing_util::Contains(lines, "Transaction processor started"));
  EXPECT_FALSE(testing_util::Contains(lines, "Metrics collector started"));
  EXPECT_FALSE(testing_util::Contains(lines, "Transaction processor stopped"));
}

}  // namespace
}  // namespace kestova::server
