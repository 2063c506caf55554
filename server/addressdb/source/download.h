// The publishers' files: a download with retries, streamed to disk, and an
// availability probe.
//
//   lib::Status st = source::DownloadFile(ctx, {.URL = url, .DestPath = cacheDir + "/" + name,
//                                               .Progress = progress, .MaxRetries = 3});
//   auto probe = source::CheckURLAvailable(ctx, url);  // probe->Available, probe->Size
//
// Every request asks for the body as stored (no Accept-Encoding), follows
// up to 10 redirects over http and https and takes the environment's proxy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::source {

// The largest body a source download takes.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{64} << 30;
// Seconds between two attempts of DownloadFile.
inline constexpr lib::Duration kRetryWait = std::chrono::seconds(5);
inline constexpr lib::Duration kDownloadConnectTimeout = std::chrono::seconds(30);
inline constexpr lib::Duration kProbeConnectTimeout = std::chrono::seconds(15);
inline constexpr lib::Duration kProbeTimeout = std::chrono::seconds(60);

struct DownloadOptions {
  std::string URL;
  std::string DestPath;
  ProgressFunc Progress;
  int MaxRetries = 0;       // attempts in all; 1 when 0 or less
  lib::Duration Timeout{};  // one whole attempt; 2 h when 0 or less
  std::map<std::string, std::string> Headers;  // keys put into canonical form
  int ProgressStart = 0;  // 5 and 95 when ProgressStart is not below ProgressEnd
  int ProgressEnd = 0;
  // Times the waits between attempts; null: the system clock.
  const lib::Clock* Clock = nullptr;
};

// Fetches URL into DestPath through DestPath + ".tmp", which is made only
// after a 200 and removed on every failure; an existing DestPath is replaced
// only by a complete body. Errors: the last attempt's, unchanged ("HTTP 404:
// 404 Not Found", "incomplete download: got %d bytes, expected %d", the
// transport's), or the context's when it ends.
lib::Status DownloadFile(const lib::ContextPtr& ctx, DownloadOptions opts);

struct Availability {
  bool Available = false;
  std::int64_t Size = 0;  // the declared length of a 200; -1 when none
};
// A HEAD request through one client shared by every probe. A transport
// failure is the error; any status but 200 is not available, no error.
lib::Result<Availability> CheckURLAvailable(const lib::ContextPtr& ctx, const std::string& url);

// "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace kestova::addressdb::source
