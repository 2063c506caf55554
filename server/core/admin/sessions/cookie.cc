// The session cookie's text and the per-request decision on its Secure flag.
#include <string>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/http/router/router.h"
#include "server/core/admin/sessions/session_store.h"
#include "server/core/transport/listener/http_handler.h"

namespace kestova::server {

std::string SessionCookieText(std::string_view name, std::string_view id, const CookieOptions& opts,
                              const lib::Time& now, bool secure) {
  std::string out = std::string(name) + "=" + std::string(id);
  if (!opts.Path.empty()) out += "; Path=" + opts.Path;
  if (!opts.Domain.empty()) out += "; Domain=" + opts.Domain;
  // A lifetime is written in both forms: 3600 seconds at 12:00:00 UTC gives an Expires time of
  // 13:00:00 and Max-Age=3600. Zero writes neither, which leaves a cookie that lasts for the
  // browser session.
  if (opts.MaxAge > 0) {
    // The conversion to UTC is needed because " GMT" is appended as plain text.
    const lib::Time expires = now.Add(std::chrono::seconds(opts.MaxAge)).UTC();
    out += "; Expires=" + lib::FormatLayout(expires, "Mon, 02 Jan 2006 15:04:05") + " GMT";
    out += lib::Sprintf("; Max-Age=%d", opts.MaxAge);
  } else if (opts.MaxAge < 0) {
    // An expiry in the past tells the browser to delete the cookie.
    out += "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";
  }
  if (opts.HttpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  // The setting matches in any letter case and is written in its standard spelling; another value
  // adds no attribute.
  if (lib::EqualFoldAscii(opts.SameSite, "Strict")) {
    out += "; SameSite=Strict";
  } else if (lib::EqualFoldAscii(opts.SameSite, "Lax")) {
    out += "; SameSite=Lax";
  } else if (lib::EqualFoldAscii(opts.SameSite, "None")) {
    out += "; SameSite=None";
  }
  if (opts.Partitioned) out += "; Partitioned";
  return out;
}

bool isHTTPSRequest(Request& req) {
  if (req.IsTLS()) return true;
  const auto target = req.native().req.target();
  // A request target may be a full URL. At most its first eight characters are compared, and a
  // shorter target cannot match.
  if (lib::EqualFoldAscii(std::string_view(target.data(), std::min<std::size_t>(target.size(), 8)), "https://")) {
    return true;
  }
  // The header may hold a list; for "https, http" the first entry decides.
  const std::string_view proto = req.Header("X-Forwarded-Proto");
  if (lib::EqualFoldAscii(lib::TrimSpace(proto.substr(0, proto.find(','))), "https")) return true;
  if (lib::EqualFoldAscii(lib::TrimSpace(req.Header("X-Forwarded-Scheme")), "https")) return true;
  return req.Header("X-Forwarded-Port") == "443";
}

}  // namespace kestova::server
