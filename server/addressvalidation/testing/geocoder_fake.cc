/*
 * Answers HTTP requests under one path prefix with a settable reply and others with 404, and lets
 * a test read back the recorded requests by index. The reply sits in shared state behind a mutex,
 * since the handler reads it while the test may be changing it.
 */
#include "server/addressvalidation/testing/geocoder_fake.h"

#include <mutex>
#include <utility>

#include "lib/query.h"
#include "lib/text.h"

namespace kestova::addressvalidation {

struct GeocoderFake::State {
  std::mutex mu;
  testutil::FakeAnswer answer{.Status = 200, .Header = {{"Content-Type", "application/json"}}, .Body = "{}"};
};

GeocoderFake::GeocoderFake(std::string path)
    : state_(std::make_shared<State>()), fake_(std::make_unique<testutil::HTTPFake>()) {
  // The handler owns its path and a share of the state, so it never refers to the GeocoderFake
  // itself.
  fake_->Handle([state = state_, path = std::move(path)](const testutil::RecordedRequest& r) {
    const std::string_view target = r.Target;
    // Without a '?' find gives npos and substr keeps the whole target.
    const std::string_view requested = target.substr(0, target.find('?'));
    if (!lib::StartsWith(requested, path)) return testutil::FakeAnswer{.Status = 404, .Body = "not found"};
    std::lock_guard lock(state->mu);
    return state->answer;
  });
}

std::string GeocoderFake::Base() const { return fake_->URL(""); }

// Holds for later requests until the next Reply; the JSON content type stays, whatever the body.
void GeocoderFake::Reply(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->answer.Status = status;
  state_->answer.Body = std::move(body);
}

std::vector<testutil::RecordedRequest> GeocoderFake::Requests() const { return fake_->Requests(); }

std::map<std::string, std::string> GeocoderFake::Params(std::size_t i) const {
  // An index without a request makes at() throw std::out_of_range.
  return QueryParamsOf(Requests().at(i).Target);
}

std::string GeocoderFake::Path(std::size_t i) const {
  const std::string target = Requests().at(i).Target;
  return target.substr(0, target.find('?'));
}

std::string GeocoderFake::Header(std::size_t i, std::string_view name) const {
  // Kept in a local because, before C++23, looping over Requests().at(i).Header would read a
  // destroyed temporary.
  const std::vector<testutil::RecordedRequest> requests = Requests();
  for (const auto& [k, v] : requests.at(i).Header)
    if (lib::EqualFoldAscii(k, name)) return v;
  return "";
}

// Tells a missing header from an empty one, for which Header gives "" alike.
bool GeocoderFake::HasHeader(std::size_t i, std::string_view name) const {
  const std::vector<testutil::RecordedRequest> requests = Requests();
  for (const auto& [k, v] : requests.at(i).Header)
    if (lib::EqualFoldAscii(k, name)) return true;
  return false;
}

ServiceConfig ProviderConfig(std::string_view name, std::string key) {
  ServiceConfig c;
  c.Name = std::string(name);
  c.Enabled = true;
  c.APIKey = std::move(key);
  c.Timeout = std::chrono::seconds(15);
  return c;
}

std::map<std::string, std::string> QueryParamsOf(std::string_view target) {
  std::map<std::string, std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (const std::string& pair : lib::Split(target.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; "flag" alone gets an
    // empty value.
    const std::size_t eq = pair.find('=');
    const auto key = lib::QueryUnescape(pair.substr(0, eq));
    const auto value = eq == std::string::npos ? std::optional<std::string>("") : lib::QueryUnescape(pair.substr(eq + 1));
    // A repeated key keeps its last value; a key that cannot be unescaped is stored as the whole
    // raw pair.
    out[key.value_or(pair)] = value.value_or("<bad escape>");
  }
  return out;
}

}  // namespace kestova::addressvalidation
