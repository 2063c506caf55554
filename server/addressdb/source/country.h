// Pieces that every country source shares: its publisher's host from a
// setting, the downloaded file read as a stream, and the binding of its
// functions into its BaseSource.
//
//   host_ = source::NormalizeHost(opts.Host, kDefaultHost);   // "https://host"
//   auto in = source::OpenInputFile(path);                    // in->Source(), in->Size()
//   source::BindFunctions(src, ParseAndImport);               // in New
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/time.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::source {

// `host` with the trailing "/" removed and "https://" put before a bare
// host; `fallback` when `host` is empty.
std::string NormalizeHost(std::string_view host, std::string_view fallback);

// The local date of `now`, year-month-day.
std::string Today(const lib::Time& now);

// A file opened for reading, closed at its end.
class InputFile {
 public:
  InputFile(std::FILE* f, std::int64_t size) : f_(f), size_(size) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::int64_t Size() const { return size_; }
  // Its bytes for a reader; a read error reads "read: %s". The file must
  // outlive the source.
  std::function<lib::Result<std::size_t>(char* buf, std::size_t n)> Source();

 private:
  std::FILE* f_;
  std::int64_t size_;
};
// Errors: "open %s: %s" (the path and the system's text).
lib::Result<std::unique_ptr<InputFile>> OpenInputFile(const std::string& path);

// Fetches `url` into `dest` the way the publishers' files are fetched: 3
// attempts, each limited to 2 hours, no headers, progress from `start` to
// `end`. Errors: "download failed: %w".
lib::Status DownloadPublisherFile(const lib::ContextPtr& ctx, const std::string& url, const std::string& dest,
                                  const ProgressFunc& progress, int start, int end, const lib::Clock& clock);

// When `live` records no downloaded file: records the lexically last file
// of the cache folder whose name `matches`, with the date `dateOf` reads
// from its path, as downloaded (failures to record are ignored).
// ErrNoDownload when the folder holds none or cannot be listed.
lib::Status AdoptNewestCachedFile(const BaseSource& base, Database& live,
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

}  // namespace kestova::addressdb::source
