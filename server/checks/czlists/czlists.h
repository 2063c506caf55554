// The Czech interior ministry's lists of invalid passports and ID cards:
// their download (a ZIP holding a CSV table), the rebuild of each list's
// index in a list store file, and the look-ups of the transaction engine.
//
//   auto checker = czlists::NewStoplistChecker(dataDir, log);    // at start
//   auto hit = (*checker)->CheckIDCard("AB123456");              // {true, "CZ_OP_NEW"}
//
//   // a list update (the list routes):
//   (*checker)->Close(czlists::List::kIDCards);
//   auto zip = czlists::downloadCZInvalidDocs(ctx, dataDir, "cz-op", czlists::ListURL(host, "cz-op"), dl);
//   czlists::StoplistParser parser(dataDir, {.DbWait = cfg.GetStoplistDbTimeout(), .Log = log});
//   if (zip.ok() && parser.ParseAndIndexIDCards(*zip).ok()) (*checker)->Reopen(czlists::List::kIDCards);
//
// Files under the data folder: stop-list/cz-invalid-docs/passports.db (bucket
// "passports"), id-cards.db (bucket "id-cards") and downloads/ (every ZIP
// under its name; never removed). The two lists open and close
// independently: one that is closed answers "... database not initialized"
// while the other goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/checks/checkers.h"
#include "server/core/platform/sysdb/liststore.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::czlists {

enum class List { kPassports, kIDCards };

inline constexpr std::string_view kListTypePassport = "cz-passport";
inline constexpr std::string_view kListTypeIDCard = "cz-op";

// stop-list/cz-invalid-docs under the data folder.
std::string BaseDir(const std::string& dataDir);
// passports.db or id-cards.db in BaseDir.
std::string DatabasePath(const std::string& dataDir, List list);
// The ministry's address of a list type: "<host>/neplatne-doklady/ViewFile.aspx?typ_dokladu=N",
// https:// put in front of a host given without a scheme; "" for another
// type or no host (the installation setting "czInvalidDocsHost").
std::string ListURL(std::string_view host, std::string_view listType);
// The cause of a download that has no address to go to: an installation
// matter that the administrator can mend, told apart by identity.
const lib::Error& ErrNoListAddress();

// The look-ups over the two index files, each opened read-only.
class StoplistChecker final : public server::StoplistChecker {
 public:
  explicit StoplistChecker(std::string dataDir) : data_dir_(std::move(dataDir)) {}

  // Found: "CZ_PASY". Errors: "passports database not initialized",
  // "passports bucket not found".
  lib::Result<StoplistLookup> CheckPassport(std::string_view documentNumber) override;
  // Found: "CZ_OP_NEW", "CZ_OP_OLD" or "CZ_OP" by the stored value's first
  // byte. Errors: "ID cards database not initialized", "id-cards bucket not found".
  lib::Result<StoplistLookup> CheckIDCard(std::string_view documentNumber) override;

  // Both lists: "errors closing databases: [<failures>]".
  lib::Status Close();
  lib::Status Close(List list);
  // Closes and opens again, waiting without limit for the file (a rebuild
  // running now); each list on its own, so one missing file leaves the
  // other list answering. The error of each list that failed.
  lib::Status Reopen();
  lib::Status Reopen(List list);

  // Opens every list that is closed; what failed, or success when at least
  // one list is open.
  lib::Status OpenAtStart();

 private:
  struct Slot {
    std::shared_mutex mu;  // look-ups shared; Close and Reopen exclusive
    ListStorePtr db;       // guarded by mu
  };
  Slot& SlotOf(List list) { return list == List::kPassports ? passports_ : id_cards_; }
  lib::Status OpenLocked(List list, Slot& slot);
  lib::Status CloseLocked(List list, Slot& slot);
  lib::Result<StoplistLookup> Look(List list, std::string_view number);

  const std::string data_dir_;
  Slot passports_;
  Slot id_cards_;
};

// The checker with what opens of the two files; none opening gives
// "failed to open databases: %w".
lib::Result<std::shared_ptr<StoplistChecker>> NewStoplistChecker(const std::string& dataDir);

struct DownloadOptions {
  lib::Duration Timeout = std::chrono::seconds(30);  // timeouts.blacklistDownloadSeconds
  std::uint64_t MaxBytes = std::uint64_t{256} << 20;
  httpclient::ProxyMode Proxy = httpclient::ProxyMode::kEnvironment;
  const lib::Clock* Clock = nullptr;  // the system clock when null
  logging::Logger* Log = nullptr;
};

// The file name of a download: from "Content-Disposition" (the text after
// "filename=" up to the first ";", double quotes trimmed, through
// sanitizeFilename), else, or when that name is refused, "OP_<date>.zip",
// "PASY_<date>.zip" or "<type>_<date>.zip" with the local date of `now`.
std::string extractFilenameFromResponse(const httpclient::Response& res, std::string_view listType, lib::Time now,
                                        logging::Logger* log = nullptr);

// Downloads a list file into downloads/ (through a temporary file there, so
// a failed download replaces nothing) and gives its path. Errors:
// "failed to create request: ..." (no address), "failed to create downloads
// directory: %w", "failed to download: %w",
// "failed to read response: %w" (also "response too large: %d bytes"),
// "HTTP %d", "failed to write file: %w".
lib::Result<std::string> downloadCZInvalidDocs(const lib::ContextPtr& ctx, const std::string& dataDir,
                                               std::string_view listType, const std::string& url,
                                               const DownloadOptions& opts = {});

struct ParserOptions {
  lib::Duration DbWait = std::chrono::seconds(5);     // timeouts.stoplistDbSeconds
  std::uint64_t MaxCSVBytes = std::uint64_t{1} << 30;  // inflated table
  logging::Logger* Log = nullptr;
};

// Rebuilds a list's index from a downloaded ZIP, row by row in one write
// transaction: a failure at any row leaves the previous index whole.
class StoplistParser {
 public:
  StoplistParser(std::string dataDir, ParserOptions opts = {}) : data_dir_(std::move(dataDir)), opts_(opts) {}

  lib::Status ParseAndIndexPassports(const std::string& zipPath);
  lib::Status ParseAndIndexIDCards(const std::string& zipPath);

 private:
  lib::Status ParseAndIndex(List list, const std::string& zipPath);
  std::string data_dir_;
  ParserOptions opts_;
};

std::shared_ptr<StoplistParser> NewStoplistParser(const std::string& dataDir, ParserOptions opts = {});

}  // namespace kestova::server::czlists
