/*
 * Checks the text helpers against fixed expected results, with several cases at the limits where
 * the output changes form. The number tables run through a loop, while the other tests compare
 * single calls. The tests share no state, so their order does not matter.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestova::lib {
namespace {

// 999999 and 1e6, like 0.0001 and 0.00001, sit on either side of a switch to exponent form.
TEST(Doubles, NaturalAndLogForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},        {-0.0, "-0"},          {1, "1"},         {1.5, "1.5"},
      {999999, "999999"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1, "0.1"},     {1e21, "1e+21"},
      {-2.5e-7, "-2.5e-07"}, {123456.7, "123456.7"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  // Streams the input so that a failure shows which row it came from.
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.v;
}

// 1e20 and 1e21 bracket the upper switch, 0.000001 and 1e-7 the lower one. 0.1 + 0.2 needs 17
// digits to read back, and 5e-324 is the smallest positive double.
TEST(Doubles, JSONForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1e6, "1000000"},   {50.0755, "50.0755"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"}, {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDoubleJSON(c.v), c.want) << c.v;
}

TEST(Doubles, FixedRoundsCorrectly) {
  EXPECT_EQ(FormatFixed(1.25, 1), "1.2");  // exact half to even
  EXPECT_EQ(FormatFixed(1.35, 1), "1.4");  // 1.35 is slightly above in binary
  EXPECT_EQ(FormatFixed(953.6743164, 1), "953.7");
}

TEST(Quote, EscapesLikeTheConsole) {
  EXPECT_EQ(Quote("dev test"), "\"dev test\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\r\t\a\x01\x7f"), "\"\\n\\r\\t\\a\\x01\\x7f\"");
  EXPECT_EQ(Quote("Příjmení ❌"), "\"Příjmení ❌\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // A no-break space and a zero-width space are valid but not printable, so they are escaped by
  // code point, not by byte.
  EXPECT_EQ(Quote("\u00a0\u200b"), "\"\\u00a0\\u200b\"");
  EXPECT_EQ(Quote("\U000E0001"), "\"\\U000e0001\"");
}

TEST(UTF8, ValidationAndCleaning) {
  EXPECT_TRUE(IsValidUTF8("žluťoučký kůň 🐴"));
  EXPECT_FALSE(IsValidUTF8("a\xffz"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xff\xfez"), "a\uFFFD\uFFFDz");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(RuneCount(""), 0u);
  // Nine letters, a blank and one four-byte character.
  EXPECT_EQ(RuneCount("žluťoučký 🐴"), 11u);
  EXPECT_EQ(RuneCount("a\xff\xfez"), 4u);  // each invalid byte is one
  EXPECT_EQ(RuneCount("\xc5"), 1u);         // a cut sequence as well
}

TEST(Strings, Helpers) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  // The no-break space takes two bytes, so trimming has to work by character.
  EXPECT_EQ(TrimSpace(" \t\u00a0 cz \n"), "cz");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFoldAscii("PersonalData", "personaldata"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(AsciiUpper("desk-01"), "DESK-01");
}

}  // namespace
}  // namespace kestova::lib
