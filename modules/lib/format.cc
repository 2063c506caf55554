/*
 * Expands a format string over an array of typed arguments. FormatImpl reads the flags, width and
 * precision of each directive into a Spec, and FormatOne picks a formatter by the argument's kind;
 * the formatters build a body and pass it to Pad. Mistakes in the format do not stop the work but
 * leave a "%!" note in the text. A verb that does not suit its argument goes to BadVerb, which
 * calls FormatOne again with 'v'; every kind accepts 'v', so this goes one level deep.
 */
#include "lib/format.h"

#include <cstdio>

#include "lib/text.h"

namespace kestova::lib {

// The text repeats the cause's message while the cause itself stays attached, so Is still finds
// it: context "open" over "not available" reads "open: not available".
Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause);
}

namespace internal {
namespace {

// A width or precision of -1 means not given, which differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Width is a minimum in runes, and longer bodies pass uncut. Left alignment wins over zero fill,
// and zeros are used for numbers only: -42 under "%06d" has three places to fill and becomes
// "-00042".
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  std::size_t len = RuneCount(body);
  if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    std::size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signlen);
    out.append(fill, '0');
    out += body.substr(signlen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Unsigned(std::uint64_t u, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are reversed below. Base 2 needs the most room, 64 places for
  // a 64-bit value.
  char buf[72];
  int n = 0;
  // The body runs at least once, so zero gives "0".
  do {
    buf[n++] = digits[u % base];
    u /= base;
  } while (u != 0);
  std::string s;
  while (n > 0) s.push_back(buf[--n]);
  return s;
}

void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a);

// "%!verb(type=value)", the value in its natural form under the verb's own
// flags, width and precision, so that the text shows what the verb would
// have been given; a nil without a type is "%!verb(<nil>)".
void BadVerb(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  out += "%!";
  out.push_back(verb);
  out += '(';
  if (a.kind == FmtArg::Kind::kNil && (a.type_name.empty() || a.type_name == "<nil>")) {
    out += "<nil>)";
    return;
  }
  out += a.type_name;
  out += '=';
  FormatOne(out, 'v', sp, a);
  out += ')';
}

// Takes sign and magnitude apart, so a negative number in hex shows a minus and not its two's
// complement: -255 under "%x" is "-ff".
void FormatInteger(std::string& out, char verb, const Spec& sp, bool neg, std::uint64_t mag,
                   const FmtArg& a) {
  std::string body;
  switch (verb) {
    case 'v':
    case 'd':
      body = Unsigned(mag, 10, false);
      break;
    case 'x':
      body = Unsigned(mag, 16, false);
      if (sp.sharp) body = "0x" + body;
      break;
    case 'X':
      body = Unsigned(mag, 16, true);
      if (sp.sharp) body = "0X" + body;
      break;
    case 'o':
      body = Unsigned(mag, 8, false);
      if (sp.sharp) body = "0" + body;
      break;
    case 'b':
      body = Unsigned(mag, 2, false);
      break;
    case 'c': {
      std::string s;
      // A negative number is no code point, so U+FFFD stands in for it.
      AppendRune(s, neg ? 0xFFFD : static_cast<char32_t>(mag));
      Pad(out, s, sp, false);
      return;
    }
    case 'q': {
      std::string s;
      AppendRune(s, neg ? 0xFFFD : static_cast<char32_t>(mag));
      std::string q = "'" + s + "'";
      Pad(out, q, sp, false);
      return;
    }
    case 'U': {
      std::string hex = Unsigned(mag, 16, true);
      while (hex.size() < 4) hex.insert(hex.begin(), '0');
      Pad(out, "U+" + hex, sp, false);
      return;
    }
    default:
      BadVerb(out, verb, sp, a);
      return;
  }
  // Precision is a minimum count of digits. The sign is added afterwards and does not count: 7
  // under "%+.3d" is "+007".
  if (sp.prec >= 0) {
    while (static_cast<int>(body.size()) < sp.prec) body.insert(body.begin(), '0');
  }
  if (neg) body.insert(body.begin(), '-');
  else if (sp.plus) body.insert(body.begin(), '+');
  else if (sp.space) body.insert(body.begin(), ' ');
  // An explicit precision switches zero fill off: 7 under "%08.3d" is "007" after five spaces.
  Pad(out, body, sp, sp.prec < 0);
}

void FormatFloat(std::string& out, char verb, const Spec& sp, double v, const FmtArg& a) {
  std::string body;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.prec < 0) {
        body = FormatDouble(v);
      } else {
        char buf[64];
        std::snprintf(buf, sizeof(buf), verb == 'G' ? "%.*G" : "%.*g", sp.prec, v);
        body = buf;
      }
      break;
    case 'f':
    case 'F':
      body = FormatFixed(v, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
    case 'E': {
      char buf[64];
      std::snprintf(buf, sizeof(buf), verb == 'E' ? "%.*E" : "%.*e", sp.prec < 0 ? 6 : sp.prec, v);
      body = buf;
      break;
    }
    default:
      BadVerb(out, verb, sp, a);
      return;
  }
  if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(body.begin(), '+');
  else if (sp.space && !body.empty() && body[0] != '-') body.insert(body.begin(), ' ');
  // Unlike integers, floats keep zero fill with a precision: a body of "-1.500" under "%08.3f"
  // becomes "-001.500".
  Pad(out, body, sp, true);
}

void FormatText(std::string& out, char verb, const Spec& sp, std::string_view s, const FmtArg& a) {
  switch (verb) {
    case 'v':
    case 's':
    case 'w': {
      if (sp.prec >= 0) {
        // Precision cuts to that many runes.
        std::size_t i = 0;
        int runes = 0;
        // Stepping by the decoded size keeps the cut off the middle of a character: "éab" under
        // "%.2s" keeps three bytes, "éa".
        while (i < s.size() && runes < sp.prec) {
          int size;
          DecodeRune(s, i, size);
          i += size;
          ++runes;
        }
        s = s.substr(0, i);
      }
      Pad(out, s, sp, false);
      return;
    }
    case 'q':
      Pad(out, Quote(s), sp, false);
      return;
    case 'x':
    case 'X': {
      std::string hex;
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // Hex works on bytes, two digits each, so "hi" gives "6869".
      for (unsigned char c : s) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xF]);
      }
      Pad(out, hex, sp, false);
      return;
    }
    default:
      BadVerb(out, verb, sp, a);
  }
}

void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  // Handled before the switch because %T prints the type name for every kind of argument.
  if (verb == 'T') {
    Pad(out, a.type_name, sp, false);
    return;
  }
  switch (a.kind) {
    case FmtArg::Kind::kBool:
      if (verb == 'v' || verb == 't' || verb == 's') Pad(out, a.b ? "true" : "false", sp, false);
      else BadVerb(out, verb, sp, a);
      return;
    case FmtArg::Kind::kInt: {
      bool neg = a.i < 0;
      // Negating the smallest integer directly would overflow. Adding 1 first avoids that, and the
      // 1 is put back in unsigned arithmetic: -5 goes to -4, 4, then 5.
      std::uint64_t mag = neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1 : static_cast<std::uint64_t>(a.i);
      FormatInteger(out, verb, sp, neg, mag, a);
      return;
    }
    case FmtArg::Kind::kUint:
      FormatInteger(out, verb, sp, false, a.u, a);
      return;
    case FmtArg::Kind::kDouble:
      FormatFloat(out, verb, sp, a.d, a);
      return;
    case FmtArg::Kind::kDuration:
      // %d prints the raw count; other verbs work on the formatted duration text.
      if (verb == 'd') {
        bool neg = a.i < 0;
        std::uint64_t mag = neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1 : static_cast<std::uint64_t>(a.i);
        FormatInteger(out, verb, sp, neg, mag, a);
        return;
      }
      FormatText(out, verb, sp, FormatDuration(Duration(a.i)), a);
      return;
    case FmtArg::Kind::kTime:
      FormatText(out, verb, sp, FormatTimeDefault(a.time), a);
      return;
    case FmtArg::Kind::kPointer:
      if (verb == 'p' || verb == 'v') {
        Pad(out, "0x" + Unsigned(reinterpret_cast<std::uintptr_t>(a.p), 16, false), sp, false);
      } else {
        BadVerb(out, verb, sp, a);
      }
      return;
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
    case FmtArg::Kind::kText:
      FormatText(out, verb, sp, a.str(), a);
      return;
    case FmtArg::Kind::kNil:
      if (verb == 'v') Pad(out, "<nil>", sp, false);
      else BadVerb(out, verb, sp, a);
      return;
  }
}

}  // namespace

std::string NaturalText(const FmtArg& a) {
  std::string out;
  FormatOne(out, 'v', Spec{}, a);
  return out;
}

// Arguments are consumed strictly in order. wrapped may be null; otherwise *wrapped must start as
// null, and it receives a borrowed pointer to the first %w error, valid only as long as that error
// lives.
std::string FormatImpl(std::string_view f, const FmtArg* args, std::size_t n,
                       const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // A leading 0 is a flag and not part of the width, so "%05d" means zero fill and width 5.
    // After '-' it has no effect.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Widths and precisions above a million are refused: they would overflow
    // an int or pad one value to gigabytes.
    constexpr int kMaxWidth = 1000000;
    // Keeps consuming digits after the limit is passed, so that the verb is still found, but stops
    // adding them, so n cannot overflow. With no digits it yields 0, which makes "%.f" a precision
    // of 0.
    auto number = [&](int& n) {
      n = 0;
      bool too_large = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (!too_large) n = n * 10 + (f[i] - '0');
        if (n > kMaxWidth) too_large = true;
        ++i;
      }
      if (too_large) n = -1;
      return !too_large;
    };
    bool bad_width = false, bad_prec = false;
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') bad_width = !number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      bad_prec = !number(sp.prec);
    }
    // The value is still printed, as if the refused number had not been given: 7 under "%2000000d"
    // reads "%!(BADWIDTH)7".
    if (bad_width) out += "%!(BADWIDTH)";
    if (bad_prec) out += "%!(BADPREC)";
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // A literal percent sign uses up no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only an error can be wrapped. A nil, or text reading "<nil>", goes on to normal formatting,
    // and anything else is reported as a bad verb. Later %w errors are printed but not recorded.
    if (verb == 'w') {
      if (a.kind == FmtArg::Kind::kError) {
        if (wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err;
      } else if (a.kind != FmtArg::Kind::kNil && (a.kind != FmtArg::Kind::kText || a.str() != "<nil>")) {
        BadVerb(out, 'w', sp, a);
        continue;
      }
    }
    FormatOne(out, verb, sp, a);
  }
  // Unused arguments are listed at the end with type and value, so a surplus int 2 adds "%!(EXTRA
  // int=2)" if its type name is "int".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name;
      out += '=';
      out += NaturalText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace internal
}  // namespace kestova::lib
