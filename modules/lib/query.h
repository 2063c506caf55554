// The decoding of URL query components as HTML forms write them.
//
//   lib::QueryUnescape("a+b%2Fc") == "a b/c"
//   lib::QueryUnescape("100%") == std::nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestova::lib {

// "+" is a blank, "%XY" the byte XY; none when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace kestova::lib
