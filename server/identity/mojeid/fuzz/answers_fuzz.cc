// The provider's answers over any bytes: the token answer, the token error
// and the userinfo claims, which then fill a document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/identity/mojeid/claims.h"
#include "server/identity/mojeid/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::mojeid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseTokenResponse(text);
  (void)ParseTokenError(text);
  if (auto claims = ParseUserInfo(text); claims.ok()) {
    kestova::document::Transaction txn;
    (void)ParseUserInfoToDocument(&*claims, &txn, {});
    (void)claims->GetAddress();
  }
  return 0;
}
