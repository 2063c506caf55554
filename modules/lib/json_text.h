// The plain text form of a decoded JSON value, as %v prints it.
//
//   json::TextForm(*json::Parse(R"({"locality":"Praha","country":"CZ"})"))
//       == "map[country:CZ locality:Praha]"
#pragma once

#include <string>

#include "lib/json.h"

namespace kestova::json {

// Texts as they are (also inside containers), numbers as doubles in
// shortest form ("20", "0.5", "1.5e+06", "1e-05"), "true"/"false",
// "<nil>", arrays as "[a b]" and objects as "map[k:v ...]" with their
// names in ascending byte order (a repeated name: its last member).
std::string TextForm(const Value& v);

}  // namespace kestova::json
