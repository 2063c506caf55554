// The figures of the machine and of the server's own process as Linux shows
// them under /proc, read from a root folder that tests replace by a tree of
// their own, and the heap figures of glibc's allocator.
//
//   metrics::ProcReader reader("/proc", lib::SystemClock());
//   auto machine = reader.MachineCPUPercent();     // since the previous reading
//   if (auto self = reader.OpenSelf()) {
//     auto cpu = self->CPUPercent();               // lifetime average, one processor = 100
//     auto mem = self->Memory();                   // resident and virtual size
//   }
//   metrics::HeapFigures heap = metrics::ReadHeapFigures();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::server::metrics {

// CPU seconds a process has spent.
struct CPUTimes {
  double user = 0;
  double system = 0;
};

// Bytes of a process's memory.
struct ProcessMemory {
  std::uint64_t rss = 0;  // resident set
  std::uint64_t vms = 0;  // virtual size
};

// One process, "<root>/self" (the reader's own process).
class ProcessHandle {
 public:
  ProcessHandle(std::string root, const lib::Clock& clock) : root_(std::move(root)), clock_(&clock) {}

  // User and kernel CPU seconds since the process started ("stat").
  lib::Result<CPUTimes> Times() const;
  // The CPU time since the process started divided by the wall-clock time
  // since then, times 100 (a process that keeps two processors busy gives
  // 200). 0 while no time has passed.
  lib::Result<double> CPUPercent() const;
  // Resident and virtual size ("statm").
  lib::Result<ProcessMemory> Memory() const;

 private:
  std::string root_;  // "<root>"; the process lies in "<root>/self"
  const lib::Clock* clock_;
};

// The machine's CPU reading keeps the busy and total times of the previous
// reading; the caller serialises its calls.
class ProcReader {
 public:
  ProcReader(std::string root, const lib::Clock& clock) : root_(std::move(root)), clock_(&clock) {}

  // Percent of all processors together that were busy since the previous
  // reading (the first reading gives 0 and only sets the mark).
  lib::Result<double> MachineCPUPercent();
  // The reader's own process; nothing when "<root>/self/stat" cannot be read.
  std::optional<ProcessHandle> OpenSelf() const;
  // The logical processors ("cpuN" lines of "<root>/stat"), at least 1.
  int LogicalProcessors() const;

 private:
  std::string root_;
  const lib::Clock* clock_;
  std::optional<std::uint64_t> busy_, total_;  // the previous reading, in ticks
};

// The allocator's figures in bytes; what it does not offer stays 0.
struct HeapFigures {
  std::uint64_t sys = 0;           // all memory obtained from the system
  std::uint64_t heapAlloc = 0;     // live allocations
  std::uint64_t heapInuse = 0;     // heap in chunks that are in use
  std::uint64_t heapIdle = 0;      // free chunks kept in the heap
  std::uint64_t heapReleased = 0;  // idle heap returned to the system
  std::uint64_t stackInuse = 0;
  std::uint64_t stackSys = 0;
  std::uint64_t heapSys = 0;  // heap obtained from the system
  std::uint64_t mspanInuse = 0;
  std::uint64_t mspanSys = 0;
  std::uint64_t mcacheInuse = 0;
  std::uint64_t mcacheSys = 0;
  std::uint64_t gcSys = 0;
  std::uint64_t otherSys = 0;
};

// glibc's mallinfo2: the main arena plus the mapped chunks.
HeapFigures ReadHeapFigures();

}  // namespace kestova::server::metrics
