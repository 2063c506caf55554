// The post-write command's splitter: its tokens and its diagnostic lines.
#include "desktop/split_quoted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace kestova::desktop {
namespace {

using ::testing::ElementsAreArray;

// What SplitQuoted writes to a temporary file.
std::string Diagnostics(std::string_view text) {
  // tmpfile deletes its file when closed, so the fclose below is also the clean-up.
  std::FILE* f = std::tmpfile();
  SplitQuoted(text, f);
  std::fflush(f);
  // The stream stands at its end after the writes; without going back to the start, fread would
  // return 0 at once and the result would be empty.
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

// `quoted` counts the tokens that lost a pair of quotes. It can't be told from `tokens`: an
// unclosed quote stays in its token and counts 0.
struct SplitCase {
  std::string text;
  std::vector<std::string> tokens;
  int quoted;
};

TEST(SplitQuoted, TokensAndTheirCounts) {
  // Three quotes show the matching from the left: the first two close as an empty quoted token,
  // the third finds no partner and stays as a bare token, so 2 tokens and 1 quoted. In a"b c"d
  // neither token starts with a quote, so the blank splits it and both quotes stay.
  const std::vector<SplitCase> cases = {
      {R"("/opt/my app/run" a b)", {"/opt/my app/run", "a", "b"}, 1},
      {R"("ab"cd)", {"ab", "cd"}, 1},
      {R"("abc def)", {"\"abc", "def"}, 0},
      {R"("")", {""}, 1},
      {"", {}, 0},
      {" \t\n\f\r ", {}, 0},
      {"a;b  |c", {"a;b", "|c"}, 0},
      {"x\vy", {"x\vy"}, 0},  // a vertical tab is no separator
      {R"(a"b c"d)", {"a\"b", "c\"d"}, 0},
      {R"(run "one two" "three")", {"run", "one two", "three"}, 2},
      {R"(run "a b)", {"run", "\"a", "b"}, 0},
      {"\"", {"\""}, 0},
      {"\"\"\"", {"", "\""}, 1},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(SplitQuoted(c.text, nullptr), ElementsAreArray(c.tokens));
    // One expected count serves both lines, since each raw match becomes exactly one token, even
    // an empty one.
    const std::string want = "[DEBUG] SplitQuoted: START, inputLength=" + std::to_string(c.text.size()) +
                             "\n[DEBUG] SplitQuoted: regex pattern compiled\n[DEBUG] SplitQuoted: found " +
                             std::to_string(c.tokens.size()) + " raw matches\n[DEBUG] SplitQuoted: EXIT, totalTokens=" +
                             std::to_string(c.tokens.size()) + ", quotedTokens=" + std::to_string(c.quoted) + "\n";
    EXPECT_EQ(Diagnostics(c.text), want);
  }
}

TEST(SplitQuoted, TheDiagnosticLinesGoToStandardError) {
  testutil::TempDir tmp;
  testutil::StderrCapture capture(tmp.Path("stderr"));
  // No second argument here, so this covers the default stream. The length of 21 is 17 for the
  // quoted path with its quotes plus 4 for " a b".
  SplitQuoted(R"("/opt/my app/run" a b)");
  std::fflush(stderr);
  EXPECT_EQ(capture.Take(),
            "[DEBUG] SplitQuoted: START, inputLength=21\n"
            "[DEBUG] SplitQuoted: regex pattern compiled\n"
            "[DEBUG] SplitQuoted: found 3 raw matches\n"
            "[DEBUG] SplitQuoted: EXIT, totalTokens=3, quotedTokens=1\n");
}

}  // namespace
}  // namespace kestova::desktop
