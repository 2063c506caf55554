// Log records, attributes and the line handlers that write them.
//
// A handler turns one record into one line and hands it to its writer in a
// single write. Five kinds exist: console (coloured lines), file (the log
// file's lines, ending in CR LF), syslog (built, never installed on this
// platform), multi (fan-out) and discard.
//
//   auto console = logging::NewConsoleHandler(logging::StdoutWriter(), {logging::kInfo, false});
//   console->Handle(record);
#pragma once

#include <cstdint>
#include <memory>
#include "logging/source_location.h"
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {

// Levels are signed integers; larger is more severe. Handlers map any value
// to a level name by range (below 0 debug, 0-3 info, 4-7 warning, 8+ error).
using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

struct Attr;

class AttrValue {
 public:
  enum class Kind : std::uint8_t { kString, kInt, kUint, kDouble, kBool, kDuration, kTime, kGroup, kAny };

  AttrValue() = default;
  static AttrValue String(std::string s);
  static AttrValue Int(std::int64_t v);
  static AttrValue Uint(std::uint64_t v);
  static AttrValue Double(double v);
  static AttrValue Bool(bool v);
  static AttrValue Duration(lib::Duration d);
  static AttrValue Time(lib::Time t);
  static AttrValue Group(std::vector<Attr> attrs);
  // Any other value, already in its default text form (an error: its message).
  static AttrValue Any(std::string text);

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }  // kString, kAny
  std::int64_t int_value() const { return i_; }    // kInt, kDuration (nanoseconds)
  std::uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  bool bool_value() const { return b_; }
  const lib::Time& time_value() const { return t_; }
  const std::vector<Attr>& group() const;

 private:
  Kind kind_ = Kind::kString;
  std::string str_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  lib::Time t_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  AttrValue value;
};

// A group attribute: its members written together (console: "key.member=").
Attr Group(std::string key, std::vector<Attr> attrs);

struct Record {
  lib::Time time;  // local time of the call
  Level level = kInfo;
  std::string message;
  std::vector<Attr> attrs;  // in call order
  SourceLocation source;
  bool has_source = false;
};

// A line destination. Write receives one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual lib::Status Write(std::string_view line) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard output and standard error (write(2) on fd 1 and 2).
WriterPtr StdoutWriter();
WriterPtr StderrWriter();

struct HandlerOptions {
  Level level = kInfo;      // minimum level written
  bool add_source = false;  // console: end lines with "(file.cc:12)"
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual lib::Status Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

HandlerPtr NewConsoleHandler(WriterPtr writer, HandlerOptions opts, bool use_colors = true);
HandlerPtr NewFileHandler(WriterPtr writer, HandlerOptions opts);
HandlerPtr NewSyslogHandler(WriterPtr writer, HandlerOptions opts);
// Every enabled member receives the record, even after one has failed; the
// first error is returned.
HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers);
HandlerPtr NewDiscardHandler();

// The line texts, for handlers and tests.
std::string FormatConsoleLine(const Record& r, const std::vector<Attr>& attached,
                              const std::vector<std::string>& groups, bool add_source);
std::string FormatFileLine(const Record& r, const std::vector<Attr>& attached);
std::string FormatSyslogText(const Record& r, const std::vector<Attr>& attached,
                             const std::vector<std::string>& groups);

}  // namespace kestova::logging
