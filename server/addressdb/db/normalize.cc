/*
 * Brings address text to the normal forms used for searching, so that differently typed spellings
 * of an address meet in one string. Text is first made valid UTF-8, then folded to lower case
 * without diacritics, then its street-type abbreviations are expanded, and last its punctuation
 * and blanks are tidied. Cities go through an alias table after that, while numbers and postal
 * codes have lighter rules of their own. BuildSearchFull joins the pieces into one line. The
 * tables and patterns are built on first use and shared by later calls.
 */
#include "server/addressdb/db/normalize.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/diacritics.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressdb/db/patterns.h"

namespace kestova::addressdb {
namespace internal {

const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();  // never destroyed: used until the process ends
  return *patterns;
}

}  // namespace internal

namespace {

// The key replaces a word that equals one of the variants. Variants must be lower case, because
// StreetTypeOf relies on it to skip ASCII words.
struct StreetType {
  std::string_view key;
  std::vector<std::string_view> variants;
};

// The street types in the order they are looked at; "nám", "nám.", "nam" and
// "nam." stand under two keys, and the first ("namesti") wins.
const std::vector<StreetType>& StreetTypes() {
  static const auto* types = new std::vector<StreetType>{
      {"namesti", {"nám", "nám.", "nam", "nam.", "náměstí", "namesti"}},
      {"ulice", {"ul", "ul.", "ulice"}},
      {"trida", {"tř", "tř.", "tr", "tr.", "třída", "trida"}},
      {"nabrezi", {"nábř", "nábř.", "nabr", "nabr.", "nábřeží", "nabrezi"}},
      {"namestie", {"nám", "nám.", "nam", "nam.", "námestie", "namestie"}},
  };
  return *types;
}

// An alias has to equal the whole normalized city: "ova" becomes "ostrava", but "brno venkov"
// stays as it is.
struct CityAlias {
  std::string_view key;
  std::vector<std::string_view> aliases;
};

const std::vector<CityAlias>& CityAliases() {
  static const auto* aliases = new std::vector<CityAlias>{
      {"praha", {"ph", "prg", "praha"}},
      {"brno", {"brn", "brno"}},
      {"ostrava", {"ova", "ostrava"}},
      {"plzen", {"plz", "plzeň", "plzen"}},
      {"bratislava", {"ba", "blava", "bratislava"}},
      {"kosice", {"ke", "košice", "kosice"}},
  };
  return *aliases;
}

// Variant -> key, for words compared byte for byte.
const std::unordered_map<std::string_view, std::string_view>& ExactStreetTypes() {
  // The views in the map point at string literals, so they stay valid for the whole run.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const StreetType& t : StreetTypes())
      for (std::string_view v : t.variants) m->emplace(v, t.key);  // the first row keeps a shared variant
    return m;
  }();
  return *index;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Gives the key of a street type, or an empty view for another word. "ul." is found at once, "Ul"
// is ASCII and stays unmatched, and "NÁM" reaches the folding loop and gives "namesti".
std::string_view StreetTypeOf(std::string_view word) {
  const auto& exact = ExactStreetTypes();
  if (auto it = exact.find(word); it != exact.end()) return it->second;
  // Every variant is lower case, so a word of ASCII letters other than an
  // exact variant equals none of them; others go through case folding.
  if (IsAscii(word)) return {};
  // Rows are tried in table order, so a shared variant gets the same key here as in the map.
  for (const StreetType& t : StreetTypes())
    for (std::string_view v : t.variants)
      if (lib::EqualFoldUnicode(word, v)) return t.key;
  return {};
}

// Puts a blank only between two words, so skipped empty parts leave no stray blanks.
void AppendWord(std::string& out, std::string_view word) {
  if (word.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out.append(word);
}

// Folded text: lower case, then diacritics removed.
std::string Fold(std::string_view valid) { return lib::RemoveDiacritics(lib::ToLowerUnicode(valid)); }

std::string NormalizeValid(std::string_view valid) {
  if (valid.empty()) return {};
  // Expansion runs while the dots are still in place, which is why the variants include forms such
  // as "ul.". Punctuation then turns into blanks, and the last two steps clean those up.
  std::string s = expandAbbreviations(Fold(valid));
  const internal::Patterns& p = internal::GetPatterns();
  RE2::GlobalReplace(&s, p.punctuation, " ");
  RE2::GlobalReplace(&s, p.whitespace, " ");
  return std::string(lib::TrimSpace(s));
}

// "681/18", "681", "18" or "".
std::string NumberPart(std::string_view houseNumber, std::string_view orientationNum) {
  if (!houseNumber.empty() && !orientationNum.empty()) {
    std::string out(houseNumber);
    out.push_back('/');
    out.append(orientationNum);
    return out;
  }
  return std::string(!houseNumber.empty() ? houseNumber : orientationNum);
}

}  // namespace

std::string ValidText(std::string_view text) {
  return lib::IsValidUTF8(text) ? std::string(text) : lib::ToValidUTF8(text);
}

// Splits at Unicode blanks and joins with single ones, so spacing changes even where nothing is
// expanded: "  ul.  Dlouhá " gives "ulice Dlouhá". Letter case is kept in words that are not
// street types.
std::string expandAbbreviations(std::string_view text) {
  const std::string valid = ValidText(text);
  std::string out;
  out.reserve(valid.size());
  // npos means that no word is open, so a run of blanks closes a word just once.
  std::size_t word_start = std::string::npos;
  auto end_word = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    const std::string_view word(valid.data() + word_start, end - word_start);
    const std::string_view key = StreetTypeOf(word);
    AppendWord(out, key.empty() ? word : key);
    word_start = std::string::npos;
  };
  for (std::size_t i = 0; i < valid.size();) {
    int size = 0;
    const char32_t r = lib::DecodeRune(valid, i, size);
    if (lib::IsSpaceRune(r)) end_word(i);
    else if (word_start == std::string::npos) word_start = i;
    i += static_cast<std::size_t>(size);
  }
  // The last word has no blank after it to close it.
  end_word(valid.size());
  return out;
}

std::string NormalizeForSearch(std::string_view text) { return NormalizeValid(ValidText(text)); }

std::string NormalizeStreet(std::string_view text) { return NormalizeForSearch(text); }

std::string NormalizeCity(std::string_view text) {
  std::string n = NormalizeForSearch(text);
  for (const CityAlias& c : CityAliases())
    for (std::string_view alias : c.aliases)
      if (n == alias) return std::string(c.key);
  return n;
}

std::string NormalizePostalCode(std::string_view text) {
  const std::string valid = ValidText(text);
  std::string out;
  // Trimming takes the blanks at the ends, but inside only the plain space is dropped: "110 00"
  // gives "11000".
  for (char c : lib::TrimSpace(valid))
    if (c != ' ') out.push_back(c);
  return out;
}

// Never returns empty text: "0018" gives "18", "012A" gives "12A", and both "000" and "" give "0".
std::string CleanHouseNumber(std::string_view text) {
  const std::string valid = ValidText(text);
  std::string_view s = lib::TrimSpace(valid);
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s.empty() ? std::string("0") : std::string(s);
}

// For example "Vodičkova", "681", "18", "Praha", "110 00" gives "vodickova 681/18 praha 11000".
// Missing parts are left out.
std::string BuildSearchFull(std::string_view street, std::string_view houseNumber, std::string_view orientationNum,
                            std::string_view city, std::string_view postalCode) {
  std::string out;
  if (!street.empty()) AppendWord(out, NormalizeStreet(street));
  // The numbers skip the normalizing passes, so the "/" between them is not exposed to the
  // punctuation pattern.
  AppendWord(out, ValidText(NumberPart(houseNumber, orientationNum)));
  if (!city.empty()) AppendWord(out, NormalizeCity(city));
  if (!postalCode.empty()) {
    std::string pc = ValidText(postalCode);
    // A postal code of spaces alone becomes empty here, and AppendWord then adds nothing.
    std::erase(pc, ' ');
    AppendWord(out, pc);
  }
  return out;
}

}  // namespace kestova::addressdb
