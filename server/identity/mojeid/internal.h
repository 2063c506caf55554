// What the files of the MojeID client share inside the package.
#pragma once

#include <string>
#include <string_view>

namespace kestova::logging {
class Logger;
}

namespace kestova::server::mojeid::internal {

// The package logger, or null (then nothing is logged).
logging::Logger* Log();

// A code or token for a log line: its first 8 bytes and "...", or "***"
// when it has 8 bytes or fewer.
std::string MaskSecretPrefix(std::string_view s);

// Form encoding of one key or value: unreserved bytes stay, a blank is "+".
std::string FormEscape(std::string_view s);

}  // namespace kestova::server::mojeid::internal
