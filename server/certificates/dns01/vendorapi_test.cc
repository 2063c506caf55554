// What the vendors' providers share: the zone a name sits in and its name
// there, and the bearer-token cache of the signing-in providers (how long a
// token is kept, what a failed sign-in leaves, callers of several threads).
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "server/certificates/dns01/vendorapi.h"
#include "testutil/wait.h"

namespace kestova::server::acme {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

TEST(VendorNames, TheLongestListedZoneHoldsTheName) {
  const std::vector<VendorZone> listed = {
      {"z1", "example.test"}, {"z2", "Sub.Example.Test."}, {"z3", "sub.example.test"}, {"z4", "ample.test"}};
  struct Case {
    const char* name;
    const char* id;    // "" none
    const char* zone;  // bare
  };
  for (const Case& tc : {
           Case{"_acme-challenge.a.sub.example.test", "z2", "sub.example.test"},  // the first listed of that name
           Case{"_acme-challenge.www.example.test.", "z1", "example.test"},
           Case{"EXAMPLE.test", "z1", "example.test"},
           Case{"example.org", "", ""},
           Case{"xample.test", "", ""},  // a zone ends a name only after a dot
       }) {
    SCOPED_TRACE(tc.name);
    auto zone = LongestListedZone(tc.name, listed);
    if (*tc.id == '\0') {
      EXPECT_FALSE(zone.has_value());
      continue;
    }
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->ID, tc.id);
    EXPECT_EQ(zone->Name, tc.zone);
  }
  EXPECT_FALSE(LongestListedZone("example.test", {}).has_value());
}

TEST(VendorNames, ANameRelativeToItsZone) {
  struct Case {
    const char* name;
    const char* zone;
    const char* relative;
    const char* or_apex;
  };
  for (const Case& tc : {
           Case{"_acme-challenge.www.example.test", "example.test", "_acme-challenge.www", "_acme-challenge.www"},
           Case{"_acme-challenge.Example.Test.", "example.test.", "_acme-challenge", "_acme-challenge"},
           Case{"example.test", "Example.Test", "", "@"},
           Case{"other.test", "example.test", "other.test", "other.test"},  // not in the zone: whole
       }) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(RelativeName(tc.name, tc.zone), tc.relative);
    EXPECT_EQ(RelativeNameOrApex(tc.name, tc.zone), tc.or_apex);
  }
}

// A cache on a clock that moves only when the test moves it, and a sign-in
// that answers `answer` with a token numbered by the sign-ins so far.
class TokenCacheTest : public ::testing::Test {
 protected:
  lib::Result<std::string> Get(const std::string& answer) {
    return cache_.Get([&]() -> lib::Result<json::Value> {
      ++sign_ins_;
      std::string text = answer;
      if (auto at = text.find("{N}"); at != std::string::npos) text.replace(at, 3, std::to_string(sign_ins_));
      return json::Parse(text);
    });
  }

  Time now_{};
  int sign_ins_ = 0;
  AccessTokenCache cache_{"azure", [this] { return now_; }};
};

TEST_F(TokenCacheTest, ATokenIsKeptUntilAMinuteBeforeItEnds) {
  struct Case {
    const char* answer;
    std::chrono::seconds kept;  // how long the token serves
  };
  for (const Case& tc : {
           Case{R"({"access_token":"tok-{N}","expires_in":3600})", 3540s},
           Case{R"({"access_token":"tok-{N}","expires_in":"120"})", 60s},  // a number as text
           Case{R"({"access_token":"tok-{N}"})", 240s},                    // no lifetime given: five minutes
           Case{R"({"access_token":"tok-{N}","expires_in":30})", 0s},      // too short to keep
       }) {
    SCOPED_TRACE(tc.answer);
    now_ += 24h;  // past whatever the previous case kept
    sign_ins_ = 0;
    auto first = Get(tc.answer);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(*first, "tok-1");
    if (tc.kept > 0s) {
      now_ += tc.kept - 1s;
      auto kept = Get(tc.answer);
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(*kept, "tok-1");
      EXPECT_EQ(sign_ins_, 1);
      now_ += 1s;
    }
    auto renewed = Get(tc.answer);
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(*renewed, "tok-2");
    EXPECT_EQ(sign_ins_, 2);
  }
}

TEST_F(TokenCacheTest, AFailedSignInKeepsNothing) {
  struct Case {
    const char* answer;
    const char* error;  // the start of the fault
  };
  for (const Case& tc : {
           Case{"not json", ""},  // the parser's fault, passed on
           Case{R"({"token_type":"Bearer","expires_in":3600})", "azure: signing in: the answer holds no access token"},
           Case{R"({"access_token":"","expires_in":3600})", "azure: signing in: the answer holds no access token"},
       }) {
    SCOPED_TRACE(tc.answer);
    sign_ins_ = 0;
    now_ += 24h;
    auto failed = Get(tc.answer);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith(tc.error));
    // The next call signs in again and keeps what it gets.
    auto next = Get(R"({"access_token":"tok-{N}","expires_in":3600})");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, "tok-2");
    auto kept = Get("not json");  // not asked: the token is kept
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, "tok-2");
    EXPECT_EQ(sign_ins_, 2);
  }
}

// Callers that come while one signs in wait for its token: one sign-in
// serves them all. The sign-in goes on only once every caller has come to
// the cache.
TEST(TokenCache, CallersOfSeveralThreadsShareOneSignIn) {
  AccessTokenCache cache("gcloud");
  constexpr int kCallers = 8;
  std::atomic<int> arrived{0}, sign_ins{0};
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      auto t = cache.Get([&]() -> lib::Result<json::Value> {
        const int k = ++sign_ins;
        EXPECT_TRUE(testutil::WaitUntil([&] { return arrived.load() == kCallers; }));
        return json::Parse(R"({"access_token":"tok-)" + std::to_string(k) + R"(","expires_in":3600})");
      });
      tokens[i] = t.ok() ? *t : t.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sign_ins.load(), 1);
  for (const std::string& t : tokens) EXPECT_EQ(t, "tok-1");
}

}  // namespace
}  // namespace kestova::server::acme
