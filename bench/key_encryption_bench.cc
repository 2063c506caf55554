// The password encryption of a downloaded key (Argon2id with 64 MiB, then
// AES-256-GCM): time per call for a P-256 and an RSA 4096 key, and the
// process's peak resident memory while 1 or 8 calls run at once.
//   ./build/bench/key_encryption_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/export.h"
#include "server/certificates/ca/key_import.h"

namespace {

using namespace kestova;

using kestova::bench::PeakRSSMiB;
using kestova::bench::ResetPeakRSS;

std::string KeyDER(const char* profile) {
  auto key = server::generateKeyPair(profile);
  auto pem = server::encodePrivateKeyToPEM(*key);
  return server::pemBlocks(*pem).at(0).der;
}

void BM_EncryptKey(benchmark::State& state) {
  const char* profile = state.range(0) == 0 ? "ecdsa-p256" : "rsa-4096";
  const int calls = static_cast<int>(state.range(1));
  state.SetLabel(std::string(profile) + " x" + std::to_string(calls));
  const std::string der = KeyDER(profile);
  double peak = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    const double base = PeakRSSMiB();
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&] {
        auto pem = server::encryptPEMKeyArgon2(der, "EC PRIVATE KEY", "bench password");
        if (!pem.ok()) std::abort();
        benchmark::DoNotOptimize(pem);
      });
    }
    for (std::thread& t : threads) t.join();
    peak = std::max(peak, PeakRSSMiB() - base);
  }
  state.counters["peak_MiB_above_idle"] = peak;
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_EncryptKey)->Args({0, 1})->Args({1, 1})->Args({0, 8})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
