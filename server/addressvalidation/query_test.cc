#include "server/addressvalidation/query.h"

#include <gtest/gtest.h>

namespace kestova::addressvalidation {
namespace {

TEST(NormalizeAddressQuery, CleansTheQuery) {
  struct Case {
    std::string query, country, want;
  };
  const Case cases[] = {
      {"", "CZE", ""},
      {"\n, \r\n ,\r ", "", ""},
      {"Nádražní č.p. 12\nPraha", "CZE", "Nádražní 12, Praha"},
      {"Dlouhá 5,\r\nPraha", "", "Dlouhá 5, Praha"},
      {"Dlouhá 5, \nPraha", "", "Dlouhá 5, Praha"},
      {" ,Dlouhá   5,,, Praha , ", "", "Dlouhá 5, Praha"},
      // Marks go only where they begin a word and a number follows.
      {"Konradstraße 7", "DEU", "Konradstraße 7"},
      {"Hauptstraße Nr. 7", "DEU", "Hauptstraße 7"},
      {"Berliner Allee Hausnummer 12", "DEU", "Berliner Allee 12"},
      {"Č. armády 5", "CZE", "Č. armády 5"},
      {"Hlavná č. 5, Bratislava", "SVK", "Hlavná 5, Bratislava"},
      {"Dlouhá,čp.5", "CZE", "Dlouhá, 5"},
      {"Nádražní čp 12", "CZE", "Nádražní 12"},
      {"Sokolská č.p.", "CZE", "Sokolská č.p."},
      // The degree sign and the ordinal indicator are different marks.
      {"Rue Victor Hugo n° 5", "FRA", "Rue Victor Hugo 5"},
      {"Rue Victor Hugo nº 5", "FRA", "Rue Victor Hugo nº 5"},
      {"Calle Mayor nº 5", "ESP", "Calle Mayor 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeAddressQuery(c.query, c.country), c.want) << c.query;
}

// A known country runs its own list, then the general one; a code without a
// row runs the general list twice, an empty code once. A second run of the
// general list takes a mark that the first run left in front of a number.
TEST(NormalizeAddressQuery, ListsByCountry) {
  struct Case {
    std::string country, want;
  };
  const Case cases[] = {{"", "č. 5"}, {"CZE", "č. 5"}, {"cze", "5"}, {"USA", "5"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeAddressQuery("č. č. 5", c.country), c.want) << c.country;
}

TEST(RemoveHouseNumberAbbreviations, LeavesTheTableAsItIs) {
  const auto& table = HouseNumberAbbreviations();
  ASSERT_EQ(table.at("CZE").size(), 10u);
  ASSERT_EQ(table.at("").size(), 16u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(removeHouseNumberAbbreviations("Nádražní č.p. 12", "CZE"), "Nádražní   12");
    EXPECT_EQ(removeHouseNumberAbbreviations("Ulica nr 3", "XYZ"), "Ulica  3");
  }
  EXPECT_EQ(table.at("CZE").size(), 10u);
  EXPECT_EQ(table.at("").size(), 16u);
  EXPECT_EQ(table.at("CZE").front(), "č. p.");
  EXPECT_EQ(table.at("").back(), "N°");
}

TEST(FormatAddress, OneLine) {
  struct Case {
    std::string street, number, city, postal, country, want;
  };
  const Case cases[] = {
      {"Dlouhá", "12", "Praha", "11000", "CZE", "Dlouhá 12, 11000 Praha, CZE"},
      {"", "12", "", "11000", "", ""},
      {"Dlouhá", "", "Praha", "", "", "Dlouhá, Praha"},
      {"", "", "", "", "CZE", "CZE"},
      {"", "", "Praha", "11000", "CZE", "11000 Praha, CZE"},
  };
  for (const Case& c : cases) {
    document::Address a;
    a.Street = c.street;
    a.HouseNumber = c.number;
    a.City = c.city;
    a.PostalCode = c.postal;
    a.Country = c.country;
    EXPECT_EQ(formatAddress(a), c.want) << c.want;
  }
}

}  // namespace
}  // namespace kestova::addressvalidation
