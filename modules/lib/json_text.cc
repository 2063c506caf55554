/*
 * Renders a JSON value as plain text in one recursive walk that appends to a single string. Texts
 * go out without quotes or escapes, so the result is for reading and cannot be parsed back
 * reliably.
 */
#include "lib/json_text.h"

#include <algorithm>
#include <vector>

#include "lib/text.h"

namespace kestova::json {

namespace {

void AppendTextForm(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "<nil>";
      return;
    case Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::kNumber:
      // Integer literals go through their double as well, so 1500000 prints as 1.5e+06.
      lib::AppendDouble(out, v.as_double());
      return;
    case Value::Type::kString:
      out += v.as_string();
      return;
    case Value::Type::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        AppendTextForm(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::kObject: {
      // Sorting pointers leaves the const value untouched and copies no subtrees.
      std::vector<const Value::Member*> members;
      members.reserve(v.as_object().size());
      for (const Value::Member& m : v.as_object()) members.push_back(&m);
      // The sort must be stable: equal names stay in document order, so skipping all but the last
      // of a run turns {"k":1,"k":2} into map[k:2].
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // A repeated name: its last member counts, as in Value::Find.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        if (!first) out += ' ';
        first = false;
        out += members[i]->first;
        out += ':';
        AppendTextForm(out, members[i]->second);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string TextForm(const Value& v) {
  std::string out;
  AppendTextForm(out, v);
  return out;
}

}  // namespace kestova::json
