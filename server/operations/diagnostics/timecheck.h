// The server time check of the diagnostics report: every NTP server of the
// list is asked at once, the extreme answers are left out of the average,
// and the server's own clock is compared with the result.
//
//   TimeCheckOptions o = TimeCheckOptionsFor(cfg, logger);
//   TimeCheck t = getWorldTimeAndDiff(o);
//   t.worldTime   // "2025-06-02T10:00:00+02:00", or "Error"
//   t.timeDiff    // "1.50 min (server ahead)", "0 s (synchronized)", or "Error"
//
// Nothing is cached and nothing is retried; a server that fails only costs
// its share of the average.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/time.h"
#include "server/operations/diagnostics/sntp.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;

namespace diagnostics {

// The shipped list, used when the installation names none.
inline constexpr std::string_view kDefaultNTPServers =
    "0.pool.ntp.org,1.pool.ntp.org,2.pool.ntp.org,time.google.com,time.cloudflare.com";
inline constexpr std::string_view kSynchronizedText = "0 s (synchronized)";

struct TimeCheckOptions {
  std::vector<NTPServer> servers;
  lib::Duration timeout = std::chrono::seconds(30);  // per query
  const lib::Clock* clock = nullptr;                 // the local clock; none: the system clock
  logging::Logger* logger = nullptr;                 // none: nothing is logged
};

// The installation's list ("ntpServers", else the shipped one) and the
// configured HTTP client time-out.
TimeCheckOptions TimeCheckOptionsFor(const tConfig& cfg, logging::Logger* logger);

// One answer.
struct ntpResult {
  lib::Time serverTime;   // local time at arrival plus the offset; zero on failure
  lib::Duration offset{};  // server clock minus local clock
  std::string source;     // the server's display name
  std::string error;      // "<name>: <error>", or "" on success
};

// The five values of the check.
struct TimeCheck {
  std::string worldTime;       // RFC 3339 in the local zone, or "Error"
  std::string worldTimeError;  // "" or "All NTP servers failed: ..."
  std::string timeDiff;        // the difference text, or "Error"
  std::string timeDiffError;   // as worldTimeError
  std::optional<lib::Duration> difference;  // local minus world time; none when no server answered
};

TimeCheck getWorldTimeAndDiff(const TimeCheckOptions& opts);

// One query; logs the failure as a warning.
ntpResult fetchTimeFromNTP(const NTPServer& server, const TimeCheckOptions& opts);

struct AverageTime {
  lib::Time worldTime;
  lib::Duration offset{};
  std::string sources;  // the averaged servers' names joined by ", "
};

// More than two answers: the lowest and the highest offset are left out;
// the mean of the rest (in whole nanoseconds, cut) is added to now.
AverageTime calculateAverageTimeExcludingOutliers(std::vector<ntpResult> results, const lib::Clock& clock,
                                                  logging::Logger* logger);

// "0 s (synchronized)" below one second, else "%.2f s", "%.2f min" or
// "%.2f h" of the absolute difference with "(server ahead)" for a clock
// ahead (or equal) and "(server behind)" for one behind.
std::string timeDifferenceText(lib::Duration difference);

}  // namespace diagnostics
}  // namespace kestova::server
