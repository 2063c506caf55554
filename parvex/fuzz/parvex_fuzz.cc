// The gzip tar reader over any bytes, as an "admin.tgz" in a temporary
// folder: an error, or a file system whose every entry opens, reads and
// lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmake/fuzz_temp_dir.h"
#include "parvex/parvex.h"

namespace {

void Walk(const kestova::parvex::FileSystem& fs, const std::string& dir, int depth) {
  auto f = fs.Open(dir);
  if (!f.ok()) return;
  char buf[512];
  while ((*f)->Read(buf, sizeof buf) > 0) {
  }
  (void)(*f)->Seek(-1, kestova::parvex::Whence::kEnd);
  (void)(*f)->ReadAt(buf, sizeof buf, 1);
  if (depth >= 16 || !(*f)->Stat().is_dir) return;
  auto children = (*f)->Readdir();
  if (!children.ok()) return;
  for (const auto& c : *children) Walk(fs, dir == "/" ? "/" + c.name : dir + "/" + c.name, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  auto fs = parvex::NewFromGzipFile(fuzz::WriteTempFile("admin.tgz", data, size));
  if (!fs.ok()) return 0;
  Walk(**fs, "/", 0);
  (void)(*fs)->Exists("../../etc/passwd");
  (void)(*fs)->Open("a\\b");
  return 0;
}
