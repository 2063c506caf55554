/*
 * Checks the three formatters and isAlreadyFormatted against fixed tables of input and expected
 * output. One table holds edge cases, a second feeds text that must come back untouched, and a
 * third lists the small words by country and formatter and derives its inputs by upper-casing
 * them. The last test runs the formatters from several threads and compares the results. The tests
 * share no changing state and may run in any order.
 */
#include "heuristic-parser/capitalisation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.h"
#include "lib/unicode_case.h"

namespace kestova::heuristic {
namespace {

using Formatter = std::function<std::string(std::string_view, std::string_view)>;

// The format member lets one table mix the three formatters. The function member repeats the
// choice as text, because a std::function cannot name itself in a failure message.
struct Case {
  const char* function;
  Formatter format;
  std::string country, in, out;
};

const Formatter kName = FormatName;
const Formatter kStreet = FormatStreet;
const Formatter kCity = FormatCity;

TEST(Capitalisation, EdgeCases) {
  // Some rows fix results that follow from the rules rather than from good spelling. The inner
  // capital after MAC does not depend on the country, so MACH gives "MacH", while MAC alone has no
  // letter left to raise. A hyphen starts no new word, hence "Novák-svobodová". Two leading blanks
  // count as empty words, so NAD in "  NAD" no longer stands first and becomes "nad".
  const Case cases[] = {
      {"city", kCity, "CZE", "ÚSTÍ NAD LABEM", "Ústí nad Labem"},
      {"city", kCity, "CZE", "NAD LABEM", "Nad Labem"},
      {"city", kCity, "CZE", "MĚSTO ALBRECHTICE", "Město Albrechtice"},
      {"city", kCity, "CZE", "HORNÍ MĚSTO", "Horní město"},
      {"name", kName, "NLD", "PETER VAN DAM", "Peter van Dam"},
      {"name", kName, "DEU", "PETER VAN DAM", "Peter Van Dam"},
      {"name", kName, "AUT", "VON HOLM", "Von Holm"},
      {"name", kName, "CZE", "ŠŤASTNÝ", "Šťastný"},
      {"name", kName, "CZE", "MACHÁČEK", "MacHáček"},
      {"name", kName, "CZE", "MACH", "MacH"},
      {"name", kName, "", "MAC", "Mac"},
      {"name", kName, "GBR", "MC", "Mc"},
      {"name", kName, "", "O'", "O'"},
      {"name", kName, "IRL", "O'NEILL", "O'Neill"},
      {"name", kName, "GBR", "MCKAY", "McKay"},
      {"name", kName, "GBR", "MACKAY", "MacKay"},
      {"name", kName, "FRA", "D'ARC", "D'arc"},
      {"name", kName, "CZE", "NOVÁK-SVOBODOVÁ", "Novák-svobodová"},
      {"name", kName, "CZE", "novák", "Novák"},
      {"street", kStreet, "CZE", "  NAD", "  nad"},
      {"street", kStreet, "CZE", "NA  PŘÍKOPĚ ", "Na  Příkopě "},
      {"name", kName, "CZE", "1234", "1234"},
      {"street", kStreet, "", "1234", "1234"},
      {"city", kCity, "CZE", "", ""},
      {"name", kName, "", "", ""},
      // Other white space does not split.
      {"street", kStreet, "CZE", "HORNÍ\tNAD", "Horní\tnad"},
      // A country without entries, and one not written as an upper-case alpha-3 code.
      {"street", kStreet, "UTO", "AM MARKT IN DER STADT", "Am Markt In Der Stadt"},
      {"street", kStreet, "deu", "AM MARKT IN DER STADT", "Am Markt In Der Stadt"},
      {"name", kName, "", "JEAN MCDONALD DE LA O'HARA", "Jean McDonald De La O'Hara"},
      {"name", kName, "FRA", "JEAN MCDONALD DE LA O'HARA", "Jean McDonald de la O'Hara"},
      // Street words that a city also keeps, and the reverse does not hold.
      {"city", kCity, "DEU", "FRANKFURT AM MAIN", "Frankfurt am Main"},
      {"city", kCity, "DEU", "WEIL DER STADT ZUR HÖHE", "Weil Der Stadt zur Höhe"},
      {"street", kStreet, "ITA", "VIA DEL CORSO SUL MARE", "Via del Corso Sul Mare"},
      {"city", kCity, "ITA", "VIA DEL CORSO SUL MARE", "Via del Corso sul Mare"},
      {"street", kStreet, "SVK", "STARÉ MESTO", "Staré Mesto"},
      {"city", kCity, "SVK", "STARÉ MESTO", "Staré mesto"},
      // The name particles apply to names only, the prepositions to places only.
      {"street", kStreet, "NLD", "PETER 'T HOOFT", "Peter 't Hooft"},
      {"name", kName, "NLD", "PETER T HOOFT", "Peter t Hooft"},
      {"name", kName, "CZE", "JAN NAD LABEM", "Jan Nad Labem"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all the rows that fail; the streamed
  // text names the row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.format(c.in, c.country), c.out) << c.function << "(" << c.in << ", " << c.country << ")";
  }
}

TEST(Capitalisation, MixedCaseComesBackUnchanged) {
  // These inputs hold at least one upper-case and one lower-case letter, wherever they stand. "van
  // DAM" must stay as it is although VAN DAM in capitals would become "Van Dam". In "ǅuRO" the u
  // and the R make the mix, not the title-case first letter.
  const std::vector<std::string> inputs = {"Nad Labem", "McKAY", "ÚSTÍ nad labem", "van DAM", "Novák", "ǅuRO"};
  for (const std::string& in : inputs) {
    EXPECT_EQ(FormatName(in, "NLD"), in);
    EXPECT_EQ(FormatStreet(in, "CZE"), in);
    EXPECT_EQ(FormatCity(in, "CZE"), in);
  }
}

TEST(Capitalisation, AlreadyFormatted) {
  struct Row {
    std::string text;
    bool formatted;
  };
  // Both kinds of letter are needed: "ß" alone is lower case only and gives false, while "Aß"
  // gives true. Digits and the apostrophe add nothing, so "1234" and "O'" give false.
  const Row rows[] = {
      {"NOVÁK", false}, {"novák", false}, {"Novák", true},   {"McKAY", true}, {"van DAM", true},
      {"", false},      {"1234", false},  {"ǅURO", false},  // title case counts as neither
      {"ǅuro", false},  {"ǅuRO", true},   {"O'", false},    {"ß", false},      {"Aß", true},
  };
  for (const Row& r : rows) EXPECT_EQ(isAlreadyFormatted(r.text), r.formatted) << r.text;
}

// Every word of each country's tables, in capitals after a first word,
// comes out in lower case; the same word first is capitalised.
TEST(Capitalisation, CountryTablesHoldWhole) {
  struct Row {
    Formatter format;
    std::vector<std::string> countries;
    // Blank-separated and in lower case, exactly as the formatter must return them; the upper-case
    // input is made from this string.
    std::string words;
  };
  // Lists used by more than one row, so that countries sharing a language are held to the same
  // words. Switzerland joins the German and French ones and spells out its Italian words, which
  // lack "in" because the German list already has it.
  const std::string german = "am an auf bei im in von zu zum zur unter über";
  const std::string french = "à au aux de du des en sous sur le la les";
  const std::string italian = "al alla del della degli dei in per sotto sopra su di da";
  const Row rows[] = {
      {kStreet, {"CZE"}, "nad pod u za před mezi ve na v k od do"},
      {kStreet, {"SVK"}, "nad pod u za pred medzi vo na v k od do"},
      {kStreet, {"DEU", "AUT", "LIE"}, german},
      {kStreet, {"CHE"}, german + " " + french + " al alla del della degli dei per sotto sopra su di da"},
      {kStreet, {"NLD"}, "aan bij in op onder over van te de den der het"},
      {kStreet, {"BEL"}, "aan bij in op onder over van te " + french},
      {kStreet, {"FRA", "MCO", "LUX"}, french},
      {kStreet, {"ITA", "SMR", "VAT"}, italian},
      {kStreet, {"ESP", "AND"}, "al de del en bajo sobre la las los el"},
      {kStreet, {"PRT"}, "ao à da das de do dos em sob sobre"},
      {kStreet, {"POL"}, "nad pod u za przed między w na przy od do"},
      {kStreet, {"HUN"}, "a az alatt felett között mellett után előtt"},
      {kStreet, {"ROU"}, "pe la din sub peste între lângă înainte după"},
      {kStreet, {"USA", "GBR", "IRL", "CAN", "AUS", "NZL"}, "at by in on under over the"},
      {kCity, {"CZE"}, "nad pod u město za před mezi ve na v k od do"},
      {kCity, {"SVK"}, "nad pod u mesto"},
      {kCity, {"DEU", "AUT", "CHE"}, "am an auf bei im in unter"},
      {kCity, {"FRA"}, "sur sous"},
      {kCity, {"ITA"}, "sul sulla"},
      {kCity, {"ESP", "PRT"}, "de"},
      {kName, {"DEU", "AUT", "CHE", "LIE"}, "von vom zu zur zum"},
      {kName, {"NLD"}, "van de den der het t"},
      {kName, {"FRA", "MCO", "LUX"}, "de d du des le la"},
      {kName, {"ITA", "SMR", "VAT"}, "di da de del della degli dei"},
      {kName, {"ESP", "AND"}, "de del y"},
      {kName, {"PRT"}, "da das de do dos"},
  };
  for (const Row& r : rows) {
    for (const std::string& country : r.countries) {
      // The leading X takes the first place, so the listed words all stand later and must be
      // lowered. It is a capital itself, which keeps the input free of lower case; a mixed input
      // would come back unchanged. For Czech streets "X NAD POD ..." must give "X nad pod ...".
      EXPECT_EQ(r.format("X " + lib::ToUpperUnicode(r.words), country), "X " + r.words) << country;
      for (const std::string& w : lib::Split(r.words, " ")) {
        std::string first = r.format(lib::ToUpperUnicode(w) + " X", country);
        // Here the small word stands first: "NAD X" must not come back starting with "nad ". The
        // blank after the word makes the comparison cover the whole word and not just a prefix of
        // a longer one.
        EXPECT_FALSE(lib::StartsWith(first, w + " ")) << country << " " << first;
      }
    }
  }
  // A word of another country's list is capitalised.
  EXPECT_EQ(FormatStreet("X ÜBER", "CZE"), "X Über");
  // "von" is in the German name list but not in the Dutch one.
  EXPECT_EQ(FormatName("X VON", "NLD"), "X Von");
  // The Slovak city list has "mesto" without the accent, so the Czech spelling must not match it.
  EXPECT_EQ(FormatCity("X MĚSTO", "SVK"), "X Město");
}

TEST(Capitalisation, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts and not resized afterwards, so the elements stay in
  // place. A thread writes only the element of its own index, which is captured by value, and
  // needs no lock.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = FormatCity("ÚSTÍ NAD LABEM", "CZE") + FormatName("VAN DAM", "NLD"); });
  // The joins must come before the results are read; they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  // The two results are joined without a blank. VAN stands first in its own call and is therefore
  // capitalised, even for NLD.
  for (const std::string& r : results) EXPECT_EQ(r, "Ústí nad LabemVan Dam");
}

}  // namespace
}  // namespace kestova::heuristic
