/*
 * Reads the server's log files and answers API requests with their entries, their level counts,
 * the raw file or the list of log types. A type id from the request is looked up in a fixed table,
 * which alone supplies the file name. Entries and statistics share one path: the file is read line
 * by line, each line is parsed and filtered, and the result is sorted newest first and cut to a
 * limit before it is counted. The counting relies on that order. No log content is kept between
 * requests.
 */
#include "server/operations/logviewer/logviewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>

#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/web_pages.h"

namespace kestova::server::logviewer {

namespace {

struct LogType {
  std::string_view id, file, name, description;
};

constexpr LogType kLogTypes[] = {
    {"application", "application.log", "Aplikační logy", "Hlavní události a chyby aplikace"},
    {"grpc", "grpc.log", "gRPC logy", "gRPC komunikace serveru s klienty"},
    {"http", "http.log", "HTTP logy", "Webový server a REST API požadavky"},
};

// The match is exact, by case. The result points into the static table, so it outlives the id;
// null means an unknown type.
const LogType* TypeOf(std::string_view id) {
  for (const LogType& t : kLogTypes) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// A text before the first colon this short is the entry's source.
constexpr std::size_t kMaxSourceBytes = 50;

struct LogTypeInfo {
  std::string Id, Name, Description, File;
  static const lib::RecordInfo& Describe() {
    using Self = LogTypeInfo;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("LogTypeInfo")
        .KESTOVA_FIELD(Id, "id", kAlways)
        .KESTOVA_FIELD(Name, "name", kAlways)
        .KESTOVA_FIELD(Description, "description", kAlways)
        .KESTOVA_FIELD(File, "file", kAlways)
        .Build();
    return info;
  }
};

struct apiLogTypesPayload {
  std::string Status;
  std::vector<LogTypeInfo> Types;
  static const lib::RecordInfo& Describe() {
    using Self = apiLogTypesPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiLogTypesPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Types, "types", kAlways)
        .Build();
    return info;
  }
};

// Count and Stats describe the entries in Logs, after the filters and the limit, not the whole
// file.
struct apiLogsPayload {
  std::string Status;
  std::vector<LogFileEntry> Logs;
  std::int64_t Count = 0;
  LogStats Stats;
  static const lib::RecordInfo& Describe() {
    using Self = apiLogsPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiLogsPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Logs, "logs", kAlways)
        .KESTOVA_FIELD(Count, "count", kAlways)
        .KESTOVA_FIELD(Stats, "stats", kAlways)
        .Build();
    return info;
  }
};

struct apiLogStatsPayload {
  std::string Status;
  LogStats Stats;
  static const lib::RecordInfo& Describe() {
    using Self = apiLogStatsPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiLogStatsPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Stats, "stats", kFlatten)
        .Build();
    return info;
  }
};

// Removes either bracket, in any number, from both ends: [INFO] gives INFO and [] gives an empty
// view. Brackets inside stay.
std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// "limit" as given when it is an integer above 0, else the default.
std::int64_t LimitOf(const std::optional<std::string>& text) {
  if (!text) return kDefaultLimit;
  std::int64_t n = 0;
  const char* end = text->data() + text->size();
  // from_chars takes no leading space or plus sign. 50x stops before the end, a number too large
  // for 64 bits sets ec, and -5 fails the range check, so each gives the default.
  auto [ptr, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return kDefaultLimit;
  return n;
}

// Calls `line` with each line of the open file (without LF and a CR before
// it), reading through a buffer of kMaxLineBytes.
lib::Status ForEachLine(int fd, const std::string& path, const std::function<void(std::string_view)>& line) {
  std::vector<char> buf(kMaxLineBytes);
  // Holds the start of a line whose LF has not been read yet; empty when a read ended right after
  // an LF.
  std::string pending;
  auto emit = [&](std::string_view l) -> lib::Status {
    // The CR goes before the length check, so the limit counts the text without its line ending.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > kMaxLineBytes) {
      return lib::Error(lib::Sprintf("reading log file: line longer than %d bytes", kMaxLineBytes));
    }
    line(l);
    return {};
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Errorf("reading log file: %w", lib::SysError("read", path, errno));
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      lib::Status st;
      // A line that lies whole in the buffer is passed without a copy. The view is valid just
      // during the call, since the next read overwrites the buffer, so the callback must copy what
      // it keeps.
      if (pending.empty()) {
        st = emit(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        st = emit(pending);
        pending.clear();
      }
      if (!st.ok()) return st;
    }
    // A line may end in CR LF, so one byte past the limit waits for its LF.
    if (pending.size() + chunk.size() > kMaxLineBytes + 1) {
      return lib::Error(lib::Sprintf("reading log file: line longer than %d bytes", kMaxLineBytes));
    }
    // At most kMaxLineBytes + 1 bytes are held after this, so a file without any LF fails instead
    // of filling the memory.
    pending.append(chunk);
  }
  // A last line without an LF still counts, while a file ending in an LF gives no extra empty
  // line.
  if (!pending.empty()) return emit(pending);
  return {};
}

}  // namespace

const lib::RecordInfo& LogFileEntry::Describe() {
  using Self = LogFileEntry;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("LogFileEntry")
      .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
      .KESTOVA_FIELD(Level, "level", kAlways)
      .KESTOVA_FIELD(Message, "message", kAlways)
      .KESTOVA_FIELD(Source, "source", kOmitEmpty)
      .KESTOVA_FIELD(Type, "type", kAlways)
      .Build();
  return info;
}

const lib::RecordInfo& LogStats::Describe() {
  using Self = LogStats;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("LogStats")
      .KESTOVA_FIELD(TotalEntries, "totalEntries", kAlways)
      .KESTOVA_FIELD(Levels, "levels", kAlways)
      .KESTOVA_FIELD(OldestEntry, "oldestEntry", kOmitEmpty)
      .KESTOVA_FIELD(NewestEntry, "newestEntry", kOmitEmpty)
      .Build();
  return info;
}

// Splits at the first two spaces: "T1 [ERROR] db: lost" gives timestamp T1, level error, source db
// and message lost. The timestamp is taken as written, and no line is refused.
LogFileEntry parseLogLine(std::string_view line, std::string_view type, const lib::Time& now) {
  LogFileEntry e{.Type = std::string(type)};
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    // With fewer than two spaces there is no level to read, so the whole line becomes an info
    // message stamped with the caller's time.
    e.Timestamp = lib::FormatRFC3339(now);
    e.Level = "info";
    e.Message = std::string(line);
    return e;
  }
  e.Timestamp = std::string(line.substr(0, first));
  e.Level = lib::ToLowerUnicode(TrimBrackets(line.substr(first + 1, second - first - 1)));
  const std::string_view rest = line.substr(second + 1);
  const std::size_t colon = rest.find(':');
  // The first colon decides, and it must lie below offset 50, so a source has at most 49 bytes.
  // Text without such a colon stays whole in the message, untrimmed.
  if (colon != std::string_view::npos && colon < kMaxSourceBytes) {
    e.Source = std::string(lib::TrimSpace(rest.substr(0, colon)));
    e.Message = std::string(lib::TrimSpace(rest.substr(colon + 1)));
  } else {
    e.Message = std::string(rest);
  }
  return e;
}

LogStats calculateLogStats(const std::vector<LogFileEntry>& entries) {
  // The usual levels start at 0 so that the reply names them even when unused; another level gets
  // its own key when first met. warn and warning are counted apart.
  LogStats s{.TotalEntries = static_cast<std::int64_t>(entries.size()),
             .Levels = {{"debug", 0}, {"info", 0}, {"warning", 0}, {"warn", 0}, {"error", 0}}};
  for (const LogFileEntry& e : entries) ++s.Levels[lib::ToLowerUnicode(e.Level)];
  if (!entries.empty()) {
    // Expects the newest entry first, as readLogsFromFile returns them; after a cut, this is the
    // oldest of those kept.
    s.OldestEntry = entries.back().Timestamp;
    s.NewestEntry = entries.front().Timestamp;
  }
  return s;
}

LogViewer::LogViewer(Options opts) : o_(std::move(opts)) {}

const lib::Clock& LogViewer::clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }

std::string LogViewer::getLogFilePath(std::string_view type) const {
  const LogType* t = TypeOf(type);
  return t != nullptr ? lib::JoinPath({o_.logsDir, t->file}) : std::string();
}

// An unknown type and a file that does not exist yet give no entries rather than an error. The
// limit is applied after the whole file was read and sorted, so it shortens the reply, not the
// reading.
lib::Result<std::vector<LogFileEntry>> LogViewer::readLogsFromFile(std::string_view type, std::string_view levels,
                                                                   std::string_view search,
                                                                   std::int64_t limit) const {
  std::vector<LogFileEntry> kept;
  const std::string path = getLogFilePath(type);
  if (path.empty()) return kept;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return kept;
    return lib::Errorf("opening log file: %w", lib::SysError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::string> wanted;
  if (!levels.empty()) {
    for (std::string_view item : lib::Split(lib::ToLowerUnicode(levels), ",")) {
      wanted.emplace_back(lib::TrimSpace(item));
    }
  }
  const std::string needle = lib::ToLowerUnicode(search);
  // Taken once, so the lines without a timestamp of their own share one and keep their file order
  // in the sort.
  const lib::Time now = clock().Now();
  auto st = ForEachLine(fd, path, [&](std::string_view line) {
    if (line.empty()) return;
    LogFileEntry e = parseLogLine(line, type, now);
    const std::string level = lib::ToLowerUnicode(e.Level);
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), level) == wanted.end()) return;
    // Searches the message and the level but not the source: for the line "T1 [INFO] db: lost",
    // lost and info match and db does not.
    if (!needle.empty() && lib::ToLowerUnicode(e.Message).find(needle) == std::string::npos &&
        level.find(needle) == std::string::npos) {
      return;
    }
    kept.push_back(std::move(e));
  });
  if (!st.ok()) return st.error();
  // Timestamps are compared as text, which is time order as long as they share one format and
  // offset. Equal ones keep the order of the file.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.Timestamp > b.Timestamp; });
  // The test for a positive limit comes first, as a negative one would turn into a huge size; 0 or
  // less means no cut.
  if (limit > 0 && static_cast<std::size_t>(limit) < kept.size()) kept.resize(static_cast<std::size_t>(limit));
  return kept;
}

std::vector<std::pair<std::string, HandlerFunc>> LogViewer::Handlers() {
  // The returned functions hold this, so the viewer must outlive them.
  auto bind = [this](void (LogViewer::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {{"apiLogsGET", bind(&LogViewer::apiLogsGET)},
          {"apiLogsStatsGET", bind(&LogViewer::apiLogsStatsGET)},
          {"apiLogsDownloadGET", bind(&LogViewer::apiLogsDownloadGET)},
          {"apiLogsTypesGET", bind(&LogViewer::apiLogsTypesGET)}};
}

void LogViewer::apiLogsGET(Request& req, Response& res) {
  auto entries = readLogsFromFile(req.Query("type").value_or("application"), req.Query("level").value_or(""),
                                  req.Query("search").value_or(""), LimitOf(req.Query("limit")));
  if (!entries.ok()) {
    return respondJSON(res, 500, APIResponse{.Status = "error", .Error = entries.error().message()});
  }
  // Count and Stats are taken before the entries are moved into the reply, which leaves nothing to
  // count.
  apiLogsPayload reply{.Status = "success", .Count = static_cast<std::int64_t>(entries->size()),
                       .Stats = calculateLogStats(*entries)};
  reply.Logs = std::move(*entries);
  respondRecord(res, 200, reply);
}

void LogViewer::apiLogsStatsGET(Request& req, Response& res) {
  auto entries = readLogsFromFile(req.Query("type").value_or("application"), "", "", kStatsLimit);
  if (!entries.ok()) {
    return respondJSON(res, 500, APIResponse{.Status = "error", .Error = entries.error().message()});
  }
  respondRecord(res, 200, apiLogStatsPayload{.Status = "success", .Stats = calculateLogStats(*entries)});
}

void LogViewer::apiLogsDownloadGET(Request& req, Response& res) {
  const LogType* type = TypeOf(req.Query("type").value_or("application"));
  // An unknown type is refused here, while the list and the statistics answer it with no entries.
  if (type == nullptr) return respondErrorObject(res, 400, "Invalid log type");
  const std::string path = getLogFilePath(type->id);
  struct stat st {};
  // Just a missing file is answered here, with a 200 and a plain text; another stat failure is
  // left to ServeFile.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return res.Write(200, "text/plain; charset=utf-8", "Log file does not exist yet.\n");
  }
  const std::string name(type->file);
  const std::size_t dot = name.rfind('.');
  const std::string fallback = "logs-download" + (dot == std::string::npos ? std::string(".txt") : name.substr(dot));
  const std::string shown = setAttachmentFilenameHeader(req, res, name, fallback);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ServeFile(req, res, path, shown);
}

// Lists the table without looking at the disk, so a type appears even before its file exists.
void LogViewer::apiLogsTypesGET(Request&, Response& res) {
  apiLogTypesPayload reply{.Status = "success"};
  for (const LogType& t : kLogTypes) {
    reply.Types.push_back({std::string(t.id), std::string(t.name), std::string(t.description), std::string(t.file)});
  }
  respondRecord(res, 200, reply);
}

}  // namespace kestova::server::logviewer
