/*
 * Runs sanitizeFilename over two tables, one of names that pass with the text they become, one of
 * names that fail with the exact error message. Since the messages are compared in full, rewording
 * an error or reordering the checks can break the second table.
 */
#include "server/core/http/router/filename.h"

#include <gtest/gtest.h>

namespace kestova::server {
namespace {

TEST(SanitizeFilenameTest, AcceptedNamesKeepTheirLastElement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"setup.exe", "setup.exe"},
      {"Setup 1.0.exe", "Setup 1.0.exe"},
      {"con.tar.gz", "con.tar.gz"},
      {".installer", ".installer"},
      {".con", ".con"},
      {"dir/sub\\setup.exe", "setup.exe"},
      {"../backup.zip", "backup.zip"},
      {"C:\\Users\\x\\zpráva.txt", "zpráva.txt"},
      {std::string(255, 'a'), std::string(255, 'a')},
  };
  // The 255-letter name is the longest one accepted; the 256-letter one in the next test is the
  // first refused.
  for (const auto& c : cases) {
    auto r = sanitizeFilename(c.in);
    // ASSERT ends the test on failure, so *r is read only from a good result; the streamed error
    // text is evaluated only when the check fails.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(SanitizeFilenameTest, RefusedNamesGiveTheFirstFailingCheck) {
  std::string two_byte_letters;
  for (int i = 0; i < 128; ++i) two_byte_letters += "á";  // 256 bytes, 128 characters
  // The explicit length 3 keeps the bytes after the null, since a plain literal would stop there
  // and arrive as "a". Some inputs break two rules and so fix the order: "nul." is reported as
  // reserved, not as ending with a dot.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "empty filename"},
      {std::string("a\0b", 3), "filename contains null bytes"},
      {"set\tup.exe", "filename contains control characters"},
      {"a\x7f", "filename contains control characters"},
      // Only the last element is checked: a control character in a dropped folder does not count.
      {"x\x01/ok.", "filename ends with a dot"},
      {"..", "invalid filename"},
      {"dir/.", "invalid filename"},
      {"what?.exe", "filename contains invalid characters"},
      {"a<b", "filename contains invalid characters"},
      {"C:setup.exe", "filename contains invalid characters"},
      {"dir/", "empty filename after sanitization"},
      {"CON.exe", "filename is a Windows reserved name: con"},
      {"aux", "filename is a Windows reserved name: aux"},
      {"lpt9.msi", "filename is a Windows reserved name: lpt9"},
      {"nul.", "filename is a Windows reserved name: nul"},
      {std::string(256, 'a'), "filename too long (max 255 characters)"},
      {two_byte_letters, "filename too long (max 255 characters)"},
      {"setup.exe ", "filename contains leading/trailing spaces"},
      {"\u00a0setup.exe", "filename contains leading/trailing spaces"},
      {"setup.", "filename ends with a dot"},
  };
  for (const auto& c : cases) {
    auto r = sanitizeFilename(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace kestova::server
