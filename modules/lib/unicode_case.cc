#include "lib/unicode_case.h"

#include <unicode/uchar.h>

#include "lib/text.h"

namespace kestova::lib {
namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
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

bool IsUpperRune(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER; }
bool IsLowerRune(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_LOWERCASE_LETTER; }

std::string ToUpperUnicode(std::string_view s) { return MapRunes(s, UpperRune); }
std::string ToLowerUnicode(std::string_view s) { return MapRunes(s, LowerRune); }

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
  return i == a.size() && j == b.size();
}

}  // namespace kestova::lib
