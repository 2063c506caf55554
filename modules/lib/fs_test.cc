/*
 * Runs the file helpers against real temporary folders, checking contents, modes, error texts and
 * that atomic writes leave nothing extra behind.
 */
#include "lib/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace kestova::lib {
namespace {

TEST(Fs, ReadFileAndItsErrors) {
  testutil::TempDir dir;
  // The explicit length keeps the zero byte, which shows that reading does not stop at it.
  testutil::WriteFile(dir.Path("a.txt"), std::string("a\0b", 3));
  auto text = ReadFile(dir.Path("a.txt"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::string("a\0b", 3));

  auto missing = ReadFile(dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));

  // A folder can be opened for reading, but reading from it fails, and not as a missing file.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(Is(folder.error(), ErrNotExist()));

  EXPECT_EQ(ReadFile(dir.Path("a.txt"), 2).error().message(),
            "read " + dir.Path("a.txt") + ": file too large");
}

TEST(Fs, WriteFileAtomicReplacesWholeFiles) {
  testutil::TempDir dir;
  std::string path = dir.Path("config.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600).ok());
  EXPECT_EQ(testutil::ReadFile(path), "one");
  EXPECT_EQ(testutil::FileMode(path), 0600);
  // The mode comes from the new file, not from the one it replaces.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0644).ok());
  EXPECT_EQ(testutil::ReadFile(path), "two");
  EXPECT_EQ(testutil::FileMode(path), 0644);
  // No temporary file is left behind.
  int entries = 0;
  // The iterator also lists dot files, so a leftover temporary file would be counted.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  bool existed = false;
  ASSERT_TRUE(WriteFileAtomic(path, "three", 0600, AtomicWrite::kCreateOnly, &existed).ok());
  EXPECT_TRUE(existed);
  EXPECT_EQ(testutil::ReadFile(path), "two");

  // The temporary file cannot be created in a missing folder.
  EXPECT_FALSE(WriteFileAtomic(dir.Path("no/such/folder.json"), "x", 0600).ok());
}

}  // namespace
}  // namespace kestova::lib
