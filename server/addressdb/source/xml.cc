/*
 * Turns a byte stream into Start, End and Text tokens, one for each successful call of Next. Bytes
 * flow from the source through Fill into a sliding buffer; Peek, Get, LookingAt and Take are the
 * layer the parsing methods read through, and Get alone moves the position and counts lines. Next
 * looks at the first bytes, hands over to the matching Read or Skip method and keeps the stack of
 * open names that end tags are checked against. Two pending flags carry End tokens over to later
 * calls when one piece of markup yields several tokens. The first error is stored and ends the
 * stream for good.
 */
#include "server/addressdb/source/xml.h"

#include <cstring>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::addressdb::source {

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every byte from 0x80 up is accepted, so multi-byte UTF-8 letters pass through names byte by byte
// without being decoded. The -1 that Peek gives at the end fails each of these character tests,
// which is what stops the loops built on them.
bool IsNameStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(int c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A character of an unquoted attribute value.
bool IsBareValueChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-';
}

// The code points XML 1.0 allows in a document. Zero, most control characters, the surrogates and
// anything above 0x10FFFF fall out, so "&#0;" and "&#1114112;" (0x110000) are not resolved and
// stay as text.
bool IsXMLChar(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The text of the entity or character reference `name` (between "&" and
// ";"); false when it is none that is known.
bool ResolveReference(std::string_view name, std::string& to) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      to.push_back(c);
      return true;
    }
  }
  // Two characters at least, so that digits[0] below exists.
  if (name.size() < 2 || name[0] != '#') return false;
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a small "x" marks hexadecimal: "&#x41;" gives "A", while "&#X41;" fails on the "X" as a
  // decimal digit and is kept as written.
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  // Eight digits at most keep the sum within 32 bits (FFFFFFFF at the largest), so it cannot wrap
  // round into the valid range. Leading zeros count towards the eight.
  if (digits.empty() || digits.size() > 8) return false;
  unsigned long cp = 0;
  for (char ch : digits) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      return false;
    }
    cp = cp * base + v;
  }
  if (!IsXMLChar(cp)) return false;
  lib::AppendRune(to, static_cast<char32_t>(cp));
  return true;
}

// The longest reference name looked at before an "&" is taken as text.
constexpr std::size_t kMaxReferenceName = 32;

}  // namespace

// The result points into the argument's characters and lives no longer than they do. A name that
// is kept past its source, such as `pending_end_` or `current_`, is therefore copied into a
// string.
std::string_view XMLLocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const std::string* XMLToken::Attr(std::string_view local) const {
  for (const XMLAttr& a : Attrs) {
    if (a.Local() == local) return &a.Value;
  }
  return nullptr;
}

XMLReader::XMLReader(XMLByteSource in, XMLOptions opts) : in_(std::move(in)), opts_(opts) {
  if (opts_.BufferSize == 0) opts_.BufferSize = kXMLBufferSize;
  if (opts_.MaxTokenBytes == 0) opts_.MaxTokenBytes = kXMLMaxTokenBytes;
}

// Drops the consumed bytes, then asks the source for one more block behind the unread ones. Unread
// bytes are kept, so LookingAt can call this repeatedly to gather a marker that is longer than one
// read. False means nothing was added, at the end or on a failure, and the source is not called
// again after either.
bool XMLReader::Fill() {
  if (eof_ || source_failed_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  buf_.resize(len_ + opts_.BufferSize);
  auto got = in_(buf_.data() + len_, opts_.BufferSize);
  if (!got.ok()) {
    source_failed_ = true;
    source_error_ = got.error();
    buf_.resize(len_);
    return false;
  }
  // A source that reports more than it was asked for must not push `len_` past the bytes really in
  // the buffer.
  const std::size_t n = std::min(*got, opts_.BufferSize);
  len_ += n;
  buf_.resize(len_);
  if (n == 0) eof_ = true;
  return n > 0;
}

int XMLReader::Peek() {
  while (pos_ >= len_) {
    if (!Fill()) return -1;
  }
  // Through unsigned char, so that a byte such as 0xFF reads as 255 and not as the -1 that means
  // the end.
  return static_cast<unsigned char>(buf_[pos_]);
}

int XMLReader::Get() {
  const int c = Peek();
  if (c < 0) return c;
  ++pos_;
  if (c == '\n') ++line_;
  return c;
}

// Consumes nothing. With fewer bytes left than `s` has, the answer is false and the remaining
// bytes stay readable.
bool XMLReader::LookingAt(std::string_view s) {
  while (len_ - pos_ < s.size()) {
    if (!Fill()) break;
  }
  return len_ - pos_ >= s.size() && std::memcmp(buf_.data() + pos_, s.data(), s.size()) == 0;
}

bool XMLReader::Take(std::string_view s) {
  if (!LookingAt(s)) return false;
  // Byte by byte through Get rather than by moving `pos_`, so that the line count has a single
  // place where it is kept.
  for (std::size_t i = 0; i < s.size(); ++i) Get();
  return true;
}

// The line is the one reading has reached, which for markup spread over several lines can be later
// than where it began.
lib::Error XMLReader::SyntaxError(std::string_view what) const {
  return lib::Errorf("line %d: %s", line_, std::string(what));
}

// The error for the end of the input inside markup: the source's failure
// when there was one.
lib::Error XMLReader::EndError() const {
  if (source_failed_) return source_error_;
  return SyntaxError("unexpected EOF");
}

lib::Status XMLReader::Append(std::string& to, char c) {
  // Checked before the byte is added: a token of exactly MaxTokenBytes passes and the next byte
  // fails. Names, attribute values and text all grow through here, each measured on its own.
  if (to.size() >= opts_.MaxTokenBytes) return SyntaxError("token too long");
  to.push_back(c);
  return {};
}

// An empty name means that the next byte cannot start one, with nothing consumed; each caller
// turns that into its own message. The end of the input is an error even right after a complete
// name, since markup still has to be closed.
lib::Result<std::string> XMLReader::ReadName() {
  std::string name;
  int c = Peek();
  if (c < 0) return EndError();
  if (!IsNameStart(c)) return std::string();
  while ((c = Peek()) >= 0 && IsNameChar(c)) {
    if (auto st = Append(name, static_cast<char>(Get())); !st.ok()) return st.error();
  }
  if (c < 0) return EndError();
  return name;
}

void XMLReader::SkipSpace() {
  while (IsSpace(Peek())) Get();
}

// Collects the name first and decides afterwards. The loop leaves in `c` the byte that stopped it,
// still unread, and only a known name followed by ";" consumes that byte. For "&nbsp;" the text
// gets "&nbsp" here and the ";" comes through the next ReadChar.
lib::Status XMLReader::ReadReference(std::string& to) {
  std::string name;
  int c;
  while ((c = Peek()) >= 0 && name.size() < kMaxReferenceName &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '_' ||
          c == '-' || c == '.')) {
    name.push_back(static_cast<char>(Get()));
  }
  std::string resolved;
  if (c == ';' && ResolveReference(name, resolved)) {
    Get();
    for (char ch : resolved) {
      if (auto st = Append(to, ch); !st.ok()) return st;
    }
    return {};
  }
  // Not a reference this reader knows: the text as it stands. What ends
  // the name is read as ordinary text after it.
  for (char ch : "&" + name) {
    if (auto st = Append(to, ch); !st.ok()) return st;
  }
  return {};
}

// A character of text or of an attribute value, "\r\n" and a lone "\r"
// read as "\n".
lib::Status XMLReader::ReadChar(std::string& to) {
  int c = Get();
  if (c == '&') return ReadReference(to);
  if (c == '\r') {
    if (Peek() == '\n') Get();
    c = '\n';
  }
  return Append(to, static_cast<char>(c));
}

// Gathers character data and CDATA sections into one token until other markup or the end. The end
// is no error here: the text read so far is delivered, and the following Next reports what is
// wrong, a source failure included. A comment ends the run, so text on both sides of it comes as
// two tokens.
lib::Status XMLReader::ReadText(XMLToken& tok) {
  tok.Kind = XMLToken::Text;
  tok.Data.clear();
  for (;;) {
    const int c = Peek();
    if (c < 0) return {};
    if (c == '<') {
      if (!Take("<![CDATA[")) return {};
      // Up to "]]>", as it stands.
      for (;;) {
        if (Take("]]>")) break;
        // Taken raw with Get, not ReadChar: inside CDATA neither references nor "\r" are
        // translated.
        const int d = Get();
        if (d < 0) return EndError();
        if (auto st = Append(tok.Data, static_cast<char>(d)); !st.ok()) return st;
      }
      continue;
    }
    if (auto st = ReadChar(tok.Data); !st.ok()) return st;
  }
}

lib::Status XMLReader::ReadStartTag(XMLToken& tok) {
  tok.Kind = XMLToken::Start;
  tok.Attrs.clear();
  tok.Data.clear();
  auto name = ReadName();
  if (!name.ok()) return name.error();
  if (name->empty()) return SyntaxError("expected element name after <");
  tok.Name = std::move(*name);
  for (;;) {
    SkipSpace();
    int c = Peek();
    if (c < 0) return EndError();
    if (c == '/') {
      Get();
      if (Peek() != '>') return Peek() < 0 ? EndError() : SyntaxError("expected /> in element");
      Get();
      // The tag is reported as a Start now; the flag makes the following Next produce its End,
      // after Next has pushed the name on the stack.
      pending_self_close_ = true;
      return {};
    }
    if (c == '>') {
      Get();
      return {};
    }
    auto attr = ReadName();
    if (!attr.ok()) return attr.error();
    if (attr->empty()) return SyntaxError("expected attribute name in element");
    XMLAttr a{.Name = std::move(*attr), .Value = {}};
    SkipSpace();
    if (Peek() != '=') {
      // An attribute without a value stands for itself.
      a.Value = std::string(a.Local());
      tok.Attrs.push_back(std::move(a));
      continue;
    }
    Get();
    SkipSpace();
    c = Peek();
    if (c < 0) return EndError();
    if (c == '"' || c == '\'') {
      const int quote = Get();
      for (;;) {
        const int d = Peek();
        if (d < 0) return EndError();
        if (d == quote) {
          Get();
          break;
        }
        // Looked at before ReadChar resolves anything, so "&lt;" and "&quot;" inside a value
        // neither fail nor end it.
        if (d == '<') return SyntaxError("unescaped < inside quoted string");
        if (auto st = ReadChar(a.Value); !st.ok()) return st;
      }
    } else {
      while ((c = Peek()) >= 0 && IsBareValueChar(c)) {
        if (auto st = Append(a.Value, static_cast<char>(Get())); !st.ok()) return st;
      }
      if (a.Value.empty()) return c < 0 ? EndError() : SyntaxError("unquoted or missing attribute value in element");
    }
    tok.Attrs.push_back(std::move(a));
  }
}

lib::Status XMLReader::ReadEndTag(std::string& name) {
  auto n = ReadName();
  if (!n.ok()) return n.error();
  if (n->empty()) return SyntaxError("expected element name after </");
  SkipSpace();
  const int c = Peek();
  if (c < 0) return EndError();
  if (c != '>') return SyntaxError("invalid characters between </" + *n + " and >");
  Get();
  name = std::move(*n);
  return {};
}

// Tries the marker at every byte and moves on by one when it does not match, so "--->" still ends
// a comment at its second "-".
lib::Status XMLReader::SkipUntil(std::string_view end) {
  for (;;) {
    if (Take(end)) return {};
    if (Get() < 0) return EndError();
  }
}

lib::Status XMLReader::SkipDocType() {
  // Up to the ">" that closes it: nested declarations and quoted texts
  // inside its brackets are passed over.
  int depth = 1;
  int quote = 0;
  for (;;) {
    const int c = Get();
    if (c < 0) return EndError();
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>' && --depth == 0) {
      return {};
    }
  }
}

lib::Result<bool> XMLReader::Fail(lib::Error err) {
  failed_ = std::move(err);
  return *failed_;
}

// Closes the innermost open element with an End token.
void XMLReader::CloseTop(XMLToken& tok) {
  tok.Kind = XMLToken::End;
  tok.Name = std::move(open_.back());
  tok.Attrs.clear();
  tok.Data.clear();
  open_.pop_back();
  current_.clear();
}

// Order matters: a stored error first, then End tokens owed from earlier calls, and only then new
// input. Skipped markup loops back instead of returning, so the caller never sees an empty step.
lib::Result<bool> XMLReader::Next(XMLToken& tok) {
  if (failed_) return *failed_;
  if (pending_self_close_) {
    pending_self_close_ = false;
    CloseTop(tok);
    return true;
  }
  if (have_pending_end_) {
    // Unwinds one element a call. For "<r><p><n>x</p>" the end tag gives the End of "n" and leaves
    // "p" pending; the next call finds "p" on top, clears the flag and closes it.
    if (XMLLocalName(open_.back()) == pending_end_) have_pending_end_ = false;
    CloseTop(tok);
    return true;
  }
  for (;;) {
    const int c = Peek();
    if (c < 0) {
      if (source_failed_) return Fail(source_error_);
      if (!open_.empty()) return Fail(SyntaxError("unexpected EOF"));
      return false;
    }
    // CDATA has to be recognised before the "<" is consumed, because ReadText expects to see the
    // whole marker.
    if (c != '<' || LookingAt("<![CDATA[")) {
      if (auto st = ReadText(tok); !st.ok()) return Fail(st.error());
      return true;
    }
    Get();  // "<"
    if (Take("?")) {
      if (auto st = SkipUntil("?>"); !st.ok()) return Fail(st.error());
      continue;
    }
    // Must come before the plain "!" below, which would take a comment for a document type.
    if (Take("!--")) {
      if (auto st = SkipUntil("-->"); !st.ok()) return Fail(st.error());
      continue;
    }
    if (Take("!")) {
      if (auto st = SkipDocType(); !st.ok()) return Fail(st.error());
      continue;
    }
    if (Take("/")) {
      std::string name;
      if (auto st = ReadEndTag(name); !st.ok()) return Fail(st.error());
      const std::string_view local = XMLLocalName(name);
      bool named = false;
      // The whole stack is searched before anything is closed, so a stray end tag fails without
      // popping elements. A match also guarantees that `open_` is not empty for the back() that
      // follows.
      for (const std::string& open : open_) named = named || XMLLocalName(open) == local;
      if (!named) return Fail(SyntaxError("unexpected end element </" + name + ">"));
      if (XMLLocalName(open_.back()) != local) {
        have_pending_end_ = true;
        pending_end_ = std::string(local);
      }
      CloseTop(tok);
      return true;
    }
    if (auto st = ReadStartTag(tok); !st.ok()) return Fail(st.error());
    open_.push_back(tok.Name);
    current_ = std::string(tok.Local());
    return true;
  }
}

}  // namespace kestova::addressdb::source
