/*
 * Finds a program's data folder, creates it when it is missing and sets its access rights. Init
 * chooses the path and passes it to InitAt, which sends a missing folder through createDataDir to
 * one of two creation routes and any other through ensureDataDirPermissions. Both branches meet in
 * setDataDirPermissions, where the profile decides owner, mode and shared sub-folders. From InitAt
 * down, only a failed creation returns an error; a right that cannot be set leaves just a trace
 * line. Nothing is remembered between calls, so each one looks at the file system afresh.
 */
#include "datadir/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "logging/fallback.h"
#include "logging/logger.h"

namespace kestova::datadir {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kPublicMode = 0755;
constexpr mode_t kSharedSubDirMode = 0777;
constexpr mode_t kParentMode = 0755;

// A debug line with attributes; dropped without a logger.
template <class... A>
void debugAttrs(logging::Logger* logger, const char* msg, const A&... args) {
  if (logger != nullptr) logger->Debug(msg, args...);
}

// Works on the text alone. "/a/b/" gives "/a", "/a" gives "/", and a bare "name" gives "", which
// tells MakeDirs there is no parent to make. "/" gives itself, so MakeDirs also compares the
// parent with the path to stop its recursion.
std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents; parents get kParentMode, the folder
// itself `mode` from the moment it exists (before the umask, which the
// caller's chmod then undoes).
lib::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return lib::SysError("mkdir", "", ENOENT);
  struct stat st {};
  // An existing folder ends the climb and keeps its mode. When stat fails for whatever reason, the
  // code goes on to mkdir, whose errno then becomes the error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  // With only /a present, a call for /a/b/c first recurses to make /a/b with 0755, then makes c
  // with the requested mode.
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent, kParentMode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat inside IsDir can overwrite errno.
    int e = errno;
    // Another process may create the folder between the stat above and this mkdir. That counts as
    // success as long as the name is now a folder.
    if (e == EEXIST && IsDir(path)) return {};
    return lib::SysError("mkdir", path, e);
  }
  return {};
}

// Gives the name of the effective user for a trace line, or the user id in decimal when the
// look-up fails or finds no entry.
std::string RunningUserName() {
  uid_t uid = ::geteuid();
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    // pw_name points into buf, so the name is copied into the returned string before buf is
    // destroyed.
    return found->pw_name;
  }
  return lib::Sprintf("%d", static_cast<unsigned>(uid));
}

// Traces the outcome of setting `mode` on `path` (`err` 0 or an errno); a
// failure is not an error.
void TraceChmod(logging::Logger* logger, const std::string& path, mode_t mode, int err) {
  if (err != 0) {
    logging::Debugf(
        logger,
        "[DEBUG] setDataDirPermissions: chmod failed (non-critical), path=%s, mode=%04o, error=%v", path,
        static_cast<unsigned>(mode), lib::ErrnoText(err));
    return;
  }
  logging::Debugf(logger, "[DEBUG] setDataDirPermissions: chmod succeeded, path=%s, mode=%04o", path,
                  static_cast<unsigned>(mode));
}

void ApplyMode(const std::string& path, mode_t mode, logging::Logger* logger) {
  // errno is read only after a failed chmod; 0 tells TraceChmod that the call succeeded. Unlike
  // the shared sub-folders, this path is followed through a symbolic link, so a data folder may
  // itself be a link.
  TraceChmod(logger, path, mode, ::chmod(path.c_str(), mode) != 0 ? errno : 0);
}

// A shared sub-folder: created when missing, then opened without following
// a link so that the mode lands on the folder itself and nowhere else.
void ApplySharedSubDir(const std::string& path, logging::Logger* logger) {
  // EEXIST passes whatever the name refers to. The open below sorts it out: O_DIRECTORY refuses a
  // file and O_NOFOLLOW a link, and either refusal ends up as a traced error.
  if (::mkdir(path.c_str(), kSharedSubDirMode) != 0 && errno != EEXIST) {
    int e = errno;
    logging::Debugf(
        logger,
        "[DEBUG] setDataDirPermissions: shared folder creation failed (non-critical), path=%s, "
        "error=%v",
        path, lib::ErrnoText(e));
    return;
  }
  int err = 0;
  // From here on the descriptor stands for the folder, so the mode reaches the folder that was
  // opened even if the name is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755) and an older folder keeps the
    // mode it had, so the full mode is set explicitly in both cases.
    if (::fchmod(fd, kSharedSubDirMode) != 0) err = errno;
    ::close(fd);
  }
  TraceChmod(logger, path, kSharedSubDirMode, err);
}

// Applies the profile's rights; a right that cannot be applied is traced and
// otherwise ignored.
void setDataDirPermissions(const std::string& path, Profile profile, logging::Logger* logger) {
  const bool privateDir = profile == Profile::kPrivate;
  logging::Debugf(logger, "[DEBUG] setDataDirPermissions: setting permissions, path=%s, privateDir=%v",
                  path, privateDir);
  if (privateDir) {
    logging::Debugf(logger, "[DEBUG] setDataDirPermissions: using private ACLs, username=%s",
                    RunningUserName());
    struct stat st {};
    uid_t uid = ::geteuid();
    // Mode 0700 grants rights to the owner alone, so the folder has to belong to the running user
    // before that mode is of use. The chown is skipped when the owner already matches.
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != uid) {
      // A group of -1 leaves the folder's group as it is.
      if (::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        int e = errno;
        logging::Debugf(logger,
                        "[DEBUG] setDataDirPermissions: chown failed (non-critical), path=%s, uid=%d, "
                        "error=%v",
                        path, static_cast<unsigned>(uid), lib::ErrnoText(e));
      } else {
        logging::Debugf(logger, "[DEBUG] setDataDirPermissions: chown succeeded, path=%s, uid=%d", path,
                        static_cast<unsigned>(uid));
      }
    }
    ApplyMode(path, kPrivateMode, logger);
    return;
  }
  if (profile == Profile::kUser) {
    logging::Debugf(logger, "[DEBUG] setDataDirPermissions: using user ACLs (nothing shared)");
    ApplyMode(path, kPublicMode, logger);
    return;
  }
  logging::Debugf(logger, "[DEBUG] setDataDirPermissions: using public ACLs (all users)");
  ApplyMode(path, kPublicMode, logger);
  // These are made one level deep with a plain mkdir, so the data folder itself must exist by now.
  // This runs for existing folders too, which brings back a shared sub-folder that was deleted.
  for (const std::string& sub : SharedSubDirs()) ApplySharedSubDir(lib::JoinPath({path, sub}), logger);
}

// The folder is made with its final mode in one step, so a private folder
// is never readable by others, not even for a moment.
lib::Status createDataDirElevated(const std::string& path, Profile profile, logging::Logger* logger) {
  const bool privateDir = profile == Profile::kPrivate;
  logging::Debugf(
      logger,
      "[DEBUG] createDataDirElevated: starting elevated directory creation, path=%s, privateDir=%v",
      path, privateDir);
  if (privateDir) {
    logging::Debugf(logger,
                    "[DEBUG] createDataDirElevated: using private ACLs (current user + Administrators)");
  } else {
    logging::Debugf(logger, "[DEBUG] createDataDirElevated: using public ACLs (all users)");
  }
  // The user profile takes the public mode here; it differs from public only in getting no shared
  // sub-folders.
  mode_t mode = privateDir ? kPrivateMode : kPublicMode;
  logging::Debugf(logger, "[DEBUG] createDataDirElevated: creating directory, path=%s, mode=%04o", path,
                  static_cast<unsigned>(mode));
  if (auto s = MakeDirs(path, mode); !s.ok()) {
    logging::Debugf(logger, "[DEBUG] createDataDirElevated: directory creation failed, error=%v",
                    s.error());
    return s;
  }
  // Still needed after a creation with the right mode: a umask of 077 would have turned 0755 into
  // 0700, and the shared sub-folders of a public folder are made only in this call.
  setDataDirPermissions(path, profile, logger);
  logging::Debugf(logger, "[DEBUG] createDataDirElevated: directory created, path=%s", path);
  return {};
}

// Creates the folder with the parents' mode and sets the profile's mode afterwards. A private
// folder would be open to others in between, so InitAt never sends the private profile here; keep
// that rule when adding a caller.
lib::Status createDataDirSimple(const std::string& path, Profile profile, logging::Logger* logger) {
  const bool privateDir = profile == Profile::kPrivate;
  logging::Debugf(
      logger, "[DEBUG] createDataDirSimple: starting simple directory creation, path=%s, privateDir=%v",
      path, privateDir);
  logging::Debugf(logger, "[DEBUG] createDataDirSimple: creating directory with parents, path=%s", path);
  if (auto s = MakeDirs(path, kParentMode); !s.ok()) {
    logging::Debugf(logger, "[DEBUG] createDataDirSimple: failed to create directory, error=%v",
                    s.error());
    return s;
  }
  logging::Debugf(logger, "[DEBUG] createDataDirSimple: directory structure created");
  logging::Debugf(logger, "[DEBUG] createDataDirSimple: setting permissions");
  setDataDirPermissions(path, profile, logger);
  logging::Debugf(logger, "[DEBUG] createDataDirSimple: completed successfully, path=%s", path);
  return {};
}

// useElevation only selects the route; neither route gains privileges, and both run with the
// rights of the calling process. The status of the chosen route is returned unchanged, and InitAt
// adds the context to it.
lib::Status createDataDir(const std::string& path, bool useElevation, Profile profile,
                          logging::Logger* logger) {
  const bool privateDir = profile == Profile::kPrivate;
  logging::Debugf(
      logger,
      "[DEBUG] createDataDir: starting directory creation, path=%s, useElevation=%v, privateDir=%v",
      path, useElevation, privateDir);
  const char* method = useElevation ? "elevated" : "simple";
  logging::Debugf(logger, "[DEBUG] createDataDir: using %s creation method", method);
  auto s = useElevation ? createDataDirElevated(path, profile, logger)
                        : createDataDirSimple(path, profile, logger);
  if (!s.ok()) {
    logging::Debugf(logger, "[DEBUG] createDataDir: %s creation failed, error=%v", method, s.error());
  } else {
    logging::Debugf(logger, "[DEBUG] createDataDir: %s creation succeeded", method);
  }
  return s;
}

// Returns nothing because setDataDirPermissions reports its failures only as trace lines.
void ensureDataDirPermissions(const std::string& path, Profile profile, logging::Logger* logger) {
  const bool privateDir = profile == Profile::kPrivate;
  logging::Debugf(
      logger,
      "[DEBUG] ensureDataDirPermissions: ensuring permissions on existing directory, path=%s, "
      "privateDir=%v",
      path, privateDir);
  setDataDirPermissions(path, profile, logger);
  logging::Debugf(logger, "[DEBUG] ensureDataDirPermissions: completed successfully, path=%s", path);
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. A name added here becomes a 0777 folder under each public data folder at its next
// initialisation.
const std::vector<std::string>& SharedSubDirs() {
  static const std::vector<std::string> dirs = {"logs", "crash", "perflog"};
  return dirs;
}

// The name must match exactly, letter case included, to get the fixed workstation folder.
std::string GetDataDir(std::string_view appName) {
  if (appName == kWorkstationAppName) return std::string(kWorkstationDataDir);
  return lib::GetDataDir({appName});
}

lib::Status InitAt(const std::string& path, Profile profile, logging::Logger* logger, bool useElevation) {
  const bool privateDir = profile == Profile::kPrivate;
  debugAttrs(logger, "Init: checking if directory exists", "path", path);
  struct stat st {};
  // Only "not found" means missing; any other answer (no access, a bad
  // name) is treated as an existing folder whose rights are re-applied.
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    debugAttrs(logger, "Init: directory does not exist", "path", path);
    // The private profile forces the one-step route whatever the caller asked for, because the
    // simple route would first create the folder with 0755.
    bool elevated = useElevation || privateDir;
    debugAttrs(logger, "Init: creating data directory", "path", path, "useElevation", elevated,
               "privateDir", privateDir);
    if (auto s = createDataDir(path, elevated, profile, logger); !s.ok()) {
      debugAttrs(logger, "Init: failed to create data directory", "path", path, "error",
                 s.error().message());
      return lib::Errorf("failed to create data directory: %w", s.error());
    }
    debugAttrs(logger, "Init: data directory created successfully", "path", path, "privateDir",
               privateDir);
    logging::Infof(logger, "Data directory created: %s (private=%v)", path, privateDir);
  } else {
    debugAttrs(logger, "Init: directory exists", "path", path);
    debugAttrs(logger, "Init: ensuring permissions on existing directory", "path", path,
               "privateDir", privateDir);
    // Runs on every start, so a mode changed by hand does not last: a public folder set to 0700
    // goes back to 0755 if the process may change it.
    ensureDataDirPermissions(path, profile, logger);
    debugAttrs(logger, "Init: permissions verified successfully", "path", path, "privateDir",
               privateDir);
    logging::Infof(logger, "Using existing data directory: %s (permissions verified, private=%v)", path,
                   privateDir);
  }

  return {};
}

// Offers only the private and public profiles; a program that wants the user profile has to call
// InitAt with its own path.
lib::Result<std::string> Init(std::string_view appName, std::string_view envVarName,
                              logging::Logger* logger, bool useElevation, bool privateDir) {
  debugAttrs(logger, "Init: starting data directory initialization", "appName", appName,
             "envVarName", envVarName, "useElevation", useElevation, "privateDir", privateDir);
  // Checked before the environment look-up, so a name is required even when the variable would
  // supply the path.
  if (appName.empty()) {
    debugAttrs(logger, "Init: validation failed - AppName is empty");
    return lib::Error("AppName is required");
  }

  std::string path;
  if (!envVarName.empty()) {
    debugAttrs(logger, "Init: checking environment variable", "envVarName", envVarName);
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy of the name.
    const char* value = std::getenv(std::string(envVarName).c_str());
    if (value != nullptr && *value != '\0') {
      path = value;
      debugAttrs(logger, "Init: environment variable found", "envVarName", envVarName, "path", path);
      logging::Infof(logger, "Using data directory from environment variable %s: %s", envVarName, path);
    } else {
      debugAttrs(logger, "Init: environment variable not set", "envVarName", envVarName);
    }
  }
  // An empty path covers three cases: no variable name was given, the variable is not set, or it
  // is set to an empty value.
  if (path.empty()) {
    path = GetDataDir(appName);
    debugAttrs(logger, "Init: using default data directory", "path", path);
  }

  if (auto st = InitAt(path, privateDir ? Profile::kPrivate : Profile::kPublic, logger, useElevation); !st.ok()) {
    return st.error();
  }
  debugAttrs(logger, "Init: completed successfully", "path", path);
  return path;
}

}  // namespace kestova::datadir
