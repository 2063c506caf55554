// LogMetric calls per second with the program's buffer of 100 records: the
// calling thread writes (and syncs) the file only on every 100th call.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "perflog/perflog.h"

namespace {

using namespace kestova;

std::string TempFolder() {
  char tmpl[] = "/tmp/perflog_bench_XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir != nullptr ? dir : "/tmp";
}

void BM_LogMetric(benchmark::State& state) {
  const std::string dir = TempFolder();
  auto logger = perflog::PerfLogger::Open({dir, 100, std::chrono::hours(1), nullptr});
  if (!logger.ok()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const json::Value::Object metrics = {{"bytes", 1234}, {"view", "result"}};
  for (auto _ : state) (*logger)->LogMetric("bench", "call", metrics);
  state.SetItemsProcessed(state.iterations());
  (void)(*logger)->Close();
  const std::string path = (*logger)->FilePath();
  struct stat st {};
  ::stat(path.c_str(), &st);
  state.counters["file_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(st.st_size) / static_cast<double>(state.iterations()));
  ::unlink(path.c_str());
  ::rmdir((dir + "/perflog").c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_LogMetric);

// The figures each record reads (/proc/self/status and the allocator).
void BM_ReadProcessFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(perflog::ReadProcessFigures());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadProcessFigures);

}  // namespace

BENCHMARK_MAIN();
