/*
 * Fills the App's data folder, log level, logger and device ids from the environment,
 * "config.json", "id.txt" and the password database. initDataDir has to run first, because the
 * other steps build their paths from app.dataDir. Load has to run before setLogger, because the
 * level it stores goes into the options of the new logger. The two device ids change together
 * under app.idMu, while the configuration record is swapped whole through app.config.
 */
#include "desktop/config.h"

#include <pwd.h>
#include <unistd.h>

#include "datadir/datadir.h"
#include "desktop/helpers.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/text.h"

namespace kestova::desktop {

namespace {

// An unset and an empty CLIENTNAME give the same empty string, so callers only test empty().
// Because of the upper-casing, a change from "pc-07" to "PC-07" is no change of id.
std::string ClientName(const App& app) {
  auto v = app.getenv("CLIENTNAME");
  return v ? lib::AsciiUpper(*v) : std::string();
}

}  // namespace

lib::Status initDataDir(App& app) {
  app.log->Info("Initializing data directory...");
  auto dir = datadir::Init(kAppName, kDataDirEnv, app.log, /*useElevation=*/true, /*privateDir=*/false);
  if (!dir.ok()) {
    app.log->Error(lib::Sprintf("Failed to initialize data directory: %v", dir.error()));
    return dir.error();
  }
  app.dataDir = *dir;
  app.log->Info(lib::Sprintf("Data directory initialized: %s", app.dataDir));
  return {};
}

std::string configPath(const App& app) {
  return lib::JoinPath({app.dataDir, std::string(clientconfig::kConfigFileName)});
}

logging::Level parseLogLevel(std::string_view text) {
  if (text == "debug") return logging::kDebug;
  if (text == "warn") return logging::kWarn;
  if (text == "error") return logging::kError;
  return logging::kInfo;
}

lib::Status Load(App& app) {
  // The logger is tested before each use, so a null app.log only drops the messages.
  logging::Logger* log = app.log;
  if (log) log->Debug("config.Load: Starting configuration load");
  // The record is cleared by replacing it whole with what this load gives,
  // so that no reader sees it half-filled or empty in between.
  const std::string path = configPath(app);
  if (log) log->Debug(lib::Sprintf("config.Load: Config file path: %s", path));
  auto text = lib::ReadFile(path);
  if (!text.ok()) {
    // Any read error lands here, not only a missing file. The early return leaves app.logLevel at
    // its earlier value.
    app.config.Replace({});
    if (log) log->Warn("Config file not found, using defaults", "file", path, "error", text.error().message());
    return {};
  }
  clientconfig::tConfig cfg;
  const lib::Status st = clientconfig::DecodeConfig(*text, cfg);
  // The swap comes before the status check, so the record changes even when decoding fails; the
  // log level below does not.
  app.config.Replace(cfg);
  if (!st.ok()) {
    if (log) log->Error("Failed to decode config file", "file", path, "error", st.message());
    return lib::Errorf("failed to decode config: %w", st.error());
  }
  // A file without "logLevel", or with one spelled "DEBUG", sets Info here rather than keeping the
  // level of an earlier load.
  app.logLevel = parseLogLevel(cfg.LogLevel);
  if (log) {
    log->Info("Configuration loaded successfully", "file", path, "serverURL", cfg.ServerURL, "validateCert",
              cfg.ValidateCert);
  }
  return {};
}

lib::Result<logging::LoggerPtr> setLogger(App& app) {
  if (app.conlog) setupConsoleUTF8();
  // The strings that `pw` points to, pw_dir among them, lie in this buffer, so it has to live
  // until userDataPath is built.
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    // getpwuid_r returns its error number instead of setting errno, and reports an unknown user as
    // 0 with a null `found`, hence the two causes.
    const lib::Error cause = rc != 0 ? lib::SysError("getpwuid", "", rc)
                                     : lib::Errorf("unknown user id %d", static_cast<unsigned>(::geteuid()));
    app.log->Error(lib::Sprintf("Error getting current user: %v", cause));
    return lib::Errorf("error getting current user: %v", cause);
  }
  app.userDataPath = lib::JoinPath({found->pw_dir, "Pellion"});
  app.log->Info(lib::Sprintf("UserDataPath set: %s", app.userDataPath));
  app.log->Info("Reinitializing logger with full functionality...");
  logging::LoggerOptions o;
  o.DataDir = app.dataDir;
  o.LogFileName = std::string(kLogFileName);
  o.RetentionDays = 30;
  o.Level = app.logLevel.load();
  o.FileOutput = true;
  o.ConsoleOutput = app.conlog;
  o.DirMode = 0777;
  o.FileMode = 0666;
  o.Clock = app.clock;
  auto logger = logging::Logger::New(std::move(o));
  if (!logger.ok()) return lib::Errorf("failed to reinitialize logger: %w", logger.error());
  // app.log only borrows the logger. The caller has to keep the returned owner for as long as
  // anything logs through app.log.
  app.log = logger->get();
  app.log->Info("Logger reinitialized with full functionality");
  return std::move(*logger);
}

lib::Status initDeviceID(App& app) {
  const std::string path = lib::JoinPath({app.dataDir, std::string(clientconfig::kDeviceIDFileName)});
  std::string base;
  auto text = lib::ReadFile(path);
  // Only a file that does not exist falls back to the machine GUID. Any other read error ends the
  // start, so a workstation with its own "id.txt" does not silently run under a different id.
  if (!text.ok() && lib::Is(text.error(), lib::ErrNotExist())) {
    base = app.machineGUID();
    app.log->Debug(lib::Sprintf("Machine GUID generated: %s", base));
  } else {
    if (!text.ok()) {
      app.log->Error("Failed to read id.txt", "error", text.error().message());
      return lib::Error("read id.txt:" + text.error().message());
    }
    const std::string trimmed(lib::TrimSpace(*text));
    // The length is taken after trimming: "  ab \n" has six bytes but counts as 2 and fails, while
    // " abcd \n" counts as 4 and passes.
    if (trimmed.size() < 4) {
      app.log->Error("id.txt is too short (min 4 chars)", "machineGUID", trimmed);
      return lib::Error("id.txt is too short (min 4 chars):" + trimmed);
    }
    base = clientconfig::DeviceIDFromText(trimmed);
    app.log->Debug(lib::Sprintf("Machine GUID loaded from id.txt: %s", base));
  }
  std::string effective = base;
  const std::string client = ClientName(app);
  if (!client.empty()) {
    effective = base + "/" + client;
    app.log->Info("CLIENTNAME detected, using terminal server mode", "baseDeviceID", base, "clientName", client,
                  "effectiveDeviceID", effective);
  } else {
    app.log->Debug(lib::Sprintf("CLIENTNAME not set, using desktop mode with deviceID: %s", base));
  }
  // The file and the environment are read before the lock is taken; it covers just the two
  // assignments, so a reader holding idMu sees a matching pair.
  std::lock_guard g(app.idMu);
  app.baseDeviceID = base;
  app.effectiveDeviceID = effective;
  return {};
}

void updateEffectiveDeviceID(App& app) {
  std::lock_guard g(app.idMu);
  app.log->Debug("updateEffectiveDeviceID: checking CLIENTNAME environment variable", "currentEffectiveDeviceID",
                 app.effectiveDeviceID);
  const std::string client = ClientName(app);
  if (!client.empty()) {
    // Built from the base id and not from the current effective one, so going from "pc-07" to
    // "pc-08" gives "ws1234/PC-08" and not a chain of both names.
    const std::string next = app.baseDeviceID + "/" + client;
    // An unchanged name returns before the warning, so repeated calls do not fill the log.
    if (next == app.effectiveDeviceID) return;
    app.log->Warn("CLIENTNAME changed during runtime - updating effective device ID", "previousDeviceID",
                  app.effectiveDeviceID, "baseDeviceID", app.baseDeviceID, "clientName", client,
                  "newEffectiveDeviceID", next);
    app.effectiveDeviceID = next;
    return;
  }
  if (app.effectiveDeviceID == app.baseDeviceID) return;
  app.log->Warn("CLIENTNAME changed from set to unset during runtime - switching to desktop mode", "previousDeviceID",
                app.effectiveDeviceID, "newDeviceID", app.baseDeviceID);
  app.effectiveDeviceID = app.baseDeviceID;
}

}  // namespace kestova::desktop
