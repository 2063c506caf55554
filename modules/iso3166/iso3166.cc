/*
 * Translates country names and codes into each other and into languages and locale tags. The code
 * look-ups read tables that are built from constant rows on first use and not changed afterwards.
 * Name matching has its own index inside Converter, which buildIndex must fill before the first
 * query; queries and index keys pass through the same NormalizeName, so they can be compared byte
 * for byte. The country list reply is made from the same tables as the look-ups.
 */
#include "iso3166/iso3166.h"

#include <utility>

#include "iso3166/tables.h"
#include "lib/diacritics.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"

namespace kestova::iso3166 {

namespace {

using internal::kNameLanguages;

// Per-code-point case mappings (no context, no length changes), so that
// "İ" lower-cases to "i" and "ß" stays as it is.
std::string ToLower(std::string_view s) { return lib::ToLowerUnicode(s); }
std::string ToUpper(std::string_view s) { return lib::ToUpperUnicode(s); }

// Repeated blanks give empty parts, which are dropped. The order is kept because the first code
// later counts as the preferred language.
std::vector<std::string> SplitCodes(std::string_view codes) {
  std::vector<std::string> out;
  for (const std::string& part : lib::Split(codes, " ")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The code maps hold positions in `countries` rather than pointers, so they do not depend on where
// the vector's storage lies. Look-ups upper-case their argument, so the codes in the rows must be
// upper case to be found.
struct Tables {
  std::vector<Country> countries;
  std::unordered_map<std::string, std::size_t> by_alpha2;
  std::unordered_map<std::string, std::size_t> by_alpha3;
  std::unordered_map<std::string, CountryLanguages> languages;
  std::unordered_map<std::string, std::string> country_locales;   // alpha-3 -> tag
  std::unordered_map<std::string, std::string> language_locales;  // language -> tag
};

Tables BuildTables() {
  Tables t;
  t.countries.reserve(internal::kCountryRows.size());
  for (const internal::CountryRow& row : internal::kCountryRows) {
    Country c;
    c.NumericCode = row.numeric;
    c.Alpha2 = row.alpha2;
    c.Alpha3 = row.alpha3;
    // A row's names stand in the order of kNameLanguages, so both must be changed together.
    for (std::size_t i = 0; i < kNameLanguages.size(); ++i) {
      c.Names.emplace(std::string(kNameLanguages[i]), row.names[i]);
    }
    // The current size is the position this country is about to take, so both codes must be
    // entered before the push_back, which also empties `c`.
    t.by_alpha2.emplace(c.Alpha2, t.countries.size());
    t.by_alpha3.emplace(c.Alpha3, t.countries.size());
    t.countries.push_back(std::move(c));
  }

  std::unordered_map<std::string, std::string> language_names;
  for (const internal::LanguageName& n : internal::kLanguageNames) language_names.emplace(n.code, n.name);
  for (const internal::LanguageRow& row : internal::kLanguageRows) {
    CountryLanguages langs;
    for (std::string& code : SplitCodes(row.codes)) {
      auto name = language_names.find(code);
      // A language without a known name keeps its code and gets an empty name.
      langs.Languages.push_back(
          OfficialLanguage{code, name == language_names.end() ? std::string() : name->second});
    }
    t.languages.emplace(row.alpha3, std::move(langs));
  }

  // Exceptions go in first, and the loop below skips countries that already have a tag. The rest
  // combine their first language with the alpha-2 code: "cs" and "CZ" give "cs-CZ". A country
  // without languages gets no tag.
  for (const internal::CountryLocale& e : internal::kCountryLocaleExceptions) {
    t.country_locales.emplace(e.alpha3, e.tag);
  }
  for (const Country& c : t.countries) {
    if (t.country_locales.count(c.Alpha3) != 0) continue;
    auto langs = t.languages.find(c.Alpha3);
    if (langs == t.languages.end() || langs->second.Languages.empty()) continue;
    t.country_locales.emplace(c.Alpha3, langs->second.Languages.front().Code + "-" + c.Alpha2);
  }

  // The part before the hyphen is the key: "de-DE" is stored under "de". If a language is listed
  // twice, the first tag stays.
  for (std::string_view tag : internal::kLanguageLocales) {
    t.language_locales.emplace(std::string(tag.substr(0, tag.find('-'))), std::string(tag));
  }
  return t;
}

// Built on the first call, with thread-safe initialisation. Pointers handed out by the look-ups
// refer to this object and stay valid as long as it lives. BuildTables must not call a function
// that comes back here, as it would re-enter the unfinished initialisation.
const Tables& tables() {
  static const Tables t = BuildTables();
  return t;
}

// Trimmed and upper-cased alpha-2 or alpha-3 code to the alpha-3 code of a
// table country; "" for anything else.
std::string CountryCodeStep(std::string_view code) {
  // Trimming comes before the length test, so " cze " becomes "CZE" and is taken as an alpha-3
  // code.
  std::string c = ToUpper(lib::TrimSpace(code));
  if (c.size() == 2) return Alpha2ToAlpha3(c);
  if (c.size() == 3 && IsValidAlpha3(c)) return c;
  return {};
}

// Names shorter than this match only exactly: "us" must not find "Russia".
constexpr std::size_t kLooseMinBytes = 4;

}  // namespace

// Falls back to the English name when `lang` is missing, and to an empty text when that is missing
// too.
std::string Country::Name(std::string_view lang) const {
  auto it = Names.find(std::string(lang));
  if (it != Names.end()) return it->second;
  it = Names.find("en");
  return it == Names.end() ? std::string() : it->second;
}

// Returns a copy of the whole list, which the caller may change freely.
std::vector<Country> GetAllCountries() { return tables().countries; }

// Ignores case but does not trim, so a code with a blank around it is not found. The pointer
// refers to the shared tables and must not be deleted; an unknown code gives null.
const Country* GetByAlpha3(std::string_view code) {
  const Tables& t = tables();
  auto it = t.by_alpha3.find(ToUpper(code));
  return it == t.by_alpha3.end() ? nullptr : &t.countries[it->second];
}

bool IsValidAlpha3(std::string_view code) { return GetByAlpha3(code) != nullptr; }

std::string Alpha2ToAlpha3(std::string_view code) {
  const Tables& t = tables();
  auto it = t.by_alpha2.find(ToUpper(code));
  return it == t.by_alpha2.end() ? std::string() : t.countries[it->second].Alpha3;
}

std::string Alpha3ToAlpha2(std::string_view code) {
  const Country* c = GetByAlpha3(code);
  return c == nullptr ? std::string() : c->Alpha2;
}

const CountryLanguages* GetCountryLanguages(std::string_view alpha3) {
  const Tables& t = tables();
  auto it = t.languages.find(ToUpper(alpha3));
  return it == t.languages.end() ? nullptr : &it->second;
}

// Takes alpha-2 or alpha-3. The first language in the country's row is the preferred one; an
// unknown country or one without languages gives an empty text.
std::string GetPreferredLanguage(std::string_view country_code) {
  std::string alpha3 = CountryCodeStep(country_code);
  if (alpha3.empty()) return {};
  const CountryLanguages* langs = GetCountryLanguages(alpha3);
  if (langs == nullptr || langs->Languages.empty()) return {};
  return langs->Languages.front().Code;
}

std::string LanguageToLocale(std::string_view language, std::string_view country_code) {
  // A text with a hyphen is taken as a finished tag and returned as it is, without a look at its
  // case or at the country.
  if (language.find('-') != std::string_view::npos) return std::string(language);
  const std::string lang = ToLower(language);
  const Tables& t = tables();
  if (!country_code.empty()) {
    std::string alpha3 = CountryCodeStep(country_code);
    if (!alpha3.empty()) {
      auto tag = t.country_locales.find(alpha3);
      // The country's tag is used only if its language is the one asked for. With "de-AT" for the
      // country, "de" gives "de-AT", while "en" moves on to the general tag for English.
      if (tag != t.country_locales.end() && tag->second.substr(0, tag->second.find('-')) == lang) {
        return tag->second;
      }
    }
  }
  auto tag = t.language_locales.find(lang);
  if (tag != t.language_locales.end()) return tag->second;
  // A language without a listed tag is doubled, so "xx" becomes "xx-XX".
  return lang + "-" + ToUpper(lang);
}

// Lower-cases, strips diacritics, then removes punctuation, then tidies blanks. Blanks come last
// because replaced hyphens create new ones. "Côte d'Ivoire" becomes "cote divoire".
std::string NormalizeName(std::string_view name) {
  if (name.empty()) return {};
  const std::string folded = lib::RemoveDiacritics(ToLower(name));

  std::string punct;
  punct.reserve(folded.size());
  // Going byte by byte works on UTF-8 because bytes of a multi-byte character are 0x80 or above
  // and cannot equal these ASCII signs.
  for (char ch : folded) {
    switch (ch) {
      case '.': case ',': case '\'': case '"': case '(': case ')':
        break;
      // A hyphen separates words and turns into a blank, so "guinea-bissau" equals "guinea
      // bissau"; the signs above vanish without leaving a gap.
      case '-': case '_':
        punct.push_back(' ');
        break;
      default:
        punct.push_back(ch);
    }
  }

  std::string out;
  out.reserve(punct.size());
  // A blank is written only when another visible character follows, which drops blanks at both
  // ends and joins runs into one.
  bool pending_blank = false;
  for (std::size_t i = 0; i < punct.size();) {
    int size = 0;
    char32_t r = lib::DecodeRune(punct, i, size);
    if (lib::IsSpaceRune(r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(punct, i, static_cast<std::size_t>(size));
    }
    i += static_cast<std::size_t>(size);
  }
  return out;
}

// `entries_` keeps the order of insertion, which decides ties in the loose match, and `positions_`
// finds a key in it. A replaced code keeps its old position. Empty keys are refused, since a query
// of mere punctuation would otherwise match one exactly.
void Converter::store(const std::string& key, std::string_view code, bool replace) {
  if (key.empty()) return;
  auto it = positions_.find(key);
  if (it != positions_.end()) {
    if (replace) entries_[it->second].code = std::string(code);
    return;
  }
  positions_.emplace(key, entries_.size());
  entries_.push_back(Entry{key, std::string(code)});
}

// Four passes; the first writer of a key wins except in the first pass. Aliases
// therefore beat alpha-2 codes and country names ("ČR" makes "CR" Czechia,
// not Costa Rica), and codes are keys only through the alias rows.
void Converter::buildIndex() {
  for (const internal::AliasRow& row : internal::kAliasRows) {
    store(NormalizeName(row.alpha3), row.alpha3, /*replace=*/true);
  }
  // Aliases and alpha-2 codes need separate loops: in one loop an earlier row's alpha-2 code could
  // take a key that a later row lists as an alias.
  for (const internal::AliasRow& row : internal::kAliasRows) {
    for (const char* alias : row.aliases) store(NormalizeName(alias), row.alpha3, false);
  }
  for (const internal::AliasRow& row : internal::kAliasRows) {
    store(NormalizeName(row.alpha2), row.alpha3, false);
  }
  for (const internal::CountryRow& row : internal::kCountryRows) {
    for (const char* name : row.names) store(NormalizeName(name), row.alpha3, false);
  }
  if (logger_ != nullptr) {
    logger_->Infof("[iso3166] Built converter index with %d country name variants", entries_.size());
  }
}

std::string Converter::CountryNameToCode(std::string_view name) const {
  if (name.empty()) return {};
  // The key can be empty although the name is not, as for "...". It then matches nothing and the
  // call ends in the warning below.
  const std::string key = NormalizeName(name);
  if (auto it = positions_.find(key); it != positions_.end()) {
    const std::string& code = entries_[it->second].code;
    if (logger_ != nullptr) logger_->Debugf("[iso3166] Exact match: '%s' -> '%s'", name, code);
    return code;
  }

  // Loose match, deterministic: a key inside the name beats a key around it,
  // the most specific key wins ("nigerian" holds "nigeria" and "niger"), and
  // equal lengths go to the key stored first.
  const Entry* best = nullptr;
  if (key.size() >= kLooseMinBytes) {
    const Entry* inside = nullptr;
    const Entry* around = nullptr;
    for (const Entry& e : entries_) {
      if (e.key.size() < kLooseMinBytes) continue;
      // The strict comparison leaves the earlier entry in place on equal length. For "nigerian",
      // "nigeria" with 7 bytes replaces "niger" with 5, or keeps its place if it was seen first.
      if (key.find(e.key) != std::string::npos) {
        if (inside == nullptr || e.key.size() > inside->key.size()) inside = &e;
      } else if (inside == nullptr && e.key.find(key) != std::string::npos) {
        // Here the shortest key wins because it adds least to the query: for "slovak", "slovakia"
        // (8 bytes) beats "slovak republic" (15). Once a key inside the name is known, this search
        // stops, as its result would not be used.
        if (around == nullptr || e.key.size() < around->key.size()) around = &e;
      }
    }
    best = inside != nullptr ? inside : around;
  }
  if (best != nullptr) {
    if (logger_ != nullptr) {
      logger_->Debugf("[iso3166] Fuzzy match: '%s' -> '%s' (via '%s')", name, best->code, best->key);
    }
    return best->code;
  }
  if (logger_ != nullptr) logger_->Warnf("[iso3166] No match found for country name: '%s'", name);
  return {};
}

// The index is complete before the converter is handed out. A null logger means silence; any other
// is used again in later look-ups and so must outlive the converter.
Converter NewConverter(Logger* logger) {
  Converter c(logger);
  c.buildIndex();
  return c;
}

std::string CountryNameToCode(std::string_view name) {
  // Built on first use; static initialisation is thread-safe, so concurrent
  // first calls build it once.
  static const Converter converter = NewConverter(nullptr);
  return converter.CountryNameToCode(name);
}

const lib::RecordInfo& countryResponse::Describe() {
  using Self = countryResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("countryResponse")
                                          .KESTOVA_FIELD(Alpha2, "alpha2", kAlways)
                                          .KESTOVA_FIELD(Alpha3, "alpha3", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .Build();
  return info;
}

namespace {

// Wraps the list in an object, so that the reply holds it under "countries" and is not a bare
// array.
struct countriesReply {
  std::vector<countryResponse> Countries;
  static const lib::RecordInfo& Describe() {
    using Self = countriesReply;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("countriesReply")
                                            .KESTOVA_FIELD(Countries, "countries", kAlways)
                                            .Build();
    return info;
  }
};

}  // namespace

std::string apiISO3166CountriesGET(std::string_view lang) {
  // Any other language, the empty one included, selects Czech. English comes in only through
  // Country::Name, for a country that has no name in the selected language.
  const std::string_view selected =
      (lang == "en" || lang == "de" || lang == "pl" || lang == "sk") ? lang : std::string_view("cs");
  countriesReply reply;
  const Tables& t = tables();
  reply.Countries.reserve(t.countries.size());
  for (const Country& c : t.countries) {
    reply.Countries.push_back(countryResponse{c.Alpha2, c.Alpha3, c.Name(selected)});
  }
  // Only texts are written, and writing a text cannot fail.
  lib::Result<std::string> body = lib::ToJSON(reply);
  // The text is moved out of the result to avoid a copy; an error would give an empty body.
  return body.ok() ? std::move(*body) : std::string();
}

}  // namespace kestova::iso3166
