/*
 * Runs the server from start to stop. Start spawns a thread that goes through a fixed run
 * sequence; Stop signals it, waits for the step under way, then ends the users of a resource
 * before closing it. Two contexts steer this: the exit signal ends the run sequence and the
 * periodic loops, and the root context, cancelled later, ends the database watcher and other
 * background tasks. state_mu_ guards the start state, refs_mu_ the handles that steps publish and
 * srv_mu_ the HTTP server. A missing optional component is logged and the start goes on without
 * it.
 */
#include "server/core/lifecycle/program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <utility>

#include "datadir/machine_guid.h"
#include "document/document.h"
#include "lib/format.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/helpers.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/lifecycle/server.h"

namespace kestova::server {

namespace {

// Lines of a program that has no logger yet go nowhere.
class DiscardWriter final : public logging::Writer {
 public:
  lib::Status Write(std::string_view) override { return {}; }
};

// Built on first use, which C++ makes safe between threads, and released from its owner so that it
// is never destroyed and late callers can still use it. If creation fails, the result is null on
// this and each later call.
logging::Logger* DiscardLogger() {
  static logging::Logger* logger = [] {
    logging::LoggerOptions o;
    o.LogFileName = "discard";
    o.ConsoleOutput = true;
    o.ConsoleWriter = std::make_shared<DiscardWriter>();
    auto l = logging::Logger::New(std::move(o));
    return l.ok() ? l->release() : nullptr;
  }();
  return logger;
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back from the call, so the zeroed buffer stays terminated even if a long name
  // is cut off. A failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Fills the gaps in the options with process-wide defaults, then copies the settings that the
// configuration needs into an environment of its own. Nothing runs yet; that waits for Start.
program::program(ProgramOptions opts) : opts_(std::move(opts)) {
  components_ = opts_.Components ? opts_.Components : std::make_shared<const Subsystems>();
  // The configuration and the clock are held as plain pointers, so objects passed in through the
  // options must outlive the program.
  config_ = opts_.Config != nullptr ? opts_.Config : &ProcessConfig();
  clock_ = opts_.Clock != nullptr ? opts_.Clock : &lib::SystemClock();
  if (!opts_.Exit) {
    // The default exit flushes the C streams by hand because _Exit does not; it also skips static
    // destructors and atexit handlers, which would otherwise run while other threads are still
    // working.
    opts_.Exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  env_ = std::make_shared<ConfigEnvironment>();
  env_->data_dir = opts_.DataDir;
  // Passed on as given, so it may be null here, while clock_ falls back to the system clock.
  env_->clock = opts_.Clock;
  env_->initial_password_hash = opts_.InitialPasswordHash;
  env_->mojeid_relay_endpoint = opts_.MojeIDRelayEndpoint;
  env_->edoklady_endpoint = opts_.EDokladyEndpoint;
  env_->mojeid_provider_endpoint = opts_.MojeIDProviderEndpoint;
  env_->mobywatel_endpoint = opts_.MobywatelEndpoint;
  env_->smartid_demo_endpoint = opts_.SmartIDDemoEndpoint;
  env_->smartid_production_endpoint = opts_.SmartIDProductionEndpoint;
  env_->cz_invalid_docs_host = opts_.CZInvalidDocsHost;
  env_->ruian_host = opts_.RUIANHost;
  env_->slovakia_host = opts_.SlovakiaHost;
  env_->poland_host = opts_.PolandHost;
  env_->austria_host = opts_.AustriaHost;
  env_->denmark_host = opts_.DenmarkHost;
  env_->switzerland_host = opts_.SwitzerlandHost;
  env_->norway_host = opts_.NorwayHost;
  env_->luxembourg_host = opts_.LuxembourgHost;
  env_->latvia_host = opts_.LatviaHost;
  env_->belgium_host = opts_.BelgiumHost;
  env_->france_host = opts_.FranceHost;
  env_->netherlands_host = opts_.NetherlandsHost;
  env_->slovenia_host = opts_.SloveniaHost;
  env_->finland_host = opts_.FinlandHost;
  env_->portugal_host = opts_.PortugalHost;
  env_->eu_sanctions_host = opts_.EUSanctionsHost;
  env_->eu_sanctions_token = opts_.EUSanctionsToken;
  env_->sk_online_check_host = opts_.SKOnlineCheckHost;
  env_->si_online_check_host = opts_.SIOnlineCheckHost;
  env_->ua_online_check_host = opts_.UAOnlineCheckHost;
  env_->google_geocoding_host = opts_.GoogleGeocodingHost;
  env_->here_geocoding_host = opts_.HereGeocodingHost;
  env_->mapy_host = opts_.MapyHost;
  env_->tomtom_host = opts_.TomTomHost;
  env_->ntp_servers = opts_.NTPServers;
  env_->update_feed_endpoint = opts_.UpdateFeedEndpoint;
  env_->machine_guid = [] { return datadir::GetMachineGUID(); };
  env_->host_name = [] { return HostName(); };
  env_->new_uuid = [] { return lib::generateUUID(); };
  // This closure holds a bare pointer to the program, while the environment is shared with the
  // configuration and can live longer. The destructor therefore clears it.
  env_->notify = [this](const std::string& type, json::Value data) { notify(type, std::move(data)); };
}

// Stops a program that was started and not yet stopped, then joins its threads before any member
// goes away, since the run thread and the tasks all work on this object.
program::~program() {
  bool started;
  {
    // Each flag is read under its own lock, and both locks are free again before Stop, which takes
    // them itself.
    std::lock_guard lock(state_mu_);
    started = started_;
  }
  bool stopped;
  {
    std::lock_guard lock(stop_mu_);
    stopped = stopped_;
  }
  if (started && !stopped) (void)Stop();
  Wait();
  root_tasks_.Wait();
  exit_tasks_.Wait();
  config_watcher_.reset();
  // The configuration may still hold this environment, and a call through it would reach a
  // destroyed program.
  env_->notify = nullptr;
  if (srv_) ForgetServer(srv_.get());
  ForgetProgram(this);
}

// The logger is looked up on each call because the run sequence replaces it and closes the old
// one. Code that keeps the pointer across that change would write to a closed logger.
logging::Logger* program::log() const {
  logging::Logger* l = AppLogger();
  return l != nullptr ? l : DiscardLogger();
}

// Prepares the exit signal and starts the run thread, then returns without waiting for the server
// to be up. started_ is not reset, so a second call does nothing, even after a Stop: a program
// object runs once.
lib::Status program::Start() {
  std::lock_guard lock(state_mu_);
  if (started_) return {};
  started_ = true;
  auto [exit, close] = lib::WithCancel(lib::Background());
  exit_ = std::move(exit);
  close_exit_ = std::move(close);
  exit_closed_.store(false);
  SetCurrentProgram(this);
  if (!opts_.DataDir.empty()) SetDataDir(opts_.DataDir);
  // Set before the thread exists and under the lock, so a Stop that follows at once finds it set
  // and waits for the run sequence.
  starting_ = true;
  run_thread_ = std::thread([this] { run(); });
  return {};
}

// Takes the thread out under the lock and joins it without the lock, because finishStartup needs
// state_mu_ on the run thread before that thread can end. A second caller finds no thread and
// returns at once, even if the first is still joining.
void program::Wait() {
  std::thread t;
  {
    std::lock_guard lock(state_mu_);
    t = std::move(run_thread_);
  }
  if (t.joinable()) t.join();
}

// Returns true when the exit signal cut the wait short and false when the full time went by.
// Before Start there is no signal, so it sleeps the whole time and returns false.
bool program::waitOrExit(lib::Duration d) {
  lib::ContextPtr exit = exitSignal();
  if (!exit) {
    clock_->SleepFor(d, *lib::Background());
    return false;
  }
  return !clock_->SleepFor(d, *exit);
}

void program::scheduleServerReload() {
  // The signal is missing before Start and done after Stop has begun; a reload makes sense just
  // between the two.
  if (!exit_ || exit_->Done()) {
    log()->Warn("scheduleServerReload: server not available or terminating");
    return;
  }
  if (!components_->serveLoop) {
    log()->Warn(NotAvailableText("Server reload"));
    return;
  }
  components_->serveLoop->ScheduleServerReload(*this);
}

// Null until Start has run, so callers have to check it.
lib::ContextPtr program::exitSignal() const { return exit_; }

std::shared_ptr<HTTPRouter> program::router() const {
  std::lock_guard lock(refs_mu_);
  return router_;
}

std::shared_ptr<GRPCServer> program::grpcServer() const {
  std::lock_guard lock(refs_mu_);
  return grpcSrv_;
}

// The HTTP server has a lock of its own, apart from refs_mu_, and readers share it. The returned
// pointer keeps the server alive even if setHTTPServer replaces it meanwhile.
std::shared_ptr<HTTPServer> program::httpServer() const {
  std::shared_lock lock(srv_mu_);
  return httpSrv_;
}

void program::setHTTPServer(std::shared_ptr<HTTPServer> srv) {
  std::unique_lock lock(srv_mu_);
  httpSrv_ = std::move(srv);
}

std::shared_ptr<StoplistChecker> program::stoplistChecker() const { return opened(stoplist_).handle; }

std::shared_ptr<ManualStoplistManager> program::manualStoplistManager() const {
  std::lock_guard lock(refs_mu_);
  return manual_;
}

std::shared_ptr<ManualStoplistImporter> program::manualStoplistImporter() const {
  std::lock_guard lock(refs_mu_);
  return importer_;
}

std::shared_ptr<SanctionsChecker> program::sanctionsChecker() const { return opened(sanctions_).handle; }

void program::setStoplistChecker(std::shared_ptr<StoplistChecker> checker) {
  std::lock_guard lock(refs_mu_);
  // The flag beside the handle says that the slot was filled, even with a null handle, and Stop
  // goes by the flag when it decides what to close.
  stoplist_ = {std::move(checker), true};
}

void program::setSanctionsChecker(std::shared_ptr<SanctionsChecker> checker) {
  std::lock_guard lock(refs_mu_);
  sanctions_ = {std::move(checker), true};
}

OnlineCheckServices program::onlineCheckServices() const {
  std::lock_guard lock(refs_mu_);
  return onlineChecks_;
}

std::shared_ptr<AddressDatabaseManager> program::addressDatabase() const { return opened(addresses_).handle; }

std::shared_ptr<WSHub> program::hub() const { return opened(hub_).handle; }

void program::notify(const std::string& type, json::Value data) {
  // The slot is copied first, so Post runs on a handle of its own. An event that comes before the
  // hub is open is dropped without a log line.
  Opened<WSHub> hub = opened(hub_);
  if (hub.open && components_->hub) components_->hub->Post(hub.handle, type, std::move(data));
}

// False before Start as well, when there is no signal yet.
bool program::stopping() const { return exit_ && exit_->Done(); }

void program::finishStartup() {
  {
    // The flag changes under the lock that Stop waits with, so Stop cannot test it, miss the
    // notification and then sleep for good.
    std::lock_guard lock(state_mu_);
    starting_ = false;
  }
  state_cv_.notify_all();
}

// The default Exit does not return, but one given in the options may, so callers must return right
// after this call. The result is always false.
bool program::fatal(const std::string& message) {
  log()->Error(message);
  opts_.Exit(1);
  return false;
}

void program::startRootTask(std::function<void(const lib::ContextPtr&)> task) {
  // The task holds its own reference to the context. root_ is set right after the Server is
  // created, so a task must not be started before that.
  lib::ContextPtr root = root_;
  root_tasks_.Go([task = std::move(task), root] { task(root); });
}

// Stop waits for these loops after it has sent the signal, so a loop has to return soon once exit
// is done, or the stop hangs.
void program::startExitLoop(std::function<void(const lib::ContextPtr& exit)> loop) {
  lib::ContextPtr exit = exit_;
  exit_tasks_.Go([loop = std::move(loop), exit] { loop(exit); });
}

// Run sequence ------------------------------------------------------------------

void program::run() {
  bool started = false;
  try {
    runSteps();
    // serve_done_ is created in the last step, so null means that the sequence ended early. In
    // that case, or if a stop came meanwhile, the thread has nothing to wait for.
    started = !stopping() && serve_done_ != nullptr;
  } catch (...) {
    // Clears starting_ before the exception leaves, as Stop waits on that flag.
    finishStartup();
    throw;
  }
  finishStartup();
  if (!started) return;
  // The root context is not cancelled here: its tasks (the database watcher,
  // the configuration watcher, the transaction clean-up) reach components
  // that the stop sequence stops first, so the stop sequence cancels it.
  exit_->Wait();
  // Waited for after the exit signal, so the run thread outlasts the serve loop and Wait returns
  // when serving has really ended.
  serve_done_->Wait();
}

// Goes through the numbered steps in order on the run thread. It looks at stopping() between
// steps, so a stop takes effect once the current step returns. Steps the server cannot do without
// call fatal and return; others log their failure and let the start go on.
void program::runSteps() {
  const Subsystems& c = *components_;
  tConfig& cfg = *config_;
  env_->logger = AppLogger();

  // 1-4: the files and the configuration.
  log()->Info("Service started");
  cleanupDebugFiles();
  if (stopping()) return;
  // Comes before the configuration is read, so that Load sees the files as the upgrade leaves
  // them.
  if (auto st = applicationUpgrade(opts_.DataDir, AppLogger()); !st.ok()) {
    fatal(lib::Sprintf("Application upgrade failed: %v", st));
    return;
  }
  if (stopping()) return;
  // Set before Load, so that the data folder, clock and hosts are in place while it runs.
  cfg.env = env_;
  if (auto st = cfg.Load(); !st.ok()) {
    fatal(lib::Sprintf("Failed to load configuration: %v", st));
    return;
  }
  if (opts_.FirstRun) {
    log()->Info("First-run mode enabled via -firstrun flag - forcing re-initialization");
    // Cleared after Load, so the loaded value cannot win over the flag. Step 8 reads it to decide
    // on the first-run set-up.
    std::unique_lock lock(cfg.lock);
    cfg.initialized = false;
  }
  if (stopping()) return;

  // 5-7: the Server, its logger, the database watcher.
  log()->Info("Creating Server instance...");
  ServerOptions server_opts;
  server_opts.ConsoleLog = opts_.ConsoleLog;
  server_opts.Clock = opts_.Clock;
  auto built = NewServer(opts_.DataDir, cfg, nullptr, components_, server_opts);
  if (!built.ok()) {
    fatal(lib::Sprintf("Failed to create Server instance: %v", built.error()));
    return;
  }
  {
    // Published under the lock; the reference taken next stays valid because srv_ is not reset
    // before the program is destroyed.
    std::lock_guard lock(refs_mu_);
    srv_ = std::move(*built);
  }
  Server& srv = *srv_;
  SetCurrentServer(&srv);
  SetCurrentGRPCConns(srv.GRPCConns.get());
  // The start-up logger is closed after both the application logger and the environment point to
  // the new one, so no new line goes to a closed logger. If both are the same object it stays
  // open.
  logging::Logger* startup_logger = AppLogger();
  SetAppLogger(srv.Logger);
  env_->logger = srv.Logger.get();
  if (startup_logger != nullptr && startup_logger != srv.Logger.get()) (void)startup_logger->Close();
  // From here this name hides the log() method, which is why the loops below write this->log():
  // they look the logger up when they run instead of keeping this pointer.
  logging::Logger* log = srv.Logger.get();

  {
    auto [root, cancel] = lib::WithCancel(lib::Background());
    // A context apart from the exit signal, so its tasks keep running until Stop cancels it, after
    // the servers and the scheduler have ended.
    root_ = std::move(root);
    cancel_root_ = std::move(cancel);
  }
  finishInterruptedRestore();
  startDatabaseWatcher(root_);
  log->Info("Server instance created successfully");
  if (stopping()) return;

  // 8: first-run set-up and the certificate check.
  bool initialized;
  {
    // Copied under a shared lock and the lock released, so the set-up below does not run with the
    // configuration locked.
    std::shared_lock lock(cfg.lock);
    initialized = cfg.initialized;
  }
  if (!initialized) {
    if (c.firstRun) {
      if (auto st = c.firstRun->RunFirstTimeInit(*this, srv); !st.ok()) {
        // Not fatal: the start goes on, and the certificate check still runs.
        log->Errorf("First-time initialization failed: %v", st);
      }
    } else {
      log->Info(NotAvailableText("First-run set-up"));
    }
  }
  if (c.firstRun) {
    c.firstRun->ValidateCertificatesAtStartup(srv);
  } else {
    log->Info(NotAvailableText("Certificate check at start-up"));
  }
  if (stopping()) return;

  // 9: the log level.
  {
    std::string level;
    {
      std::shared_lock lock(cfg.lock);
      level = cfg.logLevel;
    }
    // The text is for the log line alone. A level of blanks shows as "default"; "info" with -debug
    // shows as "info (overridden to debug via -debug)"; " debug " without the flag shows as it is,
    // after the warning, since the comparison trims blanks and ignores case.
    std::string text = lib::TrimSpace(level).empty() ? std::string("default") : level;
    if (IsDebugMode()) {
      log->Warn("Debug log level is active (forced by -debug parameter), logs may contain sensitive data!");
      text = lib::Sprintf("%s (overridden to debug via -debug)", text);
    } else if (lib::EqualFoldAscii(lib::TrimSpace(level), "DEBUG")) {
      log->Warn("Debug log level is active - logs may contain sensitive data!");
    }
    log->Infof("Log level: %s", text);
  }

  // 10: module loggers.
  document::SetLogger(log);
  log->Debug("Document module logger set");
  if (c.identity) {
    c.identity->SetMojeIDLogger(log);
    log->Debug("mojeID module logger set");
  } else {
    log->Debug(NotAvailableText("mojeID module"));
  }

  // 11-13: remote support, the configuration watcher, the crash-report cleaner.
  {
    bool enabled;
    std::string token;
    {
      // Both values are read under one lock, so the switch and the token belong to the same state
      // of the configuration.
      std::shared_lock lock(cfg.lock);
      enabled = cfg.remoteSupportEnabled;
      token = cfg.remoteSupportToken;
    }
    if (enabled && !token.empty()) {
      if (c.operations) {
        if (auto st = c.operations->InitRemoteSupport(token); !st.ok()) {
          log->Warnf("Failed to initialize remote support: %v", st);
        }
      } else {
        log->Warn(NotAvailableText("Remote support"));
      }
    }
  }
  if (auto watcher = startConfigWatcher(cfg, root_); !watcher.ok()) {
    // Without the watcher config_watcher_ stays empty, which the resets in Stop and the destructor
    // allow.
    log->Warnf("Failed to start config file watcher: %v", watcher.error());
  } else {
    config_watcher_ = std::move(*watcher);
  }
  if (stopping()) return;
  startCrashReportCleaner();
  if (stopping()) return;

  // 14-15: folders whose absence ends the start.
  if (auto st = initInstallersDir(opts_.DataDir); !st.ok()) {
    fatal(lib::Sprintf("Failed to initialize installers directory: %v", st));
    return;
  }
  if (stopping()) return;
  if (auto st = initBackupsDir(opts_.DataDir); !st.ok()) {
    fatal(lib::Sprintf("Failed to initialize backups directory: %v", st));
    return;
  }
  if (stopping()) return;

  // 16-21: support login, document checks, address database.
  if (c.supportLogin) {
    c.supportLogin->InitSupportLoginSystem(*this, srv);
    log->Info("Support login system initialized");
  } else {
    log->Info(NotAvailableText("Support login system"));
  }
  if (stopping()) return;
  if (c.checks) {
    if (auto services = c.checks->InitOnlineCheck(srv); !services.ok()) {
      log->Warnf("Online check system initialization failed: %v", services.error());
    } else {
      {
        // Locked for the assignment alone; the accessor may be called from other threads while the
        // start goes on.
        std::lock_guard lock(refs_mu_);
        onlineChecks_ = std::move(*services);
      }
      log->Info("Online check system initialized");
    }
  } else {
    log->Info(NotAvailableText("Online check system"));
  }
  if (stopping()) return;
  if (c.checks) {
    auto checker = c.checks->InitEUSanctionsChecker(srv);
    if (checker.ok()) {
      std::lock_guard lock(refs_mu_);
      // The slot is marked open on success alone, so Stop does not try to close a checker that was
      // not made.
      sanctions_ = {std::move(*checker), true};
      log->Info("EU Sanctions offline checker initialized");
    }
  } else {
    log->Info(NotAvailableText("EU Sanctions offline checker"));
  }
  if (stopping()) return;
  // A failure here leaves the slot unopened and the server starts without the stoplist check.
  if (auto st = initStoplistChecker(); !st.ok()) log->Warnf("Stoplist checker initialization failed: %v", st);
  if (stopping()) return;
  if (auto st = initManualStoplists(); !st.ok()) log->Warnf("Manual stoplists initialization failed: %v", st);
  if (stopping()) return;
  if (c.addresses) {
    auto manager = c.addresses->Init(srv);
    if (!manager.ok()) {
      log->Warnf("Address database initialization failed: %v", manager.error());
    } else {
      std::lock_guard lock(refs_mu_);
      addresses_ = {*manager, true};
    }
  } else {
    log->Info(NotAvailableText("Address database"));
  }
  if (stopping()) return;

  // 22-23: router and WebSocket hub.
  if (c.http) {
    auto router = c.http->SetupRouter(srv);
    // A component that gives no router ends the start, while a build without the component goes on
    // with router_ null.
    if (!router) {
      fatal("Failed to initialize HTTP router");
      return;
    }
    std::lock_guard lock(refs_mu_);
    router_ = std::move(router);
  } else {
    log->Info(NotAvailableText("HTTP router"));
  }
  if (stopping()) return;
  if (c.hub) {
    log->Info("Initializing WebSocket hub...");
    auto hub = c.hub->Init(srv);
    {
      // Init runs before the lock is taken, so notify and the accessors are not held up; until
      // this assignment notify drops its events.
      std::lock_guard lock(refs_mu_);
      hub_ = {std::move(hub), true};
    }
    log->Info("WebSocket hub initialized");
  } else {
    log->Info(NotAvailableText("WebSocket hub"));
  }
  if (stopping()) return;

  // 24: session clean-up.
  {
    const lib::Duration interval = cfg.GetSessionCleanupInterval();
    log->Info("Started periodic cleanup of expired sessions (every 10 minutes)");
    std::shared_ptr<SessionsComponent> sessions = c.sessions;
    if (!sessions) log->Info(NotAvailableText("Session clean-up"));
    // Each loop's ticker is made here, not in its thread: the interval counts
    // from the start of the loop, however late its thread first runs (a
    // ticker made after the clock has moved on would count from there).
    startExitLoop([this, sessions, ticker = Ticker(*clock_, interval)](const lib::ContextPtr& exit) mutable {
      // Wait returns false once the exit signal is done, which ends the loop. Stop waits for that
      // before it closes the database.
      while (ticker.Wait(*exit)) {
        // A tick with no sessions component or with the database closed is skipped, and the loop
        // tries again at the next one.
        if (!sessions || !srv_->DB->IsAvailable()) continue;
        if (auto st = sessions->CleanupExpiredSessions(*srv_); !st.ok()) {
          this->log()->Errorf("Error cleaning up expired sessions: %v", st);
        }
      }
      this->log()->Info("Stopping session cleanup");
    });
  }
  if (stopping()) return;

  // 25: preventive device pairing.
  if (c.deviceLink) {
    log->Info("Performing preventive device pairing...");
    auto paired = c.deviceLink->PairDriversWithDesktops(srv);
    // Three outcomes are told apart: a failure, no device to pair, and a count of paired devices.
    // None of them ends the start.
    if (!paired.ok()) {
      log->Errorf("Preventive device pairing failed: %v", paired.error());
    } else if (*paired == 0) {
      log->Debug("Preventive device pairing completed: no devices needed pairing");
    } else {
      log->Infof("Preventive device pairing completed: paired %d device(s)", *paired);
    }
  } else {
    log->Info(NotAvailableText("Preventive device pairing"));
  }
  if (stopping()) return;

  // 26: stale-connection and rate-limiter clean-ups.
  {
    const lib::Duration interval = cfg.GetGRPCConnectionCleanupInterval();
    log->Info("Started periodic cleanup of inactive GRPC connections (every 20 seconds)");
    // The loop gets shared references to the connections and the component, so they stay alive as
    // long as it does.
    std::shared_ptr<GRPCConnections> conns = srv.GRPCConns;
    std::shared_ptr<GRPCComponent> grpc = c.grpc;
    if (!conns || !grpc) log->Info(NotAvailableText("GRPC connection clean-up"));
    startExitLoop([this, conns, grpc, ticker = Ticker(*clock_, interval)](const lib::ContextPtr& exit) mutable {
      while (ticker.Wait(*exit)) {
        // The stale timeout is read at each tick, so a changed setting works from the next tick
        // on, while the interval was fixed when the loop was made.
        if (conns && grpc) grpc->CleanupStaleConnections(*conns, config_->GetGRPCConnectionStaleTimeout());
      }
      this->log()->Info("Stopping GRPC connection cleanup");
    });
  }
  {
    log->Info("Started periodic cleanup of IP rate limiter (every 5 minutes)");
    std::shared_ptr<HTTPComponent> http = c.http;
    if (!http) log->Info(NotAvailableText("IP rate limiter clean-up"));
    startExitLoop([this, http, ticker = Ticker(*clock_, std::chrono::minutes(5))](
                      const lib::ContextPtr& exit) mutable {
      while (ticker.Wait(*exit)) {
        // Without the component the loop still ticks and does nothing, so it ends in the same way
        // at a stop.
        if (http) http->CleanupRateLimiter();
      }
      this->log()->Info("Stopping IP rate limiter cleanup");
    });
  }
  if (stopping()) return;

  // 27-28: gRPC server and services.
  std::shared_ptr<GRPCServer> grpc;
  if (c.grpc) {
    // A local copy is kept beside the published one, so the service registration below can use it
    // without the lock.
    grpc = c.grpc->NewServer(srv);
    if (!grpc) {
      fatal("Failed to initialize gRPC server");
      return;
    }
    std::lock_guard lock(refs_mu_);
    grpcSrv_ = grpc;
  } else {
    log->Info(NotAvailableText("gRPC server"));
  }
  if (stopping()) return;
  SetCurrentGRPCConns(srv.GRPCConns.get());
  if (grpc && c.deviceLink) {
    // The service hands its background work back through this callback. It then runs on the root
    // context, is cancelled after the gRPC server has stopped, and is waited for in Stop.
    c.deviceLink->RegisterDesktopService(*grpc, srv, [this](std::function<void(const lib::ContextPtr&)> task) {
      startRootTask(std::move(task));
    });
    log->Info("Started transaction cleanup for Desktop service");
  } else {
    log->Info(NotAvailableText("Desktop gRPC service"));
  }
  if (grpc && c.deviceLink) {
    c.deviceLink->RegisterDesktopDriverService(*grpc, srv);
    log->Info("Registered DesktopDriver gRPC service");
  } else {
    log->Info(NotAvailableText("DesktopDriver gRPC service"));
  }
  if (stopping()) return;

  // 29-30: scheduled tasks, then the components.
  registerScheduledTasks();
  if (stopping()) return;
  if (auto st = srv.Start(); !st.ok()) {
    fatal(lib::Sprintf("Failed to start server components: %v", st));
    return;
  }
  if (stopping()) return;

  // 31: the serve loop.
  {
    // Made before the loop starts, since the loop calls the closing function. A non-null
    // serve_done_ also tells run() that every step was passed.
    auto [done, close] = lib::WithCancel(lib::Background());
    serve_done_ = std::move(done);
    close_serve_done_ = std::move(close);
  }
  std::shared_ptr<ServeLoopComponent> serve = c.serveLoop;
  if (!serve) log->Info(NotAvailableText("HTTP and gRPC listener") + "; no port is open");
  startExitLoop([this, serve](const lib::ContextPtr& exit) {
    if (serve) {
      serve->Serve(*this);
    } else {
      // With nothing to serve, the loop waits for the signal, so the process stays up until it is
      // told to stop.
      exit->Wait();
    }
    // Releases run(), which waits on this after the exit signal.
    close_serve_done_();
  });
}

// Registers the periodic tasks with the Server's scheduler, or nothing if it has none. A task
// whose component is missing is still registered, with a body that warns and returns an error, so
// the scheduler knows the same task names in either case.
void program::registerScheduledTasks() {
  Server& srv = *srv_;
  if (!srv.Scheduler) return;
  TaskScheduler& scheduler = *srv.Scheduler;
  const Subsystems& c = *components_;
  // The body of a task that this build lacks, and of one that a component runs.
  auto not_available = [this](std::string what) -> TaskFunc {
    return [this, what = std::move(what)](const lib::ContextPtr&) -> lib::Status {
      // The same sentence serves twice: as written in the log, and in lower case as the error that
      // the scheduler gets.
      const std::string text = NotAvailableText(what);
      log()->Warn(text);
      return lib::Error(lib::AsciiLower(text));
    };
  };
  // Turns a component and a pointer to one of its methods into a task body. With CRL regeneration,
  // for example, a run calls certificates->RegenerateAllCRLs(*srv_, ctx). The closure shares
  // ownership of the component; the Server is looked up at each run.
  auto body = [this, &not_available](auto component, auto run, std::string what) -> TaskFunc {
    if (!component) return not_available(std::move(what));
    return [this, component, run](const lib::ContextPtr& ctx) { return ((*component).*run)(*srv_, ctx); };
  };
  auto add = [this](lib::Status st, std::string_view name) {
    // A task that cannot be registered is logged, and the ones after it are still tried.
    if (!st.ok()) log()->Errorf("Failed to register task %s: %v", name, st);
  };
  std::shared_ptr<CertificatesComponent> certificates = c.certificates;
  add(scheduler.AddTask("crl-regeneration", std::chrono::hours(24), "Regenerate CRL for all CA certificates",
                        body(certificates, &CertificatesComponent::RegenerateAllCRLs, "CRL regeneration")),
      "crl-regeneration");
  // With 24 and 25 hours, two tasks counted from the same moment fall due together just once in
  // 600 hours.
  add(scheduler.AddTask("crl-cleanup", std::chrono::hours(25), "Remove revocation status from expired certificates",
                        body(certificates, &CertificatesComponent::CleanupExpiredRevokedCertificates,
                             "Revocation clean-up")),
      "crl-cleanup");
  // A component that is there gets the scheduler and sets up renewal itself; the placeholder task
  // is added just when it is missing.
  if (certificates) {
    certificates->InitCertRenewalService(srv, scheduler);
  } else {
    add(scheduler.AddTask("certificate-renewal", std::chrono::hours(24),
                          "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)",
                          not_available("Certificate renewal")),
        "certificate-renewal");
  }
  add(scheduler.AddDailyTask("automatic-backup", 0, 1, "Create automatic backup and cleanup old backups",
                             body(c.operations, &OperationsComponent::AutomaticBackup, "Automatic backup")),
      "automatic-backup");
}

// A restore that a kill cut short after its swap: the restored files are in
// place and the database open, so only its last steps are left.
void program::finishInterruptedRestore() {
  if (!interruptedRestorePending(opts_.DataDir)) return;
  log()->Warn("Completing interrupted restore: deleting all sessions");
  if (const auto& sessions = components_->sessions) {
    if (auto st = sessions->DeleteAllSessions(*srv_); !st.ok()) {
      // Returns before the copies are removed, so they stay on disk when the sessions could not be
      // deleted.
      log()->Warnf("Failed to complete interrupted restore: %v", st);
      return;
    }
  }
  removeRestoreCopies(opts_.DataDir);
}

// Loops -----------------------------------------------------------------------------

void program::startDatabaseWatcher(const lib::ContextPtr& ctx) {
  const lib::Duration interval = config_->GetDatabaseWatcherInterval();
  log()->Info("Started database monitoring watcher");
  // Runs as a root task, so it goes on during the first part of Stop and ends when the root
  // context is cancelled. The ticker is made here for the same reason as in the session clean-up.
  root_tasks_.Go([this, ctx, ticker = Ticker(*clock_, interval)]() mutable {
    while (ticker.Wait(*ctx)) watchDatabaseOnce();
    log()->Info("Stopping database watcher");
  });
}

// One tick of the watcher: tries to reopen a closed database, unless a restore is at work or the
// last attempt is too recent. It does not retry by itself; a failed attempt is logged and left to
// a later tick.
void program::watchDatabaseOnce() {
  Server* srv = srv_.get();
  if (srv == nullptr || !srv->DB) return;
  tSystemDatabase& db = *srv->DB;
  // A restore of a backup closes the database while it swaps the files and
  // opens it itself.
  auto hold = db.TryHoldShared();
  // Does not wait for a restore, but leaves the work to a later tick. Once taken, the hold lasts
  // until this method returns, so it also covers the Open call below.
  if (!hold.owns_lock()) return;
  if (db.IsAvailable()) return;
  // Read before Open, so that the log line shows the error of the attempt before this one.
  const lib::Time last = db.GetLastAttempt();
  const lib::Status last_error = db.GetLastError();
  // With a delay of 30 seconds and a last attempt 20 seconds ago this returns; at exactly 30
  // seconds it goes on to try.
  if (clock_->Now().Sub(last) < config_->GetDatabaseRestoreDelay()) return;
  log()->Infof("Attempting to restore system database (last error: %v)", last_error);
  if (auto st = db.Open(config_->GetDatabaseOpenTimeout()); !st.ok()) {
    log()->Warnf("Failed to restore system database: %v", st);
    return;
  }
  log()->Info("System database successfully restored");
}

// Needs the exit signal from Start and the Server from the run sequence; without either it logs an
// error and starts no loop.
void program::startCrashReportCleaner() {
  if (!exit_ || srv_ == nullptr) {
    log()->Error("Cannot start crash report cleanup - invalid program instance");
    return;
  }
  const lib::Duration interval = config_->GetCrashReportCleanupInterval();
  const lib::Duration initial = config_->GetCrashReportCleanupInitialDelay();
  std::shared_ptr<OperationsComponent> operations = components_->operations;
  const std::string reports_dir = lib::JoinPath({opts_.DataDir, "error-reports"});
  log()->Info("Started periodic crash report cleanup");
  if (!operations) log()->Info(NotAvailableText("Crash report clean-up"));
  // Shared by pointer because the loop below is not a mutable lambda and could not change a ticker
  // of its own.
  auto ticker = std::make_shared<Ticker>(*clock_, interval);
  // A fixed point in time, so a thread that starts late does not push the first clean-up back. The
  // ticker counts from here too: with an initial delay of 5 minutes and an interval of 60, runs
  // fall at minutes 5, 60 and 120.
  const lib::Time first = clock_->Now().Add(initial);
  startExitLoop([this, ticker, first, operations, reports_dir](const lib::ContextPtr& exit) {
    // False when the exit signal comes during the initial delay; the loop then logs its end
    // without a clean-up.
    if (clock_->SleepUntil(first, *exit)) {
      if (operations) {
        if (auto st = operations->CleanupOldCrashReports(*srv_, reports_dir); !st.ok()) {
          log()->Errorf("Periodic crash report cleanup (initial) failed: %v", st);
        }
      }
      while (ticker->Wait(*exit)) {
        if (!operations) continue;
        if (auto st = operations->CleanupOldCrashReports(*srv_, reports_dir); !st.ok()) {
          log()->Errorf("Periodic crash report cleanup failed: %v", st);
        }
      }
    }
    log()->Info("Stopping periodic crash report cleanup");
  });
}

// Check lists -------------------------------------------------------------------------

lib::Status program::initStoplistChecker() {
  // This path is just for the log line; the component gets the data folder itself.
  const std::string dir = lib::JoinPath({opts_.DataDir, "stop-list", "cz-invalid-docs"});
  log()->Infof("[Stoplist] Initializing stoplist checker (passports: %s, id-cards: %s)",
               lib::JoinPath({dir, "passports.db"}), lib::JoinPath({dir, "id-cards.db"}));
  const std::shared_ptr<CheckListsComponent>& checks = components_->checks;
  if (!checks) {
    log()->Info("[Stoplist] " + NotAvailableText("Stoplist checker"));
    // A missing component is not an error, so the caller adds no warning of its own.
    return {};
  }
  auto checker = checks->NewStoplistChecker(opts_.DataDir);
  if (!checker.ok()) {
    log()->Warnf("[Stoplist] Failed to initialize stoplist checker: %v", checker.error());
    log()->Warn("[Stoplist] Stoplist checking will be disabled until databases are created");
    // stoplist_ is left untouched, so the accessor gives no checker and Stop has nothing to close.
    return checker.error();
  }
  {
    std::lock_guard lock(refs_mu_);
    stoplist_ = {*checker, true};
  }
  log()->Info("[Stoplist] Stoplist checker initialized successfully");
  return {};
}

// Works in two parts: first the manager, then the automatic imports that use it. Without the
// manager the method returns an error; without the imports it still succeeds and the manager stays
// in use.
lib::Status program::initManualStoplists() {
  log()->Info("[Manual Stoplists] Initializing manual stoplist manager...");
  const std::shared_ptr<CheckListsComponent>& checks = components_->checks;
  if (!checks) {
    log()->Info("[Manual Stoplists] " + NotAvailableText("Manual stoplist manager"));
    return {};
  }
  auto manager = checks->NewManualStoplistManager(*srv_, opts_.DataDir);
  if (!manager.ok()) {
    log()->Errorf("[Manual Stoplists] Failed to initialize manager: %v", manager.error());
    log()->Warn("[Manual Stoplists] Manual stoplists will be disabled");
    return manager.error();
  }
  {
    std::lock_guard lock(refs_mu_);
    // Copied rather than moved, because the import start below needs the manager again.
    manual_ = *manager;
  }
  log()->Info("[Manual Stoplists] Manual stoplist manager initialized successfully");
  // The imports run as exit loops, so the exit signal ends them and Stop waits for them before it
  // goes on to close the checkers.
  auto importer = checks->StartManualStoplistImports(
      *srv_, *manager, config_->GetStoplistImportTimeout(),
      [this](std::function<void(const lib::ContextPtr&)> task) { startExitLoop(std::move(task)); });
  if (importer.ok()) {
    {
      std::lock_guard lock(refs_mu_);
      importer_ = *importer;
    }
    log()->Info("[Manual Stoplists] Auto-import scheduler initialized");
  } else {
    log()->Info("[Manual Stoplists] " + NotAvailableText("Manual stoplist auto-import"));
  }
  return {};
}

// Stop sequence -------------------------------------------------------------------------

lib::Status program::Stop() {
  std::lock_guard stop(stop_mu_);
  stopped_ = true;
  logging::Logger* lg = log();
  lg->Info("Stopping service...");
  // The exchange lets the signal go out once, however often Stop is called. Before Start there is
  // no function to call, so this is skipped.
  if (close_exit_ && !exit_closed_.exchange(true)) {
    close_exit_();
    lg->Info("Termination signal sent");
  }
  // Nothing is torn down under a run sequence that is still starting: it
  // sees the signal between its steps and starts nothing further.
  {
    std::unique_lock lock(state_mu_);
    // Told, so that a stop that hangs on a slow step says why.
    if (starting_) lg->Info("Waiting for the start-up step under way to end");
    // The wait gives up state_mu_ while it sleeps, and finishStartup needs that lock to clear the
    // flag.
    state_cv_.wait(lock, [this] { return !starting_; });
  }
  // Fetched again because the run sequence may have replaced and closed the first logger during
  // the wait.
  lg = log();
  const Subsystems& c = *components_;

  // The serve loop component does the stopping, so without it this step is left out even if a gRPC
  // server was made.
  if (auto grpc = grpcServer(); grpc && c.serveLoop) {
    lg->Info("Stopping gRPC server...");
    c.serveLoop->StopGRPCServer(*grpc);
    lg->Info("gRPC server stopped");
  }
  if (Opened<WSHub> hub = opened(hub_); hub.open && c.hub) {
    lg->Info("Stopping WebSocket hub...");
    c.hub->Stop(hub.handle);
    lg->Info("WebSocket hub stopped");
  }
  if (c.http) c.http->CloseSSEShutdown();
  if (c.serveLoop) c.serveLoop->ShutdownHTTPServer(*this);

  Server* srv = srv_.get();
  if (srv != nullptr) {
    if (srv->Scheduler) {
      // Stopped before the checkers and the Server, since the task bodies work on *srv_.
      srv->Scheduler->Stop();
      lg->Info("Task scheduler stopped");
    }
    if (c.transactions) {
      c.transactions->Stop(*srv);
      lg->Info("Transaction processor stopped");
    }
  }

  // The tasks of the root context and of the exit signal use the database
  // and the checkers, so they end before any of those close.
  if (cancel_root_) cancel_root_();
  // The root tasks were told to end just now, while the exit loops have known since the start of
  // Stop. Both waits have to be over before the closes below.
  root_tasks_.Wait();
  config_watcher_.reset();
  exit_tasks_.Wait();

  if (Opened<StoplistChecker> checker = opened(stoplist_); checker.open && c.checks) {
    if (auto st = c.checks->CloseStoplistChecker(checker.handle); !st.ok()) {
      // A failed close is logged and the rest of the sequence still runs, so Stop returns success
      // in any case.
      lg->Warnf("Failed to close stoplist checker: %v", st);
    } else {
      lg->Info("Stoplist checker closed");
    }
  }
  if (Opened<SanctionsChecker> checker = opened(sanctions_); checker.open && c.checks) {
    if (auto st = c.checks->CloseSanctionsChecker(checker.handle); !st.ok()) {
      lg->Warnf("Failed to close EU sanctions checker: %v", st);
    } else {
      lg->Info("EU sanctions checker closed");
    }
  }
  if (Opened<AddressDatabaseManager> manager = opened(addresses_); manager.open && c.addresses) {
    lg->Info("Stopping address database manager...");
    (void)c.addresses->Close(manager.handle);
    lg->Info("Address database manager stopped");
  }
  // Comes last, as the tasks and loops waited for above use the Server. The object itself lives on
  // until the program is destroyed, so accessors can still reach it.
  if (srv != nullptr) srv->Stop();
  return {};
}

lib::Status StartProgram(program* p) {
  // A null pointer comes back as an error, so callers need no check of their own; the same holds
  // for StopProgram.
  if (p == nullptr) return lib::Error("program instance is nil");
  return p->Start();
}

lib::Status StopProgram(program* p) {
  if (p == nullptr) return lib::Error("program instance is nil");
  return p->Stop();
}

}  // namespace kestova::server
