// The loopback API's request parts, over any bytes: the request target
// with its query, and an "Authorization" header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/api_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kestova::desktop::APIRequestTarget t = kestova::desktop::parseRequestTarget(text);
  if (t.path.size() > text.size()) __builtin_trap();
  for (const auto& [k, v] : t.query) {
    if (k.size() + v.size() > text.size()) __builtin_trap();
  }
  if (auto creds = kestova::desktop::parseBasicAuth(text)) {
    if (creds->first.find(':') != std::string::npos) __builtin_trap();
  }
  (void)kestova::desktop::isLowerCaseUUID(text);
  return 0;
}
