// Output templates: parsing a typical export template, and rendering it
// over a full transaction with the parse done once beforehand (our target:
// under 100 µs a render).
#include <benchmark/benchmark.h>

#include <string>

#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templateengine/testing/full_transaction.h"

namespace te = kestova::templateengine;

static void BM_ParseExportTemplate(benchmark::State& state) {
  for (auto _ : state) {
    te::Template t("output", {}, te::MissingKey::kZero);
    if (!t.Parse(te::testing::kExportTemplate).ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * te::testing::kExportTemplate.size()));
}
BENCHMARK(BM_ParseExportTemplate);

static void BM_RenderExportTemplate(benchmark::State& state) {
  const kestova::document::Transaction tx = te::testing::FullTransaction();
  te::Template t("output", {}, te::MissingKey::kZero);
  if (!t.Parse(te::testing::kExportTemplate).ok()) {
    state.SkipWithError("parse failed");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!t.Execute(te::Value::Of(tx), out).ok()) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderExportTemplate)->Unit(benchmark::kMicrosecond);
