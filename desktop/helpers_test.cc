/*
 * Checks the helpers against fixed tables, temporary folders and made-up environments, so the
 * expected results do not depend on the variables of the machine running them. Env supplies the
 * variables wherever a helper takes an EnvLookup. The lock tests use real files and real flock
 * calls, all within one process.
 */
#include "desktop/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "lib/format.h"
#include "testutil/testutil.h"

namespace kestova::desktop {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup outlives Env's argument. An absent name gives
  // nullopt and a stored "" an empty string, which keeps unset and empty apart.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(IsValidUUID, AcceptsOnlyLowerCaseCanonicalForm) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0b7d6a1c-0000-4000-8000-0000000000aa", true},
      {"0B7D6A1C-0000-4000-8000-0000000000AA", false},  // upper-case digits
      {"0b7d6a1c-0000-4000-8000-0000000000aa0", false},  // 37 characters
      {"0b7d6a1c-0000-4000-8000-0000000000a", false},
      {"0b7d6a1c00000-4000-8000-0000000000aa", false},
      {"0b7d6a1c-0000-4000-8000-0000000000ag", false},
      {"", false},
  };
  // The row with "00000" is still 36 characters long; it fails for the digit at index 8, where a
  // hyphen belongs.
  for (const Case& c : cases) EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
}

TEST(WindowPosition, NearTheBottomRightCornerNeverOffScreen) {
  struct Case {
    int sw, sh, w, h, x, y;
  } cases[] = {
      {1920, 1080, 800, 600, 1070, 380},
      {700, 500, 800, 600, 0, 0},
      {0, 1080, 800, 600, -1, -1},
      {1920, 0, 800, 600, -1, -1},
  };
  // On 1920x1080, x is 1920 - 800 - 50 = 1070 and y is 1080 - 600 - 100 = 380. On 700x500 they
  // come to -150 and -200, and both are raised to 0.
  for (const Case& c : cases) {
    EXPECT_EQ(windowPositionOn(c.sw, c.sh, c.w, c.h), std::make_pair(c.x, c.y)) << c.sw << "x" << c.sh;
  }
}

TEST(SystemLocale, TakesTheFirstSetVariableAsALanguageTag) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"LANG", "cs_CZ.UTF-8"}}, "cs-CZ"},
      {{{"LC_ALL", "C"}, {"LANG", "cs_CZ.UTF-8"}}, "en-US"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_AT@euro"}, {"LANG", "cs_CZ.UTF-8"}}, "de-AT"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{}, "en-US"},
  };
  // LC_ALL set to "C" ends the search, so LANG is not read; an empty LC_ALL is passed over.
  for (const Case& c : cases) EXPECT_EQ(getSystemLocale(Env(c.env)), c.want);
}

TEST(FileExists, OnlyForFilesThatCanBeStated) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("a.txt"), "x");
  EXPECT_TRUE(fileExists(dir.Path("a.txt")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.Path("missing")));
}

TEST(SingleInstanceLock, OneHolderPerRuntimeFolder) {
  testutil::TempDir a, b;
  auto first = lockMutex("tovrelAppLock", Env({{"XDG_RUNTIME_DIR", a.path()}}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // flock belongs to the open file description, so a second open conflicts even inside one
  // process.
  auto second = lockMutex("tovrelAppLock", Env({{"XDG_RUNTIME_DIR", a.path()}}));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            lib::Sprintf("another instance is already running (%s is locked)", a.Path("tovrelAppLock")));
  auto other = lockMutex("tovrelAppLock", Env({{"XDG_RUNTIME_DIR", b.path()}}));
  EXPECT_TRUE(other.ok());
  // The lock goes with its holder.
  ::close(*first);
  auto again = lockMutex("tovrelAppLock", Env({{"XDG_RUNTIME_DIR", a.path()}}));
  EXPECT_TRUE(again.ok());
  if (other.ok()) ::close(*other);
  if (again.ok()) ::close(*again);
}

TEST(SingleInstanceLock, FallsBackToAPerUserFileAndNeverFollowsALink) {
  EXPECT_EQ(lockPath("tovrelAppLock", Env({})), lib::Sprintf("/tmp/tovrelAppLock-%d", static_cast<unsigned>(::getuid())));
  testutil::TempDir dir;
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("tovrelAppLock").c_str()), 0);
  auto lock = lockMutex("tovrelAppLock", Env({{"XDG_RUNTIME_DIR", dir.path()}}));
  EXPECT_FALSE(lock.ok());
  // Without O_NOFOLLOW, O_CREAT would have created the link's missing target.
  EXPECT_FALSE(fileExists(dir.Path("target")));
}

}  // namespace
}  // namespace kestova::desktop
