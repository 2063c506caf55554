/*
 * Parses template text into trees and runs them over a Value, appending the result to a string.
 * Execute needs an earlier successful Parse; the trees are then only read, while an Executor built
 * per call holds the run's own state: variables, depth, step count and the node to name in an
 * error. Walk handles the statement nodes and hands pipelines to the Eval methods, which recurse
 * through EvalArg into nested operands. Failures and exceeded limits travel up as exceptions, and
 * Execute turns them into an error status.
 */
#include "server/catalogues/templateengine/template.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/format.h"
#include "server/catalogues/templateengine/builtins.h"
#include "server/catalogues/templateengine/parser.h"
#include "server/catalogues/templateengine/render_account.h"

namespace kestova::templateengine {

// Text and trees sit together behind one pointer, so moving a Template leaves both at their
// addresses. Node positions are offsets into the text, from which Fail works out line and column.
struct TemplateTrees {
  std::string text;
  TreeSet trees;
};

namespace {

// Ends a run with its finished message; caught in Template::Execute. The
// executor recurses over the tree, and unwinding keeps every level plain.
struct ExecFailure {
  std::string message;
  bool limit = false;  // memory or run time: what the run built is dropped
};

using Args = std::span<const NodePtr>;

// The state of a single run. It keeps references to the template's name, trees, functions and
// limits and to the caller's string, so these must outlive it; Execute builds it as a temporary
// and calls Run once.
class Executor {
 public:
  Executor(const std::string& name, const TemplateTrees& trees, const FuncMap& funcs, MissingKey missing,
           const Limits& limits, std::string& out)
      : parse_name_(name), exec_name_(name), trees_(trees), funcs_(funcs), missing_(missing), limits_(limits),
        out_(out), account_(std::make_shared<internal::RenderAccount>()) {
    // The limits are copied into the account that Run hands to the RenderScope, where the
    // account's own checks find them.
    account_->max_memory = limits_.max_memory;
    account_->max_run = limits_.max_run;
    account_->clock = limits_.clock;
    // The configured clock may be null, so its start is read only when there is one; the steady
    // start is taken in either case.
    if (limits_.clock != nullptr) account_->clock_start = limits_.clock->Now();
    account_->steady_start = std::chrono::steady_clock::now();
  }

  void Run(const ListNode& root, const Value& data) {
    internal::RenderScope scope(account_);
    vars_.emplace_back("$", data);
    try {
      Walk(data, root);
    } catch (const internal::RenderLimitExceeded& e) {
      // Everything the run still holds goes with the executor.
      if (e.memory) FailLimit("exceeded maximum memory (%d bytes)", limits_.max_memory);
      // Reached only for a time limit, since FailLimit does not return. at_ and exec_name_ still
      // have the values from the moment of the throw, so the message names the node and template
      // that were running.
      FailLimit("exceeded maximum run time (%s)", lib::FormatDuration(limits_.max_run));
    }
    // Drops the values while the scope is still open. After an exception this line is skipped and
    // they go with the executor.
    vars_.clear();
  }

 private:
  // How a walk ended. A break or continue travels up through lists, if and with until a WalkRange
  // takes it.
  enum class Flow { kNormal, kBreak, kContinue };

  // Errors and limits ------------------------------------------------------

  // Out of line and cold: the formatting arguments would otherwise sit in
  // the frames of the recursive walk.
  template <class... A>
  [[noreturn, gnu::noinline, gnu::cold]] void FailLimit(std::string_view format, const A&... args) {
    // Fail composes the message and throws; the bare throw below passes on the same exception
    // object, so the flag set in the handler reaches Execute.
    try {
      Fail(format, args...);
    } catch (ExecFailure& f) {
      f.limit = true;
      throw;
    }
  }

  template <class... A>
  [[noreturn, gnu::noinline, gnu::cold]] void Fail(std::string_view format, const A&... args) {
    const std::string_view text = trees_.text;
    // Clamped to the text's size, because substr throws on a start past the end and the count
    // below must stay within the text.
    const std::size_t pos = std::min(at_ == nullptr ? 0 : at_->pos, text.size());
    const std::string_view before = text.substr(0, pos);
    const int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
    const std::string context = at_ == nullptr ? std::string() : NodeText(*at_);
    throw ExecFailure{lib::Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", parse_name_, line, col, exec_name_,
                                   context, lib::Sprintf(format, args...))};
  }

  void Tick() {
    // Looks at the time on steps 64, 128 and so on; the other 63 of 64 cost an increment and a
    // test.
    if ((++steps_ & 63) != 0) return;
    if (account_->OverTime()) FailLimit("exceeded maximum run time (%s)", lib::FormatDuration(limits_.max_run));
  }

  void Enter() {
    // Counts open blocks, template calls and parenthesised pipelines, which bounds the native
    // recursion: with a limit of 1000 the 1001st level fails. An exception skips the matching
    // Leave, which does not matter because the executor ends with the run.
    if (++depth_ > limits_.max_depth) Fail("exceeded maximum template depth (%d)", limits_.max_depth);
  }
  void Leave() { --depth_; }

  [[gnu::noinline]] void Write(std::string_view s) {
    // Checked before the append, so a text that does not fit never reaches out_.
    if (!account_->Fits(s.size())) FailLimit("exceeded maximum memory (%d bytes)", limits_.max_memory);
    out_.append(s);
    account_->output += s.size();
  }

  [[gnu::noinline]] void Print(const Value& v) {
    if (v.kind() == Value::Kind::kString) {
      Write(v.as_string());
      return;
    }
    // Values other than strings are turned into text here first, as Write needs the size up front.
    // Clearing the one buffer lets later prints reuse its storage.
    scratch_.clear();
    v.AppendText(scratch_);
    Write(scratch_);
  }

  // Walking ----------------------------------------------------------------

  Flow Walk(const Value& dot, const Node& n) {
    // Each visited node counts as a step, so a long walk meets the time check even if it prints
    // nothing.
    Tick();
    switch (n.kind) {
      case NodeKind::kList:
        for (const NodePtr& child : static_cast<const ListNode&>(n).nodes) {
          Flow f = Walk(dot, *child);
          // A break or continue skips the remaining siblings and is passed to the caller.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeKind::kText:
        Write(static_cast<const TextNode&>(n).text);
        return Flow::kNormal;
      case NodeKind::kAction: {
        const PipeNode& pipe = *static_cast<const ActionNode&>(n).pipe;
        Value v = EvalPipeline(dot, pipe, true);
        // An action that declares or assigns, such as {{$x := 1}}, has names in decl and prints
        // nothing; EvalPipeline has already stored the value.
        if (pipe.decl.empty()) Print(v);
        return Flow::kNormal;
      }
      case NodeKind::kIf:
      case NodeKind::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(n));
      case NodeKind::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(n));
      case NodeKind::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode&>(n));
        return Flow::kNormal;
      case NodeKind::kBreak:
        return Flow::kBreak;
      case NodeKind::kContinue:
        return Flow::kContinue;
      default:
        at_ = &n;
        Fail("unknown node");
    }
  }

  [[gnu::noinline]] Flow WalkIfOrWith(const Value& dot, const BranchNode& b) {
    at_ = &b;
    Enter();
    // Remembers the height of the variable stack. Names declared in the condition or the body are
    // cut off at the end, while an assignment to an outer variable stays, as SetVar writes in
    // place.
    const std::size_t mark = vars_.size();
    Value v = EvalPipeline(dot, *b.pipe, true);
    Flow f = Flow::kNormal;
    // Only with makes the tested value the dot of its body; the else branch sees the outer dot in
    // both forms.
    if (v.Truth()) f = Walk(b.kind == NodeKind::kWith ? v : dot, *b.list);
    else if (b.else_list) f = Walk(dot, *b.else_list);
    vars_.resize(mark);
    Leave();
    return f;
  }

  [[gnu::noinline]] Flow WalkRange(const Value& dot, const BranchNode& r) {
    at_ = &r;
    Enter();
    const std::size_t mark = vars_.size();
    // Evaluated without declaring, because the names stand for the index and element of each item
    // and not for the whole value.
    const Value v = EvalPipeline(dot, *r.pipe, false);
    const auto& decl = r.pipe->decl;
    // One slot per name is pushed once and overwritten for each item. The slots are reached by
    // index, since the body may push variables and move the vector's storage.
    for (const std::string& d : decl) vars_.emplace_back(d, Value());
    bool any = false;
    auto one = [&](const Value& index, const Value& elem) {
      at_ = &r;
      Tick();
      any = true;
      // A single name receives the element; with two, the first receives the index or key and the
      // second the element.
      if (decl.size() == 1) vars_[mark].second = elem;
      if (decl.size() == 2) {
        vars_[mark].second = index;
        vars_[mark + 1].second = elem;
      }
      const std::size_t inner = vars_.size();
      Flow f = Walk(elem, *r.list);
      // Variables declared in the body end with the item, so the next one starts from the same
      // stack.
      vars_.resize(inner);
      // A continue has already ended the body, so like a normal end it goes on to the next item;
      // only a break stops the loop.
      return f != Flow::kBreak;
    };
    switch (v.kind()) {
      case Value::Kind::kList:
        for (std::size_t i = 0, n = v.Len(); i < n; ++i)
          if (!one(Value::Int(static_cast<std::int64_t>(i)), v.At(i))) break;
        break;
      case Value::Kind::kMap: {
        std::vector<std::pair<std::string_view, Value>> entries;
        // The callback returns nothing and so cannot stop Each. Collecting the entries first lets
        // a break leave the loop that follows.
        v.Each([&](std::string_view k, const Value& e) { entries.emplace_back(k, e); });
        for (const auto& [k, e] : entries)
          if (!one(Value::StringRef(k), e)) break;
        break;
      }
      case Value::Kind::kInt:
        if (decl.size() == 2) {
          at_ = &r;
          Fail("can't use %s to iterate over more than one variable", v.Text());
        }
        // A count of 3 gives 0, 1 and 2; zero or a negative count gives no item and leads to the
        // else branch.
        for (std::int64_t i = 0; i < v.as_int(); ++i)
          if (!one(Value::Int(i), Value::Int(i))) break;
        break;
      // A missing or nil value counts as an empty collection and is no error.
      case Value::Kind::kMissing:
      case Value::Kind::kNil:
        break;
      default:
        at_ = &r;
        Fail("range can't iterate over %s", v.Text());
    }
    // any is set before the body runs, so a loop left by a break in its first item does not run
    // the else branch.
    if (!any && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(mark);
    Leave();
    return Flow::kNormal;
  }

  [[gnu::noinline]] void WalkTemplate(const Value& dot, const TemplateNode& t) {
    at_ = &t;
    auto it = trees_.trees.find(t.name);
    if (it == trees_.trees.end()) Fail("no such template %q", t.name);
    // Evaluated while the caller's variables are still in place, so the argument may use them.
    // Without a pipeline the called tree gets a missing value as its dot.
    Value new_dot = t.pipe ? EvalPipeline(dot, *t.pipe, true) : Value();
    // Evaluating the argument moved at_; a depth error should name the template action.
    at_ = &t;
    Enter();
    // The called tree sees none of the caller's variables, only its own $. A moved-from vector has
    // no promised content, hence the clear before the first push.
    auto saved_vars = std::move(vars_);
    const std::string_view saved_name = exec_name_;
    vars_.clear();
    vars_.emplace_back("$", new_dot);
    exec_name_ = t.name;
    Walk(new_dot, *it->second);
    // Not reached after an exception, so a limit reported from Run still names the inner template.
    exec_name_ = saved_name;
    vars_ = std::move(saved_vars);
    Leave();
  }

  // Pipelines ----------------------------------------------------------------

  Value EvalPipeline(const Value& dot, const PipeNode& pipe, bool declare) {
    at_ = &pipe;
    Value v;
    bool have = false;
    for (const auto& cmd : pipe.cmds) {
      Value final = std::move(v);
      // The result of each command becomes the last argument of the next. The separate flag tells
      // a first command, which has no piped value, from a later one whose piped value is missing.
      v = EvalCommand(dot, *cmd, have ? &final : nullptr);
      have = true;
    }
    if (declare) {
      for (const std::string& name : pipe.decl) {
        // An assignment changes the nearest existing variable; a declaration pushes a new one,
        // which hides an older one of the same name.
        if (pipe.is_assign) SetVar(name, v);
        else vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  [[gnu::noinline]] Value EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
    // The command must have at least one operand. Fields, chains, variables and functions deal
    // with the arguments themselves; the other kinds are plain values and refuse them through
    // NotAFunction.
    const Node& first = *cmd.args[0];
    const Args args(cmd.args);
    switch (first.kind) {
      case NodeKind::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode&>(first), args, final);
      case NodeKind::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(first), args, final);
      case NodeKind::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode&>(first), cmd, args, final);
      case NodeKind::kVariable:
        return EvalVariable(dot, static_cast<const VariableNode&>(first), args, final);
      case NodeKind::kPipe: {
        NotAFunction(args, final);
        at_ = &first;
        Enter();
        Value v = EvalPipeline(dot, static_cast<const PipeNode&>(first), true);
        Leave();
        return v;
      }
      default:
        break;
    }
    at_ = &first;
    NotAFunction(args, final);
    switch (first.kind) {
      case NodeKind::kBool:
        return Value::Bool(static_cast<const BoolNode&>(first).value);
      case NodeKind::kDot:
        return dot;
      case NodeKind::kNil:
        Fail("nil is not a command");
      case NodeKind::kNumber:
        return Constant(static_cast<const NumberNode&>(first));
      case NodeKind::kString:
        return Value::StringRef(static_cast<const StringNode&>(first).text);
      default:
        Fail("can't evaluate command %q", NodeText(first));
    }
  }

  static Value Constant(const NumberNode& n) {
    if (n.is_int && !n.prefers_float) return Value::Int(n.int_value);
    return Value::Double(n.float_value);
  }

  // The arguments of a call: the command's operands after its first (the
  // function or field itself), and the piped value. An operand that calls a
  // function gets no command, so `args` is empty then.
  static std::size_t ArgCount(Args args, const Value* final) {
    // printf "%d" .N has three operands and nothing piped, which gives 2; .N | printf "%d" has two
    // operands and a piped value, again 2.
    return (args.empty() ? 0 : args.size() - 1) + (final != nullptr ? 1 : 0);
  }

  void NotAFunction(Args args, const Value* final) {
    // args is empty only for an operand inside a call, which has no piped value either, so args[0]
    // exists whenever this fails.
    if (args.size() > 1 || final != nullptr) Fail("can't give argument to non-function %s", NodeText(*args[0]));
  }

  [[gnu::noinline]] Value EvalFieldNode(const Value& dot, const FieldNode& f, Args args, const Value* final) {
    at_ = &f;
    // The dot is passed twice: as the receiver of the first field and as the context in which
    // arguments are evaluated.
    return EvalFieldChain(dot, dot, f.idents, args, final);
  }

  [[gnu::noinline]] Value EvalChain(const Value& dot, const ChainNode& c, Args args, const Value* final) {
    at_ = &c;
    if (c.node->kind == NodeKind::kNil) Fail("indirection through explicit nil in %s", NodeText(c));
    // EvalArg turns a missing value into nil, so a field of a missing parenthesised result fails,
    // whereas in .A.B a missing A carries through as missing.
    Value receiver = EvalArg(dot, Param::kAny, *c.node);
    at_ = &c;
    return EvalFieldChain(dot, receiver, c.fields, args, final);
  }

  [[gnu::noinline]] Value EvalVariable(const Value& dot, const VariableNode& v, Args args, const Value* final) {
    at_ = &v;
    // A copy, because evaluating arguments may declare variables and move the storage of vars_,
    // which would leave a reference dangling.
    Value value = Var(v.idents[0]);
    if (v.idents.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, std::span(v.idents).subspan(1), args, final);
  }

  [[gnu::noinline]] Value EvalFieldChain(const Value& dot, Value receiver, std::span<const std::string> idents, Args args,
                       const Value* final) {
    const Node* node = at_;
    // Only the last name may take arguments: in .A.B.Format "x" the names A and B are plain
    // lookups and Format gets the layout. The list of names must not be empty.
    for (std::size_t i = 0; i + 1 < idents.size(); ++i) receiver = EvalField(dot, idents[i], {}, nullptr, receiver);
    at_ = node;
    return EvalField(dot, idents.back(), args, final, receiver);
  }

  [[gnu::noinline]] Value EvalField(const Value& dot, const std::string& name, Args args, const Value* final, const Value& receiver) {
    const bool has_args = args.size() > 1 || final != nullptr;
    switch (receiver.kind()) {
      case Value::Kind::kMissing:
        // A field of a missing value is missing too, so a longer path does not fail after an
        // absent map key.
        return Value();
      case Value::Kind::kTime:
        // Format is the only name a time answers to; others leave the switch and fail at its end.
        if (name == "Format") return TimeFormat(dot, receiver.as_time(), args, final);
        break;
      case Value::Kind::kRecord: {
        Value m = receiver.Member(name);
        // A name the record lacks is an error, unlike an absent key of a map.
        if (m.is_missing()) break;
        if (has_args) Fail("%s is not a method but has arguments", name);
        return m;
      }
      case Value::Kind::kMap: {
        if (has_args) Fail("%s is not a method but has arguments", name);
        Value v = receiver.Get(name);
        if (v.is_missing() && missing_ == MissingKey::kZero) return receiver.ElementZero();
        return v;
      }
      case Value::Kind::kNil:
        if (receiver.record() != nullptr || receiver.is_time_ref())
          Fail("nil pointer evaluating %s.%s", receiver.TypeName(), name);
        Fail("nil pointer evaluating interface {}.%s", name);
      default:
        break;
    }
    Fail("can't evaluate field %s in type %s", name, receiver.TypeName());
  }

  [[gnu::noinline]] Value TimeFormat(const Value& dot, const lib::Time& t, Args args, const Value* final) {
    const std::size_t argc = ArgCount(args, final);
    if (argc != 1) Fail("wrong number of args for Format: want 1 got %d", argc);
    // One argument is certain here, so if no operand carries the layout, final is not null.
    const Value layout = args.size() > 1 ? EvalArg(dot, Param::kString, *args[1]) : CheckArg(Param::kString, *final);
    return Value::String(lib::FormatLayout(t, layout.as_string()));
  }

  // Functions ----------------------------------------------------------------

  const Function* Find(std::string_view name, bool* builtin) const {
    // The template's own functions come first and hide built-ins of the same name. A replaced
    // "and" or "or" then counts as an ordinary function, whose arguments are all evaluated.
    if (auto it = funcs_.find(name); it != funcs_.end()) {
      *builtin = false;
      return &it->second;
    }
    *builtin = true;
    auto it = Builtins().find(name);
    return it == Builtins().end() ? nullptr : &it->second;
  }

  Value EvalFunction(const Value& dot, const IdentifierNode& id, const Node& call, Args args, const Value* final) {
    at_ = &id;
    bool builtin = false;
    const Function* fn = Find(id.name, &builtin);
    if (fn == nullptr) Fail("%q is not a defined function", id.name);
    const std::size_t argc = ArgCount(args, final);
    const std::size_t want = fn->params.size();
    // With two parameters, the last repeating, want is 2 and a single argument is enough. Adding
    // to argc avoids subtracting from an unsigned want that could be 0.
    if (fn->variadic && argc + 1 < want)
      Fail("wrong number of args for %s: want at least %d got %d", id.name, want - 1, argc);
    if (!fn->variadic && argc != want) Fail("wrong number of args for %s: want %d got %d", id.name, want, argc);
    // Taken after the count is checked but before any argument is evaluated, since later operands
    // may have to stay untouched.
    if (builtin && (id.name == "and" || id.name == "or")) return AndOr(dot, id.name == "and", args, final);

    // Arguments past the last parameter are checked against that parameter's kind.
    auto param = [&](std::size_t i) { return i < want ? fn->params[i] : fn->params.back(); };
    std::vector<Value> argv;
    argv.reserve(argc);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(EvalArg(dot, param(i - 1), *args[i]));
    if (final != nullptr) {
      at_ = &call;
      // The piped value is the last argument, so its parameter index is argc - 1.
      argv.push_back(CheckArg(param(argc - 1), *final));
    }
    at_ = &id;  // where a limit that the call reaches is reported
    auto r = fn->call(argv);
    if (!r.ok()) {
      at_ = &call;
      Fail("error calling %s: %s", id.name, r.error().message());
    }
    return std::move(*r);
  }

  // and and or: the first operand that decides, else the last one.
  [[gnu::noinline]] Value AndOr(const Value& dot, bool is_and, Args args, const Value* final) {
    Value v;
    for (std::size_t i = 1; i < args.size(); ++i) {
      v = EvalArg(dot, Param::kAny, *args[i]);
      // For and, true false x stops at false, as false differs from is_and; for or, false true x
      // stops at true. In both cases x is not evaluated.
      if (v.Truth() != is_and) return v;
    }
    // A piped value was computed by the command before, so it is only checked here and takes the
    // last place.
    if (final != nullptr) v = CheckArg(Param::kAny, *final);
    return v;
  }

  Value EvalArg(const Value& dot, Param p, const Node& n) {
    at_ = &n;
    Value v;
    switch (n.kind) {
      case NodeKind::kNumber: {
        const auto& num = static_cast<const NumberNode&>(n);
        // An integer parameter takes the literal's integer value whenever there is one, even where
        // prefers_float would make Constant return a double.
        if (p == Param::kInt) {
          if (!num.is_int) Fail("expected integer; found %s", num.text);
          return Value::Int(num.int_value);
        }
        v = Constant(num);
        break;
      }
      case NodeKind::kNil:
        if (p != Param::kAny) Fail("cannot assign nil to %s", ParamName(p));
        return Value::Nil();
      case NodeKind::kField:
        v = EvalFieldNode(dot, static_cast<const FieldNode&>(n), {}, nullptr);
        break;
      case NodeKind::kVariable:
        v = EvalVariable(dot, static_cast<const VariableNode&>(n), {}, nullptr);
        break;
      case NodeKind::kChain:
        v = EvalChain(dot, static_cast<const ChainNode&>(n), {}, nullptr);
        break;
      case NodeKind::kPipe:
        Enter();
        v = EvalPipeline(dot, static_cast<const PipeNode&>(n), true);
        Leave();
        break;
      case NodeKind::kIdentifier: {
        const NodePtr* self = nullptr;
        // An identifier as an operand is a call without arguments.
        v = EvalFunction(dot, static_cast<const IdentifierNode&>(n), n, Args(self, std::size_t{0}), nullptr);
        break;
      }
      case NodeKind::kDot:
        v = dot;
        break;
      case NodeKind::kBool:
        v = Value::Bool(static_cast<const BoolNode&>(n).value);
        break;
      case NodeKind::kString:
        v = Value::StringRef(static_cast<const StringNode&>(n).text);
        break;
      default:
        Fail("can't handle %s as an argument", NodeText(n));
    }
    // Nested evaluation moved at_; a mismatch should be reported at the operand itself.
    at_ = &n;
    return CheckArg(p, v);
  }

  static std::string_view ParamName(Param p) {
    switch (p) {
      case Param::kString: return "string";
      case Param::kInt: return "int";
      case Param::kList: return "slice";
      case Param::kAny: break;
    }
    return "any";
  }

  [[gnu::noinline]] Value CheckArg(Param p, const Value& v) {
    // Functions that accept anything receive nil in place of a missing value.
    if (p == Param::kAny) return v.is_missing() ? Value::Nil() : v;
    const Value::Kind want = p == Param::kString ? Value::Kind::kString
                             : p == Param::kInt  ? Value::Kind::kInt
                                                 : Value::Kind::kList;
    if (v.is_missing()) Fail("invalid value; expected %s", ParamName(p));
    // Kinds must match exactly and nothing is converted: a double is refused for an integer
    // parameter even if it is a whole number.
    if (v.kind() != want) Fail("wrong type for value; expected %s; got %s", ParamName(p), v.TypeName());
    return v;
  }

  // Variables ----------------------------------------------------------------

  const Value& Var(std::string_view name) {
    // Searched from the newest entry, so an inner declaration hides an outer one. The returned
    // reference holds only until vars_ changes.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    Fail("undefined variable: %s", name);
  }

  void SetVar(std::string_view name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Fail("undefined variable: %s", name);
  }

  const std::string& parse_name_;
  std::string_view exec_name_;
  const TemplateTrees& trees_;
  const FuncMap& funcs_;
  const MissingKey missing_;
  const Limits& limits_;
  std::string& out_;
  const internal::RenderAccountPtr account_;
  std::string scratch_;
  // A stack whose first entry is $. The names are views of that literal or of strings in the
  // trees, both of which outlive the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  // The node that Fail reports. Evaluation moves it while descending, so methods set it again
  // before a check of their own.
  const Node* at_ = nullptr;
  int depth_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace

Template::Template(std::string name, FuncMap funcs, MissingKey missing, Limits limits)
    : name_(std::move(name)), funcs_(std::move(funcs)), missing_(missing), limits_(limits) {}

// Defined here because the header only declares TemplateTrees, and the unique_ptr needs the full
// type to delete it.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

lib::Status Template::Parse(std::string_view text) {
  // Built aside and installed only on success, so a failed parse leaves the earlier trees in use.
  auto trees = std::make_unique<TemplateTrees>();
  // A copy of its own, so the caller's buffer need not outlive the call.
  trees->text = std::string(text);
  ParseInput in;
  in.name = name_;
  in.text = trees->text;
  in.has_function = [this](std::string_view fn) { return funcs_.contains(fn) || IsBuiltin(fn); };
  in.max_depth = limits_.max_depth;
  if (auto st = ParseTrees(in, trees->trees); !st.ok()) return st;
  trees_ = std::move(trees);
  return {};
}

bool Template::Defines(std::string_view name) const { return trees_ && trees_->trees.contains(name); }

lib::Status Template::Execute(const Value& data, std::string& out) const {
  // The top-level tree is stored under the template's name. Without trees the iterator is a mere
  // placeholder; the test below stops at !trees_ before comparing it.
  auto root = trees_ ? trees_->trees.find(name_) : decltype(trees_->trees.end()){};
  if (!trees_ || root == trees_->trees.end())
    return lib::Error(lib::Sprintf("template: %s: %q is an incomplete or empty template", name_, name_));
  // out may already hold text. If it had 10 bytes and the run added 500, a limit cuts it back to
  // 10.
  const std::size_t start = out.size();
  try {
    Executor(name_, *trees_, funcs_, missing_, limits_, out).Run(*root->second, data);
  } catch (const ExecFailure& f) {
    if (f.limit) {
      out.resize(start);
      // Shrinking the size alone would keep the large buffer allocated.
      out.shrink_to_fit();
#ifdef __GLIBC__
      // The allocator keeps what a run up to its budget freed in the
      // arena of the thread it ran on; every worker thread would keep its
      // own tens of MiB after one such render.
      ::malloc_trim(0);
#endif
    }
    return lib::Error(f.message);
  }
  return {};
}

}  // namespace kestova::templateengine
