/*
 * Runs QueryUnescape over a table of good and broken inputs.
 */
#include "lib/query.h"

#include <gtest/gtest.h>

namespace kestova::lib {
namespace {

TEST(QueryUnescape, DecodesFormsAndRefusesBrokenEscapes) {
  struct Case {
    std::string in;
    // An empty optional means the input is refused, which differs from the empty text that ""
    // decodes to.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"%2Fx%2fy", "/x/y"},
      {"%C4%8Cap", "\xC4\x8C" "ap"},
      {"%00", std::string(1, '\0')},
      {"50%25", "50%"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%g1", std::nullopt},
      {"a%2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestova::lib
