/*
 * Pins down how the list tables are read, first through parseCSV over whole texts and then through
 * CSVReader over hand-written byte sources. The text cases compare complete row sets, so a change
 * in trimming, quoting or line ends shows as a differing row. The last two tests call Next
 * themselves, to choose the size of each read and to make the source fail.
 */
#include "server/checks/czlists/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestova::server::czlists {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(ParseCSV, ReadsTheMinistrysTables) {
  struct Case {
    const char* name;
    std::string in;
    Rows want;
  };
  const Case cases[] = {
      {"plain", "Číslo dokladu;Platnost\nAB123456;N\n", {{"Číslo dokladu", "Platnost"}, {"AB123456", "N"}}},
      {"crlf and no final line end", "a;b\r\nc;d", {{"a", "b"}, {"c", "d"}}},
      {"leading space removed, inner and trailing kept", "  A B ;\t x\n", {{"A B ", "x"}}},
      {"unicode space removed", "\xc2\xa0" "A;\xe3\x80\x80" "B\n", {{"A", "B"}}},
      {"empty lines skipped", "\n\na;b\n\r\n\nc;d\n", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", ";\n;\n", {{"", ""}, {"", ""}}},
      {"quoted with separator and doubled quote", "\"A;B\";\"x\"\"y\"\n", {{"A;B", "x\"y"}}},
      {"quote inside an unquoted field is text", "a\"b;c\"\n", {{"a\"b", "c\""}}},
      {"lone quote inside a quoted field is text", "\"a\"b\";c\n", {{"a\"b", "c"}}},
      {"quoted field over two lines", "\"one\r\ntwo\";x\n", {{"one\ntwo", "x"}}},
      {"unterminated quote runs to the end", "\"open;x\nmore", {{"open;x\nmore"}}},
      {"byte-order mark kept", "\xef\xbb\xbfh;v\n", {{"\xef\xbb\xbfh", "v"}}},
      {"no comment lines", "#a;b\n", {{"#a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parseCSV(c.in);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, c.want);
  }
}

TEST(ParseCSV, EveryRowHasTheFieldCountOfTheFirst) {
  auto rows = parseCSV("a;b\nc;d\ne;f;g\n");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "record on line 3: wrong number of fields");
  // The line of a record that starts after a quoted line break.
  rows = parseCSV("a;b\n\"c\nc\";d\ne\n");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "record on line 4: wrong number of fields");
}

TEST(ParseCSV, RowsComeFromTheSourceInSmallReads) {
  std::string text;
  // From N10 on a row takes eight bytes or more with its line end, so it can't arrive in one
  // seven-byte read.
  for (int i = 0; i < 20000; ++i) text += "N" + std::to_string(i) + ";\"v\"\n";
  std::size_t off = 0;
  CSVReader r([&](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    // When off reaches the end of the text this gives 0, which the reader takes as the end of the
    // data.
    std::size_t k = std::min<std::size_t>({n, 7, text.size() - off});
    std::copy_n(text.data() + off, k, buf);
    off += k;
    return k;
  });
  std::vector<std::string> row;
  int count = 0;
  for (;;) {
    auto more = r.Next(row);
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    ASSERT_EQ(row, (std::vector<std::string>{"N" + std::to_string(count), "v"}));
    ++count;
  }
  EXPECT_EQ(count, 20000);
}

TEST(ParseCSV, SourceErrorsAreToldApart) {
  CSVReader r([](char*, std::size_t) -> lib::Result<std::size_t> { return lib::Error("disk gone"); });
  std::vector<std::string> row;
  auto more = r.Next(row);
  ASSERT_FALSE(more.ok());
  // ParseAndIndex picks its error wording by this flag.
  EXPECT_TRUE(r.SourceFailed());
  EXPECT_EQ(more.error().message(), "disk gone");
}

}  // namespace
}  // namespace kestova::server::czlists
