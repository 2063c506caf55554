// The fatal-signal path and the small system helpers both crash paths use.
//
// A fatal signal may arrive in the middle of malloc or while any lock is
// held, so this path allocates nothing and takes no lock: everything it
// needs (paths, names, the build block, the zone offsets for local time) is
// copied into static storage by ArmFatalPath while the program is healthy,
// and the files are written with open/write/close only. The one exception is
// the unwinder: backtrace() is loaded at start-up so that its first call in
// the handler does not need the dynamic loader, which is the established way
// to take a stack trace from a signal handler.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "crashhandler/internal.h"
#include "lib/time.h"

extern char** environ;

namespace kestova::crashhandler::internal {

void FdOut::Put(std::string_view s) {
  while (!s.empty()) {
    if (len_ == cap_ && !Flush()) return;
    const std::size_t room = cap_ - len_;
    const std::size_t k = s.size() < room ? s.size() : room;
    memcpy(buf_ + len_, s.data(), k);
    len_ += k;
    s.remove_prefix(k);
  }
}

bool FdOut::Flush() {
  if (err_ != 0) {
    len_ = 0;
    return false;
  }
  if (len_ > 0) {
    err_ = WriteAll(fd_, buf_, len_);
    len_ = 0;
  }
  return err_ == 0;
}

int WriteAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// mkdir that gives the new folder exactly `mode`, whatever the umask.
int makeDir(const char* path, mode_t mode) {
  if (mkdir(path, mode) != 0) return errno;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    fchmod(fd, mode);
    close(fd);
  }
  return 0;
}

}  // namespace

int MakeDirs(const char* path, mode_t mode) {
  int err = makeDir(path, mode);
  if (err != ENOENT) return err == EEXIST ? 0 : err;
  char buf[PATH_MAX];
  const std::size_t len = strnlen(path, sizeof buf);
  if (len == 0 || len >= sizeof buf) return ENAMETOOLONG;
  memcpy(buf, path, len + 1);
  for (std::size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
      err = errno;
      buf[i] = '/';
      return err;
    }
    buf[i] = '/';
  }
  err = makeDir(path, mode);
  return err == EEXIST ? 0 : err;
}

int OpenCrashFolder(const char* crash_dir, const char* id, mode_t crash_dir_mode, mode_t mode,
                    int* err) {
  int e = MakeDirs(crash_dir, crash_dir_mode);
  if (e != 0) {
    *err = e;
    return -1;
  }
  const int crash_fd = open(crash_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (crash_fd < 0) {
    *err = errno;
    return -1;
  }
  const bool created = mkdirat(crash_fd, id, mode) == 0;
  if (!created && errno != EEXIST) {
    *err = errno;
    close(crash_fd);
    return -1;
  }
  const int fd = openat(crash_fd, id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  e = errno;
  close(crash_fd);
  if (fd < 0) {
    *err = e;
    return -1;
  }
  if (created) fchmod(fd, mode);
  return fd;
}

int CreateCrashFile(int dir_fd, const char* name, mode_t mode, int* err) {
  const int fd = openat(dir_fd, name,
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  fchmod(fd, mode);
  return fd;
}

std::uint64_t ThreadCount() {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[1024];
  std::size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf - 1) break;
  }
  close(fd);
  const std::string_view stat(buf, len);
  // The command name may hold blanks and parentheses; fields are counted
  // after its closing parenthesis, which is field 2. num_threads is field 20.
  std::size_t pos = stat.rfind(')');
  if (pos == std::string_view::npos) return 1;
  int field = 2;
  ++pos;
  while (pos < stat.size() && field < 20) {
    if (stat[pos] == ' ') ++field;
    ++pos;
  }
  std::uint64_t v = 0;
  while (pos < stat.size() && stat[pos] >= '0' && stat[pos] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(stat[pos] - '0');
    ++pos;
  }
  return v < 1 ? 1 : v;
}

std::uint64_t CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<std::uint64_t>(n);
}

void HostName(FixedText<256>& out) {
  struct utsname u;
  if (uname(&u) == 0) out.Put(std::string_view(u.nodename, strnlen(u.nodename, sizeof u.nodename)));
}

std::size_t ReadCommandLine(char* buf, std::size_t cap) {
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t len = 0;
  while (len < cap) {
    const ssize_t n = read(fd, buf + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  close(fd);
  return len;
}

Stamp StampFromUnix(std::int64_t sec, int millis, int offset_seconds) {
  const std::int64_t local = sec + offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  lib::CivilFromDays(days, y, m, d);
  Stamp s;
  s.year = static_cast<int>(y);
  s.month = static_cast<int>(m);
  s.day = static_cast<int>(d);
  s.hour = static_cast<int>(rem / 3600);
  s.minute = static_cast<int>(rem / 60 % 60);
  s.second = static_cast<int>(rem % 60);
  s.millis = millis;
  return s;
}

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxZoneChanges = 64;
constexpr std::size_t kAltStackSize = 256 * 1024;

// Everything the handler reads. Written by ArmFatalPath while `g_armed` is
// false, read by the handler only when it is true.
struct Prepared {
  FixedText<PATH_MAX> crash_dir;
  FixedText<1024> app_name;
  FixedText<256> app_version;
  mode_t dir_mode = 0700;
  mode_t file_mode = 0600;
  FixedText<16384> build_info;
  FixedText<64> last_gc;
  // Local-time offsets: zone_offset[i] applies from zone_from[i] on.
  std::int64_t zone_from[kMaxZoneChanges];
  int zone_offset[kMaxZoneChanges];
  int zone_count = 0;
};

Prepared g_prep;
std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_owner{0};
alignas(16) char g_alt_stack[kAltStackSize];
char g_write_buf[256 * 1024];
char g_cmdline[64 * 1024];

int offsetAt(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// localtime_r may lock and read zone files, so the offsets of the next ten
// years are found now: the offset is sampled daily and each change is
// narrowed down to its second.
void buildZoneTable(time_t now) {
  Prepared& p = g_prep;
  const time_t start = now - 2 * 86400;
  p.zone_from[0] = INT64_MIN;
  p.zone_offset[0] = offsetAt(start);
  p.zone_count = 1;
  time_t prev = start;
  int prev_off = p.zone_offset[0];
  for (int day = 1; day <= 3660 && p.zone_count < kMaxZoneChanges; ++day) {
    const time_t t = start + static_cast<time_t>(day) * 86400;
    const int off = offsetAt(t);
    if (off != prev_off) {
      time_t lo = prev, hi = t;
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        if (offsetAt(mid) == prev_off) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      p.zone_from[p.zone_count] = hi;
      p.zone_offset[p.zone_count] = offsetAt(hi);
      prev_off = p.zone_offset[p.zone_count];
      ++p.zone_count;
    }
    prev = t;
  }
}

int zoneOffsetFor(std::int64_t sec) {
  const Prepared& p = g_prep;
  int off = p.zone_offset[0];
  for (int i = 1; i < p.zone_count; ++i) {
    if (sec < p.zone_from[i]) break;
    off = p.zone_offset[i];
  }
  return off;
}

pid_t currentThreadID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct SignalInfo {
  int sig;
  std::string_view name;
  std::string_view text;
};

constexpr SignalInfo kSignalInfo[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
};

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (!ClaimFatalPath()) {
    // Another thread is writing the crash folder and will end the process.
    for (;;) pause();
  }
  // A handler stuck on a damaged process must not keep it alive forever.
  alarm(10);
  FixedText<256> value;
  value.Put("signal ");
  std::string_view name = "unknown", text = "fatal signal";
  for (const auto& s : kSignalInfo) {
    if (s.sig == sig) {
      name = s.name;
      text = s.text;
    }
  }
  value.Put(name);
  value.Put(" (");
  PutInt(value, sig);
  value.Put("): ");
  value.Put(text);
  if (sig != SIGABRT && info != nullptr) {
    value.Put(" at address ");
    PutHex(value, reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  WriteFatalCrash(value.view());
  _exit(1);
}

void writeStderr(std::string_view a, std::string_view b = {}) {
  WriteAll(2, a.data(), a.size());
  if (!b.empty()) WriteAll(2, b.data(), b.size());
}

// Writes one file of the crash folder through `build(FdOut&)`.
template <class Build>
void writeFatalFile(int dir_fd, const char* name, Build build) {
  int err = 0;
  const int fd = CreateCrashFile(dir_fd, name, g_prep.file_mode, &err);
  if (fd < 0) return;
  FdOut out(fd, g_write_buf, sizeof g_write_buf);
  build(out);
  out.Flush();
  close(fd);
}

}  // namespace

bool ClaimFatalPath() {
  const pid_t self = currentThreadID();
  pid_t expected = 0;
  if (g_owner.compare_exchange_strong(expected, self)) return true;
  // The same thread failing again while it writes (a fault inside the
  // terminate handler) may still write.
  return expected == self;
}

void WriteFatalCrash(std::string_view value) {
  if (!g_armed.load(std::memory_order_acquire)) return;
  const Prepared& p = g_prep;

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const Stamp stamp = StampFromUnix(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000),
                                    zoneOffsetFor(ts.tv_sec));
  const pid_t pid = getpid();
  FixedText<64> id;
  PutCrashID(id, stamp, pid);
  FixedText<PATH_MAX + 64> folder;
  folder.Put(p.crash_dir.view());
  folder.Put("/");
  folder.Put(id.view());

  int err = 0;
  const int dir_fd = OpenCrashFolder(p.crash_dir.c_str(), id.c_str(), p.dir_mode, p.dir_mode, &err);
  if (dir_fd < 0) {
    writeStderr("Failed to create crash directory: ", strerrordesc_np(err));
    writeStderr("\n");
    return;
  }

  writeFatalFile(dir_fd, "crash_info.txt", [&](FdOut& out) {
    BuildCrashInfo(out, p.app_name.view(), p.app_version.view(), stamp, pid, value);
  });
  writeFatalFile(dir_fd, "stack_trace.txt", [&](FdOut& out) {
    void* frames[128];
    const int n = backtrace(frames, 128);
    out.Flush();
    // backtrace_symbols_fd writes straight to the descriptor without allocating.
    backtrace_symbols_fd(frames, n, out.fd());
  });
  writeFatalFile(dir_fd, "system_info.txt", [&](FdOut& out) {
    FixedText<256> host;
    HostName(host);
    BuildSystemInfo(out, host.view(), CpuCount());
  });
  writeFatalFile(dir_fd, "runtime_info.txt", [&](FdOut& out) {
    // The allocator's figures need its lock, which the fault may hold.
    BuildRuntimeInfo(out, MemoryFigures{}, ThreadCount(), p.last_gc.view());
  });
  writeFatalFile(dir_fd, "environment.txt", [&](FdOut& out) {
    const std::size_t n = ReadCommandLine(g_cmdline, sizeof g_cmdline);
    BuildEnvironment(out, p.build_info.view(), environ, std::string_view(g_cmdline, n), nullptr,
                     nullptr);
  });
  close(dir_fd);

  char banner_buf[4096];
  FdOut banner(2, banner_buf, sizeof banner_buf);
  BuildBanner(banner, p.app_name.view(), p.app_version.view(), stamp, id.view(), folder.view());
  banner.Flush();
}

void ArmFatalPath(const FatalSetup& setup) {
  g_armed.store(false, std::memory_order_release);
  Prepared& p = g_prep;
  p.crash_dir = {};
  p.crash_dir.Put(setup.crash_dir);
  p.app_name = {};
  p.app_name.Put(setup.app_name);
  p.app_version = {};
  p.app_version.Put(setup.app_version);
  p.dir_mode = setup.dir_mode;
  p.file_mode = setup.file_mode;
  p.build_info = {};
  p.build_info.Put(setup.build_info);
  p.last_gc = {};
  p.last_gc.Put(setup.last_gc);
  buildZoneTable(time(nullptr));

  void* warm[4];
  backtrace(warm, 4);

  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 &&
      ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size < kAltStackSize)) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    alt.ss_flags = 0;
    sigaltstack(&alt, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

  g_armed.store(true, std::memory_order_release);
}

}  // namespace kestova::crashhandler::internal
