// Parsing a full-page scanner document of six images (white, infrared and
// ultraviolet light, both sides), each 1.5 MB of Base64 text: documents per
// second (items_per_second), and the heap the parse holds at its peak
// beyond the input text (peak_heap_MB), counted by the replaced global
// allocation functions below.
//
//   ./build/bench/fullpage_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "document/document.h"
#include "lib/base64.h"
#include "server/transactions/fullpage.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void Count(std::int64_t delta) {
  const std::int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Each block carries its size in front, so the delete knows what it frees.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  Count(static_cast<std::int64_t>(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  Count(-static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kestova;

// 1.5 MB of Base64 text (1,125,000 random bytes).
std::string ImageText(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(1125000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return lib::Base64Encode(bytes);
}

std::string Document() {
  std::string images;
  std::uint32_t seed = 1;
  for (const char* kind : {"White", "NIR", "UV"}) {
    for (int side : {0, 1}) {
      if (!images.empty()) images += ",";
      images += std::string(R"({"DocumentImage": {"Name": ")") + kind + R"(", "Side": )" + std::to_string(side) +
                R"(, "Bitmap": {"image byte array": ")" + ImageText(seed++) + R"("}}})";
    }
  }
  return R"({"Document": {"DocumentInfo": {"Result": 2}, "Alerts": {"Alert-Array": []},
    "Fields": {"Field-Array": [
      {"DocumentField": {"Name": "Surname", "Value": "NOVAKOVA", "Reliability": 0.92}},
      {"DocumentField": {"Name": "VIZ Surname", "Value": "Nováková", "Reliability": 0.96}},
      {"DocumentField": {"Name": "Birth Date", "Value": "12/03/1985"}},
      {"DocumentField": {"Name": "Document Class Name", "Value": "Passport"}}]},
    "Images": {"Image-Array": [)" +
         images + "]}}}";
}

void BM_ParseFullpageDocument(benchmark::State& state) {
  const std::string text = Document();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    document::Document doc;
    server::FullpageLog log;
    lib::Status st = server::parseFullpageScannerData(doc, text, "", {}, log);
    if (!st.ok() || doc.ScanFront.empty() || doc.ScanBack.empty()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_ParseFullpageDocument)->Unit(benchmark::kMillisecond);

}  // namespace
