// The server's Events message texts as the desktop reads them, over any
// bytes: the message record, the data-source list and the confirmation
// record, each read and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/grpc.h"
#include "lib/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kestova::desktop::EventMessage msg;
  if (kestova::lib::FromJSON(text, msg).ok()) (void)kestova::lib::ToJSON(msg);
  kestova::desktop::Datasource ds;
  if (kestova::lib::FromJSON(text, ds).ok()) (void)kestova::lib::ToJSON(ds);
  kestova::document::DocumentConfirm confirm;
  (void)kestova::lib::FromJSON(text, confirm);
  return 0;
}
