// The scanner service's event messages as they come off the WebSocket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/acuant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = kestova::driver::ParseAcuantEvent(text);
  if (ev.ok()) (void)kestova::driver::eventTypeName(ev->EventType);
  return 0;
}
