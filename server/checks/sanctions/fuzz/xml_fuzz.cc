// The list file reader and the person records it feeds to the index over any
// bytes: it ends, and every person's stored JSON reads back to the same
// record, Latin names included (bytes that are no UTF-8 replaced once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/record.h"
#include "server/checks/sanctions/records.h"
#include "server/checks/sanctions/transliterate.h"

using namespace kestova::server::sanctions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = parseXMLList(text);
  if (!list.ok()) return 0;
  for (SanctionEntity& e : list->Entities) {
    if (e.NameAliases) {
      for (std::size_t i = 0; i < e.NameAliases->size(); ++i) {
        XMLNameAlias& a = (*e.NameAliases)[i];
        std::string latin = FindLatinNameInAliases(*e.NameAliases, i);
        a.LatinName = latin.empty() ? TransliterateToLatin(a.WholeName) : latin;
      }
    }
    auto json = kestova::lib::ToJSON(e);
    if (!json.ok()) std::abort();
    SanctionEntity back;
    if (!kestova::lib::FromJSON(*json, back).ok()) std::abort();
    auto again = kestova::lib::ToJSON(back);
    if (!again.ok()) std::abort();
    // Bytes that are no UTF-8 are stored as the escape \ufffd, which reads
    // back as U+FFFD itself; from then on the text is stable.
    if (json->find("\\ufffd") == std::string::npos && *again != *json) std::abort();
    SanctionEntity third;
    if (!kestova::lib::FromJSON(*again, third).ok()) std::abort();
    auto last = kestova::lib::ToJSON(third);
    if (!last.ok() || *last != *again) std::abort();
  }
  return 0;
}
