// The kept log's text without its colour codes, so that a message and its
// attributes can be matched as one line: "Global hotkey registered hotkey=A".
#pragma once

#include <string>

namespace kestova::desktop::testing {

inline std::string PlainLog(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != 'm') ++j;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace kestova::desktop::testing
