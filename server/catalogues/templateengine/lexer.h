// The template text as tokens: literal text outside the actions, and inside
// each {{ }} the words of the language. Comments and the blanks that trim
// markers remove never reach the parser.
//
//   Lexer lex(text);
//   for (Token t = lex.Next(); t.type != Tok::kEOF && t.type != Tok::kError; t = lex.Next()) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestova::templateengine {

enum class Tok {
  kError,  // text holds the message
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdentifier,
  kField,     // ".Name"
  kVariable,  // "$" or "$name"
  kDot,
  kString,     // "quoted"
  kRawString,  // `raw`
  kChar,       // 'c'
  kNumber,
  kBool,
  kNil,
  kPipe,
  kLeftParen,
  kRightParen,
  kAssign,   // =
  kDeclare,  // :=
  kComma,
  // Keywords.
  kIf,
  kElse,
  kEnd,
  kRange,
  kBreak,
  kContinue,
  kWith,
  kDefine,
  kTemplate,
  kBlock,
};

struct Token {
  Tok type = Tok::kEOF;
  std::string_view text;  // a view into the template text (kError: into the lexer)
  std::size_t pos = 0;    // byte offset in the template text
  int line = 1;
};

// How a token reads in parse errors: "EOF", `"|"`, "<if>", the text of a word.
std::string Describe(const Token& t);

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  // The next token; after kEOF or kError only kEOF follows.
  Token Next();

 private:
  Token LexText();
  Token LexInsideAction();
  Token LexComment();
  Token Emit(Tok type, std::size_t start, std::size_t end);
  Token Fail(std::string message);
  bool AtRightDelim(std::size_t i, bool* trim) const;
  std::size_t ScanNumber(std::size_t i) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool in_action_ = false;
  bool trim_next_text_ = false;  // the last action ended with " -}}"
  int paren_depth_ = 0;
  bool done_ = false;
  std::string error_;
};

}  // namespace kestova::templateengine
