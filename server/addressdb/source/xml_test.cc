/*
 * Checks the reader by comparing whole token streams, and by calling it directly where the token
 * object or the error state matters. FromString plays the byte source and can limit how much each
 * read returns; Tokens drives Next to the end and writes each token as one line of text. The table
 * of cases covers the lenient rules and the errors, and the later tests cover buffer boundaries,
 * attribute lookup, the size limit and a failing source.
 */
#include "server/addressdb/source/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kestova::addressdb::source {
namespace {

// A byte source over a string, giving at most `chunk` bytes a call. The offset sits behind a
// shared pointer because std::function can be copied and its copies must go on from the same
// place; it also lets the lambda advance without being mutable. Once the text is used up the
// smallest of the three numbers is 0, which the reader takes as the end.
XMLByteSource FromString(std::string text, std::size_t chunk = 1 << 20) {
  auto off = std::make_shared<std::size_t>(0);
  return [text = std::move(text), off, chunk](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    const std::size_t k = std::min({n, chunk, text.size() - *off});
    std::memcpy(buf, text.data() + *off, k);
    *off += k;
    return k;
  };
}

// The tokens of `text` written out one a line: "<name a=v>", "</name>" and
// "'text' @current", then "error: ..." when reading ends with one.
std::vector<std::string> Tokens(std::string text, XMLOptions opts = {}, std::size_t chunk = 1 << 20) {
  // An error becomes the last line of the result, so a case can also state which tokens came
  // before it.
  XMLReader r(FromString(std::move(text), chunk), opts);
  std::vector<std::string> out;
  XMLToken t;
  for (;;) {
    auto more = r.Next(t);
    if (!more.ok()) {
      out.push_back("error: " + more.error().message());
      break;
    }
    if (!*more) break;
    switch (t.Kind) {
      case XMLToken::Start: {
        std::string s = "<" + t.Name;
        for (const XMLAttr& a : t.Attrs) s += " " + a.Name + "=" + a.Value;
        out.push_back(s + ">");
        break;
      }
      case XMLToken::End:
        out.push_back("</" + t.Name + ">");
        break;
      case XMLToken::Text:
        // CurrentElement is asked for before the next call of Next, since any later start or end
        // tag changes it. Text after an end tag therefore shows nothing behind the "@".
        out.push_back("'" + t.Data + "' @" + std::string(r.CurrentElement()));
        break;
    }
  }
  return out;
}

using Want = std::vector<std::string>;

// Each case gives a document and the full list of lines expected, so an extra or missing token
// fails as well as a wrong one. Documents that leave an element open end with an "unexpected EOF"
// line on purpose.
TEST(XMLReader, ReadsTokensLeniently) {
  struct Case {
    const char* name;
    std::string in;
    Want want;
  };
  const Case cases[] = {
      {"elements, attributes and text",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x=\"1\" y='2'><b>t</b></a>",
       {"'\n' @", "<a x=1 y=2>", "<b>", "'t' @b", "</b>", "</a>"}},
      {"prefixes are kept in names", "<gml:a xlink:href=\"#P1\"/>", {"<gml:a xlink:href=#P1>", "</gml:a>"}},
      {"text is credited until any end tag", "<a>one<b>two</b>three</a>",
       {"<a>", "'one' @a", "<b>", "'two' @b", "</b>", "'three' @", "</a>"}},
      {"the five entities and character references", "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x10D;&#X41;</a>",
       {"<a>", "'<>&'\"A\xc4\x8d&#X41;' @a", "</a>"}},
      {"unknown and malformed entities stay as written",
       "<a v=\"&nbsp;&x\">&nbsp; & b &#xZZ; &#0; &#1114112; &;</a>",
       {"<a v=&nbsp;&x>", "'&nbsp; & b &#xZZ; &#0; &#1114112; &;' @a", "</a>"}},
      {"a missing end tag is supplied", "<r><p><n>x</p><p>y</p></r>",
       {"<r>", "<p>", "<n>", "'x' @n", "</n>", "</p>", "<p>", "'y' @p", "</p>", "</r>"}},
      {"end tags match by local name", "<a:r><b:n>x</c:n></d:r>",
       {"<a:r>", "<b:n>", "'x' @n", "</b:n>", "</a:r>"}},
      {"CDATA joins the text around it", "<a>x<![CDATA[<&>]]>y</a>", {"<a>", "'x<&>y' @a", "</a>"}},
      {"comments, instructions and the document type are passed over",
       "<!DOCTYPE r [<!ENTITY e \"a>b\">]><r><!-- c > --><?pi x?>t</r>", {"<r>", "'t' @r", "</r>"}},
      {"line ends read as \\n", "<a v=\"1\r\n2\">x\r\ny\rz</a>", {"<a v=1\n2>", "'x\ny\nz' @a", "</a>"}},
      {"bare attributes and unquoted values", "<a checked v=12-b:c w = 'q'>", {"<a checked=checked v=12-b:c w=q>",
                                                                               "error: line 1: unexpected EOF"}},
      {"white space between elements is text", "<a>\n <b/>\n</a>",
       {"<a>", "'\n ' @a", "<b>", "</b>", "'\n' @", "</a>"}},
      {"an end tag that names no open element", "<a>x</b>", {"<a>", "'x' @a", "error: line 1: unexpected end element </b>"}},
      {"an end tag before any start", "</a>", {"error: line 1: unexpected end element </a>"}},
      {"the input ends with an element open", "<a>\n<b>x</b>",
       {"<a>", "'\n' @a", "<b>", "'x' @b", "</b>", "error: line 2: unexpected EOF"}},
      {"the input ends inside a tag", "<a><b x=\"1", {"<a>", "error: line 1: unexpected EOF"}},
      {"the input ends inside a comment", "<a><!-- x", {"<a>", "error: line 1: unexpected EOF"}},
      {"a < without a name", "<a>< b</a>", {"<a>", "error: line 1: expected element name after <"}},
      {"a < inside a quoted value", "<a v=\"<\">", {"error: line 1: unescaped < inside quoted string"}},
      {"an empty document", "", {}},
      {"a UTF-8 name", "<Obec\xc5\xa1>\xc4\x8d</Obec\xc5\xa1>", {"<Obec\xc5\xa1>", "'\xc4\x8d' @Obec\xc5\xa1",
                                                               "</Obec\xc5\xa1>"}},
  };
  for (const Case& c : cases) {
    // Names the case in the failure message, as all of them share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokens(c.in), c.want);
  }
}

// Reads of one to seven bytes cut through markers, references, "\r\n" and two-byte letters, which
// shows that no decision depends on what happens to be in the buffer.
TEST(XMLReader, GivesTheSameTokensWhateverTheBufferAndReadSizes) {
  const std::string doc =
      "<?xml version=\"1.0\"?><r xmlns:g=\"urn:g\"><g:p g:id=\"A&amp;1\">"
      "<n>N\xc3\xa1zev &#x10D;</n><!-- note --><c><![CDATA[x]]></c><e/></g:p>\r\n</r>";
  const Want whole = Tokens(doc);
  // Fixes the reference stream itself: seven lines up to the start of the text in "c", then its
  // text and end, the two of "e", the end of "g:p", the line break and the end of "r". Without it,
  // two equally broken streams would still compare equal.
  ASSERT_EQ(whole.size(), 13u);
  for (std::size_t size : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(size);
    // First a small buffer, where the reader asks for little, then the default buffer with a
    // source that returns less than asked.
    EXPECT_EQ(Tokens(doc, {.BufferSize = size}), whole);
    EXPECT_EQ(Tokens(doc, {}, size), whole);
  }
}

TEST(XMLReader, AttributesAreFoundByLocalName) {
  XMLReader r(FromString("<p a:id=\"1\" id=\"2\" xlink:href=\"#S\"/>"));
  XMLToken t;
  auto more = r.Next(t);
  ASSERT_TRUE(more.ok() && *more);
  // Both "a:id" and "id" have the local name "id"; the earlier one in the document wins, hence
  // "1". A prefix alone, as in "xlink" below, matches nothing.
  ASSERT_NE(t.Attr("id"), nullptr);
  EXPECT_EQ(*t.Attr("id"), "1");
  EXPECT_EQ(*t.Attr("href"), "#S");
  EXPECT_EQ(t.Attr("xlink"), nullptr);
  EXPECT_EQ(t.Local(), "p");
}

TEST(XMLReader, ATokenLongerThanTheLimitFails) {
  // The limit holds for each token: the short name "a" passes, and the text fails on its 65th "x"
  // without a partial token being handed out. The second document shows the same for an element
  // name.
  EXPECT_EQ(Tokens("<a>" + std::string(100, 'x') + "</a>", {.MaxTokenBytes = 64}),
            (Want{"<a>", "error: line 1: token too long"}));
  EXPECT_EQ(Tokens("<" + std::string(100, 'x') + "/>", {.MaxTokenBytes = 64}), (Want{"error: line 1: token too long"}));
}

// The first read gives "<a>te" and every later one fails. The failure is met while the text is
// being read, yet "te" is still delivered, and only the call after that returns the source's own
// message, without a line number.
TEST(XMLReader, AFailureOfTheBytesIsTheError) {
  int calls = 0;
  XMLReader r([&](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    if (++calls > 1) return lib::Error("unexpected end of archive");
    const std::string_view part = "<a>te";
    std::memcpy(buf, part.data(), std::min(n, part.size()));
    return std::min(n, part.size());
  });
  XMLToken t;
  auto more = r.Next(t);
  ASSERT_TRUE(more.ok());
  more = r.Next(t);  // the text up to the failure
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(t.Data, "te");
  more = r.Next(t);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(r.SourceFailed());
  EXPECT_EQ(more.error().message(), "unexpected end of archive");
  // The same error again.
  more = r.Next(t);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "unexpected end of archive");
}

}  // namespace
}  // namespace kestova::addressdb::source
