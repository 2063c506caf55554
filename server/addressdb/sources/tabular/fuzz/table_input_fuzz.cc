// A downloaded table over any bytes, plain or gzip-compressed: opening and
// reading it to its end neither crashes nor reads past its input, a bad
// gzip header is told at the opening, and a damaged stream ends the reading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "csv/csv.h"
#include "server/addressdb/sources/tabular/tabular.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("table", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto in = kestova::addressdb::tabular::OpenMaybeGzip(path, 4096);
  ::close(fd);
  if (!in.ok()) return 0;
  kestova::csv::Reader reader(in->Source, {.Separator = ','});
  std::vector<std::string> rec;
  for (;;) {
    auto more = reader.Next(rec);
    if (!more.ok()) {
      if (reader.SourceFailed()) break;
      continue;
    }
    if (!*more) break;
  }
  return 0;
}
