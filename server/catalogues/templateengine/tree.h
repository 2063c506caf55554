// The parsed form of a template: one tree of nodes per defined name. Every
// node keeps its byte offset in the template text for error locations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::templateengine {

enum class NodeKind : std::uint8_t {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kChain,
  kIdentifier,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
};

struct Node {
  Node(NodeKind k, std::size_t p) : kind(k), pos(p) {}
  virtual ~Node() = default;
  NodeKind kind;
  std::size_t pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(std::size_t p) : Node(NodeKind::kList, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(std::size_t p, std::string_view t) : Node(NodeKind::kText, p), text(t) {}
  std::string_view text;  // into the template text
};

struct CommandNode : Node {
  explicit CommandNode(std::size_t p) : Node(NodeKind::kCommand, p) {}
  std::vector<NodePtr> args;  // the operand, then its arguments
};

struct PipeNode : Node {
  explicit PipeNode(std::size_t p) : Node(NodeKind::kPipe, p) {}
  bool is_assign = false;          // $x = … rather than $x := …
  std::vector<std::string> decl;   // declared or assigned variables
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(std::size_t p, std::unique_ptr<PipeNode> pp) : Node(NodeKind::kAction, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeKind k, std::size_t p) : Node(k, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode : Node {
  explicit TemplateNode(std::size_t p) : Node(NodeKind::kTemplate, p) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// .A.B, $x.A.B ("$x" first) and (pipeline).A.B.
struct FieldNode : Node {
  explicit FieldNode(std::size_t p) : Node(NodeKind::kField, p) {}
  std::vector<std::string> idents;
};
struct VariableNode : Node {
  explicit VariableNode(std::size_t p) : Node(NodeKind::kVariable, p) {}
  std::vector<std::string> idents;
};
struct ChainNode : Node {
  explicit ChainNode(std::size_t p) : Node(NodeKind::kChain, p) {}
  NodePtr node;
  std::vector<std::string> fields;
};

struct IdentifierNode : Node {
  IdentifierNode(std::size_t p, std::string_view n) : Node(NodeKind::kIdentifier, p), name(n) {}
  std::string name;
};

struct BoolNode : Node {
  BoolNode(std::size_t p, bool v) : Node(NodeKind::kBool, p), value(v) {}
  bool value;
};

struct NumberNode : Node {
  NumberNode(std::size_t p, std::string_view t) : Node(NodeKind::kNumber, p), text(t) {}
  std::string text;
  bool is_int = false;    // exactly an int64
  bool is_float = false;  // a double
  bool prefers_float = false;  // written with a fraction or an exponent
  std::int64_t int_value = 0;
  double float_value = 0;
};

struct StringNode : Node {
  StringNode(std::size_t p, std::string_view q, std::string t) : Node(NodeKind::kString, p), quoted(q), text(std::move(t)) {}
  std::string quoted;
  std::string text;
};

// The text of a node as written: `.A.B`, `{{template "x"}}`, `(print 1)`.
std::string NodeText(const Node& n);

}  // namespace kestova::templateengine
