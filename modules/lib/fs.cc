/*
 * Reads and writes whole files over POSIX calls and turns errno into errors that name the
 * operation and path. Atomic writes go through AtomicFile: Create opens a temporary file beside
 * the target, Write fills it, and Commit syncs it and gives it the final name. The object owns the
 * descriptor and the temporary name until Commit or the destructor gives them up, so an early
 * return on failure cleans up by itself.
 */
#include "lib/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/format.h"

namespace kestova::lib {

// Lowers only the first letter, so "No such file or directory" can follow a colon.
std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Must stay a single object: Is tells errors apart by identity, not by text.
const Error& ErrNotExist() {
  static const Error err("file does not exist");
  return err;
}

// Takes errno as a value; callers with cleanup to do save it first, since close or unlink may
// overwrite it.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, ErrnoText(err));
  if (err == ENOENT) return Error(std::move(text), ErrNotExist());
  return Error(std::move(text));
}

// Empty data succeeds without a write call.
Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for refusing early and reserving memory; if fstat fails or reports
  // nothing, the read loop still decides.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::size_t>(st.st_size) > max_size) {
      ::close(fd);
      return Errorf("read %s: file too large", path);
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may grow while it is read, or may not be a regular file with
    // a known size.
    if (out.size() > max_size) {
      ::close(fd);
      return Errorf("read %s: file too large", path);
    }
  }
  ::close(fd);
  return out;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return SysError("fsync", dir, e);
  return {};
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, unsigned mode) {
  AtomicFile f;
  f.path_ = path;
  std::size_t slash = path.rfind('/');
  // "config.json" gives ".", "/a" gives "/", and "/etc/a" gives "/etc". The temporary file must
  // share the target's folder because rename and link do not cross file systems.
  f.dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  f.tmp_ = f.dir_ + "/." + base + ".tmp-XXXXXX";  // IsAtomicFileTemp
  // Replaces the six X characters in place, so tmp_ then holds the real name.
  f.fd_ = ::mkostemp(f.tmp_.data(), O_CLOEXEC);  // created 0600
  if (f.fd_ < 0) return SysError("create temporary file in", f.dir_, errno);
  // Unlike a mode given to open, fchmod is not cut down by the umask.
  if (::fchmod(f.fd_, static_cast<mode_t>(mode)) != 0) return SysError("chmod", f.tmp_, errno);
  return f;
}

// The source must give up both descriptor and name, or its destructor would close and delete what
// the new object now owns. A moved-from string need not be empty, hence the clear.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), dir_(std::move(o.dir_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) {
  o.fd_ = -1;
  o.tmp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Errorf("write %s: file already closed", tmp_);
  return WriteAll(fd_, data, tmp_);
}

Status AtomicFile::Commit(AtomicWrite how, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (fd_ < 0) return Errorf("commit %s: file already closed", path_);
  // The data must reach the disk before the name does; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd_) != 0) return SysError("fsync", tmp_, errno);
  int rc = ::close(fd_);
  // Reset even if close failed, so that the destructor does not close the number a second time.
  fd_ = -1;
  if (rc != 0) return SysError("close", tmp_, errno);
  if (how == AtomicWrite::kReplace) {
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return SysError("rename", path_, errno);
    tmp_.clear();
  } else {
    // link fails with EEXIST instead of replacing, which makes the existence test and the creation
    // one step.
    int linked = ::link(tmp_.c_str(), path_.c_str());
    int e = errno;
    ::unlink(tmp_.c_str());
    tmp_.clear();
    if (linked != 0) {
      if (e == EEXIST) {
        if (existed != nullptr) *existed = true;
        return {};
      }
      return SysError("link", path_, e);
    }
  }
  // An error from here comes after the new file is already in place.
  return SyncDir(dir_);
}

bool IsAtomicFileTemp(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kSuffix = kMark.size() + 6;  // mkostemp's six characters
  // The shortest match has 13 characters: a dot, a one-character name and the 11 of the suffix.
  // Testing the size first keeps the subtraction below from wrapping.
  return name.size() > kSuffix + 1 && name.front() == '.' &&
         name.substr(name.size() - kSuffix, kMark.size()) == kMark;
}

// `existed` is set only by Commit, so it keeps its old value when Create or Write fails.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                       AtomicWrite how, bool* existed) {
  auto f = AtomicFile::Create(path, mode);
  if (!f.ok()) return f.error();
  if (Status st = f->Write(content); !st.ok()) return st;
  return f->Commit(how, existed);
}

}  // namespace kestova::lib
