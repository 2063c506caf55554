// The import document reader over any bytes: it ends, and a document it
// accepts writes back as JSON that reads again to as many records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/record.h"
#include "server/checks/manual/importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kestova::server::manual::ParseImportDocument(text);
  if (!doc.ok()) return 0;
  auto json = kestova::lib::ToJSON(*doc);
  if (!json.ok()) return 0;  // a time outside what RFC 3339 can write
  auto again = kestova::server::manual::ParseImportDocument(*json);
  if (!again.ok() || again->Records.size() != doc->Records.size()) std::abort();
  return 0;
}
