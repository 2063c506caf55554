/*
 * Samples the CPU and memory use of the machine and of this process into two in-memory lists and
 * serves them as JSON. A thread run between Start and Stop calls collectMetrics, which adds a
 * point to both lists and drops those past the retention. The getters return copies of the newer
 * points, and the route handler picks their span from the "hours" query. The lists are guarded by
 * mu_, while run_mu_ only orders Start and Stop.
 */
#include "server/operations/metrics/metrics.h"

#include <algorithm>
#include <charconv>

#include "lib/record_builder.h"
#include "server/core/http/router/api.h"

namespace kestova::server {

namespace {


double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

// The retention's minutes (as a fraction) times 1.1, cut.
std::size_t TargetPoints(lib::Duration retention) {
  // Room for one point a minute plus a tenth: 24 hours are 1440 minutes and give 1584 points. A
  // retention of zero or less gives 0, as converting a negative double to an unsigned type is
  // undefined.
  const double minutes = std::chrono::duration<double, std::ratio<60>>(retention).count();
  const double n = minutes * 1.1;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

template <class Point>
std::vector<Point> After(const std::vector<Point>& points, const lib::Time& cutoff) {
  std::vector<Point> out;
  for (const Point& p : points) {
    if (p.Timestamp > cutoff) out.push_back(p);
  }
  return out;
}

// Keeps the points strictly after the cutoff, in order; a list that has
// gained room beyond twice the target gets exactly the target again.
template <class Point>
void Clean(std::vector<Point>& points, const lib::Time& cutoff, std::size_t target) {
  // A point exactly at the cutoff goes too. Erasing does not shrink the capacity, hence the step
  // below.
  points.erase(std::remove_if(points.begin(), points.end(), [&](const Point& p) { return !(p.Timestamp > cutoff); }),
               points.end());
  if (points.capacity() > 2 * target) {
    std::vector<Point> fresh;
    // If more points than the target survive, the room follows their number, so none is lost.
    fresh.reserve(std::max(target, points.size()));
    std::move(points.begin(), points.end(), std::back_inserter(fresh));
    points = std::move(fresh);
  }
}

// Both lists stay unset without a collector, which differs from a collector with empty lists.
struct apiMetricsResponse {
  std::string Status = "success";
  std::optional<std::vector<CPUMetricPoint>> DetailedCPU;
  std::optional<std::vector<MemoryMetricPoint>> DetailedMemory;
  static const lib::RecordInfo& Describe() {
    using Self = apiMetricsResponse;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiMetricsResponse")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(DetailedCPU, "detailedCPU", kAlways)
        .KESTOVA_FIELD(DetailedMemory, "detailedMemory", kAlways)
        .Build();
    return info;
  }
};

}  // namespace

const lib::RecordInfo& CPUMetricPoint::Describe() {
  using Self = CPUMetricPoint;
  // Built on the first call and then shared; initializing a local static is thread-safe. The
  // quoted names are the JSON keys clients see.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("CPUMetricPoint")
      .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
      .KESTOVA_FIELD(SystemTotal, "systemTotal", kAlways)
      .KESTOVA_FIELD(Process, "process", kAlways)
      .Build();
  return info;
}

const lib::RecordInfo& MemoryMetricPoint::Describe() {
  using Self = MemoryMetricPoint;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("MemoryMetricPoint")
      .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
      .KESTOVA_FIELD(RSS, "rss", kAlways)
      .KESTOVA_FIELD(VMS, "vms", kAlways)
      .KESTOVA_FIELD(Sys, "sys", kAlways)
      .KESTOVA_FIELD(HeapAlloc, "heapAlloc", kAlways)
      .KESTOVA_FIELD(HeapInuse, "heapInuse", kAlways)
      .KESTOVA_FIELD(HeapIdle, "heapIdle", kAlways)
      .KESTOVA_FIELD(HeapReleased, "heapReleased", kAlways)
      .KESTOVA_FIELD(StackInuse, "stackInuse", kAlways)
      .KESTOVA_FIELD(StackSys, "stackSys", kAlways)
      .KESTOVA_FIELD(HeapSys, "heapSys", kAlways)
      .KESTOVA_FIELD(MSpanInuse, "mspanInuse", kAlways)
      .KESTOVA_FIELD(MSpanSys, "mspanSys", kAlways)
      .KESTOVA_FIELD(MCacheInuse, "mcacheInuse", kAlways)
      .KESTOVA_FIELD(MCacheSys, "mcacheSys", kAlways)
      .KESTOVA_FIELD(GCSys, "gcSys", kAlways)
      .KESTOVA_FIELD(OtherSys, "otherSys", kAlways)
      .Build();
  return info;
}

MetricsCollector::MetricsCollector(MetricsOptions opts)
    : clock_(opts.clock != nullptr ? *opts.clock : lib::SystemClock()),
      maxAge_(opts.retention),
      target_(TargetPoints(opts.retention)),
      heap_(opts.heap ? std::move(opts.heap) : metrics::ReadHeapFigures),
      reader_(opts.procRoot, clock_) {
  // proc_ may be empty; collectMetrics tests it and then skips the process figures.
  proc_ = reader_.OpenSelf();
  cpus_ = reader_.LogicalProcessors();
  (void)reader_.MachineCPUPercent();
  detailedCPUMetrics_.reserve(target_);
  detailedMemoryMetrics_.reserve(target_);
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// program.
MetricsCollector::~MetricsCollector() { Stop(); }

// While the thread runs, a further call does nothing, not even change the interval. After Stop it
// can be started again.
void MetricsCollector::Start(lib::Duration interval) {
  std::lock_guard run(run_mu_);
  if (collectionTicker_.joinable()) return;
  if (interval <= lib::Duration::zero()) interval = std::chrono::minutes(1);
  // The first point is taken on the caller's thread, so a reader need not wait a whole interval
  // for it.
  collectMetrics();
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel_ = cancel;
  collectionTicker_ = std::thread([this, ctx = ctx, interval] {
    lib::Time next = clock_.Now().Add(interval);
    while (clock_.SleepUntil(next, *ctx)) {
      collectMetrics();
      // Counting from the planned time avoids drift. With a one-minute interval, a 10:01 tick
      // finished at 10:05:30 would next be due at 10:02, which is past, so it becomes 10:06:30.
      next = next.Add(interval);
      // Ticks missed while the machine stood still are dropped.
      if (const lib::Time now = clock_.Now(); next <= now) next = now.Add(interval);
    }
  });
}

void MetricsCollector::Stop() {
  std::lock_guard run(run_mu_);
  if (!collectionTicker_.joinable()) return;
  // Cancelling ends the sleep; without it the join would wait forever. Holding run_mu_ meanwhile
  // is no deadlock, as the thread takes only mu_.
  cancel_();
  collectionTicker_.join();
  collectionTicker_ = std::thread();
}

// The lock is held during the readings too, so getters wait, and the heap_ function must not call
// them.
void MetricsCollector::collectMetrics() {
  std::unique_lock lock(mu_);
  // One time for both points, so the two lists can be matched by timestamp.
  const lib::Time t = clock_.Now();

  CPUMetricPoint cpu;
  cpu.Timestamp = t;
  // A failed reading leaves its field at the default; the point is still added.
  if (auto machine = reader_.MachineCPUPercent(); machine.ok()) cpu.SystemTotal = *machine;
  if (proc_) {
    // The process figure is summed over processors: 200 on 8 of them becomes 25. The cap holds
    // readings above the full machine at 100.
    if (auto p = proc_->CPUPercent(); p.ok()) cpu.Process = std::min(100.0, *p / cpus_);
  }
  detailedCPUMetrics_.push_back(cpu);

  const metrics::HeapFigures h = heap_();
  MemoryMetricPoint m;
  m.Timestamp = t;
  if (proc_) {
    if (auto mem = proc_->Memory(); mem.ok()) {
      m.RSS = MiB(mem->rss);
      m.VMS = MiB(mem->vms);
    }
  }
  m.Sys = MiB(h.sys);
  m.HeapAlloc = MiB(h.heapAlloc);
  m.HeapInuse = MiB(h.heapInuse);
  m.HeapIdle = MiB(h.heapIdle);
  m.HeapReleased = MiB(h.heapReleased);
  m.StackInuse = MiB(h.stackInuse);
  m.StackSys = MiB(h.stackSys);
  m.HeapSys = MiB(h.heapSys);
  m.MSpanInuse = MiB(h.mspanInuse);
  m.MSpanSys = MiB(h.mspanSys);
  m.MCacheInuse = MiB(h.mcacheInuse);
  m.MCacheSys = MiB(h.mcacheSys);
  m.GCSys = MiB(h.gcSys);
  m.OtherSys = MiB(h.otherSys);
  detailedMemoryMetrics_.push_back(m);

  cleanOldMetrics(clock_.Now());
}

// Takes no lock itself: the caller must hold mu_ exclusively.
void MetricsCollector::cleanOldMetrics(const lib::Time& now) {
  const lib::Time cutoff = now.Add(-maxAge_);
  Clean(detailedCPUMetrics_, cutoff, target_);
  Clean(detailedMemoryMetrics_, cutoff, target_);
}

// The cutoff is fixed before waiting for the lock, so a running collection does not shift the
// window. A span beyond the retention gives just what is kept.
std::vector<CPUMetricPoint> MetricsCollector::GetDetailedCPUMetrics(lib::Duration span) const {
  const lib::Time cutoff = clock_.Now().Add(-span);
  std::shared_lock lock(mu_);
  return After(detailedCPUMetrics_, cutoff);
}

std::vector<MemoryMetricPoint> MetricsCollector::GetDetailedMemoryMetrics(lib::Duration span) const {
  const lib::Time cutoff = clock_.Now().Add(-span);
  std::shared_lock lock(mu_);
  return After(detailedMemoryMetrics_, cutoff);
}

std::pair<std::size_t, std::size_t> MetricsCollector::capacities() const {
  std::shared_lock lock(mu_);
  return {detailedCPUMetrics_.capacity(), detailedMemoryMetrics_.capacity()};
}

// Accepts whole hours from 1 to 24; "0", "25", "-3" and "12h" give 24.
int MetricsHours(const std::optional<std::string>& query) {
  constexpr int kDefault = 24;
  if (!query || query->empty()) return kDefault;
  std::string_view s = *query;
  // from_chars takes no plus sign, so "+5" needs it removed. A lone "+" leaves an empty string,
  // which is rejected below.
  if (s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return kDefault;
  if (v <= 0 || v > kDefault) return kDefault;
  return static_cast<int>(v);
}

std::vector<std::pair<std::string, HandlerFunc>> MetricsHandlers(std::shared_ptr<MetricsCollector> collector) {
  // The handler shares ownership, so the collector lives as long as the handler does.
  HandlerFunc get = [collector](Request& req, Response& res) {
    apiMetricsResponse reply;
    if (collector) {
      const lib::Duration span = std::chrono::hours(MetricsHours(req.Query("hours")));
      reply.DetailedCPU = collector->GetDetailedCPUMetrics(span);
      reply.DetailedMemory = collector->GetDetailedMemoryMetrics(span);
    }
    // Encoded before anything is sent, so a failure can still be answered with 500.
    auto text = lib::ToJSON(reply, /*indent=*/false);
    if (!text.ok()) return respondError(req, res, 500, text.error(), "failed to encode metrics");
    res.JSONText(200, std::move(*text));
  };
  return {{"apiMetricsGET", std::move(get)}};
}

}  // namespace kestova::server
