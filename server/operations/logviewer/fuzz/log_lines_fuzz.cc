// Log lines of any content: parsing never fails, keeps the type, gives a
// lower-case level and a source only when the line has one before a colon,
// and the statistics count every entry once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/time.h"
#include "lib/unicode_case.h"
#include "server/operations/logviewer/logviewer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lv = kestova::server::logviewer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kestova::lib::Time now = kestova::lib::Time::FromUnix(1748846400, 0);
  std::vector<lv::LogFileEntry> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    lv::LogFileEntry e = lv::parseLogLine(line, "grpc", now);
    if (e.Type != "grpc") std::abort();
    if (kestova::lib::ToLowerUnicode(e.Level) != e.Level) std::abort();
    if (!e.Source.empty() && line.find(':') == std::string_view::npos) std::abort();
    if (e.Message.size() > line.size()) std::abort();
    entries.push_back(std::move(e));
    start = nl + 1;
  }
  const lv::LogStats stats = lv::calculateLogStats(entries);
  std::int64_t counted = 0;
  for (const auto& [level, n] : stats.Levels) counted += n;
  if (counted != stats.TotalEntries || stats.TotalEntries != static_cast<std::int64_t>(entries.size())) std::abort();
  return 0;
}
