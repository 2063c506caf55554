// An imported translation file in each of its three formats: any bytes
// parse to a table or fail, and a parsed table exports again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/catalogues/translations/translation_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestova::server::TranslationFileFormat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (TranslationFileFormat f : {TranslationFileFormat::kCSV, TranslationFileFormat::kJSON, TranslationFileFormat::kYAML}) {
    auto table = kestova::server::ParseTranslationFile(text, f);
    if (table.ok()) (void)kestova::server::ExportTranslationFile(*table, f);
  }
  return 0;
}
