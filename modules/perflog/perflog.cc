/*
 * Appends performance events as JSON lines to a time-stamped file under DataDir/perflog. Open
 * writes a metadata line directly and starts a timer thread; LogMetric then builds an event with
 * current memory and thread figures and queues it in eventBuffer_. The queue goes to disk when it
 * is full, when the timer fires, or on Flush or Close, in each case through writeLocked with mu_
 * held. The free functions at the end forward to one process-wide logger that Init sets at most
 * once, and do nothing while there is none.
 */
#include "perflog/perflog.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crashhandler/crashhandler.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"

namespace kestova::perflog {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A "Key:   123 kB" line of /proc/self/status; -1 when missing.
std::int64_t statusField(const std::string& status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + pos, end - pos);
    // The colon right after the key keeps it from matching a longer name that begins the same way.
    // For "VmRSS:  51200 kB" strtoll skips the blanks, stops at kB and gives 51200.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return std::strtoll(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
    }
    pos = end + 1;
  }
  return -1;
}

// Counts the CPUs this process may run on, so one pinned to 2 of 8 reports 2. The online count is
// only the fallback, and the result is at least 1.
int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// MkdirAll with 0755 for every folder it makes.
lib::Status makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::SysError("mkdir", path, ENOTDIR);
  }
  // Parents come first: for /a/b/c with only /a present, the calls make /a/b and then /a/b/c. The
  // slash > 0 test ends the recursion at the root.
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (lib::Status up = makeDirs(path.substr(0, slash)); !up.ok()) return up;
  }
  // EEXIST is accepted because another process may have made the folder since the stat call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return lib::SysError("mkdir", path, errno);
  return {};
}

void writeMetadata(std::string& out, const lib::Time& now, const lib::Time& start) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("app_start_time");
  w.String(lib::FormatRFC3339Nano(start));
  w.Key("arch");
  w.String(crashhandler::kArchitecture);
  w.Key("compiler");
  w.String(CompilerVersion());
  w.Key("num_cpu");
  w.Int(cpuCount());
  w.Key("os");
  w.String("linux");
  w.Key("timestamp");
  w.String(lib::FormatRFC3339Nano(now));
  w.Key("type");
  w.String("metadata");
  w.EndObject();
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  auto status = lib::ReadFile("/proc/self/status", 1 << 20);
  if (status.ok()) {
    // The field is in kB, so 51200 gives 50. An unreadable file or a missing field leaves the
    // struct's default.
    if (std::int64_t kb = statusField(*status, "VmRSS"); kb > 0) f.MemoryMB = static_cast<double>(kb) * 1024.0 / kMiB;
    if (std::int64_t n = statusField(*status, "Threads"); n > 1) f.Threads = n;
  }
  const struct mallinfo2 mi = mallinfo2();
  f.MemoryAllocMB = static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB;
  return f;
}

std::string_view CompilerVersion() {
#if defined(__VERSION__)
  return __VERSION__;
#else
  return "unknown";
#endif
}

lib::Result<std::unique_ptr<PerfLogger>> PerfLogger::Open(Options opts) {
  if (opts.DataDir.empty()) return lib::Error("DataDir cannot be empty when perflog is enabled");
  const lib::Clock* clock = opts.Clock != nullptr ? opts.Clock : &lib::SystemClock();
  const std::string dir = lib::JoinPath({opts.DataDir, "perflog"});
  if (lib::Status st = makeDirs(dir); !st.ok()) return lib::Errorf("failed to create perflog directory: %w", st.error());
  const lib::Time start = clock->Now();
  const std::string path =
      lib::JoinPath({dir, lib::Sprintf("perflog_%s.jsonl", lib::FormatLayout(start, "2006-01-02_15-04-05"))});
  // The name has whole seconds, so a second Open in the same second and folder gets the same file;
  // O_APPEND then adds to it.
  const int fd = ::open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return lib::Errorf("failed to create perflog file: %w", lib::SysError("open", path, errno));

  std::unique_ptr<PerfLogger> p(new PerfLogger());
  p->clock_ = clock;
  p->dataDir_ = opts.DataDir;
  p->path_ = path;
  p->startTime_ = start;
  p->bufferSize_ = opts.BufferSize > 0 ? opts.BufferSize : 100;
  p->eventBuffer_.reserve(static_cast<std::size_t>(p->bufferSize_));
  p->fd_ = fd;

  std::string meta;
  writeMetadata(meta, clock->Now(), start);
  meta.push_back('\n');
  (void)lib::WriteAll(fd, meta, path);  // the log runs on without its header

  p->interval_ = opts.FlushInterval.count() > 0 ? opts.FlushInterval : std::chrono::seconds(5);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  p->timerCtx_ = ctx;
  p->stopTimer_ = cancel;
  // Started after clock, interval and context are set, since timerLoop reads them at once. The raw
  // pointer stays valid because the destructor joins the thread through Close.
  p->flushTimer_ = std::thread([raw = p.get()] { raw->timerLoop(); });

  const double seconds = std::chrono::duration<double>(p->interval_).count();
  p->LogMetric("perflog", "initialized",
               {{"log_file", path}, {"buffer_size", p->bufferSize_}, {"flush_interval_seconds", seconds}});
  return p;
}

PerfLogger::~PerfLogger() {
  (void)Close();
  std::lock_guard g(mu_);
  if (fd_ >= 0) {  // a failed final write left it open
    ::close(fd_);
    fd_ = -1;
  }
}

void PerfLogger::timerLoop() {
  lib::Time next = clock_->Now().Add(interval_);
  while (clock_->SleepUntil(next, *timerCtx_)) {
    (void)Flush();
    // The next deadline is counted from the end of the flush, so a slow write delays the following
    // one and causes no burst.
    next = clock_->Now().Add(interval_);
  }
}

void PerfLogger::LogMetric(std::string_view category, std::string_view operation, const json::Value::Object& metrics) {
  const lib::Time now = clock_->Now();
  const ProcessFigures f = ReadProcessFigures();
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  w.Key("timestamp");
  w.String(lib::FormatRFC3339Nano(now));
  w.Key("timestamp_unix");
  w.Int(now.UnixMilli());
  w.Key("elapsed_ms");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(startTime_)).count());
  w.Key("event_type");
  w.String("metric");
  w.Key("category");
  w.String(category);
  w.Key("operation");
  w.String(operation);
  w.Key("duration_ms");
  w.Int(0);
  w.Key("success");
  w.Bool(false);
  w.Key("memory_mb");
  w.Double(f.MemoryMB);
  w.Key("memory_alloc_mb");
  w.Double(f.MemoryAllocMB);
  w.Key("num_threads");
  w.Int(f.Threads);
  if (!metrics.empty()) {
    w.Key("metrics");
    w.Write(json::Value(metrics));
  }
  w.EndObject();
  if (!w.status().ok()) return;  // a value JSON cannot carry (a non-finite number)

  std::lock_guard g(mu_);
  eventBuffer_.push_back(std::move(line));
  // With the default of 100, the hundredth event writes the batch on the caller's own thread,
  // fsync included.
  if (static_cast<int>(eventBuffer_.size()) >= bufferSize_) (void)writeLocked();
}

// The caller holds mu_. Events are cleared only after both write and fsync succeed, so a failure
// keeps them for the next call.
lib::Status PerfLogger::writeLocked() {
  if (eventBuffer_.empty()) return {};
  if (fd_ < 0) return lib::Errorf("failed to write event: %w", lib::Error("file already closed"));
  std::string batch;
  for (const std::string& e : eventBuffer_) {
    batch += e;
    batch.push_back('\n');
  }
  if (lib::Status st = lib::WriteAll(fd_, batch, path_); !st.ok()) {
    return lib::Errorf("failed to write event: %w", st.error());
  }
  if (::fsync(fd_) != 0) return lib::Errorf("failed to sync to disk: %w", lib::SysError("fsync", path_, errno));
  eventBuffer_.clear();
  return {};
}

lib::Status PerfLogger::Flush() {
  std::lock_guard g(mu_);
  return writeLocked();
}

lib::Status PerfLogger::Close() {
  // Joined before mu_ is taken: the timer's Flush needs the same lock, so joining while holding it
  // could deadlock.
  if (stopTimer_) {
    stopTimer_();
    if (flushTimer_.joinable()) flushTimer_.join();
  }
  std::lock_guard g(mu_);
  if (fd_ < 0) return {};
  // On failure fd_ stays open, so a later Close can try again.
  if (lib::Status st = writeLocked(); !st.ok()) return st;
  const int fd = fd_;
  // Cleared before close, so the number is not closed twice even if close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return lib::SysError("close", path_, errno);
  return {};
}

namespace {

// The process's logger: set once by Init and kept to the end of the process.
struct Global {
  std::once_flag once;
  std::atomic<PerfLogger*> logger{nullptr};
};

Global& global() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static auto* g = new Global;
  return *g;
}

}  // namespace

lib::Status Init(std::string_view dataDir, bool enabled, int bufferSize, lib::Duration flushInterval,
                 const lib::Clock* clock) {
  lib::Status result;
  // The one run is used up even when disabled or when Open fails; later calls do nothing and
  // return an ok status.
  std::call_once(global().once, [&] {
    if (!enabled) return;  // the disabled logger
    auto p = PerfLogger::Open({std::string(dataDir), bufferSize, flushInterval, clock});
    if (!p.ok()) {
      result = p.status();
      return;
    }
    // Ownership is given up, so no destructor runs at exit: events still queued then are lost
    // unless Flush or Close was called.
    global().logger.store(p->release());
  });
  return result;
}

// Stays true after Close, since the pointer is not reset.
bool IsEnabled() { return global().logger.load() != nullptr; }

void LogMetric(std::string_view category, std::string_view operation, const json::Value::Object& metrics) {
  if (PerfLogger* p = global().logger.load()) p->LogMetric(category, operation, metrics);
}

lib::Status Flush() {
  if (PerfLogger* p = global().logger.load()) return p->Flush();
  return {};
}

lib::Status Close() {
  if (PerfLogger* p = global().logger.load()) return p->Close();
  return {};
}

}  // namespace kestova::perflog
