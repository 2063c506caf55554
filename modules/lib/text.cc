/*
 * Decodes and encodes UTF-8 by hand and builds quoted, numeric and list texts. DecodeRune is the
 * base: validation, counting, cleaning, quoting and trimming walk a string by the size it returns,
 * and the first four tell a bad byte by U+FFFD together with size 1. The two double formats take
 * their digits from ShortestDigits and differ in where they switch from fixed to exponent form,
 * while FormatFixed leaves the rounding to snprintf. No state is kept between calls.
 */
#include "lib/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kestova::lib {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;
}  // namespace

// Requires i <= s.size(), since n is unsigned and would wrap. The lead byte selects the length;
// the range of the second byte then rules out overlong forms, surrogates and values above
// U+10FFFF. Bytes C3 A9, for example, give (0x03 << 6) | 0x29 = 0xE9.
char32_t DecodeRune(std::string_view s, std::size_t i, int& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t n = s.size() - i;
  // The error returns below rely on this: a caller's loop moves one byte past bad input and cannot
  // stall.
  size = 1;
  if (n == 0) return kRuneError;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  // The bound is tested first, so a sequence cut off by the end of the string fails without a read
  // past it.
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kRuneError;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi || !cont(2)) return kRuneError;
    size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kRuneError;
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 needs at least 90 to reach 0x10000, the first value that takes four bytes; F4 8F is the
    // last block, ending at 0x10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return kRuneError;
    size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  // Stray continuation bytes 80 to BF end here, as do C0, C1 and F5 to FF.
  return kRuneError;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int size;
    char32_t r = DecodeRune(s, i, size);
    // A correctly encoded U+FFFD has size 3 and passes.
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    int size = 0;
    (void)DecodeRune(s, i, size);
    i += static_cast<std::size_t>(size);
  }
  return n;
}

// Encodes by magnitude into one to four bytes: 0x20AC gives E2 82 AC. Surrogates and values above
// 0x10FFFF are replaced first, so the bytes added are valid UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int size;
    char32_t r = DecodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// ASCII is settled without ICU. Categories not listed, such as controls, format characters,
// separators and unassigned code points, are not printable, so U+00A0 fails although the ASCII
// blank passes.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Tries bad bytes, then quote and backslash, printable characters, named escapes and last numeric
// ones. Quote and backslash must come before the printable test, which would copy them bare.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    int width = 1;
    if (c >= 0x80) r = DecodeRune(s, i, width);
    // A bad byte is written from c, since r no longer holds its value. ASCII never matches, as r
    // is then c itself.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      ++i;
      continue;
    }
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    // Here continue goes to the next character of s, while break leaves only the switch and
    // reaches the numeric escapes.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kLowerHex[(r >> 4) & 0xF]);
      out.push_back(kLowerHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// The shortest round-trip decimal digits of a finite, non-zero |v| and the
// exponent of the first digit (v = 0.d1d2... * 10^(exp+1)).
struct Digits {
  char d[32];
  int n = 0;
  int exp = 0;
};

// Splits the scientific text of to_chars into digits and exponent: -2.5e-07 gives digits 25, n 2
// and exp -7. The sign is dropped, so callers write it themselves.
Digits ShortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  while (p < end && *p != 'e') {
    if (*p != '.') out.d[out.n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int e = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(p[0] == '+' ? p + 1 : p, end, e);
  out.exp = e;
  return out;
}

void AppendSpecial(std::string& out, double v) {
  // NaN is tested first because it compares false with 0 and would otherwise come out as -Inf.
  if (std::isnan(v)) out += "NaN";
  else out += v > 0 ? "+Inf" : "-Inf";
}

void AppendExp(std::string& out, const Digits& dg) {
  out.push_back(dg.d[0]);
  if (dg.n > 1) {
    out.push_back('.');
    out.append(dg.d + 1, dg.n - 1);
  }
  out.push_back('e');
  int e = dg.exp;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (e < 10) out.push_back('0');
  char eb[8];
  auto r = std::to_chars(eb, eb + sizeof(eb), e);
  out.append(eb, r.ptr);
}

// Places the point after dp digits. Digit 1 with exp -4 has dp -3 and gives 0.0001; digits 15 with
// exp 0 give 1.5; digit 1 with exp 20 gives a 1 and twenty zeros.
void AppendFixedDigits(std::string& out, const Digits& dg) {
  int dp = dg.exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(dg.d, dg.n);
  } else if (dp >= dg.n) {
    out.append(dg.d, dg.n);
    out.append(static_cast<std::size_t>(dp - dg.n), '0');
  } else {
    out.append(dg.d, dp);
    out.push_back('.');
    out.append(dg.d + dp, dg.n - dp);
  }
}

}  // namespace

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    AppendSpecial(out, v);
    return;
  }
  // signbit also sees the sign of negative zero, so -0.0 comes out as -0, which a v < 0 test would
  // miss.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  Digits dg = ShortestDigits(v);
  // Decided by the decimal exponent: 999999 has exp 5 and stays fixed, 1e6 has exp 6 and becomes
  // 1e+06.
  if (dg.exp < -4 || dg.exp >= 6) AppendExp(out, dg);
  else AppendFixedDigits(out, dg);
}

std::string FormatDouble(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

void AppendDoubleJSON(std::string& out, double v) {
  if (!std::isfinite(v)) {
    AppendSpecial(out, v);
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  double a = std::fabs(v);
  Digits dg = ShortestDigits(v);
  if (a < 1e-6 || a >= 1e21) {
    // As the exponent form, but without the leading zero of a one-digit
    // negative exponent (1e-7, not 1e-07).
    out.push_back(dg.d[0]);
    if (dg.n > 1) {
      out.push_back('.');
      out.append(dg.d + 1, dg.n - 1);
    }
    out.push_back('e');
    int e = dg.exp;
    if (e < 0) {
      out.push_back('-');
      e = -e;
    } else {
      out.push_back('+');
      if (e < 10) out.push_back('0');
    }
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof(eb), e);
    out.append(eb, r.ptr);
  } else {
    AppendFixedDigits(out, dg);
  }
}

std::string FormatDoubleJSON(double v) {
  std::string s;
  AppendDoubleJSON(s, v);
  return s;
}

// Formats into a stack buffer and repeats the call only when the text does not fit, as with a prec
// of 600.
std::string FormatFixed(double v, int prec) {
  if (!std::isfinite(v)) {
    std::string s;
    AppendSpecial(s, v);
    return s;
  }
  char buf[512];
  int n = std::snprintf(buf, sizeof(buf), "%.*f", prec, v);
  if (n < 0) return std::string();
  // n leaves out the terminating null, so a text of exactly 512 characters does not fit.
  if (static_cast<std::size_t>(n) < sizeof(buf)) return std::string(buf, n);
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", prec, v);
  big.resize(n);
  return big;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0;
}

// Returns a view into s, valid only as long as the text behind it. Bad bytes decode to U+FFFD,
// which is not white space, and so stop the trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    int size;
    char32_t r = DecodeRune(s, start, size);
    if (!IsSpaceRune(r)) break;
    start += size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    int size;
    char32_t r = DecodeRune(s, k, size);
    // For an a followed by a stray byte 80, k lands on the a, whose size of 1 does not reach end.
    if (k + size != end) {  // not a clean rune boundary: stop here
      break;
    }
    if (!IsSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Keeps empty pieces: n separators give n + 1 items, and an empty s gives one empty item. An empty
// sep instead yields one item per byte, and none for an empty s.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test guards the subtraction, which would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An ampersand that already begins a reference is escaped again, so a text should pass through
// here just once.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestova::lib
