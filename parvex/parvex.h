// A read-only file system held in memory, filled once from a gzip-compressed
// tar archive. The server serves the administrator pages from "admin.tgz"
// through it.
//
//   auto fs = parvex::NewFromGzipFile(dir + "/admin.tgz");
//   if (!fs.ok()) ...                      // no pages; the archive is unusable
//   auto file = (*fs)->Open("/assets/app.js");
//   if (!file.ok()) {
//     if (lib::Is(file.error(), parvex::ErrNotExist())) ...  // 404
//   }
//   const parvex::FileInfo& info = (*file)->Stat();
//   std::string_view body = (*file)->Content();     // no copy
//
// Names are cleaned like URL paths ("/a//b/../c.js" is "/a/c.js", ".." never
// climbs above the root), so "index.html", "/index.html" and
// "/assets/../index.html" all name the same entry. A name holding a backslash
// or a NUL character is refused before any look-up.
//
// After loading nothing changes: a FileSystem may be used from any number of
// threads at once. Each File has its own reading position and belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::parvex {

// The entry is not stored (also: Readdir on an entry that is not a directory).
// It is lib::ErrNotExist(), the cause of a missing file on disk too, so a
// missing archive given to NewFromGzipFile wraps it as well.
const lib::Error& ErrNotExist();
// The name holds a backslash or a NUL character.
const lib::Error& ErrInvalidPath();

// File information as the tar header gives it.
struct FileInfo {
  std::string name;           // last element of the entry's path ("app.js", "assets")
  std::int64_t size = 0;      // bytes, as recorded in the header
  std::uint32_t mode = 0;     // POSIX st_mode: kind (S_IFDIR, S_IFLNK, ...) and permission bits
  lib::Time mod_time;
  bool is_dir = false;
};

// One stored entry. Shared by every File opened on it, read-only.
struct Entry {
  std::string content;             // empty for directories, links and other entries without data
  FileInfo info;
  std::vector<FileInfo> children;  // a directory's immediate stored children, sorted by name
};

enum class Whence { kStart, kCurrent, kEnd };

// An opened entry: its content with a reading position of its own.
class File {
 public:
  explicit File(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}

  // Copies up to `n` bytes from the current position and advances it;
  // 0 at the end.
  std::size_t Read(void* dst, std::size_t n);
  // Copies up to `n` bytes from `offset` without moving the position;
  // fewer (or 0) near or past the end.
  std::size_t ReadAt(void* dst, std::size_t n, std::uint64_t offset) const;
  // Moves the position; a position before the start is refused, one past the
  // end is allowed (reads there give 0). Gives the new position.
  lib::Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  // Bytes left from the current position.
  std::int64_t Len() const;
  std::int64_t Size() const { return static_cast<std::int64_t>(entry_->content.size()); }
  // The whole content, independent of the position. Valid while the File lives.
  std::string_view Content() const { return entry_->content; }

  const FileInfo& Stat() const { return entry_->info; }
  // A directory's listing (its immediate children), whole whatever `count`;
  // ErrNotExist for any other entry.
  lib::Result<std::vector<FileInfo>> Readdir(int count = -1) const;
  // Nothing to release; may be called any number of times.
  lib::Status Close() { return {}; }

 private:
  std::shared_ptr<const Entry> entry_;
  std::int64_t pos_ = 0;
};

using FilePtr = std::unique_ptr<File>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when the cleaned name is stored; false for a backslash or NUL in it.
  virtual bool Exists(std::string_view name) const = 0;
  // ErrInvalidPath for a backslash or NUL, ErrNotExist for a name not stored.
  virtual lib::Result<FilePtr> Open(std::string_view name) const = 0;
};

using FileSystemPtr = std::unique_ptr<FileSystem>;

// Reads the whole archive into memory. Errors are those of the file, the
// gzip decompression or the tar reading, passed on as they come; on error
// nothing is returned.
lib::Result<FileSystemPtr> NewFromGzipFile(const std::string& path);

// "/" + name, cleaned: repeated "/" collapse, "." goes, ".." removes the
// element before it but never climbs above the root, no trailing "/".
std::string CleanPath(std::string_view name);

}  // namespace kestova::parvex
