/*
 * Checks base64 encoding and decoding against known pairs, the unpadded URL alphabet, and inputs
 * that the decoder must refuse.
 */
#include "lib/base64.h"

#include <gtest/gtest.h>

namespace kestova::lib {
namespace {

TEST(Base64, RoundTripsRFC4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, enc] : vectors) {
    EXPECT_EQ(Base64Encode(raw), enc);
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d.ok()) << enc;
    EXPECT_EQ(*d, raw);
  }
  // These two bytes give digits 62, 63 and 60, so both characters that differ between the
  // alphabets appear.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kURL, false), "-_8");
  EXPECT_EQ(*Base64Decode("-_8", Base64Alphabet::kURL, false), "\xfb\xff");
}

TEST(Base64, RejectsMalformedInput) {
  // Covers short or absent padding, a lone character, a foreign character and '=' before the end.
  for (const char* bad : {"Zg=", "Zg", "Z", "Zm9v!", "Zg==Zg==", "=Zg="}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_NE(d.error().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
  // Line breaks are skipped.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace kestova::lib
