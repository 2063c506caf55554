#include "logging/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::logging {

namespace {

constexpr int kDefaultRetentionDays = 30;
constexpr auto kRotationPeriod = std::chrono::seconds(60);
constexpr auto kCounterCleanupPeriod = std::chrono::minutes(5);
constexpr auto kCounterWindow = std::chrono::hours(1);

// Rotation and clean-up failures go to standard error only: logging them
// through the logger could recurse into the very file that failed.
void ReportToStderr(const std::string& text) { (void)StderrWriter()->Write(text); }

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "application.log" -> "application" + ".log"; "server" -> "server" + "".
void SplitExtension(const std::string& name, std::string& base, std::string& ext) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    base = name;
    ext.clear();
  } else {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
}

bool SameLocalDay(const lib::Time& a, const lib::Time& b) {
  lib::Time::Civil ca = a.Local().civil();
  lib::Time::Civil cb = b.Local().civil();
  return ca.year == cb.year && ca.year_day == cb.year_day;
}

// Opens `path` for appending, creating it with `mode` when missing. The mode
// is set again after creation so that the umask cannot narrow it.
lib::Result<int> OpenAppend(const std::string& path, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return lib::SysError("open", path, errno);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Removed between the two calls: create it after all.
    if (errno == ENOENT || errno == EINTR) continue;
    return lib::SysError("open", path, errno);
  }
}

// Creates `path` and its missing parents with `mode` (set after creation,
// past the umask).
lib::Status MakeDirs(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::SysError("mkdir", path, ENOTDIR);
  }
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      (void)::chmod(prefix.c_str(), mode);
      continue;
    }
    int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      e = ENOTDIR;
    }
    return lib::SysError("mkdir", prefix, e);
  }
  return {};
}

// The open log file. Rotation moves the descriptor to a new file underneath
// the handler chain while other threads write: writes share the lock, moving
// and closing take it alone, so no write ever reaches a closed (and perhaps
// reused) descriptor and no line is lost to a swap.
class LogFile final : public Writer {
 public:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One write(2) per line; the file is opened for appending, so whole lines
  // of concurrent writers do not mix.
  lib::Status Write(std::string_view line) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return lib::Error(lib::Sprintf("write %s: file already closed", path_));
    return lib::WriteAll(fd_, line, path_);
  }

  // Runs `fn` on the descriptor with every writer held off; `fn` may replace it.
  template <class F>
  lib::Status Exclusive(F&& fn) {
    std::unique_lock lock(mu_);
    return fn(fd_);
  }

  lib::Status Close() {
    std::unique_lock lock(mu_);
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    // After EINTR Linux has released the descriptor all the same.
    if (rc != 0 && errno != EINTR) return lib::SysError("close", path_, errno);
    return {};
  }

 private:
  std::shared_mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  std::string path_;
};

struct LogEntry {
  lib::Time timestamp;
  Level level;
};

}  // namespace

namespace internal {

std::vector<Attr> BuildAttrs(std::vector<Arg> args) {
  static const std::string kBadKey = "!BADKEY";
  std::vector<Attr> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size();) {
    Arg& a = args[i];
    switch (a.kind) {
      case Arg::Kind::kAttr:
        out.push_back(std::move(a.attr));
        ++i;
        break;
      case Arg::Kind::kText:
        if (i + 1 < args.size()) {
          Arg& v = args[i + 1];
          // An attribute given as a value is kept whole, under the key.
          AttrValue value = v.kind == Arg::Kind::kAttr ? AttrValue::Group({std::move(v.attr)})
                                                       : std::move(v.value);
          out.push_back(Attr{std::move(a.text), std::move(value)});
          i += 2;
        } else {
          out.push_back(Attr{kBadKey, std::move(a.value)});
          ++i;
        }
        break;
      case Arg::Kind::kValue:
        out.push_back(Attr{kBadKey, std::move(a.value)});
        ++i;
        break;
    }
  }
  return out;
}

}  // namespace internal

struct Logger::Impl {
  const lib::Clock* clock = nullptr;
  std::string logDir;
  std::string logFileName;
  int retentionDays = kDefaultRetentionDays;
  Level level = kInfo;
  bool addSource = false;
  bool fileOutput = false;
  bool consoleOutput = false;
  bool syslogOutput = false;
  WriterPtr consoleWriter;
  std::string syslogNetwork, syslogAddr, syslogTag;
  unsigned dirMode = 0755;
  unsigned fileMode = 0644;

  // Built once; rotation moves the file underneath it, so the chain of a
  // derived logger stays valid too.
  HandlerPtr chain;

  std::mutex mu;                          // the file and rotation
  std::shared_ptr<LogFile> currentFile;   // guarded by mu; none for derived loggers
  lib::Time lastRotation;                 // guarded by mu; when the current file was opened
  bool closed = false;                    // guarded by mu

  mutable std::shared_mutex counterMu;
  std::deque<LogEntry> logEntries;  // guarded by counterMu, in call order

  std::mutex taskMu;
  std::condition_variable taskCv;
  bool stopTasks = false;  // guarded by taskMu
  std::thread tasks;

  lib::Time Now() const { return clock->Now().Local(); }
  std::string CurrentPath() const { return JoinPath(logDir, logFileName); }

  std::string DatedName(const lib::Time& day) const {
    std::string base, ext;
    SplitExtension(logFileName, base, ext);
    return base + "-" + lib::FormatLayout(day.Local(), "2006-01-02") + ext;
  }

  // Requires mu (or no other thread yet).
  lib::Status OpenLogFile() {
    auto fd = OpenAppend(CurrentPath(), fileMode);
    if (!fd.ok()) return lib::Errorf("failed to open log file: %w", fd.error());
    currentFile = std::make_shared<LogFile>(*fd, CurrentPath());
    lastRotation = Now();
    return {};
  }

  void BuildChain() {
    HandlerOptions ho{level, addSource};
    std::vector<HandlerPtr> handlers;
    if (consoleOutput) handlers.push_back(NewConsoleHandler(consoleWriter, ho, true));
    if (fileOutput) handlers.push_back(NewFileHandler(currentFile, ho));
    if (syslogOutput) handlers.push_back(NewSyslogHandler(nullptr, ho));
    if (handlers.empty()) {
      chain = NewDiscardHandler();
    } else if (handlers.size() == 1) {
      chain = handlers.front();
    } else {
      chain = NewMultiHandler(std::move(handlers));
    }
  }

  // Appends the current file's content to the existing dated file and removes
  // the current file. Returns the dated file's descriptor when the content was
  // moved (lines can still go there if a new current file cannot be opened),
  // or -1 when the current file stays as it is.
  int AppendToDated(const std::string& path, const std::string& dated) const {
    int dfd = ::open(dated.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fileMode);
    if (dfd < 0) return -1;
    int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      ::close(dfd);
      return -1;
    }
    bool copied = true;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copied = n == 0;
        break;
      }
      if (!lib::WriteAll(dfd, std::string_view(buf, static_cast<std::size_t>(n)), dated).ok()) {
        copied = false;
        break;
      }
    }
    ::close(rfd);
    // Only a complete copy may replace the current file.
    if (!copied || ::unlink(path.c_str()) != 0) {
      ::close(dfd);
      return -1;
    }
    return dfd;
  }

  // Requires mu. On failure the lines keep going to a file (the current one,
  // or the dated one it became) and lastRotation stays, so the next check
  // tries again.
  lib::Status Rotate(const lib::Time& now) {
    const std::string path = CurrentPath();
    const std::string dated = JoinPath(logDir, DatedName(lastRotation));
    return currentFile->Exclusive([&](int& fd) -> lib::Status {
      int fallback = -1;
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        struct stat dst{};
        if (::stat(dated.c_str(), &dst) != 0) {
          // The open descriptor follows the file to its dated name.
          if (::rename(path.c_str(), dated.c_str()) != 0) {
            int e = errno;
            return lib::Errorf(
                "failed to rotate log file: %w",
                lib::Error(lib::Sprintf("rename %s %s: %s", path, dated, lib::ErrnoText(e))));
          }
        } else {
          fallback = AppendToDated(path, dated);
        }
      }
      auto nfd = OpenAppend(path, fileMode);
      if (!nfd.ok()) {
        if (fallback >= 0) {
          ::close(fd);
          fd = fallback;
        }
        return lib::Errorf("failed to open log file: %w", nfd.error());
      }
      if (fallback >= 0) ::close(fallback);
      int old = fd;
      fd = *nfd;
      lastRotation = now;
      if (::close(old) != 0 && errno != EINTR) {
        return lib::Errorf("failed to close current log file: %w", lib::SysError("close", path, errno));
      }
      return {};
    });
  }

  lib::Status CheckAndRotate() {
    std::lock_guard lock(mu);
    if (closed || !currentFile) return {};
    lib::Time now = Now();
    if (SameLocalDay(lastRotation, now)) return {};
    return Rotate(now);
  }

  lib::Status CleanupOldLogs() const {
    lib::Time cutoff = Now().AddDate(0, 0, -retentionDays);
    DIR* dir = ::opendir(logDir.c_str());
    if (dir == nullptr) {
      return lib::Errorf("failed to read log directory: %w", lib::SysError("open", logDir, errno));
    }
    std::string base, ext;
    SplitExtension(logFileName, base, ext);
    const std::string prefix = base + "-";
    std::vector<std::string> expired;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == logFileName) continue;
      if (name.size() < prefix.size() + ext.size() || !lib::StartsWith(name, prefix) ||
          !lib::EndsWith(name, ext)) {
        continue;
      }
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) continue;
      auto day = lib::ParseDate(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
      if (day.ok() && *day < cutoff) expired.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : expired) {
      if (::unlink(JoinPath(logDir, name).c_str()) != 0) {
        int e = errno;
        ReportToStderr(lib::Sprintf("Warning: failed to remove old log file %s: %v\n", name,
                                    lib::SysError("remove", JoinPath(logDir, name), e)));
      }
    }
    return {};
  }

  void AddLogEntry(Level lv) {
    LogEntry entry{clock->Now(), lv};
    std::unique_lock lock(counterMu);
    logEntries.push_back(entry);
  }

  void CleanupOldEntries() {
    lib::Time cutoff = clock->Now().Add(-kCounterWindow);
    std::unique_lock lock(counterMu);
    std::erase_if(logEntries, [&](const LogEntry& e) { return !(e.timestamp > cutoff); });
  }

  int Count(Level lv) const {
    lib::Time cutoff = clock->Now().Add(-kCounterWindow);
    std::shared_lock lock(counterMu);
    return static_cast<int>(std::count_if(logEntries.begin(), logEntries.end(), [&](const LogEntry& e) {
      return e.level == lv && e.timestamp > cutoff;
    }));
  }

  void RotationTick() {
    {
      std::lock_guard lock(mu);
      if (closed || !currentFile || SameLocalDay(lastRotation, Now())) return;
    }
    if (auto st = CheckAndRotate(); !st.ok()) {
      ReportToStderr(lib::Sprintf("Error rotating log: %v\n", st));
    }
    if (auto st = CleanupOldLogs(); !st.ok()) {
      ReportToStderr(lib::Sprintf("Error cleaning up old logs: %v\n", st));
    }
  }

  // The rotation check every minute (with file output) and the counter
  // clean-up every five minutes, until Close.
  void RunTasks() {
    using SteadyClock = std::chrono::steady_clock;
    auto nextRotation = SteadyClock::now() + kRotationPeriod;
    auto nextCleanup = SteadyClock::now() + kCounterCleanupPeriod;
    std::unique_lock lock(taskMu);
    while (!stopTasks) {
      auto wake = fileOutput ? std::min(nextRotation, nextCleanup) : nextCleanup;
      if (taskCv.wait_until(lock, wake, [&] { return stopTasks; })) break;
      lock.unlock();
      auto t = SteadyClock::now();
      if (fileOutput && t >= nextRotation) {
        RotationTick();
        nextRotation = t + kRotationPeriod;
      }
      if (t >= nextCleanup) {
        CleanupOldEntries();
        nextCleanup = t + kCounterCleanupPeriod;
      }
      lock.lock();
    }
  }

  void StartTasks() {
    tasks = std::thread([this] { RunTasks(); });
  }

  lib::Status Close() {
    {
      std::lock_guard lock(taskMu);
      stopTasks = true;
    }
    taskCv.notify_all();
    if (tasks.joinable()) {
      if (tasks.get_id() == std::this_thread::get_id()) {
        tasks.detach();
      } else {
        tasks.join();
      }
    }
    std::lock_guard lock(mu);
    closed = true;
    if (!currentFile) return {};
    std::shared_ptr<LogFile> file = std::move(currentFile);
    return file->Close();
  }
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Logger::~Logger() { (void)Close(); }

lib::Result<std::unique_ptr<Logger>> Logger::New(LoggerOptions opts) {
  if (!opts.FileOutput && !opts.ConsoleOutput && !opts.SyslogOutput) opts.FileOutput = true;
  if (opts.FileOutput && opts.DataDir.empty()) {
    return lib::Error("DataDir cannot be empty when FileOutput is enabled");
  }
  if (opts.LogFileName.empty()) return lib::Error("LogFileName cannot be empty");

  auto impl = std::make_unique<Impl>();
  impl->clock = opts.Clock != nullptr ? opts.Clock : &lib::SystemClock();
  impl->logDir = opts.DataDir.empty() ? std::string() : JoinPath(opts.DataDir, "logs");
  impl->logFileName = opts.LogFileName;
  impl->retentionDays = opts.RetentionDays > 0 ? opts.RetentionDays : kDefaultRetentionDays;
  impl->level = opts.Level;
  impl->addSource = opts.AddSource;
  impl->fileOutput = opts.FileOutput;
  impl->consoleOutput = opts.ConsoleOutput;
  impl->syslogOutput = opts.SyslogOutput;
  impl->consoleWriter = opts.ConsoleWriter ? opts.ConsoleWriter : StdoutWriter();
  impl->syslogNetwork = opts.SyslogNetwork;
  impl->syslogAddr = opts.SyslogAddr;
  impl->syslogTag = opts.SyslogTag;
  if (impl->syslogTag.empty() && opts.SyslogOutput) {
    std::string ext;
    SplitExtension(opts.LogFileName, impl->syslogTag, ext);
  }
  impl->dirMode = opts.DirMode;
  impl->fileMode = opts.FileMode;

  if (impl->fileOutput) {
    if (auto st = MakeDirs(impl->logDir, impl->dirMode); !st.ok()) {
      return lib::Errorf("failed to create log directory: %w", st.error());
    }
    if (auto st = impl->OpenLogFile(); !st.ok()) return st.error();
    if (auto st = impl->CleanupOldLogs(); !st.ok()) {
      ReportToStderr(lib::Sprintf("Warning: failed to cleanup old logs: %v\n", st));
    }
  }
  if (impl->syslogOutput) {
    return lib::Errorf("failed to initialize syslog: %w",
                       lib::Error("syslog is not supported on Linux"));
  }

  impl->BuildChain();
  impl->StartTasks();
  return std::unique_ptr<Logger>(new Logger(std::move(impl)));
}

bool Logger::Enabled(Level level) const { return impl_->chain->Enabled(level); }

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs,
                 const SourceLocation& loc) {
  const HandlerPtr& chain = impl_->chain;
  if (!chain->Enabled(level)) return;
  Record r;
  r.time = impl_->Now();
  r.level = level;
  r.message = std::move(message);
  r.attrs = std::move(attrs);
  r.source = loc;
  r.has_source = true;
  // A logging call never fails; a lost line is not the caller's concern.
  (void)chain->Handle(r);
}

std::unique_ptr<Logger> Logger::WithAttrs(std::vector<Attr> attrs) const {
  auto d = std::make_unique<Impl>();
  d->clock = impl_->clock;
  d->logDir = impl_->logDir;
  d->logFileName = impl_->logFileName;
  d->retentionDays = impl_->retentionDays;
  d->level = impl_->level;
  d->dirMode = impl_->dirMode;
  d->fileMode = impl_->fileMode;
  {
    std::lock_guard lock(impl_->mu);
    d->lastRotation = impl_->lastRotation;
  }
  // The file stays the parent's: the derived logger writes through the
  // parent's chain but never rotates or closes it.
  d->chain = impl_->chain->WithAttrs(std::move(attrs));
  return std::unique_ptr<Logger>(new Logger(std::move(d)));
}

HandlerPtr Logger::handler() const { return impl_->chain; }

lib::Status Logger::Close() { return impl_->Close(); }

int Logger::GetErrorCount() const { return impl_->Count(kError); }
int Logger::GetWarningCount() const { return impl_->Count(kWarn); }

lib::Status Logger::CheckAndRotate() { return impl_->CheckAndRotate(); }
lib::Status Logger::CleanupOldLogs() { return impl_->CleanupOldLogs(); }
void Logger::CleanupOldEntries() { impl_->CleanupOldEntries(); }

const std::string& Logger::log_dir() const { return impl_->logDir; }

void Logger::AddLogEntry(Level level) { impl_->AddLogEntry(level); }

}  // namespace kestova::logging
