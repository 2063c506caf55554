#include "server/transactions/mrz.h"

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/platform/config/group.h"

namespace kestova::server {
namespace {

constexpr std::string_view kTrimSet = " \t\r\n";

std::string_view TrimLine(std::string_view s) {
  std::size_t b = s.find_first_not_of(kTrimSet);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kTrimSet);
  return s.substr(b, e - b + 1);
}

// The field's characters without the filler "<".
std::string StripFillers(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field)
    if (c != '<') out.push_back(c);
  return out;
}

std::string FillersToBlanks(std::string_view piece) {
  std::string out(piece);
  for (char& c : out)
    if (c == '<') c = ' ';
  return out;
}

// Surname and given names: the first two pieces of the field split at
// every "<<"; with fewer than two pieces neither is written.
void ParseNames(document::PersonalData& pd, std::string_view field) {
  std::size_t first = field.find("<<");
  if (first == std::string_view::npos) return;
  std::string_view surname = field.substr(0, first);
  std::string_view rest = field.substr(first + 2);
  std::string_view given = rest.substr(0, rest.find("<<"));
  pd.Surname = FillersToBlanks(surname);
  pd.GivenNames = FillersToBlanks(given);
}

void ParseSex(document::PersonalData& pd, char c) {
  if (c == 'M' || c == 'F') pd.Sex.assign(1, c);
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "ID" for the identity-card codes I, ID and AC; other codes keep the type.
void ParseCardType(document::DocumentDetails& dd, std::string_view line1) {
  std::string_view code = lib::TrimSpace(line1.substr(0, 2));
  if (code == "I" || code == "ID" || code == "AC") dd.DocumentType = "ID";
}

void FormatNames(document::Document& doc, const MRZParseOptions& opts) {
  if (opts.group == nullptr || !opts.group->datasourceMrz.heuristicNameFormatting || !opts.format_name) return;
  document::PersonalData& pd = doc.PersonalData;
  pd.Surname = opts.format_name(pd.Surname, pd.Nationality);
  pd.GivenNames = opts.format_name(pd.GivenNames, pd.Nationality);
}

}  // namespace

std::string parseMRZDate(std::string_view yymmdd, bool isBirthDate, int currentYear) {
  if (yymmdd.size() != 6) return {};
  char d[6];
  for (int i = 0; i < 6; ++i) {
    char c = yymmdd[i];
    d[i] = (c >= '0' && c <= '9') ? c : '0';
  }
  const int yy = (d[0] - '0') * 10 + (d[1] - '0');
  const int r = currentYear % 100;
  int year = currentYear - r + yy;
  if (isBirthDate) {
    if (yy > r) year -= 100;
  } else if (yy < r - 5 && yy > 50) {
    year -= 100;
  }
  std::string out = lib::Sprintf("%04d", year);
  out.reserve(10);
  out.push_back('-');
  out.append(d + 2, 2);
  out.push_back('-');
  out.append(d + 4, 2);
  return out;
}

void parseMRZ_TD3(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts) {
  std::string_view l1 = lines[0], l2 = lines[1];
  document::PersonalData& pd = doc.PersonalData;
  document::DocumentDetails& dd = doc.DocumentDetails;
  if (l1[0] == 'P') dd.DocumentType = "PASSPORT";
  dd.IssuingCountry = StripFillers(l1.substr(2, 3));
  ParseNames(pd, l1.substr(5, 39));
  dd.DocumentNumber = StripFillers(l2.substr(0, 9));
  pd.Nationality = StripFillers(l2.substr(10, 3));
  pd.DateOfBirth = parseMRZDate(l2.substr(13, 6), true, opts.current_year);
  ParseSex(pd, l2[20]);
  dd.DateOfExpiry = parseMRZDate(l2.substr(21, 6), false, opts.current_year);
  if (std::string pn = StripFillers(l2.substr(28, 14)); !pn.empty()) pd.PersonalNumber = std::move(pn);
  FormatNames(doc, opts);
}

void parseMRZ_TD2(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts) {
  std::string_view l1 = lines[0], l2 = lines[1];
  document::PersonalData& pd = doc.PersonalData;
  document::DocumentDetails& dd = doc.DocumentDetails;
  ParseCardType(dd, l1);
  dd.IssuingCountry = StripFillers(l1.substr(2, 3));
  ParseNames(pd, l1.substr(5, 31));
  dd.DocumentNumber = StripFillers(l2.substr(0, 9));
  pd.Nationality = StripFillers(l2.substr(10, 3));
  pd.DateOfBirth = parseMRZDate(l2.substr(13, 6), true, opts.current_year);
  ParseSex(pd, l2[20]);
  dd.DateOfExpiry = parseMRZDate(l2.substr(21, 6), false, opts.current_year);
  if (std::string pn = StripFillers(l2.substr(28, 7)); !pn.empty()) pd.PersonalNumber = std::move(pn);
  FormatNames(doc, opts);
}

void parseMRZ_TD1(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts) {
  std::string_view l1 = lines[0], l2 = lines[1], l3 = lines[2];
  document::PersonalData& pd = doc.PersonalData;
  document::DocumentDetails& dd = doc.DocumentDetails;
  ParseCardType(dd, l1);
  dd.IssuingCountry = StripFillers(l1.substr(2, 3));
  dd.DocumentNumber = StripFillers(l1.substr(5, 9));
  // Only a national number of digits counts; the optional data of many
  // cards holds other references.
  if (std::string pn = StripFillers(l1.substr(15, 15)); pn.size() > 8 && AllDigits(pn))
    pd.PersonalNumber = std::move(pn);
  pd.DateOfBirth = parseMRZDate(l2.substr(0, 6), true, opts.current_year);
  ParseSex(pd, l2[7]);
  dd.DateOfExpiry = parseMRZDate(l2.substr(8, 6), false, opts.current_year);
  pd.Nationality = StripFillers(l2.substr(15, 3));
  ParseNames(pd, l3.substr(0, 30));
  FormatNames(doc, opts);
}

lib::Status parseMRZ(document::Document& doc, const std::vector<std::string>& lines,
                     const MRZParseOptions& opts) {
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (const std::string& line : lines) trimmed.push_back(TrimLine(line));
  const std::size_t n = trimmed.size();
  if (n < 2) return lib::Errorf("insufficient MRZ lines: %d", n);
  if (n == 2) {
    if (trimmed[0].size() == 44 && trimmed[1].size() == 44) {
      parseMRZ_TD3(doc, trimmed, opts);
      return {};
    }
    if (trimmed[0].size() == 36 && trimmed[1].size() == 36) {
      parseMRZ_TD2(doc, trimmed, opts);
      return {};
    }
  } else if (n == 3 && trimmed[1].size() == 30 && trimmed[2].size() == 30 && trimmed[0].size() >= 30) {
    // Some readers deliver the first line of a card with trailing noise.
    trimmed[0] = trimmed[0].substr(0, 30);
    parseMRZ_TD1(doc, trimmed, opts);
    return {};
  }
  return lib::Error("unsupported MRZ format");
}

}  // namespace kestova::server
