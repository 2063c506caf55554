// Fake components for the tests of the start-up and stop sequences: each
// implements one interface of subsystems.h and records its calls, and what
// they build is null unless the lifecycle itself needs the thing (the
// router, the gRPC server and the connection table are the core's own,
// real ones).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/format.h"
#include "server/core/http/router/router.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/core/lifecycle/server.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/grpc/grpc_server.h"

namespace kestova::server::testing_util {

// A scheduler that keeps what is registered on it and runs nothing.
class FakeScheduler final : public TaskScheduler {
 public:
  void SetTaskTimeoutSource(TaskTimeoutSource) override {}
  // Drops the task function and the description, so the record shows only that a task was
  // registered, as its name and interval joined by one space.
  lib::Status AddTask(std::string name, lib::Duration interval, std::string, TaskFunc) override {
    Add(name + " " + lib::FormatDuration(interval));
    return {};
  }
  // Pads the time of day to two digits: hour 3 and minute 5 are kept as "<name> 03:05".
  lib::Status AddDailyTask(std::string name, int hour, int minute, std::string, TaskFunc) override {
    Add(lib::Sprintf("%s %02d:%02d", name, hour, minute));
    return {};
  }
  void Start() override {}
  void Stop() override {}

  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // register tasks.
  std::vector<std::string> tasks() const {
    std::lock_guard lock(mu_);
    return tasks_;
  }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so a caller must not already hold it.
  void Add(std::string task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  mutable std::mutex mu_;
  std::vector<std::string> tasks_;  // guarded by mu_
};

// Each call makes a new scheduler that belongs to the caller. No pointer to it is kept here, so a
// test that wants to read tasks() has to reach the scheduler some other way, for instance through
// a component of its own passed to FakeSubsystems.
class FakeSchedulerComponent final : public SchedulerComponent {
 public:
  std::unique_ptr<TaskScheduler> NewScheduler(logging::Logger*, const lib::Clock&) override {
    return std::make_unique<FakeScheduler>();
  }
};

// What the fakes of one program share: the record of their calls and the
// serve loop's wait for its shutdown.
struct FakeRun {
  Events events;
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  // Set by ShutdownHTTPServer and not reset by the fakes: a second Serve on the same run would
  // return without waiting, so each start and stop needs a new FakeRun.
  bool http_shut_down = false;  // guarded by serve_mu

  void Add(std::string e) { events.Add(std::move(e)); }
};

// The base of the fakes: the run they record into.
class Fake {
 public:
  // Keeps a reference, not a copy: the run must outlive each fake built on it, including those
  // still held through a shared_ptr.
  explicit Fake(FakeRun& run) : run_(run) {}

 protected:
  void Add(std::string e) { run_.Add(std::move(e)); }
  FakeRun& run_;
};

// Fake is a protected base here and in the fakes below, so code outside cannot record through a
// component, while the inherited constructor stays public and takes the run.
class FakeSessions : public SessionsComponent, protected Fake {
 public:
  using Fake::Fake;
  // Success with a null pointer inside: an ok result here does not mean that there is a store to
  // use.
  lib::Result<std::shared_ptr<SessionStore>> NewStore(Server&, lib::Duration) override {
    Add("session store");
    return std::shared_ptr<SessionStore>();
  }
  lib::Status CleanupExpiredSessions(Server&) override {
    Add("session cleanup");
    return {};
  }
  lib::Status DeleteAllSessions(Server&) override {
    Add("delete all sessions");
    return {};
  }
};

// The store and the processor are null and their creation leaves no entry; only Start and Stop are
// recorded.
class FakeTransactions : public TransactionsComponent, protected Fake {
 public:
  using Fake::Fake;
  std::shared_ptr<TransactionStore> NewStore(Server&) override { return nullptr; }
  std::shared_ptr<TransactionProcessor> NewProcessor(Server&) override { return nullptr; }
  void Start(Server&, const lib::ContextPtr&) override { Add("processor start"); }
  void Stop(Server&) override { Add("processor stop"); }
};

class FakeDeviceLink : public DeviceLinkComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Result<lib::Time> DeviceRecordTimestamp(std::string_view, std::string_view) override {
    return lib::Error("no device records in this test");
  }
  std::shared_ptr<DeviceRegistry> NewDeviceRegistry(Server&) override { return nullptr; }
  std::shared_ptr<EventStreams> NewEventStreams(Server&) override { return nullptr; }
  std::shared_ptr<DriverQueueManager> NewDriverQueueManager(Server&) override { return nullptr; }
  // The count is a fixed 2 whatever the server holds, so a test that looks for the number must
  // expect that one.
  lib::Result<int> PairDriversWithDesktops(Server&) override {
    Add("pairing");
    return 2;
  }
  void RegisterDesktopService(GRPCServer&, Server& s, const RootTaskStarter& start) override {
    Add("register desktop");
    // The task keeps `this` and a reference to the server, so both must live until it has ended.
    start([this, &s](const lib::ContextPtr& root) {
      root->Wait();
      // Reads the database's state at the moment the task ends, which turns the stop order into
      // text: if the database were closed before the root context ended, the entry would say
      // "closed". The server's DB must be set by then.
      Add(std::string("transaction cleanup ended, database ") + (s.DB->IsAvailable() ? "open" : "closed"));
    });
  }
  void RegisterDesktopDriverService(GRPCServer&, Server&) override { Add("register driver"); }
  void Stop(Server&) override {}
};

class FakeMetrics : public MetricsComponent, protected Fake {
 public:
  using Fake::Fake;
  std::shared_ptr<MetricsCollector> New(lib::Duration) override { return nullptr; }
  void Start(Server&, lib::Duration) override { Add("metrics start"); }
  void Stop(Server&) override { Add("metrics stop"); }
};

class FakeGRPC : public GRPCComponent, protected Fake {
 public:
  using Fake::Fake;
  std::shared_ptr<GRPCConnections> NewConnections() override { return std::make_shared<GRPCConnections>(); }
  // The age limit is part of the entry, so a test checks the value passed and not just that the
  // call was made.
  void CleanupStaleConnections(GRPCConnections&, lib::Duration stale) override {
    Add("stale cleanup " + lib::FormatDuration(stale));
  }
  // Built from default settings; nothing is taken from the Server passed in.
  std::shared_ptr<GRPCServer> NewServer(Server&) override {
    Add("grpc server");
    return std::make_shared<GRPCServer>(GRPCServerSettings{});
  }
};

class FakeFirstRun : public FirstRunComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Status RunFirstTimeInit(program&, Server&) override {
    Add("first-run");
    return {};
  }
  void ValidateCertificatesAtStartup(Server&) override { Add("validate certificates"); }
};

class FakeIdentity : public IdentityComponent, protected Fake {
 public:
  using Fake::Fake;
  // Records "null" in place of the usual entry when no logger is passed, so a call made before the
  // logger exists shows up in the record.
  void SetMojeIDLogger(logging::Logger* l) override { Add(l != nullptr ? "mojeid logger" : "null"); }
};

class FakeOperations : public OperationsComponent, protected Fake {
 public:
  using Fake::Fake;
  // Fails for any token, after recording it, so a start-up that goes through here has to cope with
  // the error.
  lib::Status InitRemoteSupport(const std::string& token) override {
    Add("remote support " + token);
    return lib::Error("error decoding support token: bad base64");
  }
  void StopRemoteSupport() override {}
  lib::Status CleanupOldCrashReports(Server&, const std::string& dir) override {
    // Keeps only the last path element, so the entry does not depend on where the test's folder
    // lies: "/tmp/a/crashes" gives "crashes". Without a slash rfind returns npos, npos + 1 wraps
    // to 0, and the whole text is kept.
    Add("crash cleanup " + dir.substr(dir.rfind('/') + 1));
    return {};
  }
  lib::Status AutomaticBackup(Server&, const lib::ContextPtr&) override { return {}; }
};

class FakeSupportLogin : public SupportLoginComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Status ProvisionSupportSecret(InstallationSettings&, logging::Logger*) override { return {}; }
  void InitSupportLoginSystem(program&, Server&) override { Add("support login"); }
};

class FakeCheckLists : public CheckListsComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Result<OnlineCheckServices> InitOnlineCheck(Server&) override {
    Add("online check");
    return OnlineCheckServices{};
  }
  lib::Result<std::shared_ptr<SanctionsChecker>> InitEUSanctionsChecker(Server&) override {
    Add("eu sanctions");
    return std::shared_ptr<SanctionsChecker>();
  }
  lib::Status CloseSanctionsChecker(const std::shared_ptr<SanctionsChecker>&) override {
    Add("close eu sanctions");
    return {};
  }
  lib::Result<std::shared_ptr<StoplistChecker>> NewStoplistChecker(const std::string&) override {
    Add("stoplist checker");
    return std::shared_ptr<StoplistChecker>();
  }
  // The one close in this class that fails. Entries recorded after "close stoplist checker"
  // therefore show that the stop sequence went on past an error.
  lib::Status CloseStoplistChecker(const std::shared_ptr<StoplistChecker>&) override {
    Add("close stoplist checker");
    return lib::Error("passports db busy");
  }
  lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(Server&, const std::string&) override {
    Add("manual stoplists");
    return std::shared_ptr<ManualStoplistManager>();
  }
  // One call leaves two entries, the importer with its timeout and then the scheduling. The task
  // starter is not used, so no import runs.
  lib::Result<std::shared_ptr<ManualStoplistImporter>> StartManualStoplistImports(
      Server&, std::shared_ptr<ManualStoplistManager>, lib::Duration timeout, const ExitTaskStarter&) override {
    Add("importer " + lib::FormatDuration(timeout));
    Add("schedule imports");
    return std::shared_ptr<ManualStoplistImporter>();
  }
};

class FakeAddresses : public AddressDatabaseComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Result<std::shared_ptr<AddressDatabaseManager>> Init(Server&) override {
    Add("address db");
    return std::shared_ptr<AddressDatabaseManager>();
  }
  lib::Status Close(const std::shared_ptr<AddressDatabaseManager>&) override {
    Add("close address db");
    return {};
  }
};

class FakeHTTP : public HTTPComponent, protected Fake {
 public:
  using Fake::Fake;
  // A real router and not null, because Serve below records whether the program has one.
  std::shared_ptr<HTTPRouter> SetupRouter(Server&) override {
    Add("router");
    return std::make_shared<HTTPRouter>(RequestEnv{});
  }
  void CleanupRateLimiter() override { Add("rate limiter cleanup"); }
  void CloseSSEShutdown() override { Add("close sse"); }
};

// Init returns null, and Stop and Post ignore the pointer they get, so both work with that null
// hub. Post records the message type and drops the JSON value.
class FakeHub : public HubComponent, protected Fake {
 public:
  using Fake::Fake;
  std::shared_ptr<WSHub> Init(Server&) override {
    Add("hub");
    return nullptr;
  }
  void Stop(const std::shared_ptr<WSHub>&) override { Add("stop hub"); }
  void Post(const std::shared_ptr<WSHub>&, const std::string& type, json::Value) override { Add("post " + type); }
};

class FakeCertificates : public CertificatesComponent, protected Fake {
 public:
  using Fake::Fake;
  lib::Status RegenerateAllCRLs(Server&, const lib::ContextPtr&) override { return {}; }
  lib::Status CleanupExpiredRevokedCertificates(Server&, const lib::ContextPtr&) override { return {}; }
  // Leaves traces in two places: an entry in the run, and a task on the scheduler passed in. With
  // a FakeScheduler the second appears in tasks(), which shows that the service was given that
  // scheduler.
  void InitCertRenewalService(Server&, TaskScheduler& s) override {
    Add("cert renewal");
    (void)s.AddTask("certificate-renewal", std::chrono::hours(24),
                    "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)",
                    [](const lib::ContextPtr&) { return lib::Status(); });
  }
};

// Serves until the stop sequence's graceful shutdown.
class FakeServeLoop : public ServeLoopComponent, protected Fake {
 public:
  using Fake::Fake;
  // Blocks its caller until ShutdownHTTPServer is called from another thread. The router's state
  // is recorded on entry, before the wait.
  void Serve(program& p) override {
    Add(std::string("serve, router ") + (p.router() ? "set" : "missing"));
    std::unique_lock lock(run_.serve_mu);
    // The predicate covers spurious wake-ups and also a shutdown that came before Serve: the flag
    // is then already true and the wait returns at once.
    run_.serve_cv.wait(lock, [this] { return run_.http_shut_down; });
    Add("serve ended");
  }
  void ShutdownHTTPServer(program&) override {
    // Recorded before the flag is set, so "shutdown http" comes ahead of the "serve ended" it
    // causes.
    Add("shutdown http");
    {
      // The flag must change under serve_mu. Otherwise Serve could read false, miss the
      // notification before it sleeps, and wait forever.
      std::lock_guard lock(run_.serve_mu);
      run_.http_shut_down = true;
    }
    run_.serve_cv.notify_all();
  }
  void ScheduleServerReload(program&) override { Add("reload"); }
  void StopGRPCServer(GRPCServer&) override { Add("stop grpc"); }
};

// A build in which every component exists and records what is done to it.
inline std::shared_ptr<Subsystems> FakeSubsystems(FakeRun& run, std::shared_ptr<SchedulerComponent> scheduler) {
  // The components share the one `run`, so their calls land in a single record and can be compared
  // for order. `run` must outlive the returned object and any copies of its pointers.
  auto c = std::make_shared<Subsystems>();
  // The caller picks the scheduler, so a test can pass a FakeSchedulerComponent or one of its own.
  c->scheduler = std::move(scheduler);
  c->sessions = std::make_shared<FakeSessions>(run);
  c->transactions = std::make_shared<FakeTransactions>(run);
  c->deviceLink = std::make_shared<FakeDeviceLink>(run);
  c->metrics = std::make_shared<FakeMetrics>(run);
  c->grpc = std::make_shared<FakeGRPC>(run);
  c->firstRun = std::make_shared<FakeFirstRun>(run);
  c->identity = std::make_shared<FakeIdentity>(run);
  c->operations = std::make_shared<FakeOperations>(run);
  c->supportLogin = std::make_shared<FakeSupportLogin>(run);
  c->checks = std::make_shared<FakeCheckLists>(run);
  c->addresses = std::make_shared<FakeAddresses>(run);
  c->http = std::make_shared<FakeHTTP>(run);
  c->hub = std::make_shared<FakeHub>(run);
  c->certificates = std::make_shared<FakeCertificates>(run);
  c->serveLoop = std::make_shared<FakeServeLoop>(run);
  return c;
}

}  // namespace kestova::server::testing_util
