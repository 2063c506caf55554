// The split of a publisher's standard address text over any bytes: the
// text up to the first newline, the object's name after it. Every result
// is valid UTF-8 without a double quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/text.h"
#include "server/addressdb/sources/latvia/latvia.h"

namespace {

void Check(std::string_view s) {
  if (!kestova::lib::IsValidUTF8(s) || s.find('"') != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view text = in.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const auto got = kestova::addressdb::latvia::parseStandardAddress(text, name);
  Check(got.District);
  Check(got.Municipality);
  Check(got.Street);
  Check(got.HouseNumber);
  return 0;
}
