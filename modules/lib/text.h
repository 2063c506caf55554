// Text helpers shared by every module: UTF-8 checks, the quoted-text form,
// number texts and small string utilities.
//
//   lib::Quote("dev test")              -> "\"dev test\""
//   lib::FormatDouble(1e6)              -> "1e+06"   (natural/log form)
//   lib::FormatDoubleJSON(1e6)          -> "1000000" (JSON form)
//   lib::FormatList({"a", "b"})         -> "[a b]"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::lib {

// UTF-8 -----------------------------------------------------------------

bool IsValidUTF8(std::string_view s);
// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Decodes one code point at s[i]; on an invalid sequence returns U+FFFD with
// size 1. `size` receives the number of bytes consumed.
char32_t DecodeRune(std::string_view s, std::size_t i, int& size);
void AppendRune(std::string& out, char32_t r);
// The number of code points, each invalid byte counted as one (U+FFFD).
std::size_t RuneCount(std::string_view s);
// Printable by the quoting rules: letters, marks, numbers, punctuation,
// symbols and the ASCII blank.
bool IsPrintRune(char32_t r);

// Quoting -----------------------------------------------------------------

// A text in double quotes with backslash escapes (\a \b \f \n \r \t \v \\ \"),
// other non-printable characters as \x, \u or \U escapes.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Numbers -----------------------------------------------------------------

// Shortest text that reads back to the same double; exponent form (1e+06,
// 1e-05) from 1e6 upward and below 1e-4 in magnitude, as log attributes and
// the natural text form write doubles. NaN, +Inf, -Inf as such.
std::string FormatDouble(double v);
void AppendDouble(std::string& out, double v);
// Shortest form for JSON: exponent only below 1e-6 or from 1e21 in
// magnitude (1e-7, 1e+21). The caller rejects non-finite values.
void AppendDoubleJSON(std::string& out, double v);
std::string FormatDoubleJSON(double v);
// Fixed notation with `prec` decimals, correctly rounded (ties to even on
// exact binary halves).
std::string FormatFixed(double v, int prec);

// Strings -----------------------------------------------------------------

// "[a b]": elements joined by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

// &, <, >, " and ' as HTML character references.
std::string HTMLEscape(std::string_view s);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool IsSpaceRune(char32_t r);
// Trims leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace kestova::lib
