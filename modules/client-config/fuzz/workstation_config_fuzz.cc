// The workstation's "config.json" and "id.txt" readers over any bytes: the
// same bytes are read as both files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client-config/client_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestova::clientconfig::tConfig cfg;
  (void)kestova::clientconfig::DecodeConfig(text, cfg);
  (void)kestova::clientconfig::DriverConfigText(cfg);
  (void)kestova::clientconfig::DeviceIDFromText(text);
  return 0;
}
