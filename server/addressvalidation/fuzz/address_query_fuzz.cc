// The query cleaning over any text a document may carry as its address: the
// first line names the country, the rest is the query. Cleaning ends, never
// grows the text beyond its line breaks, and leaves no line break, no doubled
// blanks or commas and nothing to cut at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/addressvalidation/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view country;
  if (auto nl = in.find('\n'); nl != std::string_view::npos && nl <= 8) {
    country = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  const std::string out = kestova::addressvalidation::NormalizeAddressQuery(in, country);
  std::size_t breaks = 0;
  for (char c : in) breaks += c == '\n' || c == '\r';
  if (out.size() > in.size() + breaks) std::abort();
  if (out.find("  ") != std::string::npos || out.find(",,") != std::string::npos ||
      out.find(", ,") != std::string::npos)
    std::abort();
  if (!out.empty() && (out.front() == ' ' || out.front() == ',' || out.back() == ' ' || out.back() == ','))
    std::abort();
  if (out.find('\n') != std::string::npos || out.find('\r') != std::string::npos) std::abort();
  return 0;
}
