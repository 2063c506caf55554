// The normal form of address text, which every import stores in the search
// columns and every search applies to its query: stored text and queries
// match only because both sides pass through these functions.
//
//   addressdb::NormalizeForSearch("ul. Nová (u nádraží)")  -> "ulice nova u nadrazi"
//   addressdb::NormalizeCity("PH")                          -> "praha"
//   addressdb::BuildSearchFull("Vodičkova", "681", "18", "Praha", "110 00")
//                                                           -> "vodickova 681/18 praha 11000"
//
// Pure functions over tables and patterns built once; any number of threads
// may call them. Text that is not valid UTF-8 is read with every bad byte as
// U+FFFD; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace kestova::addressdb {

// Lower case, diacritics removed, street-type abbreviations expanded ("ul."
// -> "ulice", "nam" -> "namesti"), every character that is neither a letter
// nor a number a blank, blanks collapsed, trimmed.
std::string NormalizeForSearch(std::string_view text);
// The search form of a street name (NormalizeForSearch).
std::string NormalizeStreet(std::string_view text);
// NormalizeForSearch, then a city alias for the whole value replaced by its
// city ("ke" -> "kosice"; "ke karlovu" stays).
std::string NormalizeCity(std::string_view text);
// Trimmed, every U+0020 removed; hyphens stay.
std::string NormalizePostalCode(std::string_view text);
// Trimmed, leading zeros removed; "0" when nothing is left.
std::string CleanHouseNumber(std::string_view text);
// "<street> <house>/<orientation> <city> <postal code>" in their search
// forms (the numbers as given); parts that come out empty are left out.
std::string BuildSearchFull(std::string_view street, std::string_view houseNumber, std::string_view orientationNum,
                            std::string_view city, std::string_view postalCode);

// Steps of the normal form.

// Each word (split at Unicode white space) that equals a variant of a street
// type, ignoring case, becomes the type's key; the words are joined by
// single blanks. The first row of the table that holds a variant wins.
std::string expandAbbreviations(std::string_view text);

// Internal: `text` as it is when valid UTF-8, else with every bad byte as U+FFFD.
std::string ValidText(std::string_view text);

}  // namespace kestova::addressdb
