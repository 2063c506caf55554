// The diagnostics routes of the administrator pages: the report of
// GET /diagnostics, the system database browser and the live lists of
// gRPC clients and transactions.
//
//   DiagnosticsOptions o;
//   o.config = &cfg;  o.db = &db;  o.metrics = collector;  o.netStats = &stats;
//   o.connections = &conns;  o.transactions = &store;  o.certificates = certs;
//   o.version = VersionText(KESTOVA_SERVER_VERSION);  o.startTime = ProcessStartTime();
//   Diagnostics d(std::move(o));
//   for (auto& [name, h] : d.Handlers()) handlers.Register(name, h);
//
// Every section reads its source under that source's own lock; a part that
// cannot be read is left out of its section and the report still answers.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"
#include "server/operations/diagnostics/health.h"
#include "server/operations/diagnostics/system.h"
#include "server/operations/diagnostics/timecheck.h"
#include "server/operations/metrics/proc_reader.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class tSystemDatabase;
class MetricsCollector;
struct NetworkStats;
class GRPCConnections;
class TransactionStore;
class CertificateStore;

namespace diagnostics {

struct DiagnosticsOptions {
  tConfig* config = nullptr;                   // required
  tSystemDatabase* db = nullptr;               // required
  std::shared_ptr<MetricsCollector> metrics;   // none: no process figures, usage 0
  NetworkStats* netStats = nullptr;            // none: all counts 0
  GRPCConnections* connections = nullptr;      // none: no connection listed
  TransactionStore* transactions = nullptr;    // none: no transaction listed
  std::shared_ptr<CertificateStore> certificates;  // none: the signer list is empty
  std::string version = "dev";                 // the program's version text
  lib::Time startTime;                         // when the process started
  std::string procRoot = "/proc";
  SystemMemoryReader systemMemory;              // none: ReadSystemMemory(procRoot)
  std::function<metrics::HeapFigures()> heap;   // none: metrics::ReadHeapFigures
  std::function<TimeCheck()> timeCheck;         // none: the NTP check of the configuration
  const lib::Clock* clock = nullptr;            // none: the system clock
  logging::Logger* logger = nullptr;            // none: nothing is logged
};

// "%s (UTC%+d)": the abbreviation of the local zone at `t` and its offset
// in whole hours, cut toward zero.
std::string getServerTimezone(std::time_t t);

// How a stored value is shown: "json", "string" or "binary".
struct BrowsedValue {
  std::string valueType;
  json::Value value;
};
BrowsedValue classifyValue(std::string_view bytes);

class Diagnostics {
 public:
  explicit Diagnostics(DiagnosticsOptions opts);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // The sections, each one JSON object written into `w`.
  void getSystemDatabaseStats(json::Writer& w) const;
  void getMemoryStats(json::Writer& w) const;
  void getCPUStats(json::Writer& w) const;
  void getNetworkStats(json::Writer& w) const;
  void getTransactionsStats(json::Writer& w) const;
  // The whole report as compact JSON.
  std::string Report() const;

  // "apiDiagnosticsGET", "apiBucketContentGET", "apiBucketEntryDELETE",
  // "apiGRPCConnectionsGET" and "apiActiveTransactionsGET".
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

 private:
  struct Memory;
  struct CPU;
  Memory readMemory() const;
  CPU readCPU() const;
  void writeApplication(json::Writer& w, const TimeCheck& time, std::int64_t tasks) const;
  void writeConfig(json::Writer& w) const;
  void writeMemory(json::Writer& w, const Memory& m) const;
  void writeCPU(json::Writer& w, const CPU& c) const;

  void apiBucketContentGET(Request& req, Response& res) const;
  void apiBucketEntryDELETE(Request& req, Response& res) const;
  void apiGRPCConnectionsGET(Request& req, Response& res) const;
  void apiActiveTransactionsGET(Request& req, Response& res) const;

  DiagnosticsOptions o_;
  const lib::Clock& clock_;
};

}  // namespace diagnostics
}  // namespace kestova::server
