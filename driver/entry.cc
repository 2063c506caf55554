/*
 * Takes the driver process from its command line to its exit code. RunMain prepares the signals,
 * owns the Driver and catches whatever RunSteps throws. RunSteps works through the start-up in a
 * fixed order, and a failed step ends it with 1. The data folder must exist before the crash
 * handler and the run logger, which both write there, and the managers come before the server
 * link, whose configuration updates are applied to them. The service loop comes last and holds the
 * process until it is stopped.
 */
#include "driver/entry.h"

#include <signal.h>

#include <exception>
#include <vector>

#include "crashhandler/crashhandler.h"
#include "driver/acuant_manager.h"
#include "driver/config.h"
#include "driver/devices/welcome_screen.h"
#include "driver/grpc.h"
#include "driver/program.h"
#include "grpcclient/grpcclient.h"
#include "lib/format.h"
#include "logging/fallback.h"
#include "logging/logger.h"
#include "servicectl/flags.h"
#include "servicectl/systemd.h"

namespace kestova::driver {

namespace {

using servicectl::FlagKind;

// RunSteps looks these up by the same strings, \"service\" through Text and the other two through
// Switch, so a renamed flag must change in both places.
constexpr servicectl::FlagSpec kFlags[] = {
    {"service", "System service control (install, uninstall, start, stop, restart)", FlagKind::kText},
    {"conlog", "Enable colorful console log output", FlagKind::kSwitch},
    {"debug", "Temporarily force debug log level regardless of configuration", FlagKind::kSwitch},
};

// The loggers live as long as the process: the crash handler and the device
// code keep the addresses they were given.
std::vector<logging::LoggerPtr>& Loggers() {
  // Allocated once and not freed, so no destructor at exit takes a logger away from code that
  // still holds its address. Growth of the vector moves the owning pointers, not the loggers.
  static auto* loggers = new std::vector<logging::LoggerPtr>();
  return *loggers;
}

servicectl::ServiceDefinition DriverService(std::string executable) {
  servicectl::ServiceDefinition def;
  def.Name = "KestovaDriver";
  def.DisplayName = "Pellion Kestova Desktop Driver";
  def.Description = "Kestova Desktop Driver - peripheral device control (Signotec, eInk)";
  def.Executable = std::move(executable);
  def.User = "root";
  // No restart policy: when the driver ends, for whatever reason, it stays down.
  return def;
}

// The console takes UTF-8 and colour sequences as they are on this platform.
void setupConsoleUTF8() {}

// Runs before the data folder is known, so no DataDir is set and the console gets the output. Null
// means that no logger could be made, and the caller then exits with 1.
logging::Logger* setupStartupLogger() {
  logging::LoggerOptions o;
  o.LogFileName = "driver.log";
  o.Level = logging::kInfo;
  o.ConsoleOutput = true;
  auto logger = logging::Logger::New(std::move(o));
  if (!logger.ok()) {
    logging::StderrLine(lib::Sprintf("Failed to create startup logger: %v", logger.error()));
    return nullptr;
  }
  Loggers().push_back(std::move(*logger));
  return Loggers().back().get();
}

// Switches d.log to the run logger only once that has been made; on failure the start-up logger
// stays in place. The old one remains in Loggers(), because the crash handler was given its
// address.
lib::Status setupLoggers(Driver& d, bool debug, bool conlog) {
  logging::LoggerOptions o;
  o.DataDir = d.dataDir;
  o.LogFileName = "driver.log";
  o.RetentionDays = 30;
  o.Level = debug ? logging::kDebug : logging::kInfo;
  o.FileOutput = true;
  o.ConsoleOutput = conlog;
  if (d.shared) {
    // Every session of the workstation appends to and rotates the shared log.
    o.DirMode = 0777;
    o.FileMode = 0666;
  }
  auto logger = logging::Logger::New(std::move(o));
  if (!logger.ok()) return lib::Errorf("failed to create app logger: %w", logger.error());
  Loggers().push_back(std::move(*logger));
  d.log = Loggers().back().get();
  return {};
}

// Steps 2 to 14 of the start-up; the crash guard is the caller's.
int RunSteps(int argc, char** argv, EntryOptions& opts, Driver& d, const sigset_t& stop_signals) {
  const std::string version = opts.Version.empty() ? std::string("dev") : opts.Version;
  devices::SetDriverVersion(version);
  // argc may be 0, and argv[0] is then a null pointer that must not become a string.
  const std::string program_name = argc > 0 ? argv[0] : std::string(kProgramName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto flags = servicectl::ParseFlags(kFlags, args);
  // The exit code comes from the flag report, since asking for help and an unknown flag end
  // differently. No logger exists yet at this point.
  if (!flags.ok()) return servicectl::ReportFlagError(program_name, kFlags, flags.error());

  d.log = setupStartupLogger();
  if (d.log == nullptr) return 1;
  d.log->Infof("%s version %s (build: %s)", kProgramName, version, opts.BuildStamp);
  d.log->Info("Running in gRPC-only mode (REST API removed)");

  auto executable = servicectl::RunningExecutable();
  if (!executable.ok()) {
    logging::StderrLine(lib::Sprintf("Failed to create service: %v", executable.error()));
    return 1;
  }
  const servicectl::ServiceDefinition service = DriverService(*executable);
  // A service action returns before the data folder, the crash handler and the configuration are
  // touched, so it works on a machine where those are missing or broken. An empty action counts as
  // no action and the driver starts normally.
  if (const std::string action = flags->Text("service"); !action.empty()) {
    logging::StderrLine(lib::Sprintf("Executing service command: %s", action));
    if (lib::Status st = servicectl::ServiceControl(service, action, servicectl::ServiceEnvironment::FromProcess());
        !st.ok()) {
      logging::StderrLine(lib::Sprintf("Error executing service command '%s': %v", action, st));
      return 1;
    }
    logging::StderrLine(lib::Sprintf("Service command '%s' executed successfully", action));
    return 0;
  }

  const bool conlog = flags->Switch("conlog");
  if (conlog) setupConsoleUTF8();

  d.log->Debug("Initializing data directory...");
  // Sets d.dataDir, which the crash handler and setupLoggers take below.
  if (lib::Status st = initDataDir(d); !st.ok()) {
    d.log->Error("Failed to initialize data directory", "error", st.message());
    logging::StderrLine(lib::Sprintf("Failed to initialize data directory: %v", st));
    return 1;
  }
  d.log->Info("Data directory initialized", "path", d.dataDir);

  d.log->Debug("Initializing crash handler...");
  const auto access = d.shared ? crashhandler::FolderAccess::kShared : crashhandler::FolderAccess::kPrivate;
  if (lib::Status st = crashhandler::Init(d.dataDir, kProgramName, version, d.log, access); !st.ok()) {
    d.log->Error("Failed to initialize crash handler", "error", st.message());
    logging::StderrLine(lib::Sprintf("Failed to initialize crash handler: %v", st));
    return 1;
  }
  d.log->Debug("Crash handler initialized");

  d.log->Debug("Loading configuration...");
  if (lib::Status st = Load(d); !st.ok()) {
    d.log->Error("Failed to load configuration", "error", st.message());
    logging::StderrLine(lib::Sprintf("Failed to load configuration: %v", st));
    return 1;
  }
  d.log->Debug("Configuration loaded");

  d.log->Debug("Initializing loggers...");
  // Up to here d.log is the start-up logger at Info level, so the Debug lines above do not appear
  // even with the debug switch. The switch takes effect from this step on.
  if (lib::Status st = setupLoggers(d, flags->Switch("debug"), conlog); !st.ok()) {
    logging::StderrLine(lib::Sprintf("Failed to setup loggers: %v", st));
    return 1;
  }
  d.log->Debug("Logger initialized");

  d.log->Debug("Initializing Device Manager...");
  // Comes after setupLoggers so that the device code gets the run logger, and before the manager
  // is made so that its first messages go there too.
  devices::SetLogger(d.log);
  d.manager = opts.NewManager ? opts.NewManager() : devices::NewManager();
  // The lambda keeps a reference to d and reads the snapshot on each call, so a new configuration
  // changes the answer without setting the provider again.
  d.manager->SetConfigProvider(
      [&d](const devices::DeviceType& type) { return deviceConfigProvider(d.driverConfig, type); });
  d.log->Debug("Device Manager initialized with config provider");
  devices::SetAutoTriggerProvider(
      [&d](const devices::DeviceType& type) { return deviceAutoTriggerProvider(d.driverConfig, type); });
  d.log->Debug("AutoTriggerProvider set for MRZ devices");

  d.log->Debug("Initializing Acuant Manager...");
  d.acuant = NewAcuantManager(d);
  d.log->Debug("Acuant Manager initialized");
  d.link = opts.NewServerLink ? opts.NewServerLink() : NewGRPCLink(d);
  // Takes the logger pointer as it is now, so this has to follow setupLoggers.
  d.crashUpload = NewCrashReportUploader(d.log);

  d.log->Debug("Starting service...");
  program prog(d);
  // The stop signals have been blocked since RunMain, so a stop sent during the steps above stays
  // pending until the service waits for it.
  if (lib::Status st = RunService(prog, stop_signals); !st.ok()) {
    d.log->Error("Service run error", "error", st.message());
    logging::StderrLine(st.message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv, EntryOptions opts) {
  // Before any thread: the stop request reaches only the thread that waits for it.
  const sigset_t stop_signals = servicectl::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  const grpcclient::Lifetime grpc;  // ends after the driver's parts
  // Declared outside the try block so that the handler below can still log through d.log after the
  // stack of RunSteps has been unwound.
  Driver d;
  d.folder = opts.Folder;
  try {
    return RunSteps(argc, argv, opts, d, stop_signals);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    // A crash folder can be written only after the crash handler's step has succeeded; a fault
    // before that has nowhere to go.
    if (crashhandler::IsInitialized()) {
      const std::string dir = crashhandler::HandlePanic(fault);
      if (d.log != nullptr) d.log->Error("Application crashed", "panic", crashhandler::DescribeFault(fault), "crashDir", dir);
    }
    return 1;
  }
}

}  // namespace kestova::driver
