// Capitalisation of names, streets and cities as the holder's country
// writes them. Machine-readable zones and many scans give them in capitals;
// these turn each blank-separated word into a capital and lower case, keep
// the country's small words (nobility particles, prepositions, the word for
// a town) in lower case when they do not stand first, and give the names
// beginning with O', Mc and Mac their inner capital. Text that already mixes
// upper and lower case comes back unchanged.
//
//   heuristic::FormatName("PETER VAN DAM", "NLD")    -> "Peter van Dam"
//   heuristic::FormatName("O'NEILL", "IRL")          -> "O'Neill"
//   heuristic::FormatCity("ÚSTÍ NAD LABEM", "CZE")   -> "Ústí nad Labem"
//   heuristic::FormatStreet("NA PŘÍKOPĚ", "CZE")     -> "Na Příkopě"
//
// The country is an ISO 3166-1 alpha-3 code compared exactly; any other
// value finds no small words. All three are pure functions over tables
// built once, safe to call from any number of tasks at once.
#pragma once

#include <string>
#include <string_view>

namespace kestova::heuristic {

std::string FormatName(std::string_view text, std::string_view country);
std::string FormatStreet(std::string_view text, std::string_view country);
std::string FormatCity(std::string_view text, std::string_view country);

// True once the text holds at least one upper-case (Lu) and one lower-case
// (Ll) letter; other characters, title-case letters among them, count as
// neither.
bool isAlreadyFormatted(std::string_view text);

}  // namespace kestova::heuristic
