// The Accept-Encoding reader over any bytes: every quality it gives lies in
// [0, 1], and a header that never names the coding or "*" accepts nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/core/http/router/web_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestova::server::AcceptedQuality;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view coding : {"br", "gzip", "identity"}) {
    const double q = AcceptedQuality(in, coding);
    if (!(q >= 0 && q <= 1)) std::abort();
    if (q > 0 && in.find('*') == std::string_view::npos) {
      // Matched without regard to case, so look for the letters in any case.
      bool named = false;
      for (std::size_t i = 0; i + coding.size() <= in.size() && !named; ++i) {
        std::size_t j = 0;
        while (j < coding.size() && (in[i + j] | 0x20) == coding[j]) ++j;
        named = j == coding.size();
      }
      if (!named) std::abort();
    }
  }
  return 0;
}
