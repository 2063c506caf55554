// The tunnel's message reader and the support-token decoder over any
// bytes; a message read is written again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/operations/tunnel/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tunnel = kestova::server::tunnel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tunnel::decodeSupportToken(text);
  auto msg = tunnel::ParseWSMessage(text);
  if (msg.ok()) {
    const std::string again = tunnel::EncodeWSMessage(*msg);
    auto back = tunnel::ParseWSMessage(again);
    if (!back.ok() || back->Type != msg->Type || back->Body != msg->Body || back->Headers != msg->Headers) std::abort();
  }
  for (const auto& [name, value] : msg.ok() ? msg->Headers : std::map<std::string, std::string>{}) {
    (void)tunnel::CanonicalHeaderName(name);
  }
  return 0;
}
