// The service's answers over any bytes: status answers (with the reading
// and checking of their certificate), error answers, and certificates as
// DER and as the Base64 text the service sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base64.h"
#include "lib/record.h"
#include "server/identity/smartid/certificate.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  using namespace kestova::server::smartid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<SessionResult> result;
  if (auto st = parseSessionStatus("session", text, &result); st.ok() && *st && result) {
    (void)lib::ToJSON(**st);
    (void)verifyAuthentication(*result, std::string(44, 'A'), "", lib::Time::FromUnix(1700000000));
  }
  (void)parseErrorResponse(471, text);
  (void)parseErrorResponse(418, text);
  (void)ParseCertificate({lib::Base64Encode(text), "QUALIFIED"});
  if (auto parsed = ParseCertificate({std::string(text), ""}); parsed.ok()) (void)lib::ToJSON(*parsed);
  return 0;
}
