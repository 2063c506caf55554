// Output templates: literal text with actions in {{ }}, parsed once and run
// over a value, a described record (lib::View) or a plain map.
//
//   templateengine::Template t("output", funcs, templateengine::MissingKey::kZero);
//   if (auto st = t.Parse(content); !st.ok()) return lib::Errorf("template syntax error: %w", st.error());
//   std::string out;
//   if (auto st = t.Execute(templateengine::Value::Of(txn), out); !st.ok()) ...
//
// Parse errors read "template: NAME:LINE: …", execution errors
// "template: NAME:LINE:COL: executing "NAME" at <…>: …". A name that is
// neither a built-in nor in the function map fails to parse. Parsing and
// execution are bounded (Limits): 1,000 open parentheses and blocks while
// parsing, 1,000 template calls and blocks open at once while executing,
// a memory budget of 64 MiB for the output and every value the run builds
// together, and 10 s of run time, both checked inside long function calls
// too (budget.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "server/catalogues/templateengine/value.h"

namespace kestova::templateengine {

// What a function parameter accepts; the engine refuses other values with
// an execution error before the function runs.
enum class Param : std::uint8_t { kAny, kString, kInt, kList };

struct Function {
  std::vector<Param> params;
  bool variadic = false;  // the last parameter repeats (zero or more times)
  std::function<lib::Result<Value>(std::span<const Value> args)> call;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

// What a missing map key yields: "<no value>" (kDefault), or the zero value
// of the map's elements (kZero: "" in a map of texts, null in a map of any
// values).
enum class MissingKey : std::uint8_t { kDefault, kZero };

struct Limits {
  int max_depth = 1000;
  // The output and the values a run builds, together.
  std::size_t max_memory = std::size_t{64} << 20;
  lib::Duration max_run = std::chrono::seconds(10);
  // The run time is measured on this clock; nullptr measures on the
  // process's monotonic clock.
  const lib::Clock* clock = nullptr;
};

struct TemplateTrees;

class Template {
 public:
  explicit Template(std::string name, FuncMap funcs = {}, MissingKey missing = MissingKey::kDefault,
                    Limits limits = {});
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& name() const { return name_; }
  // Parses the text (kept by the template) into the top-level tree and the
  // trees of {{define}} and {{block}}; replaces what an earlier call parsed.
  lib::Status Parse(std::string_view text);
  // Whether a tree of this name was parsed.
  bool Defines(std::string_view name) const;
  // Runs the top-level tree over `data`, appending to `out`; on an error
  // `out` holds what was written before it, except past a limit of memory
  // or time, when what the run appended is dropped and freed.
  lib::Status Execute(const Value& data, std::string& out) const;

 private:
  std::string name_;
  FuncMap funcs_;
  MissingKey missing_;
  Limits limits_;
  std::unique_ptr<TemplateTrees> trees_;
};

// The engine's own functions: and, or, not, len, index, slice, eq, ne, lt,
// le, gt, ge, print, printf, println, html, js and urlquery.
bool IsBuiltin(std::string_view name);

}  // namespace kestova::templateengine
