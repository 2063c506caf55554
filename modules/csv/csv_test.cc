/*
 * Exercises the delimited-text reader through its public calls, on short inputs written in the
 * tests. Some tests drain a whole input through ReadAll and compare the accepted rows and the
 * error texts at once. The others call Next by hand, because they check what holds between calls:
 * the fields of a rejected row, the bytes one call consumed, or whether the source failed.
 * StringSource only views its text, so each input has to outlive the reader made from it.
 */
#include "csv/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kestova::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record the reader accepts, and the first line of every rejected one.
struct ReadOut {
  Records records;
  std::vector<std::string> errors;
  std::size_t bytes = 0;
};

// Reads on after a rejected record, as the reader allows. A StringSource has no failing path, so
// SourceFailed must stay false for every error met here.
ReadOut ReadAll(std::string_view text, Options opts) {
  Reader r(StringSource(text), opts);
  ReadOut out;
  std::vector<std::string> rec;
  for (;;) {
    auto more = r.Next(rec);
    out.bytes += r.RecordBytes();
    if (!more.ok()) {
      EXPECT_FALSE(r.SourceFailed());
      out.errors.push_back(more.error().message());
      // An error that consumes no input, such as "invalid separator", would come back on every
      // call; stopping at the 101st error keeps the loop finite.
      if (out.errors.size() > 100) break;
      continue;
    }
    if (!*more) break;
    out.records.push_back(rec);
  }
  return out;
}

TEST(Reader, DialectsOfThePublishers) {
  struct Case {
    const char* name;
    Options opts;
    std::string in;
    Records want;
  };
  // In the trimmed tab case "c\t\td" leaves "\td" after the first separator. Trimming drops that
  // tab as white space, so the row is c, d; untrimmed, the same text gives c, "", d.
  const Case cases[] = {
      {"comma", {.Separator = ','}, "a,b;c\n d, e\n", {{"a", "b;c"}, {"d", "e"}}},
      {"tab, trimmed: a second tab starts no empty field", {.Separator = '\t'}, "a\tb\nc\t\td\n", {{"a", "b"}, {"c", "d"}}},
      {"tab, untrimmed", {.Separator = '\t', .TrimLeadingSpace = false}, "a\tb\t\nc\t\td\n", {{"a", "b", ""}, {"c", "", "d"}}},
      {"untrimmed keeps leading space", {.Separator = ';', .TrimLeadingSpace = false}, " a; b\n", {{" a", " b"}}},
      {"untrimmed: a quote after a space is text", {.Separator = ';', .TrimLeadingSpace = false}, " \"a;b\"\n", {{" \"a", "b\""}}},
      {"trimmed: a quote after a space opens a quoted field", {.Separator = ';'}, " \"a;b\"\n", {{"a;b"}}},
      {"pipe with quotes", {.Separator = '|'}, "\"x|y\"|z\n", {{"x|y", "z"}}},
      {"byte-order mark kept", {.Separator = ','}, "\xef\xbb\xbfid,name\n", {{"\xef\xbb\xbfid", "name"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ReadAll(c.in, c.opts);
    EXPECT_THAT(out.errors, testing::IsEmpty());
    EXPECT_EQ(out.records, c.want);
  }
}

TEST(Reader, ARecordOfAnotherFieldCountIsRejectedAloneAndReadingGoesOn) {
  auto out = ReadAll("h1;h2;h3\na;b;c\nshort;row\nd;e;f\n\"two\nlines\";x;y;z\ng;h;i", {});
  EXPECT_EQ(out.records, (Records{{"h1", "h2", "h3"}, {"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}}));
  EXPECT_EQ(out.errors, (std::vector<std::string>{"record on line 3: wrong number of fields",
                                                  "record on line 5: wrong number of fields"}));
}

TEST(Reader, TheRejectedRecordsFieldsAreGiven) {
  Reader r(StringSource("a;b\nc;d;e\n"));
  std::vector<std::string> rec;
  ASSERT_TRUE(r.Next(rec).ok());
  auto more = r.Next(rec);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(rec, (std::vector<std::string>{"c", "d", "e"}));
  // The rejected record was the last one, so this call reports a plain end of input instead of
  // repeating the error.
  more = r.Next(rec);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
}

TEST(Reader, RecordBytesCountEveryByteOfTheInput) {
  // Sizes count raw bytes, before "\r\n" is shortened and with two bytes for each accented letter:
  // the quoted record takes 10 on its first line and 9 on its second.
  const std::string text = "id;name\r\n\n\n1;\"Nové\r\nMěsto\"\r\n2;x";
  Reader r(StringSource(text));
  std::vector<std::string> rec;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto more = r.Next(rec);
    ASSERT_TRUE(more.ok());
    sizes.push_back(r.RecordBytes());
    if (!*more) break;
  }
  // The header with its "\r\n"; the two empty lines with the quoted record
  // over two lines; the last record without a line end; nothing at the end.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 2 + 19, 3, 0}));
  EXPECT_EQ(std::size_t{9 + 2 + 19 + 3}, text.size());
}

TEST(Reader, AnInvalidSeparatorFailsEveryRead) {
  // 0xC3 stands for the bytes above 0x7F, which are not ASCII.
  for (char sep : {'"', '\n', '\r', static_cast<char>(0xC3)}) {
    Reader r(StringSource("a;b\n"), {.Separator = sep});
    std::vector<std::string> rec;
    auto more = r.Next(rec);
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().message(), "invalid separator");
    EXPECT_FALSE(r.SourceFailed());
  }
}

TEST(Reader, AFailureOfTheBytesEndsReading) {
  int calls = 0;
  // The first call hands over one full line and the start of another. The first record therefore
  // needs no second call, while the second record runs out of buffer and meets the error.
  Reader r([&](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    if (++calls > 1) return lib::Error("read error");
    const std::string_view part = "a;b\nc;";
    const std::size_t k = std::min(n, part.size());
    std::copy_n(part.data(), k, buf);
    return k;
  });
  std::vector<std::string> rec;
  auto more = r.Next(rec);
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  more = r.Next(rec);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(r.SourceFailed());
  EXPECT_EQ(more.error().message(), "read error");
}

}  // namespace
}  // namespace kestova::csv
