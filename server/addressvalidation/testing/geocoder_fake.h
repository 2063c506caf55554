// Loopback stand-ins of the geocoding services for the providers' tests: a
// testutil::HTTPFake that answers the service's path from a table of
// bodies, and readers of what the provider sent.
//
//   addressvalidation::GeocoderFake fake("/v1/geocode");
//   fake.Reply(200, R"({"items":[]})");
//   auto svc = here::NewService(&cfg, fake.Base());
//   ... (*svc)->Validate(ctx, "Dlouhá 12, Praha") ...
//   fake.Params(0).at("q");                  // "Dlouhá 12, Praha"
//   fake.Header(0, "User-Agent");            // "Kestova/2.0"
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/addressvalidation/service.h"
#include "testutil/httpfake.h"

namespace kestova::addressvalidation {

class GeocoderFake {
 public:
  // The service answers requests for `path` (the TomTom search answers every
  // path that begins with it); other paths get 404.
  explicit GeocoderFake(std::string path);

  // "http://127.0.0.1:<port>": the base address a provider is given.
  std::string Base() const;
  // What every later request is answered with (a JSON body).
  void Reply(int status, std::string body);

  std::vector<testutil::RecordedRequest> Requests() const;
  std::size_t Count() const { return Requests().size(); }
  // The decoded query parameters of request `i` (a repeated key: the last).
  std::map<std::string, std::string> Params(std::size_t i) const;
  // The path of request `i` as sent, without its query.
  std::string Path(std::size_t i) const;
  // The first value of header `name` (any case) of request `i`; "" when absent.
  std::string Header(std::size_t i, std::string_view name) const;
  bool HasHeader(std::size_t i, std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<testutil::HTTPFake> fake_;
};

// The configuration the engine builds for the service `name`: enabled,
// with `key` and a time-out of 15 s.
ServiceConfig ProviderConfig(std::string_view name, std::string key = "");

// The decoded query of a request target ("/p?a=1&b=x+y" -> {a: 1, b: x y}).
std::map<std::string, std::string> QueryParamsOf(std::string_view target);

}  // namespace kestova::addressvalidation
