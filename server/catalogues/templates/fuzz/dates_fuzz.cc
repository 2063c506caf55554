// The date forms that formatDate reads from transaction texts: any bytes
// give a time or none, and a time formats in every layout element.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/time.h"
#include "server/catalogues/templates/template_funcs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = kestova::server::parseDateText(text)) {
    (void)kestova::lib::FormatLayout(*t, "Monday 02.01.2006 _2 Jan 15:04:05.999999999 PM -07:00 Z0700 MST");
  }
  return 0;
}
