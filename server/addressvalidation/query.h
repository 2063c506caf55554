// The text handling all address-validation providers share: the cleaning of
// a free-text query before it goes to a geocoding service, and the one-line
// form of a found address.
//
//   addressvalidation::NormalizeAddressQuery("Nádražní č.p. 12\nPraha", "CZE");  // "Nádražní 12, Praha"
//   addressvalidation::formatAddress(addr);  // "Dlouhá 12, 11000 Praha, CZE"
//
// Both are pure functions of their arguments; the abbreviation table is
// read-only once built, so any number of tasks may call them at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"

namespace kestova::addressvalidation {

// Country code (exact text) -> the texts that mark a house number there, in
// the order they are applied. The row with the empty key is the general list.
const std::map<std::string, std::vector<std::string>, std::less<>>& HouseNumberAbbreviations();

// Line breaks become ", ", house-number marks go, doubled blanks and commas
// collapse, and commas and blanks at both ends are cut off.
std::string NormalizeAddressQuery(std::string_view query, std::string_view country);

// Removes the country's marks, then the general list's (a country without a
// row of its own runs the general list in its place; an empty code runs it
// once). A mark is removed, replaced by one blank, only where it begins a
// word (at the start, or after a blank or a comma) and what follows it,
// after blanks, is a digit: "č.p. 12" loses its mark, "Konradstraße 7" and
// "Č. armády 5" stay whole.
std::string removeHouseNumberAbbreviations(std::string_view text, std::string_view country);

// "<street> <house number>, <postal code> <city>, <country>", each part only
// when its leading field is there; "" without street, city and country.
std::string formatAddress(const document::Address& address);

}  // namespace kestova::addressvalidation
