// The media type and origin readers of the cross-site guards over any
// bytes. The input's first line is taken as a Content-Type or Origin
// header, the second as the Host header; what is read back must be
// consistent with what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/core/http/router/guards.h"
#include "server/core/http/router/request_origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view first = in.substr(0, nl);
  const std::string_view second = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  if (auto mt = ParseMediaType(first)) {
    if (mt->type.empty() || mt->subtype.empty()) std::abort();
    if (first.find(mt->type) == std::string_view::npos) std::abort();
  }
  if (IsJSONMediaType(first) && first.find("application/json") == std::string_view::npos) std::abort();

  if (auto o = ParseOrigin(first)) {
    if (o->scheme != "http" && o->scheme != "https") std::abort();
    if (o->host.empty() || o->port == 0) std::abort();
  }
  const bool own_plain = IsOwnOrigin(first, second, false);
  const bool own_tls = IsOwnOrigin(first, second, true);
  // One origin names one scheme: it cannot be the own one over both.
  if (own_plain && own_tls) std::abort();
  if ((own_plain || own_tls) && !ParseOrigin(first)) std::abort();
  return 0;
}
