// The fixed tables behind the country operations, as plain rows. Only the
// module and its tests read them; everything else goes through iso3166.h.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kestova::iso3166::internal {

inline constexpr std::size_t kNameLanguageCount = 5;
// The languages of a country row's names, in the column order of CountryRow.
inline constexpr std::array<std::string_view, kNameLanguageCount> kNameLanguages = {"en", "cs", "de",
                                                                                   "pl", "sk"};

struct CountryRow {
  int numeric;
  const char* alpha2;
  const char* alpha3;
  std::array<const char*, kNameLanguageCount> names;  // en, cs, de, pl, sk
};

// The UN member states in alphabetical order of the English name (generated,
// countries_data.cc).
extern const std::array<CountryRow, 193> kCountryRows;

// Extra names for the name index. A row may carry a code outside the country
// table (Kosovo, Taiwan, ...): such countries are known to the converter only.
struct AliasRow {
  const char* alpha3;
  const char* alpha2;
  std::initializer_list<const char*> aliases;
};
extern const std::array<AliasRow, 201> kAliasRows;

// Official languages per country, the preferred one first, as codes separated
// by blanks ("de fr it rm").
struct LanguageRow {
  const char* alpha3;
  const char* codes;
};
extern const std::array<LanguageRow, 192> kLanguageRows;

// English names of the language codes used in kLanguageRows.
struct LanguageName {
  const char* code;
  const char* name;
};
extern const std::array<LanguageName, 81> kLanguageNames;

// Locale tags of countries whose tag is not "<preferred language>-<alpha-2>".
struct CountryLocale {
  const char* alpha3;
  const char* tag;
};
extern const std::array<CountryLocale, 3> kCountryLocaleExceptions;

// The default locale of each language, keyed by the part before the "-".
extern const std::array<const char*, 103> kLanguageLocales;

}  // namespace kestova::iso3166::internal
