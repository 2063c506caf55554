#include "server/addressdb/source/country.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "lib/format.h"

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

}  // namespace kestova::addressdb::source
