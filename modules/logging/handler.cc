/*
 * Turns a Record into one line of text and hands it to a Writer in a single Write. The three
 * Format functions build the text, attached attributes first and the record's own after them;
 * LineHandler picks one of them by its LineKind, and MultiHandler passes a record on to several
 * handlers. WithAttrs and WithGroup leave the handler they are called on unchanged, and derived
 * line handlers share its writer. LineHandler::Handle does not check the level itself, so callers
 * ask Enabled first, as MultiHandler does.
 */
#include "logging/handler.h"

#include <string>
#include <utility>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::logging {

// Attribute values ------------------------------------------------------------

AttrValue AttrValue::String(std::string s) {
  AttrValue v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

AttrValue AttrValue::Int(std::int64_t i) {
  AttrValue v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

AttrValue AttrValue::Uint(std::uint64_t u) {
  AttrValue v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

AttrValue AttrValue::Double(double d) {
  AttrValue v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}

AttrValue AttrValue::Bool(bool b) {
  AttrValue v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

AttrValue AttrValue::Duration(lib::Duration d) {
  AttrValue v;
  v.kind_ = Kind::kDuration;
  // Nanoseconds go in the field that kInt uses too; only kind_ tells the two apart.
  v.i_ = d.count();
  return v;
}

AttrValue AttrValue::Time(lib::Time t) {
  AttrValue v;
  v.kind_ = Kind::kTime;
  v.t_ = t;
  return v;
}

AttrValue AttrValue::Group(std::vector<Attr> attrs) {
  AttrValue v;
  v.kind_ = Kind::kGroup;
  // An Attr holds an AttrValue, so the members sit behind a pointer. Copies of the value share one
  // list, which is why it is const.
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

AttrValue AttrValue::Any(std::string text) {
  AttrValue v;
  v.kind_ = Kind::kAny;
  v.str_ = std::move(text);
  return v;
}

const std::vector<Attr>& AttrValue::group() const {
  // Values of other kinds have no list. The static gives them an empty one that the returned
  // reference can point to for good.
  static const std::vector<Attr> kEmpty;
  return group_ ? *group_ : kEmpty;
}

Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), AttrValue::Group(std::move(attrs))};
}

// Writers -----------------------------------------------------------------------

namespace {

// Does not close its descriptor, which belongs to the process. The path handed to WriteAll is only
// a name for the stream.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  lib::Status Write(std::string_view line) override {
    return lib::WriteAll(fd_, line, fd_ == 1 ? "/dev/stdout" : "/dev/stderr");
  }

 private:
  int fd_;
};

}  // namespace

WriterPtr StdoutWriter() {
  // Built on the first call, which the language makes thread-safe; later calls return the same
  // writer.
  static const WriterPtr w = std::make_shared<FdWriter>(1);
  return w;
}

WriterPtr StderrWriter() {
  static const WriterPtr w = std::make_shared<FdWriter>(2);
  return w;
}

// Value texts -------------------------------------------------------------------

namespace {

constexpr std::size_t kLineReserve = 256;

// The value forms shared by the console and the file. Texts are written
// unchanged here; the callers quote or escape them as their line needs.
void AppendScalar(std::string& out, const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::kInt:
      out += std::to_string(v.int_value());
      return;
    case AttrValue::Kind::kUint:
      out += std::to_string(v.uint_value());
      return;
    case AttrValue::Kind::kDouble:
      lib::AppendDouble(out, v.double_value());
      return;
    case AttrValue::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case AttrValue::Kind::kDuration:
      out += lib::FormatDuration(lib::Duration(v.int_value()));
      return;
    case AttrValue::Kind::kTime:
      // With false the fraction of a second is left out, unlike the time at the head of a file
      // line.
      lib::AppendRFC3339(out, v.time_value(), false);
      return;
    case AttrValue::Kind::kString:
    case AttrValue::Kind::kAny:
      out += v.str();
      return;
    case AttrValue::Kind::kGroup:
      return;  // each line form writes the members itself
  }
}

// An empty value or a lone backslash does not call for quotes: k= and k=a\b stay bare, while "dev
// test" is quoted.
bool ConsoleNeedsQuoting(std::string_view s) {
  return s.find_first_of(" \t\n\r\"") != std::string_view::npos;
}

void AppendConsoleAttr(std::string& out, const Attr& a) {
  if (a.value.kind() == AttrValue::Kind::kGroup) {
    const auto& members = a.value.group();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(' ');
      // Each direct member gets this group's key only. An outer key has been written once by the
      // caller, before the first member, so req{a=1, sub{x=1, y=2}} gives "req.a=1 req.sub.x=1
      // sub.y=2".
      if (!a.key.empty()) {
        out += a.key;
        out.push_back('.');
      }
      AppendConsoleAttr(out, members[i]);
    }
    return;
  }
  out += a.key;
  out.push_back('=');
  // Only kString values are quoted. A kAny text falls through to AppendScalar and stays bare, as
  // in "err=open x: no such file".
  if (a.value.kind() == AttrValue::Kind::kString) {
    if (ConsoleNeedsQuoting(a.value.str())) {
      lib::AppendQuoted(out, a.value.str());
    } else {
      out += a.value.str();
    }
    return;
  }
  AppendScalar(out, a.value);
}

// File lines are read line by line (log viewer, support staff), so a line
// break in a message or value from outside would forge a line: CR and LF are
// written as the two-character escapes, everything else unchanged.
void AppendFileText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The file form drops group keys: req{a=1, b=2} gives "a=1 b=2", at any depth. Keys are escaped
// like values, since a line break in a key would split the line just as well.
void AppendFileAttr(std::string& out, const Attr& a) {
  if (a.value.kind() == AttrValue::Kind::kGroup) {
    const auto& members = a.value.group();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(' ');
      AppendFileAttr(out, members[i]);
    }
    return;
  }
  AppendFileText(out, a.key);
  out.push_back('=');
  switch (a.value.kind()) {
    case AttrValue::Kind::kString:
    // Both text kinds need escaping here; the other kinds yield no line breaks and can go through
    // AppendScalar.
    case AttrValue::Kind::kAny:
      AppendFileText(out, a.value.str());
      return;
    default:
      AppendScalar(out, a.value);
  }
}

// The natural text form of a value, as syslog writes non-text values.
void AppendDefaultText(std::string& out, const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::kTime:
      out += lib::FormatTimeDefault(v.time_value());
      return;
    case AttrValue::Kind::kGroup: {
      out.push_back('[');
      const auto& members = v.group();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += members[i].key;
        out.push_back('=');
        AppendDefaultText(out, members[i].value);
      }
      out.push_back(']');
      return;
    }
    default:
      AppendScalar(out, v);
  }
}

void AppendSyslogAttr(std::string& out, const Attr& a, const std::vector<std::string>& groups) {
  // The names run from the outermost group inwards, each followed by a dot, so group g and key pid
  // give "g.pid=7".
  for (const auto& g : groups) {
    out += g;
    out.push_back('.');
  }
  out += a.key;
  out.push_back('=');
  if (a.value.kind() == AttrValue::Kind::kString) {
    // This set has no '\r', unlike the console's, so a value with a carriage return as its only
    // special character is written bare.
    if (a.value.str().find_first_of(" \t\n\"") != std::string::npos) {
      lib::AppendQuoted(out, a.value.str());
    } else {
      out += a.value.str();
    }
    return;
  }
  AppendDefaultText(out, a.value);
}

struct ConsoleLevel {
  const char* name;
  const char* color;
  const char* icon;
};

// Tested from the most severe down, so a level between two named ones takes the lower name: 6 is
// WARN, 3 is INFO and -1 is DEBUG. The WARN and INFO icons bring a blank of their own, which puts
// two blanks before those names.
ConsoleLevel ConsoleLevelOf(Level level) {
  if (level >= kError) return {"ERROR", "\x1b[1;31m", "\u274C"};
  if (level >= kWarn) return {"WARN", "\x1b[1;33m", "\u26A0\uFE0F "};
  if (level >= kInfo) return {"INFO", "\x1b[1;32m", "\u2139\uFE0F "};
  return {"DEBUG", "\x1b[1;36m", "\U0001F50D"};
}

const char* FileLevelName(Level level) {
  if (level >= kError) return "ERROR";
  if (level >= kWarn) return "WARNING";
  if (level >= kInfo) return "INFO";
  return "DEBUG";
}

// Expects 0 to 99 and keeps the leading zero: 7 gives "07".
void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Cuts after the last slash of either kind; a path without one is returned whole. The result is a
// view into `path` and lives no longer than it.
std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatConsoleLine(const Record& r, const std::vector<Attr>& attached,
                              const std::vector<std::string>& groups, bool add_source) {
  std::string out;
  out.reserve(kLineReserve);
  lib::Time::Civil c = r.time.civil();
  out += "\x1b[90m";
  AppendTwo(out, c.hour);
  out.push_back(':');
  AppendTwo(out, c.minute);
  out.push_back(':');
  AppendTwo(out, c.second);
  out += "\x1b[0m ";

  ConsoleLevel lv = ConsoleLevelOf(r.level);
  out += lv.color;
  out += lv.icon;
  out.push_back(' ');
  out += lv.name;
  out += "\x1b[0m";
  // Fills the name up to six columns, two blanks after INFO and one after ERROR, so that messages
  // line up.
  for (std::size_t n = std::string_view(lv.name).size(); n < 6; ++n) out.push_back(' ');

  out += "\x1b[97m";
  out += r.message;
  out += "\x1b[0m";

  if (!attached.empty() || !r.attrs.empty()) {
    out += " \x1b[36m";
    bool first = true;
    // `first` spans both lists, so one blank separates the last attached attribute from the
    // record's first.
    for (const auto* list : {&attached, &r.attrs}) {
      for (const Attr& a : *list) {
        if (!first) out.push_back(' ');
        first = false;
        // The groups prefix attached attributes as well as the record's own. A group attribute
        // gets them once, before its first member.
        for (const auto& g : groups) {
          out += g;
          out.push_back('.');
        }
        AppendConsoleAttr(out, a);
      }
    }
    out += "\x1b[0m";
  }

  if (add_source && r.has_source) {
    out += " \x1b[90m";
    out += lib::Sprintf("(%s:%d)", BaseName(r.source.file_name()), r.source.line());
    out += "\x1b[0m";
  }
  out.push_back('\n');
  return out;
}

std::string FormatFileLine(const Record& r, const std::vector<Attr>& attached) {
  std::string out;
  out.reserve(kLineReserve);
  // RFC 3339 with the trimmed nine-digit fraction, then cut (not rounded) to
  // milliseconds; the cut digits are not trimmed again (.1005 -> .100).
  std::size_t start = out.size();
  lib::AppendRFC3339(out, r.time, true);
  std::size_t dot = out.find('.', start);
  // A time on a whole second has no fraction and so no dot; it is left as it is.
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // Keeps the dot and three digits, and the zone offset behind them. For .1005 the digit count
    // is 4, so one character is erased from dot + 4 and .100 remains; .12 is not touched.
    if (end - dot - 1 > 3) out.erase(dot + 4, end - (dot + 4));
  }
  out += " [";
  out += FileLevelName(r.level);
  out += "] ";
  AppendFileText(out, r.message);
  for (const auto* list : {&attached, &r.attrs}) {
    for (const Attr& a : *list) {
      out.push_back(' ');
      AppendFileAttr(out, a);
    }
  }
  // Breaks in the message, keys and texts were escaped above, so this is the line's only real one.
  out += "\r\n";
  return out;
}

std::string FormatSyslogText(const Record& r, const std::vector<Attr>& attached,
                             const std::vector<std::string>& groups) {
  std::string out;
  out.reserve(kLineReserve);
  out += r.message;
  for (const auto* list : {&attached, &r.attrs}) {
    for (const Attr& a : *list) {
      // An attribute without a key is skipped here, whereas the console and file lines write it as
      // "=value".
      if (a.key.empty()) continue;
      out.push_back(' ');
      AppendSyslogAttr(out, a, groups);
    }
  }
  // Trims the joined text at both ends, so blanks around a message without attributes go too: "
  // only " becomes "only". No line end is added.
  return std::string(lib::TrimSpace(out));
}

// Handlers ----------------------------------------------------------------------

namespace {

enum class LineKind : std::uint8_t { kConsole, kFile, kSyslog };

// The three line handlers differ only in their line text.
class LineHandler final : public Handler {
 public:
  LineHandler(LineKind kind, WriterPtr writer, HandlerOptions opts)
      : kind_(kind), writer_(std::move(writer)), opts_(opts) {}

  bool Enabled(Level level) const override { return level >= opts_.level; }

  lib::Status Handle(const Record& record) override {
    switch (kind_) {
      case LineKind::kConsole:
        return writer_->Write(FormatConsoleLine(record, attrs_, groups_, opts_.add_source));
      case LineKind::kFile:
        return writer_->Write(FormatFileLine(record, attrs_));
      case LineKind::kSyslog: {
        std::string text = FormatSyslogText(record, attrs_, groups_);
        // No syslog transport on this platform: the slot stays empty.
        if (!writer_) return {};
        return writer_->Write(text);
      }
    }
    // Reached only if kind_ holds none of the named values; each case above returns.
    return {};
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    // The copy takes over writer, options, attributes and groups, then adds to its own lists.
    // Handlers derived from the same parent therefore never see each other's attributes.
    auto h = std::make_shared<LineHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), std::make_move_iterator(attrs.begin()),
                     std::make_move_iterator(attrs.end()));
    return h;
  }

  HandlerPtr WithGroup(std::string_view name) const override {
    // An empty name opens no group, so no copy is needed. shared_from_this requires that a
    // shared_ptr owns the handler, which the New functions ensure; the cast is there because this
    // method is const.
    if (name.empty()) return std::const_pointer_cast<Handler>(shared_from_this());
    auto h = std::make_shared<LineHandler>(*this);
    h->groups_.emplace_back(name);
    return h;
  }

 private:
  LineKind kind_;
  WriterPtr writer_;
  HandlerOptions opts_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;
};

class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  // One willing member is enough, so Handle has to ask each member again.
  bool Enabled(Level level) const override {
    for (const auto& h : handlers_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }

  // A failing destination (a closed console, a full disk) must not keep the
  // record from the others.
  lib::Status Handle(const Record& record) override {
    lib::Status first;
    for (const auto& h : handlers_) {
      // Members may have different minimum levels, and a line handler would write whatever it is
      // given.
      if (!h->Enabled(record.level)) continue;
      lib::Status st = h->Handle(record);
      // Later errors are dropped, but their handlers have still been called.
      if (!st.ok() && first.ok()) first = st;
    }
    return first;
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<HandlerPtr> derived;
    derived.reserve(handlers_.size());
    // Passed as a copy each time, not moved, because the next member needs the full list too.
    for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(derived));
  }

  HandlerPtr WithGroup(std::string_view name) const override {
    std::vector<HandlerPtr> derived;
    derived.reserve(handlers_.size());
    for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(derived));
  }

 private:
  std::vector<HandlerPtr> handlers_;
};

// Has no state to derive from, so WithAttrs and WithGroup can return the same object.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  lib::Status Handle(const Record&) override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override {
    return std::const_pointer_cast<Handler>(shared_from_this());
  }
  HandlerPtr WithGroup(std::string_view) const override {
    return std::const_pointer_cast<Handler>(shared_from_this());
  }
};

}  // namespace

// Every console handler is built with colours on, and the console layout
// always carries its colour sequences, so `use_colors` changes nothing.
HandlerPtr NewConsoleHandler(WriterPtr writer, HandlerOptions opts, bool /*use_colors*/) {
  return std::make_shared<LineHandler>(LineKind::kConsole, std::move(writer), opts);
}

HandlerPtr NewFileHandler(WriterPtr writer, HandlerOptions opts) {
  return std::make_shared<LineHandler>(LineKind::kFile, std::move(writer), opts);
}

HandlerPtr NewSyslogHandler(WriterPtr writer, HandlerOptions opts) {
  return std::make_shared<LineHandler>(LineKind::kSyslog, std::move(writer), opts);
}

HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

HandlerPtr NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

}  // namespace kestova::logging
