// The subsystems that the server's start-up and stop sequences drive but
// that sit above the lifecycle. Each has one small interface here with only
// the calls that the sequences make. The program's wiring (server/program)
// implements them over the concrete subsystems and fills one slot per
// subsystem before the program runs:
//
//   class WiredTransactions final : public server::TransactionsComponent { ... };
//
//   server::Subsystems subsystems;
//   subsystems.transactions = std::make_shared<WiredTransactions>();
//   return server::RunMain(argc, argv, std::move(subsystems), {.Version = "2.0.0"});
//
// The types of what the components build are only declared here: the
// subsystem that owns one defines it, and the `Server` record or the
// program holds it through a shared_ptr, so the core never needs its
// definition. A slot left empty means that the subsystem is not part of this
// build: the sequences then skip it where a missing component is skipped
// anyway, and otherwise log one line saying that it is not available yet.
// They never log a component's success line for work that did not happen.
// One object may fill several slots.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"
#include "server/core/lifecycle/task_scheduler.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class program;
class Server;
class InstallationSettings;
class GRPCConnections;  // table of live gRPC clients
class HTTPRouter;       // administrator HTTP API router
class GRPCServer;       // the gRPC server behind the one port

// Defined by the subsystems that own them.
class SessionStore;            // administrator login sessions
class TransactionStore;        // live transactions
class TransactionProcessor;    // runner of the per-source transaction flows
class DriverQueueManager;      // per-desktop queues of driver reads
class DeviceRegistry;          // device records, registration and pairing
class EventStreams;            // the Events streams and their notifications
class MetricsCollector;        // CPU and memory metrics
class HTTPServer;              // the running HTTP server of the serve loop
class WSHub;                   // administrator WebSocket hub
class StoplistChecker;         // Czech invalid-document lists
class SanctionsChecker;        // EU sanctions list
class ManualStoplistManager;   // administrator's manual stoplists
class ManualStoplistImporter;  // their import from URLs
class AddressDatabaseManager;  // national address databases
namespace onlinecheck {
class Service;  // a national online check of documents
}

// The Slovak, Slovenian and Ukrainian online checks; any may be null.
struct OnlineCheckServices {
  std::shared_ptr<onlinecheck::Service> Slovakia;
  std::shared_ptr<onlinecheck::Service> Slovenia;
  std::shared_ptr<onlinecheck::Service> Ukraine;
};

// Starts a background task bound to the run sequence's root context. The
// stop sequence cancels that context and waits for the task to return.
using RootTaskStarter = std::function<void(std::function<void(const lib::ContextPtr& root)> task)>;

// Starts a background task bound to the program's exit signal. The stop
// sequence closes that signal and waits for the task to return.
using ExitTaskStarter = std::function<void(std::function<void(const lib::ContextPtr& exit)> task)>;

// The task scheduler of the operations subsystem.
class SchedulerComponent {
 public:
  virtual ~SchedulerComponent() = default;
  // An empty scheduler, not running; `logger` may be null and `clock`
  // outlives the scheduler.
  virtual std::unique_ptr<TaskScheduler> NewScheduler(logging::Logger* logger, const lib::Clock& clock) = 0;
};

// Administrator sessions.
class SessionsComponent {
 public:
  virtual ~SessionsComponent() = default;
  // The database-backed session store with this maximum session age.
  virtual lib::Result<std::shared_ptr<SessionStore>> NewStore(Server& srv, lib::Duration max_age) = 0;
  // Removes the expired sessions from the Server's store.
  virtual lib::Status CleanupExpiredSessions(Server& srv) = 0;
  // Removes every session of the Server's store (after a backup restore).
  virtual lib::Status DeleteAllSessions(Server& srv) = 0;
};

// Transaction engine.
class TransactionsComponent {
 public:
  virtual ~TransactionsComponent() = default;
  virtual std::shared_ptr<TransactionStore> NewStore(Server& srv) = 0;
  // A processor holding the server, not yet started.
  virtual std::shared_ptr<TransactionProcessor> NewProcessor(Server& srv) = 0;
  // Start derives the processor's own context from `ctx`; Stop cancels it
  // and waits for the running transaction tasks; a second Stop only waits.
  virtual void Start(Server& srv, const lib::ContextPtr& ctx) = 0;
  virtual void Stop(Server& srv) = 0;
};

// Device link services.
class DeviceLinkComponent {
 public:
  virtual ~DeviceLinkComponent() = default;
  // Decodes one stored device record and gives its "timestamp", for the
  // device maintenance of the system database.
  virtual lib::Result<lib::Time> DeviceRecordTimestamp(std::string_view key, std::string_view value) = 0;
  // Registration and pairing over the opened database and the connection table.
  virtual std::shared_ptr<DeviceRegistry> NewDeviceRegistry(Server& srv) = 0;
  // The registry of live Events streams and the pushes into them; built
  // before the transaction processor, which sends through it.
  virtual std::shared_ptr<EventStreams> NewEventStreams(Server& srv) = 0;
  virtual std::shared_ptr<DriverQueueManager> NewDriverQueueManager(Server& srv) = 0;
  // Pairs stored drivers without a parent desktop; gives the number paired.
  virtual lib::Result<int> PairDriversWithDesktops(Server& srv) = 0;
  // Registers the Desktop service and starts its transaction clean-up with
  // `start_root_task`.
  virtual void RegisterDesktopService(GRPCServer& grpc, Server& srv, const RootTaskStarter& start_root_task) = 0;
  virtual void RegisterDesktopDriverService(GRPCServer& grpc, Server& srv) = 0;
  // Ends the queue workers (no transaction is failed), then the background
  // pairing, before the database closes.
  virtual void Stop(Server& srv) = 0;
};

// Metrics of the operations subsystem.
class MetricsComponent {
 public:
  virtual ~MetricsComponent() = default;
  virtual std::shared_ptr<MetricsCollector> New(lib::Duration retention) = 0;
  // Starts the Server's collector ticking at `interval`; Stop ends it.
  virtual void Start(Server& srv, lib::Duration interval) = 0;
  virtual void Stop(Server& srv) = 0;
};

// gRPC side of the one port and the connection table.
class GRPCComponent {
 public:
  virtual ~GRPCComponent() = default;
  virtual std::shared_ptr<GRPCConnections> NewConnections() = 0;
  // Drops entries idle longer than `stale_timeout`.
  virtual void CleanupStaleConnections(GRPCConnections& conns, lib::Duration stale_timeout) = 0;
  // The gRPC server with its interceptor chains and keep-alive settings;
  // nullptr when it cannot be built (a fatal start-up failure).
  virtual std::shared_ptr<GRPCServer> NewServer(Server& srv) = 0;
};

// First-run set-up and the certificate check at every start.
class FirstRunComponent {
 public:
  virtual ~FirstRunComponent() = default;
  // The set-up of a new installation (certificates and configuration).
  virtual lib::Status RunFirstTimeInit(program& p, Server& srv) = 0;
  // The check of stored certificates ("expired" / "expires soon"); only logs.
  virtual void ValidateCertificatesAtStartup(Server& srv) = 0;
};

// Identity services.
class IdentityComponent {
 public:
  virtual ~IdentityComponent() = default;
  virtual void SetMojeIDLogger(logging::Logger* logger) = 0;
};

// Operations and maintenance.
class OperationsComponent {
 public:
  virtual ~OperationsComponent() = default;
  virtual lib::Status InitRemoteSupport(const std::string& token) = 0;
  // Stops the running remote-support client, if any, and forgets it (under
  // the process-wide remote-support lock).
  virtual void StopRemoteSupport() = 0;
  // One clean-up pass over the error-reports folder.
  virtual lib::Status CleanupOldCrashReports(Server& srv, const std::string& reports_dir) = 0;
  // The whole daily "automatic-backup" task: backup, old-backup clean-up,
  // "badge_refresh".
  virtual lib::Status AutomaticBackup(Server& srv, const lib::ContextPtr& ctx) = 0;
};

// The support secret and the support login.
class SupportLoginComponent {
 public:
  virtual ~SupportLoginComponent() = default;
  // Reads (or makes once) the support secret beside the other installation
  // settings, before the program runs; a failure ends the start.
  virtual lib::Status ProvisionSupportSecret(InstallationSettings& settings, logging::Logger* logger) = 0;
  virtual void InitSupportLoginSystem(program& p, Server& srv) = 0;
};

// Document checks: the online checks and the check lists.
class CheckListsComponent {
 public:
  virtual ~CheckListsComponent() = default;
  // The Slovak, Ukrainian and Slovenian online checks; a service whose
  // set-up failed is left null.
  virtual lib::Result<OnlineCheckServices> InitOnlineCheck(Server& srv) = 0;
  // The offline sanctions checker; an error when no group uses it or it
  // could not be opened (it logs its own lines), and then the stop sequence
  // has nothing to close.
  virtual lib::Result<std::shared_ptr<SanctionsChecker>> InitEUSanctionsChecker(Server& srv) = 0;
  virtual lib::Status CloseSanctionsChecker(const std::shared_ptr<SanctionsChecker>& checker) = 0;
  virtual lib::Result<std::shared_ptr<StoplistChecker>> NewStoplistChecker(const std::string& data_dir) = 0;
  virtual lib::Status CloseStoplistChecker(const std::shared_ptr<StoplistChecker>& checker) = 0;
  // The manager over the data folder; it reads the server's store time-out
  // at each opening of a list file and logs to its application log.
  virtual lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(
      Server& srv, const std::string& data_dir) = 0;
  // The importer over the manager with an HTTP client of this overall
  // time-out, its timed checks started through `start_exit_task` as tasks
  // that end with the program's exit signal (returns at once); an error
  // when this build has no importer.
  virtual lib::Result<std::shared_ptr<ManualStoplistImporter>> StartManualStoplistImports(
      Server& srv, std::shared_ptr<ManualStoplistManager> manager, lib::Duration timeout,
      const ExitTaskStarter& start_exit_task) = 0;
};

// Address database.
class AddressDatabaseComponent {
 public:
  virtual ~AddressDatabaseComponent() = default;
  virtual lib::Result<std::shared_ptr<AddressDatabaseManager>> Init(Server& srv) = 0;
  virtual lib::Status Close(const std::shared_ptr<AddressDatabaseManager>& manager) = 0;
};

// Administrator HTTP API.
class HTTPComponent {
 public:
  virtual ~HTTPComponent() = default;
  // The router with every route; nullptr when it cannot be built (fatal).
  virtual std::shared_ptr<HTTPRouter> SetupRouter(Server& srv) = 0;
  // `CleanupExpired` of the IP rate limiter.
  virtual void CleanupRateLimiter() = 0;
  // Ends every open address-import progress stream (at most once).
  virtual void CloseSSEShutdown() = 0;
};

// Administrator WebSocket hub.
class HubComponent {
 public:
  virtual ~HubComponent() = default;
  // Builds the hub and starts its loop.
  virtual std::shared_ptr<WSHub> Init(Server& srv) = 0;
  // Stop and Post get what Init gave.
  virtual void Stop(const std::shared_ptr<WSHub>& hub) = 0;
  // Puts a notification on the broadcast queue without waiting.
  virtual void Post(const std::shared_ptr<WSHub>& hub, const std::string& type, json::Value data) = 0;
};

// Certificates.
class CertificatesComponent {
 public:
  virtual ~CertificatesComponent() = default;
  // The bodies of the "crl-regeneration" and "crl-cleanup" tasks.
  virtual lib::Status RegenerateAllCRLs(Server& srv, const lib::ContextPtr& ctx) = 0;
  virtual lib::Status CleanupExpiredRevokedCertificates(Server& srv, const lib::ContextPtr& ctx) = 0;
  // Creates the renewal service and registers "certificate-renewal" itself.
  virtual void InitCertRenewalService(Server& srv, TaskScheduler& scheduler) = 0;
};

// The one port: the serve loop with the router and the gRPC server.
class ServeLoopComponent {
 public:
  virtual ~ServeLoopComponent() = default;
  // Listens until the program's exit signal, serving the router and the
  // gRPC server; returns when it has ended.
  virtual void Serve(program& p) = 0;
  // Graceful shutdown of the current HTTP server within the configured
  // time-out; the serve loop then ends.
  virtual void ShutdownHTTPServer(program& p) = 0;
  // Makes the serve loop listen again with the current configuration (the
  // program checked that it runs and is not stopping).
  virtual void ScheduleServerReload(program& p) = 0;
  // Stops the gRPC server at once, cutting open calls and streams, once the
  // loop no longer hands it connections.
  virtual void StopGRPCServer(GRPCServer& grpc) = 0;
};

// One slot per subsystem, roughly in the order in which the start-up
// first reaches them.
struct Subsystems {
  std::shared_ptr<DeviceLinkComponent> deviceLink;
  std::shared_ptr<SessionsComponent> sessions;
  std::shared_ptr<TransactionsComponent> transactions;
  std::shared_ptr<MetricsComponent> metrics;
  std::shared_ptr<SchedulerComponent> scheduler;
  std::shared_ptr<GRPCComponent> grpc;
  std::shared_ptr<FirstRunComponent> firstRun;
  std::shared_ptr<IdentityComponent> identity;
  std::shared_ptr<OperationsComponent> operations;
  std::shared_ptr<SupportLoginComponent> supportLogin;
  std::shared_ptr<CheckListsComponent> checks;
  std::shared_ptr<AddressDatabaseComponent> addresses;
  std::shared_ptr<HTTPComponent> http;
  std::shared_ptr<HubComponent> hub;
  std::shared_ptr<CertificatesComponent> certificates;
  std::shared_ptr<ServeLoopComponent> serveLoop;
};

// The line a missing component leaves in the log: "<what> is not available yet".
std::string NotAvailableText(std::string_view what);

}  // namespace kestova::server
