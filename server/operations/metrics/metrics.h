// The server's CPU and memory samples, taken at a fixed interval and kept in
// memory for the retention span, and the route that hands them out.
//
//   MetricsOptions o;
//   o.retention = cfg.GetMetricsRetention();
//   auto metrics = std::make_shared<MetricsCollector>(std::move(o));
//   metrics->Start(cfg.GetMetricsCollectionInterval());  // one sample at once
//   auto points = metrics->GetDetailedCPUMetrics(std::chrono::hours(1));
//   for (auto& [name, h] : MetricsHandlers(metrics)) handlers.Register(name, h);
//   metrics->Stop();
//
// Each sample holds the write lock for its whole duration; the readers hold
// the read lock while they copy. The two lists start with room for the
// retention's minutes times 1.1, which one-minute samples never outgrow.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"
#include "server/operations/metrics/proc_reader.h"

namespace kestova::server {

struct CPUMetricPoint {
  lib::Time Timestamp;
  double SystemTotal = 0;  // percent of the machine since the previous sample
  double Process = 0;      // the process's lifetime average per processor, at most 100
  static const lib::RecordInfo& Describe();
};

// Every figure in MiB.
struct MemoryMetricPoint {
  lib::Time Timestamp;
  double RSS = 0;
  double VMS = 0;
  double Sys = 0;
  double HeapAlloc = 0;
  double HeapInuse = 0;
  double HeapIdle = 0;
  double HeapReleased = 0;
  double StackInuse = 0;
  double StackSys = 0;
  double HeapSys = 0;
  double MSpanInuse = 0;
  double MSpanSys = 0;
  double MCacheInuse = 0;
  double MCacheSys = 0;
  double GCSys = 0;
  double OtherSys = 0;
  static const lib::RecordInfo& Describe();
};

struct MetricsOptions {
  lib::Duration retention = std::chrono::hours(24);  // "retention"."metricsHours"
  const lib::Clock* clock = nullptr;                 // none: the system clock
  std::string procRoot = "/proc";
  std::function<metrics::HeapFigures()> heap;  // none: metrics::ReadHeapFigures
};

class MetricsCollector {
 public:
  // Opens the handle of the own process (none when it cannot be read),
  // takes the first machine CPU reading, so that the first sample measures
  // from now, and makes the two lists.
  explicit MetricsCollector(MetricsOptions opts);
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Takes one sample at once, then one every interval on a task of its own.
  // A second Start while running does nothing.
  void Start(lib::Duration interval);
  // Ends the ticking and waits for its task; no sample follows.
  void Stop();

  // One sample: both points with the same time stamp, then the clean-up.
  void collectMetrics();

  // Copies of the points strictly after (now − span), oldest first.
  std::vector<CPUMetricPoint> GetDetailedCPUMetrics(lib::Duration span) const;
  std::vector<MemoryMetricPoint> GetDetailedMemoryMetrics(lib::Duration span) const;

  // The handle of the server's own process; absent when it could not be opened.
  const std::optional<metrics::ProcessHandle>& process() const { return proc_; }
  int logicalProcessors() const { return cpus_; }
  // The number of points each list has room for at the start.
  std::size_t targetPoints() const { return target_; }
  // The room each list has now.
  std::pair<std::size_t, std::size_t> capacities() const;

 private:
  void cleanOldMetrics(const lib::Time& now);

  const lib::Clock& clock_;
  const lib::Duration maxAge_;
  const std::size_t target_;
  std::function<metrics::HeapFigures()> heap_;
  std::optional<metrics::ProcessHandle> proc_;
  int cpus_ = 1;

  mutable std::shared_mutex mu_;
  metrics::ProcReader reader_;                      // guarded by mu_ (its previous reading)
  std::vector<CPUMetricPoint> detailedCPUMetrics_;  // guarded by mu_
  std::vector<MemoryMetricPoint> detailedMemoryMetrics_;  // guarded by mu_

  std::mutex run_mu_;
  std::thread collectionTicker_;  // guarded by run_mu_
  lib::CancelFunc cancel_;        // guarded by run_mu_
};

// The "hours" of GET /metrics: a decimal integer from 1 to 24; anything
// else (missing, not an integer, 0 or less, above 24) gives 24.
int MetricsHours(const std::optional<std::string>& query);

// "apiMetricsGET" over the collector (none: both lists are null).
std::vector<std::pair<std::string, HandlerFunc>> MetricsHandlers(std::shared_ptr<MetricsCollector> collector);

}  // namespace kestova::server
