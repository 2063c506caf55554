// Country tables and name conversion. Countries are written as ISO 3166-1
// alpha-3 codes everywhere in the system; this module checks them, converts
// alpha-2 <-> alpha-3, turns free-text country names into codes and gives the
// language and locale tag of a country.
//
//   iso3166::IsValidAlpha3("cze")                  -> true
//   iso3166::Alpha2ToAlpha3("SK")                  -> "SVK"
//   iso3166::CountryNameToCode("Česká republika")  -> "CZE"
//   iso3166::GetPreferredLanguage(" cz ")          -> "cs"
//   iso3166::LanguageToLocale("de", "AUT")         -> "de-AT"
//
//   // A converter that logs its matches (the logger must outlive it):
//   iso3166::LoggerAdapter<logging::Logger> log(*app_logger);
//   iso3166::Converter conv = iso3166::NewConverter(&log);
//   std::string code = conv.CountryNameToCode(nationality);
//
// Every table is fixed and read-only; all operations may be called from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/format.h"
#include "lib/record.h"

namespace kestova::iso3166 {

// The code of the language of a country name: "en", "cs", "de", "pl" or "sk".
using Language = std::string;

struct Country {
  int NumericCode = 0;   // ISO 3166-1 numeric
  std::string Alpha2;    // two upper-case letters
  std::string Alpha3;    // three upper-case letters
  std::map<Language, std::string> Names;  // all five languages

  // The name in `lang`; the English name for any other language.
  std::string Name(std::string_view lang) const;
};

// The 193 member states of the United Nations in alphabetical order of their
// English names, as a new list on each call.
std::vector<Country> GetAllCountries();
// The row of an alpha-3 code (any letter case), or nullptr.
const Country* GetByAlpha3(std::string_view code);
bool IsValidAlpha3(std::string_view code);
// "" when the code is not in the table. Neither trims blanks.
std::string Alpha2ToAlpha3(std::string_view code);
std::string Alpha3ToAlpha2(std::string_view code);

// The language of a country's official language list.
struct OfficialLanguage {
  std::string Code;  // two or three lower-case letters
  std::string Name;  // English name of the language
};
struct CountryLanguages {
  std::vector<OfficialLanguage> Languages;  // the preferred language first
};
// The official languages of a country (alpha-3), or nullptr (Liechtenstein).
const CountryLanguages* GetCountryLanguages(std::string_view alpha3);

// The preferred language code of a country given as alpha-2 or alpha-3 code
// (blanks around it and letter case do not matter); "" for anything else,
// including country names, and for Liechtenstein.
std::string GetPreferredLanguage(std::string_view country_code);

// A locale tag for requests in `language` about a country (alpha-2 or alpha-3,
// may be empty): the country's own tag when it speaks that language
// ("de", "AUT" -> "de-AT"), else the language's default tag ("fr", "CHE" ->
// "fr-FR"), else "<language>-<LANGUAGE>". A language containing "-" is
// returned as it is.
std::string LanguageToLocale(std::string_view language, std::string_view country_code);

// The key under which the converter stores and looks up names: lower case,
// without diacritics, without . , ' " ( ), with - and _ as blanks and single
// blanks between words ("Côte d'Ivoire" -> "cote divoire").
std::string NormalizeName(std::string_view name);

// What the converter needs of a logger: Debugf, Infof and Warnf with a format
// text and its values (lib::Sprintf verbs).
class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarn };
  virtual ~Logger() = default;

  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Write(Level::kDebug, lib::Sprintf(format, args...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Write(Level::kInfo, lib::Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Write(Level::kWarn, lib::Sprintf(format, args...));
  }

 protected:
  virtual void Write(Level level, const std::string& message) = 0;
};

// Passes the converter's lines to any logger with format methods of these
// names, such as the shared logging::Logger. `target` must outlive it.
template <class L>
class LoggerAdapter final : public Logger {
 public:
  explicit LoggerAdapter(L& target) : target_(target) {}

 protected:
  void Write(Level level, const std::string& message) override {
    switch (level) {
      case Level::kDebug: target_.Debugf("%s", message); break;
      case Level::kInfo: target_.Infof("%s", message); break;
      case Level::kWarn: target_.Warnf("%s", message); break;
    }
  }

 private:
  L& target_;
};

// Free-text country names (English, Czech, German, Polish, Slovak, native
// spellings, common aliases and codes) to alpha-3 codes. Read-only once built.
class Converter {
 public:
  Converter(Converter&&) = default;
  Converter& operator=(Converter&&) = default;

  // The alpha-3 code for a name, or "". A name whose key is in the index gives
  // its code; otherwise, when the key has at least 4 bytes, the longest key of
  // at least 4 bytes contained in it, else the shortest key that contains it
  // (equal lengths: the key stored first). Codes outside the country table
  // (XKX, TWN, ...) can be returned.
  std::string CountryNameToCode(std::string_view name) const;

  // Number of keys in the name index.
  std::size_t size() const { return entries_.size(); }

 private:
  friend Converter NewConverter(Logger* logger);
  explicit Converter(Logger* logger) : logger_(logger) {}
  void buildIndex();
  void store(const std::string& key, std::string_view code, bool replace);

  struct Entry {
    std::string key;
    std::string code;
  };
  Logger* logger_;              // may be null: nothing is logged
  std::vector<Entry> entries_;  // in the order they were stored
  std::unordered_map<std::string, std::size_t> positions_;  // key -> index in entries_
};

// A converter with its name index built; `logger` may be null and must
// outlive the converter.
Converter NewConverter(Logger* logger = nullptr);

// CountryNameToCode through the module's own converter, which does not log.
std::string CountryNameToCode(std::string_view name);

// One element of the administrator country list.
struct countryResponse {
  std::string Alpha2;
  std::string Alpha3;
  std::string Name;
  static const lib::RecordInfo& Describe();
};

// The reply body of GET /api/v1/iso3166/countries (status 200, never an
// error): {"countries":[{"alpha2","alpha3","name"}, ...]} for all 193
// countries in table order. `lang` is the "lang" query value ("" when
// absent): exactly "en", "de", "pl" or "sk" selects that language, anything
// else Czech.
std::string apiISO3166CountriesGET(std::string_view lang);

}  // namespace kestova::iso3166
