/*
 * Checks the country tables and the lookups built on them, mostly by running rows of input and
 * expected output through the public functions. The table tests also read the raw rows from
 * tables.h, so that a bad row shows up by its code and not only as a wrong lookup later. The
 * converter tests build their own indexes and compare results, tie-breaking and log lines, with
 * loggers defined here that record what they receive. ASSERT macros stand where a later line would
 * dereference or index the checked value; the other checks use EXPECT, so one run reports several
 * bad rows.
 */
#include "iso3166/iso3166.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "iso3166/tables.h"
#include "lib/json.h"
#include "lib/text.h"

namespace kestova::iso3166 {
namespace {

// Compares bytes with the range 'A' to 'Z' instead of calling isupper, so the result does not
// depend on the locale and any byte of a multi-byte letter fails.
bool IsUpperAscii(const std::string& s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

TEST(CountryTable, HasTheMemberStatesWithAllFiveNames) {
  const std::vector<Country> all = GetAllCountries();
  // Must stop the test on a wrong count, since front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(all.size(), 193u);
  EXPECT_EQ(all.front().Alpha3, "AFG");
  EXPECT_EQ(all.back().Alpha3, "ZWE");
  std::set<std::string> alpha2, alpha3;
  std::set<int> numeric;
  for (const Country& c : all) {
    EXPECT_TRUE(IsUpperAscii(c.Alpha2, 2)) << c.Alpha2;
    EXPECT_TRUE(IsUpperAscii(c.Alpha3, 3)) << c.Alpha3;
    EXPECT_GT(c.NumericCode, 0) << c.Alpha3;
    alpha2.insert(c.Alpha2);
    alpha3.insert(c.Alpha3);
    numeric.insert(c.NumericCode);
    // Exactly five entries, together with the five successful finds below, prove that the map
    // holds no other language.
    ASSERT_EQ(c.Names.size(), 5u) << c.Alpha3;
    for (const char* lang : {"en", "cs", "de", "pl", "sk"}) {
      auto it = c.Names.find(lang);
      ASSERT_NE(it, c.Names.end()) << c.Alpha3 << " " << lang;
      EXPECT_FALSE(it->second.empty()) << c.Alpha3 << " " << lang;
      EXPECT_TRUE(lib::IsValidUTF8(it->second)) << c.Alpha3 << " " << lang;
    }
  }
  // The sets drop duplicates, so a size of 193 after 193 inserts means that no two countries share
  // a code.
  EXPECT_EQ(alpha2.size(), 193u);
  EXPECT_EQ(alpha3.size(), 193u);
  EXPECT_EQ(numeric.size(), 193u);
  // Not UN members.
  for (const char* code : {"TWN", "XKX", "VAT", "PSE", "HKG"}) EXPECT_EQ(alpha3.count(code), 0u) << code;
}

TEST(CountryTable, FixedRowsAndOrder) {
  const Country* cze = GetByAlpha3("CZE");
  ASSERT_NE(cze, nullptr);
  EXPECT_EQ(cze->NumericCode, 203);
  EXPECT_EQ(cze->Alpha2, "CZ");
  const std::map<Language, std::string> want = {
      {"en", "Czechia"}, {"cs", "Česko"}, {"de", "Tschechien"}, {"pl", "Czechy"}, {"sk", "Česko"}};
  EXPECT_EQ(cze->Names, want);

  // The names stand in the order en, cs, de, pl, sk; the checks below pick them by that index.
  const std::pair<const char*, std::vector<const char*>> rows[] = {
      {"USA", {"United States of America", "Spojené státy americké", "Vereinigte Staaten",
               "Stany Zjednoczone", "Spojené štáty americké"}},
      {"COD", {"Congo, Democratic Republic of the", "Konžská demokratická republika",
               "Kongo, Demokratische Republik", "Demokratyczna Republika Konga",
               "Konžská demokratická republika"}},
      {"KOR", {"Korea, Republic of", "Jižní Korea", "Südkorea", "Korea Południowa", "Južná Kórea"}},
      {"STP", {"Sao Tome and Principe", "Svatý Tomáš a Princův ostrov", "São Tomé und Príncipe",
               "Wyspy Świętego Tomasza i Książęca", "Svätý Tomáš a Princov ostrov"}},
      {"AUT", {"Austria", "Rakousko", "Österreich", "Austria", "Rakúsko"}},
      {"MKD", {"North Macedonia", "Severní Makedonie", "Nordmazedonien", "Macedonia Północna",
               "Severné Macedónsko"}},
  };
  for (const auto& [code, names] : rows) {
    const Country* c = GetByAlpha3(code);
    ASSERT_NE(c, nullptr) << code;
    EXPECT_EQ(c->Name("en"), names[0]) << code;
    EXPECT_EQ(c->Name("cs"), names[1]) << code;
    EXPECT_EQ(c->Name("de"), names[2]) << code;
    EXPECT_EQ(c->Name("pl"), names[3]) << code;
    EXPECT_EQ(c->Name("sk"), names[4]) << code;
  }
  EXPECT_EQ(GetByAlpha3("AFG")->Name("cs"), "Afghánistán");
  // Unknown languages fall back to English.
  EXPECT_EQ(GetByAlpha3("DEU")->Name("fr"), "Germany");
  EXPECT_EQ(GetByAlpha3("DEU")->Name(""), "Germany");

  // Order by English name with accents ignored: "Côte d'Ivoire" after
  // "Costa Rica", "Türkiye" between "Tunisia" and "Turkmenistan".
  const std::vector<Country> all = GetAllCountries();
  // Gives the index of a code, or the list size when it is absent. If both codes of a comparison
  // were missing, 193 would be compared with 194 and the check would still fail.
  auto pos = [&](const char* code) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].Alpha3 == code) return i;
    return all.size();
  };
  EXPECT_EQ(pos("CIV"), pos("CRI") + 1);
  EXPECT_EQ(pos("TUR"), pos("TUN") + 1);
  EXPECT_EQ(pos("TKM"), pos("TUR") + 1);
  // The order follows the names, not the codes: SWZ comes directly after EST although its code
  // sorts far behind.
  EXPECT_EQ(pos("SWZ"), pos("EST") + 1);
}

// Changes a name inside a row as well as the length of the list, so a copy that still shared its
// name maps with the table would be noticed too.
TEST(CountryTable, GetAllCountriesIsACopy) {
  std::vector<Country> first = GetAllCountries();
  first[0].Names["cs"] = "changed";
  first.pop_back();
  EXPECT_EQ(GetAllCountries().size(), 193u);
  EXPECT_EQ(GetAllCountries()[0].Name("cs"), "Afghánistán");
}

// Each input goes through both conversions. A code has either two or three letters, so at most one
// of the two results is non-empty.
TEST(Codes, LookupsTable) {
  struct Case {
    const char* in;
    bool valid3;
    const char* to2;  // Alpha3ToAlpha2(in)
    const char* to3;  // Alpha2ToAlpha3(in)
  };
  const Case cases[] = {
      {"CZE", true, "CZ", ""},
      {"cze", true, "CZ", ""},
      {"sVk", true, "SK", ""},
      {"CZ", false, "", "CZE"},
      {"cz", false, "", "CZE"},
      {"gb", false, "", "GBR"},
      {"UK", false, "", ""},    // an alias, not a code
      {"TWN", false, "", ""},   // known to the converter only
      {"XKX", false, "", ""},
      {"TW", false, "", ""},
      {" CZE", false, "", ""},  // no trimming
      {"CZ ", false, "", ""},
      {"", false, "", ""},
      {"Czechia", false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidAlpha3(c.in), c.valid3) << c.in;
    EXPECT_EQ(GetByAlpha3(c.in) != nullptr, c.valid3) << c.in;
    EXPECT_EQ(Alpha3ToAlpha2(c.in), c.to2) << c.in;
    EXPECT_EQ(Alpha2ToAlpha3(c.in), c.to3) << c.in;
  }
  // Round trip over the whole table: both directions must lead back to the same row.
  for (const Country& c : GetAllCountries()) {
    EXPECT_EQ(Alpha2ToAlpha3(c.Alpha2), c.Alpha3);
    EXPECT_EQ(Alpha3ToAlpha2(c.Alpha3), c.Alpha2);
  }
}

TEST(Tables, AliasAndLanguageRowsAreConsistent) {
  std::set<std::string> alias_codes;
  std::set<std::string> outside;
  for (const internal::AliasRow& row : internal::kAliasRows) {
    // An std::array given fewer rows than its declared size fills the rest with null pointers.
    // This catches such a tail before a std::string is built from it, which would be undefined.
    ASSERT_NE(row.alpha3, nullptr);
    ASSERT_NE(row.alpha2, nullptr);
    // insert() returns false in .second when the code is already there, so a second row for the
    // same country is reported by its code.
    EXPECT_TRUE(alias_codes.insert(row.alpha3).second) << "duplicate row " << row.alpha3;
    if (const Country* c = GetByAlpha3(row.alpha3)) {
      EXPECT_EQ(row.alpha2, c->Alpha2) << row.alpha3;
    } else {
      outside.insert(std::string(row.alpha3) + "/" + row.alpha2);
    }
  }
  // 193 countries without PAN make 192, and the 9 codes outside the country table bring the total
  // to 201.
  EXPECT_EQ(alias_codes.size(), 201u);
  EXPECT_EQ(outside, (std::set<std::string>{"ABW/AW", "ANT/AN", "HKG/HK", "MAC/MO", "MNP/MP", "PSE/PS",
                                            "TWN/TW", "VAT/VA", "XKX/XK"}));
  for (const Country& c : GetAllCountries()) {
    // PAN is the one country without an alias row. That is why the converter finds "Panama" by its
    // name but returns "" for "PAN" and "PA".
    EXPECT_EQ(alias_codes.count(c.Alpha3), c.Alpha3 == "PAN" ? 0u : 1u) << c.Alpha3;
    const CountryLanguages* langs = GetCountryLanguages(c.Alpha3);
    if (c.Alpha3 == "LIE") {
      EXPECT_EQ(langs, nullptr);
      // LIE has no language list, so the checks below would dereference a null pointer.
      continue;
    }
    ASSERT_NE(langs, nullptr) << c.Alpha3;
    ASSERT_FALSE(langs->Languages.empty()) << c.Alpha3;
    for (const OfficialLanguage& l : langs->Languages) {
      // The language rows hold codes only and the names stand in a separate table, so this shows
      // that each listed code also has a name.
      EXPECT_FALSE(l.Name.empty()) << c.Alpha3 << " " << l.Code;
    }
  }
  // The same guard against a null tail as for the alias rows, here for the declared 103 tags.
  for (const char* tag : internal::kLanguageLocales) ASSERT_NE(tag, nullptr);
  const CountryLanguages* che = GetCountryLanguages("CHE");
  ASSERT_NE(che, nullptr);
  ASSERT_EQ(che->Languages.size(), 4u);
  EXPECT_EQ(che->Languages[0].Code, "de");
  EXPECT_EQ(che->Languages[0].Name, "German");
  EXPECT_EQ(che->Languages[3].Code, "rm");
}

TEST(NormalizeName, Table) {
  // Dots and apostrophes vanish while hyphens become blanks, so "U.S.A." stays one word and
  // "Guinea-Bissau" becomes two. The invalid UTF-8 literal is split after \xff because a hex
  // escape takes all hex digits that follow, and "b" is one.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Côte d'Ivoire", "cote divoire"},
      {"U.S.A.", "usa"},
      {"Guinea-Bissau", "guinea bissau"},
      {"ČESKÁ REPUBLIKA", "ceska republika"},
      {"czech_republic", "czech republic"},
      {"Белару́сь", "беларусь"},
      {"Łódź", "łodz"},   // ł has no decomposition
      {"Kıbrıs", "kıbrıs"},
      {"İstanbul", "istanbul"},
      {"Straße", "straße"},
      {"  Korea,  \t(South)\n ", "korea south"},
      {"\"Holy\"\u00a0See", "holy see"},
      {" - . ", ""},
      {"São Tomé", "sao tome"},
      {"יִשְׂרָאֵל", "ישראל"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeName(in), want) << in;
}

// Rows expecting "" are either blank, which leaves an empty key, or shorter than 4 bytes like
// "PAN" and "xy", so the loose match cannot give them a code.
TEST(CountryNameToCode, ExactTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Czech Republic", "CZE"},
      {"ČESKÁ REPUBLIKA", "CZE"},
      {"czech-republic", "CZE"},
      {"cze", "CZE"},
      {"Česko", "CZE"},
      {"CZ", "CZE"},
      {"CR", "CZE"},   // the alias "ČR" beats Costa Rica's alpha-2 code
      {"SR", "SVK"},   // and "SR" beats Suriname's
      {"Costa Rica", "CRI"},
      {"Suriname", "SUR"},
      {"D", "DEU"},
      {"FRG", "DEU"},
      {"Deutschland", "DEU"},
      {"UK", "GBR"},
      {"England", "GBR"},
      {"U.S.", "USA"},
      {"us", "USA"},
      {"Panama", "PAN"},
      {"PAN", ""},      // codes are keys only through the alias rows
      {"PA", ""},
      {"Kongo", "COG"},
      {"Konžská demokratická republika", "COD"},
      {"DRC", "COD"},
      {"Taiwan", "TWN"},
      {"Kosovo", "XKX"},
      {"Косово", "XKX"},
      {"Österreich", "AUT"},
      {"Polska", "POL"},
      {"Słowacja", "SVK"},
      {"Węgry", "HUN"},
      {"Magyarország", "HUN"},
      {"Ivory Coast", "CIV"},
      {"Côte d'Ivoire", "CIV"},
      {"cote divoire", "CIV"},
      {"Türkiye", "TUR"},
      {"Turkey", "TUR"},
      {"日本", "JPN"},
      {"Россия", "RUS"},
      {"Soviet Union", "RUS"},
      {"Korea", "KOR"},
      {"North Korea", "PRK"},
      {"Niger", "NER"},
      {"Nigeria", "NGA"},
      {"Guinea-Bissau", "GNB"},
      {"Svaty Tomas a Principuv Ostrov", "STP"},
      {"Afghánistán", "AFG"},
      {"Simbabwe", "ZWE"},
      {"xy", ""},
      {"", ""},
      {"   ", ""},
  };
  const Converter conv = NewConverter();
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(conv.CountryNameToCode(name), want) << name;
    // The module's own converter must agree with a freshly built one.
    EXPECT_EQ(CountryNameToCode(name), want) << name;
  }
}

TEST(CountryNameToCode, LooseMatchIsDeterministic) {
  // Lengths are those of normalized keys in bytes. "Czechoslovakia" contains "czech" (5) and
  // "slovakia" (8), so the longer one wins. "marshallovy ostrov" and "salamunove ostrovy" both
  // have 18 bytes, so the order of storing decides.
  const std::pair<const char*, const char*> cases[] = {
      // Keys inside the name, longest first.
      {"Romanian", "ROU"},         // "romania", not "oman"
      {"Nigerian", "NGA"},         // "nigeria", not "niger"
      {"Czechoslovakia", "SVK"},   // "slovakia" is longer than "czech"
      {"Republic of South Africa", "ZAF"},
      {"Guinea B", "GIN"},         // "guinea" inside beats "guinea bissau" around it
      // Otherwise keys around the name, shortest first.
      {"Kong", "COG"},             // "kongo" before "hongkong" and "hong kong"
      {"Moldov", "MDA"},
      {"Salvad", "SLV"},
      // Equal lengths: the key stored first ("marshallovy ostrov", an alias,
      // before the country name "salamunove ostrovy").
      {"ostrov", "MHL"},
      // Short names match only exactly.
      {"ira", ""},
      {"zzzz", ""},
  };
  const Converter conv = NewConverter();
  // Repeated on one converter, because a lookup must not change the index or depend on earlier
  // lookups.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, want] : cases) EXPECT_EQ(conv.CountryNameToCode(name), want) << name;
  }
}

// Keeps each line with its level. Write receives the finished message, since the format methods
// inherited from Logger have already filled in the values.
class FakeLogger : public Logger {
 public:
  std::vector<std::pair<Level, std::string>> lines;

 protected:
  void Write(Level level, const std::string& message) override { lines.emplace_back(level, message); }
};

TEST(CountryNameToCode, LogsThroughItsLogger) {
  using Level = Logger::Level;
  // Declared before the converter, which keeps only a pointer to it; locals are destroyed in
  // reverse order, so the logger goes last.
  FakeLogger log;
  const Converter conv = NewConverter(&log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, Level::kInfo);
  EXPECT_EQ(log.lines[0].second,
            lib::Sprintf("[iso3166] Built converter index with %d country name variants", conv.size()));
  // A lower bound instead of an exact number, so that adding aliases does not break the test.
  EXPECT_GT(conv.size(), 1000u);

  // Removes the line from building the index, so that the lines compared below come from lookups
  // alone.
  log.lines.clear();
  EXPECT_EQ(conv.CountryNameToCode(""), "");
  EXPECT_TRUE(log.lines.empty());

  EXPECT_EQ(conv.CountryNameToCode("ČR"), "CZE");
  EXPECT_EQ(conv.CountryNameToCode("Romanian"), "ROU");
  EXPECT_EQ(conv.CountryNameToCode("Atlantis"), "");
  // Messages quote the name as the caller wrote it, while "via" shows the normalized key that
  // matched. An empty name leaves no line at all, not even a warning.
  const std::vector<std::pair<Level, std::string>> want = {
      {Level::kDebug, "[iso3166] Exact match: 'ČR' -> 'CZE'"},
      {Level::kDebug, "[iso3166] Fuzzy match: 'Romanian' -> 'ROU' (via 'romania')"},
      {Level::kWarn, "[iso3166] No match found for country name: 'Atlantis'"},
  };
  EXPECT_EQ(log.lines, want);
}

// Stands in for the shared logger: format methods as templates.
struct FormatLogger {
  std::vector<std::string> lines;
  template <class... A>
  void Debugf(std::string_view f, const A&... a) { lines.push_back("D " + lib::Sprintf(f, a...)); }
  template <class... A>
  void Infof(std::string_view f, const A&... a) { lines.push_back("I " + lib::Sprintf(f, a...)); }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) { lines.push_back("W " + lib::Sprintf(f, a...)); }
};

// The adapter receives text that is already formatted and passes it on as the value of "%s". Used
// as the format itself, the percent sign in "100% Polska" or "%d" would be read as a verb a second
// time.
TEST(CountryNameToCode, LoggerAdapterKeepsLevelsAndPercentSigns) {
  FormatLogger target;
  LoggerAdapter<FormatLogger> adapter(target);
  const Converter conv = NewConverter(&adapter);
  EXPECT_EQ(conv.CountryNameToCode("100% Polska"), "POL");
  EXPECT_EQ(conv.CountryNameToCode("%d"), "");
  // One line from building the index and one for each of the two lookups.
  ASSERT_EQ(target.lines.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the number of
  // keys after it is left open.
  EXPECT_EQ(target.lines[0].rfind("I [iso3166] Built converter index with ", 0), 0u);
  EXPECT_EQ(target.lines[1], "D [iso3166] Fuzzy match: '100% Polska' -> 'POL' (via 'polska')");
  EXPECT_EQ(target.lines[2], "W [iso3166] No match found for country name: '%d'");
}

TEST(GetPreferredLanguage, Table) {
  // Blanks, tabs and line ends around a code are accepted here, unlike in Alpha2ToAlpha3. Codes
  // that only the converter knows, such as TWN, give "".
  const std::pair<const char*, const char*> cases[] = {
      {" cz ", "cs"},  {"CZE", "cs"}, {"che", "de"}, {"BE", "nl"},  {"PHL", "fil"},
      {"PLW", "pau"},  {"gb", "en"},  {"\tSK\n", "sk"},
      {"Czechia", ""}, {"LIE", ""},   {"LI", ""},    {"TWN", ""},   {"XKX", ""},
      {"TW", ""},      {"", ""},      {"C", ""},     {"CZEC", ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(GetPreferredLanguage(code), want) << code;
}

TEST(LanguageToLocale, Table) {
  struct Case {
    const char* lang;
    const char* country;
    const char* want;
  };
  // "de" with "LI" gives "de-LI" although GetPreferredLanguage("LI") is empty, so a country's tag
  // does not depend on its language list. "fil-PH" shows that the language part may have three
  // letters, and "XX" that the language is put in lower case before the fallback builds "xx-XX".
  const Case cases[] = {
      {"de", "AUT", "de-AT"},
      {"fr", "CHE", "fr-FR"},   // Switzerland's tag is de-CH
      {"de", "CHE", "de-CH"},
      {"EN", "USA", "en-US"},
      {"de", "LI", "de-LI"},
      {"de", " li ", "de-LI"},
      {"en", "PLW", "en-PW"},
      {"en", "TUV", "en-TV"},
      {"es", "GNQ", "es-GQ"},
      {"fil", "PH", "fil-PH"},
      {"en", "", "en-GB"},
      {"en", "Czechia", "en-GB"},  // names are not codes
      {"cs", "TWN", "cs-CZ"},
      {"pt-BR", "CZE", "pt-BR"},
      {"xx", "", "xx-XX"},
      {"XX", "CZE", "xx-XX"},
      {"nb", "NOR", "nb-NO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageToLocale(c.lang, c.country), c.want) << c.lang << "/" << c.country;
  }

  // Every country has its own tag for its preferred language.
  for (const Country& c : GetAllCountries()) {
    const std::string lang = GetPreferredLanguage(c.Alpha3);
    // LIE has no preferred language. The tags of PLW and TUV are checked in the table above: PLW
    // prefers "pau", but its tag is "en-PW", so the rule below does not hold for it.
    if (lang.empty() || c.Alpha3 == "PLW" || c.Alpha3 == "TUV") continue;
    EXPECT_EQ(LanguageToLocale(lang, c.Alpha3), lang + "-" + c.Alpha2) << c.Alpha3;
  }
}

TEST(CountriesRoute, ListsAllCountriesInTheSelectedLanguage) {
  // Each language is paired with the names expected for the first and last country, AFG and ZWE.
  // "EN" gives Czech names because the selection is case-sensitive.
  const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
      {"", {"Afghánistán", "Zimbabwe"}},     {"cs", {"Afghánistán", "Zimbabwe"}},
      {"EN", {"Afghánistán", "Zimbabwe"}},   {"xx", {"Afghánistán", "Zimbabwe"}},
      {"en", {"Afghanistan", "Zimbabwe"}},   {"de", {"Afghanistan", "Simbabwe"}},
      {"pl", {"Afganistan", "Zimbabwe"}},    {"sk", {"Afganistan", "Zimbabwe"}},
  };
  for (const auto& [lang, names] : cases) {
    const std::string body = apiISO3166CountriesGET(lang);
    auto doc = json::Parse(body);
    // Must stop here on a parse error, because the lines below reach into the parsed value.
    ASSERT_TRUE(doc.ok()) << lang;
    ASSERT_TRUE(doc->is_object());
    ASSERT_EQ(doc->as_object().size(), 1u);
    const json::Value* list = doc->Find("countries");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->is_array());
    ASSERT_EQ(list->as_array().size(), 193u) << lang;
    const json::Value& first = list->as_array().front();
    const json::Value& last = list->as_array().back();
    EXPECT_EQ(first.Find("name")->as_string(), names.first) << lang;
    EXPECT_EQ(last.Find("name")->as_string(), names.second) << lang;
    EXPECT_EQ(last.Find("alpha3")->as_string(), "ZWE");
  }
  const std::string sk = apiISO3166CountriesGET("sk");
  // Compares the raw text, which also fixes the order of the members and the lack of blanks
  // between them.
  EXPECT_EQ(sk.rfind(R"({"countries":[{"alpha2":"AF","alpha3":"AFG","name":"Afganistan"},)", 0), 0u);
  // Polish and Slovak expect the same two names in the table above; "Nemecko" is what shows that
  // "sk" selects the Slovak column.
  EXPECT_NE(sk.find(R"({"alpha2":"DE","alpha3":"DEU","name":"Nemecko"})"), std::string::npos);
  // The writer's escaping applies: the apostrophe passes, nothing is hand-made.
  EXPECT_NE(apiISO3166CountriesGET("en").find(R"("name":"Côte d'Ivoire")"), std::string::npos);
}

}  // namespace
}  // namespace kestova::iso3166
