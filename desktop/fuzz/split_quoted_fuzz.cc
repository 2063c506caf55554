// The post-write command line as the splitter reads it, over any bytes:
// every token lies in the text, and only a quoted one holds a blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/split_quoted.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each token is found at or before its own place, so the search never
  // passes the next token: one with a blank must stand quoted.
  std::size_t at = 0;
  for (const std::string& token : kestova::desktop::SplitQuoted(text, nullptr)) {
    const bool blank = token.find_first_of(" \t\n\f\r") != std::string::npos;
    const std::string form = blank ? "\"" + token + "\"" : token;
    const std::size_t pos = text.find(form, at);
    if (pos == std::string_view::npos) std::abort();
    at = pos + form.size();
  }
  return 0;
}
