// The broker's answers over any bytes: a new session, a session's status
// with its data written back as JSON, and an error answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/identity/mobywatel/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::mobywatel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseSessionCreateResponse(text);
  if (auto status = ParseSessionStatusResponse(text); status.ok() && status->Data) {
    (void)kestova::lib::ToJSON(*status->Data);
  }
  const Client client;
  (void)client.parseAPIError(400, text).Error();
  return 0;
}
