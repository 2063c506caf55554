#include "lib/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/format.h"

namespace kestova::lib {

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const Error& ErrNotExist() {
  static const Error err("file does not exist");
  return err;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, ErrnoText(err));
  if (err == ENOENT) return Error(std::move(text), ErrNotExist());
  return Error(std::move(text));
}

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

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode,
                       AtomicWrite how, bool* existed) {
  if (existed != nullptr) *existed = false;
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return SysError("create temporary file in", dir, errno);
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(SysError("chmod", tmp, errno));
  if (Status st = WriteAll(fd, content, tmp); !st.ok()) return fail(st.error());
  if (::fsync(fd) != 0) return fail(SysError("fsync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (how == AtomicWrite::kReplace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  } else {
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      if (e == EEXIST) {
        if (existed != nullptr) *existed = true;
        return {};
      }
      return SysError("link", path, e);
    }
    ::unlink(tmp.c_str());
  }
  return SyncDir(dir);
}

}  // namespace kestova::lib
