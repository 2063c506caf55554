// Per-code-point Unicode case rules for host names: upper-casing with the
// simple mappings and comparison under simple case folding. Invalid UTF-8
// bytes count as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kestova::server::devicelink_internal {

std::string ToUpperUnicode(std::string_view s);
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace kestova::server::devicelink_internal
