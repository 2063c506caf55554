// What the online address-validation providers share: the provider shape
// (configuration and HTTP client, availability by key, the result-building
// steps around the provider's look-up), the answer language, the query and
// path encoding, the one GET every look-up makes, the decoding of answers
// and the mapping of two-letter country codes.
//
//   class Provider final : public OnlineService {
//    public:
//     explicit Provider(const ServiceConfig& c) : OnlineService(c, kHereName) {}
//    protected:
//     lib::Result<std::optional<document::Address>> validateOnline(const lib::ContextPtr& ctx,
//         std::string_view query, std::string_view country) override;
//   };
//
// Nothing here logs; errors carry a short context and never the address's
// query part (where the keys travel).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/document.h"
#include "httpclient/httpclient.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "server/addressvalidation/service.h"

namespace kestova::addressvalidation {

// The client name every provider's requests carry.
inline constexpr std::string_view kUserAgent = "Kestova/2.0";

// A provider of a remote service: keeps a copy of its configuration and an
// HTTP client bounded by the configuration's Timeout.
class OnlineService : public Service {
 public:
  OnlineService(const ServiceConfig& config, std::string_view name);

  lib::Status Close() override { return {}; }
  // A key is configured.
  bool IsAvailable(const lib::ContextPtr& ctx) override;
  std::string Name() const override { return name_; }
  ServiceType Type() const override { return std::string(kServiceTypeOnline); }
  ValidationAnswer ValidateWithCountry(const lib::ContextPtr& ctx, std::string_view query,
                                       std::string_view country) override;

 protected:
  virtual lib::Result<std::optional<document::Address>> validateOnline(const lib::ContextPtr& ctx,
                                                                       std::string_view query,
                                                                       std::string_view country) = 0;
  const ServiceConfig& config() const { return config_; }
  const httpclient::Client& client() const { return client_; }

 private:
  ServiceConfig config_;
  std::string name_;
  httpclient::Client client_;
};

// A provider whose look-up is one GET: the request of a query, the error of
// a status other than 200, the found address of a body.
class WebService : public OnlineService {
 public:
  using AnswerParser = lib::Result<std::optional<document::Address>> (*)(std::string_view body);
  WebService(const ServiceConfig& config, std::string_view name, std::string_view base, AnswerParser parse)
      : OnlineService(config, name), base_(base), parse_(parse) {}

 protected:
  struct WebRequest {
    std::string URL;
    httpclient::Headers Header;
  };
  virtual WebRequest request(std::string_view query, std::string_view country) const = 0;
  virtual lib::Error statusError(int status) const = 0;

  lib::Result<std::optional<document::Address>> validateOnline(const lib::ContextPtr& ctx, std::string_view query,
                                                               std::string_view country) override;
  // The scheme and host (or the whole search address) requests go to.
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  AnswerParser parse_;
};

// A provider P (built from a configuration and a base address) behind the
// constructor's check. Error: "config cannot be nil".
template <class P>
lib::Result<ServicePtr> NewWebService(const ServiceConfig* config, std::string_view base) {
  if (config == nullptr) return lib::Error("config cannot be nil");
  return ServicePtr(std::make_unique<P>(*config, base));
}

// The headers of HERE, Mapy and TomTom: the client name and JSON.
httpclient::Headers JSONHeaders();

// The configured language; from the country when it is empty or "auto";
// "cs" when still none.
std::string AnswerLanguage(const ServiceConfig& config, std::string_view country);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form encoding of query parameters, keys in byte order: "a=1&q=Dlouh%C3%A1+12".
std::string EncodeQuery(QueryParams params);
// One component, as a form writes it (a blank is "+").
std::string QueryEscape(std::string_view s);
// One path segment: every byte but letters, digits and "-._~" percent-encoded.
std::string PathEscape(std::string_view s);

// GET `url` with `headers` on the caller's context. An address that cannot
// be sent gives "failed to create request: %w", a failed exchange "failed to
// execute request: %w"; the messages show the address without its query.
lib::Result<httpclient::Response> Fetch(const lib::ContextPtr& ctx, const httpclient::Client& client,
                                        const std::string& url, const httpclient::Headers& headers);

// The error of a failed exchange, for failures before the request is sent
// (an ended wait).
lib::Error ExecuteError(const lib::Error& cause);

// "failed to decode response: %w" around `cause`.
lib::Error DecodeError(const lib::Error& cause);

// The body as the answer record R: "failed to decode response: %w" when it
// is no JSON object of that record (null reads as an empty answer).
template <class R>
lib::Result<R> DecodeAnswer(std::string_view body) {
  R answer;
  auto v = json::Parse(body);
  if (!v.ok()) return DecodeError(v.error());
  if (v->is_null()) return answer;
  if (!v->is_object()) return DecodeError(lib::Error("not a JSON object"));
  if (lib::Status st = lib::FromValue(*v, answer); !st.ok()) return DecodeError(st.error());
  return answer;
}

// The status error of HERE, Mapy and TomTom: 401, 403 (with `forbidden`,
// the service's text), 429 and any other status but 200.
lib::Error KeyedStatusError(int status, std::string_view forbidden);

// The first hit mapped by `map`; none without hits.
template <class Hit, class Map>
std::optional<document::Address> FirstHit(const std::vector<Hit>& hits, Map map) {
  if (hits.empty()) return std::nullopt;
  return map(hits.front());
}

// A two-letter code's three-letter code; the upper-cased code itself when
// it is no known one.
std::string CountryOfAlpha2(std::string_view code);

}  // namespace kestova::addressvalidation
