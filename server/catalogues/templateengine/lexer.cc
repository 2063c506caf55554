/*
 * Turns template text into tokens on demand, one for each call of Next. LexText handles the text
 * outside actions and LexInsideAction what stands between the braces; the delimiters flip
 * in_action_, which picks between them. A left trim marker shortens the text before it at once,
 * while a right one leaves trim_next_text_ for the next LexText. pos_ and line_ must advance
 * together over each stretch consumed, or later errors name the wrong line. The first error or the
 * end of the text sets done_, after which Next returns only kEOF.
 */
#include "server/catalogues/templateengine/lexer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::templateengine {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and '_'; bytes of multi-byte UTF-8 count as letters.
bool IsAlnum(char c) {
  // Where char is signed, a UTF-8 lead or continuation byte is negative, and without the cast the
  // comparison with 0x80 would fail for letters such as á.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct Keyword {
  std::string_view word;
  Tok type;
};
// Matched against whole words, so "iffy" remains an identifier. true and false share kBool, and
// the token's text tells them apart.
constexpr std::array<Keyword, 13> kKeywords{{
    {"if", Tok::kIf},
    {"else", Tok::kElse},
    {"end", Tok::kEnd},
    {"range", Tok::kRange},
    {"break", Tok::kBreak},
    {"continue", Tok::kContinue},
    {"with", Tok::kWith},
    {"define", Tok::kDefine},
    {"template", Tok::kTemplate},
    {"block", Tok::kBlock},
    {"true", Tok::kBool},
    {"false", Tok::kBool},
    {"nil", Tok::kNil},
}};

}  // namespace

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kEOF:
      return "EOF";
    case Tok::kError:
      return std::string(t.text);
    case Tok::kIf:
    case Tok::kElse:
    case Tok::kEnd:
    case Tok::kRange:
    case Tok::kBreak:
    case Tok::kContinue:
    case Tok::kWith:
    case Tok::kDefine:
    case Tok::kTemplate:
    case Tok::kBlock:
      return "<" + std::string(t.text) + ">";
    default:
      // The dots are added before quoting, so they end up inside the quotes: TransactionInfo reads
      // as "Transactio...".
      if (t.text.size() > 10) return lib::Quote(std::string(t.text.substr(0, 10)) + "...");
      return lib::Quote(t.text);
  }
}

Token Lexer::Emit(Tok type, std::size_t start, std::size_t end) {
  Token t{type, text_.substr(start, end - start), start, line_};
  line_ += static_cast<int>(std::count(text_.begin() + start, text_.begin() + end, '\n'));
  pos_ = end;
  return t;
}

// The token's text is a view, so the message is kept in error_ and stays readable only as long as
// the lexer lives.
Token Lexer::Fail(std::string message) {
  error_ = std::move(message);
  done_ = true;
  return Token{Tok::kError, error_, pos_, line_};
}

Token Lexer::Next() {
  if (done_) return Token{Tok::kEOF, {}, text_.size(), line_};
  return in_action_ ? LexInsideAction() : LexText();
}

// A right delimiter at i, with or without its trim marker " -".
bool Lexer::AtRightDelim(std::size_t i, bool* trim) const {
  // The dash counts as a marker only after a blank, and that blank belongs to the marker. i may
  // equal the text's size but not exceed it, since compare throws beyond that.
  if (i + 1 < text_.size() && IsBlank(text_[i]) && text_.compare(i + 1, 1 + kRight.size(), "-}}") == 0) {
    *trim = true;
    return true;
  }
  *trim = false;
  return text_.compare(i, kRight.size(), kRight) == 0;
}

Token Lexer::LexText() {
  std::size_t start = pos_;
  if (trim_next_text_) {
    while (start < text_.size() && IsBlank(text_[start])) {
      if (text_[start] == '\n') ++line_;
      ++start;
    }
    trim_next_text_ = false;
    pos_ = start;
  }
  std::size_t delim = text_.find(kLeft, start);
  if (delim == std::string_view::npos) {
    if (start < text_.size()) return Emit(Tok::kText, start, text_.size());
    done_ = true;
    return Token{Tok::kEOF, {}, text_.size(), line_};
  }
  std::size_t after = delim + kLeft.size();
  bool trim_left = after + 1 < text_.size() && text_[after] == '-' && IsBlank(text_[after + 1]);
  std::size_t text_end = delim;
  if (trim_left)
    while (text_end > start && IsBlank(text_[text_end - 1])) --text_end;
  // Text and delimiter take two calls. For "a {{- 1" the first returns "a" and sets pos_ to the
  // braces; the second finds no text before them and goes on below to the delimiter.
  if (text_end > start) {
    Token t = Emit(Tok::kText, start, text_end);
    // The trimmed blanks still count for line numbers.
    line_ += static_cast<int>(std::count(text_.begin() + text_end, text_.begin() + delim, '\n'));
    pos_ = delim;
    return t;
  }
  line_ += static_cast<int>(std::count(text_.begin() + start, text_.begin() + delim, '\n'));
  pos_ = delim;
  std::size_t inner = after + (trim_left ? 2 : 0);
  // The blank after the dash is skipped with the marker and never becomes a kSpace token, so a
  // line break there has to be counted here.
  if (trim_left && text_[after + 1] == '\n') ++line_;
  // A comment must follow the braces or the trim marker directly. After "{{ " the slash is lexed
  // as part of an action and ends as a bad character.
  if (text_.compare(inner, 2, "/*") == 0) {
    pos_ = inner;
    return LexComment();
  }
  in_action_ = true;
  paren_depth_ = 0;
  Token t{Tok::kLeftDelim, text_.substr(delim, kLeft.size()), delim, line_};
  pos_ = inner;
  return t;
}

Token Lexer::LexComment() {
  std::size_t close = text_.find("*/", pos_ + 2);
  if (close == std::string_view::npos) return Fail("unclosed comment");
  line_ += static_cast<int>(std::count(text_.begin() + pos_, text_.begin() + close, '\n'));
  std::size_t after = close + 2;
  bool trim = false;
  if (!AtRightDelim(after, &trim)) {
    pos_ = after;
    return Fail("comment ends before closing delimiter");
  }
  if (trim && text_[after] == '\n') ++line_;
  pos_ = after + (trim ? 2 : 0) + kRight.size();
  trim_next_text_ = trim;
  return LexText();
}

// Finds where a number ends without judging its value. Callers reject it when a letter, digit or
// underscore follows directly: for "3k" the scan stops at k and the error quotes both characters.
std::size_t Lexer::ScanNumber(std::size_t i) const {
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
  std::string_view digits = "0123456789_";
  if (i + 1 < text_.size() && text_[i] == '0') {
    char p = text_[i + 1];
    if (p == 'x' || p == 'X') {
      digits = "0123456789abcdefABCDEF_";
      i += 2;
    } else if (p == 'o' || p == 'O') {
      digits = "01234567_";
      i += 2;
    } else if (p == 'b' || p == 'B') {
      digits = "01_";
      i += 2;
    }
  }
  auto run = [&](std::size_t k) {
    while (k < text_.size() && digits.find(text_[k]) != std::string_view::npos) ++k;
    return k;
  };
  i = run(i);
  if (i < text_.size() && text_[i] == '.') i = run(i + 1);
  // Tells the digit sets apart by size: the decimal one has 11 characters and the hexadecimal one
  // 23, so changing either set can upset this test. In hex, e is a digit, and the exponent is
  // marked by p instead.
  bool hex = digits.size() > 11;
  if (i < text_.size() && ((!hex && (text_[i] == 'e' || text_[i] == 'E')) || (hex && (text_[i] == 'p' || text_[i] == 'P')))) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    while (i < text_.size() && IsDigit(text_[i])) ++i;
  }
  return i;
}

Token Lexer::LexInsideAction() {
  const std::size_t start = pos_;
  bool trim = false;
  // This has to come before the blank test, or the blank of " -}}" would be taken as a space token
  // and the marker lost.
  if (start < text_.size() && AtRightDelim(start, &trim)) {
    if (paren_depth_ > 0) return Fail("unclosed left paren");
    std::size_t delim = start + (trim ? 2 : 0);
    if (trim && text_[start] == '\n') ++line_;
    in_action_ = false;
    trim_next_text_ = trim;
    Token t{Tok::kRightDelim, text_.substr(delim, kRight.size()), delim, line_};
    pos_ = delim + kRight.size();
    return t;
  }
  if (start >= text_.size()) return Fail("unclosed action");
  const char c = text_[start];
  if (IsBlank(c)) {
    std::size_t i = start;
    while (i < text_.size() && IsBlank(text_[i]) && !AtRightDelim(i, &trim)) ++i;
    // The run stops before a blank that opens a trim marker: in "1  -}}" the first blank is the
    // space token and the second is left for the delimiter. At least one blank is taken, since the
    // check above has ruled out a marker at start.
    return Emit(Tok::kSpace, start, i);
  }
  switch (c) {
    case '=':
      return Emit(Tok::kAssign, start, start + 1);
    case ':':
      if (text_.compare(start, 2, ":=") != 0) return Fail("expected :=");
      return Emit(Tok::kDeclare, start, start + 2);
    case '|':
      return Emit(Tok::kPipe, start, start + 1);
    case ',':
      return Emit(Tok::kComma, start, start + 1);
    case '(':
      ++paren_depth_;
      return Emit(Tok::kLeftParen, start, start + 1);
    case ')':
      if (--paren_depth_ < 0) return Fail("unexpected right paren");
      return Emit(Tok::kRightParen, start, start + 1);
    case '"':
    case '\'': {
      std::size_t i = start + 1;
      while (true) {
        if (i >= text_.size() || text_[i] == '\n') {
          pos_ = i;
          return Fail(c == '"' ? "unterminated quoted string" : "unterminated character constant");
        }
        if (text_[i] == '\\') {
          // Steps over the escaped character, so \" doesn't end the string. With a backslash as
          // the last byte i passes the end, which the >= above catches. Escapes stay undecoded in
          // the token, quotes included.
          i += 2;
          continue;
        }
        if (text_[i] == c) break;
        ++i;
      }
      return Emit(c == '"' ? Tok::kString : Tok::kChar, start, i + 1);
    }
    case '`': {
      std::size_t close = text_.find('`', start + 1);
      if (close == std::string_view::npos) return Fail("unterminated raw quoted string");
      return Emit(Tok::kRawString, start, close + 1);
    }
    default:
      break;
  }
  if (c == '$' || c == '.') {
    if (c == '.' && start + 1 < text_.size() && IsDigit(text_[start + 1])) {
      std::size_t end = ScanNumber(start);
      if (end < text_.size() && IsAlnum(text_[end]))
        return Fail(lib::Sprintf("bad number syntax: %q", text_.substr(start, end + 1 - start)));
      return Emit(Tok::kNumber, start, end);
    }
    std::size_t i = start + 1;
    while (i < text_.size() && IsAlnum(text_[i])) ++i;
    // Each step of a path is its own token: "$.N" gives the variable "$" and the field ".N". A "$"
    // alone is a variable, but a "." alone is kDot.
    if (c == '.' && i == start + 1) return Emit(Tok::kDot, start, i);
    return Emit(c == '$' ? Tok::kVariable : Tok::kField, start, i);
  }
  // A sign belongs to a number only when a digit follows at once.
  if (IsDigit(c) || ((c == '+' || c == '-') && start + 1 < text_.size() && IsDigit(text_[start + 1]))) {
    std::size_t end = ScanNumber(start);
    if (end < text_.size() && IsAlnum(text_[end]))
      return Fail(lib::Sprintf("bad number syntax: %q", text_.substr(start, end + 1 - start)));
    return Emit(Tok::kNumber, start, end);
  }
  if (IsAlnum(c)) {
    std::size_t i = start;
    while (i < text_.size() && IsAlnum(text_[i])) ++i;
    std::string_view word = text_.substr(start, i - start);
    for (const Keyword& k : kKeywords)
      if (k.word == word) return Emit(k.type, start, i);
    return Emit(Tok::kIdentifier, start, i);
  }
  int size = 1;
  char32_t r = lib::DecodeRune(text_, start, size);
  std::string shown;
  lib::AppendRune(shown, r);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "U+%04X", static_cast<unsigned>(r));
  return Fail(lib::Sprintf("bad character %s '%s'", std::string_view(hex), shown));
}

}  // namespace kestova::templateengine
