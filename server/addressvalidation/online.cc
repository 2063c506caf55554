/*
 * A look-up runs as one chain: ValidateWithCountry hands validateOnline to the shared result
 * builder, and a WebService then builds its request, sends it through Fetch, turns a status other
 * than 200 into the provider's error and gives a 200 body to its parser. The first failure ends
 * the chain and travels back as the result's error. The other helpers supply what goes into a
 * request or comes out of an answer: language, escaped parameters, headers, country codes.
 * Provider state is set in the constructor and only read by the methods here.
 */
#include "server/addressvalidation/online.h"

#include <algorithm>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/text.h"

namespace kestova::addressvalidation {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The high four bits pick the first digit and the low four the second: 0xC3 gives 12 and 3, so
// "%C3". The byte has to be unsigned, as a negative value would index before the table.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string Escaped(std::string_view s, bool plusForBlank) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ' && plusForBlank) {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Why an address cannot be sent as it is: control characters, blanks or a
// broken escape; "" when it can.
std::string_view Unsendable(std::string_view url) {
  if (url.empty()) return "empty address";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return "invalid control character or blank in address";
    // The length test comes first and guards the two reads: in "a%4" the "%" is at 1 and 1 + 2
    // reaches the size 3, so url[3] is not read.
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])))
      return "invalid escape in address";
  }
  if (url.find("://") == std::string_view::npos) return "address without scheme";
  return "";
}

}  // namespace

OnlineService::OnlineService(const ServiceConfig& config, std::string_view name)
    : config_(config),
      name_(name),
      client_(httpclient::ClientOptions{.Timeout = config.Timeout, .UserAgent = std::string(kUserAgent)}) {}

// Looks at the stored key alone and sends no probe. ValidateWithCountry does not ask here, so this
// class does not stop a look-up without a key.
bool OnlineService::IsAvailable(const lib::ContextPtr&) { return !config_.APIKey.empty(); }

ValidationAnswer OnlineService::ValidateWithCountry(const lib::ContextPtr& ctx, std::string_view query,
                                                    std::string_view country) {
  return BuildValidationResult(ctx, name_, query, country,
                               [this](const lib::ContextPtr& c, std::string_view q, std::string_view cc) {
                                 return validateOnline(c, q, cc);
                               });
}

lib::Result<std::optional<document::Address>> WebService::validateOnline(const lib::ContextPtr& ctx,
                                                                        std::string_view query,
                                                                        std::string_view country) {
  const WebRequest req = request(query, country);
  auto res = Fetch(ctx, client(), req.URL, req.Header);
  if (!res.ok()) return res.error();
  if (res->Status != 200) return statusError(res->Status);
  return parse_(res->Body);
}

httpclient::Headers JSONHeaders() { return {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}}; }

std::string AnswerLanguage(const ServiceConfig& config, std::string_view country) {
  std::string lang = config.Language;
  // A configured "en" stays whatever the country is; "auto" with "AUT" becomes "de". An unknown
  // country leaves the text empty, which the next line catches.
  if ((lang.empty() || lang == "auto") && !country.empty()) lang = iso3166::GetPreferredLanguage(country);
  if (lang.empty() || lang == "auto") lang = "cs";
  return lang;
}

std::string QueryEscape(std::string_view s) { return Escaped(s, /*plusForBlank=*/true); }

std::string PathEscape(std::string_view s) { return Escaped(s, /*plusForBlank=*/false); }

std::string EncodeQuery(QueryParams params) {
  // The sort is stable, so the values of a repeated key keep the caller's order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

lib::Error DecodeError(const lib::Error& cause) { return lib::Errorf("failed to decode response: %w", cause); }

lib::Error ExecuteError(const lib::Error& cause) { return lib::Errorf("failed to execute request: %w", cause); }

lib::Result<httpclient::Response> Fetch(const lib::ContextPtr& ctx, const httpclient::Client& client,
                                        const std::string& url, const httpclient::Headers& headers) {
  // Checked before the client is used, so a malformed address costs no connection. The address is
  // redacted because its query may hold the key.
  if (std::string_view why = Unsendable(url); !why.empty())
    return lib::Errorf("failed to create request: %s: %s", why, httpclient::RedactURL(url));
  httpclient::Request req;
  req.URL = url;
  req.Header = headers;
  auto res = client.Do(ctx, req);
  // Only a failed exchange is an error here. An answer with any status, 404 or 500 included, is
  // returned as a success, and the caller has to check Status.
  if (!res.ok()) return ExecuteError(res.error());
  return res;
}

// A 200 passed in would also end in the default branch, so callers test for it first, as
// WebService::validateOnline does.
lib::Error KeyedStatusError(int status, std::string_view forbidden) {
  switch (status) {
    case 401: return lib::Error("API key invalid or missing (HTTP 401)");
    case 403: return lib::Error(std::string(forbidden));
    case 429: return lib::Error("rate limit exceeded (HTTP 429)");
    default: return lib::Errorf("unexpected status code: HTTP %d", status);
  }
}

// Upper-casing comes before the look-up and also shapes the fallback: "cz" gives "CZE", while "xk"
// has no entry and gives "XK". An empty code stays empty.
std::string CountryOfAlpha2(std::string_view code) {
  const std::string upper = lib::AsciiUpper(code);
  std::string alpha3 = iso3166::Alpha2ToAlpha3(upper);
  return alpha3.empty() ? upper : alpha3;
}

}  // namespace kestova::addressvalidation
