// PKCS #12 decoding over any bytes. The first byte's low four bits give the
// length of the password that follows it; the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/core/lifecycle/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t n = std::min<std::size_t>(data[0] & 0x0f, rest.size());
  (void)kestova::server::decodePKCS12(rest.substr(n), rest.substr(0, n));
  return 0;
}
