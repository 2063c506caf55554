// Files and system-call errors.
//
//   auto text = lib::ReadFile(path);                 // "open <path>: no such file or directory"
//   if (!text.ok() && lib::Is(text.error(), lib::ErrNotExist())) ...
//   lib::Status st = lib::WriteFileAtomic(path, json, 0600);
//
// System-call failures read "<op> <path>: <errno text in lower case>"; a
// missing file wraps ErrNotExist() so callers can tell it from other errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::lib {

// errno as a lower-case text: "permission denied".
std::string ErrnoText(int err);
// "<op> <path>: <errno text>"; ENOENT wraps ErrNotExist().
Error SysError(std::string_view op, std::string_view path, int err);
// The cause of every error for a missing file or folder.
const Error& ErrNotExist();

// Writes all of `data`, retrying partial writes and EINTR.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// The whole content of a file; larger than `max_size` fails with
// "read <path>: file too large".
Result<std::string> ReadFile(const std::string& path, std::size_t max_size = 256u << 20);

enum class AtomicWrite { kReplace, kCreateOnly };

// A file written through a temporary file in the same folder and put in
// place by Commit, so that readers see the old content or the new, never a
// part. Destroying it without Commit removes the temporary file.
//
//   auto f = lib::AtomicFile::Create(path, 0600);   // "create temporary file in <dir>: ..."
//   f->Write(text);                                 // "write <tmp>: ..."
//   f->Commit();                                    // fsync, rename, fsync of the folder
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& path, unsigned mode);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // kCreateOnly never replaces an existing file: it is left alone and
  // reported through `existed`.
  Status Commit(AtomicWrite how = AtomicWrite::kReplace, bool* existed = nullptr);

 private:
  AtomicFile() = default;
  std::string path_, dir_, tmp_;
  int fd_ = -1;
};

// Whether a folder entry is the temporary file of an AtomicFile (".<name>.tmp-XXXXXX"),
// which a process that ended before Commit leaves behind.
bool IsAtomicFileTemp(std::string_view name);

// Writes `content` to `path` so that readers see the old file or the new
// one, never a part: a unique temporary file in the same folder with `mode`,
// fsync, rename (or, for kCreateOnly, link, which never replaces a file),
// then fsync of the folder. With kCreateOnly an existing file is left alone
// and reported through `existed` (no error).
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                       AtomicWrite how = AtomicWrite::kReplace, bool* existed = nullptr);

// fsync of a folder, so that a rename inside it survives a power loss.
Status SyncDir(const std::string& dir);

}  // namespace kestova::lib
