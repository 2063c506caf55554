// Latin forms of the names on the sanctions list, which names many persons
// in Cyrillic, Arabic, Chinese or Korean script. Pure functions: text in,
// text out, usable from any thread.
//
//   TransliterateToLatin("Иван Петров")  -> "Ivan Petrov"
//   TransliterateToLatin("Müller 2")     -> "Muller 2"
//   TransliterateToLatin("北京")          -> "Bei Jing"
//   FindLatinNameInAliases(entity.NameAliases.value(), 0)  -> a Latin sibling's whole name, or ""
//
// Cyrillic, Arabic and Hangul go through the fixed tables below alone (a
// letter they lack is dropped); ICU gives the canonical decomposition, the
// character classes and the readings of Chinese characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/checks/sanctions/records.h"

namespace kestova::server::sanctions {

// A-Z, a-z and U+00C0..U+024F (the signs × and ÷ included).
bool isLatinChar(char32_t r);
// A code point of the CJK unified ideographs, extension A or extension B.
bool isChineseChar(char32_t r);
bool containsChinese(std::string_view s);

// The text itself when it holds only white space, punctuation and Latin
// characters; else its ASCII letters, digits, punctuation and spaces after
// canonical decomposition (accents fall away); when that leaves nothing,
// basicTransliterate of the text. Runs of white space become one space
// except in a text returned unchanged.
std::string TransliterateToLatin(std::string_view s);

// Chinese text through transliterateChinese; else character by character
// through the Cyrillic, Arabic and Hangul tables, Latin letters, white
// space, punctuation and digits copied, everything else dropped.
std::string basicTransliterate(std::string_view s);

// One capitalised toneless pinyin syllable per Chinese character (its most
// common reading), every other character a syllable of its own, joined by
// single spaces; white-space syllables are left out.
std::string transliterateChinese(std::string_view s);

// A Latin whole name for the alias at `index`: its own when it is Latin
// already, else the first Latin sibling in English or Latin ("en", "eng",
// "lat"), else the first Latin sibling; "" with fewer than two aliases or
// none Latin.
std::string FindLatinNameInAliases(const std::vector<XMLNameAlias>& aliases, std::size_t index);

}  // namespace kestova::server::sanctions
