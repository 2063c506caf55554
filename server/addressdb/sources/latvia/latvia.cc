/*
 * Turns the rows of the register's CSV into addresses and sets up the source that downloads and
 * imports them. The import opens the file and hands the column spec and a row converter to the
 * tabular loader. The converter checks a row's status, splits its standard text and rejects a row
 * whose text names no district. The split works from both ends of the comma-separated text:
 * district and municipality are searched from the back, street and house number come from the
 * first piece.
 */
#include "server/addressdb/sources/latvia/latvia.h"

#include <algorithm>
#include <array>
#include <vector>

#include "lib/text.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/sources/tabular/tabular.h"

namespace kestova::addressdb::latvia {

namespace {

constexpr std::size_t kReadSize = 64 << 10;
constexpr std::string_view kPostalPrefix = "LV-";

// Cities that are a district by themselves.
constexpr std::array<std::string_view, 9> kCities = {"Rīga",     "Daugavpils", "Liepāja", "Jelgava", "Jūrmala",
                                                     "Ventspils", "Rēzekne",    "Valmiera", "Ogre"};

// Built on the first call and shared by later ones. Only the two columns that feed the address
// split are required.
const tabular::Spec& ListSpec() {
  static const tabular::Spec spec{
      .CSV = {.Separator = ',', .TrimLeadingSpace = false},
      .Columns = {"KODS", "STATUSS", "STD", "NOSAUKUMS", "ATRIB"},
      .Header = tabular::HeaderForm::kUpperNoBOM,
      .Required = {"STD", "NOSAUKUMS"},
      .MissingColumns = "required columns not found in CSV",
  };
  return spec;
}

// Valid UTF-8 without double quotes.
std::string Clean(std::string_view s) {
  std::string out = lib::ToValidUTF8(s);
  // A double quote is a single ASCII byte, so removing it cannot cut a multi-byte character and
  // the text stays valid.
  out.erase(std::remove(out.begin(), out.end(), '"'), out.end());
  return out;
}

// The suffixes begin with a space, so a bare "nov." is no district. A city must match exactly,
// letter case and accents included.
bool IsDistrict(std::string_view piece) {
  return piece.ends_with(" nov.") || piece.ends_with(" novads") ||
         std::find(kCities.begin(), kCities.end(), piece) != kCities.end();
}

bool IsParish(std::string_view piece) { return piece.ends_with(" pag.") || piece.ends_with(" pagasts"); }

// The words of `s` between runs of white space.
std::vector<std::string_view> Words(std::string_view s) {
  // The views point into `s`, which must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    int n = 1;
    const char32_t r = lib::DecodeRune(s, i, n);
    const bool space = lib::IsSpaceRune(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Steps by the length of the decoded character, so white space of several bytes is one
    // separator.
    i += static_cast<std::size_t>(n);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "latvia",
          .Name = "Valsts adrešu reģistrs",
          .Country = "LVA",
          .Description = "Latvian State Address Register (VZD)",
          .DefaultAutoUpdateInterval = 168};
}

bool isHouseNumber(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

StandardAddress parseStandardAddress(std::string_view text, std::string_view name) {
  // Cleaning comes before the comparisons, so that a piece such as Madonas "nov." is still
  // recognised as a district.
  const std::string cleaned = Clean(text);
  std::vector<std::string> pieces;
  for (const std::string& p : lib::Split(cleaned, ",")) pieces.emplace_back(lib::TrimSpace(p));
  StandardAddress out;
  if (pieces.size() < 2) return out;
  const std::size_t last = pieces.size() - 1;
  // From the back, so the last matching piece wins when several look like a district.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (IsDistrict(pieces[i])) {
      out.District = pieces[i];
      break;
    }
  }
  std::string candidate;
  // Stops before index 0, as the first piece is the street. At least two pieces are present here,
  // so `last` is 1 or more.
  for (std::size_t i = last; i >= 1; --i) {
    const std::string& p = pieces[i];
    if (IsParish(p)) {
      // A parish replaces a candidate found nearer the end and stops the search.
      candidate = p;
      break;
    }
    // The piece nearest the end that is neither last, a postcode nor the district. In "Skolas iela
    // 3, Ādaži, Ādažu novads, LV-2164" the postcode and the district are passed over and "Ādaži"
    // is taken.
    if (candidate.empty() && !out.District.empty() && i != last && !p.starts_with(kPostalPrefix) &&
        p != out.District) {
      candidate = p;
    }
  }
  out.Municipality = candidate.empty() ? out.District : candidate;

  const std::string& first = pieces[0];
  const std::vector<std::string_view> words = Words(first);
  // A blank first piece still returns the district and municipality found above.
  if (words.empty()) return out;
  // Two words are needed, so a lone "12" stays a street. "Brīvības iela 1" gives the street
  // "Brīvības iela" and the number "1".
  if (words.size() >= 2 && isHouseNumber(words.back())) {
    std::vector<std::string> head(words.begin(), words.end() - 1);
    out.Street = lib::Join(head, " ");
    out.HouseNumber = std::string(words.back());
    return out;
  }
  out.Street = first;
  const std::string objectName = Clean(name);
  // A farm whose object name repeats the first piece gets no house number, nor does one whose name
  // does not begin with a digit.
  if (!objectName.empty() && objectName != first && isHouseNumber(objectName)) out.HouseNumber = objectName;
  return out;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto in = tabular::OpenFile(path, kReadSize, "failed to open file");
  if (!in.ok()) return in.error();
  auto convert = [](const tabular::Row& row, Address& a) {
    if (row["STATUSS"] != "EKS") return false;
    const std::string standard = row["STD"];
    if (standard.empty()) return false;
    StandardAddress parts = parseStandardAddress(standard, row["NOSAUKUMS"]);
    if (parts.District.empty()) return false;
    std::string postcode = row["ATRIB"];
    // "LV-1010" becomes "1010"; a code without the prefix, such as "2164", is kept as it is.
    if (postcode.starts_with(kPostalPrefix)) postcode.erase(0, kPostalPrefix.size());
    tabular::FillAddress(a, std::move(parts.Street), parts.HouseNumber, std::move(parts.Municipality), postcode);
    a.District = std::move(parts.District);
    // Reads the district from `a`, because the line before has moved it out of `parts`.
    if (a.SearchCity.empty()) a.SearchCity = NormalizeCity(a.District);
    a.SourceID = row["KODS"];
    return true;
  };
  return tabular::Load(ctx, db, std::move(*in), ListSpec(), convert, progress);
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování lotyšských adres...",
                               .Timeout = std::chrono::minutes(30),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::latvia
