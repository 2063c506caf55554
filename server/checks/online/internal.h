// What the three check units share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/error.h"
#include "server/checks/online/online.h"

namespace kestova::server::online::internal {

// A module's logger, set at start and read by every call.
class LoggerSlot {
 public:
  void Set(std::shared_ptr<logging::Logger> l) {
    std::lock_guard lock(mu_);
    logger_ = std::move(l);
  }
  std::shared_ptr<logging::Logger> Get() const {
    std::lock_guard lock(mu_);
    return logger_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<logging::Logger> logger_;  // guarded by mu_
};

// The call's time-out: its own when at least 1, else the configured one
// (itself at least 1).
int EffectiveTimeout(int timeoutSeconds, const ServiceConfig& cfg);

// "failed to create HTTP request: ..." for an address that is not http or
// https with a host.
lib::Status CheckRequestURL(const std::string& url);

// The request's failure in the result's words: "failed to read response
// body: response too large" for a page above the cap, else "HTTP request
// failed: %v".
lib::Error RequestFailure(const lib::Error& err);

// Milliseconds from `start` to now.
std::int64_t MillisSince(const lib::Clock& clock, const lib::Time& start);

// "application/x-www-form-urlencoded" escaping of one key or value.
std::string FormEscape(std::string_view s);

}  // namespace kestova::server::online::internal
