// The check of an SNTP answer over any bytes: it ends without a crash, and
// an answer it takes matches the query and gives a delay of at least 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/operations/diagnostics/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestova::server::diagnostics;
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  // The query's time stamp is the answer's origin when it has one, so that
  // the checks past the match are reached too.
  std::uint64_t sent = 0x1234567890abcdefull;
  if (size >= 32) {
    sent = 0;
    for (std::size_t i = 24; i < 32; ++i) sent = sent << 8 | data[i];
  }
  const std::uint64_t received = sent + (std::uint64_t{1} << 30);
  auto answer = ParseSNTPAnswer(packet, sent, received);
  if (answer.ok() && (size < kSNTPPacketSize || answer->delay.count() < 0)) std::abort();
  return 0;
}
