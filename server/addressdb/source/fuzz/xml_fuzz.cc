// The lenient XML reader over any bytes, read through a small buffer: it
// ends, its start and end tokens are balanced, and an error comes only
// from the reader itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/addressdb/source/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestova::addressdb::source::XMLReader;
  using kestova::addressdb::source::XMLToken;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  XMLReader r(
      [&in](char* buf, std::size_t n) -> kestova::lib::Result<std::size_t> {
        const std::size_t k = std::min(n, in.size());
        std::memcpy(buf, in.data(), k);
        in.remove_prefix(k);
        return k;
      },
      {.BufferSize = 13, .MaxTokenBytes = 4096});
  XMLToken t;
  long depth = 0;
  for (;;) {
    auto more = r.Next(t);
    if (!more.ok()) {
      if (r.SourceFailed() || more.error().message().rfind("line ", 0) != 0) std::abort();
      break;
    }
    if (!*more) {
      if (depth != 0) std::abort();
      break;
    }
    if (t.Kind == XMLToken::Start) ++depth;
    if (t.Kind == XMLToken::End && --depth < 0) std::abort();
  }
  return 0;
}
