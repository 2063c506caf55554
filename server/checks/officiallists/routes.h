// The administrator routes of the three official lists under
// /api/v1/blacklists: the overview, updates of one list or all, removal of a
// list's data, the auto-update flags and the search over a list's file.
//
//   server::officiallists::RoutesOptions o{.dataDir = dir, .config = &cfg, ...};
//   for (auto& [name, h] : server::officiallists::OfficialListHandlers(std::move(o))) handlers.Register(name, h);
//
// An update downloads first while the checker goes on answering, then
// closes only the list it rebuilds, rebuilds, and opens that list again in
// every case: on the new index after success, on the old one after a
// failure. A checker that does not exist is made after a successful
// rebuild and handed to `setStoplistChecker` / `setSanctionsChecker`.
// Replies are the APIResponse form; the route table checks the login and
// the content type before these handlers run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {
class StoplistChecker;
class SanctionsChecker;
struct tConfig;
}  // namespace kestova::server

namespace kestova::server::officiallists {

inline constexpr std::string_view kEUSanctionsID = "eu-sanctions";
inline constexpr std::string_view kCZPassportsID = "cz-invalid-docs-cz-passport";
inline constexpr std::string_view kCZIDCardsID = "cz-invalid-docs-cz-op";

// The overview record of one list.
struct Blacklist {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Description;
  std::string SourceURL;
  lib::Time LastUpdate;
  std::string FilePath;
  bool AutoUpdate = false;
  std::int64_t RecordCount = 0;
  std::int64_t DatabaseSize = 0;
  lib::Time LastParsed;
  static const lib::RecordInfo& Describe();
};

// One search hit.
struct DatabaseEntry {
  std::string DocumentNumber;
  std::string InvalidDate;
  std::string EntityID;
  std::string WholeName;
  std::string LatinName;
  std::string FirstName;
  std::string LastName;
  std::string BirthDate;
  std::string BirthYear;
  std::string Nationality;
  std::string Programme;
  std::string ProgrammeName;
  std::string EUReferenceNumber;
  std::string Regulation;
  std::string Remark;
  static const lib::RecordInfo& Describe();
};

struct RoutesOptions {
  std::string dataDir;
  tConfig* config = nullptr;  // the flags and time-outs; required
  // The server's checkers at the time of the request (null while absent)
  // and the publication of a checker made by an update.
  std::function<std::shared_ptr<server::StoplistChecker>()> stoplistChecker;
  std::function<void(std::shared_ptr<server::StoplistChecker>)> setStoplistChecker;
  std::function<std::shared_ptr<server::SanctionsChecker>()> sanctionsChecker;
  std::function<void(std::shared_ptr<server::SanctionsChecker>)> setSanctionsChecker;
  // Installation settings of the download addresses.
  std::string czInvalidDocsHost;
  std::string euSanctionsHost;
  std::string euSanctionsToken;
  httpclient::ProxyMode proxy = httpclient::ProxyMode::kEnvironment;
  // Ends the Czech downloads early (the program's exit signal); none when null.
  std::function<lib::ContextPtr()> stopSignal;
  const lib::Clock* clock = nullptr;  // the system clock when null
  logging::Logger* logger = nullptr;  // the handlers' own lines; the request's when null
};

// The six handlers under their names in the route table.
std::vector<std::pair<std::string, HandlerFunc>> OfficialListHandlers(RoutesOptions opts);

// The leading decimal integer of `text` after optional spaces, with an
// optional sign; "invalid integer" without one.
lib::Result<std::int64_t> parseIntParam(std::string_view text);

// The entry of a stored sanctions record, taken from its text without
// decoding it.
DatabaseEntry extractEUSanctionsFields(std::string_view stored);

// The Czech name of a sanctions programme code; other codes unchanged.
std::string getSanctionProgrammeName(std::string_view code);

struct SearchPage {
  std::vector<DatabaseEntry> results;
  std::int64_t total = 0;
};

// Visits every record of `bucket` in `path` (opened read-only, waiting at
// most `wait`), counting matches and keeping the page [offset, offset+limit).
using RecordMatcher = std::function<bool(std::string_view key, std::string_view value, DatabaseEntry* entry)>;
lib::Result<SearchPage> searchBlacklistDatabase(const std::string& path, std::string_view bucket,
                                                const RecordMatcher& matcher, std::int64_t offset,
                                                std::int64_t limit, lib::Duration wait);

}  // namespace kestova::server::officiallists
