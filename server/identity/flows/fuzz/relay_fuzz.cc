// The MojeID relay's poll answer over any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/identity/flows/mojeid_flow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestova::server::flows::ParseRelayPollResponse(text);
  return 0;
}
