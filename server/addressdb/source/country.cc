#include "server/addressdb/source/country.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/format.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/source/download.h"

namespace kestova::addressdb::source {

std::string NormalizeHost(std::string_view host, std::string_view fallback) {
  std::string h(host.empty() ? fallback : host);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (h.find("://") == std::string::npos) h = "https://" + h;
  return h;
}

std::string Today(const lib::Time& now) { return lib::FormatLayout(now.Local(), "2006-01-02"); }

InputFile::~InputFile() { std::fclose(f_); }

std::function<lib::Result<std::size_t>(char* buf, std::size_t n)> InputFile::Source() {
  return [f = f_](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    const std::size_t got = std::fread(buf, 1, n, f);
    if (got == 0 && std::ferror(f)) return lib::Errorf("read: %s", std::strerror(errno));
    return got;
  };
}

lib::Result<std::unique_ptr<InputFile>> OpenInputFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return lib::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    const int err = errno;
    std::fclose(f);
    return lib::Errorf("open %s: %s", path, std::strerror(err));
  }
  return std::make_unique<InputFile>(f, static_cast<std::int64_t>(st.st_size));
}

lib::Status DownloadPublisherFile(const lib::ContextPtr& ctx, const std::string& url, const std::string& dest,
                                  const ProgressFunc& progress, int start, int end, const lib::Clock& clock) {
  lib::Status st = DownloadFile(ctx, {.URL = url,
                                      .DestPath = dest,
                                      .Progress = progress,
                                      .MaxRetries = 3,
                                      .Timeout = std::chrono::hours(2),
                                      .ProgressStart = start,
                                      .ProgressEnd = end,
                                      .Clock = &clock});
  if (!st.ok()) return lib::Errorf("download failed: %w", st.error());
  return {};
}

lib::Status AdoptNewestCachedFile(const BaseSource& base, Database& live,
                                  const std::function<bool(std::string_view name)>& matches,
                                  const std::function<std::string(const std::string& path)>& dateOf) {
  namespace fs = std::filesystem;
  auto recorded = GetMetadata(live, kMetaDownloadedFile);
  if (recorded.ok() && !recorded->empty()) return {};
  std::vector<std::string> names;
  std::error_code ec;
  const std::string cacheDir = base.GetCacheDir();
  for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (matches(name)) names.push_back(name);
  }
  if (ec || names.empty()) return ErrNoDownload();
  std::sort(names.begin(), names.end());
  const std::string path = (fs::path(cacheDir) / names.back()).string();
  (void)SetMetadata(live, kMetaDownloadedFile, path);
  (void)SetMetadata(live, kMetaDownloadDate, dateOf(path));
  return {};
}

}  // namespace kestova::addressdb::source
