// Reading the transaction log in the engine's tests: each line is
// "<time> | <category> | <text>", and a text may hold " | " itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"

namespace kestova::server::testing_util {

struct LogLine {
  std::string category, text;
};

inline LogLine ParseLogLine(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  if (parts.size() < 3) return {};
  return {parts[1], lib::Join(std::vector<std::string>(parts.begin() + 2, parts.end()), " | ")};
}

// The texts of the lines of `category`, in order.
inline std::vector<std::string> LogTexts(const std::vector<std::string>& log, std::string_view category) {
  std::vector<std::string> out;
  for (const std::string& line : log)
    if (LogLine l = ParseLogLine(line); l.category == category) out.push_back(std::move(l.text));
  return out;
}

}  // namespace kestova::server::testing_util
