// A lenient streaming XML reader for the publishers' large GML and XML
// files: tokens one at a time from a byte source through a fixed buffer (no
// tree is built), forgiving the mistakes such files carry:
//   - an end tag that does not close the innermost open element closes the
//     open elements above the one it names, each with an end token of its
//     own (the missing end tags are supplied);
//   - an unknown or malformed character entity ("&nbsp;", "& ", "&#xZZ;",
//     "&#0;") is kept as it stands in text and attribute values;
//   - an attribute without a value reads as its own name, and an unquoted
//     value runs to the next white space or ">".
// What it cannot forgive is an error: an end tag that names no open
// element, markup that cannot be read ("<" not followed by a name), and the
// end of the input inside markup or with elements still open ("unexpected
// EOF"). Errors read "line %d: %s", or the byte source's own, unchanged.
//
//   source::XMLReader r(in);                  // 256 KiB buffer
//   source::XMLToken t;
//   for (;;) {
//     auto more = r.Next(t);
//     if (!more.ok()) return more.error();    // the document ends here
//     if (!*more) break;                      // its end
//     if (t.Kind == source::XMLToken::Start && t.Local() == "Adresa") ...
//     if (t.Kind == source::XMLToken::Text && r.CurrentElement() == "nazwa") ...
//   }
//
// Names are as written; elements and attributes are matched by their local
// name (the part after the prefix), namespaces are not resolved. The
// declaration, processing instructions, comments and the document type are
// passed over (no entity of a document type is expanded and nothing is
// fetched). The input is taken as UTF-8 whatever it declares.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::addressdb::source {

// The buffer of the readers of large files.
inline constexpr std::size_t kXMLBufferSize = 256 * 1024;
// The longest name, attribute value or run of text read whole.
inline constexpr std::size_t kXMLMaxTokenBytes = 64 * 1024 * 1024;

// Fills up to `n` bytes of `buf`; 0 at the end of the input.
using XMLByteSource = std::function<lib::Result<std::size_t>(char* buf, std::size_t n)>;

// The local part of a name: what follows its last ":" (all of it without one).
std::string_view XMLLocalName(std::string_view name);

struct XMLAttr {
  std::string Name;   // as written, "xlink:href"
  std::string Value;  // character references and the five named entities replaced
  std::string_view Local() const { return XMLLocalName(Name); }
};

struct XMLToken {
  enum KindT { Start, End, Text };
  KindT Kind = Text;
  std::string Name;            // Start and End: the element's name as written
  std::vector<XMLAttr> Attrs;  // Start: in document order
  // Text: one run of character data and CDATA sections between two other
  // pieces of markup, entities replaced, white space kept.
  std::string Data;

  std::string_view Local() const { return XMLLocalName(Name); }
  // The value of the first attribute with this local name; null when none.
  const std::string* Attr(std::string_view local) const;
};

struct XMLOptions {
  // Bytes asked of the source at a time; 0 for kXMLBufferSize.
  std::size_t BufferSize = kXMLBufferSize;
  // A longer name, attribute value or text fails with "token too long".
  std::size_t MaxTokenBytes = kXMLMaxTokenBytes;
};

class XMLReader {
 public:
  explicit XMLReader(XMLByteSource in, XMLOptions opts = {});

  // The next token; false at the end of the input with every element
  // closed. An empty element ("<a/>") gives a Start and then an End. After
  // an error every call gives the same error.
  lib::Result<bool> Next(XMLToken& tok);

  // The local name of the element whose start tag came last, as long as no
  // end tag (of any element) has come since; empty otherwise. Text is
  // credited to it.
  std::string_view CurrentElement() const { return current_; }
  // Whether the error came from the byte source rather than the document.
  bool SourceFailed() const { return source_failed_; }
  // The line now reached (1 for the first).
  int Line() const { return line_; }

 private:
  int Peek();  // the next byte, -1 at the end of the input or after a source failure
  int Get();
  bool Fill();
  // Whether the input goes on with `s`; Take consumes it when it does.
  bool LookingAt(std::string_view s);
  bool Take(std::string_view s);
  lib::Error SyntaxError(std::string_view what) const;
  lib::Error EndError() const;
  lib::Result<bool> Fail(lib::Error err);
  void CloseTop(XMLToken& tok);
  lib::Status Append(std::string& to, char c);
  lib::Status ReadChar(std::string& to);
  lib::Result<std::string> ReadName();
  void SkipSpace();
  lib::Status ReadReference(std::string& to);  // after "&"
  lib::Status ReadText(XMLToken& tok);
  lib::Status ReadStartTag(XMLToken& tok);
  lib::Status ReadEndTag(std::string& name);
  lib::Status SkipUntil(std::string_view end);  // up to and past `end`
  lib::Status SkipDocType();
  lib::Status ReadCData(std::string& to);

  XMLByteSource in_;
  XMLOptions opts_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool source_failed_ = false;
  lib::Error source_error_{""};
  std::optional<lib::Error> failed_;
  int line_ = 1;

  std::vector<std::string> open_;  // names of the open elements, outermost first
  std::string current_;
  // An end tag still to be given: `pending_end_` names the element the
  // document closed; the elements above it are closed first.
  bool have_pending_end_ = false;
  std::string pending_end_;
  bool pending_self_close_ = false;  // the End half of "<a/>"
};

}  // namespace kestova::addressdb::source
