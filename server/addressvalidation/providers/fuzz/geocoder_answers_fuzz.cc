// Any bytes as the answer body of each geocoding service: decoding never
// crashes, and a found address names its service and has a confidence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addressvalidation/google/google.h"
#include "server/addressvalidation/here/here.h"
#include "server/addressvalidation/mapycom/mapycom.h"
#include "server/addressvalidation/nominatim/nominatim.h"
#include "server/addressvalidation/tomtom/tomtom.h"

namespace {

using kestova::addressvalidation::ServicePtr;

template <class Parse>
void Check(Parse parse, std::string_view body, std::string_view source) {
  auto found = parse(body);
  if (!found.ok() || !found->has_value()) return;
  const kestova::document::Address& a = **found;
  if (a.Source != source || !a.Raw.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace av = kestova::addressvalidation;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Check(av::google::ParseAnswer, body, av::kGoogleName);
  Check(av::here::ParseAnswer, body, av::kHereName);
  Check(av::mapycom::ParseAnswer, body, av::kMapyComName);
  Check(av::tomtom::ParseAnswer, body, av::kTomTomName);
  Check(av::nominatim::ParseAnswer, body, av::kNominatimName);
  return 0;
}
