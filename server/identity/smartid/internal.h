// What the files of the Smart-ID client share inside the package.
#pragma once

#include <memory>

#include "lib/error.h"
#include "logging/logger.h"

namespace kestova::server::smartid::internal {

// The package logger, or null (then nothing is logged).
std::shared_ptr<logging::Logger> Log();

// The oldest error on OpenSSL's queue as a value (the queue is cleared).
lib::Error OpenSSLError();

}  // namespace kestova::server::smartid::internal
