// `translate` per call with 20 translation tables of 100 entries each in a
// real system database: every call reads and decodes the whole
// "translations" bucket, nothing is cached. Reported only, no target. The
// looked-up table is the last in key order and the key its last entry, so
// each call also walks every table name and every key once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "lib/format.h"
#include "server/catalogues/templates/template_funcs.h"
#include "server/catalogues/translations/translations.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace {

using kestova::templateengine::Value;
namespace server = kestova::server;

static void BM_Translate20x100(benchmark::State& state) {
  kestova::testutil::TempDir dir;
  server::tSystemDatabase db(dir.Path("system.db"));
  if (!db.Open(std::chrono::seconds(5)).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  for (int t = 0; t < 20; ++t) {
    server::TranslationTable table;
    table.UUID = kestova::lib::Sprintf("%08d-0000-4000-8000-000000000000", t);
    table.Name = kestova::lib::Sprintf("Tabulka %d", t);
    table.Description = "Kódy zemí a typů dokladů";
    for (int e = 0; e < 100; ++e)
      table.Entries.push_back({kestova::lib::Sprintf("KÓD_%03d", e), kestova::lib::Sprintf("Hodnota číslo %d", e)});
    table.CreatedAt = kestova::lib::Time::DateLocal(2025, 3, 5, 9, 30);
    table.UpdatedAt = table.CreatedAt;
    if (!server::TranslationTableSave(db, table).ok()) {
      state.SkipWithError("save failed");
      return;
    }
  }
  const auto funcs = server::getTemplateFuncMap(db, nullptr);
  const auto& translate = funcs.at("translate");
  const Value args[] = {Value::String("kód_099"), Value::String("tabulka 19")};
  for (auto _ : state) {
    auto r = translate.call(args);
    if (!r.ok() || r->as_string() != "Hodnota číslo 99") state.SkipWithError("wrong translation");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Translate20x100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
