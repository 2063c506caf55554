// The manual stoplists' look-ups of the transaction engine over one list of
// 100,000 records (each with a document and a distinct name key): a person
// check, which finds its candidates through the index of the name keys, and
// a document check, one key look-up, per call; and the first person check
// after a change of the list, which builds that index afresh. The records
// are written into the list file in one transaction, as an import leaves
// them.
//   ./build/bench/manual_stoplists_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/record.h"
#include "server/checks/manual/manual.h"
#include "server/core/platform/sysdb/liststore.h"

namespace {

using namespace kestova;
using namespace kestova::server;

constexpr int kRecords = 100'000;

std::string Surname(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Příjmení%06d", i);
  return buf;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<manual::ManualStoplistManager> manager;
  std::string list;

  Fixture() {
    char tmpl[] = "/tmp/manual-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto m = manual::NewManualStoplistManager(dir);
    if (!m.ok()) std::abort();
    manager = *m;
    ManualStoplist l{.Name = "Bench", .Type = "manual-local"};
    if (!manager->CreateStoplist(l).ok()) std::abort();
    list = l.UUID;
    auto db = OpenListStore(*manager->DataPath(list), ListAccess::kReadWrite, std::chrono::seconds(5));
    if (!db.ok()) std::abort();
    lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
      auto records = getBucket(txn, "records");
      auto docs = getBucket(txn, "idx-document");
      auto names = getBucket(txn, "idx-name");
      if (!records.ok() || !docs.ok() || !names.ok()) return lib::Error("buckets");
      for (int i = 0; i < kRecords; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
        StoplistRecord r{.UUID = uuid,
                         .DocumentNumber = "AB" + std::to_string(1000000 + i),
                         .IssuingCountry = "CZE",
                         .FirstName = "Jan",
                         .LastName = Surname(i),
                         .BirthYear = "1970",
                         .Nationality = "CZE"};
        auto json = lib::ToJSON(r);
        if (!json.ok()) return json.error();
        if (auto s = records->Put(uuid, *json); !s.ok()) return s;
        if (auto s = docs->Put(manual::makeDocumentIndexKey(r.DocumentNumber, r.IssuingCountry), uuid); !s.ok())
          return s;
        if (auto s = names->Put(manual::normalizeName(r.LastName, r.FirstName, ""), uuid); !s.ok()) return s;
      }
      return {};
    });
    if (!st.ok()) std::abort();
  }
  ~Fixture() {
    manager.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_PersonCheck(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<std::string> allowed = {f.list};
  const std::string last = Surname(kRecords / 2);
  for (auto _ : state) {
    StoplistMatches m = f.manager->CheckPersonInStoplists("Jan", last, "1970-01-01", "CZE", allowed);
    if (m.Matches.size() != 1) state.SkipWithError("expected one match");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PersonCheck)->Unit(benchmark::kMillisecond);

// The first person check after a change of the list: it reads the list's
// name keys afresh into the index that the following checks use.
void BM_PersonCheckAfterAChange(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<std::string> allowed = {f.list};
  const std::string last = Surname(kRecords / 2);
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    StoplistRecord r{.FirstName = "Petr", .LastName = "Změna" + std::to_string(added++)};
    if (!f.manager->AddRecord(f.list, r).ok()) state.SkipWithError("record not added");
    state.ResumeTiming();
    StoplistMatches m = f.manager->CheckPersonInStoplists("Jan", last, "1970-01-01", "CZE", allowed);
    if (m.Matches.size() != 1) state.SkipWithError("expected one match");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_PersonCheckAfterAChange)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DocumentCheck(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<std::string> allowed = {f.list};
  const std::string number = "ab " + std::to_string(1000000 + kRecords / 2);
  for (auto _ : state) {
    StoplistMatches m = f.manager->CheckDocumentInStoplists(number, "cze", allowed);
    if (m.Matches.size() != 1) state.SkipWithError("expected one match");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DocumentCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
