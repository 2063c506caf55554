// Version-4 UUIDs.
//
//   auto id = lib::generateUUID();        // "3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"
//   lib::isValidUUID("3F2C1E0A-...")      // upper-case digits accepted
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::lib {

// 16 random bytes with the version-4 and RFC 4122 variant bits, as 36
// lower-case characters; an error when the random source fails.
Result<std::string> generateUUID();
// The text of 16 bytes with the version-4 and variant bits set.
std::string FormatUUIDv4(std::array<std::uint8_t, 16> bytes);
// 8-4-4-4-12 hexadecimal digits of either case.
bool isValidUUID(std::string_view text);

}  // namespace kestova::lib
