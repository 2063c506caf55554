// What the online providers share: encodings, the answer language, the GET
// with its error texts, the decoding of answers.
#include "server/addressvalidation/online.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/record_builder.h"
#include "server/addressvalidation/testing/geocoder_fake.h"

namespace kestova::addressvalidation {
namespace {

TEST(Online, Encodings) {
  // The keys are given out of order to show the sorting. The "&" and "=" inside the key's value
  // must come out as %26 and %3D, or they would end the value early.
  EXPECT_EQ(EncodeQuery({{"q", "Dlouhá 12, Praha"}, {"limit", "1"}, {"apiKey", "a&b=c"}}),
            "apiKey=a%26b%3Dc&limit=1&q=Dlouh%C3%A1+12%2C+Praha");
  EXPECT_EQ(EncodeQuery({}), "");
  // A literal plus has to become %2B, since a bare "+" already stands for a blank.
  EXPECT_EQ(QueryEscape("a-b_c.d~e f+g/h"), "a-b_c.d~e+f%2Bg%2Fh");
  // The "%" is escaped like any other byte, so text that is already encoded would be encoded
  // twice.
  EXPECT_EQ(PathEscape("12/5 a?b#c%"), "12%2F5%20a%3Fb%23c%25");
  EXPECT_EQ(QueryParamsOf("/p?b=x+y&a=%C3%A1&c"), (std::map<std::string, std::string>{{"a", "á"}, {"b", "x y"}, {"c", ""}}));
}

TEST(Online, AnswerLanguage) {
  struct Case {
    std::string configured, country, language;
  };
  // The rows cover each step of the fallback: a set language beats the country, the country fills
  // in for "" and "auto", and "XYZ", which has no preferred language, ends at "cs".
  const std::vector<Case> cases = {
      {"", "", "cs"},     {"auto", "", "cs"},    {"", "AUT", "de"}, {"auto", "SVK", "sk"},
      {"en", "AUT", "en"}, {"", "XYZ", "cs"},    {"pl", "", "pl"},
  };
  for (const Case& c : cases) {
    ServiceConfig cfg;
    cfg.Language = c.configured;
    EXPECT_EQ(AnswerLanguage(cfg, c.country), c.language) << c.configured << " " << c.country;
  }
}

TEST(Online, CountryOfAlpha2) {
  EXPECT_EQ(CountryOfAlpha2("cz"), "CZE");
  EXPECT_EQ(CountryOfAlpha2("xk"), "XK");
  EXPECT_EQ(CountryOfAlpha2(""), "");
}

TEST(Online, AddressesThatCannotBeSent) {
  httpclient::Client client;
  // One address for each refusal: empty, blank, broken escape, no scheme, control character. All
  // are refused before the client connects, so no server is needed.
  for (std::string url : {"", "http://127.0.0.1:1/search?q=a b", "http://127.0.0.1:1/%zz?key=secret",
                          "127.0.0.1/search?key=secret", "http://127.0.0.1:1/\n"}) {
    auto res = Fetch(lib::Background(), client, url, {});
    ASSERT_FALSE(res.ok()) << url;
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(res.error().message().rfind("failed to create request: ", 0), 0u) << res.error().message();
    EXPECT_EQ(res.error().message().find("secret"), std::string::npos) << res.error().message();
  }
}

TEST(Online, FetchSendsHeaders) {
  GeocoderFake fake("/x");
  // A status other than 200 shows that Fetch passes it on and leaves the judgement to its caller.
  fake.Reply(201, "{}");
  httpclient::Client client({.UserAgent = std::string(kUserAgent)});
  auto res = Fetch(lib::Background(), client, fake.Base() + "/x?a=1", {{"Accept", "application/json"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(fake.Header(0, "User-Agent"), "Kestova/2.0");
  EXPECT_EQ(fake.Header(0, "Accept"), "application/json");
}

struct Tiny {
  std::string Name;
  double Score = 0;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& Tiny::Describe() {
  using Self = Tiny;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tiny")
                                          .KESTOVA_FIELD(Name, "name", kOmitEmpty)
                                          .KESTOVA_FIELD(Score, "score", kOmitEmpty)
                                          .Build();
  return info;
}

TEST(Online, DecodeAnswer) {
  // The field "other" is not described by Tiny and must be ignored, so a service can add fields
  // without breaking the decoding.
  auto ok = DecodeAnswer<Tiny>(R"({"name":"a","score":0.5,"other":[1]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Name, "a");
  EXPECT_TRUE(DecodeAnswer<Tiny>("null").ok());
  // The first two bodies are no JSON, the next two are JSON but no object, and the last two are
  // objects whose fields have the wrong type. Each group fails at a different step of
  // DecodeAnswer.
  for (std::string body : {"", "<html>", "[]", "\"text\"", R"({"score":"high"})", R"({"name":1})"}) {
    auto bad = DecodeAnswer<Tiny>(body);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_EQ(bad.error().message().rfind("failed to decode response: ", 0), 0u) << bad.error().message();
  }
}

}  // namespace
}  // namespace kestova::addressvalidation
