/*
 * Checks the formatter and the error types built on it by comparing produced text with literal
 * expectations. The formatting cases run through one table, including bad verbs, missing or
 * surplus arguments and oversized widths. The error tests then build chains with Errorf and Wrap
 * and look at both sides of a cause: the text it adds and the identity Is finds.
 */
#include "lib/format.h"

#include <gtest/gtest.h>

namespace kestova::lib {
namespace {

// Has no conversion to text, so MakeFmtArg reaches it through the HasStringMethod branch.
struct Stringer {
  std::string String() const { return "custom"; }
};

TEST(Sprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list = {"a", "b"};
  // 1.25 is an exact tie and rounds to the even digit, 1.2; 2.005 is stored slightly below its
  // decimal value, hence 2.00. Widths and precisions of texts count characters, not bytes.
  const Case cases[] = {
      {Sprintf("%s|%v|%d", "text", 42, -7), "text|42|-7"},
      {Sprintf("%02d:%03d|%09d|%+d", 5, 7, 123, 4), "05:007|000000123|+4"},
      {Sprintf("%-6s|%6s|", "ab", "cd"), "ab    |    cd|"},
      {Sprintf("%04X|%02x|%x", 0xAB, 255, "hi"), "00AB|ff|6869"},
      {Sprintf("%q", "dev \"test\"\n"), "\"dev \\\"test\\\"\\n\""},
      {Sprintf("%.1f|%.2f|%f", 1.25, 2.005, 1.0), "1.2|2.00|1.000000"},
      {Sprintf("%v|%v|%v|%v", 1e6, 123456.0, 0.0001, 0.00001), "1e+06|123456|0.0001|1e-05"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", Stringer{}), "custom"},
      {Sprintf("%U|%c", 0x1F50D, 65), "U+1F50D|A"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      // A bad verb shows the operand as the verb's flags, width and precision would.
      {Sprintf("%5.2f|%-4d|%+x", "Ing.", "ab", true), "%!f(string=   In)|%!d(string=ab  )|%!x(bool=true)"},
      {Sprintf("%T|%T|%T", "s", 1, 1.5), "string|int|float64"},
      {Sprintf("%.3s", "ěščř"), "ěšč"},
      {Sprintf("%-5s|", "žluť"), "žluť |"},
      {Sprintf("%1000001d|%.1000001f|%99999999999s", 1, 1.5, "x"), "%!(BADWIDTH)1|%!(BADPREC)1.500000|%!(BADWIDTH)x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // One million columns of padded number plus the bar give 1000001 bytes.
  EXPECT_EQ(Sprintf("%1000000d|", 1).size(), std::size_t{1000001});  // the largest width still pads
}

TEST(Errorf, WrapsTheCause) {
  const Error root("database not available");
  Error mid = Errorf("failed to open database: %w", root);
  Error top = Wrap("start-up", mid);
  EXPECT_EQ(mid.message(), "failed to open database: database not available");
  EXPECT_EQ(top.message(), "start-up: failed to open database: database not available");
  EXPECT_TRUE(Is(top, root));
  // Is follows the whole chain, so the middle error is found as well as the root.
  EXPECT_TRUE(Is(top, mid));
  // Same text is not the same error.
  EXPECT_FALSE(Is(top, Error("database not available")));
  // %v prints the message but does not wrap.
  Error flat = Errorf("failed: %v", root);
  // Only %w hands a cause to Errorf.
  EXPECT_EQ(flat.cause(), nullptr);
  EXPECT_FALSE(Is(flat, root));
}

TEST(Status, CarriesErrorsAndResults) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  Status bad = Error("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "boom");
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> e = Error("nope");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "nope");
  // A failed Status is formatted as the error it holds.
  EXPECT_EQ(Sprintf("%v", bad), "boom");
}

}  // namespace
}  // namespace kestova::lib
