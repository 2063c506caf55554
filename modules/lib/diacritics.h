// Diacritics folded away: canonical decomposition (NFD), removal of every
// non-spacing mark (general category Mn), canonical composition (NFC).
// Letters without a decomposition stay as they are.
//
//   lib::RemoveDiacritics("Čeřovská ulice")  -> "Cerovska ulice"
//   lib::RemoveDiacritics("Łódź, Straße")    -> "Łodz, Straße"
//
// Invalid UTF-8 bytes come out as U+FFFD. Safe on any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace kestova::lib {

std::string RemoveDiacritics(std::string_view s);

}  // namespace kestova::lib
