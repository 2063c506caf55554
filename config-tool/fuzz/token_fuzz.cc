// Token decoding and the server address check on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config-tool/tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = kestova::configtool::decodeToken(text);
  if (token.ok()) (void)kestova::configtool::checkServerURL(token->ServerURL);
  (void)kestova::configtool::checkServerURL(text);
  return 0;
}
