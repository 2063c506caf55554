// What both MRZ readers share: the line cleaning, the disconnection test and
// the MRZ log lines.
#include <string>
#include <string_view>
#include <vector>

#include "driver/devices/manager.h"
#include "driver/devices/readers.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

// Function-local, so that it exists whenever it is first asked for, whatever the order in which
// other files' statics are built.
const lib::Error& ErrDeviceNotConnected() {
  static const lib::Error kErr("device not connected");
  return kErr;
}

// Looks for the shared error value first, then for known phrases anywhere in the message. The
// phrase comparison is case-sensitive.
bool IsDisconnection(const lib::Error& err) {
  if (lib::Is(err, ErrDeviceNotConnected())) return true;
  const std::string& m = err.message();
  for (const char* text : {"device is not connected", "device not connected", "handle is invalid", "incorrect function"}) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Lower-case letters are dropped, not converted, and so are tabs and control bytes: "aP<12\t "
// gives "P<12". Inner spaces stay but outer ones go, because swipeDocumentComplete compares exact
// line lengths. The result may be empty.
std::string cleanMRZLine(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (char c : raw) {
    if (c == ' ' || c == '*' || c == '<' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) kept.push_back(c);
  }
  return std::string(lib::TrimSpace(kept));
}

namespace {

std::string escapeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void logMRZFragmentLine(const std::string& prefix, const std::string& line) {
  const std::string_view trimmed = lib::TrimSpace(line);
  if (trimmed.empty()) return;
  logging::Logger* log = Log();
  if (log == nullptr) return;
  // The count is taken before escaping: A, tab, B is logged as 3 characters although the data
  // field shows four.
  log->Debug(prefix + ": MRZ fragment", "chars", static_cast<std::int64_t>(trimmed.size()), "data",
             escapeLineBreaks(trimmed));
}

// Blank lines are left out before counting, so {"A", "", "B"} is logged as 2 lines numbered 1 and
// 2. With nothing left, the start and end lines are omitted too.
void logMRZDocumentLines(const std::string& prefix, const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    std::string_view t = lib::TrimSpace(l);
    if (!t.empty()) kept.emplace_back(t);
  }
  logging::Logger* log = Log();
  if (kept.empty() || log == nullptr) return;
  log->Debug(prefix + ": === Complete MRZ Document ===", "lines", static_cast<std::int64_t>(kept.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    log->Debug(prefix + ": Line", "number", static_cast<std::int64_t>(i + 1), "chars",
               static_cast<std::int64_t>(kept[i].size()), "content", kept[i]);
  }
  log->Debug(prefix + ": === End of MRZ Document ===");
}

}  // namespace kestova::driver::devices
