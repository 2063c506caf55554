/*
 * Turns the JSON of a fullpage scanner into the fields, images and trust score of a document.
 * parseFullpageScannerData is the way in and accepts either a "Document" object or, failing that,
 * a "DataFields" array. The first shape goes through a name-to-value table, then image extraction,
 * then scoring; the second only copies fields. The classification JSON and the name formatter come
 * last, because they replace or rewrite what the fields gave. Image extraction moves base64 text
 * out of the parsed tree, so the tree is used up along the way.
 */
#include "server/transactions/fullpage.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"

namespace kestova::server {
namespace {

constexpr std::string_view kDataURLPrefix = "data:image/jpeg;base64,";
constexpr std::string_view kSourceFullpage = "FULLPAGE_SCANNER";

// A null or non-object parent gives null, so the typed look-ups below can be nested without a
// check at each level: one missing link makes the whole chain null. The pointers returned point
// into the tree and live no longer than it.
const json::Value* Member(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->Find(key);
}
json::Value* Member(json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->Find(key);
}
const json::Value* ObjectMember(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
json::Value* ObjectMember(json::Value* v, std::string_view key) {
  json::Value* m = Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
const json::Value::Array* ArrayMember(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_array() ? &m->as_array() : nullptr;
}
json::Value::Array* ArrayMember(json::Value* v, std::string_view key) {
  json::Value* m = Member(v, key);
  return m != nullptr && m->is_array() ? &m->as_array() : nullptr;
}
const std::string* StringMember(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}
std::string* StringMember(json::Value* v, std::string_view key) {
  json::Value* m = Member(v, key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}
// Gives no value for a missing or non-number member, so callers choose their own default: Side and
// Result fall back to 0, while a field without Reliability is left out of the average.
std::optional<double> NumberMember(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->as_double();
}

// A double truncated toward zero, held within the range of int64.
std::int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64 range is undefined, so the limits are tested before the
  // cast. 9.2e18 lies just under 2^63, about 9.223e18, so anything from there up becomes the
  // maximum.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Builds the result in one pass from left to right and does not rescan inserted text: "aaa" with
// "aa" to "b" gives "ba". The string is left untouched when nothing matches.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would match without moving pos forward, and the loop would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    if (!changed) out.reserve(s.size());
    changed = true;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (!changed) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string DataURL(std::string_view base64) {
  std::string url;
  url.reserve(kDataURLPrefix.size() + base64.size());
  url.append(kDataURLPrefix);
  url.append(base64);
  return url;
}

// The field map of the AssureID shape and its look-up by a list of names.
class FieldTable {
 public:
  // Copies the strings, so the table does not depend on the tree afterwards. Entries without a
  // non-empty name or a string value are skipped, and a repeated name keeps its last value.
  explicit FieldTable(const json::Value::Array& fields) {
    for (const json::Value& f : fields) {
      const json::Value* df = ObjectMember(&f, "DocumentField");
      const std::string* name = StringMember(df, "Name");
      const std::string* value = StringMember(df, "Value");
      if (name == nullptr || name->empty() || value == nullptr) continue;
      values_[*name] = *value;
    }
  }
  // The order of names is the order of preference. An empty value counts as missing, so {"Birth
  // Date", "VIZ Birth Date"} falls to the second when the first is empty. Names match exactly,
  // case included; no hit gives an empty string.
  std::string Lookup(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names) {
      auto it = values_.find(std::string(n));
      if (it == values_.end()) continue;
      std::string v = NormalizeFullpageLineBreaks(it->second);
      if (!v.empty()) return v;
    }
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
};

// One image kind of the scanner and its raw-data names.
struct ImageKind {
  std::string_view kind;  // "white", "nir", "uv"
  bool decode;            // white light: also the scan bytes
};
// Expects a name already in lower case; no value makes the caller skip the image. The kind views
// point at string literals, so they may be kept after the call.
std::optional<ImageKind> ImageKindOf(std::string_view lowerName) {
  if (lowerName == "white") return ImageKind{"white", true};
  if (lowerName == "nir" || lowerName == "nearinfrared") return ImageKind{"nir", false};
  if (lowerName == "uv" || lowerName == "ultraviolet") return ImageKind{"uv", false};
  return std::nullopt;
}

// ---- dates ------------------------------------------------------------

enum class Tok : std::uint8_t { kYear, kMonth, kDay, kHour, kMinute, kSecond, kMonShort, kMonLong, kLit };
struct DateTok {
  Tok tok;
  char lit = 0;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};

// A layout written with Y M D h m s, 'b' (three-letter month), 'B' (full
// month name) and literal characters.
std::vector<DateTok> Layout(std::string_view spec) {
  std::vector<DateTok> out;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    switch (spec[i]) {
      case 'Y': out.push_back({Tok::kYear}); break;
      case 'M': out.push_back({Tok::kMonth}); break;
      case 'D': out.push_back({Tok::kDay}); break;
      case 'h': out.push_back({Tok::kHour}); break;
      case 'm': out.push_back({Tok::kMinute}); break;
      case 's': out.push_back({Tok::kSecond}); break;
      case 'b': out.push_back({Tok::kMonShort}); break;
      case 'B': out.push_back({Tok::kMonLong}); break;
      default: out.push_back({Tok::kLit, spec[i]}); break;
    }
  }
  return out;
}

// Reads exactly n digits, with no sign or space allowed: for n = 2, "07" gives 7 and "7/" fails.
// pos and out change only on success.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// month must be 1 to 12, since it indexes the table; ParseWithLayout checks this first.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

// Walks the layout and the text together, with pos marking how much text is consumed. "25.12.1990"
// under D.M.Y reads day 25, a dot, month 12, a dot, year 1990 and returns "1990-12-25". Any
// mismatch gives no value, so the caller can try the next layout.
std::optional<std::string> ParseWithLayout(std::string_view s, const std::vector<DateTok>& layout) {
  std::size_t pos = 0;
  int year = -1, month = -1, day = -1, v = 0;
  for (const DateTok& t : layout) {
    switch (t.tok) {
      case Tok::kYear:
        if (!Digits(s, pos, 4, year)) return std::nullopt;
        break;
      case Tok::kMonth:
        if (!Digits(s, pos, 2, month)) return std::nullopt;
        break;
      case Tok::kDay:
        if (!Digits(s, pos, 2, day)) return std::nullopt;
        break;
      case Tok::kHour:
        // Hours, minutes and seconds are only checked for range; v is then dropped, as the result
        // holds the date alone.
        if (!Digits(s, pos, 2, v) || v > 23) return std::nullopt;
        break;
      case Tok::kMinute:
      case Tok::kSecond:
        if (!Digits(s, pos, 2, v) || v > 59) return std::nullopt;
        break;
      case Tok::kMonShort:
      case Tok::kMonLong: {
        bool found = false;
        for (std::size_t m = 0; m < kMonthNames.size() && !found; ++m) {
          std::string_view name = kMonthNames[m];
          // Under 'b' a full name matches by its first three letters only, so "December 5, 1990"
          // fails at the space expected next and is left for the 'B' layout.
          if (t.tok == Tok::kMonShort) name = name.substr(0, 3);
          if (pos + name.size() <= s.size() && lib::EqualFoldAscii(s.substr(pos, name.size()), name)) {
            month = static_cast<int>(m) + 1;
            pos += name.size();
            found = true;
          }
        }
        if (!found) return std::nullopt;
        break;
      }
      case Tok::kLit:
        if (pos >= s.size() || s[pos] != t.lit) return std::nullopt;
        ++pos;
        break;
    }
  }
  // Leftover text refuses the layout; without this, Y-M-D would accept "1990-12-25T10".
  if (pos != s.size()) return std::nullopt;
  // The month test must come before DaysIn, whose table index it guards. Impossible days are
  // refused too: 31 April fails, and 29 February passes only in a leap year.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return std::nullopt;
  return lib::Sprintf("%04d-%02d-%02d", year, month, day);
}

// The first layout that fits wins, so the order settles ambiguous text. "03/04/2020" is taken as
// D/M/Y, 3 April; "12/25/2020" fails there because there is no month 25, and falls to M/D/Y, 25
// December. The list is built once, on first use.
const std::vector<std::vector<DateTok>>& DateLayouts() {
  static const std::vector<std::vector<DateTok>> layouts = {
      Layout("Y-M-DTh:m:s"), Layout("Y-M-D"),  Layout("D/M/Y"),  Layout("M/D/Y"),  Layout("D.M.Y"),
      Layout("Y/M/D"),       Layout("D-M-Y"),  Layout("b D, Y"), Layout("B D, Y"), Layout("D b Y"),
  };
  return layouts;
}

// ---- transliteration ---------------------------------------------------

struct Replacement {
  char32_t from;
  std::string_view to;
};
// These letters become two letters and are looked up before kBaseLetters, so 'ø' gives "OE"
// although the other table maps it to 'O'. Both cases are listed because exact code points are
// compared, before any upper-casing.
constexpr Replacement kReplacements[] = {
    {U'ä', "AE"}, {U'Ä', "AE"}, {U'ö', "OE"}, {U'Ö', "OE"}, {U'ü', "UE"}, {U'Ü', "UE"},
    {U'ß', "SS"}, {U'ẞ', "SS"}, {U'å', "AA"}, {U'Å', "AA"}, {U'æ', "AE"}, {U'Æ', "AE"},
    {U'ø', "OE"}, {U'Ø', "OE"}, {U'þ', "TH"}, {U'Þ', "TH"}, {U'ð', "DH"}, {U'Ð', "DH"},
    {U'ĳ', "IJ"}, {U'Ĳ', "IJ"}, {U'œ', "OE"}, {U'Œ', "OE"},
};

struct BaseRange {
  char32_t lo, hi;
  char letter;
};
// Inclusive ranges that map accented letters of either case to one capital. Ä, Ö and Ü have no
// range here, so getBaseLetter gives nothing for them; transliterateToMRZ has by then spelled them
// out through kReplacements.
constexpr BaseRange kBaseLetters[] = {
    {0x00C0, 0x00C3, 'A'}, {0x00C5, 0x00C5, 'A'}, {0x00E0, 0x00E3, 'A'}, {0x00E5, 0x00E5, 'A'},
    {0x0100, 0x0105, 'A'}, {0x00C7, 0x00C7, 'C'}, {0x00E7, 0x00E7, 'C'}, {0x0106, 0x010D, 'C'},
    {0x00D0, 0x00D0, 'D'}, {0x00F0, 0x00F0, 'D'}, {0x010E, 0x0111, 'D'}, {0x00C8, 0x00CB, 'E'},
    {0x00E8, 0x00EB, 'E'}, {0x0112, 0x011B, 'E'}, {0x011C, 0x0123, 'G'}, {0x0124, 0x0127, 'H'},
    {0x00CC, 0x00CF, 'I'}, {0x00EC, 0x00EF, 'I'}, {0x0128, 0x0131, 'I'}, {0x0134, 0x0135, 'J'},
    {0x0136, 0x0138, 'K'}, {0x0139, 0x0142, 'L'}, {0x00D1, 0x00D1, 'N'}, {0x00F1, 0x00F1, 'N'},
    {0x0143, 0x014B, 'N'}, {0x00D2, 0x00D5, 'O'}, {0x00D8, 0x00D8, 'O'}, {0x00F2, 0x00F5, 'O'},
    {0x00F8, 0x00F8, 'O'}, {0x014C, 0x0151, 'O'}, {0x0154, 0x0159, 'R'}, {0x015A, 0x0161, 'S'},
    {0x0162, 0x0167, 'T'}, {0x00D9, 0x00DB, 'U'}, {0x00F9, 0x00FB, 'U'}, {0x0168, 0x0173, 'U'},
    {0x0174, 0x0175, 'W'}, {0x00DD, 0x00DD, 'Y'}, {0x00FD, 0x00FD, 'Y'}, {0x00FF, 0x00FF, 'Y'},
    {0x0176, 0x0178, 'Y'}, {0x0179, 0x017E, 'Z'},
};

bool KeptAsIs(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == ' ' || r == '-' ||
         r == '\'';
}

std::string FormatPercent(double average) { return lib::FormatFixed(average * 100, 1); }

std::shared_ptr<document::ValidationResults> NewFullpageResults() {
  auto vr = std::make_shared<document::ValidationResults>();
  vr->DataSourceType = std::string(kSourceFullpage);
  vr->TrustScore.Score = vr->TrustScore.InitialScore = kFullpageInitialScore;
  vr->OverallStatus = "PASS";
  vr->CanAutoProcess = false;
  return vr;
}

}  // namespace

// Pairs must be replaced before their halves, otherwise one break written as \r\n would turn into
// two. The first three calls handle breaks spelled out as a backslash and a letter, the next two
// the real control characters, and the last the Unicode line separator.
std::string NormalizeFullpageLineBreaks(std::string_view value) {
  std::string s(value);
  ReplaceAll(s, "\\r\\n", "\n");
  ReplaceAll(s, "\\n", "\n");
  ReplaceAll(s, "\\r", "\n");
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, "\r", "\n");
  ReplaceAll(s, "\u2028", "\n");
  return s;
}

// Compares the whole name in lower case; anything not listed, the empty string included, gives
// "ID". "driver's license" counts as a driving licence only with classification set; from the
// document's own fields it gives "ID".
std::string FullpageDocumentType(std::string_view className, bool classification) {
  const std::string lower = lib::ToLowerUnicode(className);
  if (lower == "passport") return "PASSPORT";
  if (lower == "driver license" || lower == "driving license" || (classification && lower == "driver's license"))
    return "DRIVING_LICENSE";
  return "ID";
}

std::optional<char> getBaseLetter(char32_t c) {
  if (c < 0x00C0 || c > 0x017E) return std::nullopt;
  for (const BaseRange& r : kBaseLetters)
    if (c >= r.lo && c <= r.hi) return r.letter;
  return std::nullopt;
}

// Each code point takes the first rule that fits: two-letter replacement, dropped combining mark,
// kept character, base letter; whatever fits none is left out. Upper-casing comes last, over the
// collected ASCII. "Müller" gives "MUELLER" and "Novák" gives "NOVAK".
std::string transliterateToMRZ(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int size = 0;
    const char32_t r = lib::DecodeRune(text, i, size);
    i += static_cast<std::size_t>(size);
    bool replaced = false;
    for (const Replacement& rep : kReplacements) {
      if (rep.from == r) {
        out.append(rep.to);
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (r >= 0x0300 && r <= 0x036F) continue;  // combining marks
    if (KeptAsIs(r)) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (r >= 0x00C0 && r <= 0x017F) {
      if (std::optional<char> base = getBaseLetter(r)) out.push_back(*base);
    }
  }
  return lib::AsciiUpper(out);
}

// Prefers the visual spelling, which can carry accents, only when it transliterates to the MRZ
// name. MRZ "NOVAK" with visual "Novák" gives "Novák"; with visual "Nowak" the MRZ text wins. If
// one side is empty, the other is returned as it is.
std::string selectBestNameValue(std::string_view mrz, std::string_view visual) {
  if (visual.empty()) return std::string(mrz);
  if (mrz.empty()) return std::string(visual);
  if (transliterateToMRZ(visual) == lib::ToUpperUnicode(lib::TrimSpace(mrz))) return std::string(visual);
  return std::string(mrz);
}

// Text that fits no layout comes back unchanged, so a date field may hold something other than
// YYYY-MM-DD.
std::string parseFullpageScannerDate(std::string_view text) {
  if (text.empty()) return {};
  for (const auto& layout : DateLayouts()) {
    if (auto d = ParseWithLayout(text, layout)) return *d;
  }
  return std::string(text);
}

// Names are compared in lower case with each target's list. Entries with an empty value are
// skipped, so they cannot wipe a field, and when two entries name the same field the later one
// wins.
void parseDataFieldsArray(document::Document& doc, const json::Value::Array& fields) {
  document::PersonalData& p = doc.PersonalData;
  document::DocumentDetails& d = doc.DocumentDetails;
  struct Target {
    std::initializer_list<std::string_view> names;
    std::string* field;
    bool date;
  };
  const Target targets[] = {
      {{"sex", "gender"}, &p.Sex, false},
      {{"surname", "familyname", "family_name"}, &p.Surname, false},
      {{"firstname", "first_name", "givennames", "given_names"}, &p.GivenNames, false},
      {{"birthdate", "birth_date", "dateofbirth", "date_of_birth"}, &p.DateOfBirth, true},
      {{"birthplace", "birth_place", "placeofbirth", "place_of_birth"}, &p.PlaceOfBirth, false},
      {{"nationality"}, &p.Nationality, false},
      {{"personalnumber", "personal_number"}, &p.PersonalNumber, false},
      {{"documentnumber", "document_number"}, &d.DocumentNumber, false},
      {{"issuingcountry", "issuing_country"}, &d.IssuingCountry, false},
      {{"issuingauthority", "issuing_authority"}, &d.IssuingAuthority, false},
      {{"issuedate", "issue_date", "dateofissue", "date_of_issue"}, &d.DateOfIssue, true},
      {{"expirydate", "expiry_date", "expirationdate", "dateofexpiry", "date_of_expiry"}, &d.DateOfExpiry, true},
  };
  for (const json::Value& entry : fields) {
    const std::string* name = StringMember(&entry, "Name");
    const std::string* value = StringMember(&entry, "Value");
    if (name == nullptr || value == nullptr || name->empty() || value->empty()) continue;
    const std::string lower = lib::ToLowerUnicode(*name);
    for (const Target& t : targets) {
      bool match = false;
      for (std::string_view n : t.names) match = match || lower == n;
      if (!match) continue;
      *t.field = t.date ? parseFullpageScannerDate(*value) : *value;
      break;
    }
  }
}

// Regions other than photo and signature are ignored. The photo is stored twice, in the raw data
// and as the portrait, and switches the placeholder mark off.
void extractAcuantRegionImages(document::Document& doc, json::Value& document) {
  json::Value::Array* regions = ArrayMember(ObjectMember(&document, "Regions"), "Region-Array");
  if (regions == nullptr) return;
  for (json::Value& r : *regions) {
    json::Value* region = ObjectMember(&r, "DocumentRegion");
    const std::string* name = StringMember(region, "Name");
    if (name == nullptr) continue;
    std::string* data = StringMember(ObjectMember(ObjectMember(region, "Image-Bitmap"), "Bitmap"), "image byte array");
    if (data == nullptr || data->empty()) continue;
    const std::string lower = lib::ToLowerUnicode(*name);
    if (lower == "photo") {
      std::string url = DataURL(*data);
      doc.EnsureRawData();
      (*doc.RawData)[std::string(kFullpagePortraitKey)] = url;
      doc.BiometricData.PortraitPhoto = std::move(url);
      doc.BiometricData.PortraitIsPlaceholder = false;
    } else if (lower == "signature") {
      doc.BiometricData.Signature = DataURL(*data);
    }
  }
}

// White images give both scan bytes and a data URL, nir and uv only the URL. A white image of side
// 0 and one of side 1 fill the keys white, white_front and white_back after the common prefix,
// where plain white holds whichever came first.
void extractAcuantImages(document::Document& doc, json::Value& document, logging::Logger* logger) {
  json::Value* images = ObjectMember(&document, "Images");
  if (images == nullptr) {
    if (logger != nullptr) logger->Debug("extractAcuantImages: Images not found in docData");
    return;
  }
  json::Value::Array* list = ArrayMember(images, "Image-Array");
  if (list == nullptr) {
    if (logger != nullptr) logger->Debug("extractAcuantImages: Image-Array not found in Images");
    return;
  }
  if (logger != nullptr) logger->Debugf("extractAcuantImages: found images count=%d", list->size());
  doc.EnsureRawData();
  std::map<std::string, std::string>& raw = *doc.RawData;
  std::set<std::string_view> kindsMet;
  for (json::Value& entry : *list) {
    json::Value* image = ObjectMember(&entry, "DocumentImage");
    if (image == nullptr) continue;
    const std::string* nameText = StringMember(image, "Name");
    const std::string name = nameText != nullptr ? *nameText : std::string();
    // A missing Side counts as 0, the front; any other truncated value is the back.
    const std::int64_t side = Truncate(NumberMember(image, "Side").value_or(0));
    json::Value* bitmap = ObjectMember(image, "Bitmap");
    if (bitmap == nullptr) {
      if (logger != nullptr) logger->Debugf("extractAcuantImages: Bitmap not found for image name=%s", name);
      continue;
    }
    std::string* data = StringMember(bitmap, "image byte array");
    if (data == nullptr || data->empty()) {
      if (logger != nullptr)
        logger->Debugf("extractAcuantImages: image byte array not found or empty name=%s", name);
      continue;
    }
    if (logger != nullptr)
      logger->Debugf("extractAcuantImages: processing image name=%s side=%d dataLen=%d", name, side, data->size());
    std::optional<ImageKind> kind = ImageKindOf(lib::ToLowerUnicode(name));
    if (!kind) continue;
    const bool front = side == 0;
    // The text leaves the parsed tree: each image is held once, as its
    // data URL (and once more under its kind's first entry).
    const std::string b64 = std::move(*data);
    data->clear();
    std::string url = DataURL(b64);
    if (kind->decode) {
      auto bytes = lib::Base64Decode(b64);
      // A failed decode leaves the scan bytes as they were and is only logged; the data URL is
      // still stored below.
      if (!bytes.ok()) {
        if (logger != nullptr)
          logger->Warnf(front ? "extractAcuantImages: failed to decode ScanFront: %v"
                              : "extractAcuantImages: failed to decode ScanBack: %v",
                        bytes.error());
      } else {
        lib::Bytes& target = front ? doc.ScanFront : doc.ScanBack;
        target.assign(bytes->begin(), bytes->end());
        if (logger != nullptr)
          logger->Infof(front ? "extractAcuantImages: ScanFront set size=%d" : "extractAcuantImages: ScanBack set size=%d",
                        target.size());
      }
    }
    const std::string base = std::string(kFullpageImagePrefix) + std::string(kind->kind);
    // insert reports true only for the first entry of a kind. This copy must come before the next
    // line moves url away.
    if (kindsMet.insert(kind->kind).second) raw[base] = url;
    raw[base + (front ? "_front" : "_back")] = std::move(url);
  }
  if (logger != nullptr)
    logger->Infof("extractAcuantImages: extraction complete scanFrontSize=%d scanBackSize=%d", doc.ScanFront.size(),
                  doc.ScanBack.size());
  // The early returns above skip this step too, so regions are read only when an image list
  // exists.
  extractAcuantRegionImages(doc, document);
}

// Sums points from average field reliability, alerts and the document result, then applies them as
// one adjustment. Reliabilities 1.0 and 0.7 average 0.85 for +10, two alerts give -10 and a passed
// result +5, so the net is +5. With three alerts the net is 0 and the score is not touched.
void calculateAcuantQualityScore(document::Document& doc, const json::Value& document, FullpageLog& log) {
  // Results already on the document are kept and adjusted further; new ones are made only when
  // there are none.
  if (!doc.ValidationResults) doc.ValidationResults = NewFullpageResults();
  document::ValidationResults& vr = *doc.ValidationResults;

  const std::int64_t result = Truncate(NumberMember(ObjectMember(&document, "DocumentInfo"), "Result").value_or(0));
  const json::Value::Array* alerts = ArrayMember(ObjectMember(&document, "Alerts"), "Alert-Array");
  const std::int64_t alertCount = alerts != nullptr ? static_cast<std::int64_t>(alerts->size()) : 0;
  double sum = 0;
  std::int64_t counted = 0;
  if (const json::Value::Array* fields = ArrayMember(ObjectMember(&document, "Fields"), "Field-Array")) {
    for (const json::Value& f : *fields) {
      // A field without a numeric Reliability enters neither the sum nor the divisor, so it does
      // not pull the average down.
      if (auto r = NumberMember(ObjectMember(&f, "DocumentField"), "Reliability")) {
        sum += *r;
        ++counted;
      }
    }
  }

  std::int64_t points = 0;
  // AdjustScore is given only the first reason, so the order of the pushes decides which one:
  // reliability, then alerts, then result.
  std::vector<std::string> reasons;
  if (counted > 0) {
    const double average = sum / static_cast<double>(counted);
    const std::string pct = FormatPercent(average);
    if (average >= 0.9) {
      points += 15;
      reasons.push_back("HIGH_FIELD_RELIABILITY (avg: " + pct + "%)");
    } else if (average >= 0.8) {
      points += 10;
      reasons.push_back("GOOD_FIELD_RELIABILITY (avg: " + pct + "%)");
    } else if (average >= 0.7) {
      points += 5;
      reasons.push_back("MEDIUM_FIELD_RELIABILITY (avg: " + pct + "%)");
    } else {
      reasons.push_back("LOW_FIELD_RELIABILITY (avg: " + pct + "%)");
    }
    log.push_back({kLogAcuantQuality, lib::Sprintf("Field reliability: %s%% (from %d fields)", pct, counted)});
  }
  if (alertCount >= 1) {
    // Each alert costs 5 points up to a cap of 20: one costs 5, four cost 20, ten still cost 20.
    const std::int64_t penalty = std::min<std::int64_t>(5 * alertCount, 20);
    points -= penalty;
    reasons.push_back(lib::Sprintf("ALERTS_DETECTED (count: %d, penalty: -%d)", alertCount, penalty));
    log.push_back({kLogAcuantQuality, lib::Sprintf("Alerts detected: %d (penalty: -%d)", alertCount, penalty)});
  }
  // A missing Result was read as 0 and lands in the default case, which like 1 and 4 changes no
  // points.
  switch (result) {
    case 1:
      log.push_back({kLogAcuantQuality, "Document result: ATTENTION (0)"});
      break;
    case 2:
      points += 5;
      reasons.emplace_back("DOCUMENT_RESULT_PASSED");
      log.push_back({kLogAcuantQuality, "Document result: PASSED (+5)"});
      break;
    case 3:
      points -= 20;
      reasons.emplace_back("DOCUMENT_RESULT_FAILED");
      log.push_back({kLogAcuantQuality, "Document result: FAILED (-20)"});
      break;
    case 4:
      log.push_back({kLogAcuantQuality, "Document result: SKIPPED (0)"});
      break;
    default:
      log.push_back({kLogAcuantQuality, "Document result: UNKNOWN (0)"});
      break;
  }
  if (points == 0) return;
  // AdjustScore holds the score within 0..100 and sets auto-process to
  // (score >= 80 and the overall status not "FAIL").
  vr.AdjustScore(points, reasons.empty() ? std::string("ACUANT_QUALITY_ASSESSMENT") : reasons.front(), "ACUANT");
  log.push_back({kLogAcuantQuality,
                 lib::Sprintf("TrustScore adjustment: %+d (new score: %d)", points, vr.TrustScore.Score)});
}

// Takes the tree by value because the image step empties strings in it. Without a field array it
// returns at once, handling neither images nor score. Otherwise the personal and document fields
// are assigned even when a look-up is empty, replacing what doc held.
void parseAcuantDocument(document::Document& doc, json::Value document, const FullpageParseOptions& opts,
                         FullpageLog& log) {
  const json::Value::Array* fields = ArrayMember(ObjectMember(&document, "Fields"), "Field-Array");
  if (fields == nullptr) return;
  const FieldTable table(*fields);
  document::PersonalData& p = doc.PersonalData;
  document::DocumentDetails& d = doc.DocumentDetails;
  p.Surname = selectBestNameValue(table.Lookup({"Surname"}), table.Lookup({"VIZ Surname"}));
  p.GivenNames = selectBestNameValue(table.Lookup({"Given Name"}), table.Lookup({"VIZ Given Name"}));
  p.DateOfBirth = parseFullpageScannerDate(table.Lookup({"Birth Date", "VIZ Birth Date"}));
  p.PlaceOfBirth = table.Lookup({"Birth Place", "VIZ Birth Place"});
  p.Sex = table.Lookup({"Sex", "VIZ Sex"});
  p.Nationality = table.Lookup({"Nationality Code", "Issuing State Code"});
  p.PersonalNumber = table.Lookup({"Personal Number", "VIZ Personal Number"});
  d.DocumentNumber = table.Lookup({"Document Number", "VIZ Document Number"});
  d.IssuingCountry = table.Lookup({"Issuing State Code"});
  d.IssuingAuthority = table.Lookup({"Issuing Authority", "VIZ Issuing Authority"});
  d.DateOfIssue = parseFullpageScannerDate(table.Lookup({"Issue Date", "VIZ Issue Date"}));
  d.DateOfExpiry = parseFullpageScannerDate(table.Lookup({"Expiration Date", "VIZ Expiration Date"}));
  d.DocumentType = FullpageDocumentType(table.Lookup({"Document Class Name"}), /*classification=*/false);
  p.Address.Raw = table.Lookup({"Address", "VIZ Address", "Full Address", "Residence Address"});
  if (std::string mrz = table.Lookup({"MRZ"}); !mrz.empty()) {
    doc.EnsureRawData();
    (*doc.RawData)["mrz_raw"] = std::move(mrz);
  }

  extractAcuantImages(doc, document, opts.logger);
  calculateAcuantQualityScore(doc, document, log);
  log.push_back({kLogAcuantParse, lib::Sprintf("Parsed Acuant document: %s %s, %s", p.GivenNames, p.Surname,
                                               d.DocumentNumber)});
}

// The checks on the document JSON come before doc is written, so an error return leaves doc
// unchanged. After them the call succeeds, even when neither shape is present or the
// classification is unusable.
lib::Status parseFullpageScannerData(document::Document& doc, std::string_view documentData,
                                     std::string_view classification, const FullpageParseOptions& opts,
                                     FullpageLog& log) {
  if (documentData.empty()) return lib::Error("no fullpage scanner document data found");
  lib::Result<json::Value> parsed = json::Parse(documentData);
  if (!parsed.ok()) return lib::Errorf("failed to parse fullpage scanner data JSON: %w", parsed.error());
  json::Value root = std::move(*parsed);
  if (!root.is_object())
    return lib::Errorf("failed to parse fullpage scanner data JSON: %s", "the document is a JSON " +
                                                                           std::string(root.type_name()) +
                                                                           ", not an object");

  if (json::Value* acuant = ObjectMember(&root, "Document")) {
    // The dump must come before the next line, which moves the Document subtree out of root.
    if (opts.debug_dump) opts.debug_dump(root);
    parseAcuantDocument(doc, std::move(*acuant), opts, log);
  } else if (const json::Value::Array* list = ArrayMember(&root, "DataFields")) {
    parseDataFieldsArray(doc, *list);
  }

  // The classification overrides the type and country from the fields. Bad JSON or a non-object is
  // passed over without an error. A Type string outside the known names still replaces the type,
  // with "ID"; an empty country is ignored.
  if (!classification.empty()) {
    lib::Result<json::Value> cls = json::Parse(classification);
    if (cls.ok() && cls->is_object()) {
      if (const std::string* type = StringMember(&*cls, "Type"))
        doc.DocumentDetails.DocumentType = FullpageDocumentType(*type, /*classification=*/true);
      if (const std::string* country = StringMember(&*cls, "IssuingCountry"); country != nullptr && !country->empty())
        doc.DocumentDetails.IssuingCountry = *country;
    }
  }
  // The type can still be empty here, for instance when the DataFields shape, which sets none,
  // came without a classification.
  if (doc.DocumentDetails.DocumentType.empty()) doc.DocumentDetails.DocumentType = "ID";

  // Runs after the fields are filled, since the formatter is given Nationality. The second test
  // keeps an unset formatter from being called.
  if (opts.format_names && opts.format_name) {
    document::PersonalData& p = doc.PersonalData;
    p.Surname = opts.format_name(p.Surname, p.Nationality);
    p.GivenNames = opts.format_name(p.GivenNames, p.Nationality);
  }
  return {};
}

}  // namespace kestova::server
