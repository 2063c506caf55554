// The EU sanctions list at its real size (about 5,000 entries with their
// aliases): the rebuild of the index from the XML file (time; the resident
// memory at its start and the peak during the rebuilds, in MiB, mapped
// pages included) and look-ups of the transaction engine (target: under
// 1 ms per name), by full name and surname, by document, and a miss.
//   ./build/bench/sanctions_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peak_rss.h"
#include "lib/fs.h"
#include "server/checks/sanctions/sanctions.h"
#include "server/checks/sanctions/testing/list_maker.h"

namespace {

using namespace kestova::server;

constexpr int kPersons = 4600;  // and 460 enterprises: about 5,000 entries

using kestova::bench::PeakRSSMiB;
using kestova::bench::ResetPeakRSS;

struct Fixture {
  std::string dir;
  std::string xml;
  std::uint64_t xml_bytes = 0;

  Fixture() {
    char tmpl[] = "/tmp/sanctions-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    xml = dir + "/list.xml";
    const std::string text = sanctions_testing::GeneratedList(kPersons);
    xml_bytes = text.size();
    if (!kestova::lib::WriteFileAtomic(xml, text, 0644).ok()) std::abort();
    if (!sanctions::Downloader(dir, nullptr).ParseAndIndex(xml).ok()) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Rebuild(benchmark::State& state) {
  Fixture& f = Shared();
  sanctions::Downloader dl(f.dir, nullptr);
  ResetPeakRSS();
  const double before = PeakRSSMiB();
  for (auto _ : state) {
    auto st = dl.ParseAndIndex(f.xml);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["persons"] = kPersons;
  state.counters["xml_MiB"] = static_cast<double>(f.xml_bytes) / (1024.0 * 1024.0);
  state.counters["rss_at_start_MiB"] = before;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(sanctions::DatabasePath(f.dir))) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void Lookup(benchmark::State& state, bool byDocument, bool hit) {
  Fixture& f = Shared();
  auto checker = sanctions::NewSanctionsChecker(f.dir);
  if (!checker.ok()) {
    state.SkipWithError(checker.error().message().c_str());
    return;
  }
  int i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const int n = (i++ * 7919) % kPersons;
    SanctionsQuery q;
    if (byDocument) {
      q.DocumentNumber = hit ? "P" + std::to_string(n) : "Q" + std::to_string(n);
    } else {
      q.FirstName = hit ? "Person" + std::to_string(n) : "Nobody";
      q.LastName = hit ? "Surname" + std::to_string(n) : "Unknown" + std::to_string(n);
    }
    auto r = (*checker)->Check(q);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    found += r->Matches.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches_per_check"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}

void BM_LookupByName(benchmark::State& state) { Lookup(state, false, true); }
void BM_LookupByDocument(benchmark::State& state) { Lookup(state, true, true); }
void BM_LookupMiss(benchmark::State& state) { Lookup(state, false, false); }
BENCHMARK(BM_LookupByName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
