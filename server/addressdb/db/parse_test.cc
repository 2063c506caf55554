/*
 * Pins down what the heuristic parser returns, including results that follow from its order of
 * steps rather than from the meaning of the address. Whole addresses are compared through their
 * JSON form, with the confidence checked again as an exact double. Further tests take the queries
 * and number variants built from a parsed address, and then the single steps, so a failing table
 * row can be traced to the step that changed.
 */
#include "server/addressdb/db/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/record.h"

namespace kestova::addressdb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Written as repeated additions because the parser adds 0.1 at a time and the comparison is exact.
// 0.5 + 0.5 would be 1.0 and would not match.
constexpr double kFive = 0.5 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1;  // 0.9999999999999999

TEST(ParseAddress, Table) {
  struct Case {
    const char* in;
    ParsedAddress want;
  };
  // "Korunní 2569/108a" shows how the steps interact. It has no delimiter, so it is cut around the
  // four-digit match into "Korunní", "2569" and "/108a". The middle becomes the postal code, the
  // last gives the number "108A", and the "/" left over lands in City because Street is taken. In
  // "CZ-11000 Praha" the hyphen makes "CZ-" a city, which pushes "Praha" into District.
  const Case cases[] = {
      {"", {.Confidence = 0}},
      {" , ", {.Raw = " , ", .Confidence = 0.5}},
      {"Vodičkova 681/18, 110 00 Praha 1",
       {.Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .City = "Praha 1",
        .PostalCode = "110 00", .Confidence = kFive}},
      {"Vodičkova 681/18 11000 Praha",
       {.Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .City = "Praha",
        .PostalCode = "11000", .Confidence = kFive}},
      {"Hlavní 12a; Brno",
       {.Street = "Hlavní", .HouseNumber = "12A", .City = "Brno", .Confidence = 0.5 + 0.1 + 0.1 + 0.1 + 0.1}},
      {"Praha 1, Vodičkova 681/18",
       {.Street = "Vodičkova 681/18", .HouseNumber = "1", .City = "Praha", .Confidence = 0.5 + 0.1 + 0.1 + 0.1 + 0.1}},
      {"Korunní 2569/108a",
       {.Street = "Korunní", .HouseNumber = "108A", .City = "/", .PostalCode = "2569", .Confidence = kFive}},
      {"CZ-11000 Praha",
       {.City = "CZ-", .PostalCode = "11000", .District = "Praha", .Confidence = 0.5 + 0.1 + 0.1}},
      {"Bernolákova 5, Trnava",
       {.Street = "Trnava", .HouseNumber = "5", .City = "Bernolákova", .Confidence = 0.5 + 0.1 + 0.1 + 0.1 + 0.1}},
      {"č.p. 12", {.HouseNumber = "12", .Confidence = 0.5 + 0.1}},
      {"Č.P. 7b", {.HouseNumber = "7B", .Confidence = 0.5 + 0.1}},
      {"a, b, c, d", {.Street = "a", .City = "b", .Confidence = 0.5 + 0.1 + 0.1}},  // the rest is dropped
      {"Brno, Praha, Wien", {.City = "Brno", .District = "Praha", .Confidence = 0.5 + 0.1}},
      {"00-950 Warszawa", {.City = "Warszawa", .PostalCode = "00-950", .Confidence = 0.5 + 0.1 + 0.1}},
  };
  for (const Case& c : cases) {
    ParsedAddress want = c.want;
    // A row that leaves Raw out expects the input back unchanged.
    if (want.Raw.empty()) want.Raw = c.in;
    const ParsedAddress got = ParseAddress(c.in);
    // Comparing the JSON covers every described field in one check and prints both addresses on a
    // mismatch.
    EXPECT_EQ(*lib::ToJSON(got), *lib::ToJSON(want)) << c.in;
    EXPECT_EQ(got.Confidence, want.Confidence) << c.in;
  }
  EXPECT_EQ(ParseAddress("Vodičkova 681/18, 110 00 Praha 1").Confidence, 0.9999999999999999);
}

TEST(ParseAddress, JSONLeavesOutEmptyFieldsButRawAndConfidence) {
  EXPECT_EQ(*lib::ToJSON(ParseAddress("")), R"({"raw":"","confidence":0})");
  EXPECT_EQ(*lib::ToJSON(ParseAddress("Vodičkova 681/18, 110 00 Praha 1")),
            R"({"street":"Vodičkova","houseNumber":"681","orientationNum":"18","city":"Praha 1",)"
            R"("postalCode":"110 00","raw":"Vodičkova 681/18, 110 00 Praha 1","confidence":0.9999999999999999})");
}

TEST(ParseAddress, InvalidBytesAreReadAsReplacementCharacters) {
  // 0xED opens a three-byte sequence, but a blank follows, so this one byte is replaced and the
  // blank still separates the number.
  const ParsedAddress p = ParseAddress("Hlavn\xed 12, Brno");
  EXPECT_EQ(p.Street, "Hlavn\xef\xbf\xbd");
  EXPECT_EQ(p.Raw, "Hlavn\xef\xbf\xbd 12, Brno");
  EXPECT_EQ(p.HouseNumber, "12");
}

TEST(ParsedAddress, QueriesAndNumberVariants) {
  const ParsedAddress full = ParseAddress("Vodičkova 681/18, 110 00 Praha 1");
  EXPECT_EQ(full.ToSearchQuery(), "vodickova 681/18 praha 1 11000");
  EXPECT_THAT(full.GetNumberVariants(), ElementsAre("681", "18", "681/18"));
  EXPECT_TRUE(full.HasStreetAndNumber());
  EXPECT_FALSE(full.IsEmpty());

  // 2569 went to the postal code, so it stands at the end of the query and 108A takes the place of
  // the house number.
  EXPECT_EQ(ParseAddress("Korunní 2569/108a").ToSearchQuery(), "korunni 108A 2569");  // city "/" adds nothing
  // The alias "ke" for "kosice" applies to the City field; here the text sits in Street and stays
  // as it is.
  EXPECT_EQ(ParseAddress("Ke").ToSearchQuery(), "ke");                                // street, not city
  // Without a house number there is no joined "house/orientation" form, yet the address still
  // counts as having a number.
  ParsedAddress only_orientation{.Street = "Hlavní", .OrientationNum = "18"};
  EXPECT_THAT(only_orientation.GetNumberVariants(), ElementsAre("18"));
  EXPECT_TRUE(only_orientation.HasStreetAndNumber());
  EXPECT_EQ(only_orientation.ToSearchQuery(), "hlavni 18");
  EXPECT_THAT(ParsedAddress{}.GetNumberVariants(), IsEmpty());

  // None of these four fields is looked at by IsEmpty.
  ParsedAddress district_only{.District = "Praha", .Region = "x", .Country = "CZE", .Raw = "x"};
  EXPECT_TRUE(district_only.IsEmpty());
  EXPECT_FALSE(ParseAddress("Brno").HasStreetAndNumber());
}

TEST(ParserSteps, Table) {
  EXPECT_THAT(splitByDelimiters("a,b;c"), ElementsAre("a", "b", "c"));
  // The two empty pieces are skipped by ParseAddress, which is why " , " in the table ends with
  // the bare 0.5.
  EXPECT_THAT(splitByDelimiters(","), ElementsAre("", ""));
  EXPECT_THAT(splitByDelimiters("Praha 11000 x"), ElementsAre("Praha", "11000", "x"));
  EXPECT_THAT(intelligentSplit("no code"), ElementsAre("no code"));
  EXPECT_THAT(intelligentSplit("1234 AB Amsterdam"), ElementsAre("1234", "AB Amsterdam"));  // pattern 4 before 5
  EXPECT_EQ(extractPostalCode("CZ-11000"), "11000");     // pattern 3's match has 7 characters
  EXPECT_EQ(extractPostalCode("SW1A 1AA"), "");
  // Six characters without the blank, the most that is accepted.
  EXPECT_EQ(extractPostalCode("K1A 0B1"), "K1A 0B1");    // pattern 6
  EXPECT_EQ(extractPostalCode("12345-6789"), "12345");   // pattern 1 first
  EXPECT_EQ(extractPostalCode("1234AB"), "1234AB");      // pattern 5
  // The second "110 00" stays, since one occurrence is removed.
  EXPECT_EQ(removePostalCode(" 110 00 Praha 110 00", "110 00"), "Praha 110 00");

  // Blanks around the letters and the slash belong to the match, so none of them reaches the
  // numbers or the rest.
  const HouseNumberMatch m = extractHouseNumber("Vodičkova 681 a / 18 b");
  EXPECT_EQ(m.number, "681A");
  EXPECT_EQ(m.orientation, "18B");
  EXPECT_EQ(m.rest, "Vodičkova");
  EXPECT_EQ(extractHouseNumber("čp12").number, "12");
  EXPECT_EQ(extractHouseNumber("Hlavní").rest, "Hlavní");
  EXPECT_EQ(extractHouseNumber("Hlavní").number, "");
  EXPECT_EQ(extractHouseNumber("12 Hlavní").number, "");  // anchored at the end

  // "Frýdek-Místek" passes by its hyphen and "Bernolákova" by the "bern" inside it. "WROCŁAW"
  // needs the table entry spelt with "ł", which removing diacritics leaves in place.
  for (const char* city : {"Bernolákova", "Praha 4", "Brno2", "Frýdek-Místek", "WROCŁAW", "České Budějovice"})
    EXPECT_TRUE(isLikelyCity(city)) << city;
  // The letter after the digits keeps "Nová 4a" and "Hlavní 12 b" from the letters-then-digits
  // pattern, and "Trnava" is not in the word table.
  for (const char* street : {"Vodičkova", "Nová 4a", "Hlavní 12 b", "Trnava"}) EXPECT_FALSE(isLikelyCity(street)) << street;
}

}  // namespace
}  // namespace kestova::addressdb
