// The desktop program's performance log: metric records as JSON lines in
// <data folder>/perflog/perflog_<YYYY-MM-DD_HH-MM-SS>.jsonl, for finding
// slow spots.
//
//   if (auto st = perflog::Init(dataDir, /*enabled=*/true, 100, std::chrono::seconds(5)); !st.ok()) ...
//   perflog::LogMetric("export", "file_written", {{"bytes", 1234}});
//   ...
//   if (auto st = perflog::Close(); !st.ok()) ...
//
// The file's first line is the metadata record; every further line is one
// metric. Records are buffered in memory and written in batches: when the
// buffer holds `bufferSize` records, on every tick of the flush timer (a
// thread of its own) and at Close. Each batch is forced to disk once. A
// failed write keeps the batch for the next attempt.
//
// The module functions work on one logger per process; PerfLogger itself
// may be made more than once (tests).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"

namespace kestova::perflog {

struct Options {
  std::string DataDir;
  int BufferSize = 100;                            // 0 or less: 100
  lib::Duration FlushInterval = std::chrono::seconds(5);  // 0 or less: 5 s
  const lib::Clock* Clock = nullptr;               // null: the system clock
};

// The figures of the process that each record carries.
struct ProcessFigures {
  double MemoryMB = 0;       // VmRSS of /proc/self/status, in MiB
  double MemoryAllocMB = 0;  // mallinfo2's uordblks plus hblkhd, in MiB
  std::int64_t Threads = 1;  // Threads of /proc/self/status, at least 1
};
ProcessFigures ReadProcessFigures();

// The tool chain's version text, such as "12.2.0".
std::string_view CompilerVersion();

class PerfLogger {
 public:
  // Creates the folder and the file, writes the metadata line, starts the
  // timer and records the "initialized" metric.
  static lib::Result<std::unique_ptr<PerfLogger>> Open(Options opts);
  ~PerfLogger();  // Close when not yet closed
  PerfLogger(const PerfLogger&) = delete;
  PerfLogger& operator=(const PerfLogger&) = delete;

  void LogMetric(std::string_view category, std::string_view operation, const json::Value::Object& metrics);
  lib::Status Flush();
  // Stops the timer, writes what is buffered and closes the file. A failed
  // write is returned and leaves the file open.
  lib::Status Close();

  const std::string& FilePath() const { return path_; }

 private:
  PerfLogger() = default;
  lib::Status writeLocked();  // mu_ held
  void timerLoop();

  const lib::Clock* clock_ = nullptr;
  std::string dataDir_;
  std::string path_;
  lib::Time startTime_;
  int bufferSize_ = 100;
  lib::Duration interval_{};

  std::mutex mu_;
  int fd_ = -1;                 // guarded by mu_
  std::vector<std::string> eventBuffer_;  // guarded by mu_; each record's JSON text

  lib::ContextPtr timerCtx_;
  lib::CancelFunc stopTimer_;
  std::thread flushTimer_;
};

// Sets up the process's logger once; later calls do nothing. With `enabled`
// false a disabled logger is installed and nothing is created.
lib::Status Init(std::string_view dataDir, bool enabled, int bufferSize, lib::Duration flushInterval,
                 const lib::Clock* clock = nullptr);
bool IsEnabled();
// Records one metric; does nothing when performance logging is off.
void LogMetric(std::string_view category, std::string_view operation, const json::Value::Object& metrics = {});
lib::Status Flush();
// Does nothing when performance logging is off.
lib::Status Close();

}  // namespace kestova::perflog
