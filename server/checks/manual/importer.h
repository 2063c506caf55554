// The import of "manual-imported" stoplists from their URLs: the download of
// the import document, the replacement of the list's records with its
// records, the outcome on the list record, and the timed check that imports
// the lists whose time has come.
//
//   manual::ManualStoplistImporter importer(manager, {.Timeout = cfg.GetStoplistImportTimeout(),
//                                                     .CheckInterval = [&] { return cfg.GetStoplistImportCheckInterval(); },
//                                                     .InitialDelay = [&] { return cfg.GetStoplistImportInitialDelay(); },
//                                                     .Log = logger});
//   importer.ImportFromURL(ctx, uuid);                  // an administrator's import
//   importer.ScheduleImports(startTask);               // both tasks end with the exit signal
//
// The import document is {"records": [StoplistRecord...], "version", "updatedAt"}
// (keys matched without regard to case, unknown keys ignored, anything after
// the first JSON value not read), at most 10485760 bytes, declared or not.
// The records go into a new list file that replaces the old one at once
// (ManualStoplistManager::ReplaceRecords): checks of the list read the old
// records until then, and a failed import leaves them. "recordCount",
// "lastImport", "importStatus" and "importError" are written once at the
// end. One import per list runs at a time; another one meanwhile fails with
// "import already running" and leaves the list record alone. URLs are
// logged without user-info, query and fragment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/checks/checkers.h"
#include "server/checks/manual/manual.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// The importer as the program holds it.
class ManualStoplistImporter {
 public:
  virtual ~ManualStoplistImporter();
  // Imports one list now; the request of `ctx` ends the download early.
  virtual lib::Status ImportFromURL(const lib::ContextPtr& ctx, std::string_view uuid) = 0;
};

}  // namespace kestova::server

namespace kestova::server::manual {

// The largest import document: 10 MiB.
inline constexpr std::uint64_t kMaxImportBytes = 10485760;

// The import document.
struct ImportFormat {
  std::vector<StoplistRecord> Records;
  std::string Version;
  std::string UpdatedAt;
  static const lib::RecordInfo& Describe();
};

// Decodes the first JSON value of `body` as an import document.
lib::Result<ImportFormat> ParseImportDocument(std::string_view body);

// The URL as it may be logged: user-info, query and fragment left out
// ("https://u:p@h/x?k=v" -> "https://h/x").
std::string RedactURL(std::string_view url);

struct ImporterOptions {
  lib::Duration Timeout = std::chrono::seconds(30);  // the whole request, redirects included
  httpclient::ProxyMode Proxy = httpclient::ProxyMode::kEnvironment;
  std::function<lib::Duration()> CheckInterval;  // read at ScheduleImports; 1 h when not given
  std::function<lib::Duration()> InitialDelay;   // read at ScheduleImports; 1 min when not given
  std::shared_ptr<logging::Logger> Log;          // no log lines when null
  const lib::Clock* Clock = nullptr;             // the system clock when null
};

// Starts a task that runs until the signal it is given ends; whoever starts
// it waits for it at stop.
using ImportTaskStarter = std::function<void(std::function<void(const lib::ContextPtr& exit)> task)>;

class ManualStoplistImporter final : public server::ManualStoplistImporter {
 public:
  // Removes the ".import" files an earlier process left behind.
  ManualStoplistImporter(std::shared_ptr<ManualStoplistManager> manager, ImporterOptions opts);

  // Errors: "failed to get stoplist: %w", "stoplist is not of imported
  // type", "import URL not configured", "import already running", "failed
  // to download data: %w", "HTTP %d", "response too large: %d bytes",
  // "failed to parse JSON: %w", "failed to replace records: %w".
  lib::Status ImportFromURL(const lib::ContextPtr& ctx, std::string_view uuid) override;

  // Sets importStatus, importError and lastImport (now) and writes the
  // list; a failure is only logged ("Failed to update import status: %v").
  void updateImportStatus(ManualStoplist& list, std::string_view status, std::string_view error);

  // Starts the ticker task (checkAndImport every CheckInterval) and the
  // one-shot task (checkAndImport after InitialDelay) through `start`;
  // both end when the signal they are given ends.
  void ScheduleImports(const ImportTaskStarter& start);

  // Imports every enabled, auto-updated imported list that is due.
  void checkAndImport(const lib::ContextPtr& ctx);

  const httpclient::Client& client() const { return client_; }

 private:
  lib::Time Now() const;
  bool Claim(const std::string& uuid);
  void Release(const std::string& uuid);
  // The download and replacement of a claimed list.
  lib::Status Import(const lib::ContextPtr& ctx, ManualStoplist list);
  // Why a list is due for its timed import; empty when it is not.
  std::string DueReason(const ManualStoplist& list, lib::Time now) const;

  std::shared_ptr<ManualStoplistManager> manager_;
  const ImporterOptions opts_;
  const httpclient::Client client_;
  std::mutex mu_;
  std::set<std::string> running_;  // list uuids being imported; guarded by mu_
};

}  // namespace kestova::server::manual
