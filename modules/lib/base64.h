// Base64 (RFC 4648), standard and URL-safe alphabets.
//
//   std::string b64 = lib::Base64Encode(bytes);
//   lib::Result<std::string> raw = lib::Base64Decode(b64);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::lib {

// Raw bytes held in memory (images, keys, files).
using Bytes = std::vector<std::uint8_t>;

enum class Base64Alphabet { kStandard, kURL };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         bool padding = true);
// Strict decoding: only the alphabet's characters, padding required when
// `padding` is set (and refused otherwise); "illegal base64 data at input
// byte N" on failure.
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 bool padding = true);

}  // namespace kestova::lib
