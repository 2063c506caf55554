/*
 * Checks generated identifiers for shape, fixed digits and repeats, then feeds the validator
 * malformed texts.
 */
#include "lib/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace kestova::lib {
namespace {

TEST(UUID, GeneratedVersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generateUUID();
    // Stops the test before a failed result is dereferenced.
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 36u);
    // Index 14 opens the third group and index 19 the fourth, where version and variant appear.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_TRUE(isValidUUID(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(FormatUUIDv4({}), "00000000-0000-4000-8000-000000000000");
}

TEST(UUID, Validation) {
  EXPECT_TRUE(isValidUUID("3F2C1E0A-9B8D-4C7E-A6F5-0123456789AB"));
  // Empty, no hyphens, one digit short, one too many, a wrong separator, a non-hexadecimal letter.
  for (const char* bad : {"", "3f2c1e0a9b8d4c7ea6f50123456789ab", "3f2c1e0a-9b8d-4c7e-a6f5-0123456789a",
                          "3f2c1e0a-9b8d-4c7e-a6f5-0123456789abc", "3f2c1e0a-9b8d-4c7e-a6f5_0123456789ab",
                          "gf2c1e0a-9b8d-4c7e-a6f5-0123456789ab"}) {
    EXPECT_FALSE(isValidUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestova::lib
