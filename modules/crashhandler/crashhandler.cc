#include "crashhandler/crashhandler.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "crashhandler/internal.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "logging/fallback.h"

extern char** environ;

namespace kestova::crashhandler {
namespace {

using internal::FixedText;
using internal::Stamp;

// The module state; never destroyed, so that a crash during exit still finds it.
struct State {
  std::mutex mu;
  std::string data_dir;     // guarded by mu
  std::string crash_dir;    // guarded by mu
  std::string app_name;     // guarded by mu
  std::string app_version;  // guarded by mu
  std::string build_info;   // guarded by mu; the first block of environment.txt
  FolderAccess access = FolderAccess::kPrivate;  // guarded by mu
  const lib::Clock* clock = nullptr;             // guarded by mu
  bool initialized = false;                      // guarded by mu
  // Read without the mutex by the trace lines that precede it.
  std::atomic<logging::Logger*> logger{nullptr};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Set while this thread holds the module mutex, so that a terminate inside
// the module does not wait for the mutex it holds itself.
thread_local bool t_holds_mutex = false;

class Locked {
 public:
  Locked() : lock_(state().mu) { t_holds_mutex = true; }
  ~Locked() { t_holds_mutex = false; }

 private:
  std::lock_guard<std::mutex> lock_;
};

mode_t dirMode(FolderAccess a) { return a == FolderAccess::kPrivate ? 0700 : 0777; }
mode_t fileMode(FolderAccess a) { return a == FolderAccess::kPrivate ? 0600 : 0644; }

void writeStderr(std::string_view text) { internal::WriteAll(2, text.data(), text.size()); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p = (std::filesystem::path(std::string(dir)) / std::string(name)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

std::string currentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t != nullptr ? demangle(t->name()) : std::string("unknown");
}

struct Fault {
  std::string value;
  std::string type;
};

Fault describe(const std::exception_ptr& p) {
  if (!p) return {"<nil>", "<nil>"};
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return {e.what(), currentExceptionType()};
  } catch (const std::string& s) {
    return {s, currentExceptionType()};
  } catch (const char* s) {
    return {s != nullptr ? s : "<nil>", currentExceptionType()};
  } catch (...) {
    std::string type = currentExceptionType();
    return {"exception of type " + type, type};
  }
}

// std::string as an output of the text builders.
struct StringOut {
  std::string s;
  void Put(std::string_view v) { s.append(v); }
};

// The frames of the calling thread: the function, then on the next line the
// object file and the offset into it (what addr2line takes).
std::string captureStack() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  StringOut out;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0) {
      out.Put(info.dli_sname != nullptr ? demangle(info.dli_sname) : "??");
      out.Put("\n\t");
      out.Put(info.dli_fname != nullptr ? info.dli_fname : "??");
      out.Put(" +");
      internal::PutHex(out, static_cast<std::uint64_t>(static_cast<const char*>(frames[i]) -
                                                       static_cast<const char*>(info.dli_fbase)));
    } else {
      out.Put("??\n\t?? +");
      internal::PutHex(out, reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    out.Put("\n");
  }
  return out.s;
}

std::string buildInfoText() {
  StringOut o;
  o.Put("=== Build Info ===\n");
  o.Put(internal::kToolchainLine);
  o.Put("\nPath: ");
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) o.Put(std::string_view(exe, static_cast<std::size_t>(n)));
  o.Put("\n\nDependencies:\n");
  o.Put("  glibc ");
  o.Put(gnu_get_libc_version());
  o.Put("\n  libstdc++ ");
#ifdef _GLIBCXX_RELEASE
  internal::PutUint(o, _GLIBCXX_RELEASE);
#else
  o.Put("unknown");
#endif
  o.Put("\n  zlib ");
  o.Put(zlibVersion());
  o.Put("\n\nBuild Settings:\n  build type: ");
#ifdef KESTOVA_BUILD_TYPE
  o.Put(KESTOVA_BUILD_TYPE[0] != '\0' ? KESTOVA_BUILD_TYPE : "none");
#else
  o.Put("none");
#endif
  o.Put("\n  C++ standard: ");
  internal::PutUint(o, __cplusplus);
#ifdef __OPTIMIZE__
  o.Put("\n  optimized: true");
#else
  o.Put("\n  optimized: false");
#endif
#ifdef NDEBUG
  o.Put("\n  assertions: false\n");
#else
  o.Put("\n  assertions: true\n");
#endif
  return o.s;
}

Stamp stampOf(const lib::Time& now) {
  const lib::Time::Civil c = now.Local().civil();
  Stamp s;
  s.year = c.year;
  s.month = c.month;
  s.day = c.day;
  s.hour = c.hour;
  s.minute = c.minute;
  s.second = c.second;
  s.millis = c.nanosecond / 1000000;
  return s;
}

internal::MemoryFigures memoryFigures() {
  const struct mallinfo2 mi = mallinfo2();
  internal::MemoryFigures m;
  m.alloc = m.heap_alloc = m.heap_inuse = mi.uordblks + mi.hblkhd;
  m.sys = m.heap_sys = mi.arena + mi.hblkhd;
  m.heap_idle = mi.fordblks;
  return m;
}

std::string lastGCText() {
  return lib::FormatLayout(lib::Time::FromUnix(0).Local(), "2006-01-02 15:04:05");
}

// Writes one file of a crash folder; returns 0 or the errno of the creation.
// `write_err` receives the errno of a failed write.
int writeCrashFile(int dir_fd, const char* name, std::string_view content, mode_t mode,
                   int* write_err) {
  int err = 0;
  const int fd = internal::CreateCrashFile(dir_fd, name, mode, &err);
  if (fd < 0) return err;
  const int w = internal::WriteAll(fd, content.data(), content.size());
  if (write_err != nullptr) *write_err = w;
  close(fd);
  return 0;
}

std::string handlePanicLocked(const Fault& fault, const std::string& stack, logging::Logger* logger) {
  State& s = state();
  if (!s.initialized) {
    logging::Debugf(logger, "[DEBUG] HandlePanic: crash handler not initialized, dumping to stderr");
    writeStderr(lib::Sprintf("PANIC (crash handler not initialized): %s\n", fault.value));
    writeStderr(stack);
    return "";
  }

  const Stamp stamp = stampOf(s.clock->Now());
  const pid_t pid = getpid();
  FixedText<64> id;
  internal::PutCrashID(id, stamp, pid);
  const std::string folder = s.crash_dir + "/" + std::string(id.view());
  logging::Debugf(logger, "[DEBUG] HandlePanic: creating crash directory, crashID=%s, path=%s",
                  id.view(), folder);
  int err = 0;
  const mode_t dmode = dirMode(s.access);
  const int dir_fd = internal::OpenCrashFolder(s.crash_dir.c_str(), id.c_str(), dmode, dmode, &err);
  if (dir_fd < 0) {
    const lib::Error e = lib::SysError("mkdir", folder, err);
    logging::Errorf(logger, "[DEBUG] HandlePanic: failed to create crash directory: %v", e);
    writeStderr(lib::Sprintf("Failed to create crash directory: %v\n", e));
    return "";
  }

  logging::Debugf(logger, "[DEBUG] HandlePanic: writing crash report files");
  const mode_t fmode = fileMode(s.access);
  auto createFailed = [&](std::string_view writer, const char* name, int e) {
    logging::Errorf(logger, lib::Sprintf("[DEBUG] %s: failed to create %s: %%v", writer, name),
                    lib::SysError("open", folder + "/" + name, e));
  };

  // crash_info.txt
  logging::Debugf(logger, "[DEBUG] writeCrashInfo: writing crash info, crashDir=%s, panicValue=%v",
                  folder, fault.value);
  {
    StringOut o;
    internal::BuildCrashInfo(o, s.app_name, s.app_version, stamp, pid, fault.value);
    if (int e = writeCrashFile(dir_fd, "crash_info.txt", o.s, fmode, nullptr); e != 0) {
      createFailed("writeCrashInfo", "crash_info.txt", e);
    } else {
      logging::Debugf(logger, "[DEBUG] writeCrashInfo: crash info written successfully");
    }
  }

  // stack_trace.txt
  logging::Debugf(logger, "[DEBUG] writeStackTrace: stack trace length=%d bytes", stack.size());
  if (int e = writeCrashFile(dir_fd, "stack_trace.txt", stack, fmode, nullptr); e != 0) {
    createFailed("writeStackTrace", "stack_trace.txt", e);
  } else {
    logging::Debugf(logger, "[DEBUG] writeStackTrace: stack trace written successfully");
  }

  // system_info.txt
  {
    FixedText<256> host;
    internal::HostName(host);
    const std::uint64_t cpus = internal::CpuCount();
    StringOut o;
    internal::BuildSystemInfo(o, host.view(), cpus);
    if (int e = writeCrashFile(dir_fd, "system_info.txt", o.s, fmode, nullptr); e != 0) {
      createFailed("writeSystemInfo", "system_info.txt", e);
    } else {
      logging::Debugf(
          logger, "[DEBUG] writeSystemInfo: system info written successfully, OS=%s, Arch=%s, CPUs=%d",
          "linux", internal::kArchitecture, cpus);
    }
  }

  // runtime_info.txt
  {
    const internal::MemoryFigures m = memoryFigures();
    const std::uint64_t threads = internal::ThreadCount();
    StringOut o;
    internal::BuildRuntimeInfo(o, m, threads, lastGCText());
    if (int e = writeCrashFile(dir_fd, "runtime_info.txt", o.s, fmode, nullptr); e != 0) {
      createFailed("writeRuntimeInfo", "runtime_info.txt", e);
    } else {
      logging::Debugf(logger,
                      "[DEBUG] writeRuntimeInfo: runtime info written successfully, Alloc=%d, "
                      "TotalAlloc=%d, Sys=%d, NumGC=%d, HeapAlloc=%d, Threads=%d",
                      m.alloc, m.total_alloc, m.sys, m.num_gc, m.heap_alloc, threads);
    }
  }

  // environment.txt, built whole and written at once
  {
    std::string cmdline(64 * 1024, '\0');
    for (;;) {
      const std::size_t n = internal::ReadCommandLine(cmdline.data(), cmdline.size());
      if (n < cmdline.size()) {
        cmdline.resize(n);
        break;
      }
      cmdline.assign(cmdline.size() * 2, '\0');
    }
    StringOut o;
    int vars = 0, args = 0;
    internal::BuildEnvironment(o, s.build_info, environ, cmdline, &vars, &args);
    int werr = 0;
    if (int e = writeCrashFile(dir_fd, "environment.txt", o.s, fmode, &werr); e != 0) {
      createFailed("writeEnvironmentInfo", "environment.txt", e);
    } else if (werr != 0) {
      logging::Errorf(logger, "[DEBUG] writeEnvironmentInfo: failed to write environment info: %v",
                      lib::SysError("write", folder + "/environment.txt", werr));
    } else {
      logging::Debugf(logger,
                      "[DEBUG] writeEnvironmentInfo: environment variables=%d, command line args=%d",
                      vars, args);
    }
  }
  close(dir_fd);

  logging::Debugf(logger, "[DEBUG] HandlePanic: crash report files written successfully");
  StringOut banner;
  internal::BuildBanner(banner, s.app_name, s.app_version, stamp, id.view(), folder);
  writeStderr(banner.s);
  logging::Debugf(logger, "[DEBUG] HandlePanic: crash report completed, returning path=%s", folder);
  return folder;
}

std::string handlePanic(const Fault& fault) {
  try {
    logging::Logger* logger = state().logger.load();
    logging::Debugf(logger, "[DEBUG] HandlePanic: panic recovered, panicValue=%s, panicType=%s",
                    fault.value, fault.type);
    const std::string stack = captureStack();
    logging::Debugf(logger, "[DEBUG] HandlePanic: stack trace captured, length=%d bytes", stack.size());
    Locked lock;
    return handlePanicLocked(fault, stack, state().logger.load());
  } catch (...) {
    // Out of memory or a failing logger: nothing more can be done here.
    return "";
  }
}

// An exception that escaped a thread, or any other call of std::terminate.
[[noreturn]] void onTerminate() {
  static thread_local bool inside = false;
  if (!internal::ClaimFatalPath()) {
    // Another thread is already writing a crash folder and ends the process.
    for (;;) pause();
  }
  if (inside || t_holds_mutex) {
    internal::WriteFatalCrash(inside ? "std::terminate called again while writing the crash report"
                                     : "std::terminate called inside the crash handler");
    _exit(1);
  }
  inside = true;
  Fault fault{"terminate called without an active exception", "std::terminate"};
  try {
    if (std::exception_ptr p = std::current_exception()) fault = describe(p);
  } catch (...) {
  }
  const std::string dir = handlePanic(fault);
  try {
    if (logging::Logger* logger = state().logger.load()) {
      logger->Error("Application crashed", "panic", fault.value, "crashDir", dir);
    }
  } catch (...) {
  }
  _exit(1);
}

bool validReportID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Names in a folder (without "." and ".."), in byte order.
lib::Result<std::vector<std::string>> listNames(int dir_fd, const std::string& path) {
  const int fd = dup(dir_fd);
  if (fd < 0) return lib::SysError("open", path, errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    close(fd);
    return lib::SysError("open", path, e);
  }
  rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(d);
    if (ent == nullptr) {
      const int e = errno;
      closedir(d);
      if (e != 0) return lib::SysError("readdirent", path, e);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Packer {
  ZipStreamWriter& zip;
  logging::Logger* logger;
  int files = 0;

  lib::Status walkError(const std::string& path, const lib::Error& err) {
    logging::Errorf(logger, "[DEBUG] CreateReportPackage: walk error for path=%s: %v", path, err);
    return err;
  }

  lib::Status addFile(int dir_fd, const std::string& name, const std::string& path,
                      const std::string& entry) {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const lib::Error e = lib::SysError("open", path, errno);
      logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to open file %s: %v", path, e);
      return lib::Errorf("failed to open file %s: %w", path, e);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      logging::Debugf(logger, "[DEBUG] CreateReportPackage: skipping non-regular file, path=%s", path);
      return {};
    }
    if (auto s = zip.CreateEntry(entry); !s.ok()) {
      close(fd);
      logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to create zip entry for %s: %v", path,
                      s.error());
      return lib::Errorf("failed to create zip entry for %s: %w", path, s.error());
    }
    std::vector<char> buf(64 * 1024);
    std::uint64_t size = 0;
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      lib::Status s;
      if (n < 0) {
        s = lib::SysError("read", path, errno);
      } else {
        s = zip.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      if (!s.ok()) {
        close(fd);
        logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to write file %s to zip: %v", path,
                        s.error());
        return lib::Errorf("failed to write file %s to zip: %w", path, s.error());
      }
      size += static_cast<std::uint64_t>(n);
    }
    close(fd);
    ++files;
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: added file to zip, path=%s, size=%d bytes",
                    path, size);
    return {};
  }

  // Visits the names of a folder in byte order, descending into folders as
  // they come. Symbolic links are neither followed nor packed: a shared
  // crash folder is writable by every user, and a link there must not make
  // a privileged packer read files elsewhere.
  lib::Status walk(int dir_fd, const std::string& path, const std::string& prefix) {
    auto names = listNames(dir_fd, path);
    if (!names.ok()) return walkError(path, names.error());
    for (const std::string& name : *names) {
      const std::string child = path + "/" + name;
      struct stat st;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return walkError(child, lib::SysError("lstat", child, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return walkError(child, lib::SysError("open", child, errno));
        lib::Status s = walk(sub, child, prefix + name + "/");
        close(sub);
        if (!s.ok()) return s;
      } else if (S_ISREG(st.st_mode)) {
        if (auto s = addFile(dir_fd, name, child, prefix + name); !s.ok()) return s;
      } else {
        logging::Debugf(logger, "[DEBUG] CreateReportPackage: skipping non-regular file, path=%s",
                        child);
      }
    }
    return {};
  }
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Packs the reports; returns the number of files added.
lib::Result<int> packReports(ZipStreamWriter& zip, std::vector<std::string> ids,
                             const std::string& crash_dir, logging::Logger* logger) {
  FdCloser crash_fd(open(crash_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int open_err = crash_fd.get() < 0 ? errno : 0;
  if (ids.empty()) {
    logging::Debugf(logger,
                    "[DEBUG] CreateReportPackage: no specific IDs provided, collecting all reports");
    if (open_err == ENOENT) {
      logging::Debugf(logger, "[DEBUG] CreateReportPackage: no crash reports found");
      return lib::Error("no crash reports found");
    }
    lib::Result<std::vector<std::string>> names =
        open_err != 0 ? lib::Result<std::vector<std::string>>(lib::SysError("open", crash_dir, open_err))
                      : listNames(crash_fd.get(), crash_dir);
    if (!names.ok()) {
      logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to read crash directory: %v",
                      names.error());
      return lib::Errorf("failed to read crash directory: %w", names.error());
    }
    for (const std::string& name : *names) {
      struct stat st;
      if (fstatat(crash_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        ids.push_back(name);
      }
    }
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: collected %d reports", ids.size());
  }
  if (ids.empty()) {
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: no crash reports to package");
    return lib::Error("no crash reports to package");
  }
  if (open_err != 0 && open_err != ENOENT) {
    const lib::Error e = lib::SysError("open", crash_dir, open_err);
    logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to read crash directory: %v", e);
    return lib::Errorf("failed to read crash directory: %w", e);
  }

  Packer packer{zip, logger};
  for (const std::string& id : ids) {
    const std::string path = crash_dir + "/" + id;
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: processing report, reportID=%s, path=%s", id,
                    path);
    struct stat st;
    const int stat_err =
        open_err != 0 ? ENOENT
                      : (fstatat(crash_fd.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno);
    if (stat_err == ENOENT) {
      logging::Debugf(logger, "[DEBUG] CreateReportPackage: report does not exist, skipping reportID=%s",
                      id);
      continue;
    }
    lib::Status walked;
    if (stat_err != 0) {
      walked = packer.walkError(path, lib::SysError("lstat", path, stat_err));
    } else if (!S_ISDIR(st.st_mode)) {
      logging::Debugf(logger,
                      "[DEBUG] CreateReportPackage: report is not a folder, skipping reportID=%s", id);
      continue;
    } else {
      FdCloser dir_fd(openat(crash_fd.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir_fd.get() < 0) {
        walked = packer.walkError(path, lib::SysError("open", path, errno));
      } else {
        walked = packer.walk(dir_fd.get(), path, id + "/");
      }
    }
    if (!walked.ok()) {
      logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to add crash report %s: %v", id,
                      walked.error());
      return lib::Errorf("failed to add crash report %s: %w", id, walked.error());
    }
  }
  return packer.files;
}

lib::Status createReportPackageLocked(const Writer& writer, const std::vector<std::string>& ids,
                                      logging::Logger* logger) {
  State& s = state();
  if (!s.initialized) {
    logging::Errorf(logger, "[DEBUG] CreateReportPackage: crash handler not initialized");
    return lib::Error("crash handler not initialized");
  }
  for (const std::string& id : ids) {
    if (!validReportID(id)) {
      logging::Errorf(logger, "[DEBUG] CreateReportPackage: invalid report ID %q", id);
      return lib::Errorf("invalid crash report ID %q", id);
    }
  }

  ZipStreamWriter zip(writer, Z_BEST_COMPRESSION);
  logging::Debugf(logger, "[DEBUG] CreateReportPackage: compression set to BestCompression");
  lib::Result<int> packed = packReports(zip, ids, s.crash_dir, logger);
  // The archive is completed on every way out, so that a consumer of the
  // stream sees a well-formed (if partial) ZIP.
  const lib::Status closed = zip.Close();
  if (!packed.ok()) return packed.status();
  if (*packed == 0) {
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: no files were added to package");
    return lib::Error("no files were added to the crash report package");
  }
  if (!closed.ok()) {
    logging::Errorf(logger, "[DEBUG] CreateReportPackage: failed to complete package: %v",
                    closed.error());
    return lib::Errorf("failed to complete crash report package: %w", closed.error());
  }
  logging::Debugf(logger, "[DEBUG] CreateReportPackage: package created successfully, files=%d",
                  *packed);
  return {};
}

// The sub-folders of the crash folder, in name order. A missing crash
// folder gives `missing` and an empty list.
lib::Result<std::vector<std::string>> listReportFolders(const std::string& crash_dir, const char* op,
                                                        logging::Logger* logger, bool* missing) {
  *missing = false;
  FdCloser fd(open(crash_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ENOENT) {
      *missing = true;
      return std::vector<std::string>{};
    }
    const lib::Error err = lib::SysError("open", crash_dir, e);
    logging::Errorf(logger, "[DEBUG] %s: failed to read crash directory: %v", op, err);
    return lib::Errorf("failed to read crash directory: %w", err);
  }
  auto names = listNames(fd.get(), crash_dir);
  if (!names.ok()) {
    logging::Errorf(logger, "[DEBUG] %s: failed to read crash directory: %v", op, names.error());
    return lib::Errorf("failed to read crash directory: %w", names.error());
  }
  std::vector<std::string> dirs;
  for (const std::string& name : *names) {
    struct stat st;
    if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      dirs.push_back(name);
    }
  }
  return dirs;
}

// Removes one report folder with its content; symbolic links inside are
// removed, never followed.
lib::Status removeReport(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return lib::SysError("remove", path, ec.value());
  return {};
}

lib::Status deleteReportsLocked(const std::vector<std::string>* only, const char* op, logging::Logger* logger) {
  State& s = state();
  if (!s.initialized) {
    logging::Errorf(logger, "[DEBUG] %s: crash handler not initialized", op);
    return lib::Error("crash handler not initialized");
  }
  logging::Debugf(logger, "[DEBUG] %s: reading crash directory, path=%s", op, s.crash_dir);
  bool missing = false;
  auto dirs = listReportFolders(s.crash_dir, op, logger, &missing);
  if (!dirs.ok()) return dirs.status();
  if (missing) {
    logging::Debugf(logger, "[DEBUG] %s: crash directory does not exist, nothing to delete", op);
    return {};
  }
  int deleted = 0;
  for (const std::string& name : *dirs) {
    if (only != nullptr && std::find(only->begin(), only->end(), name) == only->end()) continue;
    logging::Debugf(logger, "[DEBUG] %s: removing report directory, name=%s", op, name);
    if (lib::Status st = removeReport(joinPath(s.crash_dir, name)); !st.ok()) {
      logging::Errorf(logger, "[DEBUG] %s: failed to remove %s: %v", op, name, st.error());
      continue;
    }
    ++deleted;
  }
  logging::Debugf(logger, "[DEBUG] %s: deleted %d crash reports", op, deleted);
  return {};
}

}  // namespace

lib::Status Init(std::string_view dataDir, std::string_view appName, std::string_view appVersion,
                 logging::Logger* logger, FolderAccess access, const lib::Clock* clock) {
  try {
    logging::Debugf(
        logger,
        "[DEBUG] Init: starting crash handler initialization, dataDir=%s, appName=%s, appVersion=%s",
        dataDir, appName, appVersion);
    State& s = state();
    Locked lock;
    s.logger.store(logger);
    if (dataDir.empty()) {
      logging::Debugf(logger, "[DEBUG] Init: validation failed - DataDir is empty");
      return lib::Error("DataDir is required");
    }
    if (appName.empty()) {
      logging::Debugf(logger, "[DEBUG] Init: validation failed - AppName is empty");
      return lib::Error("AppName is required");
    }
    s.data_dir = std::string(dataDir);
    s.app_name = std::string(appName);
    s.app_version = std::string(appVersion);
    if (s.app_version.empty()) {
      s.app_version = "unknown";
      logging::Debugf(logger, "[DEBUG] Init: appVersion not provided, using 'unknown'");
    }
    s.access = access;
    s.clock = clock != nullptr ? clock : &lib::SystemClock();
    s.crash_dir = joinPath(dataDir, "crash");

    logging::Debugf(logger, "[DEBUG] Init: creating crash directory at %s", s.crash_dir);
    if (const int err = internal::MakeDirs(s.crash_dir.c_str(), dirMode(access)); err != 0) {
      const lib::Error e = lib::SysError("mkdir", s.crash_dir, err);
      logging::Errorf(logger, "[DEBUG] Init: failed to create crash directory: %v", e);
      return lib::Errorf("failed to create crash directory: %w", e);
    }

    internal::FatalSetup setup;
    setup.crash_dir = s.crash_dir;
    setup.app_name = s.app_name;
    setup.app_version = s.app_version;
    setup.dir_mode = dirMode(access);
    setup.file_mode = fileMode(access);
    s.build_info = buildInfoText();
    setup.build_info = s.build_info;
    setup.last_gc = lastGCText();
    internal::ArmFatalPath(setup);
    std::set_terminate(onTerminate);

    s.initialized = true;
    logging::Debugf(logger, "[DEBUG] Init: crash handler initialized successfully");
    logging::Debugf(
        logger,
        "[DEBUG] Init: terminate and fatal-signal handlers installed; callers install their own "
        "recovery around main");
    return {};
  } catch (const std::exception& e) {
    return lib::Errorf("failed to initialise crash handler: %s", e.what());
  }
}

std::string HandlePanic(std::exception_ptr fault) {
  Fault f;
  try {
    f = describe(fault);
  } catch (...) {
    f = {"unknown fault", "unknown"};
  }
  return handlePanic(f);
}

std::string DescribeFault(std::exception_ptr fault) {
  try {
    return describe(fault).value;
  } catch (...) {
    return "unknown fault";
  }
}

bool IsInitialized() {
  Locked lock;
  const bool v = state().initialized;
  try {
    logging::Debugf(state().logger.load(), "[DEBUG] IsInitialized: returning isInitialized=%v", v);
  } catch (...) {
  }
  return v;
}

lib::Status CreateReportPackage(const Writer& writer, const std::vector<std::string>& reportIDs) {
  try {
    logging::Logger* logger = state().logger.load();
    logging::Debugf(logger, "[DEBUG] CreateReportPackage: starting package creation, reportIDs=%v",
                    reportIDs);
    Locked lock;
    return createReportPackageLocked(writer, reportIDs, logger);
  } catch (const std::exception& e) {
    return lib::Errorf("failed to create crash report package: %s", e.what());
  }
}

lib::Result<std::vector<CrashReport>> GetCrashReports() {
  try {
    logging::Logger* logger = state().logger.load();
    logging::Debugf(logger, "[DEBUG] GetCrashReports: retrieving crash reports");
    Locked lock;
    State& s = state();
    if (!s.initialized) {
      logging::Errorf(logger, "[DEBUG] GetCrashReports: crash handler not initialized");
      return lib::Error("crash handler not initialized");
    }
    logging::Debugf(logger, "[DEBUG] GetCrashReports: reading crash directory, path=%s", s.crash_dir);
    bool missing = false;
    auto dirs = listReportFolders(s.crash_dir, "GetCrashReports", logger, &missing);
    if (!dirs.ok()) return dirs.error();
    if (missing) {
      logging::Debugf(logger,
                      "[DEBUG] GetCrashReports: crash directory does not exist, returning empty list");
      return std::vector<CrashReport>{};
    }
    std::vector<CrashReport> reports;
    for (const std::string& name : *dirs) {
      const std::string path = joinPath(s.crash_dir, name);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        logging::Errorf(logger, "[DEBUG] GetCrashReports: failed to get info for entry %s: %v", name,
                        lib::SysError("lstat", path, errno));
        continue;
      }
      reports.push_back(
          {name, path, lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local()});
    }
    logging::Debugf(logger, "[DEBUG] GetCrashReports: found %d crash reports", reports.size());
    return reports;
  } catch (const std::exception& e) {
    return lib::Errorf("failed to list crash reports: %s", e.what());
  }
}

lib::Status DeleteAllCrashReports() {
  try {
    logging::Logger* logger = state().logger.load();
    logging::Debugf(logger, "[DEBUG] DeleteAllCrashReports: deleting all crash reports");
    Locked lock;
    return deleteReportsLocked(nullptr, "DeleteAllCrashReports", logger);
  } catch (const std::exception& e) {
    return lib::Errorf("failed to delete crash reports: %s", e.what());
  }
}

lib::Status DeleteCrashReports(const std::vector<std::string>& reportIDs) {
  try {
    logging::Logger* logger = state().logger.load();
    logging::Debugf(logger, "[DEBUG] DeleteCrashReports: deleting crash reports, reportIDs=%v", reportIDs);
    Locked lock;
    return deleteReportsLocked(&reportIDs, "DeleteCrashReports", logger);
  } catch (const std::exception& e) {
    return lib::Errorf("failed to delete crash reports: %s", e.what());
  }
}

}  // namespace kestova::crashhandler
