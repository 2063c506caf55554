/*
 * Carries the program from its arguments to its exit code. RunMain prepares the signals and owns
 * the App, and RunSteps then goes through the start-up steps, where a failed step either ends the
 * start or only logs a warning. After that a toolkit takes over, or appInit holds an AppRun until
 * a stop signal arrives. AppRun builds the link, the local API server and the configuration
 * watcher, and its destructor takes them down in an order that keeps each one's users from
 * outliving it.
 */
#include "desktop/entry.h"

#include <unistd.h>

#include <exception>
#include <vector>

#include "crashhandler/crashhandler.h"
#include "datadir/machine_guid.h"
#include "desktop/api_server.h"
#include "desktop/config.h"
#include "desktop/config_watcher.h"
#include "desktop/crash_upload.h"
#include "desktop/export.h"
#include "desktop/grpc.h"
#include "desktop/helpers.h"
#include "desktop/perflog_start.h"
#include "grpcclient/grpcclient.h"
#include "lib/format.h"
#include "logging/fallback.h"
#include "logging/logger.h"
#include "servicectl/flags.h"
#include "servicectl/systemd.h"

namespace kestova::desktop {

namespace {

using servicectl::FlagKind;

constexpr servicectl::FlagSpec kFlags[] = {
    {"conlog", "Enable colorful console log output", FlagKind::kSwitch},
    {"perflog", "Enable performance logging for bottleneck analysis", FlagKind::kSwitch},
};

// The loggers live as long as the process: the crash handler keeps the
// address it was given.
std::vector<logging::LoggerPtr>& Loggers() {
  // Allocated and not freed, so no destructor ends the loggers at exit. Growing the vector moves
  // the owners, not the loggers, so app.log stays valid.
  static auto* loggers = new std::vector<logging::LoggerPtr>();
  return *loggers;
}

// Ends a failed start: one line with the local time on standard error.
int Fatal(const std::string& text) {
  logging::StderrLine(text);
  return 1;
}

std::optional<std::string> ReadHostname() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and a name cut to 255
  // bytes is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// `closePerfLog` belongs to the caller, so that RunMain can still close the performance log after
// an exception has left this function.
int RunSteps(int argc, char** argv, const EntryOptions& opts, App& app, const sigset_t& stopSignals,
             std::function<lib::Status()>& closePerfLog) {
  logging::LoggerOptions console;
  console.LogFileName = std::string(kLogFileName);
  console.Level = logging::kInfo;
  console.ConsoleOutput = true;
  auto consoleLogger = logging::Logger::New(std::move(console));
  if (!consoleLogger.ok()) return Fatal(lib::Sprintf("Failed to initialize console logger: %v", consoleLogger.error()));
  Loggers().push_back(std::move(*consoleLogger));
  app.log = Loggers().back().get();
  app.log->Info("Console logger initialized");

  // argv may be empty, so argv[0] is read only when argc says it is there.
  const std::string programName = argc > 0 ? argv[0] : std::string(kAppName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto flags = servicectl::ParseFlags(kFlags, args);
  if (!flags.ok()) return servicectl::ReportFlagError(programName, kFlags, flags.error());
  app.conlog = flags->Switch("conlog");
  app.log->Debug("Command line flags parsed");

  app.log->Debug("Checking single instance lock...");
  // Taken before the data folder is set up, so a second instance ends without touching the shared
  // files.
  auto lock = lockMutex(kLockName, app.getenv);
  if (!lock.ok()) {
    app.log->Error("Failed to acquire single instance lock", "error", lock.error().message());
    return Fatal("lock: " + lock.error().message());
  }
  app.log->Debug("Single instance lock acquired");  // the descriptor stays open until the process ends

  if (lib::Status st = initDataDir(app); !st.ok()) {
    app.log->Error("Failed to initialize data directory", "error", st.message());
    return Fatal("initDataDir: " + st.message());
  }

  app.log->Info("Initializing crash handler...");
  if (lib::Status st = crashhandler::Init(app.dataDir, kAppName, kAppVersion, app.log, crashhandler::FolderAccess::kShared);
      !st.ok()) {
    // The program can run without the crash handler, so a failure here does not end the start.
    app.log->Warn("Failed to initialize crash handler", "error", st.message());
  } else {
    app.log->Info("Crash handler initialized");
  }

  if (flags->Switch("perflog")) {
    app.log->Info("Initializing performance logging...");
    // A starter given in the options wins over the default one. After a failure `closePerfLog`
    // stays empty, and ClosePerfLog then has nothing to do.
    auto started = (opts.StartPerfLog ? opts.StartPerfLog : DefaultPerfLogStarter())(app.dataDir);
    if (!started.ok()) {
      app.log->Warn("Failed to initialize performance logging", "error", started.error().message());
    } else {
      closePerfLog = std::move(*started);
      app.log->Info("Performance logging initialized");
    }
  }

  app.log->Debug("Reading machine GUID...");
  if (lib::Status st = initDeviceID(app); !st.ok()) return Fatal(st.message());

  app.log->Debug("Loading configuration...");
  // A missing "config.json" is no error to Load and gives the empty record, so only a file that
  // fails to decode ends the start here.
  if (lib::Status st = Load(app); !st.ok()) {
    app.log->Error("Failed to load configuration", "error", st.message());
    return Fatal("configError:" + st.message());
  }

  app.log->Debug("Reinitializing logger with full configuration...");
  auto full = setLogger(app);
  if (!full.ok()) {
    app.log->Error("Failed to set logger", "error", full.error().message());
    return Fatal("loggerError:" + full.error().message());
  }
  // The owner moves into the process-long list, because `full` ends with this function while
  // app.log goes on pointing at the logger.
  Loggers().push_back(std::move(*full));
  app.log = Loggers().back().get();

  app.log->Info("Starting application initialization...");
  // Built after setLogger, because it copies app.log. Both objects are declared before the toolkit
  // or appInit runs, so they outlive the link that calls the hook.
  CrashReportUpload crashUpload(app);  // the link's first connection uploads; the windowed shell's too
  TransactionExport exporter(app);     // the event stream's and the export view's export
  if (opts.RunToolkit) {
    // Any value, 0 included, is the exit code of a toolkit run that has ended; no value means to
    // go on with a plain shell.
    if (std::optional<int> code = opts.RunToolkit(app, stopSignals)) return *code;
  }
  std::unique_ptr<Shell> shell = opts.NewShell ? opts.NewShell(app) : std::make_unique<HeadlessShell>(app);
  appInit(app, *shell, stopSignals);
  return 0;
}

void ClosePerfLog(App& app, std::function<lib::Status()>& close) {
  if (!close) return;
  if (lib::Status st = close(); !st.ok() && app.log) {
    app.log->Error("Failed to close performance logger", "error", st.message());
  }
  // Emptied after the call, so a second call returns at the first test.
  close = nullptr;
}

}  // namespace

lib::Status HeadlessShell::windowTransactionShow(bool show, const std::string& view) {
  app_.log->Info("Shell: transaction view requested without a window toolkit", "show", show, "view", view);
  return {};
}

void HeadlessShell::showSystemNotification(const std::string& title, const std::string& text) {
  app_.log->Info("Shell: notification", "title", title, "text", text);
}

// Sends the stop signal to its own process, so that quitting takes the same way through appInit
// and ~AppRun as a stop from outside.
void HeadlessShell::quitApplication() {
  app_.log->Info("Shell: ending the application");
  ::kill(::getpid(), SIGTERM);
}

AppRun::AppRun(App& app, Shell& shell) : app_(app) {
  app.shell = &shell;
  // The link comes before the API server, whose requests use it, and before the watcher, whose
  // reload restarts it.
  app.link = std::make_unique<Link>(app);
  api_ = std::make_unique<APIServer>(app, APIServerDeps::ForApp(app));
  app.hooks.apiServerHandler = [api = api_.get()](const clientconfig::JSONAPIServerConfig& cfg) {
    api->apiServerHandler(cfg);
  };
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel_ = std::move(cancel);
  if (auto w = startConfigWatcher(app, ctx); !w.ok()) {
    // Without a watcher the program still runs; changes to the file are then not followed.
    app.log->Warn("Failed to start config file watcher", "error", w.error().message());
  } else {
    watcher_ = std::move(*w);
  }
  // An empty address does not rule out a later connection: when the watcher loads a file with an
  // address, the change from empty makes it call grpcInit.
  if (app.config.Get().ServerURL.empty()) {
    app.log->Warn("ServerURL not configured, gRPC will not be active");
  } else {
    Link* link = app.link.get();
    // Connecting on a task lets the constructor return at once, so appInit can wait for the stop
    // signal even if the server is slow to answer.
    app.tasks.Go([&app, link] {
      if (lib::Status st = link->grpcInit(); !st.ok()) {
        app.log->Error("gRPC initialization failed", "error", st.message());
      }
    });
  }
}

AppRun::~AppRun() {
  // Cancelling first cuts short a reconnect pause, so the reset of the watcher need not sit it
  // out. Once the watcher is gone it can add no more reconnect tasks, and only then does waiting
  // for the tasks cover them all before the link is shut down.
  cancel_();
  watcher_.reset();
  app_.tasks.Wait();
  app_.link->grpcShutdown();
  // Its requests use the link: they end first.
  app_.hooks.apiServerHandler = nullptr;
  api_.reset();
  app_.link.reset();
  app_.shell = nullptr;
  app_.log->Info("Application ended");
}

void appInit(App& app, Shell& shell, const sigset_t& stopSignals) {
  // Destroyed on return, after the line with the signal is logged, so "Application ending" comes
  // before "Application ended".
  AppRun run(app, shell);
  const int sig = servicectl::WaitForStopSignal(stopSignals);
  app.log->Info("Application ending", "signal", sig);
}

int RunMain(int argc, char** argv, EntryOptions opts) {
  // Before any thread: the stop signals reach only the thread that waits for them.
  const sigset_t stopSignals = servicectl::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  const grpcclient::Lifetime grpc;  // ends after the program's parts
  // The App and the close function are declared outside the try block, so the handler can still
  // use them. By then the locals of RunSteps, an AppRun among them, have already been destroyed.
  App app;
  std::function<lib::Status()> closePerfLog;
  try {
    const int code = RunSteps(argc, argv, opts, app, stopSignals, closePerfLog);
    if (code == 0) ClosePerfLog(app, closePerfLog);
    return code;
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    ClosePerfLog(app, closePerfLog);
    // A crash folder is written only if the crash handler had been set up before the exception.
    if (crashhandler::IsInitialized()) {
      const std::string dir = crashhandler::HandlePanic(fault);
      if (app.log != nullptr) app.log->Error("Application crashed", "panic", crashhandler::DescribeFault(fault), "crashDir", dir);
    }
    return 1;
  }
}

// These are stored as replaceable callables, so a test can supply its own environment or machine
// GUID without touching the real ones.
App::App()
    : getenv(processEnv), machineGUID([] { return datadir::GetMachineGUID(); }), hostname(ReadHostname) {}

App::~App() {
  tasks.Wait();  // a reconnect task uses the link
  link.reset();
}

}  // namespace kestova::desktop
