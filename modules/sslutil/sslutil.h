// Small helpers around OpenSSL for the modules that use it.
//
//   if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
//     return lib::Error(sslutil::OpenSSLError("digest init failed"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestova::sslutil {

// The oldest error in OpenSSL's queue of this thread as text, or `fallback`
// when the queue holds none. The queue is emptied either way.
std::string OpenSSLError(std::string_view fallback);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits, or none
// when OpenSSL cannot compute it (OpenSSLError then tells why).
std::optional<std::string> SHA256Hex(std::string_view data);

}  // namespace kestova::sslutil
