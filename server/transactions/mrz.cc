/*
 * Turns the text lines of a machine-readable zone into document members by way of constant tables.
 * parseMRZ trims the lines into views, takes the first layout whose line count and widths fit, and
 * passes its index to ReadLayout, which cuts out each field and has ReadField convert it. The
 * field tables, kLayouts and the member lists from Members() are joined by position alone, so
 * their orders must agree. Name formatting comes last, when surname, given names and nationality
 * have been read. A layout failure is reported before anything is written to the document.
 */
#include "server/transactions/mrz.h"

#include <iterator>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/platform/config/group.h"
#include "server/transactions/document_member.h"

namespace kestova::server {
namespace {

constexpr std::string_view kTrimSet = " \t\r\n";

// The result is a view into the caller's string, which must outlive it. A line of nothing but
// trimmed characters gives an empty view, which still counts as a line in parseMRZ.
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
void ReadName(std::string& out, std::string_view field, bool given) {
  std::size_t first = field.find("<<");
  if (first == std::string_view::npos) return;
  if (!given) {
    out = FillersToBlanks(field.substr(0, first));
    return;
  }
  std::string_view rest = field.substr(first + 2);
  // For "ERIKSSON<<ANNA<MARIA<<<<" the rest is "ANNA<MARIA<<<<" and the result "ANNA MARIA".
  // Without a second "<<" find gives npos and substr keeps the whole rest, so a single trailing
  // filler then stays as a blank.
  out = FillersToBlanks(rest.substr(0, rest.find("<<")));
}

// True for an empty view as well; the caller's length test is what rejects that case.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// `chars` must not be empty, since two cases look at chars[0]; the tables give each field a length
// of at least 1. Where a case writes nothing, `out` keeps the value it had before the call.
void ReadField(std::string& out, std::string_view chars, MRZRead read, int currentYear) {
  switch (read) {
    case MRZRead::kPassportCode:
      if (chars[0] == 'P') out = "PASSPORT";
      return;
    case MRZRead::kCardCode:
      // A one-letter code is printed with a filler: "I<".
      if (std::string code = StripFillers(lib::TrimSpace(chars)); code == "I" || code == "ID" || code == "AC")
        out = "ID";
      return;
    case MRZRead::kCode:
      out = StripFillers(chars);
      return;
    case MRZRead::kSurname:
    case MRZRead::kGivenNames:
      ReadName(out, chars, read == MRZRead::kGivenNames);
      return;
    case MRZRead::kDateOfBirth:
    case MRZRead::kDateOfExpiry:
      out = parseMRZDate(chars, read == MRZRead::kDateOfBirth, currentYear);
      return;
    case MRZRead::kSex:
      if (chars[0] == 'M' || chars[0] == 'F') out.assign(1, chars[0]);
      return;
    case MRZRead::kOptional:
      if (std::string v = StripFillers(chars); !v.empty()) out = std::move(v);
      return;
    case MRZRead::kNationalNumber:
      // Only a national number of digits counts; the optional data of many
      // cards holds other references.
      if (std::string v = StripFillers(chars); v.size() > 8 && AllDigits(v)) out = std::move(v);
      return;
  }
}

// Member, line, offset, length, check digit, read.
constexpr MRZField kTD3Fields[] = {
    {"DocumentDetails.DocumentType", 0, 0, 1, -1, MRZRead::kPassportCode},
    {"DocumentDetails.IssuingCountry", 0, 2, 3, -1, MRZRead::kCode},
    {"PersonalData.Surname", 0, 5, 39, -1, MRZRead::kSurname},
    {"PersonalData.GivenNames", 0, 5, 39, -1, MRZRead::kGivenNames},
    {"DocumentDetails.DocumentNumber", 1, 0, 9, 9, MRZRead::kCode},
    {"PersonalData.Nationality", 1, 10, 3, -1, MRZRead::kCode},
    {"PersonalData.DateOfBirth", 1, 13, 6, 19, MRZRead::kDateOfBirth},
    {"PersonalData.Sex", 1, 20, 1, -1, MRZRead::kSex},
    {"DocumentDetails.DateOfExpiry", 1, 21, 6, 27, MRZRead::kDateOfExpiry},
    {"PersonalData.PersonalNumber", 1, 28, 14, 42, MRZRead::kOptional},
};

// The second line matches TD3's up to the expiry date; the optional data here is 7 characters, not
// 14, and has no check digit offset.
constexpr MRZField kTD2Fields[] = {
    {"DocumentDetails.DocumentType", 0, 0, 2, -1, MRZRead::kCardCode},
    {"DocumentDetails.IssuingCountry", 0, 2, 3, -1, MRZRead::kCode},
    {"PersonalData.Surname", 0, 5, 31, -1, MRZRead::kSurname},
    {"PersonalData.GivenNames", 0, 5, 31, -1, MRZRead::kGivenNames},
    {"DocumentDetails.DocumentNumber", 1, 0, 9, 9, MRZRead::kCode},
    {"PersonalData.Nationality", 1, 10, 3, -1, MRZRead::kCode},
    {"PersonalData.DateOfBirth", 1, 13, 6, 19, MRZRead::kDateOfBirth},
    {"PersonalData.Sex", 1, 20, 1, -1, MRZRead::kSex},
    {"DocumentDetails.DateOfExpiry", 1, 21, 6, 27, MRZRead::kDateOfExpiry},
    {"PersonalData.PersonalNumber", 1, 28, 7, -1, MRZRead::kOptional},
};

// The names stand on the third line, after the nationality, while TD3 and TD2 have them on the
// first.
constexpr MRZField kTD1Fields[] = {
    {"DocumentDetails.DocumentType", 0, 0, 2, -1, MRZRead::kCardCode},
    {"DocumentDetails.IssuingCountry", 0, 2, 3, -1, MRZRead::kCode},
    {"DocumentDetails.DocumentNumber", 0, 5, 9, 14, MRZRead::kCode},
    {"PersonalData.PersonalNumber", 0, 15, 15, -1, MRZRead::kNationalNumber},
    {"PersonalData.DateOfBirth", 1, 0, 6, 6, MRZRead::kDateOfBirth},
    {"PersonalData.Sex", 1, 7, 1, -1, MRZRead::kSex},
    {"DocumentDetails.DateOfExpiry", 1, 8, 6, 14, MRZRead::kDateOfExpiry},
    {"PersonalData.Nationality", 1, 15, 3, -1, MRZRead::kCode},
    {"PersonalData.Surname", 2, 0, 30, -1, MRZRead::kSurname},
    {"PersonalData.GivenNames", 2, 0, 30, -1, MRZRead::kGivenNames},
};

constexpr MRZLayout kLayouts[] = {
    {"TD3", 2, 44, false, kTD3Fields},
    {"TD2", 2, 36, false, kTD2Fields},
    {"TD1", 3, 30, true, kTD1Fields},
};

// The document member of every field of every layout, found once.
const std::vector<std::vector<DocumentMember>>& Members() {
  // Built on the first call and shared afterwards. Each member name in the tables must be one that
  // Find knows, because its result is dereferenced at once.
  static const std::vector<std::vector<DocumentMember>> members = [] {
    std::vector<std::vector<DocumentMember>> m;
    for (const MRZLayout& layout : kLayouts) {
      std::vector<DocumentMember>& fields = m.emplace_back();
      for (const MRZField& f : layout.fields) fields.push_back(*DocumentMember::Find(f.member));
    }
    return m;
  }();
  return members;
}

// Changes `lines` only when it returns true, so a layout that does not fit leaves the views intact
// for the next one. For TD1, lengths 34, 30, 30 fit and the first view is cut to 30; 30, 34, 30 do
// not fit.
bool Fits(const MRZLayout& layout, std::vector<std::string_view>& lines) {
  if (lines.size() != layout.lines) return false;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() != layout.width) return false;
  if (lines[0].size() == layout.width) return true;
  if (!layout.long_first_line || lines[0].size() < layout.width) return false;
  lines[0] = lines[0].substr(0, layout.width);
  return true;
}

void FormatNames(document::Document& doc, const MRZParseOptions& opts) {
  if (opts.group == nullptr || !opts.group->datasourceMrz.heuristicNameFormatting || !opts.format_name) return;
  document::PersonalData& pd = doc.PersonalData;
  pd.Surname = opts.format_name(pd.Surname, pd.Nationality);
  pd.GivenNames = opts.format_name(pd.GivenNames, pd.Nationality);
}

// Fills the document from lines already trimmed and of the sizes of
// layout `n`, field by field, then formats the names as `opts` asks.
void ReadLayout(document::Document& doc, std::size_t n, const std::vector<std::string_view>& lines,
                const MRZParseOptions& opts) {
  const std::vector<DocumentMember>& members = Members()[n];
  const std::span<const MRZField> fields = kLayouts[n].fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const MRZField& f = fields[i];
    // Fits has made sure of the line count and widths, so the table's offsets lie inside the line.
    ReadField(*members[i].StringIn(doc), lines[f.line].substr(f.offset, f.length), f.read, opts.current_year);
  }
  FormatNames(doc, opts);
}

}  // namespace

std::string parseMRZDate(std::string_view yymmdd, bool isBirthDate, int currentYear) {
  if (yymmdd.size() != 6) return {};
  char d[6];
  for (int i = 0; i < 6; ++i) {
    char c = yymmdd[i];
    // A date with unknown parts still gives a full-length result: the birth date "85<<<<" read in
    // 2024 becomes "1985-00-00".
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

std::span<const MRZLayout> mrzLayouts() { return kLayouts; }

lib::Status parseMRZ(document::Document& doc, const std::vector<std::string>& lines,
                     const MRZParseOptions& opts) {
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (const std::string& line : lines) trimmed.push_back(TrimLine(line));
  // Blank lines count too: two good TD3 lines followed by an empty one make three lines and end as
  // an unsupported format.
  if (trimmed.size() < 2) return lib::Errorf("insufficient MRZ lines: %d", trimmed.size());
  for (std::size_t n = 0; n < std::size(kLayouts); ++n) {
    if (!Fits(kLayouts[n], trimmed)) continue;
    ReadLayout(doc, n, trimmed, opts);
    return {};
  }
  return lib::Error("unsupported MRZ format");
}

}  // namespace kestova::server
