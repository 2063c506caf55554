// The address search over a generated database of a national source's size:
// the load through the bulk loader (rows per second), the steps of the
// loader's closing maintenance (full-text rebuild, ANALYZE, VACUUM) each
// timed, the file size and peak memory, then p50 and p95 of the plain and the
// smart search through the statement cache, each for a query with many hits
// and for one with none (a scan of the whole table). The search route gives
// a search 10 s; the no-hit rows show whether a scan ends within it.
//   ./build/bench/address_search_bench                       # 2,000,000 addresses
//   ./build/bench/address_search_bench --rows=25000000       # the size of the largest source
//   ./build/bench/address_search_bench --db=/tmp/x.db        # where the file goes
// Rows come from a fixed seed; a file generated before with the same row
// count is reused (the load figures are then those stored with it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "lib/context.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/street_filter.h"

namespace {

using namespace kestova::addressdb;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeed = 0x4b6573746f7661;  // fixed: the same rows every run
constexpr std::int64_t kDefaultRows = 2'000'000;
constexpr int kLimit = 20;  // the search route's default

// Streets of nearly every town, given to about a third of the rows.
constexpr const char* kCommonStreets[] = {
    "Nádražní",     "Školní",
    "Hlavní",       "Husova",
    "Masarykova",   "Komenského",
    "Palackého",    "Nová",
    "Krátká",       "Polní",
    "Zahradní",     "Lipová",
    "Smetanova",    "Jiráskova",
    "Tyršova",      "Sokolská",
    "Luční",        "Sadová",
    "Havlíčkova",   "Riegrova",
    "Dlouhá",       "Vodičkova",
    "Příčná",       "Družstevní",
    "Revoluční",    "Žižkova",
    "Tylova",       "Máchova",
    "Nerudova",     "Wolkerova",
    "Purkyňova",    "Hřbitovní",
    "Na Výsluní",   "U Potoka",
    "Za Humny",     "Ke Hřišti",
    "Vinohradská",  "Nábřeží Kapitána Jaroše",
    "náměstí Míru", "Třída Svobody",
};
constexpr const char* kSyllables[] = {"ko", "va", "ně", "dl", "mi", "ra", "to", "ši", "če", "lu", "bo", "ha",
                                      "ze", "pr", "st", "ří", "mo", "la", "vý", "hu", "sk", "ta", "no", "be"};
constexpr const char* kStreetEnds[] = {"ská", "ova", "ní", "ká", "ovská", ""};
constexpr const char* kRegions[] = {
    "Hlavní město Praha", "Středočeský kraj", "Jihočeský kraj",       "Plzeňský kraj",       "Karlovarský kraj",
    "Ústecký kraj",       "Liberecký kraj",   "Královéhradecký kraj", "Pardubický kraj",     "Kraj Vysočina",
    "Jihomoravský kraj",  "Olomoucký kraj",   "Zlínský kraj",         "Moravskoslezský kraj"};

struct Options {
  std::int64_t rows = kDefaultRows;
  std::string db;
};

struct Place {
  std::string name;
  std::string region;
  std::string district;
  std::string postal_code;
};

class Generator {
 public:
  explicit Generator(std::int64_t total) : rng_(kSeed), total_(total) {
    places_.push_back({"Praha", kRegions[0], "Praha", "11000"});
    places_.push_back({"Brno", kRegions[10], "Brno-město", "60200"});
    places_.push_back({"Ostrava", kRegions[13], "Ostrava-město", "70200"});
    for (int i = 0; i < 6000; ++i) {
      std::string name = Word(2 + static_cast<int>(rng_() % 3));
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      const std::string region = kRegions[rng_() % std::size(kRegions)];
      places_.push_back({name, region, "Okres " + name, std::to_string(25000 + (i * 7) % 74000)});
    }
    for (int i = 0; i < 30000; ++i) {
      std::string name = Word(2 + static_cast<int>(rng_() % 3)) + kStreetEnds[rng_() % std::size(kStreetEnds)];
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      streets_.push_back(std::move(name));
    }
  }

  // The rows in the order of a register's export: place after place, and in
  // each place street after street with its numbers in order. A tenth of
  // the rows lie in Praha, a few per cent in Brno and Ostrava, the rest
  // spread evenly; the places repeat once every one has had its share.
  Address Next(std::int64_t n) {
    if (place_left_ <= 0) {
      place_ = (place_ + 1) % places_.size();
      const double share = place_ == 0 ? 0.10 : place_ == 1 ? 0.04 : place_ == 2 ? 0.03 : 0.83 / (places_.size() - 3);
      place_left_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(share * static_cast<double>(total_)));
      run_left_ = 0;
    }
    if (run_left_ <= 0) {
      const std::uint64_t kind = rng_() % 100;
      street_.clear();
      if (kind < 35)
        street_ = kCommonStreets[rng_() % std::size(kCommonStreets)];
      else if (kind < 90)
        street_ = streets_[rng_() % streets_.size()];
      run_left_ = 1 + static_cast<std::int64_t>(rng_() % 150);
      house_ = 1 + static_cast<int>(rng_() % 40);
    }
    --place_left_;
    --run_left_;
    house_ += 1 + static_cast<int>(rng_() % 2);
    const Place& p = places_[place_];
    Address a;
    a.Region = p.region;
    a.District = p.district;
    a.Municipality = p.name;
    a.Street = street_;
    a.HouseNumber = std::to_string(house_);
    if (rng_() % 10 == 0) a.HouseNumber += static_cast<char>('A' + rng_() % 3);
    if (!street_.empty() && rng_() % 10 < 4) a.OrientationNum = std::to_string(1 + rng_() % 150);
    a.PostalCode = p.postal_code;
    a.SearchStreet = NormalizeStreet(a.Street);
    a.SearchCity = NormalizeCity(a.Municipality);
    a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, a.OrientationNum, a.Municipality, a.PostalCode);
    a.SourceID = std::to_string(10'000'000 + n);
    a.ImportedAt = kestova::lib::Time::FromUnix(1750000000);
    return a;
  }

 private:
  std::string Word(int syllables) {
    std::string w;
    for (int i = 0; i < syllables; ++i) w += kSyllables[rng_() % std::size(kSyllables)];
    return w;
  }

  std::mt19937_64 rng_;
  std::vector<Place> places_;
  std::vector<std::string> streets_;
  const std::int64_t total_;
  std::size_t place_ = static_cast<std::size_t>(-1);
  std::int64_t place_left_ = 0;
  std::string street_;
  std::int64_t run_left_ = 0;
  int house_ = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Fail(const char* what, const kestova::lib::Status& st) {
  std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
  std::exit(1);
}

// Figures of the load, stored in the file so that a reused file reports them.
constexpr const char* kLoadKeys[] = {"bench_rows",      "bench_load_rows_per_s", "bench_rebuild_s",
                                     "bench_analyze_s", "bench_vacuum_s",        "bench_load_peak_rss_mib"};

void Generate(const Options& o) {
  (void)DeleteDatabaseFiles(o.db);
  auto created = CreateDatabase(o.db);
  if (!created.ok()) Fail("create", created.error());
  DatabasePtr db = std::move(*created);
  kestova::bench::ResetPeakRSS();
  Generator gen(o.rows);
  // Only the loader's time counts: rows are made a batch ahead, outside it.
  Clock::duration loading{};
  {
    Clock::time_point t0 = Clock::now();
    auto ins = NewBatchInserter(*db, 100000);
    if (!ins.ok()) Fail("loader", ins.error());
    loading += Clock::now() - t0;
    std::vector<Address> batch;
    for (std::int64_t i = 0; i < o.rows;) {
      batch.clear();
      for (; i < o.rows && batch.size() < 100000; ++i) batch.push_back(gen.Next(i));
      t0 = Clock::now();
      for (const Address& a : batch) {
        if (kestova::lib::Status st = ins->Insert(a); !st.ok()) Fail("insert", st);
      }
      loading += Clock::now() - t0;
    }
    t0 = Clock::now();
    if (kestova::lib::Status st = ins->Close(); !st.ok()) Fail("close", st);
    loading += Clock::now() - t0;
  }
  const Clock::time_point loaded = Clock::now();
  // The steps of CloseWithMaintenance, one by one so that each is timed.
  if (kestova::lib::Status st = RebuildFTSIndex(*db); !st.ok()) Fail("rebuild", st);
  const Clock::time_point rebuilt = Clock::now();
  if (kestova::lib::Status st = RunAnalyze(*db); !st.ok()) Fail("analyze", st);
  const Clock::time_point analyzed = Clock::now();
  if (kestova::lib::Status st = RunVacuum(*db); !st.ok()) Fail("vacuum", st);
  const Clock::time_point vacuumed = Clock::now();
  const std::string values[] = {
      std::to_string(o.rows),
      std::to_string(static_cast<double>(o.rows) / Seconds(loading)),
      std::to_string(Seconds(rebuilt - loaded)),
      std::to_string(Seconds(analyzed - rebuilt)),
      std::to_string(Seconds(vacuumed - analyzed)),
      std::to_string(kestova::bench::PeakRSSMiB()),
  };
  for (std::size_t i = 0; i < std::size(kLoadKeys); ++i) (void)SetMetadata(*db, kLoadKeys[i], values[i]);
  db->Close();
}

struct Shared {
  std::shared_ptr<Database> db;
  std::shared_ptr<SearchCache> cache;
  std::shared_ptr<StreetBloomFilter> filter = std::make_shared<StreetBloomFilter>();
};

Shared& State() {
  static Shared s;
  return s;
}

// Runs one search per iteration; reports p50, p95 and the largest time in
// ms and the result count of the last run.
void Search(benchmark::State& state, const std::string& query, bool smart) {
  Shared& s = State();
  const SearchOptions opts{.Limit = kLimit, .SmartSearch = smart};
  std::vector<double> ms;
  std::size_t results = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    auto r = SearchInDatabaseCached(kestova::lib::Background(), s.db, s.cache, s.filter, "bench", query, opts);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    results = r->size();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = ms.back();
  state.counters["results"] = static_cast<double>(results);
  state.counters["within_10s"] = ms.back() < 10'000 ? 1 : 0;
  state.counters["peak_rss_MiB"] = kestova::bench::PeakRSSMiB();
}

Options ParseOptions(int& argc, char** argv) {
  Options o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      o.rows = std::strtoll(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--db=", 5) == 0) {
      o.db = argv[i] + 5;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (o.rows <= 0) {
    std::fprintf(stderr, "--rows needs a positive count\n");
    std::exit(2);
  }
  if (o.db.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    o.db = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestova-address-search-bench-" +
           std::to_string(o.rows) + ".db";
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  bool reused = false;
  if (std::filesystem::exists(o.db)) {
    auto db = OpenDatabase(o.db);
    if (db.ok()) {
      auto rows = GetMetadata(**db, kLoadKeys[0]);
      reused = rows.ok() && *rows == std::to_string(o.rows);
      (*db)->Close();
    }
  }
  if (!reused) Generate(o);

  auto db = OpenDatabase(o.db);
  if (!db.ok()) Fail("open", db.error());
  Shared& s = State();
  s.db = std::shared_ptr<Database>(std::move(*db));
  auto cache = NewSearchCache(s.db);
  if (!cache.ok()) Fail("cache", cache.error());
  s.cache = *cache;
  const Clock::time_point f0 = Clock::now();
  if (kestova::lib::Status st = s.filter->BuildFromDatabase(kestova::lib::Background(), *s.db); !st.ok())
    Fail("street filter", st);
  const double filter_s = Seconds(Clock::now() - f0);

  benchmark::AddCustomContext("address_db", o.db + (reused ? " (reused)" : " (generated)"));
  for (const char* key : kLoadKeys) {
    auto v = GetMetadata(*s.db, key);
    benchmark::AddCustomContext(key, v.ok() ? *v : v.error().message());
  }
  auto size = GetDatabaseSize(o.db);
  benchmark::AddCustomContext("file_MiB", std::to_string(size.ok() ? static_cast<double>(*size) / (1 << 20) : -1));
  benchmark::AddCustomContext("street_filter_build_s", std::to_string(filter_s));
  kestova::bench::ResetPeakRSS();

  // Many hits, and none (the substring statement scans every row; the smart
  // search's street-and-number and similarity stages each scan too).
  const int few = o.rows > 5'000'000 ? 3 : 10;
  benchmark::RegisterBenchmark("plain/many_hits", Search, std::string("nadrazni"), false)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plain/no_hit", Search, std::string("qqxqqz"), false)
      ->Iterations(few)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("smart/many_hits", Search, std::string("Nádražní 12, Praha"), true)
      ->Iterations(few)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("smart/no_hit", Search, std::string("Qqxqqz 5, Zzyzx"), true)
      ->Iterations(few)
      ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
