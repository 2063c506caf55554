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
  std::size_t at = 0;
  for (const std::string& token : kestova::desktop::SplitQuoted(text, nullptr)) {
    const std::size_t pos = text.find(token, at);
    if (pos == std::string_view::npos) std::abort();
    const bool quoted = pos > 0 && text[pos - 1] == '"' && pos + token.size() < size && text[pos + token.size()] == '"';
    if (!quoted && token.find_first_of(" \t\n\f\r") != std::string::npos) std::abort();
    at = pos + token.size() + (quoted ? 1 : 0);
  }
  return 0;
}
