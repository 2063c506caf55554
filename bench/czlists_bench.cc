// The Czech invalid-document lists at the ministry's size: the rebuild of a
// list of 2 million numbers from its ZIP (time; the resident memory at its
// start and the peak during the rebuilds, in MiB, mapped list pages included) and exact look-ups per second
// over it (half of them hits).
//   ./build/bench/czlists_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/peak_rss.h"
#include "server/checks/czlists/czlists.h"
#include "zipfile/testing/zip_maker.h"

namespace {

using namespace kestova::server;

constexpr int kNumbers = 2'000'000;

std::string Number(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%c%06d", 'A' + i % 26, 'A' + (i / 26) % 26, i);
  return buf;
}

using kestova::bench::PeakRSSMiB;
using kestova::bench::ResetPeakRSS;

// A folder with "list.zip": a header and kNumbers rows, written in pieces.
struct Fixture {
  std::string dir;
  std::string zip;

  Fixture() {
    char tmpl[] = "/tmp/czlists-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    zip = dir + "/list.zip";
    std::string csv = "Číslo dokladu;Platnost;Poznámka\n";
    csv.reserve(std::size_t{kNumbers} * 24);
    for (int i = 0; i < kNumbers; ++i) csv += Number(i) + (i % 2 ? ";N;x\n" : ";O;y\n");
    kestova::zipfile_testing::WriteZip(zip, {{"OP.csv", csv}});
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Rebuild2M(benchmark::State& state) {
  Fixture& f = Shared();
  czlists::StoplistParser parser(f.dir, {.DbWait = std::chrono::seconds(5)});
  ResetPeakRSS();
  const double before = PeakRSSMiB();
  for (auto _ : state) {
    auto st = parser.ParseAndIndexIDCards(f.zip);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["rows"] = kNumbers;
  state.counters["rss_at_start_MiB"] = before;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(czlists::DatabasePath(f.dir, czlists::List::kIDCards))) /
      (1024.0 * 1024.0);
}
BENCHMARK(BM_Rebuild2M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LookUp(benchmark::State& state) {
  Fixture& f = Shared();
  static bool built = [&] {
    return czlists::StoplistParser(f.dir, {}).ParseAndIndexIDCards(f.zip).ok();
  }();
  auto checker = czlists::NewStoplistChecker(f.dir);
  if (!built || !checker.ok()) {
    state.SkipWithError("no list");
    return;
  }
  std::mt19937 rng(state.thread_index());
  std::vector<std::string> asked;
  for (int i = 0; i < 4096; ++i) {
    int n = static_cast<int>(rng() % kNumbers);
    asked.push_back(i % 2 ? Number(n) : Number(n) + "Z");  // hits and misses
  }
  std::size_t i = 0;
  int found = 0;
  for (auto _ : state) {
    auto r = (*checker)->CheckIDCard(asked[i++ & 4095]);
    found += r.ok() && r->Found;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookUp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
