/*
 * Checks the ZIP reader against archives built by zip_maker. One test runs the same expectations
 * on a file and on memory, the other feeds it a missing file, bytes that are no ZIP, and an
 * archive whose size fields were patched.
 */
#include "zipfile/zipfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::zipfile {
namespace {

using ::testing::HasSubstr;

// Reads until 0 or an error. The small default step makes the 11 bytes of "first entry" take more
// than one call, so joining the pieces is tested too.
std::string ReadAll(EntryReader& in, std::size_t step = 7) {
  std::string out(step, '\0');
  std::string all;
  for (;;) {
    auto got = in.Read(out.data(), step);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok() || *got == 0) return all;
    all.append(out.data(), *got);
  }
}

// The last entry is larger than the 4096-byte step used on it, so its content cannot arrive in one
// read.
const zipfile_testing::Entries kEntries = {{"docs/", ""}, {"a.txt", "first entry"}, {"B.XML", std::string(100000, 'b')}};

TEST(ZipFile, ListsAndOpensEntriesFromAFileOrMemory) {
  testutil::TempDir dir;
  zipfile_testing::WriteZip(dir.Path("x.zip"), kEntries);
  auto fromFile = Archive::OpenFile(dir.Path("x.zip"));
  auto fromMemory = Archive::OpenMemory(zipfile_testing::MakeZip(kEntries));
  for (auto* zip : {&fromFile, &fromMemory}) {
    ASSERT_TRUE(zip->ok()) << zip->error().message();
    const auto& entries = (**zip)->Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Name, "docs/");
    EXPECT_TRUE(entries[0].Folder);
    EXPECT_EQ(entries[1].Name, "a.txt");
    EXPECT_EQ(entries[1].Size, 11);
    EXPECT_EQ(entries[2].Size, 100000);
    // Entries open in any order, more than once.
    auto b = (**zip)->Open("B.XML");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(ReadAll(**b, 4096), std::string(100000, 'b'));
    auto a = (**zip)->Open("a.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(ReadAll(**a), "first entry");
    auto again = (**zip)->Open("a.txt");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->entry().Size, 11);
    // Names are compared exactly, so a different case finds nothing.
    EXPECT_EQ((**zip)->Open("a.TXT").error().message(), "no entry a.TXT in archive");
  }
}

TEST(ZipFile, BrokenArchivesAndEntries) {
  testutil::TempDir dir;
  auto missing = Archive::OpenFile(dir.Path("none.zip"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("none.zip"));
  // A file that cannot be opened must stay distinguishable from one with a bad structure.
  EXPECT_FALSE(lib::Is(missing.error(), ErrInvalidArchive()));

  auto garbage = Archive::OpenMemory("this is no zip archive at all");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(lib::Is(garbage.error(), ErrInvalidArchive())) << garbage.error().message();

  // Both headers declare 4 bytes of an entry that inflates to 11.
  std::string zip = zipfile_testing::MakeZip({{"a.txt", "first entry"}});
  // The uncompressed size is a 4-byte little-endian field, 22 bytes into a local header and 24
  // into a central directory header. Writing 4, 0, 0, 0 makes it 4 in both.
  for (auto [mark, at] : {std::pair("PK\x03\x04", 22), std::pair("PK\x01\x02", 24)}) {
    const std::size_t off = zip.find(mark);
    ASSERT_NE(off, std::string::npos);
    zip[off + at] = 4;
    zip[off + at + 1] = zip[off + at + 2] = zip[off + at + 3] = 0;
  }
  auto shrunk = Archive::OpenMemory(zip);
  ASSERT_TRUE(shrunk.ok()) << shrunk.error().message();
  EXPECT_EQ((*shrunk)->Entries().at(0).Size, 4);
  auto in = (*shrunk)->Open("a.txt");
  ASSERT_TRUE(in.ok());
  char buf[64];
  lib::Status failed;
  // The bound ends the test even if Read never reports an end; any error from Read counts.
  for (int i = 0; i < 10 && failed.ok(); ++i) {
    auto got = (*in)->Read(buf, sizeof buf);
    if (!got.ok()) failed = got.status();
    else if (*got == 0) break;
  }
  EXPECT_FALSE(failed.ok()) << "an entry past its declared size must fail";
}

}  // namespace
}  // namespace kestova::zipfile
