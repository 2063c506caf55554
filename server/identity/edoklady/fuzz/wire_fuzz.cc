// The API's answers over any bytes: each answer form the client reads,
// and the mapping of a result's documents with their JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/identity/edoklady/server_transaction.h"
#include "server/identity/edoklady/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::edoklady;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wire::Decode<wire::CounterPage>(text);
  (void)wire::Decode<wire::Counter>(text);
  (void)wire::Decode<wire::QRCode>(text);
  (void)wire::Decode<wire::CreatedTransaction>(text);
  (void)wire::Decode<wire::TransactionState>(text);
  if (auto result = wire::Decode<wire::TransactionResult>(text); result.ok()) {
    for (const wire::ObtainedDocument& doc : result->ObtainedDocuments) {
      (void)kestova::lib::ToJSON(MapObtainedDocument(doc));
    }
  }
  return 0;
}
