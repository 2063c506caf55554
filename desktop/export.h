// The export of a finished transaction: the export record fetched from the
// server, kept five minutes in the export cache that the loopback API
// answers from, written as files (data file, photo, signature, then an
// optional command) and pushed to the group's HTTP endpoint, each stage
// reported to the export view as an "export" page event.
//
//   desktop::TransactionExport exporter(app);  // installs app.hooks.exportHandler
//   lib::Status st = exporter.exportHandler();
//   auto [cached, ok] = exporter.Get();        // the loopback API's read
//   exporter.clearExportCache();               // a request started or cancelled a transaction
//   // the destructor removes the hook and waits for running commands
//
// One transaction is exported once: a fetched record whose transaction id
// is that of the last export that succeeded less than five minutes ago
// writes and pushes nothing (a reloaded export view asks again). That mark
// is kept apart from the cache, which the loopback API clears.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/app.h"
#include "desktop/grpc.h"
#include "desktop/ttl_cache.h"
#include "document/document.h"
#include "lib/error.h"
#include "lib/task_group.h"
#include "lib/time.h"

namespace kestova::desktop {

using ExportFiles = std::map<std::string, std::string>;

// The cached export.
struct exportCacheData {
  document::DocumentExport ExportData;
  std::map<std::string, std::string> ExportFiles;
  std::string APIOutput;  // "apiServer" decoded; empty when empty or not Base64
};

inline constexpr lib::Duration kExportCacheTTL = std::chrono::minutes(5);

struct ExportOptions {
  // Fetches the export record; the link's GetTransactionExport when unset.
  std::function<lib::Result<ExportResult>()> fetch;
  // The post-write command is killed this long after its start.
  lib::Duration commandTimeout = std::chrono::seconds(30);
  // Where SplitQuoted writes its diagnostic lines.
  std::FILE* splitDiagnostics = stderr;
};

class TransactionExport {
 public:
  explicit TransactionExport(App& app, ExportOptions opts = {});
  ~TransactionExport();
  TransactionExport(const TransactionExport&) = delete;
  TransactionExport& operator=(const TransactionExport&) = delete;

  // Fetches, caches and exports the desktop's newest final transaction;
  // returns once both outputs have finished (the command excepted).
  lib::Status exportHandler();

  lib::Status exportFile(const ExportFiles& files, const document::DocumentExport& data);
  lib::Status exportAPIClient(const document::DocumentExport& data);
  lib::Status exportBinaryFile(const std::string& path, const std::string& bytes, const std::string& dirKey,
                               const std::string& writeKey);

  // The export cache. `Get` gives the cached export and true while it is
  // present (for the loopback API); `clearExportCache` empties it.
  std::pair<exportCacheData, bool> Get() const { return cache_.Get(); }
  void setExportCache(const ExportFiles& files, const document::DocumentExport& data);
  void clearExportCache();
  TTLCache<exportCacheData>& cache() { return cache_; }

  // Waits for the post-write commands started so far.
  void WaitCommands() { commands_.Wait(); }

 private:
  void event(const EventData& values);
  void sleep(lib::Duration d);
  void startCommand(const std::string& command);
  void runCommand(const std::string& command);

  App& app_;
  ExportOptions opts_;
  TTLCache<exportCacheData> cache_;

  std::mutex doneMu_;
  std::string lastDoneID_;            // guarded by doneMu_
  std::optional<lib::Time> lastDoneAt_;  // guarded by doneMu_

  lib::TaskGroup commands_;  // the post-write commands
};

}  // namespace kestova::desktop
