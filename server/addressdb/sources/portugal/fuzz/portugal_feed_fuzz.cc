// The feed reader over any bytes: every archive address kept has a file name
// that stays inside the download folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addressdb/sources/portugal/portugal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::portugal;
  auto urls = ArchiveURLs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!urls.ok()) return 0;
  for (const std::string& url : *urls) {
    auto name = FileName(url);
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of("/\\") != std::string::npos) {
      std::abort();
    }
    for (unsigned char c : *name) {
      if (c < 0x20 || c == 0x7F) std::abort();
    }
  }
  return 0;
}
