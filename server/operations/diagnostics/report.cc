/*
 * Builds the diagnostics report as one JSON text out of sections that are each written on their
 * own and then joined. Report gathers the figures once, keeps those the health summary judges in
 * HealthInputs, and writes the summary after the readings it depends on. Memory and CPU are split
 * into a reading and a writing step, so that the report and its summary show the same values. A
 * reading that fails leaves its keys out or at a neutral value, and a section that cannot be
 * written becomes an error object in its place. The time check, heap and system memory readers are
 * replaceable functions, which the constructor fills with defaults when none are given.
 */
#include "server/operations/diagnostics/report.h"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "formatutil/formatutil.h"
#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/store.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/operations/diagnostics/json_parts.h"
#include "server/operations/metrics/metrics.h"
#include "server/transactions/store.h"

namespace kestova::server::diagnostics {

namespace {

void KeyBytes(json::Writer& w, std::string_view key, std::uint64_t value) {
  KeyString(w, key, formatutil::Bytes(value));
}

// A double the writer can take: a non-finite figure is written as 0.
void KeyDouble(json::Writer& w, std::string_view key, double value) {
  w.Key(key);
  w.Double(std::isfinite(value) ? value : 0.0);
}

std::string Since(const lib::Time& now, const lib::Time& then) { return formatutil::Duration(now.Sub(then)); }

// The file's size, when it can be read.
std::optional<std::int64_t> FileSize(const std::string& path) {
  struct stat st {};
  // A failed call gives no value rather than 0, so callers can leave the size out instead of
  // reporting an empty file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// The writer's text, or the failure as a one-key object, so that one
// section that cannot be written does not fail the report.
std::string Section(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  if (w.status().ok()) return out;
  // The half-written text in out is dropped and a fresh writer is used, since the first one has
  // already failed.
  std::string failed;
  json::Writer f(failed);
  f.BeginObject();
  KeyString(f, "error", w.status().error().message());
  f.EndObject();
  return failed;
}

}  // namespace

// Gives the zone's short name and its offset in whole hours, as in force at t, so summer time is
// included: an offset of 7200 seconds gives "UTC+2", and 19800 seconds (5 hours 30 minutes) gives
// "UTC+5". The name is empty when the system supplies none.
std::string getServerTimezone(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const std::int64_t hours = static_cast<std::int64_t>(tm.tm_gmtoff) / 3600;  // cut toward zero
  return lib::Sprintf("%s (UTC%+d)", std::string(tm.tm_zone != nullptr ? tm.tm_zone : ""), hours);
}

// One reading of the memory figures, passed to writeMemory. An empty optional means that the
// source was absent or could not be read, and its keys are then left out.
struct Diagnostics::Memory {
  metrics::HeapFigures heap;
  std::optional<metrics::ProcessMemory> process;  // a process handle and a reading
  std::optional<ProcessMemoryDetail> detail;
  std::optional<SystemMemory> system;
};

// One reading of the CPU figures. The three optionals are set together or not at all: writeCPU
// tests processPercentRaw and then uses times and threads without asking again.
struct Diagnostics::CPU {
  int numCPU = 1;
  double usage = 0;
  bool handle = false;
  std::optional<double> processPercentRaw;
  std::optional<metrics::CPUTimes> times;
  std::optional<std::int64_t> threads;
};

Diagnostics::Diagnostics(DiagnosticsOptions opts)
    : o_(std::move(opts)), clock_(o_.clock != nullptr ? *o_.clock : lib::SystemClock()) {
  // The lambda keeps its own copy of the path, so it does not depend on this object.
  if (!o_.systemMemory) o_.systemMemory = [root = o_.procRoot] { return ReadSystemMemory(root); };
  if (!o_.heap) o_.heap = metrics::ReadHeapFigures;
  if (!o_.timeCheck) {
    o_.timeCheck = [this] {
      // The options are built at each check and not once here, so they reflect the configuration
      // as it stands at that time. The lambda holds this object's address, so the object must stay
      // where it is while the function can be called.
      TimeCheckOptions t = TimeCheckOptionsFor(*o_.config, o_.logger);
      t.clock = &clock_;
      return getWorldTimeAndDiff(t);
    };
  }
}

void Diagnostics::getSystemDatabaseStats(json::Writer& w) const {
  const lib::Time now = clock_.Now();
  const bool available = o_.db->IsAvailable();
  w.BeginObject();
  w.Key("available");
  w.Bool(available);
  KeyString(w, "path", o_.db->GetDatabasePath());
  KeyString(w, "type", "system");
  // An unavailable database ends the section early, with the last error and the last attempt in
  // place of statistics. A zero attempt time means there is none to show, and both of its keys are
  // left out.
  if (!available) {
    if (lib::Status err = o_.db->GetLastError(); !err.ok()) KeyString(w, "lastError", err.error().message());
    if (lib::Time at = o_.db->GetLastAttempt(); !at.IsZero()) {
      KeyString(w, "lastAttempt", lib::FormatRFC3339(at));
      KeyString(w, "lastAttemptAgo", Since(now, at));
    }
    w.EndObject();
    return;
  }
  SystemStorePtr store = o_.db->GetDB();
  // The store can be gone by the time it is fetched, even though the database was available a
  // moment ago. That becomes an ordinary error result, handled below like a failed reading.
  lib::Result<StoreStats> stats = store ? store->Stats() : lib::Result<StoreStats>(ErrDatabaseNotOpen());
  // LMDB's statistics hold no transaction or page-allocation counts and no
  // free-page figures.
  for (const char* key : {"txCount", "openTxCount", "pageCount", "pageAlloc", "freePageCount", "pendingPageCount"}) {
    KeyInt(w, key, 0);
  }
  if (auto size = FileSize(o_.db->GetDatabasePath())) {
    KeyInt(w, "fileSize", *size);
    KeyBytes(w, "fileSizeFormatted", static_cast<std::uint64_t>(*size));
  }
  w.Key("buckets");
  w.BeginObject();
  // When the statistics cannot be read, "buckets" stays an empty object and the reason goes to the
  // log; the rest of the section is still delivered.
  if (stats.ok()) {
    for (const BucketStats& b : stats->Buckets) {
      w.Key(b.Name);
      w.BeginObject();
      KeyInt(w, "keyCount", static_cast<std::int64_t>(b.Entries));
      KeyInt(w, "depth", b.Depth);
      KeyInt(w, "branchPageN", static_cast<std::int64_t>(b.BranchPages));
      KeyInt(w, "branchOverflow", 0);
      KeyInt(w, "leafPageN", static_cast<std::int64_t>(b.LeafPages));
      KeyInt(w, "leafOverflow", static_cast<std::int64_t>(b.OverflowPages));
      KeyInt(w, "bucketN", 1);  // LMDB's named databases do not nest
      KeyInt(w, "inlineBucketN", 0);
      w.EndObject();
    }
  } else if (o_.logger != nullptr) {
    o_.logger->Warnf("Diagnostics: reading database statistics failed: %v", stats.error());
  }
  w.EndObject();
  w.EndObject();
}

// Takes the readings without letting one failure affect another. The process figures need a
// process handle from the metrics, whereas the heap and the machine's memory are read regardless.
Diagnostics::Memory Diagnostics::readMemory() const {
  Memory m;
  m.heap = o_.heap();
  if (o_.metrics && o_.metrics->process()) {
    if (auto p = o_.metrics->process()->Memory(); p.ok()) m.process = *p;
    if (auto d = ReadProcessMemoryDetail(o_.procRoot); d.ok()) m.detail = *d;
  }
  if (auto s = o_.systemMemory(); s.ok()) m.system = *s;
  return m;
}

void Diagnostics::writeMemory(json::Writer& w, const Memory& m) const {
  w.BeginObject();
  KeyBytes(w, "alloc", m.heap.heapAlloc);
  KeyBytes(w, "totalAlloc", 0);  // the allocator keeps no running total
  KeyBytes(w, "sys", m.heap.sys);
  KeyInt(w, "numGC", 0);
  KeyBytes(w, "heapAlloc", m.heap.heapAlloc);
  KeyBytes(w, "heapSys", m.heap.heapSys);
  KeyBytes(w, "heapIdle", m.heap.heapIdle);
  KeyBytes(w, "heapInuse", m.heap.heapInuse);
  // The figures above are formatted for people; these repeat three of them as plain byte counts
  // for programs.
  KeyInt(w, "allocBytes", static_cast<std::int64_t>(m.heap.heapAlloc));
  KeyInt(w, "heapInuseBytes", static_cast<std::int64_t>(m.heap.heapInuse));
  KeyInt(w, "heapIdleBytes", static_cast<std::int64_t>(m.heap.heapIdle));
  if (m.process) {
    KeyBytes(w, "rss", m.process->rss);
    KeyBytes(w, "vms", m.process->vms);
    KeyInt(w, "rssBytes", static_cast<std::int64_t>(m.process->rss));
    KeyInt(w, "vmsBytes", static_cast<std::int64_t>(m.process->vms));
    if (m.detail) {
      const std::pair<const char*, std::uint64_t> parts[] = {
          {"data", m.detail->data}, {"stack", m.detail->stack}, {"locked", m.detail->locked}, {"swap", m.detail->swap}};
      for (const auto& [key, value] : parts) {
        // Parts of zero size are left out, so a missing "swap" or "locked" key means none in use,
        // or that the detail could not be read.
        if (value != 0) KeyBytes(w, key, value);
      }
    }
    if (m.system) {
      // The resident size as a share of the machine's memory: 512 MiB of 8 GiB gives "6.25%". It
      // needs both readings, so it sits inside both conditions.
      const float percent = static_cast<float>(m.process->rss) / static_cast<float>(m.system->total) * 100.0f;
      KeyString(w, "percentOfTotal", lib::Sprintf("%.2f%%", static_cast<double>(percent)));
    }
  }
  if (m.system) {
    KeyBytes(w, "systemTotal", m.system->total);
    KeyBytes(w, "systemAvailable", m.system->available);
    KeyBytes(w, "systemUsed", m.system->used);
    KeyBytes(w, "systemFree", m.system->free);
    KeyDouble(w, "systemUsedPercent", m.system->usedPercent);
    KeyInt(w, "systemTotalBytes", static_cast<std::int64_t>(m.system->total));
    KeyInt(w, "systemAvailableBytes", static_cast<std::int64_t>(m.system->available));
    KeyInt(w, "systemUsedBytes", static_cast<std::int64_t>(m.system->used));
    KeyInt(w, "systemFreeBytes", static_cast<std::int64_t>(m.system->free));
    // Based on available memory, not on free memory. With 100 kB available of 2000 kB the share is
    // 5.0 percent and the warning is written; at exactly 10 percent it is not.
    const double availablePercent =
        static_cast<double>(m.system->available) / static_cast<double>(m.system->total) * 100.0;
    if (availablePercent < 10) {
      w.Key("lowMemoryWarning");
      w.Bool(true);
      KeyString(w, "lowMemoryMessage", lib::Sprintf("Low available memory: %.1f%% (less than 10%%)", availablePercent));
    }
  }
  w.EndObject();
}

void Diagnostics::getMemoryStats(json::Writer& w) const { writeMemory(w, readMemory()); }

// Reads the figures for writeCPU. Without metrics only the processor count is known, taken from
// the /proc tree, and the usage stays 0.
Diagnostics::CPU Diagnostics::readCPU() const {
  CPU c;
  if (o_.metrics) {
    c.numCPU = o_.metrics->logicalProcessors();
    std::vector<CPUMetricPoint> points = o_.metrics->GetDetailedCPUMetrics(std::chrono::minutes(1));
    // Takes the last of the points returned for the past minute; when there are none, the usage
    // stays 0.
    if (!points.empty()) c.usage = points.back().SystemTotal;
    if (const auto& proc = o_.metrics->process()) {
      c.handle = true;
      auto percent = proc->CPUPercent();
      auto times = proc->Times();
      auto threads = ReadThreadCount(o_.procRoot);
      // Stored only when all three readings succeed, which keeps the optionals of CPU in step. One
      // failure leaves the process figures out of the section as a whole.
      if (percent.ok() && times.ok() && threads.ok()) {
        c.processPercentRaw = *percent;
        c.times = *times;
        c.threads = *threads;
      }
    }
  } else {
    c.numCPU = metrics::ProcReader(o_.procRoot, clock_).LogicalProcessors();
  }
  // The count is a divisor in writeCPU, so it must be at least 1.
  if (c.numCPU < 1) c.numCPU = 1;
  return c;
}

void Diagnostics::writeCPU(json::Writer& w, const CPU& c) const {
  w.BeginObject();
  KeyInt(w, "numCPU", c.numCPU);
  KeyDouble(w, "usage", c.usage);
  // Strictly above, so exactly 80 percent brings no warning, the same edge the health summary uses
  // for its own CPU warning.
  if (c.usage > 80) {
    w.Key("highCPUWarning");
    w.Bool(true);
    KeyString(w, "highCPUMessage", lib::Sprintf("High CPU usage: %.1f%% (more than 80%%)", c.usage));
  }
  if (c.processPercentRaw) {
    // Spread over the processors: a raw 200 percent on 8 processors is 25 percent of the machine.
    KeyDouble(w, "processPercent", *c.processPercentRaw / c.numCPU);
    KeyDouble(w, "processPercentRaw", *c.processPercentRaw);
    w.Key("cpuTimes");
    w.BeginObject();
    KeyDouble(w, "user", c.times->user);
    KeyDouble(w, "system", c.times->system);
    KeyDouble(w, "total", c.times->user + c.times->system);
    w.EndObject();
    KeyInt(w, "numThreads", *c.threads);
  }
  // Depends on the handle and not on the readings above, so the count is written even when one of
  // those failed.
  if (c.handle) KeyInt(w, "processTaskCount", ProcessTaskCount(o_.procRoot));
  w.EndObject();
}

void Diagnostics::getCPUStats(json::Writer& w) const { writeCPU(w, readCPU()); }

void Diagnostics::getNetworkStats(json::Writer& w) const {
  const lib::Time now = clock_.Now();
  // Without a statistics source an empty snapshot is used, so the section keeps its keys, with
  // zero counts and "N/A" as the uptime.
  NetworkStatsSnapshot s = o_.netStats != nullptr ? o_.netStats->GetSnapshot() : NetworkStatsSnapshot{};
  const bool started = !s.ListenerStartTime.IsZero();
  w.BeginObject();
  w.Key("activeListeners");
  w.BeginArray();
  for (const std::string& l : s.ActiveListeners) w.String(l);
  w.EndArray();
  KeyInt(w, "listenerCount", static_cast<std::int64_t>(s.ActiveListeners.size()));
  KeyString(w, "listenerUptime", started ? Since(now, s.ListenerStartTime) : "N/A");
  KeyString(w, "listenerStartTime", lib::FormatRFC3339(s.ListenerStartTime));
  KeyInt(w, "totalRequests", s.TotalRequests);
  KeyInt(w, "totalHTTPRequests", s.TotalHTTPRequests);
  KeyInt(w, "totalGRPCRequests", s.TotalGRPCRequests);
  // The rate is an average since the listener started, not a current value: 300 requests in 120
  // seconds give "2.50". An unstarted listener, or one started at this very instant, gives 0
  // seconds, and the test below then avoids the division.
  const double seconds = started ? std::chrono::duration<double>(now.Sub(s.ListenerStartTime)).count() : 0;
  KeyString(w, "requestsPerSecond",
            lib::Sprintf("%.2f", seconds > 0 ? static_cast<double>(s.TotalRequests) / seconds : 0.0));
  KeyInt(w, "activeConnections", s.ActiveConnections);
  // A negative count would turn into a huge number when made unsigned, so it is shown as 0 here;
  // the raw keys below keep the signed value.
  KeyBytes(w, "totalBytesReceived", static_cast<std::uint64_t>(std::max<std::int64_t>(s.TotalBytesReceived, 0)));
  KeyBytes(w, "totalBytesSent", static_cast<std::uint64_t>(std::max<std::int64_t>(s.TotalBytesSent, 0)));
  KeyInt(w, "bytesReceivedRaw", s.TotalBytesReceived);
  KeyInt(w, "bytesSentRaw", s.TotalBytesSent);
  w.EndObject();
}

// Collects counts and the earliest and latest times in one pass over the store, and writes only
// after the pass has ended. Also used by the active transactions route, which adds the result as
// "stats".
void Diagnostics::getTransactionsStats(json::Writer& w) const {
  const lib::Time now = clock_.Now();
  std::int64_t total = 0, specimens = 0;
  std::map<std::string, std::int64_t> statuses;
  std::optional<lib::Time> oldestCreated, newestCreated, oldestUsage, newestUsage;
  // An empty slot takes the first time it meets, so no artificial starting value is needed and an
  // empty store leaves the slot empty.
  auto earliest = [](std::optional<lib::Time>& slot, const lib::Time& t) {
    if (!slot || t < *slot) slot = t;
  };
  auto latest = [](std::optional<lib::Time>& slot, const lib::Time& t) {
    if (!slot || t > *slot) slot = t;
  };
  CleanupStats cleanup;
  if (o_.transactions != nullptr) {
    o_.transactions->Range([&](const std::string&, const TransactionPtr& tx) {
      const document::TransactionInfo& info = tx->TransactionInfo;
      ++total;
      if (info.IsSpecimen) ++specimens;
      // Transactions without a status are in the total but under no status, so the status counts
      // can add up to less than "totalCount".
      if (!info.Status.empty()) ++statuses[info.Status];
      if (info.CreatedAt) {
        earliest(oldestCreated, *info.CreatedAt);
        latest(newestCreated, *info.CreatedAt);
      }
      if (info.LastUsage) {
        earliest(oldestUsage, *info.LastUsage);
        latest(newestUsage, *info.LastUsage);
      }
      return true;
    });
    cleanup = o_.transactions->GetCleanupStats();
  }
  w.BeginObject();
  KeyInt(w, "totalCount", total);
  KeyInt(w, "specimenCount", specimens);
  w.Key("statusCounts");
  w.BeginObject();
  for (const auto& [status, n] : statuses) KeyInt(w, status, n);
  w.EndObject();
  // Testing the oldest is enough, because oldest and newest are always set from the same
  // transaction times. The same holds for the last usage below.
  if (oldestCreated) {
    KeyString(w, "oldestCreatedAt", lib::FormatRFC3339(*oldestCreated));
    KeyString(w, "newestCreatedAt", lib::FormatRFC3339(*newestCreated));
    KeyString(w, "oldestCreatedAge", lib::FormatDuration(now.Sub(*oldestCreated)));
  }
  if (oldestUsage) {
    KeyString(w, "oldestLastUsage", lib::FormatRFC3339(*oldestUsage));
    KeyString(w, "newestLastUsage", lib::FormatRFC3339(*newestUsage));
    KeyString(w, "oldestLastUsageAge", lib::FormatDuration(now.Sub(*oldestUsage)));
  }
  w.Key("cleanup");
  w.BeginObject();
  KeyString(w, "lastCleanup", lib::FormatRFC3339(cleanup.lastCleanup));
  KeyInt(w, "lastCleanupCount", cleanup.lastCleanupCount);
  KeyInt(w, "totalCleaned", cleanup.totalCleanedUp);
  // A zero time means no cleanup is recorded, and an age counted from it would be meaningless.
  if (!cleanup.lastCleanup.IsZero()) KeyString(w, "lastCleanupAgo", lib::FormatDuration(now.Sub(cleanup.lastCleanup)));
  w.EndObject();
  w.EndObject();
}

void Diagnostics::writeApplication(json::Writer& w, const TimeCheck& time, std::int64_t tasks) const {
  const lib::Time now = clock_.Now();
  w.BeginObject();
  KeyString(w, "name", "Kestova-Server");
  // __VERSION__ is the version text of the compiler the server was built with, shown in brackets
  // after the server's own version.
  KeyString(w, "version", lib::Sprintf("%s (%s)", o_.version, std::string(__VERSION__)));
  KeyString(w, "uptime", Since(now, o_.startTime));
  KeyString(w, "startTime", lib::FormatRFC3339(o_.startTime));
  KeyInt(w, "taskCount", tasks);
  KeyString(w, "timezone", getServerTimezone(static_cast<std::time_t>(now.Unix())));
  KeyString(w, "currentTime", lib::FormatRFC3339(now));
  KeyString(w, "worldTime", time.worldTime);
  KeyString(w, "worldTimeError", time.worldTimeError);
  KeyString(w, "timeDiff", time.timeDiff);
  KeyString(w, "timeDiffError", time.timeDiffError);
  w.EndObject();
}

void Diagnostics::writeConfig(json::Writer& w) const {
  // Held until the section is complete, since the address and version lists are read straight from
  // the configuration while writing.
  std::shared_lock lock(o_.config->lock);
  const tConfig& c = *o_.config;
  w.BeginObject();
  w.Key("grpcAddresses");
  w.BeginArray();
  for (const std::string& a : c.grpcServerAddress) w.String(a);
  w.EndArray();
  KeyInt(w, "grpcPort", c.grpcServerPort);
  KeyInt(w, "grpcCerts", static_cast<std::int64_t>(c.grpcServerCerts.size()));
  w.Key("grpcTLSVersions");
  w.BeginArray();
  for (const std::string& v : c.grpcServerTlsVersions) w.String(v);
  w.EndArray();
  w.Key("grpcTLSActive");
  // TLS counts as active only with both a certificate and a TLS version configured, the rule the
  // health summary's cases follow as well. Certificates are given as a count, without their
  // identifiers.
  w.Bool(!c.grpcServerCerts.empty() && !c.grpcServerTlsVersions.empty());
  KeyInt(w, "groups", static_cast<std::int64_t>(c.groups.size()));
  w.EndObject();
}

// The order of gathering differs from the order of output: the summary is worked out near the end,
// when its inputs are complete, but appears first among the sections.
std::string Diagnostics::Report() const {
  // The time check first: it waits for the slowest NTP answer.
  const TimeCheck time = o_.timeCheck();

  HealthInputs in;
  in.time = time;
  const std::string database = Section([&](json::Writer& w) { getSystemDatabaseStats(w); });
  in.databaseAvailable = o_.db->IsAvailable();
  // Asked for only when the database is available; otherwise the size stays unset and the summary
  // judges just the availability.
  if (in.databaseAvailable) in.databaseFileSize = FileSize(o_.db->GetDatabasePath());
  // Without a certificate store the signer list stays empty, so the summary has no signer to
  // judge.
  if (o_.certificates) in.signers = getGroupsTLSSignersStatus(*o_.config, *o_.certificates, clock_);
  const std::string signers = SignersJSON(in.signers);
  const Memory memory = readMemory();
  // Left unset when the machine's memory could not be read, which the summary takes as nothing to
  // report rather than as 0 percent.
  if (memory.system) in.systemUsedPercent = memory.system->usedPercent;
  const std::string memoryText = Section([&](json::Writer& w) { writeMemory(w, memory); });
  const CPU cpu = readCPU();
  in.cpuUsage = cpu.usage;
  const std::string cpuText = Section([&](json::Writer& w) { writeCPU(w, cpu); });
  const std::string network = Section([&](json::Writer& w) { getNetworkStats(w); });
  const std::string transactions = Section([&](json::Writer& w) { getTransactionsStats(w); });
  // Counted once, so the task number in the application section is the one the summary judged.
  in.tasks = ProcessTaskCount(o_.procRoot);

  const HealthSummary health = getHealthSummary(in, *o_.config);
  const std::string healthText = Section([&](json::Writer& w) { lib::WriteJSON(health, w); });
  const std::string application = Section([&](json::Writer& w) { writeApplication(w, time, in.tasks); });
  const std::string config = Section([&](json::Writer& w) { writeConfig(w); });

  std::string out = R"({"status":"success"})";
  // The order here is the order of the keys in the report. The entries point at the local texts
  // above, which must therefore stay alive and unchanged until the loop has appended them.
  const std::pair<const char*, const std::string*> sections[] = {
      {"healthSummary", &healthText}, {"application", &application}, {"database", &database},
      {"groupsTLSSigners", &signers}, {"config", &config},           {"network", &network},
      {"memory", &memoryText},        {"cpu", &cpuText},             {"transactions", &transactions}};
  for (const auto& [key, text] : sections) AppendMember(out, key, *text);
  return out;
}

// Pairs each handler name with a function bound to this object, so the object has to outlive the
// handlers it gives out. The report route answers 200 even when a section failed, as that failure
// is shown inside the report.
std::vector<std::pair<std::string, HandlerFunc>> Diagnostics::Handlers() {
  return {
      {"apiDiagnosticsGET", [this](Request&, Response& res) { res.JSONText(200, Report()); }},
      {"apiBucketContentGET", [this](Request& req, Response& res) { apiBucketContentGET(req, res); }},
      {"apiBucketEntryDELETE", [this](Request& req, Response& res) { apiBucketEntryDELETE(req, res); }},
      {"apiGRPCConnectionsGET", [this](Request& req, Response& res) { apiGRPCConnectionsGET(req, res); }},
      {"apiActiveTransactionsGET", [this](Request& req, Response& res) { apiActiveTransactionsGET(req, res); }},
  };
}

}  // namespace kestova::server::diagnostics
