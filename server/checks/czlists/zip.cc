#include "server/checks/czlists/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/format.h"
#include "server/core/http/router/api.h"

namespace kestova::server::czlists {

namespace {

lib::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return lib::Error(text != nullptr ? text : "unknown archive error");
}

bool IsTableName(std::string_view name) {
  return name.size() >= 4 && (name.ends_with(".csv") || name.ends_with(".CSV"));
}

}  // namespace

CSVEntry::~CSVEntry() {
  archive_read_free(a_);
  ::close(fd_);
}

lib::Result<std::size_t> CSVEntry::Read(char* buf, std::size_t n) {
  la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return lib::Errorf("failed to read CSV: %w", ArchiveError(a_));
  read_ += static_cast<std::uint64_t>(got);
  if (read_ > max_bytes_) {
    return lib::Errorf("CSV too large (max %s)", formatByteLimit(static_cast<std::int64_t>(max_bytes_)));
  }
  return static_cast<std::size_t>(got);
}

ByteSource CSVEntry::Source() {
  return [this](char* buf, std::size_t n) { return Read(buf, n); };
}

lib::Result<std::unique_ptr<CSVEntry>> extractCSVFromZip(const std::string& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Errorf("failed to read ZIP: open %s: %s", path, std::strerror(errno));
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  auto fail = [&](lib::Error err) -> lib::Result<std::unique_ptr<CSVEntry>> {
    archive_read_free(a);
    ::close(fd);
    return err;
  };
  if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) {
    return fail(lib::Errorf("failed to open ZIP: %w", ArchiveError(a)));
  }
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return fail(lib::Error("no CSV file found in ZIP"));
    if (rc < ARCHIVE_WARN) {
      return fail(lib::Errorf(first ? "failed to open ZIP: %w" : "failed to open CSV in ZIP: %w", ArchiveError(a)));
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    std::string name = raw != nullptr ? raw : "";
    if (!IsTableName(name) || archive_entry_filetype(entry) == AE_IFDIR) continue;
    return std::unique_ptr<CSVEntry>(new CSVEntry(a, fd, std::move(name), max_bytes));
  }
}

}  // namespace kestova::server::czlists
