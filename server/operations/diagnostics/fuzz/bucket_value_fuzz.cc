// How the database browser shows any stored bytes: it ends without a crash,
// a "json" value can be written back, a "string" value holds only text
// bytes, and a "binary" value's Base64 gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base64.h"
#include "lib/json.h"
#include "server/operations/diagnostics/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestova;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  server::diagnostics::BrowsedValue v = server::diagnostics::classifyValue(bytes);
  if (v.valueType == "json") {
    if (!json::Serialize(v.value).ok()) std::abort();
  } else if (v.valueType == "string") {
    if (!v.value.is_string() || v.value.as_string() != bytes) std::abort();
    for (unsigned char c : bytes) {
      if (c < 32 && c != 9 && c != 10 && c != 13) std::abort();
      if (c >= 127 && c < 160) std::abort();
    }
  } else if (v.valueType == "binary") {
    auto back = lib::Base64Decode(v.value.as_string());
    if (!back.ok() || *back != bytes) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
