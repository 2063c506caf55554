// Template text to trees: the top-level tree under the template's own name
// and one per {{define}} or {{block}}.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/catalogues/templateengine/tree.h"

namespace kestova::templateengine {

using TreeSet = std::map<std::string, std::unique_ptr<ListNode>, std::less<>>;

struct ParseInput {
  std::string_view name;  // the template's name, for the top-level tree and messages
  std::string_view text;  // must outlive the trees
  std::function<bool(std::string_view)> has_function;
  int max_depth = 1000;  // parentheses and blocks open at once
};

// Fills `trees`; errors read "template: NAME:LINE: message".
lib::Status ParseTrees(const ParseInput& in, TreeSet& trees);

}  // namespace kestova::templateengine
