// An imported ".ksttemplate" file: any bytes decode to a template file or
// fail, and a decoded file's content parses as a template or fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templates/template_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = kestova::server::ParseTemplateFile(text);
  if (file.ok()) {
    kestova::templateengine::Template t("import");
    (void)t.Parse(file->Content);
  }
  return 0;
}
