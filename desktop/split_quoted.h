// The splitter of the post-write command line: tokens separated by blanks
// (space, tab, line feed, form feed, carriage return), where a double-quoted
// run may hold blanks and loses its quotes.
//
//   SplitQuoted("\"/opt/my app/run\" a b")  // {"/opt/my app/run", "a", "b"}
//   SplitQuoted("\"ab\"cd")                 // {"ab", "cd"}
//   SplitQuoted("\"abc def")                // {"\"abc", "def"}
//   SplitQuoted("\"\"")                     // {""}
//
// Each call writes four "[DEBUG] SplitQuoted: ..." lines to `diag` (the
// process's standard error unless told otherwise; null writes none).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::desktop {

std::vector<std::string> SplitQuoted(std::string_view command, std::FILE* diag = stderr);

}  // namespace kestova::desktop
