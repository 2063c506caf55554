// The place, public-space and number-designation readers over any bytes, read in small pieces so that tokens straddle them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/addressdb/source/publisher.h"
#include "server/addressdb/sources/netherlands/netherlands.h"

// The two tables filled by the first readers go into the third, so one input can hold a place, a
// street in it and a number on that street, and so reach the joined lookup.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb::netherlands;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  PlaceTable places;
  PublicSpaceTable spaces;
  // Each reader takes its own copy of the input and starts at its first byte.
  loadWoonplaatsen(kestova::addressdb::source::XMLStringSource(std::string(in), 97), places);
  loadOpenbareRuimtes(kestova::addressdb::source::XMLStringSource(std::string(in), 97), spaces);
  // A fixed import time keeps the clock out of the result.
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1741338000);
  (void)processNummeraanduidingen(
      kestova::lib::Background(), kestova::addressdb::source::XMLStringSource(std::string(in), 97),
      [](const kestova::addressdb::Address&) -> kestova::lib::Status { return {}; }, at, places, spaces);
  // The insert callback accepts and discards each address, so it never stops the third reader
  // early.
  return 0;
}
