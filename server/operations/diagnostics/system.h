// What the diagnostics read of the machine and of the server's process
// besides the metrics: the machine's memory ("meminfo") and the process's
// thread count ("self/status"), under a /proc root that tests replace.
//
//   SystemMemoryReader read = [] { return ReadSystemMemory("/proc"); };
//   if (auto m = read(); m.ok()) ... m->usedPercent
//   std::int64_t tasks = ProcessTaskCount("/proc");
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/error.h"

namespace kestova::server::diagnostics {

// Bytes of the machine's memory.
struct SystemMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // what new work can have without swapping
  std::uint64_t used = 0;       // total less available
  std::uint64_t free = 0;       // not used for anything
  double usedPercent = 0;       // used of total, in percent
};

// "MemTotal", "MemAvailable" and "MemFree" of "<root>/meminfo". Errors:
// the file's, "MemTotal not found", "MemAvailable not found".
lib::Result<SystemMemory> ReadSystemMemory(const std::string& proc_root);

using SystemMemoryReader = std::function<lib::Result<SystemMemory>()>;

// "Threads" of "<root>/self/status".
lib::Result<std::int64_t> ReadThreadCount(const std::string& proc_root);

// Bytes of the process's data segment, stack, locked and swapped memory
// ("VmData", "VmStk", "VmLck", "VmSwap" of "<root>/self/status"); a figure
// the file does not show is 0.
struct ProcessMemoryDetail {
  std::uint64_t data = 0;
  std::uint64_t stack = 0;
  std::uint64_t locked = 0;
  std::uint64_t swap = 0;
};
lib::Result<ProcessMemoryDetail> ReadProcessMemoryDetail(const std::string& proc_root);

// The tasks the server process runs now: its threads, at least 1.
std::int64_t ProcessTaskCount(const std::string& proc_root);

}  // namespace kestova::server::diagnostics
