// Pieces that every country source shares: its publisher's host from a
// setting, today's date, the downloaded file read as a byte source, the
// publisher's download with its attempts, the update check by a HEAD probe,
// and the binding of its functions into its BaseSource.
//
//   host_ = source::NormalizeHost(opts.Host, kDefaultHost);   // "https://host"
//   auto in = source::OpenInputFile(path);                    // in->Source, in->Size
//   return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "csv/csv.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::source {

// `host` with the trailing "/" removed and "https://" put before a bare
// host; `fallback` when `host` is empty.
std::string NormalizeHost(std::string_view host, std::string_view fallback);

// The local date of `now`, year-month-day.
std::string Today(const lib::Time& now);

// What a country's `New` takes.
struct PublisherOptions {
  // Scheme and host of the publisher (a bare host takes https); "" for the source's default.
  std::string Host;
  // Today's date and the waits between download attempts; null: the system clock.
  const lib::Clock* Clock = nullptr;
};

// A country source whose publisher's host is a setting: the host and, for
// the country's functions, the base's clock.
class HostedSource : public DelegatingSource {
 public:
  // `host`: scheme and host, as NormalizeHost gives it.
  HostedSource(std::shared_ptr<BaseSource> base, std::string host)
      : DelegatingSource(std::move(base)), host_(std::move(host)) {}
  const std::string& host() const { return host_; }

 protected:
  const lib::Clock& clock() const { return base()->clock(); }

 private:
  std::string host_;
};

// A file opened for reading, closed with its last holder.
class InputFile {
 public:
  // Errors: "open %s: %s" (the path and the system's text).
  static lib::Result<std::shared_ptr<InputFile>> Open(const std::string& path);
  InputFile(int fd, std::string path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Its size when opened; 0 when the system could not tell.
  std::int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  // The next bytes, 0 at the end. Error: "read %s: %s".
  lib::Result<std::size_t> Read(char* buf, std::size_t n) const;
  // The bytes at `offset`, leaving the read position alone.
  lib::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) const;

 private:
  int fd_;
  std::string path_;
  std::int64_t size_;
};

// `file`'s bytes for a reader, in pieces of at most `readSize` bytes (0: as
// many as asked); the source holds the file.
csv::ByteSource ReadInPieces(std::shared_ptr<InputFile> file, std::size_t readSize = 0);

// A file's bytes and the base of the byte-based progress.
struct Input {
  csv::ByteSource Source;
  std::int64_t Size = 0;  // bytes; below 1: no percentages
};
// The plain file at `path` read through ReadInPieces. Errors: as InputFile::Open.
lib::Result<Input> OpenInputFile(const std::string& path, std::size_t readSize = 0);

// A publisher's file to fetch into the cache folder.
struct PublisherFile {
  std::string URL;
  std::string Dest;
  int ProgressStart = 5;
  int ProgressEnd = 95;
  lib::Duration Timeout = std::chrono::hours(2);  // one whole attempt
  std::map<std::string, std::string> Headers;
};
// Fetches `file` the way the publishers' files are fetched: 3 attempts,
// progress from its start to its end. Errors: "download failed: %w".
lib::Status DownloadPublisherFile(const lib::ContextPtr& ctx, const PublisherFile& file, const ProgressFunc& progress,
                                  const lib::Clock& clock);

// A HEAD probe of `url`: available on a 200, with its declared length (-1
// when none; 0 when not available), the latest date now. Error: "failed to
// check for updates: %w".
lib::Result<UpdateInfo> ProbeUpdate(const lib::ContextPtr& ctx, const std::string& url, lib::Time current,
                                    const lib::Clock& clock);

// The import of a source whose download leaves its file in the cache
// folder: when the open database records no downloaded file, the lexically
// last file of the cache folder whose name `matches` is recorded as
// downloaded, with the date `dateOf` reads from its path (failures to
// record are ignored); then `base`'s import. Errors: ErrNotInitialized
// without a database, ErrNoDownload when the folder holds no such file or
// cannot be listed, the import's.
lib::Status ImportNewestCached(BaseSource& base, const lib::ContextPtr& ctx, const ProgressFunc& progress,
                               const std::function<bool(std::string_view name)>& matches,
                               const std::function<std::string(const std::string& path)>& dateOf);

// Binds `src`'s download and checkUpdates, and `parse` as the import, into
// its BaseSource. The functions hold the source weakly: it owns the base
// that holds them.
template <class S>
void BindFunctions(const std::shared_ptr<S>& src, ImportFunc parse) {
  std::weak_ptr<S> weak = src;
  src->base()->SetDownloadFunc(
      [weak](const lib::ContextPtr& ctx, const std::string& dir, const ProgressFunc& p) -> lib::Result<Downloaded> {
        auto s = weak.lock();
        if (!s) return lib::Error("source closed");
        return s->download(ctx, dir, p);
      });
  src->base()->SetImportFunc(std::move(parse));
  src->base()->SetCheckUpdatesFunc([weak](const lib::ContextPtr& ctx, lib::Time current) -> lib::Result<UpdateInfo> {
    auto s = weak.lock();
    if (!s) return lib::Error("source closed");
    return s->checkUpdates(ctx, current);
  });
}

// A source S made as S(base, args...) on a new base of `config`, timed by
// `clock` (the system clock when null), with `parse` and its functions bound.
template <class S, class... Args>
std::shared_ptr<S> NewBoundSource(SourceConfig config, const lib::Clock* clock, ImportFunc parse, Args&&... args) {
  auto base = NewBaseSource(std::move(config), clock != nullptr ? *clock : lib::SystemClock());
  auto src = std::make_shared<S>(std::move(base), std::forward<Args>(args)...);
  BindFunctions(src, std::move(parse));
  return src;
}

// A HostedSource S made as S(base, host, args...) by NewBoundSource, on the
// host of `opts` ("" for `defaultHost`) and timed by its clock.
template <class S, class... Args>
std::shared_ptr<S> NewHostedSource(SourceConfig config, const PublisherOptions& opts, std::string_view defaultHost,
                                   ImportFunc parse, Args&&... args) {
  return NewBoundSource<S>(std::move(config), opts.Clock, std::move(parse), NormalizeHost(opts.Host, defaultHost),
                           std::forward<Args>(args)...);
}

}  // namespace kestova::addressdb::source
