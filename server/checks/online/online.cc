/*
 * Builds the three national document-check services and holds the helpers they share.
 * initOnlineCheck hands the logger to the modules first, then forms each page address from the
 * given or default host and makes each service with a 30 s time-out. ToAnswer cuts a service's
 * outcome down to the fields the engine takes. The internal functions check an address, choose a
 * time-out, word failures and escape form fields. Nothing here keeps state between calls; the
 * loggers live in the modules.
 */
#include "server/checks/online/online.h"

#include <chrono>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/checks/online/internal.h"

namespace kestova::server::online {

namespace {

// Byte offsets of the UTF-8 characters of `s` (a stray byte counts alone).
std::vector<std::size_t> CharStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are skipped. At the very start such a
    // byte is still recorded, so the first offset of a non-empty string is 0.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string maskDocumentNumber(std::string_view number) {
  const std::vector<std::size_t> starts = CharStarts(number);
  if (starts.size() <= 4) return "****";
  // "ČŠ1Ž99" has starts 0, 2, 4, 5, 7, 8: the head ends at byte 4 and the tail begins at byte 7,
  // giving "ČŠ****99" with no character cut in half.
  const std::size_t head_end = starts[2];
  const std::size_t tail_start = starts[starts.size() - 2];
  return std::string(number.substr(0, head_end)) + "****" + std::string(number.substr(tail_start));
}

std::string PageURL(std::string_view base, std::string_view path) {
  base = lib::TrimSpace(base);
  if (base.empty()) return {};
  std::string url = base.find("://") == std::string_view::npos ? "https://" + std::string(base) : std::string(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(path);
}

onlinecheck::CheckAnswer ToAnswer(const CheckOutcome& outcome) {
  onlinecheck::CheckAnswer a;
  a.Error = outcome.Error;
  if (outcome.Result) {
    const CheckResult& r = *outcome.Result;
    // Values are matched by position. Swapping the two leading bools would still compile and would
    // turn a verdict round.
    a.Result = onlinecheck::CheckResult{r.Valid, r.DocumentFound, r.Status, r.Details, r.ResponseCode, r.DurationMs};
  }
  return a;
}

Services initOnlineCheck(std::shared_ptr<logging::Logger> logger, const PageHosts& hosts, const lib::Clock* clock) {
  sk::SetLogger(logger);
  si::SetLogger(logger);
  ua::SetLogger(logger);
  if (logger) logger->Debug("Online-check module loggers set");
  auto base = [](const std::string& host, std::string_view fallback) {
    // A host of blanks counts as empty here, because PageURL would answer "" for it.
    return lib::TrimSpace(host).empty() ? std::string(fallback) : host;
  };
  const ServiceConfig cfg{.Timeout = 30};
  Services s;
  s.Slovakia = sk::NewService(cfg, PageURL(base(hosts.Slovakia, sk::kDefaultHost), sk::kPagePath), clock);
  if (logger) logger->Info("Initialized SK online check service");
  s.Ukraine = ua::NewService(cfg, PageURL(base(hosts.Ukraine, ua::kDefaultHost), ua::kPagePath), clock);
  if (logger) logger->Info("Initialized UA online check service");
  s.Slovenia = si::NewService(cfg, PageURL(base(hosts.Slovenia, si::kDefaultHost), si::kPagePath), clock);
  if (logger) logger->Info("Initialized SI online check service");
  return s;
}

namespace internal {

int EffectiveTimeout(int timeoutSeconds, const ServiceConfig& cfg) {
  if (timeoutSeconds >= 1) return timeoutSeconds;
  return cfg.Timeout >= 1 ? cfg.Timeout : 30;
}

lib::Status CheckRequestURL(const std::string& url) {
  std::string_view rest;
  if (lib::StartsWith(url, "https://")) {
    rest = std::string_view(url).substr(8);
  } else if (lib::StartsWith(url, "http://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return lib::Errorf("failed to create HTTP request: unsupported address %q", url);
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?') {
    return lib::Errorf("failed to create HTTP request: no host in %q", url);
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return lib::Errorf("failed to create HTTP request: invalid character in %q", url);
    }
  }
  return {};
}

lib::Error RequestFailure(const lib::Error& err) {
  // Tested first, since an oversized page would otherwise be worded as a failed request.
  if (lib::Is(err, httpclient::ErrResponseTooLarge())) {
    return lib::Errorf("failed to read response body: %w", httpclient::ErrResponseTooLarge());
  }
  return lib::Errorf("HTTP request failed: %w", err);
}

std::int64_t MillisSince(const lib::Clock& clock, const lib::Time& start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().Sub(start)).count();
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15; '&' (0x26) becomes "%26".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace kestova::server::online
