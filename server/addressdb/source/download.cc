/*
 * Fetches a URL to disk with retries and probes URLs by HEAD. A download builds one client, then
 * runs attempts until one succeeds, the attempts run out or the context ends. Each attempt streams
 * the body through a sink into a temporary file beside the destination and renames it once the
 * close and the length check have passed. The probe keeps a client of its own for the life of the
 * process.
 */
#include "server/addressdb/source/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "httpclient/httpclient.h"
#include "httpclient/status_text.h"
#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::addressdb::source {

namespace {

constexpr std::int64_t kMiB = 1 << 20;

httpclient::ClientOptions SourceClientOptions(lib::Duration timeout, lib::Duration connectTimeout) {
  httpclient::ClientOptions o;
  o.Timeout = timeout;
  o.ConnectTimeout = connectTimeout;
  o.MaxBodyBytes = kMaxDownloadBytes;
  // Bytes must reach the disk as sent: the count received is compared with Content-Length, which
  // measures the encoded body.
  o.DecodeContent = false;
  return o;
}

// The whole value has to be a number: "12" gives 12, while "12x", "-3" and a missing header give
// -1. A declared 0 stays 0 and is still checked.
std::int64_t DeclaredLength(const httpclient::Response& res) {
  const std::string v = res.Get("Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

lib::Error IncompleteError(std::int64_t received, std::int64_t expected) {
  return lib::Errorf("incomplete download: got %d bytes, expected %d", received, expected);
}

// One attempt: the body into path + ".tmp", moved to path when complete.
lib::Status Attempt(const lib::ContextPtr& ctx, const httpclient::Client& client, const DownloadOptions& opts) {
  const std::string tmp = opts.DestPath + ".tmp";
  int fd = -1;
  std::int64_t length = -1;
  std::int64_t received = 0;
  int lastPercent = opts.ProgressStart;
  // Resetting `fd` makes a second call do nothing, so a reused descriptor number is not closed by
  // mistake.
  auto closeTmp = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // Unlinks only what this attempt opened: after a 404 `fd` is still -1 and nothing is touched.
  auto dropTmp = [&] {
    bool made = fd >= 0;
    closeTmp();
    if (made) ::unlink(tmp.c_str());
  };
  httpclient::BodySink sink;
  sink.Begin = [&](const httpclient::Response& head) -> lib::Status {
    // The status is judged before the open, so an error page's body creates no file.
    if (head.Status != 200) return lib::Errorf("HTTP %d: %s", head.Status, httpclient::StatusCodeText(head.Status));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return lib::SysError("create", tmp, errno);
    length = DeclaredLength(head);
    return {};
  };
  sink.Block = [&](std::string_view block) -> lib::Status {
    if (ctx->Done()) return ctx->Err();
    if (lib::Status st = lib::WriteAll(fd, block, tmp); !st.ok()) return st;
    received += static_cast<std::int64_t>(block.size());
    if (!opts.Progress) return {};
    const int span = opts.ProgressEnd - opts.ProgressStart;
    // From 10 to 20 with half the body received, p is 10 + 5 = 15. Without a declared length no
    // share can be worked out, so the midpoint is reported for each block.
    if (length > 0) {
      const int p = opts.ProgressStart + static_cast<int>(static_cast<double>(received) / static_cast<double>(length) *
                                                          static_cast<double>(span));
      // One report per whole percent gained, however many blocks arrive.
      if (p > lastPercent) {
        lastPercent = p;
        opts.Progress(p, lib::Sprintf("%d MB / %d MB", received / kMiB, length / kMiB));
      }
    } else {
      opts.Progress((opts.ProgressStart + opts.ProgressEnd) / 2, lib::Sprintf("%d MB", received / kMiB));
    }
    return {};
  };
  httpclient::Request req{.URL = opts.URL};
  for (const auto& [k, v] : opts.Headers) req.Header.emplace_back(CanonicalHeaderKey(k), v);
  auto res = client.Stream(ctx, req, sink);
  if (!res.ok()) {
    dropTmp();
    // The transport's error is replaced by one that carries both byte counts.
    if (lib::Is(res.error(), httpclient::ErrIncompleteBody())) return IncompleteError(received, length);
    return res.error();
  }
  // Close can report a write error that came late, so it is checked before the rename. The
  // descriptor is given up even when close fails and must not be closed again.
  if (::close(fd) != 0) {
    const int err = errno;
    fd = -1;
    ::unlink(tmp.c_str());
    return lib::SysError("close", tmp, err);
  }
  fd = -1;
  // A length of -1 skips this check, as there is nothing to compare with.
  if (length >= 0 && received != length) {
    ::unlink(tmp.c_str());
    return IncompleteError(received, length);
  }
  std::error_code ec;
  // Both names are in the same folder, so the rename replaces an old file in one step and readers
  // do not see a partial one.
  std::filesystem::rename(tmp, opts.DestPath, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    return lib::Errorf("rename %s: %s", tmp, ec.message());
  }
  return {};
}

}  // namespace

// Upper case at the start and after each "-", lower case elsewhere; only ASCII letters change.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Any error is tried again, a 404 included, unless the context has ended. There is no wait after
// the last attempt.
lib::Status DownloadFile(const lib::ContextPtr& ctx, DownloadOptions opts) {
  if (opts.MaxRetries <= 0) opts.MaxRetries = 1;
  if (opts.Timeout.count() <= 0) opts.Timeout = std::chrono::hours(2);
  // Options left at 0 and 0 land here and become 5 to 95.
  if (opts.ProgressStart >= opts.ProgressEnd) {
    opts.ProgressStart = 5;
    opts.ProgressEnd = 95;
  }
  const lib::Clock& clock = opts.Clock != nullptr ? *opts.Clock : lib::SystemClock();
  const httpclient::Client client(SourceClientOptions(opts.Timeout, kDownloadConnectTimeout));
  lib::Status last;
  for (int attempt = 1; attempt <= opts.MaxRetries; ++attempt) {
    if (attempt > 1) {
      Report(opts.Progress, opts.ProgressStart,
             lib::Sprintf("Pokus %d/%d po chybě: %s", attempt, opts.MaxRetries, last.message()));
      if (!clock.SleepFor(kRetryWait, *ctx)) return ctx->Err();
    }
    last = Attempt(ctx, client, opts);
    if (last.ok()) return {};
    // A cancel in mid-transfer surfaces as the context's error, not as whatever the transport made
    // of it.
    if (ctx->Done()) return ctx->Err();
  }
  return last;
}

lib::Result<Availability> CheckURLAvailable(const lib::ContextPtr& ctx, const std::string& url) {
  // Built once on the first probe, which the language makes safe for concurrent callers; the pool
  // lets later probes reuse connections.
  static const httpclient::Client client = [] {
    httpclient::ClientOptions o = SourceClientOptions(kProbeTimeout, kProbeConnectTimeout);
    o.Pool = std::make_shared<httpclient::ConnectionPool>(httpclient::ConnectionPool::Options{});
    return httpclient::Client(std::move(o));
  }();
  auto res = client.Do(ctx, {.Method = "HEAD", .URL = url});
  if (!res.ok()) return res.error();
  if (res->Status != 200) return Availability{};
  return Availability{.Available = true, .Size = DeclaredLength(*res)};
}

}  // namespace kestova::addressdb::source
