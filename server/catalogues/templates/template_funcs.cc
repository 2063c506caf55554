/*
 * Supplies the functions that output templates can call: translation, text, dates, defaults and
 * integer arithmetic. getTemplateFuncMap wraps plain helpers as engine functions, with Text1,
 * Test2 and Int2 covering the common signatures. Helpers whose result can grow with their input
 * work out its size first and pass it to CheckRender before they allocate. Date texts go through
 * parseDateText, whose helpers mark a bad number with -1 and leave the refusal to Date.
 */
#include "server/catalogues/templates/template_funcs.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/catalogues/templateengine/budget.h"
#include "server/catalogues/translations/translations.h"

namespace kestova::server {

namespace {

using templateengine::Function;
using templateengine::FuncMap;
using templateengine::Param;
using templateengine::Value;
using Args = std::span<const Value>;
using templateengine::CheckRender;

// How many bytes of input a loop reads between two looks at the render's limits.
constexpr std::size_t kCheckEvery = std::size_t{1} << 20;

// What one piece of a split costs beside its bytes: its value and text.
constexpr std::size_t kPieceBytes = sizeof(Value) + sizeof(std::string) + 4 * sizeof(void*);

// The value of the first entry of the named table whose key is the text,
// both compared under simple case folding; the text when there is none.
std::string Translate(const tSystemDatabase& db, logging::Logger* logger, const Value& value,
                      std::string_view table_name) {
  // Without this an absent value would be looked up as the text "<nil>" or "<no value>".
  if (value.is_nil()) return "";
  std::string text = value.Text();
  if (text.empty()) return text;
  // The tables are requested on each call with non-empty text. A failure is logged and the
  // untranslated text returned, so the render goes on.
  auto tables = TranslationTableList(db, logger);
  if (!tables.ok()) {
    if (logger != nullptr) logger->Errorf("translate: error loading translation tables: %v", tables.error());
    return text;
  }
  for (const TranslationTable& table : *tables) {
    if (!lib::EqualFoldUnicode(table.Name, table_name)) continue;
    for (const TranslationEntry& e : table.Entries)
      if (lib::EqualFoldUnicode(e.Key, text)) return e.Value;
    // The first table with a matching name decides; a later table of the same name is not tried.
    return text;
  }
  if (logger != nullptr) logger->Warnf("translate: translation table '%s' not found", table_name);
  return text;
}

std::string FormatDate(const Value& value, std::string_view layout) {
  if (value.is_nil()) return "";
  // A time read through a set reference does not take this path; it reaches the last line and
  // prints in the default form, whatever the layout.
  if (value.kind() == Value::Kind::kTime && !value.is_set_time_ref()) return lib::FormatLayout(value.as_time(), layout);
  if (value.kind() == Value::Kind::kString) {
    if (auto t = parseDateText(value.as_string())) return lib::FormatLayout(*t, layout);
    // A text that is no known date form comes back unchanged.
    return std::string(value.as_string());
  }
  return value.Text();
}

// Judges the printed form, unlike Value::Truth: 0, false and an empty list print as "0", "false"
// and "[]" and so are not blank, while a text of spaces is.
bool Blank(const Value& value) { return value.is_nil() || lib::TrimSpace(value.Text()).empty(); }

// How many characters (UTF-8 sequences, a stray byte counting as one) the text has.
std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0, next_check = kCheckEvery;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // Keeps a long count under the render's limits without paying for a check on every character.
    if (i >= next_check) {
      CheckRender();
      next_check = i + kCheckEvery;
    }
    int size = 0;
    (void)lib::DecodeRune(s, i, size);
    i += static_cast<std::size_t>(size);
  }
  return n;
}

std::size_t CountOccurrences(std::string_view s, std::string_view search) {
  std::size_t n = 0, next_check = kCheckEvery;
  // Steps over each match, so matches do not overlap: "aa" occurs once in "aaa". The search must
  // not be empty, or pos would stand still; both callers handle that case separately.
  for (std::size_t pos = 0; (pos = s.find(search, pos)) != std::string_view::npos; pos += search.size()) {
    ++n;
    if (pos >= next_check) {
      CheckRender();
      next_check = pos + kCheckEvery;
    }
  }
  return n;
}

// Every occurrence of `search`, left to right; an empty search inserts the
// replacement before every character and at the end. The result's size is
// known before it is built, so a result past the render's budget is never
// built at all.
std::string ReplaceAll(std::string_view s, std::string_view search, std::string_view repl) {
  const std::size_t places = search.empty() ? CountRunes(s) + 1 : CountOccurrences(s, search);
  const std::size_t removed = places * search.size();
  // A count of places times a long replacement cannot overflow past what
  // any budget allows: check the factors first.
  if (repl.size() != 0 && places > (std::size_t{1} << 40) / repl.size()) CheckRender(std::size_t{1} << 40);
  // Replacing "," by "--" in "a,b,c": 5 bytes, less 2 removed, plus 2 * 2 inserted, gives 7. For
  // an empty search nothing is removed: "ab" with "-" has 3 places and becomes the 5 bytes of
  // "-a-b-".
  const std::size_t size = s.size() - removed + places * repl.size();
  CheckRender(size);
  std::string out;
  out.reserve(size);
  if (search.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      int size = 0;
      (void)lib::DecodeRune(s, i, size);
      out += repl;
      out += s.substr(i, static_cast<std::size_t>(size));
      i += static_cast<std::size_t>(size);
    }
    out += repl;
    return out;
  }
  std::size_t start = 0;
  // Scans exactly as CountOccurrences does, so the reserved size fits. The search resumes after
  // the match in s, so inserted text is never searched itself.
  for (std::size_t pos; (pos = s.find(search, start)) != std::string_view::npos; start = pos + search.size()) {
    out += s.substr(start, pos - start);
    out += repl;
  }
  out += s.substr(start);
  return out;
}

// The pieces between separators; an empty separator gives the characters,
// an empty text one empty piece.
Value::List Split(std::string_view s, std::string_view sep) {
  Value::List out;
  if (s.empty()) {
    out.push_back(Value::String(""));
  } else if (sep.empty()) {
    const std::size_t pieces = CountRunes(s);
    // Each piece becomes a separate Value with its own string, so for short pieces the overhead
    // far outweighs the text; it is checked before the first one is made.
    CheckRender(s.size() + pieces * kPieceBytes);
    out.reserve(pieces);
    for (std::size_t i = 0; i < s.size();) {
      int size = 0;
      (void)lib::DecodeRune(s, i, size);
      out.push_back(Value::String(std::string(s.substr(i, static_cast<std::size_t>(size)))));
      i += static_cast<std::size_t>(size);
    }
  } else {
    // n separators give n + 1 pieces: "a,b,c" has 2 and yields 3.
    CheckRender(s.size() + (CountOccurrences(s, sep) + 1) * kPieceBytes);
    for (std::string& piece : lib::Split(s, sep)) out.push_back(Value::String(std::move(piece)));
  }
  return out;
}

lib::Result<Value> Join(const Value& list, std::string_view sep) {
  std::string out;
  const std::size_t n = list.Len();
  std::size_t size = 0;
  // The first pass checks the types and adds up the size, the second copies. Joining "a" and "bc"
  // with ", " counts 1, then 2 + 2, so 5 bytes are reserved.
  for (std::size_t i = 0; i < n; ++i) {
    const Value item = list.At(i);
    if (item.kind() != Value::Kind::kString)
      return lib::Errorf("element %d of the list is %s, not a string", i, item.TypeName());
    size += item.as_string().size() + (i > 0 ? sep.size() : 0);
    // Runs on the first and then every 1024th element, with the size so far, so an oversized join
    // can stop before the whole list is read.
    if ((i & 1023) == 0) CheckRender(size);
  }
  CheckRender(size);
  out.reserve(size);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += list.At(i).as_string();
  }
  return Value::String(std::move(out));
}

// Integer arithmetic wraps around, as unsigned 64-bit arithmetic does.
std::int64_t Wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::int64_t Div(std::int64_t a, std::int64_t b) {
  // Division by zero yields 0 rather than an error, so the template carries on.
  if (b == 0) return 0;
  // Negating as unsigned is defined for every input; INT64_MIN gives itself back.
  if (b == -1) return Wrap(0 - static_cast<std::uint64_t>(a));  // INT64_MIN / -1 traps
  // Truncates toward zero: -7 / 2 is -3.
  return a / b;
}

// `growth`: how many bytes the function may write for one byte of its text
// (a case mapping can turn one character into three).
Function Text1(std::string (*fn)(std::string_view), std::size_t growth) {
  return {{Param::kString}, false, [fn, growth](Args a) -> lib::Result<Value> {
            // The bound is checked before fn runs, since fn itself builds the whole result. A
            // function that writes more than growth bytes per input byte would get past it.
            CheckRender(a[0].as_string().size() * growth);
            return Value::String(fn(a[0].as_string()));
          }};
}

Function Test2(bool (*fn)(std::string_view, std::string_view)) {
  return {{Param::kString, Param::kString}, false,
          [fn](Args a) -> lib::Result<Value> { return Value::Bool(fn(a[0].as_string(), a[1].as_string())); }};
}

Function Int2(std::int64_t (*fn)(std::int64_t, std::int64_t)) {
  return {{Param::kInt, Param::kInt}, false,
          [fn](Args a) -> lib::Result<Value> { return Value::Int(fn(a[0].as_int(), a[1].as_int())); }};
}

// The number in the `n` digits at s[i], or -1.
int Digits(std::string_view s, std::size_t i, std::size_t n) {
  // The result is an int without an overflow check, so n must stay at nine or below; the callers
  // here use 2 and 4.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

std::optional<lib::Time> Date(int y, int m, int d, int h = 0, int mi = 0, int sec = 0, int ns = 0) {
  // The lower bounds also catch the -1 from Digits. The month is tested before DaysInMonth is
  // asked about it, and the order of the conditions keeps it so. A leap second (60) is refused.
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > lib::DaysInMonth(y, m)) return std::nullopt;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  return lib::Time::DateUTC(y, m, d, h, mi, sec, ns);
}

// "2006-01-02T15:04:05" with an optional fraction after the seconds.
std::optional<lib::Time> LocalDateTime(std::string_view s) {
  // The length test comes first and makes the fixed indexes valid. Only separators are checked
  // here; the digits are left to Digits and Date.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int ns = 0;
  if (s.size() > 19) {
    // A point or a comma may start the fraction, but at least one digit must follow.
    if ((s[19] != '.' && s[19] != ',') || s.size() == 20) return std::nullopt;
    int digits = 0;
    for (std::size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Digits past the ninth must still be digits but are dropped. Shorter fractions are filled
      // with zeros: ".5" reads as 5 and becomes 500000000 nanoseconds.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
    }
    while (digits++ < 9) ns *= 10;
  }
  return Date(Digits(s, 0, 4), Digits(s, 5, 2), Digits(s, 8, 2), Digits(s, 11, 2), Digits(s, 14, 2),
              Digits(s, 17, 2), ns);
}

}  // namespace

// Tries the standard forms first, then a date and time without a zone, which is taken as UTC, and
// last the two ten-character forms with dots or slashes.
std::optional<lib::Time> parseDateText(std::string_view s) {
  if (auto t = lib::ParseRFC3339(s); t.ok()) return *t;
  if (auto t = lib::ParseDate(s); t.ok()) return *t;
  if (auto t = LocalDateTime(s)) return t;
  if (s.size() != 10) return std::nullopt;
  // Dots mean day first and slashes month first: "03.04.2024" is 3 April, "03/04/2024" is 4 March.
  if (s[2] == '.' && s[5] == '.') return Date(Digits(s, 6, 4), Digits(s, 3, 2), Digits(s, 0, 2));
  if (s[2] == '/' && s[5] == '/') return Date(Digits(s, 6, 4), Digits(s, 0, 2), Digits(s, 3, 2));
  return std::nullopt;
}

FuncMap getTemplateFuncMap(const tSystemDatabase& db, logging::Logger* logger, const lib::Clock& clock) {
  FuncMap f;
  // The functions hold db and clock by reference and the logger as a bare pointer, so all three
  // must outlive the map and its copies. The logger may be null.
  const Function translate{{Param::kAny, Param::kString}, false, [&db, logger](Args a) -> lib::Result<Value> {
                             return Value::String(Translate(db, logger, a[0], a[1].as_string()));
                           }};
  f["translate"] = translate;
  f["tr"] = translate;
  f["translateOrDefault"] = {
      {Param::kAny, Param::kString, Param::kString}, false, [&db, logger](Args a) -> lib::Result<Value> {
        std::string result = Translate(db, logger, a[0], a[1].as_string());
        // A result equal to the input counts as "not translated", so an entry that maps a text to
        // itself also yields the default, as does an empty text. A null value gives "" and not the
        // default.
        if (a[0].is_nil() || result != a[0].Text()) return Value::String(std::move(result));
        return a[2];
      }};

  f["upper"] = Text1(lib::ToUpperUnicode, 3);
  f["lower"] = Text1(lib::ToLowerUnicode, 3);
  f["title"] = Text1(lib::ToTitleUnicode, 3);
  // Trimming only shortens, so the input's own size is bound enough.
  f["trim"] = Text1([](std::string_view s) { return std::string(lib::TrimSpace(s)); }, 1);
  f["replace"] = {{Param::kString, Param::kString, Param::kString}, false, [](Args a) -> lib::Result<Value> {
                    return Value::String(ReplaceAll(a[0].as_string(), a[1].as_string(), a[2].as_string()));
                  }};
  f["contains"] = Test2([](std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; });
  f["hasPrefix"] = Test2(lib::StartsWith);
  f["hasSuffix"] = Test2(lib::EndsWith);
  f["split"] = {{Param::kString, Param::kString}, false, [](Args a) -> lib::Result<Value> {
                  return Value::OwnList(Split(a[0].as_string(), a[1].as_string()));
                }};
  f["join"] = {{Param::kList, Param::kString}, false,
               [](Args a) -> lib::Result<Value> { return Join(a[0], a[1].as_string()); }};

  const Function format_date{{Param::kAny, Param::kString}, false, [](Args a) -> lib::Result<Value> {
                               return Value::String(FormatDate(a[0], a[1].as_string()));
                             }};
  // Both names share one function; the layout alone decides whether date, time or both appear.
  f["formatDate"] = format_date;
  f["formatTime"] = format_date;
  // The time is held by value, so formatDate applies the layout to it.
  f["now"] = {{}, false, [&clock](Args) -> lib::Result<Value> { return Value::Time(clock.Now()); }};

  // The value comes first, the fallback second, and either is returned with its kind intact: a 0
  // stays the integer 0 and is not replaced.
  f["default"] = {{Param::kAny, Param::kAny}, false,
                  [](Args a) -> lib::Result<Value> { return Blank(a[0]) ? a[1] : a[0]; }};
  f["empty"] = {{Param::kAny}, false, [](Args a) -> lib::Result<Value> { return Value::Bool(Blank(a[0])); }};
  f["notEmpty"] = {{Param::kAny}, false, [](Args a) -> lib::Result<Value> { return Value::Bool(!Blank(a[0])); }};

  // Computed unsigned because signed overflow is undefined in C++: INT64_MAX plus 1 wraps to
  // INT64_MIN.
  f["add"] = Int2([](std::int64_t a, std::int64_t b) { return Wrap(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)); });
  f["sub"] = Int2([](std::int64_t a, std::int64_t b) { return Wrap(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)); });
  f["mul"] = Int2([](std::int64_t a, std::int64_t b) { return Wrap(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b)); });
  f["div"] = Int2(Div);
  return f;
}

}  // namespace kestova::server
