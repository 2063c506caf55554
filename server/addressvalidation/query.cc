/*
 * Turns free-form address text into a one-line query and writes an address record back as one
 * line. NormalizeAddressQuery makes line ends into commas, drops house-number marks such as "č.p."
 * that stand before a number, then collapses the blanks and commas this leaves and trims the ends.
 * The marks come from a fixed table by country, with a general list under the empty key. The
 * functions keep no state besides that table, which is built once and not changed.
 */
#include "server/addressvalidation/query.h"

#include <cstddef>

namespace kestova::addressvalidation {
namespace {

// Replaces every occurrence of `from` by `to`, left to right, in one pass.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // Still 0 only when nothing matched, as each hit moves `pos` past a non-empty `from`; the text
  // is then left as it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Replaces `from` by `to` as long as the text holds it.
void CollapseAll(std::string& s, std::string_view from, std::string_view to) {
  while (s.find(from) != std::string::npos) ReplaceAll(s, from, to);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the mark found at `pos` (of `size` bytes) marks a number: it
// begins a word and a digit follows it after blanks.
bool MarksNumber(std::string_view s, std::size_t pos, std::size_t size) {
  // In "Wagnr. 5" the "nr." follows a letter and stays. The test is on bytes, so the last byte of
  // an accented letter counts as part of a word too.
  if (pos > 0 && !IsBlank(s[pos - 1]) && s[pos - 1] != ',') return false;
  std::size_t next = pos + size;
  while (next < s.size() && IsBlank(s[next])) ++next;
  return next < s.size() && IsDigit(s[next]);
}

void RemoveMark(std::string& s, std::string_view mark) {
  if (mark.empty()) return;
  for (std::size_t pos = s.find(mark); pos != std::string::npos; pos = s.find(mark, pos)) {
    if (MarksNumber(s, pos, mark.size())) {
      // A blank takes the mark's place so that its neighbours cannot run together: "Dlouhá č.p.
      // 12" becomes "Dlouhá", three blanks and "12". NormalizeAddressQuery collapses them later.
      s.replace(pos, mark.size(), " ");
      ++pos;
    } else {
      ++pos;
    }
  }
}

}  // namespace

// Marks are matched byte for byte, so each spelling and case needs its own entry. The transparent
// std::less<> lets callers search with a string_view.
const std::map<std::string, std::vector<std::string>, std::less<>>& HouseNumberAbbreviations() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"CZE", {"č. p.", "Č. P.", "č.p.", "Č.P.", "čp.", "ČP.", "čp ", "ČP ", "c.p.", "C.P."}},
      {"SVK", {"súp. č.", "súp.č.", "Súp. č.", "Súp.č.", "č.p.", "Č.P.", "čp.", "ČP.", "č.", "Č."}},
      {"POL", {"nr.", "Nr.", "NR.", "nr ", "Nr ", "NR "}},
      {"DEU", {"Hausnummer", "Hausnr.", "Nr.", "Nr", "nr.", "nr"}},
      {"AUT", {"Nr.", "Nr", "nr.", "nr"}},
      {"HUN", {"szám", "hsz.", "sz."}},
      {"GBR", {"No.", "No ", "no.", "no "}},
      {"IRL", {"No.", "No ", "no.", "no "}},
      {"NLD", {"nr.", "Nr.", "nr ", "Nr "}},
      {"FRA", {"n°", "N°", "n° ", "N° "}},
      {"ITA", {"n.", "N.", "nr.", "Nr."}},
      {"ESP", {"nº", "Nº", "núm.", "Núm.", "n.", "N."}},
      {"", {"č. p.", "Č. P.", "č.p.", "Č.P.", "čp.", "ČP.", "č.", "Č.", "nr.", "Nr.", "nr ", "Nr ", "No.", "No ",
            "n°", "N°"}},
  };
  return table;
}

std::string removeHouseNumberAbbreviations(std::string_view text, std::string_view country) {
  const auto& table = HouseNumberAbbreviations();
  // Dereferenced without a check, so the table must keep its entry for the empty key.
  const std::vector<std::string>& general = table.find(std::string_view())->second;
  auto own = table.find(country);
  // A new list on every call: the table's lists are never extended.
  std::vector<std::string_view> marks;
  // The country's own marks run first and the general ones after them: "CZE" has no plain "č.", so
  // "Dlouhá č. 12" is handled by the general list.
  for (const std::string& m : own != table.end() ? own->second : general) marks.emplace_back(m);
  if (!country.empty())
    for (const std::string& m : general) marks.emplace_back(m);

  std::string s(text);
  for (std::string_view mark : marks) RemoveMark(s, mark);
  return s;
}

std::string NormalizeAddressQuery(std::string_view query, std::string_view country) {
  if (query.empty()) return "";
  std::string s(query);
  // The pair goes first, so that one Windows line end gives one separator and not two.
  ReplaceAll(s, "\r\n", ", ");
  ReplaceAll(s, "\n", ", ");
  ReplaceAll(s, "\r", ", ");
  s = removeHouseNumberAbbreviations(s, country);
  // Blanks go before commas, because ", ," matches only with a single blank between.
  // "12\r\n\r\nPraha" is "12, , Praha" by now and ends as "12, Praha".
  CollapseAll(s, "  ", " ");
  CollapseAll(s, ", ,", ",");
  CollapseAll(s, ",,", ",");
  // A text of nothing but commas and blanks has no first character to keep and gives "".
  const std::size_t first = s.find_first_not_of(", ");
  if (first == std::string::npos) return "";
  const std::size_t last = s.find_last_not_of(", ");
  return s.substr(first, last - first + 1);
}

// Gives "Dlouhá 12, 11000 Praha, CZE" for a full record. Empty parts leave no stray comma, and a
// house number without a street or a postal code without a city is left out.
std::string formatAddress(const document::Address& a) {
  std::string out;
  auto part = [&](const std::string& p) {
    if (!out.empty()) out += ", ";
    out += p;
  };
  if (!a.Street.empty()) part(a.HouseNumber.empty() ? a.Street : a.Street + " " + a.HouseNumber);
  if (!a.City.empty()) part(a.PostalCode.empty() ? a.City : a.PostalCode + " " + a.City);
  if (!a.Country.empty()) part(a.Country);
  return out;
}

}  // namespace kestova::addressvalidation
