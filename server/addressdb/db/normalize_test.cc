/*
 * Checks the normal forms against tables of input and expected text, each row being a rule that
 * stored text and queries both rest on. The table tests loop over their rows and pass the input
 * along as the failure message. The last test feeds broken UTF-8 to three of the functions and
 * expects U+FFFD or valid text, not an error.
 */
#include "server/addressdb/db/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lib/text.h"

namespace kestova::addressdb {
namespace {

using Cases = std::pair<const char*, const char*>;

TEST(NormalizeForSearch, Table) {
  // Street types are expanded before punctuation is blanked. The word "nám.Míru" equals no
  // variant, and its dot becomes a blank afterwards, which gives "nam miru"; in the other order it
  // would come out as "namesti miru", as the row "nam miru" does.
  const Cases cases[] = {
      {"", ""},
      {"Tř. Svobody", "trida svobody"},
      {"Hlavní  ulice", "hlavni ulice"},
      {"ul. Nová (u nádraží)", "ulice nova u nadrazi"},
      {"nám.Míru", "nam miru"},  // glued to the next word: not a street type
      {"nam miru", "namesti miru"},
      {"nám. Míru", "namesti miru"},
      {"NAM. Míru", "namesti miru"},
      {"Náměstí Míru", "namesti miru"},
      {"namestie SNP", "namestie snp"},
      {"tr Masaryka", "trida masaryka"},
      {"Nábř. Kpt. Jaroše", "nabrezi kpt jarose"},
      {"Ústí nad Labem", "usti nad labem"},
      {"  Straße\u00a0des 17. Juni\t", "straße des 17 juni"},
      {"Łódź", "łodz"},
      {"č.p. 12", "c p 12"},
      {"Ul.", "ulice"},
      {"---", ""},
      {"a\xff" "b", "a b"},  // an invalid byte reads as U+FFFD, a symbol
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeForSearch(in), want) << in;
  EXPECT_EQ(NormalizeStreet("Tř. Svobody"), "trida svobody");
}

TEST(NormalizeCity, Table) {
  const Cases cases[] = {
      {"PH", "praha"},     {"Ke", "kosice"},         {"Plzeň", "plzen"},   {"Ke Karlovu", "ke karlovu"},
      {"Košice", "kosice"}, {"BA", "bratislava"},    {"ova", "ostrava"},   {"Brn", "brno"},
      {"Praha 1", "praha 1"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCity(in), want) << in;
}

TEST(NormalizePostalCode, Table) {
  const Cases cases[] = {{" 110 00 ", "11000"}, {"00-950", "00-950"}, {"1 1 0", "110"}, {"", ""}, {"\t123\n", "123"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePostalCode(in), want) << in;
}

TEST(CleanHouseNumber, Table) {
  const Cases cases[] = {{" 007 ", "7"}, {"000", "0"}, {"", "0"}, {"0012a", "12a"}, {"12", "12"}, {" ", "0"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanHouseNumber(in), want) << in;
}

TEST(BuildSearchFull, Table) {
  struct Case {
    const char *street, *house, *orientation, *city, *postal, *want;
  };
  const Case cases[] = {
      {"Vodičkova", "681", "18", "Praha", "110 00", "vodickova 681/18 praha 11000"},
      {"", "", "12", "Ke", "", "12 kosice"},
      {"", "", "", "", "", ""},
      {"Hlavní", "5", "", "", "", "hlavni 5"},
      {"", "", "", "", "00-950", "00-950"},
      {"(", "7", "", "-", " ", "7"},  // parts that normalise to nothing leave no blank
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildSearchFull(c.street, c.house, c.orientation, c.city, c.postal), c.want) << c.street;
}

TEST(ExpandAbbreviations, SplitsAtUnicodeSpaceAndComparesWithoutCase) {
  // U+2003 and U+00A0 lie outside RE2's ASCII-only "\s", so this line fails if the words are ever
  // split with that class. The two U+00A0 in a row must also leave a single blank.
  EXPECT_EQ(expandAbbreviations("ul.\u2003nova\u00a0\u00a0tr."), "ulice nova trida");
  EXPECT_EQ(expandAbbreviations("NÁM. x"), "namesti x");
  EXPECT_EQ(expandAbbreviations("TŘ"), "trida");
  EXPECT_EQ(expandAbbreviations("  "), "");
}

TEST(NormalForms, InvalidBytesBecomeReplacementCharacters) {
  // 0xC3 opens a two-byte sequence whose second byte is absent, so that one byte is replaced and
  // the digits before it stay.
  EXPECT_EQ(CleanHouseNumber("12\xc3"), "12\xef\xbf\xbd");
  EXPECT_EQ(NormalizePostalCode("\xff 110"), "\xef\xbf\xbd" "110");
  // The house number goes in as given, not through NormalizeForSearch, so "1\xff" checks that
  // numbers are made valid as well.
  EXPECT_TRUE(lib::IsValidUTF8(BuildSearchFull("\xc3", "1\xff", "", "\xe2\x82", "\x80")));
}

}  // namespace
}  // namespace kestova::addressdb
