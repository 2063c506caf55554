// parseMRZ over any bytes: the input's lines (split at LF, at most four,
// the fourth keeps the rest) as a reader sends them, read against a year
// from 1950 to 2205 taken from the first byte; the first byte's lowest bit
// also switches the group's name formatting on. Every input gives a
// document or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "server/core/platform/config/group.h"
#include "server/transactions/mrz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  if (size == 0) return 0;
  const std::uint8_t head = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> lines;
  while (lines.size() < 3) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  lines.emplace_back(rest);

  server::tConfigGroup group;
  group.datasourceMrz.heuristicNameFormatting = (head & 1) != 0;
  server::MRZParseOptions opts;
  opts.current_year = 1950 + head;
  opts.group = &group;
  // A formatter that keeps the name's length, as the real ones do.
  opts.format_name = [](std::string_view name, std::string_view) { return std::string(name); };

  document::Document doc;
  (void)server::parseMRZ(doc, lines, opts);
  for (const std::string& line : lines) {
    if (line.size() >= 6) (void)server::parseMRZDate(std::string_view(line).substr(0, 6), (head & 2) != 0, opts.current_year);
  }
  return 0;
}
