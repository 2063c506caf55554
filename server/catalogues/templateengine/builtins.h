// The engine's own functions. `and` and `or` are listed without a body: the
// executor runs them itself, since they evaluate their operands lazily.
#pragma once

#include <span>
#include <string>

#include "server/catalogues/templateengine/template.h"

namespace kestova::templateengine {

const FuncMap& Builtins();

// The operands' printed forms, a blank between two operands when neither
// is a text.
std::string Sprint(std::span<const Value> args);

}  // namespace kestova::templateengine
