#include "datadir/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lib/paths.h"
#include "lib/format.h"
#include "lib/time.h"
#include "logging/logger.h"

namespace kestova::datadir {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kPublicMode = 0755;
constexpr mode_t kSharedSubDirMode = 0777;
constexpr mode_t kParentMode = 0755;

// One line on standard error in a single write, prefixed with the local date
// and time, for programs that have no logger yet.
void WriteStderrLine(std::string_view text) {
  std::string line = lib::FormatLayout(lib::SystemClock().Now(), "2006/01/02 15:04:05");
  line += ' ';
  line += text;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <class... A>
void debugf(logging::Logger* logger, std::string_view format, const A&... args) {
  std::string text = lib::Sprintf(format, args...);
  if (logger != nullptr) {
    logger->Debug(text);
  } else {
    WriteStderrLine(text);
  }
}

template <class... A>
void infof(logging::Logger* logger, std::string_view format, const A&... args) {
  if (logger != nullptr) {
    logger->Infof(format, args...);
  } else {
    WriteStderrLine(lib::Sprintf(format, args...));
  }
}

// A debug line with attributes; dropped without a logger.
template <class... A>
void debugAttrs(logging::Logger* logger, const char* msg, const A&... args) {
  if (logger != nullptr) logger->Debug(msg, args...);
}

// errno as a lower-case text ("permission denied").
std::string ErrnoText(int e) {
  std::string text = std::error_code(e, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents; parents get kParentMode, the folder
// itself `mode` from the moment it exists (before the umask, which the
// caller's chmod then undoes).
lib::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return lib::Error("mkdir : no such file or directory");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Errorf("mkdir %s: not a directory", path);
  }
  std::string parent = ParentOf(path);
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent, kParentMode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && IsDir(path)) return {};
    return lib::Errorf("mkdir %s: %s", path, ErrnoText(e));
  }
  return {};
}

std::string RunningUserName() {
  uid_t uid = ::geteuid();
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return lib::Sprintf("%d", static_cast<unsigned>(uid));
}

void ApplyMode(const std::string& path, mode_t mode, logging::Logger* logger) {
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    debugf(logger,
           "[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=%s, mode=%04o, error=%v",
           path, static_cast<unsigned>(mode), ErrnoText(e));
    return;
  }
  debugf(logger, "[DEBUG] setDataDirPermissions: chmod succeeded, path=%s, mode=%04o", path,
         static_cast<unsigned>(mode));
}

// A shared sub-folder: created when missing, then opened without following
// a link so that the mode lands on the folder itself and nowhere else.
void ApplySharedSubDir(const std::string& path, logging::Logger* logger) {
  if (::mkdir(path.c_str(), kSharedSubDirMode) != 0 && errno != EEXIST) {
    int e = errno;
    debugf(logger,
           "[DEBUG] setDataDirPermissions: shared folder creation failed (non-critical), path=%s, "
           "error=%v",
           path, ErrnoText(e));
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    debugf(logger,
           "[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=%s, mode=%04o, error=%v",
           path, static_cast<unsigned>(kSharedSubDirMode), ErrnoText(e));
    return;
  }
  int rc = ::fchmod(fd, kSharedSubDirMode);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    debugf(logger,
           "[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=%s, mode=%04o, error=%v",
           path, static_cast<unsigned>(kSharedSubDirMode), ErrnoText(e));
    return;
  }
  debugf(logger, "[DEBUG] setDataDirPermissions: chmod succeeded, path=%s, mode=%04o", path,
         static_cast<unsigned>(kSharedSubDirMode));
}

// Applies the profile's rights; a right that cannot be applied is traced and
// otherwise ignored.
void setDataDirPermissions(const std::string& path, bool privateDir, logging::Logger* logger) {
  debugf(logger, "[DEBUG] setDataDirPermissions: setting permissions, path=%s, privateDir=%v", path,
         privateDir);
  if (privateDir) {
    debugf(logger, "[DEBUG] setDataDirPermissions: using private ACLs, username=%s",
           RunningUserName());
    struct stat st {};
    uid_t uid = ::geteuid();
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != uid) {
      if (::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        int e = errno;
        debugf(logger,
               "[DEBUG] setDataDirPermissions: chown failed (non-critical), path=%s, uid=%d, "
               "error=%v",
               path, static_cast<unsigned>(uid), ErrnoText(e));
      } else {
        debugf(logger, "[DEBUG] setDataDirPermissions: chown succeeded, path=%s, uid=%d", path,
               static_cast<unsigned>(uid));
      }
    }
    ApplyMode(path, kPrivateMode, logger);
    return;
  }
  debugf(logger, "[DEBUG] setDataDirPermissions: using public ACLs (all users)");
  ApplyMode(path, kPublicMode, logger);
  for (const std::string& sub : SharedSubDirs()) ApplySharedSubDir(lib::JoinPath({path, sub}), logger);
}

// The folder is made with its final mode in one step, so a private folder
// is never readable by others, not even for a moment.
lib::Status createDataDirElevated(const std::string& path, bool privateDir, logging::Logger* logger) {
  debugf(logger,
         "[DEBUG] createDataDirElevated: starting elevated directory creation, path=%s, privateDir=%v",
         path, privateDir);
  if (privateDir) {
    debugf(logger, "[DEBUG] createDataDirElevated: using private ACLs (current user + Administrators)");
  } else {
    debugf(logger, "[DEBUG] createDataDirElevated: using public ACLs (all users)");
  }
  mode_t mode = privateDir ? kPrivateMode : kPublicMode;
  debugf(logger, "[DEBUG] createDataDirElevated: creating directory, path=%s, mode=%04o", path,
         static_cast<unsigned>(mode));
  if (auto s = MakeDirs(path, mode); !s.ok()) {
    debugf(logger, "[DEBUG] createDataDirElevated: directory creation failed, error=%v", s.error());
    return s;
  }
  setDataDirPermissions(path, privateDir, logger);
  debugf(logger, "[DEBUG] createDataDirElevated: directory created, path=%s", path);
  return {};
}

lib::Status createDataDirSimple(const std::string& path, bool privateDir, logging::Logger* logger) {
  debugf(logger,
         "[DEBUG] createDataDirSimple: starting simple directory creation, path=%s, privateDir=%v",
         path, privateDir);
  debugf(logger, "[DEBUG] createDataDirSimple: creating directory with parents, path=%s", path);
  if (auto s = MakeDirs(path, kParentMode); !s.ok()) {
    debugf(logger, "[DEBUG] createDataDirSimple: failed to create directory, error=%v", s.error());
    return s;
  }
  debugf(logger, "[DEBUG] createDataDirSimple: directory structure created");
  debugf(logger, "[DEBUG] createDataDirSimple: setting permissions");
  setDataDirPermissions(path, privateDir, logger);
  debugf(logger, "[DEBUG] createDataDirSimple: completed successfully, path=%s", path);
  return {};
}

lib::Status createDataDir(const std::string& path, bool useElevation, bool privateDir,
                          logging::Logger* logger) {
  debugf(logger,
         "[DEBUG] createDataDir: starting directory creation, path=%s, useElevation=%v, privateDir=%v",
         path, useElevation, privateDir);
  if (useElevation) {
    debugf(logger, "[DEBUG] createDataDir: using elevated creation method");
    auto s = createDataDirElevated(path, privateDir, logger);
    if (!s.ok()) {
      debugf(logger, "[DEBUG] createDataDir: elevated creation failed, error=%v", s.error());
    } else {
      debugf(logger, "[DEBUG] createDataDir: elevated creation succeeded");
    }
    return s;
  }
  debugf(logger, "[DEBUG] createDataDir: using simple creation method");
  auto s = createDataDirSimple(path, privateDir, logger);
  if (!s.ok()) {
    debugf(logger, "[DEBUG] createDataDir: simple creation failed, error=%v", s.error());
  } else {
    debugf(logger, "[DEBUG] createDataDir: simple creation succeeded");
  }
  return s;
}

void ensureDataDirPermissions(const std::string& path, bool privateDir, logging::Logger* logger) {
  debugf(logger,
         "[DEBUG] ensureDataDirPermissions: ensuring permissions on existing directory, path=%s, "
         "privateDir=%v",
         path, privateDir);
  setDataDirPermissions(path, privateDir, logger);
  debugf(logger, "[DEBUG] ensureDataDirPermissions: completed successfully, path=%s", path);
}

}  // namespace

const std::vector<std::string>& SharedSubDirs() {
  static const std::vector<std::string> dirs = {"logs", "crash", "perflog"};
  return dirs;
}

std::string GetDataDir(std::string_view appName) {
  if (appName == kWorkstationAppName) return std::string(kWorkstationDataDir);
  return lib::GetDataDir({appName});
}

lib::Result<std::string> Init(std::string_view appName, std::string_view envVarName,
                              logging::Logger* logger, bool useElevation, bool privateDir) {
  debugAttrs(logger, "Init: starting data directory initialization", "appName", appName,
             "envVarName", envVarName, "useElevation", useElevation, "privateDir", privateDir);
  if (appName.empty()) {
    debugAttrs(logger, "Init: validation failed - AppName is empty");
    return lib::Error("AppName is required");
  }

  std::string path;
  if (!envVarName.empty()) {
    debugAttrs(logger, "Init: checking environment variable", "envVarName", envVarName);
    const char* value = std::getenv(std::string(envVarName).c_str());
    if (value != nullptr && *value != '\0') {
      path = value;
      debugAttrs(logger, "Init: environment variable found", "envVarName", envVarName, "path", path);
      infof(logger, "Using data directory from environment variable %s: %s", envVarName, path);
    } else {
      debugAttrs(logger, "Init: environment variable not set", "envVarName", envVarName);
    }
  }
  if (path.empty()) {
    path = GetDataDir(appName);
    debugAttrs(logger, "Init: using default data directory", "path", path);
  }

  debugAttrs(logger, "Init: checking if directory exists", "path", path);
  struct stat st {};
  // Only "not found" means missing; any other answer (no access, a bad
  // name) is treated as an existing folder whose rights are re-applied.
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    debugAttrs(logger, "Init: directory does not exist", "path", path);
    bool elevated = useElevation || privateDir;
    debugAttrs(logger, "Init: creating data directory", "path", path, "useElevation", elevated,
               "privateDir", privateDir);
    if (auto s = createDataDir(path, elevated, privateDir, logger); !s.ok()) {
      debugAttrs(logger, "Init: failed to create data directory", "path", path, "error",
                 s.error().message());
      return lib::Errorf("failed to create data directory: %w", s.error());
    }
    debugAttrs(logger, "Init: data directory created successfully", "path", path, "privateDir",
               privateDir);
    infof(logger, "Data directory created: %s (private=%v)", path, privateDir);
  } else {
    debugAttrs(logger, "Init: directory exists", "path", path);
    debugAttrs(logger, "Init: ensuring permissions on existing directory", "path", path,
               "privateDir", privateDir);
    ensureDataDirPermissions(path, privateDir, logger);
    debugAttrs(logger, "Init: permissions verified successfully", "path", path, "privateDir",
               privateDir);
    infof(logger, "Using existing data directory: %s (permissions verified, private=%v)", path,
          privateDir);
  }

  debugAttrs(logger, "Init: completed successfully", "path", path);
  return path;
}

}  // namespace kestova::datadir
