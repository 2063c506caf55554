// A stored translation table as the list reads it: any bytes decode to a
// table or fail, and a decoded table validates without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/record.h"
#include "server/catalogues/translations/translations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestova::server::TranslationTable table;
  if (kestova::lib::FromJSON(text, table).ok()) (void)kestova::server::validateTranslationTable(table);
  return 0;
}
