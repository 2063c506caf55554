// Google credentials files as the GCLOUD provider reads them (the
// administrator's "serviceAccountJson" or the machine's file), and the
// signing with the key read from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/certificates/dns01/gcloud_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::acme;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = ParseGoogleCredentials(text);
  if (f.ok() && f->Type == "service_account") {
    (void)ServiceAccountAssertion(*f, "https://oauth2.googleapis.com/token", "scope", 1700000000);
  }
  return 0;
}
