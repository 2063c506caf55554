// The free-text address parser: one line such as "Vodičkova 681/18, 110 00
// Praha 1" split into street, numbers, postal code, city and district, with
// a confidence value.
//
//   auto p = addressdb::ParseAddress("Vodičkova 681/18, 110 00 Praha 1");
//   p.Street == "Vodičkova"; p.HouseNumber == "681"; p.OrientationNum == "18";
//   p.PostalCode == "110 00"; p.City == "Praha 1";
//   p.ToSearchQuery() == "vodickova 681/18 praha 1 11000"
//
// A heuristic: parts are cut at "," and ";" (else around the first postal
// code), each gives up a postal code and a house number, then becomes city
// or street. Confidence is 0 for empty input, else 0.5 plus 0.1 for each
// postal code, house number, street, city and street with number found
// (at most 1.0). Pure; any number of threads may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"

namespace kestova::addressdb {

struct ParsedAddress {
  std::string Street;          // as typed, accents and case kept
  std::string HouseNumber;     // digits, plus an upper-case letter
  std::string OrientationNum;  // the number after the slash, same form
  std::string City;
  std::string PostalCode;      // as found (spaces and hyphens kept)
  std::string District;        // a second city-like part
  std::string Region;          // never set by the parser
  std::string Country;         // never set by the parser
  std::string Raw;             // the input
  double Confidence = 0;

  // No street, city, postal code nor house number.
  bool IsEmpty() const;
  bool HasStreetAndNumber() const;
  // Street, number part, city and postal code in their search forms, joined
  // by blanks; empty parts left out.
  std::string ToSearchQuery() const;
  // HouseNumber, OrientationNum and "HouseNumber/OrientationNum", those that
  // are set.
  std::vector<std::string> GetNumberVariants() const;

  static const lib::RecordInfo& Describe();
};

ParsedAddress ParseAddress(std::string_view text);

// Steps of the parser.

// Cut at every "," and ";"; without one, intelligentSplit.
std::vector<std::string> splitByDelimiters(std::string_view text);
// Around the leftmost match of the first postal-code pattern that matches:
// the text before (when not empty), the match, the text after (when not
// empty); the whole text without a match.
std::vector<std::string> intelligentSplit(std::string_view text);
// The leftmost match of the first pattern whose leftmost match has 4 to 6
// characters without blanks and hyphens; "" when none.
std::string extractPostalCode(std::string_view part);
// The part with the first occurrence of `pc` taken out, trimmed.
std::string removePostalCode(std::string_view part, std::string_view pc);
struct HouseNumberMatch {
  std::string number;       // "" when none was found
  std::string orientation;
  std::string rest;         // the part without the match, trimmed; the part itself without one
};
HouseNumberMatch extractHouseNumber(std::string_view part);
bool isLikelyCity(std::string_view part);

}  // namespace kestova::addressdb
