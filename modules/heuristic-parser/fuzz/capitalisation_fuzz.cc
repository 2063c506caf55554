// The three formatters over any bytes: the first three bytes are the
// country, the rest the text. Formatting never changes the number of
// blank-separated pieces, keeps an empty text empty, and leaves text that
// already mixes upper and lower case as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "heuristic-parser/capitalisation.h"

namespace {

std::size_t Blanks(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == ' ';
  return n;
}

void Check(std::string_view what, std::string_view in, const std::string& out) {
  const bool keep = in.empty() || kestova::heuristic::isAlreadyFormatted(in);
  if ((keep && out != in) || Blanks(out) != Blanks(in) || out.empty() != in.empty()) {
    std::fprintf(stderr, "%.*s broke %zu bytes of input\n", static_cast<int>(what.size()), what.data(), in.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view country = all.substr(0, 3);
  std::string_view text = all.substr(country.size());
  Check("FormatName", text, kestova::heuristic::FormatName(text, country));
  Check("FormatStreet", text, kestova::heuristic::FormatStreet(text, country));
  Check("FormatCity", text, kestova::heuristic::FormatCity(text, country));
  return 0;
}
