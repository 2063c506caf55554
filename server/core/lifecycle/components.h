// The components that the server's start-up and stop sequences drive but
// other subsystems build. Each subsystem fills its group of hooks once, in
// the program's entry, before the sequences run:
//
//   server::ServerComponents components;
//   components.transactions.NewStore = [](server::Server&) { return std::make_shared<TransactionStore>(); };
//   components.transactions.NewProcessor = [](server::Server& s) { return NewTransactionProcessor(s); };
//   components.transactions.Start = [](TransactionProcessor& p, const lib::ContextPtr& ctx) { p.Start(ctx); };
//   components.transactions.Stop = [](TransactionProcessor& p) { p.Stop(); };
//   return server::RunMain(argc, argv, std::move(components), {.version = "2.0.0"});
//
// The component types are only declared here: the subsystem that owns one
// defines it, and the `Server` record holds it through a shared_ptr, so the
// core never needs its definition. A hook left empty means the component is
// not part of this build: the sequences then skip it where a missing
// component is skipped anyway, and otherwise log one line saying that it is
// not available yet. They never log the component's success line for work
// that did not happen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class program;
class Server;
class Scheduler;
class InstallationSettings;

// Defined by the subsystems that own them.
class SessionStore;            // administrator login sessions
class TransactionStore;        // live transactions
class TransactionProcessor;    // runner of the per-source transaction flows
class DriverQueueManager;      // per-desktop queues of driver reads
class DeviceRegistry;          // device records, registration and pairing
class EventStreams;            // the Events streams and their notifications
class MetricsCollector;        // CPU and memory metrics
class GRPCConnections;         // table of live gRPC clients
class HTTPRouter;              // administrator HTTP API router
class HTTPServer;              // the running HTTP server of the serve loop
class GRPCServer;              // the gRPC server behind the one port
class WSHub;                   // administrator WebSocket hub
class StoplistChecker;         // Czech invalid-document lists
class SanctionsChecker;        // EU sanctions list
class ManualStoplistManager;   // administrator's manual stoplists
class ManualStoplistImporter;  // their import from URLs
class AddressDatabaseManager;  // national address databases

// Starts a background task bound to the run sequence's root context. The
// stop sequence cancels that context and waits for the task to return.
using RootTaskStarter = std::function<void(std::function<void(const lib::ContextPtr& root)> task)>;

// A scheduled task's work.
using ScheduledTaskBody = std::function<lib::Status(Server&, const lib::ContextPtr& ctx)>;

// Administrator sessions.
struct SessionComponents {
  // The database-backed session store with this maximum session age.
  std::function<lib::Result<std::shared_ptr<SessionStore>>(Server&, lib::Duration max_age)> New;
  std::function<lib::Status(SessionStore&)> CleanupExpiredSessions;
};

// Transaction engine.
struct TransactionComponents {
  std::function<std::shared_ptr<TransactionStore>(Server&)> NewStore;
  // A processor holding the server, not yet started.
  std::function<std::shared_ptr<TransactionProcessor>(Server&)> NewProcessor;
  // Start derives its own context from the server's; Stop cancels it and
  // waits for the running transaction tasks; a second Stop only waits.
  std::function<void(TransactionProcessor&, const lib::ContextPtr& ctx)> Start;
  std::function<void(TransactionProcessor&)> Stop;
};

// Device link services.
struct DeviceLinkComponents {
  // Decodes one stored device record and gives its "timestamp"; the device
  // maintenance of the system database runs only when this is set.
  std::function<lib::Result<lib::Time>(std::string_view key, std::string_view value)> DeviceRecordTimestamp;
  // Registration and pairing over the opened database and the connection
  // table; Stop ends its background pairing before the database closes.
  std::function<std::shared_ptr<DeviceRegistry>(Server&)> NewDeviceRegistry;
  std::function<void(DeviceRegistry&)> StopDeviceRegistry;
  // The registry of live Events streams and the pushes into them; built
  // before the transaction processor, which sends through it.
  std::function<std::shared_ptr<EventStreams>(Server&)> NewEventStreams;
  std::function<std::shared_ptr<DriverQueueManager>(Server&)> NewDriverQueueManager;
  // Ends the queue workers (no transaction is failed) before the database closes.
  std::function<void(DriverQueueManager&)> StopDriverQueueManager;
  // Pairs stored drivers without a parent desktop; gives the number paired.
  std::function<lib::Result<int>(Server&)> PairDriversWithDesktops;
  // Registers the Desktop service and starts its transaction clean-up with
  // `start_root_task`.
  std::function<void(GRPCServer&, Server&, const RootTaskStarter& start_root_task)> RegisterDesktopService;
  std::function<void(GRPCServer&, Server&)> RegisterDesktopDriverService;
};

// Metrics of the operations subsystem.
struct MetricsComponents {
  std::function<std::shared_ptr<MetricsCollector>(lib::Duration retention)> New;
  std::function<void(MetricsCollector&, lib::Duration interval)> Start;
  // Stops the collection ticker.
  std::function<void(MetricsCollector&)> Stop;
};

// gRPC side of the one port and the connection table.
struct GRPCComponents {
  std::function<std::shared_ptr<GRPCConnections>()> NewConnections;
  // Drops entries idle longer than `stale_timeout`.
  std::function<void(GRPCConnections&, lib::Duration stale_timeout)> CleanupStaleConnections;
  // The gRPC server with its interceptor chains and keep-alive settings;
  // nullptr when it cannot be built (a fatal start-up failure).
  std::function<std::shared_ptr<GRPCServer>(Server&)> NewServer;
  // Stops at once, cutting open calls and streams.
  std::function<void(GRPCServer&)> Stop;
};

// HTTP side of the one port.
struct HTTPComponents {
  // The router with every route; nullptr when it cannot be built (fatal).
  std::function<std::shared_ptr<HTTPRouter>(Server&)> SetupRouter;
  // `CleanupExpired` of the IP rate limiter.
  std::function<void()> CleanupRateLimiter;
  // The serve loop: listens until the program's exit signal, serving the
  // router and the gRPC server; returns when it has ended.
  std::function<void(program&)> Serve;
  // Graceful shutdown of the current HTTP server within the configured
  // time-out; the serve loop then ends.
  std::function<void(program&)> ShutdownHTTPServer;
  // Ends every open address-import progress stream (at most once).
  std::function<void()> CloseSSEShutdown;
  // Makes the serve loop listen again with the current configuration
  // (the program checked that it runs and is not stopping).
  std::function<void(program&)> ScheduleServerReload;
};

// Administrator WebSocket hub.
struct HubComponents {
  std::function<std::shared_ptr<WSHub>(Server&)> Init;
  std::function<void(WSHub&)> Stop;
  // Puts a notification on the broadcast queue without waiting.
  std::function<void(WSHub&, const std::string& type, json::Value data)> Post;
};

// Document checks.
struct CheckComponents {
  // The Slovak, Ukrainian and Slovenian online checks.
  std::function<lib::Status(Server&)> InitOnlineCheck;
  // The offline sanctions checker, or nullptr when no group uses it or it
  // could not be opened (it logs its own lines).
  std::function<std::shared_ptr<SanctionsChecker>(Server&)> InitEUSanctionsChecker;
  std::function<lib::Status(SanctionsChecker&)> CloseSanctionsChecker;
  std::function<lib::Result<std::shared_ptr<StoplistChecker>>(const std::string& data_dir)> NewStoplistChecker;
  std::function<lib::Status(StoplistChecker&)> CloseStoplistChecker;
  std::function<lib::Result<std::shared_ptr<ManualStoplistManager>>(const std::string& data_dir)>
      NewManualStoplistManager;
  // The importer over the manager with an HTTP client of this overall time-out.
  std::function<std::shared_ptr<ManualStoplistImporter>(std::shared_ptr<ManualStoplistManager>,
                                                        lib::Duration timeout)>
      NewManualStoplistImporter;
  // Starts the import loop when configured; returns at once.
  std::function<void(ManualStoplistImporter&)> ScheduleImports;
};

// Address database.
struct AddressComponents {
  std::function<lib::Result<std::shared_ptr<AddressDatabaseManager>>(Server&)> Init;
  std::function<lib::Status(AddressDatabaseManager&)> Close;
};

// Certificates.
struct CertificateComponents {
  // The first-run check of stored certificates ("expired" / "expires soon").
  std::function<void(Server&)> ValidateCertificatesAtStartup;
  ScheduledTaskBody RegenerateAllCRLs;
  ScheduledTaskBody CleanupExpiredRevokedCertificates;
  // Creates the renewal service and registers "certificate-renewal" itself.
  std::function<void(Server&, Scheduler&)> InitCertRenewalService;
};

// Operations and maintenance.
struct OperationsComponents {
  std::function<lib::Status(const std::string& token)> InitRemoteSupport;
  // Stops the running remote-support client, if any, and forgets it (under
  // the process-wide remote-support lock).
  std::function<void()> StopRemoteSupport;
  // One clean-up pass over the error-reports folder.
  std::function<lib::Status(Server&, const std::string& reports_dir)> CleanupOldCrashReports;
  // The whole daily "automatic-backup" task: backup, old-backup clean-up,
  // "badge_refresh".
  ScheduledTaskBody AutomaticBackup;
};

// Server core Parts built by later work.
struct CoreComponents {
  // The first-run set-up (certificates and configuration of a new installation).
  std::function<lib::Status(program&, Server&)> RunFirstTimeInit;
  // Reads (or makes once) the support secret beside the other installation
  // settings, before the program runs; a failure ends the start.
  std::function<lib::Status(InstallationSettings&, logging::Logger*)> ProvisionSupportSecret;
  std::function<void(program&, Server&)> InitSupportLoginSystem;
};

// Identity services.
struct IdentityComponents {
  std::function<void(logging::Logger*)> SetMojeIDLogger;
};

struct ServerComponents {
  SessionComponents sessions;
  TransactionComponents transactions;
  DeviceLinkComponents deviceLink;
  MetricsComponents metrics;
  GRPCComponents grpc;
  HTTPComponents http;
  HubComponents hub;
  CheckComponents checks;
  AddressComponents addresses;
  CertificateComponents certificates;
  OperationsComponents operations;
  CoreComponents core;
  IdentityComponents identity;
};

// The line a missing component leaves in the log: "<what> is not available yet".
std::string NotAvailableText(std::string_view what);

}  // namespace kestova::server
