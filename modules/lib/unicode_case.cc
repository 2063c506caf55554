/*
 * Changes and compares the case of UTF-8 text by decoding one code point at a time, mapping it
 * through ICU and encoding it again. Upper and lower casing share one loop; title casing first
 * gets word offsets from ICU's break iterator and then maps each word. Every loop advances by the
 * size DecodeRune reports, so that size must be at least 1 for the loops to end.
 */
#include "lib/unicode_case.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/text.h"

namespace kestova::lib {
namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first estimate: an invalid byte grows from one byte to the three of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int size = 0;
    char32_t r = DecodeRune(s, i, size);
    AppendRune(out, map(r));
    i += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace

char32_t UpperRune(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }
char32_t LowerRune(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

// Tests the exact category, not the wider Uppercase property, so the Roman numeral U+2160, a
// letter number, gives false.
bool IsUpperRune(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER; }
bool IsLowerRune(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_LOWERCASE_LETTER; }

std::string ToUpperUnicode(std::string_view s) { return MapRunes(s, UpperRune); }
std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, LowerRune); }

namespace {

// Where ICU starts the title case of a word: the first letter, number,
// symbol or private-use character; a modifier letter only when it is cased.
bool StartsTitle(char32_t r) {
  const auto c = static_cast<UChar32>(r);
  const std::uint32_t mask = U_GET_GC_MASK(c);
  // Must come before the general test, because U_GC_L_MASK includes modifier letters and would
  // accept the uncased ones too.
  if ((mask & U_GC_LM_MASK) != 0) return u_hasBinaryProperty(c, UCHAR_CASED) != 0;
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_S_MASK | U_GC_CO_MASK)) != 0;
}

// The UTF-8 offsets at which words begin, ascending, 0 and s.size() included.
std::vector<std::size_t> WordBoundaries(std::string_view s) {
  // The iterator's first next() returns the end of the first word, so offset 0 is put in by hand.
  std::vector<std::size_t> out{0};
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
  // Without an iterator the whole text counts as one word.
  if (U_FAILURE(err) || words == nullptr) {
    out.push_back(s.size());
    return out;
  }
  // The iterator refers to this string without owning it, so text must outlive words and stay
  // unchanged.
  words->setText(text);
  // The UTF-16 offsets map back to UTF-8 by walking both in step: fromUTF8
  // turns each invalid byte into one U+FFFD, as DecodeRune does.
  std::size_t byte = 0;
  std::int32_t unit = 0;
  for (std::int32_t b = words->next(); b != icu::BreakIterator::DONE; b = words->next()) {
    // For "š b" the UTF-16 boundaries 1, 2, 3 become the byte offsets 2, 3, 4. A code point above
    // U+FFFF counts as two units.
    while (unit < b && byte < s.size()) {
      int size = 0;
      const char32_t r = DecodeRune(s, byte, size);
      byte += static_cast<std::size_t>(size);
      unit += r > 0xFFFF ? 2 : 1;
    }
    if (byte > out.back()) out.push_back(byte);
  }
  // The caller copies only what lies between boundaries, so the list has to reach the end or the
  // tail would be lost.
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

}  // namespace

std::string ToTitleUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::vector<std::size_t> bounds = WordBoundaries(s);
  for (std::size_t w = 0; w + 1 < bounds.size(); ++w) {
    bool titled = false;
    for (std::size_t i = bounds[w]; i < bounds[w + 1];) {
      int size = 0;
      const char32_t r = DecodeRune(s, i, size);
      i += static_cast<std::size_t>(size);
      // Characters that cannot start a title, such as an opening quote, leave the flag unset; a
      // digit sets it, so "1ST" becomes "1st".
      if (!titled && StartsTitle(r)) {
        titled = true;
        AppendRune(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(r))));
      } else {
        AppendRune(out, LowerRune(r));
      }
    }
  }
  return out;
}

// Each text has its own index because matching code points may differ in length: the Kelvin sign
// takes three bytes and folds to the one-byte k.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int na = 0, nb = 0;
    char32_t ra = DecodeRune(a, i, na);
    char32_t rb = DecodeRune(b, j, nb);
    i += static_cast<std::size_t>(na);
    j += static_cast<std::size_t>(nb);
    if (ra == rb) continue;
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both texts must be used up, so "desk" and "desk1" differ although their common part matches.
  return i == a.size() && j == b.size();
}

}  // namespace kestova::lib
