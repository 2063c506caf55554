// The name rules of crash reports over any text: the split of a report's
// name gives two pieces of it in order, an accepted name never leaves the
// reports folder, and an accepted device id makes a name the split gives
// back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/operations/crashreports/crashreports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cr = kestova::server::crashreports;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto [device, stamp] = cr::parseCrashReportFilename(text);
  if (device != "unknown" || !stamp.empty()) {
    const std::size_t at = text.find(device);
    if (at == std::string_view::npos || text.find(stamp, at + device.size()) == std::string_view::npos) std::abort();
  }
  const std::string_view app = cr::AppTypeOf(device);
  if (app != "SERVER" && app != "DESKTOP_DRIVER" && app != "DESKTOP") std::abort();

  if (cr::IsValidReportName(text) &&
      (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos || text.size() < 4)) {
    std::abort();
  }

  if (cr::DeviceIdProblem(text).empty()) {
    const std::string name = "crash-report_" + std::string(text) + "_2025-03-01_14-05-09.zip";
    if (!cr::IsValidReportName(name)) std::abort();
    const auto [id, time] = cr::parseCrashReportFilename(name);
    // A device id that holds a time of its own is split at that time.
    if (time.size() < 19 || time.substr(time.size() - 19) != "2025-03-01_14-05-09") std::abort();
    if (id.empty()) std::abort();
  }
  return 0;
}
