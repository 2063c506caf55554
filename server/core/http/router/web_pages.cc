/*
 * Answers requests for static content: pages and assets from a web archive held in memory, single
 * files from disk, and paths that no route took. NoRouteHandler looks a path up in the archive,
 * and ServeArchiveFile settles redirects, listings and compressed forms before ServeContent sends
 * the bytes; ServeFile streams an open file instead. Both ways share the precondition checks, the
 * range parser and the HTTP date functions. Preconditions are judged before ranges, since they may
 * end the request or drop the Range header.
 */
#include "server/core/http/router/web_pages.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/router.h"
#include "server/core/transport/listener/http_interface.h"

namespace kestova::server {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// http.Error's form: plain text with a newline, never sniffed.
void PlainError(Response& res, int status, std::string_view text) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(status, kPlainText, std::string(text) + "\n");
}

// The location is relative, so the client resolves it against the request path. The query string
// is carried over: "/docs?x=1" with the location "docs/" leads to "/docs/?x=1".
void LocalRedirect(Request& req, Response& res, std::string location) {
  if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
  res.SetHeader("Location", location);
  res.SetStatus(301);
}

// The last path element without trailing slashes: "/a/b/" gives "b", "/" stays "/", and an empty
// path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return path.empty() ? "." : std::string(path);
}

// The zero time and the Unix epoch both count as unknown: no Last-Modified is sent for them, and
// If-Modified-Since and If-Unmodified-Since are ignored.
bool IsZeroModTime(const lib::Time& t) { return t.IsZero() || t.Unix() == 0; }

void SetLastModified(Response& res, const lib::Time& mod) {
  if (!IsZeroModTime(mod)) res.SetHeader("Last-Modified", FormatHTTPDate(mod));
}

// A 304 has no body, so the headers describing one are removed, including a Content-Encoding that
// ServeArchiveFile set beforehand.
void WriteNotModified(Response& res) {
  res.DelHeader("Content-Type");
  res.DelHeader("Content-Length");
  res.DelHeader("Content-Encoding");
  res.SetStatus(304);
}

// kNone means that the header is absent or unusable and has no say. It is kept apart from kTrue
// because CheckPreconditions turns to the date header only after a kNone.
enum class Cond { kNone, kTrue, kFalse };

// The items of an entity-tag list; "*" matches any existing file. No ETag is
// ever sent for archive files, so no other tag can match.
bool TagListHasStar(std::string_view list) {
  for (const std::string& item : lib::Split(list, ",")) {
    if (lib::TrimSpace(item) == "*") return true;
  }
  return false;
}

bool IsGetOrHead(const Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

// Whole seconds, as HTTP dates carry them.
lib::Time Seconds(const lib::Time& t) { return lib::Time::FromUnix(t.Unix()); }

Cond CheckIfMatch(const Request& req) {
  std::string_view im = req.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  return TagListHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& req, const lib::Time& mod) {
  std::string_view ius = req.Header("If-Unmodified-Since");
  if (ius.empty() || IsZeroModTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t.ok()) return Cond::kNone;
  // The file time is cut to whole seconds because the client can only send back whole seconds: a
  // file changed at 10.7 s is announced as 10 and would otherwise look newer than its own date.
  return Seconds(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& req) {
  std::string_view inm = req.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // Inverted against If-Match: the star matches the existing file, which makes "none match" false.
  return TagListHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& req, const lib::Time& mod) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view ims = req.Header("If-Modified-Since");
  if (ims.empty() || IsZeroModTime(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t.ok()) return Cond::kNone;
  // kFalse stands for "not modified since" and leads to a 304.
  return Seconds(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether the requested range still fits the copy the client holds. The date must equal
// the file's to the second, as an older or a newer one means different bytes. An unreadable date
// counts as a mismatch, which costs only a full transfer.
Cond CheckIfRange(const Request& req, const lib::Time& mod) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view ir = req.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || lib::StartsWith(ir, "W/")) return Cond::kFalse;  // an ETag; we send none
  if (mod.IsZero()) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t.ok()) return Cond::kFalse;
  return t->Unix() == mod.Unix() ? Cond::kTrue : Cond::kFalse;
}

// True when the preconditions already answered the request; `range` gets
// the Range header to honour ("" for the whole file).
bool CheckPreconditions(Request& req, Response& res, const lib::Time& mod, std::string& range) {
  // The tag headers take precedence: If-Unmodified-Since is consulted only without If-Match, and
  // below If-Modified-Since only without If-None-Match.
  Cond c = CheckIfMatch(req);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, mod);
  if (c == Cond::kFalse) {
    res.SetStatus(412);
    return true;
  }
  switch (CheckIfNoneMatch(req)) {
    case Cond::kFalse:
      if (IsGetOrHead(req)) {
        WriteNotModified(res);
      } else {
        res.SetStatus(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, mod) == Cond::kFalse) {
        WriteNotModified(res);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = std::string(req.Header("Range"));
  // Only a definite mismatch drops the range; without an If-Range header it stays.
  if (!range.empty() && CheckIfRange(req, mod) == Cond::kFalse) range.clear();
  return false;
}

// Already clipped when ParseRange stores it: start + length does not exceed the size of the
// content.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Accepts digits only, so signs, blanks and an empty text fail. The bound is tested before the
// multiplication, which makes a number beyond INT64_MAX fail instead of overflowing. After a
// failure `v` may hold a partial value.
bool ParseInt(std::string_view s, std::int64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Fills `out` in header order. For 1000 bytes, "bytes=0-499" gives start 0 and length 500,
// "bytes=-200" gives 800 and 200, and "bytes=900-2000" is clipped to 900 and 100. One malformed
// item rejects the whole header, while an item that starts past the end is merely dropped;
// kNoOverlap results when such drops leave nothing. kNone with an empty `out` means the whole
// file.
RangeError ParseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!lib::StartsWith(s, kPrefix)) return RangeError::kInvalid;
  bool no_overlap = false;
  for (const std::string& raw : lib::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = lib::TrimSpace(raw);
    if (ra.empty()) continue;
    std::size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view start = lib::TrimSpace(ra.substr(0, dash));
    std::string_view end = lib::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // "-N": the last N bytes.
      std::int64_t n = 0;
      if (end.empty() || end.front() == '-' || !ParseInt(end, n)) return RangeError::kInvalid;
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      std::int64_t i = 0;
      if (!ParseInt(start, i)) return RangeError::kInvalid;
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        std::int64_t e = 0;
        if (!ParseInt(end, e) || r.start > e) return RangeError::kInvalid;
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// 30 hex digits carry 120 random bits, which makes it improbable that the boundary occurs inside a
// part.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

// A content type from the first bytes when the extension gives none.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = lib::TrimSpace(data);
  // 14 is the length of "<!doctype html", the longer of the two prefixes.
  std::string lower = lib::AsciiLower(trimmed.substr(0, 14));
  if (lib::StartsWith(lower, "<!doctype html") || lib::StartsWith(lower, "<html")) return std::string(kHTML);
  if (lib::StartsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (lib::StartsWith(data, "GIF87a") || lib::StartsWith(data, "GIF89a")) return "image/gif";
  if (lib::StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (lib::StartsWith(data, "%PDF-")) return "application/pdf";
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return std::string(kPlainText);
}

void ServeContent(Request& req, Response& res, std::string_view name, const lib::Time& mod, std::string_view content) {
  // Set before the preconditions are judged, so that a 304 carries the date as well.
  SetLastModified(res, mod);
  std::string range;
  if (CheckPreconditions(req, res, mod, range)) return;

  std::string ctype = ContentTypeByExtension(name);
  if (ctype.empty()) ctype = SniffContentType(content);

  const auto size = static_cast<std::int64_t>(content.size());
  std::vector<ByteRange> ranges;
  switch (ParseRange(range, size, ranges)) {
    case RangeError::kInvalid:
      PlainError(res, 416, "invalid range");
      return;
    case RangeError::kNoOverlap:
      res.SetHeader("Content-Range", lib::Sprintf("bytes */%d", size));
      PlainError(res, 416, "invalid range: failed to overlap");
      return;
    case RangeError::kNone:
      break;
  }
  std::int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Overlapping ranges can ask for more than there is: "bytes=0-99,0-99" on 100 bytes sums to 200.
  // The whole content is then sent with status 200, which keeps repeated ranges from inflating the
  // reply.
  if (sum > size) ranges.clear();

  res.SetHeader("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // The last position is inclusive: start 900 and length 100 give "bytes 900-999/1000".
    res.SetHeader("Content-Range", lib::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    res.Write(206, ctype, std::string(content.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length))));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      // The line break before a delimiter belongs to the delimiter and not to the part, so the
      // first one goes without.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary + "\r\n";
      body += lib::Sprintf("Content-Range: bytes %d-%d/%d\r\n", r.start, r.start + r.length - 1, size);
      body += "Content-Type: " + ctype + "\r\n\r\n";
      body.append(content.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.Write(206, "multipart/byteranges; boundary=" + boundary, std::move(body));
    return;
  }
  res.Write(200, ctype, std::string(content));
}

// One byte range of an open file, read with pread; owns the descriptor.
class FileRangeBody final : public ReplyBody {
 public:
  FileRangeBody(int fd, std::string path, std::int64_t start, std::int64_t length)
      : fd_(fd), path_(std::move(path)), at_(start), left_(length), size_(static_cast<std::uint64_t>(length)) {}
  ~FileRangeBody() override { ::close(fd_); }
  FileRangeBody(const FileRangeBody&) = delete;
  FileRangeBody& operator=(const FileRangeBody&) = delete;

  std::uint64_t Size() const override { return size_; }
  lib::Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (left_ <= 0) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(size)));
    for (;;) {
      // pread takes the offset as an argument, so the position lives in at_. A short read is fine:
      // both counters move by what arrived, and the next call continues there.
      const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lib::SysError("read", path_, errno);
      at_ += n;
      left_ -= n;
      return static_cast<std::size_t>(n);
    }
  }

 private:
  const int fd_;
  const std::string path_;
  std::int64_t at_;
  std::int64_t left_;
  // The full length, kept apart because left_ shrinks as the file is read.
  const std::uint64_t size_;
};

// Keeps letters, digits and a few marks including the slash, and writes each other byte as %XX: "a
// b" becomes "a%20b". Since it goes by bytes, a letter outside ASCII gives several escapes.
std::string EscapeHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // A name with a colon must not read as a scheme.
  if (out.find(':') != std::string::npos) out = "./" + out;
  return out;
}

void DirList(Response& res, const parvex::File& dir) {
  auto entries = dir.Readdir();
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  if (entries.ok()) {
    for (const auto& e : *entries) {
      // With the slash, a link to a directory avoids the redirect that ServeArchiveFile sends for
      // a directory named without one.
      std::string name = e.name + (e.is_dir ? "/" : "");
      body += lib::Sprintf("<a href=\"%s\">%s</a>\n", lib::HTMLEscape(EscapeHref(name)), lib::HTMLEscape(name));
    }
  }
  body += "</pre>\n";
  res.Write(200, kHTML, std::move(body));
}

}  // namespace

// The time is turned to UTC first because the text ends in a fixed "GMT". Months count from 1,
// hence the subtraction; weekdays index the table directly, with 0 for Sunday.
std::string FormatHTTPDate(const lib::Time& t) {
  lib::Time::Civil c = t.UTC().civil();
  return lib::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(c.weekday)], c.day,
                      kMonths[static_cast<std::size_t>(c.month - 1)], c.year, c.hour, c.minute, c.second);
}

// Tries three forms in turn. A form that fails halfway may leave values in the shared variables,
// but the next one sets each variable it uses before building a time. The weekday is not compared
// with the date.
lib::Result<lib::Time> ParseHTTPDate(std::string_view text) {
  const lib::Error bad("parsing time " + lib::Quote(text) + ": not an HTTP date");
  auto month_of = [](std::string_view m) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (kMonths[i] == m) return static_cast<int>(i) + 1;
    }
    // 0 stands for an unknown name, which the conditions below test for.
    return 0;
  };
  auto num = [](std::string_view s, int& v) {
    std::int64_t n = 0;
    // At most four digits, which also keeps the narrowing to int free of loss.
    if (s.empty() || s.size() > 4 || !ParseInt(s, n)) return false;
    v = static_cast<int>(n);
    return true;
  };
  auto clock_of = [&](std::string_view s, int& h, int& m, int& sec) {
    // 60 is allowed as a second, for a leap second.
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && num(s.substr(0, 2), h) && num(s.substr(3, 2), m) &&
           num(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 61;
  };
  int day = 0, year = 0, h = 0, m = 0, s = 0, month = 0;
  std::vector<std::string> f = lib::Split(text, " ");
  // IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT" && f[1].size() == 2 &&
      num(f[1], day) && (month = month_of(f[2])) != 0 && f[3].size() == 4 && num(f[3], year) &&
      clock_of(f[4], h, m, s)) {
    return lib::Time::DateUTC(year, month, day, h, m, s);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT".
  if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 &&
      f[1][2] == '-' && f[1][6] == '-' && num(f[1].substr(0, 2), day) && (month = month_of(f[1].substr(3, 3))) != 0 &&
      num(f[1].substr(7, 2), year) && clock_of(f[2], h, m, s)) {
    bool known_day = false;
    for (auto d : kLongDays) known_day = known_day || f[0].substr(0, f[0].size() - 1) == d;
    // Two digits carry no century: 06 becomes 2006 and 94 becomes 1994, with 69 as the first value
    // read as 19xx.
    if (known_day) return lib::Time::DateUTC(year + (year < 69 ? 2000 : 1900), month, day, h, m, s);
  }
  // asctime: "Mon Jan  2 15:04:05 2006" (a day below 10 after two blanks).
  std::vector<std::string> g;
  // The padding blank shows up as an empty item after the split; dropping it leaves five items for
  // days of one and of two digits.
  for (auto& x : f) {
    if (!x.empty()) g.push_back(x);
  }
  if (g.size() == 5 && g[0].size() == 3 && (month = month_of(g[1])) != 0 && num(g[2], day) &&
      clock_of(g[3], h, m, s) && g[4].size() == 4 && num(g[4], year)) {
    return lib::Time::DateUTC(year, month, day, h, m, s);
  }
  return bad;
}

// Judges by what follows the last dot, ignoring case: "app.min.JS" counts as ".js". An empty
// result leaves the choice to the caller: ServeContent sniffs the bytes, and ServeFile falls back
// to application/octet-stream.
std::string ContentTypeByExtension(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = lib::AsciiLower(name.substr(dot));
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "";
}

// Goes by the location of the running program, not by the working directory: "/usr/bin/x" gives
// "/usr/bin/admin.tgz". Only when the link cannot be read is the current directory used.
std::string ArchivePathBesideProgram(logging::Logger* log) {
  std::string exe(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  std::string dir;
  if (n <= 0) {
    if (log != nullptr) log->Warnf("Failed to determine binary path: %v", lib::SysError("readlink", "/proc/self/exe", errno));
    dir = ".";
  } else {
    // readlink writes no terminating zero; its result is the length.
    exe.resize(static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  }
  return lib::JoinPath({dir, "admin.tgz"});
}

// Returns null when the archive cannot be loaded. That is an expected state: NoRouteHandler
// accepts a null archive and answers 503 outside the API.
WebArchivePtr LoadWebArchive(const std::string& path, logging::Logger* log) {
  if (log != nullptr) log->Infof("Loading admin interface from archive: %s", path);
  auto fs = parvex::NewFromGzipFile(path);
  if (!fs.ok()) {
    if (log != nullptr) {
      log->Warnf("Failed to load admin interface from archive: %v", fs.error());
      log->Warn("Web interface will not be available, API interface will work normally");
    }
    return nullptr;
  }
  if (log != nullptr) log->Info("Admin interface successfully loaded from archive");
  return WebArchivePtr(std::move(*fs));
}

namespace {

// The compressed forms an archive may hold beside a file, in the order of
// preference when the client accepts both equally.
struct Coding {
  std::string_view name, suffix;
};
constexpr Coding kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

// Hashed build output ("/assets/index-BXk3a9_Z.js"): its name changes with
// its content, so a copy may be kept for good.
bool IsHashedAsset(std::string_view path) {
  if (!lib::StartsWith(path, "/assets/")) return false;
  std::string_view name = path.substr(path.rfind('/') + 1);
  // The first dot ends the name, so "index-BXk3a9_Z.js.map" counts as hashed like the script it
  // belongs to.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  name = name.substr(0, dot);
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 8) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

}  // namespace

// The weight from 0 to 1 that the client gives `coding`, where 0 means not acceptable. The first
// item naming it decides, and "*" counts only when no item does: with "gzip;q=0.5, *;q=0.1" gzip
// gets 0.5 and br 0.1. Pass `coding` in lower case, as only the header's token is lowered.
double AcceptedQuality(std::string_view acceptEncoding, std::string_view coding) {
  double star = -1;
  for (const std::string& item : lib::Split(acceptEncoding, ",")) {
    std::vector<std::string> parts = lib::Split(item, ";");
    const std::string token = lib::AsciiLower(lib::TrimSpace(parts.front()));
    if (token.empty()) continue;
    double q = 1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = lib::TrimSpace(parts[i]);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      // A qvalue: "0", "1" or "0." with up to three digits; anything else counts as 0.
      std::string_view v = param.substr(2);
      q = 0;
      if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1') || (v.size() > 1 && v[1] != '.')) continue;
      double scale = 0.1;
      double value = v[0] - '0';
      bool ok = true;
      // The digits weigh 0.1, 0.01 and 0.001, so "0.25" adds up 0.2 and 0.05. A value above 1 such
      // as "1.5" leaves q at 0.
      for (std::size_t j = 2; j < v.size(); ++j, scale /= 10) {
        if (std::isdigit(static_cast<unsigned char>(v[j])) == 0) ok = false;
        else value += (v[j] - '0') * scale;
      }
      if (ok && value <= 1) q = value;
    }
    if (token == coding) return q;
    if (token == "*") star = q;
  }
  return star < 0 ? 0 : star;
}

// Redirects first bring the address to one form per file or directory, so that relative links in a
// page resolve correctly. A directory is then replaced by its index.html or, without one, listed.
// The cache rule and the compressed form are chosen last, and ServeContent handles the conditions
// and ranges.
void ServeArchiveFile(Request& req, Response& res, const parvex::FileSystem& fs) {
  const std::string& url = req.Path();
  if (lib::EndsWith(url, "/index.html")) return LocalRedirect(req, res, "./");

  auto file = fs.Open(url);
  if (!file.ok()) return PlainError(res, 404, "404 page not found");
  const parvex::FileInfo* info = &(*file)->Stat();
  // Relative to the parent, "/docs" goes to "/docs/". In the opposite case below, a file asked for
  // as "/a.js/" goes back to "/a.js".
  if (info->is_dir && !lib::EndsWith(url, "/")) return LocalRedirect(req, res, BaseName(url) + "/");
  if (!info->is_dir && lib::EndsWith(url, "/")) return LocalRedirect(req, res, "../" + BaseName(url));

  std::string path = parvex::CleanPath(url);
  if (info->is_dir) {
    path = parvex::CleanPath(url + "/index.html");
    auto index = fs.Open(path);
    if (!index.ok()) {
      const lib::Time mod = info->mod_time;
      if (CheckIfModifiedSince(req, mod) == Cond::kFalse) return WriteNotModified(res);
      SetLastModified(res, mod);
      return DirList(res, **file);
    }
    file = std::move(index);
    // `info` pointed into the directory's file object, which the assignment just replaced, so it
    // has to be fetched again.
    info = &(*file)->Stat();
  }
  // The page names the current assets: always asked again. The assets it
  // names never change under their names. Other files (the icon) may change
  // with an update under the same name: kept for a day.
  if (lib::EndsWith(path, ".html")) {
    res.SetHeader("Cache-Control", "no-cache");
  } else if (IsHashedAsset(path)) {
    res.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    res.SetHeader("Cache-Control", "public, max-age=86400");
  }
  // A compressed form the archive holds beside the file, for the client
  // that accepts it; a range always counts in the file's own bytes.
  std::string_view content = (*file)->Content();
  const std::string_view accepted = req.Header("Accept-Encoding");
  const bool ranged = !req.Header("Range").empty();
  double best = 0;
  bool compressed = false;
  for (const Coding& c : kCodings) {
    auto form = fs.Open(path + std::string(c.suffix));
    if (!form.ok() || (*form)->Stat().is_dir) continue;
    compressed = true;
    const double q = AcceptedQuality(accepted, c.name);
    // A form must weigh strictly more than the best so far, so equal weights keep br and a weight
    // of 0 is not chosen. With "br;q=0.5, gzip", br is taken first and then gives way to gzip.
    if (ranged || q <= best) continue;
    best = q;
    content = (*form)->Content();  // the archive's memory, alive with `fs`
    res.SetHeader("Content-Encoding", c.name);
  }
  // Sent even when the plain bytes go out, because a shared cache would otherwise hand this answer
  // to clients that accept other encodings.
  if (compressed) res.SetHeader("Vary", "Accept-Encoding");
  ServeContent(req, res, info->name, info->mod_time, content);
  // A reply without a body (304, 412) or an error names no encoding.
  if (res.Status() != 200 && res.Status() != 206) res.DelHeader("Content-Encoding");
}

// Streams a regular file from disk; `name` serves only to find the content type. Until
// FileRangeBody takes over the descriptor, each early return after the open has to close it.
void ServeFile(Request& req, Response& res, const std::string& path, std::string_view name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return PlainError(res, 404, "404 page not found");
    return PlainError(res, 500, "500 Internal Server Error");
  }
  struct stat st {};
  // The open descriptor is examined and not the path, so the file checked is the one read later
  // even if the path is replaced meanwhile. Directories and devices give 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return PlainError(res, 404, "404 page not found");
  }
  const lib::Time mod = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  SetLastModified(res, mod);
  std::string range;
  if (CheckPreconditions(req, res, mod, range)) {
    ::close(fd);
    return;
  }
  // A type that the caller has already set wins over the extension.
  std::string ctype(res.Header("Content-Type"));
  if (ctype.empty()) ctype = ContentTypeByExtension(name);
  if (ctype.empty()) ctype = "application/octet-stream";

  const std::int64_t size = st.st_size;
  std::vector<ByteRange> ranges;
  switch (ParseRange(range, size, ranges)) {
    case RangeError::kInvalid:
      ::close(fd);
      return PlainError(res, 416, "invalid range");
    case RangeError::kNoOverlap:
      ::close(fd);
      res.SetHeader("Content-Range", lib::Sprintf("bytes */%d", size));
      return PlainError(res, 416, "invalid range: failed to overlap");
    case RangeError::kNone:
      break;
  }
  res.SetHeader("Accept-Ranges", "bytes");
  res.SetHeader("Content-Type", ctype);
  ByteRange whole{0, size};
  // The body covers one contiguous stretch, so a single range is honoured, while several are
  // answered with the whole file and status 200.
  const ByteRange r = ranges.size() == 1 ? ranges.front() : whole;
  if (ranges.size() == 1) {
    res.SetHeader("Content-Range", lib::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    res.SetStatus(206);
  } else {
    res.SetStatus(200);
  }
  // The body owns the descriptor from here on, so the failure path must not close it again.
  // Content-Range is removed there because the error text is not a part of the file.
  if (!res.SendBody(std::make_unique<FileRangeBody>(fd, path, r.start, r.length))) {
    res.DelHeader("Content-Range");
    PlainError(res, 500, "500 Internal Server Error");
  }
}

// A file in the archive wins, even under /api; after that API paths get a JSON error. Other
// unknown paths such as "/login" receive index.html with status 200, which suits a page that does
// its own routing in the browser.
HandlerFunc NoRouteHandler(WebArchivePtr archive) {
  return [archive = std::move(archive)](Request& req, Response& res) {
    // A bare prefix test, so "/apidocs" counts as an API path too.
    const bool api = lib::StartsWith(req.Path(), "/api");
    if (!archive) {
      if (api) {
        respondErrorObject(res, 404, "endpoint not found");
      } else {
        res.Write(503, kPlainText, "Web interface is not available. API endpoints are still accessible at /api/*");
      }
      return;
    }
    // Opened only to learn whether the path exists, as a file or a directory; ServeArchiveFile
    // opens it again itself.
    if (auto file = archive->Open(req.Path()); file.ok()) {
      (void)(*file)->Close();
      return ServeArchiveFile(req, res, *archive);
    }
    if (api) return respondErrorObject(res, 404, "endpoint not found");
    auto index = archive->Open("/index.html");
    if (!index.ok()) return res.Write(500, kPlainText, "index.html not found");
    // The page lives in memory, so reading it cannot fail.
    res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    res.Write(200, kHTML, std::string((*index)->Content()));
    (void)(*index)->Close();
  };
}

}  // namespace kestova::server
