// What a request says about itself that the guards against cross-site
// requests read: its media type and the origin it came from.
//
//   auto mt = server::ParseMediaType("application/json; charset=utf-8");
//   bool json = mt && mt->type == "application" && mt->subtype == "json";
//
//   auto o = server::ParseOrigin("https://admin.example:8443");   // {"https", "admin.example", 8443}
//   bool own = server::IsOwnOrigin("https://admin.example:8443", "admin.example:8443", /*tls=*/true);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestova::server {

// A media type (RFC 9110 section 8.3.1): type "/" subtype, then
// parameters of the form `; name=value` (value a token or a quoted text).
// Type and subtype keep the letter case they were sent in.
struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, quoted values unquoted
};
// None for anything but one well-formed media type: a list of several, a
// missing subtype, a malformed parameter or stray characters.
std::optional<MediaType> ParseMediaType(std::string_view text);

// A serialised origin (RFC 6454): scheme "://" host [ ":" port ], nothing
// after it. Scheme and host are lower-cased; the port is the scheme's
// default when none is written (80 for http, 443 for https).
struct Origin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  std::uint16_t port = 0;
};
// None for "null", an opaque origin, a path, query, user part or a scheme
// other than http and https.
std::optional<Origin> ParseOrigin(std::string_view text);

// Whether an Origin header names the origin the request was sent to: the
// connection's scheme and the Host header's host and port.
bool IsOwnOrigin(std::string_view origin, std::string_view host_header, bool tls);

}  // namespace kestova::server
