// The factory over the five providers, and what the four web providers
// share, each against a loopback stand-in of its service.
#include "server/addressvalidation/providers/providers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation::providers {
namespace {

constexpr std::string_view kWebKeys[] = {"GOOGLE", "HERE", "MAPY_COM", "TOMTOM"};

// Points all four web services at one server, so a single fake can stand in for each of them.
Hosts AllAt(const std::string& base) { return Hosts{base, base, base, base}; }

TEST(Providers, BuildsEachKeyAndNoOther) {
  const ServiceFactory make = NewFactory({});
  // The key that selects a provider and the name it reports are separate values: "GOOGLE" builds a
  // service named "GOOGLE_GEOCODING", and that name is refused as a key below.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"GOOGLE", "GOOGLE_GEOCODING"}, {"HERE", "HERE"},           {"MAPY_COM", "MAPY_COM"},
      {"TOMTOM", "TOMTOM"},           {"NOMINATIM", "NOMINATIM"},
  };
  for (const auto& [key, name] : names) {
    auto svc = make(key, ProviderConfig(key, "k"), "/data");
    ASSERT_TRUE(svc.ok()) << key;
    EXPECT_EQ((*svc)->Name(), name);
    EXPECT_EQ((*svc)->Type(), "online");
  }
  // "here" shows that keys are case-sensitive, and "" that there is no default provider.
  for (std::string_view other : {"LOCAL_DB", "GOOGLE_GEOCODING", "here", ""}) {
    auto svc = make(other, ProviderConfig(other, "k"), "");
    ASSERT_FALSE(svc.ok()) << other;
    EXPECT_EQ(svc.error().message(), "unknown address validation service: " + std::string(other));
  }
}

TEST(Providers, BaseAddresses) {
  EXPECT_EQ(BaseURL("", "https://api.example"), "https://api.example");
  EXPECT_EQ(BaseURL(" geo.example:8443 ", "x"), "https://geo.example:8443");
  EXPECT_EQ(BaseURL("http://127.0.0.1:9/", "x"), "http://127.0.0.1:9");
}

TEST(Providers, WithoutKey) {
  GeocoderFake fake("/");
  fake.Reply(200, "{}");
  const ServiceFactory make = NewFactory(AllAt(fake.Base()));
  // Requests expected at the fake so far. It runs across the loop because all the providers share
  // one fake.
  std::size_t sent = 0;
  for (std::string_view key : kWebKeys) {
    SCOPED_TRACE(key);
    auto svc = make(key, ProviderConfig(key, ""), "");
    ASSERT_TRUE(svc.ok());
    EXPECT_FALSE((*svc)->IsAvailable(lib::Background()));
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Dlouhá 12, Praha");
    EXPECT_FALSE(a.Result.Found);
    // This provider reports the missing key itself and sends nothing. It comes first in kWebKeys,
    // so the count is still 0 here.
    if (key == "GOOGLE") {
      EXPECT_EQ(a.Result.Error, "API key not configured");
      EXPECT_EQ(fake.Count(), 0u);
    } else {
      // The others send their request even without a key, and the body "{}" reads as an answer
      // without hits: nothing found, but no error either. Each adds one request, so the count goes
      // 1, 2, 3.
      EXPECT_EQ(a.Result.Error, "");
      EXPECT_EQ(fake.Count(), ++sent);
    }
  }
}

TEST(Providers, ClosedServiceShowsNoKey) {
  std::string base;
  {
    // The fake lives only in this block. Its address is kept, so the later requests go to a server
    // that is gone.
    GeocoderFake gone("/");
    base = gone.Base();
  }
  const ServiceFactory make = NewFactory(AllAt(base));
  for (std::string_view key : kWebKeys) {
    SCOPED_TRACE(key);
    auto svc = make(key, ProviderConfig(key, "s3cr3t-k3y"), "");
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Dlouhá 12, Praha");
    EXPECT_FALSE(a.Result.Found);
    EXPECT_EQ(a.Result.Error.rfind("failed to execute request: ", 0), 0u) << a.Result.Error;
    EXPECT_EQ(a.Result.Error.find("s3cr3t"), std::string::npos) << a.Result.Error;
    // Looks for the parameter name in both spellings, so a leaked query is noticed even if the
    // key's value were escaped or cut.
    EXPECT_EQ(a.Result.Error.find("key="), std::string::npos) << a.Result.Error;
    EXPECT_EQ(a.Result.Error.find("Key="), std::string::npos) << a.Result.Error;
  }
}

TEST(Providers, NoJSONIsNoAnswer) {
  GeocoderFake fake("/");
  // A 200 with an HTML page gets past the status check, so the failure has to come from the
  // decoding.
  fake.Reply(200, "<!DOCTYPE html><html><body>Bad gateway</body></html>");
  const ServiceFactory make = NewFactory(AllAt(fake.Base()));
  for (std::string_view key : kWebKeys) {
    SCOPED_TRACE(key);
    auto svc = make(key, ProviderConfig(key, "k"), "");
    ValidationAnswer a = (*svc)->Validate(lib::Background(), "Praha");
    EXPECT_FALSE(a.Result.Found);
    // The failure shows in both places: as the answer's Error and as text in its Result.
    EXPECT_FALSE(a.Error.ok());
    EXPECT_EQ(a.Result.Error.rfind("failed to decode response: ", 0), 0u) << a.Result.Error;
  }
}

// A context that ends while the service has not answered ends the request.
TEST(Providers, CallerContextEndsTheRequest) {
  testutil::HTTPFake stalling;
  lib::CancelFunc cancel;
  auto [ctx, c] = lib::WithCancel(lib::Background());
  cancel = c;
  // Cancelling inside the handler makes sure the request has arrived before the context ends. The
  // stalled answer leaves the cancellation as the only way for the call to return.
  stalling.Handle([&cancel](const testutil::RecordedRequest&) {
    cancel();
    return testutil::FakeAnswer{.Stall = true};
  });
  const ServiceFactory make = NewFactory(AllAt(stalling.URL("")));
  auto svc = make("HERE", ProviderConfig("HERE", "k"), "");
  ValidationAnswer a = (*svc)->Validate(ctx, "Praha");
  // Comes after Validate has returned; released earlier, the stall could end before the
  // cancellation is seen.
  stalling.ReleaseStalls();
  EXPECT_EQ(a.Result.Error, "failed to execute request: context canceled");
}

}  // namespace
}  // namespace kestova::addressvalidation::providers
