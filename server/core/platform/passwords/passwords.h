// Administrator passwords: bcrypt hashes through libxcrypt.
//
//   auto hash = server::HashPassword("s3cret", 10);     // "$2b$10$..."
//   bool ok = server::CheckPassword(*hash, "s3cret");
//
// bcrypt reads at most 72 bytes of a password: longer passwords are refused
// when hashing and never match when checked, so that two passwords sharing
// their first 72 bytes are never taken for one another.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::server {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

lib::Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
bool CheckPassword(std::string_view hash, std::string_view password);

// A random password of letters and digits.
lib::Result<std::string> RandomPassword(std::size_t length);

}  // namespace kestova::server
