#include "desktop/split_quoted.h"

namespace kestova::desktop {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// A token is a quoted run ("..." without a quote inside) where one closes,
// else a bare run of non-blanks, quotes included: the first alternative that
// matches at a place wins, even when the second would be longer.
std::vector<std::string> SplitQuoted(std::string_view command, std::FILE* diag) {
  if (diag != nullptr) std::fprintf(diag, "[DEBUG] SplitQuoted: START, inputLength=%zu\n", command.size());
  if (diag != nullptr) std::fprintf(diag, "[DEBUG] SplitQuoted: regex pattern compiled\n");
  std::vector<std::string_view> raw;
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (i < n) {
    if (IsBlank(command[i])) {
      ++i;
      continue;
    }
    if (command[i] == '"') {
      const std::size_t close = command.find('"', i + 1);
      if (close != std::string_view::npos) {
        raw.push_back(command.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    std::size_t end = i;
    while (end < n && !IsBlank(command[end])) ++end;
    raw.push_back(command.substr(i, end - i));
    i = end;
  }
  if (diag != nullptr) std::fprintf(diag, "[DEBUG] SplitQuoted: found %zu raw matches\n", raw.size());
  std::vector<std::string> tokens;
  tokens.reserve(raw.size());
  std::size_t quoted = 0;
  for (std::string_view t : raw) {
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
      tokens.emplace_back(t.substr(1, t.size() - 2));
      ++quoted;
    } else {
      tokens.emplace_back(t);
    }
  }
  if (diag != nullptr) {
    std::fprintf(diag, "[DEBUG] SplitQuoted: EXIT, totalTokens=%zu, quotedTokens=%zu\n", tokens.size(), quoted);
  }
  return tokens;
}

}  // namespace kestova::desktop
