// The French import through the source's own Import (new file, CSV rows
// through the bulk loader, maintenance, swap) of generated gzip CSV files of
// 2,500,000 and 5,000,000 rows: rows per second and the peak resident
// memory of each. Memory is meant to be bounded by the page cache, the
// mapped file and the full-text rebuild, not by the file: the larger
// file's peak should differ from the smaller's by less than 10 %.
//   ./build/bench/address_france_import_bench
//   ./build/bench/address_france_import_bench --scale=0.1   # 250,000 and 500,000 rows
// The generated files (a fixed seed) stay in TMPDIR and are reused.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/peak_rss.h"
#include "lib/context.h"
#include "lib/format.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/sources/france/france.h"

namespace {

namespace fs = std::filesystem;
using namespace kestova::addressdb;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeed = 0x4b6573746f7661;
double g_scale = 1.0;

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "address_france_import_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr const char* kStreets[] = {"Rue de la République", "Avenue Jean Jaurès", "Rue Victor Hugo", "Place de l'Église",
                                    "Chemin des Vignes",    "Rue du Moulin",       "Allée des Tilleuls"};
constexpr const char* kTowns[] = {"Paris", "Lyon", "Marseille", "Toulouse", "Nantes", "Lille", "Ajaccio", "Saint-Denis"};
constexpr const char* kDepartments[] = {"75", "69", "13", "31", "44", "59", "2A", "97"};
constexpr const char* kReps[] = {"", "", "", "", "bis", "ter"};

// A BAN-shaped file of `rows` rows; kept and reused.
std::string Generate(std::int64_t rows) {
  const std::string path = TempDir() + "/kestova-ban-" + std::to_string(rows) + ".csv.gz";
  if (fs::exists(path)) return path;
  const std::string part = path + ".part";
  gzFile gz = gzopen(part.c_str(), "wb6");
  if (gz == nullptr) Fail("create " + part);
  gzputs(gz, "id;id_fantoir;numero;rep;nom_voie;code_postal;code_insee;nom_afnor;nom_commune;x;y;lon;lat\n");
  std::mt19937_64 rnd(kSeed);
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::uint64_t r = rnd();
    const std::size_t town = r % std::size(kTowns);
    const std::string dep = kDepartments[town];
    const std::string street = std::string(kStreets[(r >> 8) % std::size(kStreets)]) + " " + std::to_string((r >> 16) % 5000);
    const std::string line = kestova::lib::Sprintf(
        "%s%05d_%d;%s_x;%d;%s;%s;%s%03d;%s%03d;%s;%s;652000.1;6862000.2;2.35;48.85\n", dep, (r >> 24) % 1000, i, dep,
        1 + (r >> 32) % 300, kReps[(r >> 40) % std::size(kReps)], street, dep, (r >> 44) % 100, dep,
        (r >> 48) % 1000, street, kTowns[town]);
    if (gzputs(gz, line.c_str()) < 0) Fail("write " + part);
  }
  if (gzclose(gz) != Z_OK) Fail("close " + part);
  fs::rename(part, path);
  return path;
}

void BM_FranceImport(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(static_cast<double>(state.range(0)) * g_scale);
  const std::string file = Generate(rows);
  const std::string dir = TempDir() + "/kestova-france-bench-" + std::to_string(rows);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto src = france::New();
    if (auto st = src->InitDB(dir); !st.ok()) Fail("init: " + st.message());
    if (auto st = SetMetadata(*src->GetDB(), kMetaDownloadedFile, file); !st.ok()) Fail("metadata: " + st.message());
    kestova::bench::ResetPeakRSS();
    const double before = kestova::bench::PeakRSSMiB();
    state.ResumeTiming();
    const Clock::time_point t0 = Clock::now();
    if (auto st = src->Import(kestova::lib::Background(), nullptr); !st.ok()) Fail("import: " + st.message());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
    state.counters["peak_rss_MiB"] = kestova::bench::PeakRSSMiB();
    state.counters["rss_at_start_MiB"] = before;
    (void)src->CloseDB();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FranceImport)->Arg(2'500'000)->Arg(5'000'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--scale=", 0) == 0) {
      g_scale = std::strtod(arg.c_str() + 8, nullptr);
      if (g_scale <= 0) Fail("--scale must be above 0");
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
