/*
 * Carries the process from its command line to an exit code. RunMain sets up signals and a console
 * logger, then hands over to RunEntry inside a catch-all. RunEntry either carries out a service
 * action and returns, or prepares the data folder, the settings with their key, the administrator
 * password and crash capture, in that order, because later steps use what earlier ones made. The
 * results are gathered into ProgramOptions, and the program built from them runs until a stop
 * signal. The logger, data folder and key material are handed over as process-wide state, so
 * reordering the steps can break code that reads them.
 */
#include "server/core/lifecycle/entry.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "crashhandler/crashhandler.h"
#include "datadir/datadir.h"
#include "lib/format.h"
#include "lib/paths.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/passwords/initial_password.h"
#include "server/core/lifecycle/flags.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/service.h"
#include "server/core/platform/secrets/installation_settings.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {

namespace {

// The text goes out through fputs, so a percent sign inside an error or a command-line argument is
// printed as it stands and not read as a format.
void PrintErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The file type is not checked, so a folder of that name also counts as present.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The plain run: the program in the foreground until SIGINT or SIGTERM.
int RunForeground(program& prog, const sigset_t& stop_signals) {
  // A failed start returns 1 at once, without waiting for a signal.
  if (auto st = StartProgram(&prog); !st.ok()) {
    AppLogger()->Errorf("Error starting service: %v", st);
    return 1;
  }
  // Blocks this thread until a signal of the set arrives. RunMain has blocked those signals
  // beforehand, so they stay pending for this wait instead of ending the process by their default
  // action.
  servicectl::WaitForStopSignal(stop_signals);
  (void)StopProgram(&prog);
  // The caller destroys the program as soon as this function returns, so its work has to be over
  // first.
  prog.Wait();
  AppLogger()->Info("Service terminated");
  return 0;
}

// Returns the process exit code. The components arrive by value and are moved into the program's
// options near the end, so steps that need a component have to come before that move.
int RunEntry(int argc, char** argv, Subsystems components, const std::string& version,
             const sigset_t& stop_signals) {
  // argc may be 0, and then argv[0] holds no name, so the application name stands in. Parsing gets
  // the arguments without the program name: {"server", "-debug"} becomes {"-debug"}.
  const std::string program_name = argc > 0 ? argv[0] : std::string(kApplicationName);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto flags = ParseCommandLine(args);
  if (!flags.ok()) return servicectl::ReportFlagError(program_name, ServerFlags(), flags.error());

  // This replaces the info-level logger RunMain made, closing it first. It is done before the
  // other steps so that their debug lines are kept too.
  if (flags->debug) {
    SetDebugMode(true);
    setupStartupLogger(logging::kDebug);
    AppLogger()->Warn(
        "Debug log level was forced via -debug parameter; log level values in configuration will be ignored");
  }
  AppLogger()->Debugf("Command line flags parsed, version: %s, conlog: %v, debug: %v", version, flags->conlog,
                      flags->debug);

  auto definition = NewServiceDefinition();
  if (!definition.ok()) {
    PrintErr(lib::Sprintf("Failed to create Windows service: %v", definition.error()));
    return 1;
  }
  // A service action ends here with 0 or 1, before this function prepares the data folder or loads
  // any settings.
  if (!flags->service.empty()) {
    PrintErr(lib::Sprintf("Executing service command: %s", flags->service));
    if (auto st = ServiceControl(*definition, flags->service, ServiceEnvironment::FromProcess()); !st.ok()) {
      PrintErr(lib::Sprintf("Error executing service command '%s': %v", flags->service, st));
      return 1;
    }
    PrintErr(lib::Sprintf("Service command '%s' was successfully executed", flags->service));
    return 0;
  }

  setupConsoleUTF8();
  // The pointer is taken after the possible switch to the debug logger; one taken earlier would
  // still point to the logger that was closed.
  logging::Logger* log = AppLogger();
  log->Info("Initializing data directory...");
  auto dir = initDatadir();
  if (!dir.ok()) {
    const std::string text = lib::Sprintf("Failed to initialize data directory: %v", dir.error());
    log->Error(text);
    PrintErr(text);
    return 1;
  }
  log->Infof("Data directory initialized: %s", *dir);
  // A restore cut short must not leave the start with a missing file: that
  // would begin from defaults and an empty database.
  recoverInterruptedRestore(*dir, log);

  // The secret key must be in place before anything sealed is read, and a
  // data folder with sealed data but no key file is never given a new key.
  const bool sealed_data = FileExists(lib::JoinPath({*dir, "system.db"})) ||
                           FileExists(lib::JoinPath({*dir, "config.json"}));
  // Either file is enough: with config.json present and system.db absent, sealed_data is still
  // true. Both are looked up after the restore recovery, so files it puts back are counted.
  auto settings = InstallationSettings::LoadOrCreate(*dir, sealed_data);
  if (!settings.ok()) {
    const std::string text = lib::Sprintf("Failed to load installation settings: %v", settings.error());
    log->Error(text);
    PrintErr(text);
    return 1;
  }
  SetInstallationKeyMaterial(settings->key_material());
  auto password_hash = EnsureInitialAdminPassword(*settings, InitialPasswordSource::FromProcess(), log);
  if (!password_hash.ok()) {
    const std::string text =
        lib::Sprintf("Failed to set up the initial administrator password: %v", password_hash.error());
    log->Error(text);
    PrintErr(text);
    return 1;
  }

  // A build without this component skips the step, but once it is present its failure ends the
  // start.
  if (components.supportLogin) {
    if (auto st = components.supportLogin->ProvisionSupportSecret(*settings, log); !st.ok()) {
      const std::string text = lib::Sprintf("Failed to set up the support secret: %v", st);
      log->Error(text);
      PrintErr(text);
      return 1;
    }
  }

  log->Info("Initializing crash handler...");
  // Unlike the steps above, a failure here is logged and the start goes on. Earlier crash reports
  // are processed after a successful Init, and a failure there is just a warning.
  if (auto st = crashhandler::Init(*dir, kApplicationName, version, log, crashhandler::FolderAccess::kPrivate);
      !st.ok()) {
    log->Errorf("Failed to initialize crash handler: %v", st);
  } else {
    log->Info("Crash handler initialized");
    if (auto packed = processServerCrashReports(*dir, log); !packed.ok()) {
      log->Warnf("Failed to process server crash reports: %v", packed);
    }
  }
  log->Infof("Starting %s version %s", kApplicationName, version);

  ProgramOptions po;
  po.DataDir = *dir;
  // The move empties the local components, so nothing below may use them. The program receives
  // them as shared and read-only.
  po.Components = std::make_shared<const Subsystems>(std::move(components));
  po.ConsoleLog = flags->conlog;
  po.FirstRun = flags->firstrun;
  po.InitialPasswordHash = *password_hash;
  // From here on, a setting without a value becomes an empty string and does not stop the start;
  // dealing with it is left to the code that uses the option.
  po.MojeIDRelayEndpoint = settings->GetString(kMojeIDRelayEndpointKey).value_or("");
  po.EDokladyEndpoint = settings->GetString(kEDokladyEndpointKey).value_or("");
  po.MojeIDProviderEndpoint = settings->GetString(kMojeIDProviderEndpointKey).value_or("");
  po.MobywatelEndpoint = settings->GetString(kMobywatelEndpointKey).value_or("");
  po.SmartIDDemoEndpoint = settings->GetString(kSmartIDDemoEndpointKey).value_or("");
  po.SmartIDProductionEndpoint = settings->GetString(kSmartIDProductionEndpointKey).value_or("");
  po.CZInvalidDocsHost = settings->GetString(kCZInvalidDocsHostKey).value_or("");
  po.RUIANHost = settings->GetString(kRUIANHostKey).value_or("");
  po.SlovakiaHost = settings->GetString(kSlovakiaHostKey).value_or("");
  po.PolandHost = settings->GetString(kPolandHostKey).value_or("");
  po.AustriaHost = settings->GetString(kAustriaHostKey).value_or("");
  po.DenmarkHost = settings->GetString(kDenmarkHostKey).value_or("");
  po.SwitzerlandHost = settings->GetString(kSwitzerlandHostKey).value_or("");
  po.NorwayHost = settings->GetString(kNorwayHostKey).value_or("");
  po.LuxembourgHost = settings->GetString(kLuxembourgHostKey).value_or("");
  po.LatviaHost = settings->GetString(kLatviaHostKey).value_or("");
  po.BelgiumHost = settings->GetString(kBelgiumHostKey).value_or("");
  po.FranceHost = settings->GetString(kFranceHostKey).value_or("");
  po.NetherlandsHost = settings->GetString(kNetherlandsHostKey).value_or("");
  po.SloveniaHost = settings->GetString(kSloveniaHostKey).value_or("");
  po.FinlandHost = settings->GetString(kFinlandHostKey).value_or("");
  po.PortugalHost = settings->GetString(kPortugalHostKey).value_or("");
  po.EUSanctionsHost = settings->GetString(kEUSanctionsHostKey).value_or("");
  po.EUSanctionsToken = settings->GetString(kEUSanctionsTokenKey).value_or("");
  po.SKOnlineCheckHost = settings->GetString(kSKOnlineCheckHostKey).value_or("");
  po.SIOnlineCheckHost = settings->GetString(kSIOnlineCheckHostKey).value_or("");
  po.UAOnlineCheckHost = settings->GetString(kUAOnlineCheckHostKey).value_or("");
  po.GoogleGeocodingHost = settings->GetString(kGoogleGeocodingHostKey).value_or("");
  po.HereGeocodingHost = settings->GetString(kHereGeocodingHostKey).value_or("");
  po.MapyHost = settings->GetString(kMapyHostKey).value_or("");
  po.TomTomHost = settings->GetString(kTomTomHostKey).value_or("");
  po.NTPServers = settings->GetString(kNTPServersKey).value_or("");
  po.UpdateFeedEndpoint = settings->GetString(kUpdateFeedEndpointKey).value_or("");
  program prog(std::move(po));
  return RunForeground(prog, stop_signals);
}

}  // namespace

std::string VersionText(std::string_view build_setting) {
  return build_setting.empty() ? std::string("dev") : std::string(build_setting);
}

// Runs once for every start and again for debug mode. The old logger is closed before the new one
// is made, and a failed close gives a warning without stopping the switch.
void setupStartupLogger(logging::Level level) {
  if (logging::Logger* current = AppLogger()) {
    if (auto st = current->Close(); !st.ok()) {
      PrintErr(lib::Sprintf("Warning: failed to close previous logger: %v", st));
    }
  }
  logging::LoggerOptions o;
  o.LogFileName = "console";
  o.ConsoleOutput = true;
  o.Level = level;
  auto logger = logging::Logger::New(std::move(o));
  if (!logger.ok()) {
    PrintErr(lib::Sprintf("Failed to initialize console logger: %v", logger.error()));
    // _Exit skips destructors and exit handlers and need not flush stdio buffers, so pending
    // output is flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  SetAppLogger(std::shared_ptr<logging::Logger>(std::move(*logger)));
  AppLogger()->Info("Console logger initialized");
}

void setupConsoleUTF8() {}

logging::Logger* serviceLoggerWrapper() { return AppLogger(); }

// The folder is remembered process-wide only on success, so a failed call leaves the earlier value
// untouched.
lib::Result<std::string> initDatadir() {
  auto dir = datadir::Init(kApplicationName, kDataDirEnvVar, serviceLoggerWrapper(), /*useElevation=*/true,
                           /*privateDir=*/true);
  if (!dir.ok()) return lib::Errorf("initializing application data directory: %w", dir.error());
  SetDataDir(*dir);
  return *dir;
}

int RunMain(int argc, char** argv, Subsystems components, EntryOptions opts) {
  // Every thread inherits this mask, so the stop signals reach only the
  // thread that waits for them.
  const sigset_t stop_signals = servicectl::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);

  const std::string version = VersionText(opts.Version);
  // RunEntry calls AppLogger() without a null check, so a logger must exist before it starts.
  setupStartupLogger(logging::kInfo);
  try {
    return RunEntry(argc, argv, std::move(components), version, stop_signals);
  } catch (...) {
    // By now the stack of RunEntry has unwound, so a program it had built is already destroyed.
    // Exceptions on other threads do not arrive here. One thrown before crash capture was
    // initialized leaves no report, just exit code 1.
    const std::exception_ptr fault = std::current_exception();
    if (crashhandler::IsInitialized()) {
      const std::string dir = crashhandler::HandlePanic(fault);
      if (logging::Logger* log = AppLogger()) {
        log->Error("Application crashed", "panic", crashhandler::DescribeFault(fault), "crashDir", dir);
      }
    }
    return 1;
  }
}

}  // namespace kestova::server
