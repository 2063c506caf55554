/*
 * Turns one line of address text into fields by cutting it into pieces and letting each piece give
 * up what it holds. ParseAddress drives the steps: splitByDelimiters makes the pieces, then each
 * loses a postal code, then a house number, and isLikelyCity decides where the remaining text
 * goes. The order matters, because the house-number pattern takes digits at the end of a piece and
 * would swallow a postal code standing there. The steps share the compiled patterns and return
 * strings of their own, so no result points into the input.
 */
#include "server/addressdb/db/parse.h"

#include <algorithm>
#include <array>

#include "lib/diacritics.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/patterns.h"

namespace kestova::addressdb {
namespace {

// Compared with folded, lower-cased text, so the entries with diacritics
// never match, except "wrocław" (ł has no decomposition).
constexpr std::string_view kCityWords[] = {
    "praha",   "brno",    "ostrava", "plzen",   "plzeň",   "liberec", "olomouc", "ceske budejovice",
    "bratislava", "kosice", "košice", "zilina", "žilina",  "presov",  "prešov",  "wien",
    "vienna",  "graz",    "salzburg", "innsbruck", "linz",  "warszawa", "warsaw", "krakow",
    "kraków",  "wroclaw", "wrocław", "poznan",  "poznań",  "berlin",  "munich",  "münchen",
    "hamburg", "frankfurt", "köln",  "cologne", "zurich",  "zürich",  "basel",   "bern",
    "geneve",  "genève",  "geneva",
};
// Pins the size of the table, so adding or removing a word means changing this number too.
static_assert(std::size(kCityWords) == 43);

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// The leftmost match of `re` in `text`, or false.
bool Find(const RE2& re, std::string_view text, re2::StringPiece* groups, int n) {
  // The groups point into `text` itself. Callers rely on that when they subtract text.data() from
  // a group's data() to get an offset.
  return re.Match(Piece(text), 0, text.size(), RE2::UNANCHORED, groups, n);
}

std::string Trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

}  // namespace

const lib::RecordInfo& ParsedAddress::Describe() {
  using Self = ParsedAddress;
  // Built on the first call and shared afterwards. The kOmitEmpty fields vanish from the JSON when
  // empty, while raw and confidence are written even for an empty address.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ParsedAddress")
                                          .KESTOVA_FIELD(Street, "street", kOmitEmpty)
                                          .KESTOVA_FIELD(HouseNumber, "houseNumber", kOmitEmpty)
                                          .KESTOVA_FIELD(OrientationNum, "orientationNum", kOmitEmpty)
                                          .KESTOVA_FIELD(City, "city", kOmitEmpty)
                                          .KESTOVA_FIELD(PostalCode, "postalCode", kOmitEmpty)
                                          .KESTOVA_FIELD(District, "district", kOmitEmpty)
                                          .KESTOVA_FIELD(Region, "region", kOmitEmpty)
                                          .KESTOVA_FIELD(Country, "country", kOmitEmpty)
                                          .KESTOVA_FIELD(Raw, "raw", kAlways)
                                          .KESTOVA_FIELD(Confidence, "confidence", kAlways)
                                          .Build();
  return info;
}

// OrientationNum, District, Region, Country and Raw do not count, so an address with nothing but a
// district is still empty.
bool ParsedAddress::IsEmpty() const {
  return Street.empty() && City.empty() && PostalCode.empty() && HouseNumber.empty();
}

// An orientation number alone is enough, unlike in ParseAddress, where the bonus for a street with
// a number asks for HouseNumber.
bool ParsedAddress::HasStreetAndNumber() const {
  return !Street.empty() && (!HouseNumber.empty() || !OrientationNum.empty());
}

std::string ParsedAddress::ToSearchQuery() const {
  // The search_full form of the parts, the postal code trimmed first.
  return BuildSearchFull(Street, HouseNumber, OrientationNum, City, NormalizePostalCode(PostalCode));
}

std::vector<std::string> ParsedAddress::GetNumberVariants() const {
  std::vector<std::string> out;
  if (!HouseNumber.empty()) out.push_back(HouseNumber);
  if (!OrientationNum.empty()) {
    out.push_back(OrientationNum);
    if (!HouseNumber.empty()) out.push_back(HouseNumber + "/" + OrientationNum);
  }
  return out;
}

std::vector<std::string> splitByDelimiters(std::string_view text) {
  const RE2& delimiter = internal::GetPatterns().delimiter;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  re2::StringPiece m;
  // The whole text is passed with a moving start, so offsets stay relative to its beginning. For
  // "," the match at 0 gives "" and moves start to 1, which equals the size; the next search finds
  // nothing and the loop ends.
  while (start <= text.size() && delimiter.Match(Piece(text), start, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    pieces.emplace_back(text.substr(start, at - start));
    start = at + m.size();
  }
  // The text after the last delimiter is a piece too, even when empty, so one delimiter already
  // makes two pieces. A single piece therefore means that there was no delimiter.
  pieces.emplace_back(text.substr(std::min(start, text.size())));
  if (pieces.size() >= 2) return pieces;
  return intelligentSplit(text);
}

std::vector<std::string> intelligentSplit(std::string_view text) {
  // The order of the patterns counts before the position in the text. In "1234 AB Amsterdam" the
  // plain four-digit pattern comes before the one with two letters, so the cut falls after "1234".
  for (const RE2& re : internal::GetPatterns().postal_codes) {
    re2::StringPiece m;
    if (!Find(re, text, &m, 1)) continue;
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    std::vector<std::string> parts;
    if (std::string before = Trimmed(text.substr(0, at)); !before.empty()) parts.push_back(std::move(before));
    parts.emplace_back(View(m));
    if (std::string after = Trimmed(text.substr(at + m.size())); !after.empty()) parts.push_back(std::move(after));
    return parts;
  }
  return {std::string(text)};
}

std::string extractPostalCode(std::string_view part) {
  for (const RE2& re : internal::GetPatterns().postal_codes) {
    re2::StringPiece m;
    if (!Find(re, part, &m, 1)) continue;
    // Blanks and hyphens are not counted: "110 00" has 5 characters and passes. "CZ11000" matches
    // the pattern with leading letters but has 7, so the search goes on to the later patterns and
    // ends with "".
    const auto kept = std::count_if(m.begin(), m.end(), [](char c) { return c != ' ' && c != '-'; });
    if (kept >= 4 && kept <= 6) return std::string(View(m));
  }
  return {};
}

std::string removePostalCode(std::string_view part, std::string_view pc) {
  std::string s(part);
  // ParseAddress passes `pc` exactly as extractPostalCode found it, so the search succeeds there.
  // A second copy of the code stays in the text, and a `pc` that does not occur leaves the part
  // merely trimmed.
  if (std::size_t at = s.find(pc); at != std::string::npos) s.erase(at, pc.size());
  return Trimmed(s);
}

// The pattern is anchored at the end of the part, so "12 Hlavní" has no number. A "č.p." before
// the digits belongs to the match and leaves `rest` together with them.
HouseNumberMatch extractHouseNumber(std::string_view part) {
  std::array<re2::StringPiece, 5> g;
  if (!Find(internal::GetPatterns().house_number, part, g.data(), static_cast<int>(g.size())))
    return {.rest = std::string(part)};
  HouseNumberMatch out;
  out.number = std::string(View(g[1])) + lib::AsciiUpper(View(g[2]));
  // A group that took no part in the match has null data, which here means that there was no
  // "/number". "681 a / 18 b" gives "681A" and "18B"; "12a" gives "12A" and no orientation.
  if (g[3].data() != nullptr) out.orientation = std::string(View(g[3])) + lib::AsciiUpper(View(g[4]));
  const std::size_t at = static_cast<std::size_t>(g[0].data() - part.data());
  std::string rest(part.substr(0, at));
  rest.append(part.substr(at + g[0].size()));
  out.rest = Trimmed(rest);
  return out;
}

bool isLikelyCity(std::string_view part) {
  const std::string folded = lib::ToLowerUnicode(lib::RemoveDiacritics(part));
  // The words are looked for anywhere inside the text, so "Bernolákova" counts as a city because
  // of "bern".
  for (std::string_view word : kCityWords)
    if (folded.find(word) != std::string::npos) return true;
  // Letters followed by digits, such as "Trnava 2", look like a city district. This sees the
  // unfolded part, which is why the pattern lists accented letters.
  if (RE2::FullMatch(Piece(part), internal::GetPatterns().city_like)) return true;
  return part.find('-') != std::string_view::npos;
}

ParsedAddress ParseAddress(std::string_view input) {
  ParsedAddress out;
  if (input.empty()) return out;
  const std::string text = ValidText(input);
  out.Raw = text;
  out.Confidence = 0.5;
  for (const std::string& piece : splitByDelimiters(lib::TrimSpace(text))) {
    std::string part = Trimmed(piece);
    if (part.empty()) continue;
    // The first postal code found wins; a later one stays in its piece as ordinary text.
    if (out.PostalCode.empty()) {
      if (std::string pc = extractPostalCode(part); !pc.empty()) {
        // The code must be cut out before the next line moves `pc` away.
        part = removePostalCode(part, pc);
        out.PostalCode = std::move(pc);
        out.Confidence += 0.1;
      }
    }
    // Once a number is set, later pieces keep theirs. That is how "Praha 1" survives whole after
    // "Vodičkova 681/18", whereas in "Praha 1, Vodičkova 681/18" the 1 becomes the house number.
    if (out.HouseNumber.empty()) {
      HouseNumberMatch hn = extractHouseNumber(part);
      if (!hn.number.empty()) {
        out.HouseNumber = std::move(hn.number);
        out.OrientationNum = std::move(hn.orientation);
        part = std::move(hn.rest);
        out.Confidence += 0.1;
      }
    }
    if (part.empty()) continue;
    std::string* slot = nullptr;
    // City-like text fills City, then District; other text fills Street, then City. With both of
    // its slots taken a piece is dropped, so "a, b, c, d" keeps "a" as street and "b" as city.
    if (isLikelyCity(part)) slot = out.City.empty() ? &out.City : out.District.empty() ? &out.District : nullptr;
    else slot = out.Street.empty() ? &out.Street : out.City.empty() ? &out.City : nullptr;
    if (slot != nullptr) *slot = std::move(part);
  }
  // Street and city are scored after the loop, from the final fields, so each counts once however
  // many pieces there were.
  if (!out.Street.empty()) out.Confidence += 0.1;
  if (!out.City.empty()) out.Confidence += 0.1;
  if (!out.HouseNumber.empty() && !out.Street.empty()) out.Confidence += 0.1;
  if (out.Confidence > 1.0) out.Confidence = 1.0;
  return out;
}

}  // namespace kestova::addressdb
