/*
 * Builds a server out of a data directory, a configuration and a set of optional components, then
 * starts it and takes it down again. NewServer works in stages, loggers, system database, session
 * store, then the remaining components, and a stage that fails undoes the ones before it.
 * Component factories receive the half-built server, so each finds just the fields set earlier.
 * Start runs the components over the shared context; Stop cancels that context first, stops the
 * components, waits for tasks and queued work, and closes the database and then the loggers.
 */
#include "server/core/lifecycle/server.h"

#include <algorithm>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "lib/format.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/lifecycle/helpers.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/peer_addresses.h"

namespace kestova::server {

// "Scheduler" gives "Scheduler is not available yet".
std::string NotAvailableText(std::string_view what) { return lib::Sprintf("%s is not available yet", what); }

// Keeps a reference to the configuration and a pointer to the clock, so both must outlive the
// server. The context is made here, which lets Context() be used before Start.
Server::Server(kestova::server::tConfig& cfg, std::string data_dir,
               std::shared_ptr<const Subsystems> components, const lib::Clock& clock)
    : Config(cfg), data_dir_(std::move(data_dir)), components_(std::move(components)), clock_(&clock) {
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Cancels before waiting: a task that blocks on the context would otherwise never end. This also
// runs when NewServer fails and drops the half-built server.
Server::~Server() {
  cancel_();
  wg_.Wait();
}

namespace {

lib::Result<std::shared_ptr<logging::Logger>> OpenLogger(const std::string& data_dir, const char* file,
                                                         logging::Level level, bool console,
                                                         const lib::Clock* clock) {
  logging::LoggerOptions o;
  o.DataDir = data_dir;
  o.LogFileName = file;
  o.RetentionDays = 30;
  o.Level = level;
  o.FileOutput = true;
  o.ConsoleOutput = console;
  o.Clock = clock;
  auto logger = logging::Logger::New(std::move(o));
  if (!logger.ok()) return logger.error();
  return std::shared_ptr<logging::Logger>(std::move(*logger));
}

// Takes the pointer by reference to empty the caller's variable as well. A null pointer is
// accepted, which the failure paths rely on when the caller brought the application logger.
void CloseLogger(std::shared_ptr<logging::Logger>& logger) {
  if (logger) (void)logger->Close();
  logger.reset();
}

}  // namespace

lib::Result<std::unique_ptr<Server>> NewServer(const std::string& data_dir, kestova::server::tConfig& cfg,
                                               std::shared_ptr<logging::Logger> app_logger,
                                               std::shared_ptr<const Subsystems> components,
                                               const ServerOptions& opts) {
  // A null set becomes an empty one, so later code can dereference it unchecked.
  if (!components) components = std::make_shared<const Subsystems>();
  const lib::Clock& clock = opts.Clock != nullptr ? *opts.Clock : lib::SystemClock();

  std::string level_text;
  {
    // The shared lock covers only the copy of the string; parsing works on the copy.
    std::shared_lock lock(cfg.lock);
    level_text = cfg.logLevel;
  }
  // Debug mode puts every logger at debug level, whatever the file says.
  const logging::Level level =
      IsDebugMode() ? logging::kDebug
                    : (lib::TrimSpace(level_text).empty() ? logging::kInfo : getLogLevel(level_text));

  // The constructor is private and this function is a friend, which std::make_unique is not.
  std::unique_ptr<Server> srv(new Server(cfg, data_dir, components, clock));

  // Loggers this call made; a failure closes them again.
  std::shared_ptr<logging::Logger> own_app;
  // own_app stays null when the caller passed a logger, so the failure paths close only what was
  // opened here.
  if (!app_logger) {
    auto logger = OpenLogger(data_dir, "application.log", level, opts.ConsoleLog, opts.Clock);
    if (!logger.ok()) return lib::Errorf("failed to init logger: %w", logger.error());
    own_app = *logger;
    app_logger = own_app;
  }
  auto grpc_logger = OpenLogger(data_dir, "grpc.log", level, false, opts.Clock);
  if (!grpc_logger.ok()) {
    CloseLogger(own_app);
    return lib::Errorf("failed to init grpc logger: %w", grpc_logger.error());
  }
  std::shared_ptr<logging::Logger> grpc = *grpc_logger;
  auto http_logger = OpenLogger(data_dir, "http.log", level, false, opts.Clock);
  if (!http_logger.ok()) {
    CloseLogger(grpc);
    CloseLogger(own_app);
    return lib::Errorf("failed to init http logger: %w", http_logger.error());
  }
  std::shared_ptr<logging::Logger> http = *http_logger;
  // Also empties the server's fields, so the dropped server keeps no closed logger. The database
  // must be gone before this runs, because it writes through the application logger.
  auto close_loggers = [&] {
    CloseLogger(http);
    CloseLogger(grpc);
    CloseLogger(own_app);
    srv->Logger.reset();
    srv->GRPCLogger.reset();
    srv->HTTPLogger.reset();
  };
  srv->Logger = app_logger;
  srv->GRPCLogger = grpc;
  srv->HTTPLogger = http;
  logging::Logger* log = app_logger.get();
  log->Info("Initializing Kestova server...");

  const CapacitySettings capacity = cfg.GetCapacity();
  SystemDatabaseOptions db_opts;
  db_opts.DataDir = data_dir;
  db_opts.Logger = log;
  db_opts.Clock = opts.Clock;
  db_opts.Store.MaxMapSize = static_cast<std::uint64_t>(capacity.systemDatabaseMaxBytes);
  // A read slot for every thread that may run a transaction (workers and
  // network threads) and for every stream, each with one read nested in it.
  const std::uint64_t io_threads =
      capacity.ioThreads > 0 ? static_cast<std::uint64_t>(capacity.ioThreads) : std::max(1u, std::thread::hardware_concurrency());
  db_opts.Store.MaxReaders =
      ReaderSlotsFor(lib::WorkerPool::DefaultThreads(capacity.workerThreads) + io_threads,
                     static_cast<std::uint64_t>(capacity.maxConnections));
  srv->DB = std::make_unique<tSystemDatabase>(lib::JoinPath({data_dir, "system.db"}), db_opts);
  // The first callback shares ownership of the component, keeping it alive as long as the callback
  // exists. The second asks the configuration on each call instead of fixing the retention now.
  if (std::shared_ptr<DeviceLinkComponent> device_link = components->deviceLink) {
    kestova::server::tConfig* c = &cfg;
    srv->DB->SetDeviceMaintenance({[device_link](std::string_view key, std::string_view value) {
                                     return device_link->DeviceRecordTimestamp(key, value);
                                   },
                                   [c] { return c->GetDeviceRecordsRetention(); }});
  }
  if (auto st = srv->DB->Open(cfg.GetDatabaseOpenTimeout()); !st.ok()) {
    srv->DB.reset();
    close_loggers();
    return lib::Errorf("failed to open database: %w", st.error());
  }
  log->Info("Database opened successfully");
  log->Infof("System database: %d reader slots, map up to %d MiB", db_opts.Store.MaxReaders,
             db_opts.Store.MaxMapSize >> 20);

  if (components->sessions) {
    // The database and loggers are ready for this factory, but the scheduler, worker pool and
    // traffic counters are still null.
    auto store = components->sessions->NewStore(*srv, kSessionMaxAge);
    if (!store.ok()) {
      srv->DB->Close();
      srv->DB.reset();
      close_loggers();
      return lib::Errorf("failed to init session store: %w", store.error());
    }
    srv->SessionStore = *store;
    log->Info("Session store initialized");
  } else {
    log->Info(NotAvailableText("Session store"));
  }

  // From here on no step returns an error, so nothing below needs to undo the database or the
  // loggers.
  const Subsystems& c = *components;
  if (c.transactions) srv->Transactions = c.transactions->NewStore(*srv);
  if (c.metrics) srv->Metrics = c.metrics->New(cfg.GetMetricsRetention());
  if (c.scheduler) {
    srv->Scheduler = c.scheduler->NewScheduler(log, clock);
    kestova::server::tConfig* config = &cfg;
    srv->Scheduler->SetTaskTimeoutSource([config] { return config->GetSchedulerTaskTimeout(); });
  }
  // Every connection holds a descriptor: the default soft limit of 1024
  // would be reached at a few hundred workstations.
  if (auto files = RaiseOpenFileLimit(); files.ok()) {
    log->Infof("Open file limit: %d descriptors", *files);
  } else {
    log->Warnf("Failed to raise the open file limit: %v", files.error());
  }
  // The thread count has to match the one used for the reader slots above, or workers could
  // outnumber the slots reserved for them.
  srv->Workers = std::make_shared<lib::WorkerPool>(
      lib::WorkerPool::DefaultThreads(capacity.workerThreads), "kestova-work");
  log->Infof("Worker pool: %d threads", srv->Workers->threads());
  srv->NetStats = std::make_shared<NetworkStats>();
  // A first value only; Start stamps the time again.
  srv->NetStats->ListenerStartTime = clock.Now();
  srv->GRPCPeers = std::make_shared<GRPCPeerAddresses>();
  if (c.grpc) srv->GRPCConns = c.grpc->NewConnections();
  // The device link before the processor: the processor's events go out
  // through the streams.
  if (c.deviceLink) {
    srv->Devices = c.deviceLink->NewDeviceRegistry(*srv);
    srv->Streams = c.deviceLink->NewEventStreams(*srv);
  }
  if (c.transactions) srv->Processor = c.transactions->NewProcessor(*srv);
  if (c.deviceLink) srv->DriverQueue = c.deviceLink->NewDriverQueueManager(*srv);

  log->Info("Server instance created successfully");
  return srv;
}

// A missing component is logged and skipped, not treated as an error, so a server with few
// components still starts.
lib::Status Server::Start() {
  logging::Logger* log = Logger.get();
  log->Info("Starting Kestova server components...");
  const Subsystems& c = *components_;
  if (c.transactions) {
    c.transactions->Start(*this, ctx_);
    log->Info("Transaction processor started");
  } else {
    log->Info(NotAvailableText("Transaction processor"));
  }
  if (Scheduler) {
    Scheduler->Start();
    log->Info("Scheduler started");
  } else {
    log->Info(NotAvailableText("Scheduler"));
  }
  if (c.metrics) {
    c.metrics->Start(*this, Config.GetMetricsCollectionInterval());
    log->Info("Metrics collector started");
  } else {
    log->Info(NotAvailableText("Metrics collector"));
  }
  {
    // Other threads may share the counters by now, so the stamp is written under the exclusive
    // lock.
    std::unique_lock lock(NetStats->mu);
    NetStats->ListenerStartTime = clock_->Now();
  }
  log->Info("All server components started successfully");
  return {};
}

void Server::Stop() {
  logging::Logger* log = Logger.get();
  log->Info("Stopping server components...");
  // Must come first: tasks that wait for the context to end would otherwise hold up the wait on
  // the task group below.
  cancel_();
  const Subsystems& c = *components_;
  if (c.transactions) {
    c.transactions->Stop(*this);
    log->Info("Transaction processor stopped");
  }
  if (Scheduler) {
    Scheduler->Stop();
    log->Info("Scheduler stopped");
  }
  if (c.metrics) {
    c.metrics->Stop(*this);
    log->Info("Metrics collector stopped");
  }
  if (c.deviceLink) c.deviceLink->Stop(*this);
  // No time limit is given, so a task in the group has to end by itself once the context is
  // cancelled.
  wg_.Wait();
  // Work still queued runs to its end before the database goes.
  if (Workers) Workers->Stop();
  // Unlike the Close used in NewServer, this is final: a later Open is refused.
  DB->CloseFinal();
  log->Info("Database closed");
  // Logged before the loggers close. The close below includes a logger the caller supplied, which
  // NewServer leaves open when it fails.
  log->Info("Server stopped successfully");
  (void)Logger->Close();
  // The comparison keeps a logger that serves two roles from being closed twice in one run.
  if (GRPCLogger && GRPCLogger != Logger) (void)GRPCLogger->Close();
  if (HTTPLogger && HTTPLogger != Logger) (void)HTTPLogger->Close();
}

}  // namespace kestova::server
