/*
 * Both functions walk UTF-8 one code point at a time, so equal names may differ in byte length:
 * the three-byte Kelvin sign U+212A folds to the one-byte "k".
 */
#include "server/devicelink/unicode_case.h"

#include <unicode/uchar.h>

#include "lib/text.h"

namespace kestova::server::devicelink_internal {

std::string ToUpperUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int size = 0;
    char32_t r = lib::DecodeRune(s, i, size);
    lib::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
    i += static_cast<std::size_t>(size);
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int na = 0, nb = 0;
    char32_t ra = lib::DecodeRune(a, i, na);
    char32_t rb = lib::DecodeRune(b, j, nb);
    i += static_cast<std::size_t>(na);
    j += static_cast<std::size_t>(nb);
    if (ra == rb) continue;
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both strings must be used up: "pc1" against "pc10" leaves the loop with i at 3 of 3 but j at 3
  // of 4, so a mere prefix is not equal.
  return i == a.size() && j == b.size();
}

}  // namespace kestova::server::devicelink_internal
