// One MRZ read from the driver to "TRANSACTION-CONFIRM" on its desktop's
// Events stream: both clients over loopback gRPC, the real call chain,
// registry, queue, engine and a real system database file that keeps a copy
// of each transaction (post-processing checks off). After each confirmation
// the operator's completion is applied directly to the live record so that
// the desktop's queue takes the next read. The live table holds what it
// holds between clean-ups on a server with a hundred counters: 30 finished
// transactions of each other counter, and this desktop's 30 newest (older
// ones are removed, as the clean-up removes idle ones).
//
//   ./build/bench/mrz_road_bench --benchmark_min_time=5
// Counters: round trips per second, p50 and p99 latency in milliseconds.
// BM_TransportFloor is the road without the read: the driver's smallest
// call through the same chain, then an event pushed to the desktop's stream
// as soon as it returns; what the road takes beyond it is the server's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/format.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace {

using namespace kestova;  // NOLINT: benchmark

std::string Config() {
  return R"({"saveTransactions": true, "groups": [{"uuid": "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c", "name": "Default",
    "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"quendra": true, "defaultDataSet": "0b7d6a1c-0000-4000-8000-0000000000aa",
      "datasets": [{"uuid": "0b7d6a1c-0000-4000-8000-0000000000aa", "name": "MRZ", "enabled": true}]}}]})";
}

void SetLatencyCounters(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

// The server with its desktop and driver "BENCH" connected, the desktop's
// Events stream open past its first heartbeat, and the live table holding
// the other counters' finished transactions.
struct Road {
  Road()
      : h({.configJSON = Config(), .level = logging::kInfo}),
        desktop(h.Desktop("BENCH", "BENCH")),
        driver(h.Driver("BENCH", "BENCH")),
        events(desktop.OpenEvents()) {
    for (int d = 0; d < 99; ++d) {
      for (int i = 0; i < 30; ++i) {
        auto tx = std::make_shared<document::Transaction>();
        tx->TransactionInfo.ID = lib::Sprintf("other-%d-%d", d, i);
        tx->TransactionInfo.DeviceID = lib::Sprintf("COUNTER-%02d", d);
        tx->TransactionInfo.DataSourceType = "MRZ";
        tx->TransactionInfo.Status = std::string(server::kStatusCompleted);
        tx->TransactionInfo.CreatedAt = lib::Time::FromUnix(1'800'000'000 + i);
        h.store().Set(tx->TransactionInfo.ID, tx);
      }
    }
    ready = !events->Next().empty();
  }
  // One unary call of the driver with its metadata.
  template <typename Request>
  bool CallDriver(grpc::Status (::DesktopDriver::Stub::*method)(grpc::ClientContext*, const Request&, ::Empty*),
                  const Request& req) {
    grpc::ClientContext ctx;
    driver.Apply(ctx);
    ::Empty res;
    return (driver.driver().*method)(&ctx, req, &res).ok();
  }

  testing::DeviceLinkHarness h;
  testing::Client desktop;
  testing::Client driver;
  std::unique_ptr<testing::Client::Events> events;
  bool ready = false;  // the heartbeat came
};

// Null, with the benchmark skipped, when the desktop's stream did not open.
std::unique_ptr<Road> OpenRoad(benchmark::State& state) {
  auto road = std::make_unique<Road>();
  if (road->ready) return road;
  state.SkipWithError("no heartbeat");
  return nullptr;
}

void BM_MRZReadToConfirmation(benchmark::State& state) {
  std::unique_ptr<Road> road = OpenRoad(state);
  if (road == nullptr) return;
  testing::DeviceLinkHarness& h = road->h;
  auto& events = road->events;
  std::deque<std::string> kept;  // this desktop's finished transactions, oldest first
  ::MRZDataRequest req;
  req.set_readerid("quendra");
  for (const char* l : testing::kSampleTD3) req.add_mrzlines(l);

  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!road->CallDriver(&::DesktopDriver::Stub::SendMRZData, req)) {
      state.SkipWithError("SendMRZData failed");
      return;
    }
    std::string ev;
    while ((ev = events->NextEvent()).find("TRANSACTION-CONFIRM") == std::string::npos) {
      if (ev.empty()) {
        state.SkipWithError("no confirmation");
        return;
      }
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    state.PauseTiming();
    server::TransactionMatch m = h.store().FindByDevice("BENCH", "", /*skipFinal=*/true);
    if (m) {
      (void)h.store().UpdateIfNotStatus(m.id, server::FinalStatuses(), [](document::Transaction& t) {
        t.TransactionInfo.Status = std::string(server::kStatusCompleted);
      });
      h.queue().SignalTransactionDone("BENCH", m.id);
      kept.push_back(m.id);
      if (kept.size() > 30) {
        h.store().Delete(kept.front());
        kept.pop_front();
      }
    }
    // The queue worker must be waiting for no transaction before the next read.
    while (h.queue().QueueSize("BENCH") > 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  SetLatencyCounters(state, latencies);
}
BENCHMARK(BM_MRZReadToConfirmation)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TransportFloor(benchmark::State& state) {
  std::unique_ptr<Road> road = OpenRoad(state);
  if (road == nullptr) return;
  testing::DeviceLinkHarness& h = road->h;
  auto& events = road->events;
  ::DriverStatusMessageRequest req;
  req.set_statusmessage("ready");
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!road->CallDriver(&::DesktopDriver::Stub::SendStatusMessage, req)) {
      state.SkipWithError("SendStatusMessage failed");
      return;
    }
    if (!h.streams().notifyDesktopTransaction("BENCH", "TRANSACTION-CONFIRM", {}) ||
        events->NextEvent().find("TRANSACTION-CONFIRM") == std::string::npos) {
      state.SkipWithError("no event");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  SetLatencyCounters(state, latencies);
}
BENCHMARK(BM_TransportFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
