/*
 * Implements the functions a template can call by name, for comparing, indexing, slicing, printing
 * and escaping, and gathers them in one table built on first use. Bodies take their operands as a
 * span of Values and return a Value or an Error. Several read args[0] or args[1] without testing
 * the count, so the parameter lists in Builtins must match what the bodies read. Those that build
 * texts or lists also call CheckRender, which leaves by an exception and not by an Error. html, js
 * and urlquery share Joined, which rests on Sprint as print does.
 */
#include "server/catalogues/templateengine/builtins.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/catalogues/templateengine/budget.h"

namespace kestova::templateengine {

namespace {

using Args = std::span<const Value>;
using lib::Error;
using lib::Result;

// How often a loop over a long text asks after the render's limits.
constexpr std::size_t kCheckEvery = std::size_t{1} << 16;

// The kinds that can be compared. Lists, maps, times and nil all fall into kNone, while integers
// and floats stay apart, so the two do not compare with each other.
enum class Basic { kBool, kInt, kFloat, kString, kNone };

Basic BasicOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return Basic::kBool;
    case Value::Kind::kInt: return Basic::kInt;
    case Value::Kind::kDouble: return Basic::kFloat;
    case Value::Kind::kString: return Basic::kString;
    default: return Basic::kNone;
  }
}

const Error& BadComparisonType() {
  static const Error e("invalid type for comparison");
  return e;
}
const Error& BadComparison() {
  static const Error e("incompatible types for comparison");
  return e;
}

// Nil is settled before the kinds are looked at: two nils are equal, and a nil against anything
// else is false without an error. After that both sides must share one basic kind, so 1 against
// 1.0 is an error, not false.
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  const Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kNone || kb == Basic::kNone) return BadComparisonType();
  if (ka != kb) return BadComparison();
  switch (ka) {
    case Basic::kBool: return a.as_bool() == b.as_bool();
    case Basic::kInt: return a.as_int() == b.as_int();
    case Basic::kFloat: return a.as_double() == b.as_double();
    default: return a.as_string() == b.as_string();
  }
}

// Unlike Equal there is no shortcut for nil, which ends as kNone and so as an error. Booleans have
// equality but no order and are refused too. Texts compare byte by byte, so "Z" comes before "a".
Result<bool> Less(const Value& a, const Value& b) {
  const Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kNone || kb == Basic::kNone || ka == Basic::kBool || kb == Basic::kBool) return BadComparisonType();
  if (ka != kb) return BadComparison();
  switch (ka) {
    case Basic::kInt: return a.as_int() < b.as_int();
    case Basic::kFloat: return a.as_double() < b.as_double();
    default: return a.as_string() < b.as_string();
  }
}

// True when the first operand equals one of the others. The loop stops at the first match, so a
// later operand of another kind goes unnoticed: `eq 1 1 "a"` is true, but `eq 1 "a" 1` is an
// error.
Result<Value> Eq(Args args) {
  if (args.size() < 2) return Error("missing argument for comparison");
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = Equal(args[0], args[i]);
    if (!eq.ok()) return eq.error();
    if (*eq) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// ne, lt, le, gt and ge from Equal and Less.
template <bool kLess, bool kOrEqual, bool kNegate>
Result<Value> Compare(Args args) {
  auto eq = Equal(args[0], args[1]);
  if constexpr (!kLess) {
    if (!eq.ok()) return eq.error();
    return Value::Bool(kNegate ? !*eq : *eq);
  } else {
    auto lt = Less(args[0], args[1]);
    if (!lt.ok()) return lt.error();
    // Both gt and ge are built by negation: gt is not (less or equal), ge is not less. For `gt 3
    // 2`, Less and Equal are both false, r is false and the result is true. Equal's error is not
    // reported here, since Less has already vetted the kinds.
    bool r = *lt || (kOrEqual && eq.ok() && *eq);
    return Value::Bool(kNegate ? !r : r);
  }
}

// Accepts 0 up to and including cap, because a slice may end at the length itself. The sign is
// tested first, so the cast to unsigned cannot turn a negative index into a huge one.
Result<std::int64_t> IndexArg(const Value& v, std::size_t cap) {
  if (v.kind() != Value::Kind::kInt) return lib::Errorf("cannot index slice/array with type %s", v.TypeName());
  std::int64_t i = v.as_int();
  if (i < 0 || static_cast<std::uint64_t>(i) > cap) return lib::Errorf("index out of range: %d", i);
  return i;
}

Result<Value> Index(Args args) {
  // Each further operand steps into the result of the one before, so `index m "a" 0` reads key "a"
  // of m and then element 0 of that. With no index the operand itself comes back.
  Value item = args[0];
  for (std::size_t n = 1; n < args.size(); ++n) {
    const Value& key = args[n];
    switch (item.kind()) {
      case Value::Kind::kList:
      case Value::Kind::kString: {
        auto i = IndexArg(key, item.Len());
        if (!i.ok()) return i.error();
        // IndexArg lets the length through, but no element lives there: index 3 of a three-element
        // list is refused at this point.
        if (static_cast<std::size_t>(*i) == item.Len()) return lib::Errorf("index out of range: %d", *i);
        // A text yields the byte at that position as an integer, not a character. Going through
        // unsigned char keeps bytes above 127 positive: byte 1 of "aé" is 195.
        item = item.kind() == Value::Kind::kList ? item.At(*i)
                                                 : Value::Int(static_cast<unsigned char>(item.as_string()[*i]));
        break;
      }
      case Value::Kind::kMap: {
        if (key.kind() != Value::Kind::kString)
          return lib::Errorf("value has type %s; should be string", key.TypeName());
        Value found = item.Get(key.as_string());
        // An absent key is no error; the map's zero element stands in for it, and any further
        // index applies to that.
        item = found.is_missing() ? item.ElementZero() : found;
        break;
      }
      case Value::Kind::kNil:
      case Value::Kind::kMissing:
        return Error("index of untyped nil");
      default:
        return lib::Errorf("can't index item of type %s", item.TypeName());
    }
  }
  return item;
}

Result<Value> Slice(Args args) {
  const Value& item = args[0];
  const std::size_t nidx = args.size() - 1;
  if (nidx > 3) return lib::Errorf("too many slice indexes: %d", nidx);
  if (item.is_nil()) return Error("slice of untyped nil");
  const bool is_string = item.kind() == Value::Kind::kString;
  if (!is_string && item.kind() != Value::Kind::kList) return lib::Errorf("can't slice item of type %s", item.TypeName());
  if (is_string && nidx == 3) return Error("cannot 3-index slice a string");
  const std::size_t len = item.Len();
  // Start, end and capacity limit, preset to the whole operand. `slice x 1 3` on five elements
  // gives {1, 3, 5} and so elements 1 and 2. The third index is checked for order but does not
  // change the result.
  std::size_t idx[3] = {0, len, len};
  for (std::size_t k = 0; k < nidx; ++k) {
    auto i = IndexArg(args[k + 1], len);
    if (!i.ok()) return i.error();
    idx[k] = static_cast<std::size_t>(*i);
  }
  if (idx[0] > idx[1]) return lib::Errorf("invalid slice index: %d > %d", idx[0], idx[1]);
  if (nidx == 3 && idx[1] > idx[2]) return lib::Errorf("invalid slice index: %d > %d", idx[1], idx[2]);
  // Asked before the copy is made. A text costs one byte per position, a list sizeof(Value) per
  // element.
  CheckRender((idx[1] - idx[0]) * (is_string ? 1 : sizeof(Value)));
  if (is_string) return Value::String(std::string(item.as_string().substr(idx[0], idx[1] - idx[0])));
  Value::List out;
  out.reserve(idx[1] - idx[0]);
  for (std::size_t i = idx[0]; i < idx[1]; ++i) out.push_back(item.At(i));
  return Value::OwnList(std::move(out));
}

Result<Value> Len(Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return Value::Int(static_cast<std::int64_t>(v.Len()));
    case Value::Kind::kNil:
    case Value::Kind::kMissing:
      return Error("len of nil pointer");
    default:
      return lib::Errorf("len of type %s", v.TypeName());
  }
}

// The most a format can add beside its operands: its own text and every
// width and precision it names (lib refuses those above a million). Verbs
// that escape or spell out bytes (%q, %x, %X, %U) write up to six bytes for
// one of an operand's, which `expand` tells.
std::size_t FormatBound(std::string_view format, std::size_t& expand) {
  // Digits collect in n, and each flag, dot or verb adds n to the bound. "%5.2f" counts 5 for its
  // own length, 5 for the width and 2 for the precision, 12 in all. The verb is consumed with its
  // percent sign, so the second half of "%%" does not start a new directive.
  std::size_t bound = format.size();
  expand = 1;
  // A refused width or precision writes a short note instead.
  const auto pad = [](std::size_t n) { return n > 1000000 ? std::size_t{16} : n; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t n = 0;
    for (++i; i < format.size(); ++i) {
      const char c = format[i];
      if (c >= '0' && c <= '9') {
        // Capped so that a long run of digits cannot overflow n. The cap is far above a million,
        // so pad still treats such a number as refused.
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), std::size_t{1} << 40);
      } else if (c == '.' || c == '+' || c == '-' || c == '#' || c == ' ') {
        bound += pad(n);
        n = 0;
      } else {
        // One such verb raises the factor for all operands, since the scan does not pair verbs
        // with operands.
        if (c == 'q' || c == 'x' || c == 'X' || c == 'U') expand = 6;
        break;
      }
    }
    bound += pad(n);
  }
  return bound;
}

// printf with lib's verbs; every operand in its natural form.
Result<Value> Printf(Args args) {
  const std::string_view format = args[0].as_string();
  std::size_t expand = 1;
  std::size_t bound = FormatBound(format, expand);
  const std::size_t n = args.size() - 1;
  std::vector<lib::FmtArg> fmt(n);
  // Sized up front and alive until FormatImpl returns, so whatever an operand refers to in here
  // stays in place.
  std::vector<std::string> type_names(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = args[i + 1];
    lib::FmtArg& a = fmt[i];
    switch (v.kind()) {
      case Value::Kind::kBool: a = lib::MakeFmtArg(v.as_bool()); break;
      case Value::Kind::kInt: a = lib::MakeFmtArg(v.as_int()); break;
      case Value::Kind::kDouble: a = lib::MakeFmtArg(v.as_double()); break;
      case Value::Kind::kString: a = lib::MakeFmtArg(v.as_string()); break;
      case Value::Kind::kTime: a = lib::MakeFmtArg(v.as_time()); break;
      case Value::Kind::kNil:
      case Value::Kind::kMissing:
        // Only %v prints a nil; any other verb reports it as a bad verb.
        a.kind = lib::FmtArg::Kind::kNil;
        type_names[i] = v.TypeName();
        a.type_name = type_names[i];
        break;
      default:
        a.kind = lib::FmtArg::Kind::kText;
        a.SetOwned(v.Text());
        type_names[i] = v.TypeName();
        a.type_name = type_names[i];
        bound += a.str().size() * expand;
        // Checked inside the loop because v.Text() has just built a text of unknown size; several
        // large lists are stopped one by one and not after all have been printed.
        CheckRender(bound);
    }
    if (v.kind() == Value::Kind::kString) bound += v.as_string().size() * expand;
    bound += 64;  // a number or a time in its longest form
  }
  CheckRender(bound);
  return Value::String(lib::internal::FormatImpl(format, fmt.data(), n, nullptr));
}

Result<Value> Print(Args args) { return Value::String(Sprint(args)); }

// Puts a blank between all operands, also beside texts, where Sprint leaves it out.
Result<Value> Println(Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A text's size is known beforehand, so it is checked before being appended. Other kinds are
    // checked once their printed form is in `out`.
    if (args[i].kind() == Value::Kind::kString) CheckRender(out.size() + args[i].as_string().size());
    args[i].AppendText(out);
    CheckRender(out.size());
  }
  out += '\n';
  return Value::String(std::move(out));
}

// One text from the operands of html, js and urlquery: a lone text as it
// is, else their Sprint, where an operand that is no value at all (a
// missing key, nil itself) counts as the text "<no value>"; an absent
// reference of a known type stays "<nil>".
std::string Joined(Args args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return std::string(args[0].as_string());
  std::vector<Value> shown(args.begin(), args.end());
  for (Value& v : shown) {
    // is_nil also holds for absent references, so record() and is_time_ref() filter those out and
    // they keep their "<nil>". The operands were copied into `shown` because args is read-only.
    if (v.is_nil() && v.record() == nullptr && !v.is_time_ref()) v = Value::StringRef("<no value>");
  }
  return Sprint(shown);
}

Result<Value> HTML(Args args) {
  const std::string s = Joined(args);
  // An estimate made before escaping: each byte counts one and each of the five special characters
  // four more, so "a<b" is checked as 7 bytes.
  std::size_t escaped = s.size();
  for (char c : s) {
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') escaped += 4;
  }
  CheckRender(escaped);
  return Value::String(lib::HTMLEscape(s));
}

void AppendHex4(std::string& out, char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(r));
  out += buf;
}

Result<Value> JS(Args args) {
  const std::string s = Joined(args);
  CheckRender(s.size());
  std::string out;
  out.reserve(s.size());
  std::size_t next_check = kCheckEvery;
  for (std::size_t i = 0; i < s.size();) {
    // Escapes make the output outgrow the input, a control byte turning into six characters, so
    // the check of s.size() alone is not enough. Asking once per kCheckEvery bytes of output keeps
    // the checks cheap.
    if (out.size() >= next_check) {
      CheckRender(out.size());
      next_check = out.size() + kCheckEvery;
    }
    int size = 1;
    char32_t r = lib::DecodeRune(s, i, size);
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        // Control characters and unprintable runes are escaped; the rest is copied as its original
        // bytes. Decoding whole runes keeps a multi-byte letter together.
        if (r < ' ' || (r >= 0x80 && !lib::IsPrintRune(r))) AppendHex4(out, r);
        else out.append(s, i, static_cast<std::size_t>(size));
    }
    i += static_cast<std::size_t>(size);
  }
  return Value::String(std::move(out));
}

Result<Value> URLQuery(Args args) {
  const std::string s = Joined(args);
  CheckRender(s.size());
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t next_check = kCheckEvery;
  // Works on bytes, not runes, so "é" becomes %C3%A9. The unsigned type matters: c >> 4 must stay
  // within 0 to 15 to index kHex.
  for (unsigned char c : s) {
    if (out.size() >= next_check) {
      CheckRender(out.size());
      next_check = out.size() + kCheckEvery;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return Value::String(std::move(out));
}

Result<Value> Not(Args args) { return Value::Bool(!args[0].Truth()); }

}  // namespace

// Blanks depend on both neighbours: the operands 1, 2, "a", 3 print as "1 2a3".
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i].kind() == Value::Kind::kString;
    if (i > 0 && !is_string && args[i - 1].kind() != Value::Kind::kString) out += ' ';
    if (is_string) CheckRender(out.size() + args[i].as_string().size());
    args[i].AppendText(out);
    CheckRender(out.size());
  }
  return out;
}

const FuncMap& Builtins() {
  // Filled once, on the first call, and then shared by reference for the life of the program.
  static const FuncMap builtins = [] {
    using P = Param;
    FuncMap m;
    m["and"] = Function{{P::kAny, P::kAny}, true, nullptr};
    m["or"] = Function{{P::kAny, P::kAny}, true, nullptr};
    m["not"] = Function{{P::kAny}, false, Not};
    m["len"] = Function{{P::kAny}, false, Len};
    m["index"] = Function{{P::kAny, P::kAny}, true, Index};
    m["slice"] = Function{{P::kAny, P::kAny}, true, Slice};
    m["eq"] = Function{{P::kAny, P::kAny}, true, Eq};
    // The flags are less, or-equal and negate. ne, lt, le, gt and ge take exactly two operands,
    // which is why Compare can read args[1] unchecked.
    m["ne"] = Function{{P::kAny, P::kAny}, false, Compare<false, false, true>};
    m["lt"] = Function{{P::kAny, P::kAny}, false, Compare<true, false, false>};
    m["le"] = Function{{P::kAny, P::kAny}, false, Compare<true, true, false>};
    m["gt"] = Function{{P::kAny, P::kAny}, false, Compare<true, true, true>};
    m["ge"] = Function{{P::kAny, P::kAny}, false, Compare<true, false, true>};
    m["print"] = Function{{P::kAny}, true, Print};
    // The kString parameter is what lets Printf call as_string() on its first operand without
    // looking at the kind.
    m["printf"] = Function{{P::kString, P::kAny}, true, Printf};
    m["println"] = Function{{P::kAny}, true, Println};
    m["html"] = Function{{P::kAny}, true, HTML};
    m["js"] = Function{{P::kAny}, true, JS};
    m["urlquery"] = Function{{P::kAny}, true, URLQuery};
    return m;
  }();
  return builtins;
}

bool IsBuiltin(std::string_view name) { return Builtins().contains(name); }

}  // namespace kestova::templateengine
