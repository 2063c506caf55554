/*
 * Checks the derived identity with id files written to a temporary folder: its exact text, its
 * UUID form, the empty result for unusable files and the order in which files are tried. Explicit
 * paths are passed, so the machine's own id never matters.
 */
#include "datadir/machine_guid.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kestova::datadir {
namespace {

class MachineGuidTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = tmp_.Path(name);
    testutil::WriteFile(path, content);
    return path;
  }
  testutil::TempDir tmp_;
  const std::string root_ = tmp_.path();
};

constexpr char kRawId[] = "0123456789abcdef0123456789abcdef";

TEST_F(MachineGuidTest, DerivedVersion4IdIsStableAndHidesTheRawId) {
  const std::string file = Write("machine-id", std::string(kRawId) + "\n");
  const std::string guid = GetMachineGUIDFrom({file});
  // Pinned: every program on a machine, in every release, must give the same text.
  EXPECT_EQ(guid, "da885af0-b022-4a2c-b306-2798a3f87dc5");
  // The fixed 4 is the version digit and [89ab] the variant digit of a version-4 UUID; in the
  // pinned text they open the groups 4a2c and b306.
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(GetMachineGUIDFrom({file}), guid);

  std::string digits = guid;
  // Without its dashes the identity has 32 digits like the raw id, so the comparison is a fair
  // one.
  std::erase(digits, '-');
  EXPECT_NE(digits, kRawId);

  // The same id written in upper case is the same machine; another id is not.
  EXPECT_EQ(GetMachineGUIDFrom({Write("upper", "0123456789ABCDEF0123456789ABCDEF")}), guid);
  EXPECT_NE(GetMachineGUIDFrom({Write("other", "fedcba9876543210fedcba9876543210\n")}), guid);
}

TEST_F(MachineGuidTest, UnusableFilesGiveEmptyText) {
  const std::string cases[] = {
      "",
      "\n",
      "0123456789abcdef0123456789abcde\n",    // 31 digits
      "0123456789abcdef0123456789abcdef0\n",  // 33 digits
      "0123456789abcdef0123456789abcdeg\n",   // not hexadecimal
      "01234567-89ab-cdef-0123-456789abcdef", // a UUID, not a machine id
  };
  for (const std::string& content : cases) {
    EXPECT_EQ(GetMachineGUIDFrom({Write("bad", content)}), "") << content;
  }
  EXPECT_EQ(GetMachineGUIDFrom({root_ + "/missing"}), "");
  EXPECT_EQ(GetMachineGUIDFrom({}), "");
}

TEST_F(MachineGuidTest, FallsBackToTheNextFile) {
  const std::string good = Write("dbus-machine-id", std::string(kRawId) + "\n");
  const std::string expected = GetMachineGUIDFrom({good});
  // Without this check, two empty results would count as equal below and hide a broken fallback.
  ASSERT_FALSE(expected.empty());
  // A missing file and an empty one are both skipped, and the result equals that of the good file
  // alone.
  EXPECT_EQ(GetMachineGUIDFrom({root_ + "/missing", good}), expected);
  EXPECT_EQ(GetMachineGUIDFrom({Write("empty", ""), good}), expected);
}

}  // namespace
}  // namespace kestova::datadir
