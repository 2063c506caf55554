/*
 * Checks the JSON writer and reader against exact expected texts. The string tests call
 * AppendString directly, the writer tests drive a Writer by hand, and the parser tests go through
 * Parse or ParseFirst and look at the resulting Value or error. One test joins both halves by
 * parsing a text and writing it back with Serialize.
 */
#include "lib/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestova::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case {
    // A std::string keeps an embedded NUL, where a char pointer would end: the five bytes n, u, l,
    // NUL, x must all reach the writer.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"Příjmení", "\"Příjmení\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// Long plain runs are passed over several bytes at a time: a byte that needs
// escaping, or a border value either side of the plain range, is seen at
// every place within such a run.
TEST(JsonString, EveryByteIsSeenInsideLongPlainRuns) {
  struct Case {
    std::string byte;
    const char* want;
  } cases[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\n", "\\n"}, {" ", " "}, {"\x7f", "\x7f"},
      {"!", "!"}, {"#", "#"}, {"=", "="}, {"?", "?"}, {"%", "%"}, {"'", "'"}, {"[", "["}, {"]", "]"},
      {"\xc3\xad", "\xc3\xad"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t after : {9, 40}) {
        const std::string head(at, 'A'), tail(after, '/');
        EXPECT_EQ(Str(head + c.byte + tail), "\"" + head + c.want + tail + "\"")
            << "at " << at << " of " << at + after << ": " << c.want;
      }
    }
  }
}

TEST(JsonWriter, CompactAndIndented) {
  // One lambda feeds both writers, so the two texts can differ only through the indent flag.
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("empty");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.String("x");
    w.Bool(true);
    w.Null();
    w.EndArray();
    w.Key("none");
    w.BeginArray();
    w.EndArray();
    w.Key("d");
    w.Double(0.5);
    w.EndObject();
  };
  std::string compact, indented;
  Writer c(compact);
  build(c);
  EXPECT_EQ(compact, R"({"a":1,"empty":{},"list":["x",true,null],"none":[],"d":0.5})");
  Writer i(indented, true);
  build(i);
  EXPECT_EQ(indented,
            "{\n  \"a\": 1,\n  \"empty\": {},\n  \"list\": [\n    \"x\",\n    true,\n    null\n  ],\n"
            "  \"none\": [],\n  \"d\": 0.5\n}");
}

TEST(JsonWriter, FailsOnValuesJSONCannotCarry) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Double(std::nan(""));
  w.Double(INFINITY);
  w.EndArray();
  ASSERT_FALSE(w.status().ok());
  // The infinity written after the NaN fails too, but the writer keeps the first failure.
  EXPECT_EQ(w.status().message(), "json: unsupported value: NaN");

  std::string out2;
  Writer w2(out2);
  w2.Time(lib::Time::DateUTC(10000, 1, 1));
  EXPECT_FALSE(w2.status().ok());
}

TEST(JsonParse, ValuesAndFreeFormWriting) {
  auto v = Parse(R"( {"b": [1, 2.5, -3, 1e2], "a": {"z": null, "y": "s"}, "b2": true, "a": 7} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  const Value* b = v->Find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->as_array().size(), 4u);
  EXPECT_TRUE(b->as_array()[0].as_number().is_int);
  EXPECT_FALSE(b->as_array()[1].as_number().is_int);
  // 1e2 equals 100 but its literal has an exponent, so it counts as a double; Serialize still
  // prints it as 100.
  EXPECT_FALSE(b->as_array()[3].as_number().is_int);
  EXPECT_EQ(v->Find("a")->as_double(), 7);  // the last of equal keys
  // Free-form objects are written with sorted keys, the last duplicate winning.
  auto text = Serialize(*v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":7,"b":[1,2.5,-3,100],"b2":true})");
}

TEST(JsonParse, ErrorsAreValues) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"unterminated"}) {
    auto v = Parse(bad);
    EXPECT_FALSE(v.ok()) << bad;
  }
  // One thousand levels exceed the limit of 512: Builder::Open stops at the 513th bracket, and its
  // own message comes back.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "invalid JSON: nesting too deep");
}

TEST(JsonParse, ErrorsNameTheOffsetAndTheFaultButNotTheTextRead) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& tc : {
           Case{"secretword", "invalid JSON at offset 0: syntax error while parsing value - invalid literal"},
           Case{"{\"k\": \"s3cr3t", "invalid JSON at offset 13: syntax error while parsing value - invalid string: "
                                   "missing closing quote"},
           Case{"", "invalid JSON at offset 0: syntax error while parsing value - unexpected end of input; "
                    "expected '[', '{', or a literal"},
       }) {
    // The wording after the offset is the JSON library's own. In the second case 13 is the length
    // of the text, where the closing quote is missed, and s3cr3t must not show up in the message.
    auto v = Parse(tc.text);
    ASSERT_FALSE(v.ok()) << tc.text;
    EXPECT_EQ(v.error().message(), tc.want);
  }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  auto v = ParseFirst(R"({"a":1} {"b":2} garbage)");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_NE(v->Find("a"), nullptr);
  EXPECT_FALSE(Parse(R"({"a":1} {"b":2})").ok());
  // Ignoring what follows does not excuse an incomplete first value.
  EXPECT_FALSE(ParseFirst("{").ok());
}

// The parser refuses a lone 0xFF byte inside a string, so it has to be replaced before parsing
// starts.
TEST(JsonParse, InvalidUTF8IsCleaned) {
  auto v = Parse("{\"name\": \"J\xffrg\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("name")->as_string(), "J\uFFFDrg");
}

}  // namespace
}  // namespace kestova::json
