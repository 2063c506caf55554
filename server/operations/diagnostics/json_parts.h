// Small writing helpers shared by the diagnostics routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace kestova::server::diagnostics {

inline void KeyString(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

inline void KeyInt(json::Writer& w, std::string_view key, std::int64_t value) {
  w.Key(key);
  w.Int(value);
}

// Adds `key` with the JSON text `value` as the last member of the JSON
// object text `object` (which ends with its closing brace).
inline void AppendMember(std::string& object, std::string_view key, std::string_view value) {
  object.pop_back();
  if (object.size() > 1) object += ',';
  json::AppendString(object, key);
  object += ':';
  object += value;
  object += '}';
}

}  // namespace kestova::server::diagnostics
