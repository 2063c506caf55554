/*
 * Shared helpers for sources whose data come as publisher files: they tidy host names, download
 * and probe files, read them in pieces and import the newest file in the cache. Reading goes from
 * OpenInputFile through InputFile to a byte source that keeps the descriptor open as long as it
 * exists. An import first makes sure a downloaded file is on record in the live database, adopting
 * one from the cache directory if needed, and then leaves the work to the source's own Import.
 * Failures come back as results or statuses, with the path or the step added.
 */
#include "server/addressdb/source/country.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/format.h"
#include "lib/fs.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/download.h"

namespace kestova::addressdb::source {

namespace {

// Succeeds without touching anything when a download is already on record. A record that is empty
// or cannot be read counts as none, and then the cache directory is searched.
lib::Status AdoptNewestCachedFile(const BaseSource& base, Database& live,
                                  const std::function<bool(std::string_view name)>& matches,
                                  const std::function<std::string(const std::string& path)>& dateOf) {
  namespace fs = std::filesystem;
  auto recorded = GetMetadata(live, kMetaDownloadedFile);
  if (recorded.ok() && !recorded->empty()) return {};
  std::vector<std::string> names;
  std::error_code ec;
  const std::string cacheDir = base.GetCacheDir();
  // Both the opening and each step report through ec instead of throwing, so a missing directory
  // ends the loop and is treated like an empty one.
  for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (matches(name)) names.push_back(name);
  }
  if (ec || names.empty()) return ErrNoDownload();
  // Newest means last in byte order, which fits names that differ only in a year-first date of
  // fixed width: "x_202412" sorts before "x_202501". Names with the month first would sort
  // wrongly, so matches must admit only names that order this way.
  std::sort(names.begin(), names.end());
  const std::string path = (fs::path(cacheDir) / names.back()).string();
  (void)SetMetadata(live, kMetaDownloadedFile, path);
  (void)SetMetadata(live, kMetaDownloadDate, dateOf(path));
  return {};
}

}  // namespace

// An empty host takes the fallback, which gets the same treatment. "host//" loses both slashes and
// gains the https scheme, while a host that already names a scheme keeps it.
std::string NormalizeHost(std::string_view host, std::string_view fallback) {
  std::string h(host.empty() ? fallback : host);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (h.find("://") == std::string::npos) h = "https://" + h;
  return h;
}

// The layout is a pattern for year, month and day, not a date. The day is that of the local zone,
// so near midnight it can differ from the UTC day.
std::string Today(const lib::Time& now) { return lib::FormatLayout(now.Local(), "2006-01-02"); }

InputFile::~InputFile() { ::close(fd_); }

lib::Result<std::shared_ptr<InputFile>> InputFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::SysError("open", path, errno);
  struct stat st {};
  // A failed fstat does not fail the opening; the size is then 0, so callers cannot take 0 as
  // proof of an empty file.
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  return std::make_shared<InputFile>(fd, path, size);
}

// May return fewer bytes than asked for; 0 for a nonzero n means the end of the file. A read
// interrupted by a signal before it got data is repeated.
lib::Result<std::size_t> InputFile::Read(char* buf, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return lib::SysError("read", path_, errno);
  }
}

// pread leaves the file position alone, so these calls do not disturb a sequence of Read calls on
// the same file.
lib::Result<std::size_t> InputFile::ReadAt(char* buf, std::size_t n, std::int64_t offset) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return lib::SysError("read", path_, errno);
  }
}

csv::ByteSource ReadInPieces(std::shared_ptr<InputFile> file, std::size_t readSize) {
  return [file = std::move(file), readSize](char* buf, std::size_t n) {
    // A readSize of 0 sets no cap. With readSize 7, a request for 4096 bytes gets at most 7, and
    // the caller has to ask again.
    return file->Read(buf, readSize > 0 ? std::min(n, readSize) : n);
  };
}

lib::Result<Input> OpenInputFile(const std::string& path, std::size_t readSize) {
  auto file = InputFile::Open(path);
  if (!file.ok()) return file.error();
  // Taken before the file is moved into the byte source, after which the pointer is empty.
  const std::int64_t size = (*file)->Size();
  return Input{ReadInPieces(std::move(*file), readSize), size};
}

lib::Status DownloadPublisherFile(const lib::ContextPtr& ctx, const PublisherFile& file, const ProgressFunc& progress,
                                  const lib::Clock& clock) {
  lib::Status st = DownloadFile(ctx, {.URL = file.URL,
                                      .DestPath = file.Dest,
                                      .Progress = progress,
                                      .MaxRetries = 3,
                                      .Timeout = file.Timeout,
                                      .Headers = file.Headers,
                                      .ProgressStart = file.ProgressStart,
                                      .ProgressEnd = file.ProgressEnd,
                                      .Clock = &clock});
  if (!st.ok()) return lib::Errorf("download failed: %w", st.error());
  return {};
}

lib::Result<UpdateInfo> ProbeUpdate(const lib::ContextPtr& ctx, const std::string& url, lib::Time current,
                                    const lib::Clock& clock) {
  auto probe = CheckURLAvailable(ctx, url);
  if (!probe.ok()) return lib::Errorf("failed to check for updates: %w", probe.error());
  // Availability is the probe's answer alone: current is passed through without being compared,
  // and LatestDate is the time of the probe, not a date from the publisher.
  return UpdateInfo{.Available = probe->Available,
                    .CurrentDate = current,
                    .LatestDate = clock.Now(),
                    .DownloadURL = url,
                    .Size = probe->Available ? probe->Size : 0};
}

lib::Status ImportNewestCached(BaseSource& base, const lib::ContextPtr& ctx, const ProgressFunc& progress,
                               const std::function<bool(std::string_view name)>& matches,
                               const std::function<std::string(const std::string& path)>& dateOf) {
  // Holding the shared handle keeps the database alive during the adoption.
  SharedDatabase live = base.GetDB();
  if (!live) return ErrNotInitialized();
  // Comes before Import so that the file is already on record when it runs; with nothing recorded
  // and nothing cached, Import is not called.
  if (lib::Status st = AdoptNewestCachedFile(base, *live, matches, dateOf); !st.ok()) return st;
  return base.Import(ctx, progress);
}

}  // namespace kestova::addressdb::source
