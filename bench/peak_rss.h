// The process's resident-memory high-water mark, for the benchmarks that
// report the memory of a run (Linux only).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestova::bench {

// The resident-memory high-water mark of the process (VmHWM), in MiB.
inline double PeakRSSMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // kB
  }
  return 0;
}

// Lowers the high-water mark to the memory resident now (Linux 4.0 and later).
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kestova::bench
