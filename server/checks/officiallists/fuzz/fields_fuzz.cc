// The readers of outside text in the list search over any bytes: the query
// numbers and the stored sanctions records. They end, and what they take
// from a record is a part of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/checks/officiallists/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestova::server::officiallists::parseIntParam(text);
  auto e = kestova::server::officiallists::extractEUSanctionsFields(text);
  for (const std::string* f : {&e.EntityID, &e.WholeName, &e.LatinName, &e.Programme, &e.BirthYear}) {
    if (!f->empty() && text.find(*f) == std::string_view::npos) std::abort();
    if (f->find('"') != std::string::npos) std::abort();
  }
  return 0;
}
