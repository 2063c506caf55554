// What the files of the eDoklady client share inside the package.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "iso3166/iso3166.h"
#include "logging/logger.h"

namespace kestova::server::edoklady::internal {

// The package logger, or null (then nothing is logged).
std::shared_ptr<logging::Logger> Log();

// The country converter, or null before the first SetLogger.
const iso3166::Converter* Countries();

// QR data for a log line: its first 8 bytes, "..." and its last 8 when it
// is longer than 16 bytes, else "***masked***".
std::string MaskQRCode(std::string_view data);

// "name invalid length 1-40" unless the name has 1 to 40 bytes.
bool ValidName(std::string_view name);

}  // namespace kestova::server::edoklady::internal
