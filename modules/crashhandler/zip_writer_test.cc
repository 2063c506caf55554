/*
 * Checks the archive bytes the writer produces and how it answers failures and misuse. The
 * round-trip tests gather output in out_ through the fixture's sink and read it back with
 * ParseZip, UnzipTest and zipinfo; the failure tests supply sinks that refuse or throw. Each test
 * keeps its Writer in a local variable declared before the ZipStreamWriter, which holds only a
 * reference to it.
 */
#include "crashhandler/zip_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <random>
#include <string>

#include "crashhandler/zip_test_util.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::crashhandler {
namespace {

using testing::ExpectPackageForm;
using testing::ParseZip;
using testing::UnzipTest;

class ZipStreamWriterTest : public ::testing::Test {
 protected:
  Writer sink() {
    return [this](std::string_view b) -> lib::Status {
      ++writes_;
      out_.append(b);
      return {};
    };
  }

  testutil::TempDir dir_;
  std::string out_;
  int writes_ = 0;
};

TEST_F(ZipStreamWriterTest, EntriesRoundTripThroughUnzip) {
  std::mt19937 rng(7);
  std::string noise(3 * 1024 * 1024 + 17, '\0');  // incompressible, several buffer flushes
  for (char& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";

  const Writer w = sink();
  ZipStreamWriter zip(w);
  ASSERT_TRUE(zip.CreateEntry("a/noise.bin").ok());
  // Written in uneven pieces, as a file copy does.
  for (std::size_t at = 0; at < noise.size(); at += 40000) {
    // 3145745 bytes in steps of 40000 make 79 calls, the last with 25745 bytes, so the pieces do
    // not line up with the writer's 64 KiB buffers.
    ASSERT_TRUE(zip.Write(std::string_view(noise).substr(at, 40000)).ok());
  }
  // No Write follows, yet the entry needs a complete empty deflate stream and a data descriptor;
  // the next CreateEntry emits both.
  ASSERT_TRUE(zip.CreateEntry("a/empty.txt").ok());
  ASSERT_TRUE(zip.CreateEntry("b/sub/text.txt").ok());
  ASSERT_TRUE(zip.Write(text).ok());
  ASSERT_TRUE(zip.CreateEntry("b/\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD.txt").ok());  // žluťoučký
  ASSERT_TRUE(zip.Write("utf-8 name").ok());
  ASSERT_TRUE(zip.Close().ok());
  // Random data hardly shrinks, so the output passes the 64 KiB threshold many times before Close.
  EXPECT_GT(writes_, 1);

  const auto entries = ParseZip(out_);
  ASSERT_EQ(entries.size(), 4u);
  ExpectPackageForm(entries);
  EXPECT_EQ(entries[0].name, "a/noise.bin");
  EXPECT_EQ(entries[0].content, noise);
  EXPECT_EQ(entries[1].name, "a/empty.txt");
  EXPECT_EQ(entries[1].content, "");
  EXPECT_EQ(entries[2].content, text);
  EXPECT_LT(entries[2].compressed, text.size() / 4);
  EXPECT_EQ(entries[1].flags & 0x0800, 0);
  EXPECT_EQ(entries[3].flags & 0x0800, 0x0800);
  EXPECT_EQ(UnzipTest(dir_.path(), out_), 0);
}

// An entry made with its file's information shows that file's time and
// mode to ordinary ZIP tools; one made with a name alone keeps the package
// form (no time, no extra field).
TEST_F(ZipStreamWriterTest, EntryInfoCarriesTimeAndModeToZipinfo) {
  const Writer w = sink();
  ZipStreamWriter zip(w);
  ASSERT_TRUE(zip.CreateEntry("config.json", {lib::Time::DateUTC(2024, 5, 6, 7, 8, 10), S_IFREG | 0640}).ok());
  ASSERT_TRUE(zip.Write("{}").ok());
  ASSERT_TRUE(zip.CreateEntry("plain.txt").ok());
  ASSERT_TRUE(zip.Write("text").ok());
  ASSERT_TRUE(zip.Close().ok());

  const auto entries = ParseZip(out_);
  ASSERT_EQ(entries.size(), 2u);
  // Two id bytes, two length bytes, one flag byte and four bytes of time.
  EXPECT_EQ(entries[0].central_extra, 9);
  EXPECT_EQ(entries[0].local_extra, 9);
  ExpectPackageForm({entries[1]});
  // This test does not write check.zip itself, so this call has to come before zipinfo reads it.
  EXPECT_EQ(UnzipTest(dir_.path(), out_), 0);

  // The tests run in Central European time: 07:08:10 UTC is 09:08:10 there.
  const std::string listing = testutil::RunOutput({"/usr/bin/zipinfo", "-T", dir_.Path("check.zip")}, dir_.Path("zipinfo"));
  // In zipinfo's columns "unx" comes from made_by, "X" from an extra field together with a data
  // descriptor, and "defX" from the maximum-compression flag. The plain entry has only the
  // descriptor, hence "fat", "l" and "defN".
  EXPECT_THAT(listing, ::testing::HasSubstr("\n-rw-r-----  2.0 unx        2 bX defX 20240506.090810 config.json\n"));
  EXPECT_THAT(listing, ::testing::HasSubstr(" 2.0 fat        4 bl defN 19800000.000000 plain.txt\n"));
}

TEST_F(ZipStreamWriterTest, EmptyArchiveIsValid) {
  const Writer w = sink();
  ZipStreamWriter zip(w);
  ASSERT_TRUE(zip.Close().ok());
  // Only the end record: a 4-byte signature, four 2-byte fields, two 4-byte fields and a 2-byte
  // comment length.
  EXPECT_EQ(out_.size(), 22u);
  EXPECT_TRUE(ParseZip(out_).empty());
}

TEST_F(ZipStreamWriterTest, SinkFailureIsKeptAndReturned) {
  const lib::Error refused("upload refused");
  int calls = 0;
  const Writer w = [&](std::string_view) -> lib::Status {
    ++calls;
    return refused;
  };
  ZipStreamWriter zip(w);
  ASSERT_TRUE(zip.CreateEntry("x.txt").ok());  // still buffered
  ASSERT_TRUE(zip.Write("hello").ok());
  const lib::Status closed = zip.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(lib::Is(closed, refused));
  EXPECT_TRUE(lib::Is(zip.Close(), refused));
  EXPECT_FALSE(zip.CreateEntry("y.txt").ok());
  // The small entry stays below the buffer threshold, so the sink is first called by the flush in
  // Close. The second Close returns the stored result, and CreateEntry stops at the closed check.
  EXPECT_EQ(calls, 1);
}

TEST_F(ZipStreamWriterTest, ThrowingSinkBecomesAnError) {
  const Writer w = [](std::string_view) -> lib::Status { throw std::runtime_error("socket gone"); };
  ZipStreamWriter zip(w);
  ASSERT_TRUE(zip.CreateEntry("x.txt").ok());
  const lib::Status closed = zip.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.message(), "writer failed: socket gone");
}

TEST_F(ZipStreamWriterTest, MisuseIsRefused) {
  const Writer w = sink();
  ZipStreamWriter zip(w);
  EXPECT_EQ(zip.Write("data").message(), "zip: no entry to write to");
  ASSERT_TRUE(zip.Close().ok());
  EXPECT_EQ(zip.CreateEntry("late.txt").message(), "zip: archive already closed");
  ZipStreamWriter other(w);
  // The name length field has 16 bits, so 65535 bytes is the longest name accepted.
  EXPECT_EQ(other.CreateEntry(std::string(70000, 'n')).message(), "zip: entry name too long");
}

}  // namespace
}  // namespace kestova::crashhandler
