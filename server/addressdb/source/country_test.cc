/*
 * Checks host normalisation and the file byte source against small fixed inputs. The reading test
 * writes eight bytes to a temporary folder and takes them back in pieces, whole and at an offset.
 * The last test opens a path that does not exist, to pin both the error's text and its kind.
 */
#include "server/addressdb/source/country.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fs.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::source {
namespace {

using ::testing::StartsWith;

TEST(CountryHost, NormalizeHost) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  // The fallback is used for an empty host alone; a scheme already given stays, even plain http
  // with a port.
  for (const Case& c : std::vector<Case>{{"", "https://a.example"},
                                         {"b.example/", "https://b.example"},
                                         {"b.example//", "https://b.example"},
                                         {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}}) {
    EXPECT_EQ(NormalizeHost(c.host, "https://a.example"), c.want) << c.host;
  }
}

TEST(CountryInputFile, ReadsInPiecesAndAtAnOffset) {
  testutil::TempDir dir;
  const std::string path = dir.Path("t.csv");
  ASSERT_TRUE(lib::WriteFileAtomic(path, "abcdefgh", 0600).ok());

  // The piece size of 3 is below the 16-byte buffer, so it sets the cuts: 8 bytes come as 3, 3 and
  // 2, then 0 ends the loop.
  auto in = OpenInputFile(path, 3);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->Size, 8);
  std::vector<std::string> pieces;
  char buf[16];
  for (;;) {
    auto got = in->Source(buf, sizeof buf);
    ASSERT_TRUE(got.ok());
    if (*got == 0) break;
    pieces.emplace_back(buf, *got);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "gh"}));

  auto whole = OpenInputFile(path);
  ASSERT_TRUE(whole.ok());
  auto all = whole->Source(buf, sizeof buf);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(std::string(buf, *all), "abcdefgh");

  // A separate handle, whose read position the reads above have not moved.
  auto file = InputFile::Open(path);
  ASSERT_TRUE(file.ok());
  auto at = (*file)->ReadAt(buf, 2, 6);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(std::string(buf, *at), "gh");
  auto next = (*file)->Read(buf, 2);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::string(buf, *next), "ab");  // the read position stays at the start
}

TEST(CountryInputFile, MissingFile) {
  testutil::TempDir dir;
  const std::string path = dir.Path("none.csv");
  auto in = OpenInputFile(path);
  ASSERT_FALSE(in.ok());
  EXPECT_THAT(in.error().message(), StartsWith("open " + path + ": "));
  EXPECT_TRUE(lib::Is(in.error(), lib::ErrNotExist()));
}

}  // namespace
}  // namespace kestova::addressdb::source
