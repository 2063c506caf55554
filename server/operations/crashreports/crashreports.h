// The crash reports of the reports folder (<data>/error-reports): the public
// upload of the workstation programs, the clean-up that holds the folder
// within an age and a count limit, and the administrator routes that list,
// download and delete the reports.
//
//   crashreports::Options o;
//   o.reportsDir = lib::JoinPath({srv.dataDir(), std::string(kCrashReportsDir)});
//   o.config = &srv.Config;                       // the retention, read at every pass
//   o.notify = [](const std::string& type) { NotifyHub(type); };
//   o.runInBackground = [workers](std::function<void()> task) { ... };
//   auto c = std::make_shared<crashreports::CrashReports>(std::move(o));
//   for (auto& [name, h] : c->Handlers()) handlers.Register(name, h);
//
// An upload is written under a temporary name without the ".zip" extension
// and renamed into place once complete (mode 0644), so the clean-up and the
// list never see half a report, and of two uploads of one name the one that
// completes last stays whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;

namespace crashreports {

// The most reports a clean-up pass leaves.
inline constexpr std::size_t kMaxReports = 50;
// The largest upload request body: 51 MiB.
inline constexpr std::int64_t kRequestLimit = 53477376;
// The largest report: 50 MiB.
inline constexpr std::int64_t kReportLimit = 52428800;
// The longest device id of an upload.
inline constexpr std::size_t kMaxDeviceIdLength = 128;

struct Options {
  std::string reportsDir;             // <data>/error-reports
  const tConfig* config = nullptr;    // the retention; none: 365 days
  const lib::Clock* clock = nullptr;  // none: the system clock
  logging::Logger* logger = nullptr;  // none: nothing is logged
  // Posts an administrator notification ("badge_refresh") without waiting.
  std::function<void(const std::string& type)> notify;
  // Runs the clean-up pass that follows an accepted upload, after the
  // reply; none: the pass runs before the reply.
  std::function<void(std::function<void()> task)> runInBackground;
};

// One clean-up pass over `dir`: deletes the ".zip" files modified before
// now − `retention`, then the oldest beyond 50. A missing folder is no
// error; single files that cannot be read or deleted are logged and
// skipped. Error: "failed to read reports directory: %w".
lib::Status cleanupOldCrashReports(const std::string& dir, lib::Duration retention, const lib::Clock& clock,
                                   logging::Logger* logger);

// The device id and the time stamp of a report's name. The time stamp is
// the first "YYYY-MM-DD_HH-MM-SS" that follows the device id, with
// everything after it, so a device id may hold "_"
// ("crash-report_WS_01_2025-03-01_14-05-09.zip" gives "WS_01" and
// "2025-03-01_14-05-09"); without such a time the device id is the text
// between the first and the second "_" and the time stamp the rest. Fewer
// than two "_": "unknown" and "".
std::pair<std::string, std::string> parseCrashReportFilename(std::string_view name);

// "SERVER" for "Server", "DESKTOP_DRIVER" for an id holding "driver" in any
// letter case, else "DESKTOP".
std::string_view AppTypeOf(std::string_view device_id);

// The name check of the download and the delete: at least four characters,
// ends with ".zip", holds none of "..", "/" and "\".
bool IsValidReportName(std::string_view name);

// Why a device id of an upload is refused; "" when it is accepted.
std::string_view DeviceIdProblem(std::string_view device_id);

class CrashReports {
 public:
  explicit CrashReports(Options opts);

  // One clean-up pass over the reports folder with the retention of now.
  lib::Status CleanupOldCrashReports() const;

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiCrashReportPOST(Request& req, Response& res);
  void apiCrashReportsGET(Request& req, Response& res);
  void apiCrashReportDownloadGET(Request& req, Response& res);
  void apiCrashReportDELETE(Request& req, Response& res);
  void apiCrashReportsDeleteAllPOST(Request& req, Response& res);

 private:
  // The checked name of the download and the delete, or "" after the reply.
  std::string CheckedReportName(Request& req, Response& res) const;
  std::string Path(std::string_view name) const;
  lib::Duration Retention() const;
  const lib::Clock& clock() const;
  void Notify() const;

  Options o_;
};

}  // namespace crashreports
}  // namespace kestova::server
