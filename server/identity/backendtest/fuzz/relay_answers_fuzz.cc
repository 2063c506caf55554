// The relay's answers over any bytes: the health answer and the stats
// answer, each reply written as JSON and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json.h"
#include "server/identity/backendtest/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const RelayReply& r : {JudgeRelayHealth(text, "https://relay.example", nullptr),
                              JudgeRelayStats(text, "https://relay.example", "inst-1", nullptr)}) {
    if (!kestova::json::Parse(r.JSON()).ok()) std::abort();
  }
  return 0;
}
