// The readers of an ACME server's answers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/acme/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestova::server::acme::ParseDirectory(text);
  (void)kestova::server::acme::ParseProblem(text);
  (void)kestova::server::acme::ParseOrder(text);
  (void)kestova::server::acme::ParseAuthorization(text);
  (void)kestova::server::acme::ParseChallenge(text);
  (void)kestova::server::acme::SplitChain(text);
  return 0;
}
