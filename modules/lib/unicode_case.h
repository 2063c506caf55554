// Unicode case rules applied code point by code point, with the simple
// (one-to-one) mappings: upper- and lower-casing, comparison under simple
// case folding, and the tests for the general categories Lu and Ll. Invalid
// UTF-8 bytes count as U+FFFD.
//
//   lib::ToUpperUnicode("šťastný")          -> "ŠŤASTNÝ"
//   lib::ToLowerUnicode("ÚSTÍ")             -> "ústí"
//   lib::EqualFoldUnicode("Žilina", "ŽILINA") -> true
//   lib::IsUpperRune(U'Ǆ')                  -> false (title case is neither)
//   lib::ToTitleUnicode("ANNA-MARIE NOVÁKOVÁ") -> "Anna-Marie Nováková"
#pragma once

#include <string>
#include <string_view>

namespace kestova::lib {

char32_t UpperRune(char32_t r);
char32_t LowerRune(char32_t r);
// General category Lu, respectively Ll.
bool IsUpperRune(char32_t r);
bool IsLowerRune(char32_t r);

std::string ToUpperUnicode(std::string_view s);
std::string ToLowerUnicode(std::string_view s);
// Language-neutral title casing: the words are those between the Unicode
// word boundaries (ICU's root word break rules); in each word the first code
// point that is a letter, number, symbol or private-use character is mapped
// to title case, every other code point to lower case.
std::string ToTitleUnicode(std::string_view s);
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace kestova::lib
