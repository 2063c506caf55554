/*
 * Parses small JSON texts and compares their plain text form with the expected one.
 */
#include "lib/json_text.h"

#include <gtest/gtest.h>

namespace kestova::json {
namespace {

TEST(JsonTextForm, PlainTextOfDecodedValues) {
  // The number rows pin where the exponent form begins: 100000 and 0.0001 stay plain, while
  // 1500000 and 0.00001 do not.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("Praha")", "Praha"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"20", "20"},
      {"0.5", "0.5"},
      {"1500000", "1.5e+06"},
      {"100000", "100000"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-3.9", "-3.9"},
      {"1e300", "1e+300"},
      {"123456789", "1.23456789e+08"},
      {R"(["a", 1, null, [true]])", "[a 1 <nil> [true]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"({"locality":"Praha","country":"CZ"})", "map[country:CZ locality:Praha]"},
      {R"({"b":{"y":2,"x":[1]},"a":"t"})", "map[a:t b:map[x:[1] y:2]]"},
      {R"({"k":1,"k":2})", "map[k:2]"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the checks below show only the results.
    SCOPED_TRACE(c.json);
    auto v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(TextForm(*v), c.want);
  }
}

}  // namespace
}  // namespace kestova::json
