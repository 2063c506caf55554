/*
 * Turns template text into trees by recursive descent, and writes trees back as text close to
 * their source. ParseTrees runs one Parser over the input: it pulls tokens from the lexer,
 * descends from lists through items, pipelines and commands to single terms, and files finished
 * bodies in the caller's set, the top-level one last. An error at any depth is thrown as
 * ParseFailure, which ParseTrees turns into a status after emptying the set. Tokens read too far
 * go on a stack, so several must be put back in reverse order. Nesting depth, range depth and the
 * known variables are shared by the parse methods.
 */
#include "server/catalogues/templateengine/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/catalogues/templateengine/lexer.h"

namespace kestova::templateengine {

namespace {

// Ends a parse; caught in ParseTrees. The parser recurses, so unwinding
// carries the error out more plainly than a status through every level.
struct ParseFailure {
  std::string message;
  // Line of the token read last when the parse failed; ParseTrees puts it in the status message.
  int line;
};

// Accepts digits of any base up to 16 and gives -1 for the rest, so callers with a smaller base
// must also check the result against it, as ParseInteger does.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a quoted string or character literal, without its quotes.
bool Unquote(std::string_view q, std::string& out) {
  out.clear();
  const char quote = q.front();
  std::string_view s = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    // A bare quote inside the body would have ended the literal, so it is refused.
    if (c == quote) return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"':
      case '\'':
        // Only the literal's own quote may be escaped: \" is an error in a character literal and
        // \' in a string.
        if (e != quote) return false;
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int d = HexDigit(s[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          lib::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default: {
        // Octal escapes have exactly three digits, the first already in `e`. \101 goes 1, 8, 65
        // and gives 'A'; \400 would be 256, which does not fit a byte.
        if (e < '0' || e > '7' || i + 2 > s.size()) return false;
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out.push_back(static_cast<char>(v));
      }
    }
  }
  return true;
}

// Integers in decimal, 0x, 0o, 0b or leading-0 octal, with '_' between digits.
bool ParseInteger(std::string_view text, std::int64_t& out) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" skips this and stays decimal. "0x1F" loses its two-character prefix, while "017"
  // keeps its leading zero, which is harmless as an octal digit, and gives 15.
  if (text.size() > 1 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) text.remove_prefix(2);
  if (text.empty()) return false;
  std::uint64_t mag = 0;
  bool digit_before = prefixed;  // "0x_1" is allowed, "1__2" and "1_" are not
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (!digit_before) return false;
      digit_before = false;
      continue;
    }
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap unnoticed. In
    // base 10 with mag 1844674407370955161, a next digit of 5 just fits 64 bits and a 6 is
    // refused.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / base) return false;
    mag = mag * base + static_cast<std::uint64_t>(d);
    digit_before = true;
    any = true;
  }
  if (!any || !digit_before) return false;
  // The negative range reaches one further than the positive one. For -9223372036854775808 the
  // magnitude is 2^63, and 0 - mag in unsigned arithmetic gives the bit pattern of the smallest
  // int64 without a signed overflow.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

// Copies the text without its underscores, because strtod knows no '_' and needs a terminated
// string. `out` can be overwritten even when the result is false.
bool ParseFloat(std::string_view text, double& out) {
  std::string clean;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      clean.push_back(text[i]);
      continue;
    }
    // '_' only between digits.
    if (i == 0 || i + 1 == text.size() || HexDigit(text[i - 1]) < 0 || HexDigit(text[i + 1]) < 0) return false;
  }
  if (clean.empty()) return false;
  const bool hex = clean.find_first_of("xX") != std::string::npos;
  // strtod would accept a hex number without an exponent, such as 0x1.8; here the p is required,
  // as in 0x1.8p0, which is 1.5.
  if (hex && clean.find_first_of("pP") == std::string::npos) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // fail a good number.
  errno = 0;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // The whole text must be consumed, which rejects trailing characters. The finite check also
  // turns away words strtod understands, such as "inf" and "nan".
  return end == clean.c_str() + clean.size() && errno != ERANGE && std::isfinite(out);
}

class Parser {
 public:
  // Keeps references to `in` and `trees`, so both must outlive the parser.
  Parser(const ParseInput& in, TreeSet& trees) : in_(in), trees_(trees), lex_(in.text) {}

  // Parses the whole input. Definitions are recognised only here, at the top level; inside a block
  // the keyword reaches ParsePipeline, which refuses it.
  void Run() {
    auto root = std::make_unique<ListNode>(0);
    while (true) {
      Token t = Peek();
      if (t.type == Tok::kEOF) break;
      if (t.type == Tok::kLeftDelim) {
        Next();
        // Telling a definition from another action takes two tokens. When it is not one, the
        // keyword goes back first and the delimiter second, so the delimiter is read first again.
        // Spaces between them are lost, which ParseItem would have skipped anyway.
        Token k = NextNonSpace();
        if (k.type == Tok::kDefine) {
          ParseDefinition(k);
          continue;
        }
        Backup(k);
        Backup(t);
      }
      Tok ended;
      ParseItem(*root, &ended);
      // No block is open at this level, so a closing keyword has nothing to close.
      if (ended == Tok::kEnd) Fail("unexpected {{end}}");
      if (ended == Tok::kElse) Fail("unexpected {{else}}");
    }
    // Filed last, so a definition that uses the template's own name is already in the set and Add
    // settles which of the two stays.
    Add(std::string(in_.name), std::move(root));
  }

 private:
  // Tokens -------------------------------------------------------------

  Token Next() {
    Token t;
    if (!backup_.empty()) {
      t = backup_.back();
      backup_.pop_back();
    } else {
      t = lex_.Next();
    }
    line_ = t.line;
    if (t.type == Tok::kError) throw ParseFailure{std::string(t.text), t.line};
    return t;
  }
  void Backup(const Token& t) { backup_.push_back(t); }
  Token Peek() {
    Token t = Next();
    Backup(t);
    return t;
  }
  // Drops the spaces it skips for good. Where a space has meaning, as between operands, the caller
  // must use Next or Peek.
  Token NextNonSpace() {
    Token t = Next();
    while (t.type == Tok::kSpace) t = Next();
    return t;
  }
  Token PeekNonSpace() {
    Token t = NextNonSpace();
    Backup(t);
    return t;
  }
  // Out of line and cold: the formatting arguments would otherwise sit in
  // the frames of the recursive parse functions.
  [[noreturn, gnu::noinline, gnu::cold]] void Fail(std::string_view message) {
    throw ParseFailure{std::string(message), line_};
  }
  template <class... A>
  [[noreturn, gnu::noinline, gnu::cold]] void Failf(std::string_view format, const A&... args) {
    throw ParseFailure{lib::Sprintf(format, args...), line_};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void Unexpected(const Token& t, std::string_view context) {
    Failf("unexpected %s in %s", Describe(t), context);
  }
  // Skips spaces, then insists on one token type; `context` only words the error.
  [[gnu::noinline]] Token Expect(Tok type, std::string_view context) {
    Token t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  // Every recursive path of the parser passes through here, so max_depth bounds the call stack as
  // well as the nesting. With a limit of 1000 the 1001st open level fails. An error leaves the
  // count unbalanced, which does not matter because the parse is over.
  void Enter() {
    if (++depth_ > in_.max_depth) Failf("exceeded maximum nesting depth (%d)", in_.max_depth);
  }
  void Leave() { --depth_; }

  // Trees --------------------------------------------------------------

  static bool IsEmpty(const ListNode& list) {
    for (const NodePtr& n : list.nodes) {
      if (n->kind != NodeKind::kText) return false;
      if (!lib::TrimSpace(static_cast<const TextNode&>(*n).text).empty()) return false;
    }
    return true;
  }

  // Settles duplicate names: a new body replaces an empty one, an empty one never replaces a full
  // one, and two full ones are an error. Entries the caller had in the set before the parse count
  // too, and must not be null.
  [[gnu::noinline]] void Add(std::string name, std::unique_ptr<ListNode> list) {
    auto it = trees_.find(name);
    if (it == trees_.end() || IsEmpty(*it->second)) {
      trees_[std::move(name)] = std::move(list);
      return;
    }
    if (!IsEmpty(*list)) Failf("template: multiple definition of template %q", name);
  }

  [[gnu::noinline]] std::string ParseName(std::string_view context) {
    Token t = NextNonSpace();
    std::string name;
    if (t.type == Tok::kString) {
      if (!Unquote(t.text, name)) Failf("bad string syntax: %s", t.text);
    } else if (t.type == Tok::kRawString) {
      name = std::string(t.text.substr(1, t.text.size() - 2));
    } else {
      Unexpected(t, context);
    }
    return name;
  }

  // {{define "name"}} … {{end}}, after "define".
  [[gnu::noinline]] void ParseDefinition(const Token&) {
    std::string name = ParseName("define clause");
    Expect(Tok::kRightDelim, "define clause");
    // A definition sees only its own "$", so variables declared around it are unknown inside. They
    // come back afterwards; an error skips that, as the parser is not used again.
    auto saved = std::move(vars_);
    vars_ = {"$"};
    Enter();
    auto body = std::make_unique<ListNode>(0);
    Tok ended = ParseList(*body);
    if (ended != Tok::kEnd) Fail(ended == Tok::kElse ? "unexpected {{else}}" : "unexpected EOF");
    Leave();
    vars_ = std::move(saved);
    Add(std::move(name), std::move(body));
  }

  // Items up to {{end}}, {{else}} (both consumed up to the keyword) or EOF.
  Tok ParseList(ListNode& list) {
    while (true) {
      // ParseItem has no case for the end of input and would report it as unexpected, so it is
      // caught here and each caller gives its own error.
      if (Peek().type == Tok::kEOF) return Tok::kEOF;
      Tok ended;
      ParseItem(list, &ended);
      if (ended != Tok::kText) return ended;
    }
  }

  // One text or action; *ended is kEnd or kElse for those keywords.
  void ParseItem(ListNode& list, Tok* ended) {
    *ended = Tok::kText;
    Token t = Next();
    // While *ended stays kText the list goes on; that holds for actions as well as for text.
    if (t.type == Tok::kText) {
      list.nodes.push_back(std::make_unique<TextNode>(t.pos, t.text));
      return;
    }
    if (t.type != Tok::kLeftDelim) Unexpected(t, "input");
    Token k = NextNonSpace();
    switch (k.type) {
      case Tok::kEnd:
        Expect(Tok::kRightDelim, "end");
        *ended = Tok::kEnd;
        return;
      case Tok::kElse:
        *ended = Tok::kElse;
        return;
      case Tok::kIf:
      case Tok::kRange:
      case Tok::kWith:
        list.nodes.push_back(ParseControl(k));
        return;
      case Tok::kBreak:
      case Tok::kContinue: {
        const bool is_break = k.type == Tok::kBreak;
        // Counts only ranges whose body is open in the current template, so a block inside a range
        // cannot break out of it.
        if (range_depth_ == 0) Fail(is_break ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        Expect(Tok::kRightDelim, is_break ? "{{break}}" : "{{continue}}");
        list.nodes.push_back(std::make_unique<Node>(is_break ? NodeKind::kBreak : NodeKind::kContinue, k.pos));
        return;
      }
      case Tok::kTemplate:
      case Tok::kBlock:
        list.nodes.push_back(ParseTemplate(k));
        return;
      default:
        // The token is the first of the pipeline, not a keyword of its own, so it goes back to be
        // parsed there.
        Backup(k);
        list.nodes.push_back(std::make_unique<ActionNode>(k.pos, ParsePipeline("command", Tok::kRightDelim)));
    }
  }

  NodePtr ParseControl(const Token& keyword) {
    const std::string_view context = keyword.text;
    NodeKind kind = keyword.type == Tok::kIf ? NodeKind::kIf : keyword.type == Tok::kRange ? NodeKind::kRange : NodeKind::kWith;
    Enter();
    // Taken before the pipeline, so that variables declared in it and in either list are all
    // forgotten at {{end}}.
    const std::size_t mark = vars_.size();
    auto node = std::make_unique<BranchNode>(kind, keyword.pos);
    node->pipe = ParsePipeline(context, Tok::kRightDelim);
    node->list = std::make_unique<ListNode>(keyword.pos);
    if (kind == NodeKind::kRange) ++range_depth_;
    Tok ended = ParseList(*node->list);
    // Lowered before the else list is read: {{break}} there belongs to an enclosing range, or is
    // an error when there is none.
    if (kind == NodeKind::kRange) --range_depth_;
    if (ended == Tok::kElse) {
      Token next = PeekNonSpace();
      node->else_list = std::make_unique<ListNode>(next.pos);
      if ((kind == NodeKind::kIf && next.type == Tok::kIf) || (kind == NodeKind::kWith && next.type == Tok::kWith)) {
        // {{else if …}}: a nested branch that ends at the same {{end}}.
        Token k = NextNonSpace();
        // The nested call consumes the one {{end}}, so this level must not expect another. Each
        // link of the chain stays open until then and counts toward max_depth: an if with two
        // {{else if}} parts is three levels deep.
        node->else_list->nodes.push_back(ParseControl(k));
      } else {
        Expect(Tok::kRightDelim, "else");
        ended = ParseList(*node->else_list);
        if (ended == Tok::kElse) Fail("expected end; found {{else}}");
        if (ended != Tok::kEnd) Fail("unexpected EOF");
      }
    } else if (ended != Tok::kEnd) {
      Fail("unexpected EOF");
    }
    vars_.resize(mark);
    Leave();
    return node;
  }

  // {{template "name" pipeline}} and {{block "name" pipeline}} … {{end}}.
  [[gnu::noinline]] NodePtr ParseTemplate(const Token& keyword) {
    const bool block = keyword.type == Tok::kBlock;
    const std::string_view context = block ? "block clause" : "template clause";
    auto node = std::make_unique<TemplateNode>(keyword.pos);
    node->name = ParseName(context);
    Token t = PeekNonSpace();
    // Parsed before the variables are set aside, so the argument can use those of the surrounding
    // template although the body cannot.
    if (t.type != Tok::kRightDelim) node->pipe = ParsePipeline(context, Tok::kRightDelim);
    else NextNonSpace();
    if (block) {
      auto saved = std::move(vars_);
      vars_ = {"$"};
      // The body is a template of its own, so ranges around the block must not make {{break}}
      // valid inside it.
      const int saved_range_depth = std::exchange(range_depth_, 0);
      Enter();
      auto body = std::make_unique<ListNode>(keyword.pos);
      Tok ended = ParseList(*body);
      if (ended != Tok::kEnd) Fail(ended == Tok::kElse ? "unexpected {{else}}" : "unexpected EOF");
      Leave();
      range_depth_ = saved_range_depth;
      vars_ = std::move(saved);
      Add(node->name, std::move(body));
    }
    return node;
  }

  // Pipelines ------------------------------------------------------------

  std::unique_ptr<PipeNode> ParsePipeline(std::string_view context, Tok end) {
    Token first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos);
    ParseDeclarations(*pipe, context);
    bool after_pipe = false;
    while (true) {
      Token t = NextNonSpace();
      if (t.type == end) {
        if (pipe->cmds.empty()) Failf("missing value for %s", context);
        // `after_pipe` remembers whether the last command ended at a '|', which catches "{{.X
        // |}}".
        if (after_pipe) Fail("missing command after |");
        break;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kChar:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kLeftParen:
        case Tok::kNil:
        case Tok::kNumber:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable: {
          Backup(t);
          bool piped = false;
          pipe->cmds.push_back(ParseCommand(&piped));
          after_pipe = piped;
          break;
        }
        default:
          Unexpected(t, context);
      }
    }
    // Only the first command may be a plain value: later ones receive one.
    for (std::size_t i = 1; i < pipe->cmds.size(); ++i) {
      // args[0] exists because ParseCommand refuses an empty command. Stages are numbered from 1
      // in the message: in "{{.X | 5}}" the 5 is stage 2.
      NodeKind k = pipe->cmds[i]->args[0]->kind;
      if (k == NodeKind::kBool || k == NodeKind::kDot || k == NodeKind::kNil || k == NodeKind::kNumber ||
          k == NodeKind::kString)
        Failf("non executable command in pipeline stage %d", i + 1);
    }
    return pipe;
  }

  // Handles "$x :=", "$x =" and, for range only, "$a, $b :=". Anything else starting with a
  // variable is an ordinary operand, and the tokens go back as they were.
  [[gnu::noinline]] void ParseDeclarations(PipeNode& pipe, std::string_view context) {
    Token v = PeekNonSpace();
    if (v.type != Tok::kVariable) return;
    NextNonSpace();
    Token next = Peek();
    if (next.type == Tok::kSpace) {
      Next();
      Token after = Peek();
      if (after.type != Tok::kDeclare && after.type != Tok::kAssign && after.type != Tok::kComma) {
        // The space must go back too, since "$x .A" is two operands and "$x.A" is one. The token
        // after it is already on the stack, so adding the space and then the variable restores the
        // source order.
        Backup(next);
        Backup(v);
        return;
      }
      next = after;
    }
    if (next.type == Tok::kDeclare || next.type == Tok::kAssign) {
      Next();
      pipe.is_assign = next.type == Tok::kAssign;
      pipe.decl.emplace_back(v.text);
      if (pipe.is_assign) {
        // Assignment needs a variable that is already known, while ":=" adds the name to the
        // scope, where it stays until the enclosing control block ends.
        if (!Known(v.text)) Failf("undefined variable %q", v.text);
      } else {
        vars_.emplace_back(v.text);
      }
      return;
    }
    if (next.type == Tok::kComma && context == "range") {
      Next();
      Token second = NextNonSpace();
      if (second.type != Tok::kVariable) Fail("range can only initialize variables");
      Token op = NextNonSpace();
      // With two variables only ":=" is accepted; "=" works with a single one.
      if (op.type != Tok::kDeclare) {
        if (op.type == Tok::kComma) Fail("too many declarations in range");
        Fail("range can only initialize variables");
      }
      pipe.decl.emplace_back(v.text);
      pipe.decl.emplace_back(second.text);
      vars_.emplace_back(v.text);
      vars_.emplace_back(second.text);
      return;
    }
    if (next.type == Tok::kComma) Failf("too many declarations in %s", context);
    Backup(v);
  }

  bool Known(std::string_view var) const {
    for (const std::string& v : vars_)
      if (v == var) return true;
    return false;
  }

  // Collects operands separated by spaces. A closing token is put back for ParsePipeline to check,
  // while a '|' is consumed and reported through *piped.
  [[gnu::noinline]] std::unique_ptr<CommandNode> ParseCommand(bool* piped) {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      // No operand is normal after a trailing space: in "{{.X }}" the second round finds the
      // delimiter, which ParseTerm puts back and the next read takes.
      if (NodePtr operand = ParseOperand()) cmd->args.push_back(std::move(operand));
      Token t = Next();
      // Without a space between them, two operands such as "a""b" are an error.
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup(t);
      } else if (t.type == Tok::kPipe) {
        *piped = true;
      } else {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail("empty command");
    return cmd;
  }

  // Joins field tokens that follow a term directly. "$x.A" becomes one variable node with the
  // names "$x" and "A"; "(f).A" has no names of its own to extend, so it is wrapped in a chain.
  [[gnu::noinline]] NodePtr ParseOperand() {
    NodePtr term = ParseTerm();
    if (!term) return nullptr;
    if (Peek().type != Tok::kField) return term;
    std::vector<std::string> fields;
    while (Peek().type == Tok::kField) fields.emplace_back(Next().text.substr(1));
    switch (term->kind) {
      case NodeKind::kField: {
        auto& f = static_cast<FieldNode&>(*term);
        for (auto& s : fields) f.idents.push_back(std::move(s));
        return term;
      }
      case NodeKind::kVariable: {
        auto& v = static_cast<VariableNode&>(*term);
        for (auto& s : fields) v.idents.push_back(std::move(s));
        return term;
      }
      case NodeKind::kBool:
      case NodeKind::kString:
      case NodeKind::kNumber:
      case NodeKind::kNil:
      case NodeKind::kDot:
        Failf("unexpected . after term %q", NodeText(*term));
      default: {
        auto chain = std::make_unique<ChainNode>(term->pos);
        chain->node = std::move(term);
        chain->fields = std::move(fields);
        return chain;
      }
    }
  }

  // Returns null, with the token put back, when the next token cannot start a term. This is how
  // ParseCommand learns that its operands are over.
  NodePtr ParseTerm() {
    Token t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier:
        // Function names are checked while parsing, and without a has_function callback every name
        // is undefined.
        if (!in_.has_function || !in_.has_function(t.text)) Failf("function %q not defined", t.text);
        return std::make_unique<IdentifierNode>(t.pos, t.text);
      case Tok::kDot:
        return std::make_unique<Node>(NodeKind::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<Node>(NodeKind::kNil, t.pos);
      case Tok::kVariable: {
        if (!Known(t.text)) Failf("undefined variable %q", t.text);
        auto v = std::make_unique<VariableNode>(t.pos);
        // The first entry keeps its '$'; AppendNodeText relies on it being there and prints it
        // without a dot.
        v->idents.emplace_back(t.text);
        return v;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(t.pos);
        f->idents.emplace_back(t.text.substr(1));
        return f;
      }
      case Tok::kBool:
        return std::make_unique<BoolNode>(t.pos, t.text == "true");
      case Tok::kChar:
      case Tok::kNumber:
        return ParseNumber(t);
      case Tok::kLeftParen: {
        Enter();
        NodePtr pipe = ParsePipeline("parenthesized pipeline", Tok::kRightParen);
        Leave();
        return pipe;
      }
      case Tok::kString: {
        std::string text;
        if (!Unquote(t.text, text)) Failf("bad string syntax: %s", t.text);
        return std::make_unique<StringNode>(t.pos, t.text, std::move(text));
      }
      case Tok::kRawString: {
        std::string text(t.text.substr(1, t.text.size() - 2));
        // Dropping carriage returns gives a raw string the same value with CRLF and LF line ends.
        // The quoted form kept beside it is unchanged.
        std::erase(text, '\r');
        return std::make_unique<StringNode>(t.pos, t.text, std::move(text));
      }
      default:
        Backup(t);
        return nullptr;
    }
  }

  // Records every form the constant can take exactly: 1000 is both integer and float, 1.5 only a
  // float, and 1e3 both, but marked as preferring float.
  [[gnu::noinline]] NodePtr ParseNumber(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.text);
    if (t.type == Tok::kChar) {
      std::string text;
      int size = 0;
      // The decoded size must cover the whole text, so the literal holds exactly one character.
      if (!Unquote(t.text, text) || text.empty() ||
          (lib::DecodeRune(text, 0, size), static_cast<std::size_t>(size) != text.size()))
        Failf("malformed character constant: %s", t.text);
      char32_t r = lib::DecodeRune(text, 0, size);
      // A single byte stands for its own value, so '\xff' is 255 even though that byte alone is
      // not valid UTF-8.
      if (text.size() == 1) r = static_cast<unsigned char>(text[0]);
      n->is_int = n->is_float = true;
      n->int_value = static_cast<std::int64_t>(r);
      n->float_value = static_cast<double>(r);
      return n;
    }
    const std::string_view text = t.text;
    const bool hex = text.find_first_of("xX") != std::string_view::npos;
    if (ParseInteger(text, n->int_value)) {
      n->is_int = n->is_float = true;
      n->float_value = static_cast<double>(n->int_value);
    } else if (ParseFloat(text, n->float_value)) {
      n->is_float = true;
      n->prefers_float = true;
      double f = n->float_value;
      // Both bounds are the double 2^63 in magnitude. The lower one is included because -2^63 fits
      // an int64; the upper one is not, and casting it would be undefined behaviour.
      if (f == std::trunc(f) && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18) {
        n->is_int = true;
        n->int_value = static_cast<std::int64_t>(f);
      }
    } else {
      Failf("illegal number syntax: %q", text);
    }
    // Hex text is left out because a hex float such as 0x1p4 has none of these characters and must
    // keep its preference.
    if (!hex && text.find_first_of(".eE") == std::string_view::npos) n->prefers_float = false;
    return n;
  }

  const ParseInput& in_;
  TreeSet& trees_;
  Lexer lex_;
  // A stack: the token put back last is read first.
  std::vector<Token> backup_;
  int line_ = 1;
  int depth_ = 0;
  int range_depth_ = 0;
  // Names in scope, innermost last and with their '$'. Shadowed names simply appear twice, and
  // cutting the vector back to an earlier size closes a scope.
  std::vector<std::string> vars_{"$"};
};

// Declared ahead because it and AppendPipe call each other.
void AppendNodeText(std::string& out, const Node& n);

void AppendFields(std::string& out, std::span<const std::string> fields) {
  for (const std::string& f : fields) {
    out += '.';
    out += f;
  }
}

// Writes no parentheses or delimiters; the caller adds those that fit the place.
void AppendPipe(std::string& out, const PipeNode& p) {
  for (std::size_t i = 0; i < p.decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += p.decl[i];
  }
  if (!p.decl.empty()) out += p.is_assign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    AppendNodeText(out, *p.cmds[i]);
  }
}

// Rebuilds text from the tree, so the layout may differ from the source: spacing is normalised, a
// block prints as {{template}}, and {{else if}} prints as an {{if}} nested in {{else}} with its
// own {{end}}.
void AppendNodeText(std::string& out, const Node& n) {
  switch (n.kind) {
    case NodeKind::kList:
      for (const NodePtr& c : static_cast<const ListNode&>(n).nodes) AppendNodeText(out, *c);
      return;
    case NodeKind::kText:
      out += static_cast<const TextNode&>(n).text;
      return;
    case NodeKind::kAction:
      out += "{{";
      AppendPipe(out, *static_cast<const ActionNode&>(n).pipe);
      out += "}}";
      return;
    case NodeKind::kIf:
    case NodeKind::kRange:
    case NodeKind::kWith: {
      const auto& b = static_cast<const BranchNode&>(n);
      out += n.kind == NodeKind::kIf ? "{{if " : n.kind == NodeKind::kRange ? "{{range " : "{{with ";
      AppendPipe(out, *b.pipe);
      out += "}}";
      AppendNodeText(out, *b.list);
      if (b.else_list) {
        out += "{{else}}";
        AppendNodeText(out, *b.else_list);
      }
      out += "{{end}}";
      return;
    }
    case NodeKind::kTemplate: {
      const auto& t = static_cast<const TemplateNode&>(n);
      out += "{{template ";
      out += lib::Quote(t.name);
      if (t.pipe) {
        out += ' ';
        AppendPipe(out, *t.pipe);
      }
      out += "}}";
      return;
    }
    case NodeKind::kBreak:
      out += "{{break}}";
      return;
    case NodeKind::kContinue:
      out += "{{continue}}";
      return;
    case NodeKind::kPipe:
      // Actions, branches and template calls print their pipelines through AppendPipe, so a pipe
      // node met here is an operand and needs its parentheses back.
      out += '(';
      AppendPipe(out, static_cast<const PipeNode&>(n));
      out += ')';
      return;
    case NodeKind::kCommand: {
      const auto& c = static_cast<const CommandNode&>(n);
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i > 0) out += ' ';
        AppendNodeText(out, *c.args[i]);
      }
      return;
    }
    case NodeKind::kField:
      AppendFields(out, static_cast<const FieldNode&>(n).idents);
      return;
    case NodeKind::kVariable: {
      const auto& v = static_cast<const VariableNode&>(n);
      out += v.idents[0];
      AppendFields(out, std::span(v.idents).subspan(1));
      return;
    }
    case NodeKind::kChain: {
      const auto& c = static_cast<const ChainNode&>(n);
      AppendNodeText(out, *c.node);
      AppendFields(out, c.fields);
      return;
    }
    case NodeKind::kIdentifier:
      out += static_cast<const IdentifierNode&>(n).name;
      return;
    case NodeKind::kDot:
      out += '.';
      return;
    case NodeKind::kNil:
      out += "nil";
      return;
    case NodeKind::kBool:
      out += static_cast<const BoolNode&>(n).value ? "true" : "false";
      return;
    case NodeKind::kNumber:
      out += static_cast<const NumberNode&>(n).text;
      return;
    case NodeKind::kString:
      out += static_cast<const StringNode&>(n).quoted;
      return;
  }
}

}  // namespace

std::string NodeText(const Node& n) {
  std::string out;
  AppendNodeText(out, n);
  return out;
}

// The caller gets a full set or, on error, an empty one, with entries from before the call cleared
// as well. Only ParseFailure is caught; other exceptions, such as a failed allocation, pass
// through.
lib::Status ParseTrees(const ParseInput& in, TreeSet& trees) {
  try {
    Parser(in, trees).Run();
  } catch (const ParseFailure& f) {
    trees.clear();
    return lib::Error(lib::Sprintf("template: %s:%d: %s", in.name, f.line, f.message));
  }
  return {};
}

}  // namespace kestova::templateengine
