// The log viewer of the administrator pages: the parsed, filtered view of
// one of the server's current log files (application, gRPC, HTTP), its
// statistics, the download of the raw file and the list of the log types.
// Nothing is kept: every request opens and reads the file anew, while the
// logger may go on appending to it.
//
//   logviewer::Options o;
//   o.logsDir = lib::JoinPath({dataDir, "logs"});
//   auto v = std::make_shared<logviewer::LogViewer>(std::move(o));
//   for (auto& [name, h] : v->Handlers()) handlers.Register(name, h);
//
// Lines are read through a 512 KiB buffer, which is also the longest line
// taken: a longer one fails the request. Bytes that are not UTF-8 reach the
// JSON replies as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::logviewer {

// The longest line read.
inline constexpr std::size_t kMaxLineBytes = 524288;
// The entries of the parsed view when "limit" is absent, 0, negative or no integer.
inline constexpr std::int64_t kDefaultLimit = 1000;
// The newest entries that the statistics route counts.
inline constexpr std::int64_t kStatsLimit = 10000;

struct LogFileEntry {
  std::string Timestamp;
  std::string Level;
  std::string Message;
  std::string Source;  // left out when empty
  std::string Type;
  static const lib::RecordInfo& Describe();
  bool operator==(const LogFileEntry&) const = default;
};

struct LogStats {
  std::int64_t TotalEntries = 0;
  std::map<std::string, std::int64_t> Levels;
  std::string OldestEntry;  // left out when empty
  std::string NewestEntry;  // left out when empty
  static const lib::RecordInfo& Describe();
};

// One line of a log file as an entry of the log type `type`; never fails.
// A line without two blanks gives `now` (RFC 3339 to the second), "info"
// and the whole line.
LogFileEntry parseLogLine(std::string_view line, std::string_view type, const lib::Time& now);

// The statistics of entries sorted newest first.
LogStats calculateLogStats(const std::vector<LogFileEntry>& entries);

struct Options {
  std::string logsDir;                // <data>/logs
  const lib::Clock* clock = nullptr;  // the time of lines without one; none: the system clock
  logging::Logger* logger = nullptr;  // none: nothing is logged
};

class LogViewer {
 public:
  explicit LogViewer(Options opts);

  // <logs>/<file> of "application", "grpc" or "http" (exactly); "" for any
  // other type.
  std::string getLogFilePath(std::string_view type) const;

  // The entries of the type's current file that pass the levels (a
  // comma-separated list, any case; "" for all) and the search text (any
  // case, in the message or the level; "" for none), newest first, at most
  // `limit` of them when it is above 0. An unknown type or a missing file
  // gives no entries. Errors: "opening log file: %w", "reading log file:
  // %w", "reading log file: line longer than 524288 bytes".
  lib::Result<std::vector<LogFileEntry>> readLogsFromFile(std::string_view type, std::string_view levels,
                                                          std::string_view search, std::int64_t limit) const;

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiLogsGET(Request& req, Response& res);
  void apiLogsStatsGET(Request& req, Response& res);
  void apiLogsDownloadGET(Request& req, Response& res);
  void apiLogsTypesGET(Request& req, Response& res);

 private:
  const lib::Clock& clock() const;

  Options o_;
};

}  // namespace kestova::server::logviewer
