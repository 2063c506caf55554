// `program`: the service object of Kestova-Server. `Start` launches the run
// sequence as a background task; `Stop` runs the stop sequence.
//
//   server::ProgramOptions opts;
//   opts.DataDir = dataDir;
//   opts.Components = subsystems;   // the components of this build (subsystems.h)
//   server::program prog(std::move(opts));
//   prog.Start();            // returns at once; the run sequence builds the Server
//   ... interrupt ...
//   prog.Stop();             // stops everything in order; safe to repeat
//   prog.Wait();             // the run sequence's task has ended
//
// Three signals end the background work: the exit signal (closed once by
// Stop) ends the session, stale-connection and rate-limiter clean-ups, the
// crash-report cleaner and the serve loop; the run sequence's root context
// (cancelled by Stop once nothing calls the root tasks' users) ends the
// database watcher, the configuration watcher and the transaction clean-up;
// the Server's own context ends the transaction processing.
//
// A stop that arrives while the run sequence is still starting closes the
// exit signal at once; the run sequence notices it between its steps and
// starts nothing further, and Stop tears down only after it has done so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/core/lifecycle/task_group.h"

namespace kestova::server {

struct tConfig;
struct ConfigEnvironment;
class tConfigWatcher;

// What a component opened, which the stop sequence closes again: `open`
// says that the component gave one (the handle of a component that keeps
// its state elsewhere may be null).
template <class T>
struct Opened {
  std::shared_ptr<T> handle;
  bool open = false;
};

struct ProgramOptions {
  std::string DataDir;
  // The configuration record the run sequence loads; the process-wide one
  // when null.
  tConfig* Config = nullptr;
  std::shared_ptr<const Subsystems> Components;
  const lib::Clock* Clock = nullptr;  // the system clock when null
  bool ConsoleLog = false;            // -conlog
  bool FirstRun = false;              // -firstrun
  // Installation settings that loading the configuration needs.
  std::string InitialPasswordHash;
  std::string MojeIDRelayEndpoint;
  std::string EDokladyEndpoint;
  std::string MojeIDProviderEndpoint;
  std::string MobywatelEndpoint;
  std::string SmartIDDemoEndpoint;
  std::string SmartIDProductionEndpoint;
  std::string CZInvalidDocsHost;
  std::string RUIANHost;
  std::string SlovakiaHost;
  std::string PolandHost;
  std::string AustriaHost;
  std::string DenmarkHost;
  std::string SwitzerlandHost;
  std::string NorwayHost;
  std::string LuxembourgHost;
  std::string LatviaHost;
  std::string BelgiumHost;
  std::string FranceHost;
  std::string NetherlandsHost;
  std::string SloveniaHost;
  std::string FinlandHost;
  std::string PortugalHost;
  std::string EUSanctionsHost;
  std::string EUSanctionsToken;
  std::string SKOnlineCheckHost;
  std::string SIOnlineCheckHost;
  std::string UAOnlineCheckHost;
  std::string GoogleGeocodingHost;
  std::string HereGeocodingHost;
  std::string MapyHost;
  std::string TomTomHost;
  std::string NTPServers;
  std::string UpdateFeedEndpoint;
  // Ends the process after a fatal start-up failure (exit code 1). The
  // default flushes and ends at once; tests record the code instead, and the
  // run sequence then ends.
  std::function<void(int)> Exit;
};

class program {
 public:
  explicit program(ProgramOptions opts);
  // Stops what still runs and waits for every task.
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Creates the exit signal, publishes the program and starts the run
  // sequence. A second Start while one runs does nothing.
  lib::Status Start();
  // The stop sequence; always succeeds and may run again.
  lib::Status Stop();
  // Waits until the run sequence's task has ended.
  void Wait();

  // Waits `d` or until the exit signal; true when the exit signal came first.
  bool waitOrExit(lib::Duration d);
  // Asks the serve loop to listen again with the current configuration;
  // only a running program that is not stopping does so.
  void scheduleServerReload();

  // For the serve loop and the handlers.
  lib::ContextPtr exitSignal() const;
  Server* server() const { return srv_.get(); }
  std::shared_ptr<HTTPRouter> router() const;
  std::shared_ptr<GRPCServer> grpcServer() const;
  std::shared_ptr<HTTPServer> httpServer() const;
  void setHTTPServer(std::shared_ptr<HTTPServer> srv);
  const Subsystems& components() const { return *components_; }
  const std::string& dataDir() const { return opts_.DataDir; }
  tConfig& config() const { return *config_; }
  const lib::Clock& clock() const { return *clock_; }

  // Handles of the check lists (null when absent).
  std::shared_ptr<StoplistChecker> stoplistChecker() const;
  std::shared_ptr<ManualStoplistManager> manualStoplistManager() const;
  std::shared_ptr<ManualStoplistImporter> manualStoplistImporter() const;
  std::shared_ptr<SanctionsChecker> sanctionsChecker() const;
  // Publish a checker made after the start (a list update found none).
  void setStoplistChecker(std::shared_ptr<StoplistChecker> checker);
  void setSanctionsChecker(std::shared_ptr<SanctionsChecker> checker);
  OnlineCheckServices onlineCheckServices() const;
  std::shared_ptr<AddressDatabaseManager> addressDatabase() const;
  std::shared_ptr<WSHub> hub() const;

  // Steps of the run sequence, public for the tests.
  void startDatabaseWatcher(const lib::ContextPtr& ctx);
  // One tick of the database watcher.
  void watchDatabaseOnce();
  lib::Status initStoplistChecker();
  lib::Status initManualStoplists();
  void startCrashReportCleaner();

 private:
  void run();
  void runSteps();
  bool fatal(const std::string& message);
  bool stopping() const;
  void finishStartup();
  void startRootTask(std::function<void(const lib::ContextPtr&)> task);
  void startExitLoop(std::function<void(const lib::ContextPtr& exit)> loop);
  void registerScheduledTasks();
  void finishInterruptedRestore();
  void notify(const std::string& type, json::Value data);
  template <class T>
  Opened<T> opened(const Opened<T>& what) const {
    std::lock_guard lock(refs_mu_);
    return what;
  }
  logging::Logger* log() const;

  ProgramOptions opts_;
  std::shared_ptr<const Subsystems> components_;
  tConfig* config_;
  const lib::Clock* clock_;
  std::shared_ptr<ConfigEnvironment> env_;

  // The exit signal and its once-guard.
  lib::ContextPtr exit_;
  lib::CancelFunc close_exit_;
  std::atomic<bool> exit_closed_{false};  // the once-guard of the exit signal

  mutable std::shared_mutex srv_mu_;  // guards httpSrv_ only
  std::shared_ptr<HTTPServer> httpSrv_;
  lib::ContextPtr serve_done_;
  lib::CancelFunc close_serve_done_;

  // Set by the run sequence; read by Stop once the start-up has ended.
  mutable std::mutex refs_mu_;  // guards the handles below
  std::shared_ptr<GRPCServer> grpcSrv_;
  std::shared_ptr<HTTPRouter> router_;
  Opened<WSHub> hub_;
  Opened<StoplistChecker> stoplist_;
  std::shared_ptr<ManualStoplistManager> manual_;
  std::shared_ptr<ManualStoplistImporter> importer_;
  Opened<SanctionsChecker> sanctions_;
  OnlineCheckServices onlineChecks_;
  Opened<AddressDatabaseManager> addresses_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<tConfigWatcher> config_watcher_;

  lib::ContextPtr root_;
  lib::CancelFunc cancel_root_;
  TaskGroup root_tasks_;
  TaskGroup exit_tasks_;

  // Start-up state: Stop waits until the run sequence has started
  // everything or given up.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool starting_ = false;  // guarded by state_mu_
  std::thread run_thread_;  // guarded by state_mu_
  std::mutex stop_mu_;      // one stop sequence at a time
  bool started_ = false;    // guarded by state_mu_
  bool stopped_ = false;    // guarded by stop_mu_
};

// The service manager's calls, which may come without an object.
// Error: "program instance is nil".
lib::Status StartProgram(program* p);
lib::Status StopProgram(program* p);

}  // namespace kestova::server
