#include "server/core/lifecycle/server.h"

#include <shared_mutex>
#include <utility>

#include "lib/format.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/peer_addresses.h"

namespace kestova::server {

std::string NotAvailableText(std::string_view what) { return lib::Sprintf("%s is not available yet", what); }

Server::Server(kestova::server::tConfig& cfg, std::string data_dir,
               std::shared_ptr<const ServerComponents> components, const lib::Clock& clock)
    : Config(cfg), data_dir_(std::move(data_dir)), components_(std::move(components)), clock_(&clock) {
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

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

void CloseLogger(std::shared_ptr<logging::Logger>& logger) {
  if (logger) (void)logger->Close();
  logger.reset();
}

}  // namespace

lib::Result<std::unique_ptr<Server>> NewServer(const std::string& data_dir, kestova::server::tConfig& cfg,
                                               std::shared_ptr<logging::Logger> app_logger,
                                               std::shared_ptr<const ServerComponents> components,
                                               const ServerOptions& opts) {
  if (!components) components = std::make_shared<const ServerComponents>();
  const lib::Clock& clock = opts.Clock != nullptr ? *opts.Clock : lib::SystemClock();

  std::string level_text;
  {
    std::shared_lock lock(cfg.lock);
    level_text = cfg.logLevel;
  }
  // Debug mode puts every logger at debug level, whatever the file says.
  const logging::Level level =
      IsDebugMode() ? logging::kDebug
                    : (lib::TrimSpace(level_text).empty() ? logging::kInfo : getLogLevel(level_text));

  std::unique_ptr<Server> srv(new Server(cfg, data_dir, components, clock));

  // Loggers this call made; a failure closes them again.
  std::shared_ptr<logging::Logger> own_app;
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

  SystemDatabaseOptions db_opts;
  db_opts.DataDir = data_dir;
  db_opts.Logger = log;
  db_opts.Clock = opts.Clock;
  srv->DB = std::make_unique<tSystemDatabase>(lib::JoinPath({data_dir, "system.db"}), db_opts);
  if (components->deviceLink.DeviceRecordTimestamp) {
    kestova::server::tConfig* c = &cfg;
    srv->DB->SetDeviceMaintenance(
        {components->deviceLink.DeviceRecordTimestamp, [c] { return c->GetDeviceRecordsRetention(); }});
  }
  if (auto st = srv->DB->Open(cfg.GetDatabaseOpenTimeout()); !st.ok()) {
    srv->DB.reset();
    close_loggers();
    return lib::Errorf("failed to open database: %w", st.error());
  }
  log->Info("Database opened successfully");

  if (components->sessions.New) {
    auto store = components->sessions.New(*srv, kSessionMaxAge);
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

  if (components->transactions.NewStore) srv->Transactions = components->transactions.NewStore(*srv);
  if (components->metrics.New) srv->Metrics = components->metrics.New(cfg.GetMetricsRetention());
  srv->Scheduler = NewScheduler(log, clock);
  {
    kestova::server::tConfig* c = &cfg;
    srv->Scheduler->SetTaskTimeoutSource([c] { return c->GetSchedulerTaskTimeout(); });
  }
  srv->NetStats = std::make_shared<NetworkStats>();
  srv->NetStats->ListenerStartTime = clock.Now();
  srv->GRPCPeers = std::make_shared<GRPCPeerAddresses>();
  if (components->grpc.NewConnections) srv->GRPCConns = components->grpc.NewConnections();
  // The device link before the processor: the processor's events go out
  // through the streams.
  if (components->deviceLink.NewDeviceRegistry) srv->Devices = components->deviceLink.NewDeviceRegistry(*srv);
  if (components->deviceLink.NewEventStreams) srv->Streams = components->deviceLink.NewEventStreams(*srv);
  if (components->transactions.NewProcessor) srv->Processor = components->transactions.NewProcessor(*srv);
  if (components->deviceLink.NewDriverQueueManager) {
    srv->DriverQueue = components->deviceLink.NewDriverQueueManager(*srv);
  }

  log->Info("Server instance created successfully");
  return srv;
}

lib::Status Server::Start() {
  logging::Logger* log = Logger.get();
  log->Info("Starting Kestova server components...");
  const TransactionComponents& tc = components_->transactions;
  if (Processor && tc.Start) {
    tc.Start(*Processor, ctx_);
    log->Info("Transaction processor started");
  } else {
    log->Info(NotAvailableText("Transaction processor"));
  }
  Scheduler->Start();
  log->Info("Scheduler started");
  const MetricsComponents& mc = components_->metrics;
  if (Metrics && mc.Start) {
    mc.Start(*Metrics, Config.GetMetricsCollectionInterval());
    log->Info("Metrics collector started");
  } else {
    log->Info(NotAvailableText("Metrics collector"));
  }
  {
    std::unique_lock lock(NetStats->mu);
    NetStats->ListenerStartTime = clock_->Now();
  }
  log->Info("All server components started successfully");
  return {};
}

void Server::Stop() {
  logging::Logger* log = Logger.get();
  log->Info("Stopping server components...");
  cancel_();
  const TransactionComponents& tc = components_->transactions;
  if (Processor && tc.Stop) {
    tc.Stop(*Processor);
    log->Info("Transaction processor stopped");
  }
  Scheduler->Stop();
  log->Info("Scheduler stopped");
  const MetricsComponents& mc = components_->metrics;
  if (Metrics && mc.Stop) {
    mc.Stop(*Metrics);
    log->Info("Metrics collector stopped");
  }
  if (DriverQueue && components_->deviceLink.StopDriverQueueManager) {
    components_->deviceLink.StopDriverQueueManager(*DriverQueue);
  }
  if (Devices && components_->deviceLink.StopDeviceRegistry) components_->deviceLink.StopDeviceRegistry(*Devices);
  wg_.Wait();
  DB->CloseFinal();
  log->Info("Database closed");
  log->Info("Server stopped successfully");
  (void)Logger->Close();
  if (GRPCLogger && GRPCLogger != Logger) (void)GRPCLogger->Close();
  if (HTTPLogger && HTTPLogger != Logger) (void)HTTPLogger->Close();
}

}  // namespace kestova::server
