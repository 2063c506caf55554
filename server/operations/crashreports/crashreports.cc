/*
 * Takes in crash reports from devices, keeps them as ZIP files in one folder and lets an
 * administrator list, download and delete them. There is no index: the device and time are read
 * back from the file name, the size and age from the file itself, so the naming in the upload and
 * parseCrashReportFilename have to agree. An upload is checked, written under a temporary state,
 * committed and then followed by a clean-up pass by age and number. The routes that take a file
 * name share CheckedReportName, which must accept the name before the file is touched.
 */
#include "server/operations/crashreports/crashreports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/web_pages.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/platform/config/config.h"

namespace kestova::server::crashreports {

namespace {

// DeviceIdProblem returns one of these three texts, and the upload compares the result with them
// to choose its log line, so they must stay different from each other.
constexpr std::string_view kDeviceIdRequired = "deviceId is required";
constexpr std::string_view kDeviceIdInvalid =
    "deviceId contains invalid characters (only A-Z, a-z, 0-9, -, _ are allowed)";
constexpr std::string_view kDeviceIdTooLong = "deviceId is too long (max 128 characters)";
constexpr std::string_view kTooLarge = "file too large (max 50MB)";
constexpr std::string_view kSaveFailed = "failed to save report";
constexpr std::string_view kListFailed = "Failed to read crash reports directory";
// Applies only when there is no configuration to ask.
constexpr lib::Duration kDefaultRetention = std::chrono::hours(365 * 24);
// The numbers are the layout's placeholders for year, month, day, hour, minute and second. StampAt
// has to recognise what this layout writes.
constexpr std::string_view kStampLayout = "2006-01-02_15-04-05";
// Fourteen digits and five separators.
constexpr std::size_t kStampLength = 19;  // YYYY-MM-DD_HH-MM-SS

// One listed report.
struct CrashReportListEntry {
  std::string Filename;
  std::string DeviceId;
  // Taken from the file name as text, and empty when the name does not have the expected parts.
  std::string Timestamp;
  std::int64_t Size = 0;
  // RFC 3339 text, which also serves as the sort key of the list.
  std::string ModTime;
  std::string AppType;
  static const lib::RecordInfo& Describe() {
    using Self = CrashReportListEntry;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("CrashReportListEntry")
        .KESTOVA_FIELD(Filename, "filename", kAlways)
        .KESTOVA_FIELD(DeviceId, "deviceId", kAlways)
        .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
        .KESTOVA_FIELD(Size, "size", kAlways)
        .KESTOVA_FIELD(ModTime, "modTime", kAlways)
        .KESTOVA_FIELD(AppType, "appType", kAlways)
        .Build();
    return info;
  }
};

// All members are written even when empty, so a list without reports still carries its count of 0.
struct apiCrashReportsResponsePayload {
  std::string Status;
  std::vector<CrashReportListEntry> Reports;
  std::int64_t Count = 0;
  static const lib::RecordInfo& Describe() {
    using Self = apiCrashReportsResponsePayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCrashReportsResponsePayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Reports, "reports", kAlways)
        .KESTOVA_FIELD(Count, "count", kAlways)
        .Build();
    return info;
  }
};

// {"status":"success","message":..,"deleted":N} of the delete-all.
struct apiCrashReportsDeletedPayload {
  std::string Status;
  std::string Message;
  std::int64_t Deleted = 0;
  static const lib::RecordInfo& Describe() {
    using Self = apiCrashReportsDeletedPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCrashReportsDeletedPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Message, "message", kAlways)
        .KESTOVA_FIELD(Deleted, "deleted", kAlways)
        .Build();
    return info;
  }
};

// {"status":"success","message":..,"filename":..,"size":N} of an upload.
struct apiCrashReportReceivedPayload {
  std::string Status;
  std::string Message;
  std::string Filename;
  std::int64_t Size = 0;
  static const lib::RecordInfo& Describe() {
    using Self = apiCrashReportReceivedPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCrashReportReceivedPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Message, "message", kAlways)
        .KESTOVA_FIELD(Filename, "filename", kAlways)
        .KESTOVA_FIELD(Size, "size", kAlways)
        .Build();
    return info;
  }
};

// The list, download and delete routes answer errors in this form, with a status of "error"; the
// upload uses respondErrorObject instead.
void ReplyError(Response& res, int status, std::string_view text) {
  respondJSON(res, status, APIResponse{.Status = "error", .Error = std::string(text)});
}

lib::Time ModTime(const struct stat& st) {
  // Local time decides the offset shown in the list. Comparing ages does not depend on it.
  return lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
}

// The extension is the text from the last ".", compared exactly.
bool HasZipExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.zip" passes, while "a.ZIP" and "a.zip.tmp" do not.
  return dot != std::string_view::npos && name.substr(dot) == ".zip";
}

// The names of the entries of `dir` that are no folders and end in ".zip"
// (links not followed). A missing folder wraps ErrNotExist().
lib::Result<std::vector<std::string>> ReportNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so that an entry whose type cannot be read does not end the loop.
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    if (HasZipExtension(name)) names.push_back(name);
  }
  // A failure in the middle of the listing also ends here, so callers get all the names or an
  // error, never a part of them.
  if (ec) return lib::SysError("open", dir, ec.value());
  return names;
}

// Does not check the length: the caller must make sure that `at + n` lies within `s`, as StampAt
// does before its calls.
bool IsDigits(std::string_view s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYY-MM-DD_HH-MM-SS" at `at`.
bool StampAt(std::string_view s, std::size_t at) {
  if (at + kStampLength > s.size()) return false;
  const std::string_view t = s.substr(at, kStampLength);
  // Only the shape is checked, not the calendar, so "2025-99-99_99-99-99" also passes.
  return IsDigits(t, 0, 4) && t[4] == '-' && IsDigits(t, 5, 2) && t[7] == '-' && IsDigits(t, 8, 2) && t[10] == '_' &&
         IsDigits(t, 11, 2) && t[13] == '-' && IsDigits(t, 14, 2) && t[16] == '-' && IsDigits(t, 17, 2);
}

}  // namespace

// Clean-up -----------------------------------------------------------------------

lib::Status cleanupOldCrashReports(const std::string& dir, lib::Duration retention, const lib::Clock& clock,
                                   logging::Logger* logger) {
  if (logger != nullptr) logger->Debug("cleanupOldCrashReports: Starting cleanup");
  // Two passes follow: first every report older than the retention goes, then the oldest of the
  // rest until the number is within kMaxReports.
  auto names = ReportNames(dir);
  if (!names.ok()) {
    // Before the first upload the folder may not exist, and then there is nothing to clean up.
    if (lib::Is(names.error(), lib::ErrNotExist())) return {};
    return lib::Errorf("failed to read reports directory: %w", names.error());
  }
  struct Report {
    std::string path, name;
    lib::Time modTime;
  };
  std::vector<Report> reports;
  for (const std::string& name : *names) {
    const std::string path = lib::JoinPath({dir, name});
    struct stat st {};
    // lstat gives the age of a link itself, not of its target. An entry without details is
    // skipped: it is neither deleted nor counted towards the limit.
    if (::lstat(path.c_str(), &st) != 0) {
      if (logger != nullptr) {
        logger->Warnf("cleanupOldCrashReports: Failed to get info for %s: %v", name, lib::SysError("lstat", path, errno));
      }
      continue;
    }
    reports.push_back({path, name, ModTime(st)});
  }
  if (reports.empty()) {
    if (logger != nullptr) logger->Debug("cleanupOldCrashReports: No crash reports found");
    return {};
  }
  if (logger != nullptr) logger->Debugf("cleanupOldCrashReports: Found %d crash reports", reports.size());

  const lib::Time now = clock.Now();
  // One reading of the clock serves the whole pass, so all reports are measured against the same
  // moment.
  const lib::Time cutoff = now.Add(-retention);
  int deleted = 0;
  std::vector<Report> kept;
  for (Report& r : reports) {
    // A report exactly as old as the retention is still kept.
    if (!(r.modTime < cutoff)) {
      kept.push_back(std::move(r));
      continue;
    }
    if (::unlink(r.path.c_str()) != 0) {
      if (logger != nullptr) {
        logger->Warnf("cleanupOldCrashReports: Failed to delete old report %s: %v", r.name,
                      lib::SysError("remove", r.path, errno));
      }
      // The file is still there, so it goes on to the count limit, where its age puts it among the
      // first to be tried again.
      kept.push_back(std::move(r));
      continue;
    }
    if (logger != nullptr) logger->Infof("cleanupOldCrashReports: Deleted old report %s (age: %v)", r.name, now.Sub(r.modTime));
    ++deleted;
  }

  std::size_t remaining = kept.size();
  if (kept.size() > kMaxReports) {
    // Oldest first, so the excess lies at the front of the list.
    std::sort(kept.begin(), kept.end(), [](const Report& a, const Report& b) { return a.modTime < b.modTime; });
    // The loop removes files but leaves `kept` itself alone, so its bound stays the same. With two
    // reports too many it visits indexes 0 and 1.
    for (std::size_t i = 0; i < kept.size() - kMaxReports; ++i) {
      if (::unlink(kept[i].path.c_str()) != 0) {
        if (logger != nullptr) {
          logger->Warnf("cleanupOldCrashReports: Failed to delete excess report %s: %v", kept[i].name,
                        lib::SysError("remove", kept[i].path, errno));
        }
        continue;
      }
      if (logger != nullptr) {
        logger->Infof("cleanupOldCrashReports: Deleted excess report %s (count limit exceeded)", kept[i].name);
      }
      ++deleted;
    }
    remaining = kMaxReports;
  }

  if (logger == nullptr) return {};
  if (deleted == 0) {
    logger->Debug("cleanupOldCrashReports: No cleanup needed");
  } else {
    logger->Infof("cleanupOldCrashReports: Cleanup complete, deleted %d reports, %d remaining", deleted, remaining);
  }
  return {};
}

// Names ---------------------------------------------------------------------------

std::pair<std::string, std::string> parseCrashReportFilename(std::string_view name) {
  // The extension goes first so that it does not end up in the time stamp.
  if (name.size() > 3 && lib::EndsWith(name, ".zip")) name.remove_suffix(4);
  const std::size_t first = name.find('_');
  // A name needs two underscores, one before the device and one behind it; "report.zip" gives
  // "unknown" and an empty stamp.
  if (first == std::string_view::npos || name.find('_', first + 1) == std::string_view::npos) return {"unknown", ""};
  const std::string_view rest = name.substr(first + 1);
  // The first time stamp behind a device id of at least one character.
  for (std::size_t at = rest.find('_'); at != std::string_view::npos; at = rest.find('_', at + 1)) {
    // A device id may hold underscores itself, so the cut is made where a stamp follows. In
    // "crash-report_WS_1_2025-06-01_10-00-00.zip" the rest begins "WS_1_"; behind the underscore
    // at 2 comes "1_2025", no stamp, and behind the one at 4 the stamp starts, giving "WS_1". An
    // underscore at 0 would mean an empty device and is passed over.
    if (at > 0 && StampAt(rest, at + 1)) return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
  }
  // Without a stamp the first underscore divides: "crash-report_WS1_old.zip" gives "WS1" and
  // "old". It is sure to be found, as the name was seen to have two.
  const std::size_t second = rest.find('_');
  return {std::string(rest.substr(0, second)), std::string(rest.substr(second + 1))};
}

// "Server" must match exactly, while "driver" may stand anywhere in any letter case: "WS1-Driver"
// is a DESKTOP_DRIVER, but "server" is a DESKTOP.
std::string_view AppTypeOf(std::string_view device_id) {
  if (device_id == "Server") return "SERVER";
  if (lib::AsciiLower(device_id).find("driver") != std::string::npos) return "DESKTOP_DRIVER";
  return "DESKTOP";
}

bool IsValidReportName(std::string_view name) {
  // The name is joined to the reports folder, so a separator or ".." could lead out of it. The
  // test for ".." is a plain search, which also refuses "a..b.zip".
  return name.size() >= 4 && lib::EndsWith(name, ".zip") && name.find("..") == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// An empty result means the id is fine. Characters are checked before length, so a long id with a
// space is reported as invalid and not as too long.
std::string_view DeviceIdProblem(std::string_view device_id) {
  if (device_id.empty()) return kDeviceIdRequired;
  for (char c : device_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return kDeviceIdInvalid;
  }
  // Only ASCII has got this far, so the number of bytes is the number of characters.
  if (device_id.size() > kMaxDeviceIdLength) return kDeviceIdTooLong;
  return "";
}

// Routes --------------------------------------------------------------------------

CrashReports::CrashReports(Options opts) : o_(std::move(opts)) {}

// Only joins. Names that come from a request have to pass IsValidReportName first.
std::string CrashReports::Path(std::string_view name) const { return lib::JoinPath({o_.reportsDir, std::string(name)}); }

lib::Duration CrashReports::Retention() const {
  return o_.config != nullptr ? o_.config->GetCrashReportRetention() : kDefaultRetention;
}

const lib::Clock& CrashReports::clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }

// The delete routes call this once files are gone, so that open pages can ask for their badges
// again.
void CrashReports::Notify() const {
  if (o_.notify) o_.notify("badge_refresh");
}

lib::Status CrashReports::CleanupOldCrashReports() const {
  return cleanupOldCrashReports(o_.reportsDir, Retention(), clock(), o_.logger);
}

std::vector<std::pair<std::string, HandlerFunc>> CrashReports::Handlers() {
  // Turns a member function into a handler. The handlers hold `this`, so the object must live as
  // long as they are registered.
  auto bind = [this](void (CrashReports::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {{"apiCrashReportPOST", bind(&CrashReports::apiCrashReportPOST)},
          {"apiCrashReportsGET", bind(&CrashReports::apiCrashReportsGET)},
          {"apiCrashReportDownloadGET", bind(&CrashReports::apiCrashReportDownloadGET)},
          {"apiCrashReportDELETE", bind(&CrashReports::apiCrashReportDELETE)},
          {"apiCrashReportsDeleteAllPOST", bind(&CrashReports::apiCrashReportsDeleteAllPOST)}};
}

void CrashReports::apiCrashReportPOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  // The client gets only the short text; the details with the device and sizes go to the log.
  auto refuse = [&](int status, std::string_view text, const std::string& line) {
    if (log != nullptr) log->Error("API-CrashReport: " + line);
    respondErrorObject(res, status, text);
  };
  // Has to be set before the form is first asked for, since reading the form reads the body.
  req.SetBodyLimit(kRequestLimit);

  // 1. The device id: the query's, else the form's.
  std::string device = req.Query("deviceId").value_or("");
  if (device.empty()) {
    auto form = req.MultipartFormData();
    // A form that cannot be read is not reported here. The device stays empty, and the request
    // ends below with "deviceId is required".
    if (form.ok()) {
      if (const std::string* value = (*form)->Value("deviceId")) device = *value;
    }
  }
  // The id becomes part of a file name, so nothing is written before it has passed.
  if (const std::string_view problem = DeviceIdProblem(device); !problem.empty()) {
    std::string line = "deviceId not provided";
    if (problem == kDeviceIdInvalid) line = lib::Sprintf("Invalid deviceId format: %s", device);
    if (problem == kDeviceIdTooLong) line = lib::Sprintf("deviceId too long: %d characters", device.size());
    return refuse(400, problem, line);
  }
  if (log != nullptr) log->Debugf("API-CrashReport: Processing upload from device: %s", device);

  // 2. The part "report", within the body's bound.
  auto form = req.MultipartFormData();
  const FormFile* file = form.ok() ? (*form)->File("report") : nullptr;
  if (file == nullptr) {
    // A form that was read but has no part "report" has no error of its own, so one is made for
    // the log line.
    const lib::Error err = form.ok() ? lib::Error("http: no such file") : form.error();
    // The body limit is recognised by the text of the error. It gives 413, while a part over
    // kReportLimit in a body that still fits gives 400 below.
    if (err.message().find("request body too large") != std::string::npos) {
      return refuse(413, kTooLarge, lib::Sprintf("Uploaded file too large from device %s: %v", device, err));
    }
    return refuse(400, "failed to read uploaded file",
                  lib::Sprintf("Failed to get uploaded file from device %s: %v", device, err));
  }
  if (log != nullptr) {
    log->Debugf("API-CrashReport: Received file %s from device %s, size: %d bytes", file->filename, device, file->size);
  }

  // 3. Its size.
  if (file->size > kReportLimit) {
    return refuse(400, kTooLarge,
                  lib::Sprintf("File too large from device %s: %d bytes (max %d)", device, file->size, kReportLimit));
  }
  if (file->size == 0) return refuse(400, "file is empty", lib::Sprintf("Empty file from device %s", device));

  // 4.-7. The file, complete under its name or not at all.
  if (auto st = MakeDirs(o_.reportsDir, 0755); !st.ok()) {
    return refuse(500, "failed to create reports directory", lib::Sprintf("Failed to create reports directory: %v", st));
  }
  // For device WS1 this gives a name such as "crash-report_WS1_2025-06-01_10-00-00.zip", the form
  // parseCrashReportFilename takes apart again.
  const std::string name = "crash-report_" + device + "_" + lib::FormatLayout(clock().Now().Local(), kStampLayout) + ".zip";
  const std::string path = Path(name);
  if (log != nullptr) log->Debugf("API-CrashReport: Saving to: %s", path);
  // Nothing appears under the final name until Commit, so each return before it leaves no
  // half-written report in the list.
  auto out = lib::AtomicFile::Create(path, 0644);
  if (!out.ok()) {
    return refuse(500, kSaveFailed, lib::Sprintf("Failed to create destination file %s: %v", path, out.error()));
  }
  const auto started = std::chrono::steady_clock::now();
  // One byte more than allowed may be copied, so that a file of exactly the limit can be told from
  // a longer one.
  auto copied = file->CopyTo([&out](std::string_view chunk) { return out->Write(chunk); }, kReportLimit + 1);
  if (!copied.ok()) {
    return refuse(500, kSaveFailed, lib::Sprintf("Failed to save file from device %s: %v", device, copied.error()));
  }
  // Counts what was really copied, independently of the size the part stated. This has to stand
  // before Commit.
  if (*copied > kReportLimit) {
    return refuse(400, kTooLarge,
                  lib::Sprintf("Upload exceeded maximum size from device %s: %d bytes (limit %d)", device, *copied,
                               kReportLimit));
  }
  if (auto st = out->Commit(); !st.ok()) {
    return refuse(500, kSaveFailed, lib::Sprintf("Failed to save file from device %s: %v", device, st));
  }
  if (log != nullptr) {
    const lib::Duration took = std::chrono::steady_clock::now() - started;
    log->Infof("API-CrashReport: Successfully received crash report from device %s, size: %d bytes, saved as: %s (took %v)",
               device, *copied, name, took);
  }

  // 8. The clean-up pass of this upload; the reply does not wait for it.
  auto pass = [dir = o_.reportsDir, retention = Retention(), clock = &clock(), log] {
    // A failed clean-up is only logged; the report is already stored and the upload still
    // succeeds.
    if (auto st = cleanupOldCrashReports(dir, retention, *clock, log); !st.ok() && log != nullptr) {
      log->Errorf("API-CrashReport: Cleanup failed: %v", st);
    }
  };
  if (o_.runInBackground) {
    o_.runInBackground(std::move(pass));
  } else {
    // Without a background runner the pass runs right here, before the reply is written.
    pass();
  }
  respondRecord(res, 200,
              apiCrashReportReceivedPayload{.Status = "success", .Message = "crash report received successfully",
                                            .Filename = name, .Size = *copied});
}

void CrashReports::apiCrashReportsGET(Request&, Response& res) {
  apiCrashReportsResponsePayload reply{.Status = "success"};
  auto names = ReportNames(o_.reportsDir);
  if (!names.ok()) {
    // No folder yet means no reports: the answer is an empty list with 200, not an error.
    if (lib::Is(names.error(), lib::ErrNotExist())) return respondRecord(res, 200, reply);
    if (o_.logger != nullptr) {
      o_.logger->Error("API-CrashReportsManagement: Failed to read reports directory", "error", names.error().message());
    }
    return ReplyError(res, 500, kListFailed);
  }
  for (const std::string& name : *names) {
    const std::string path = Path(name);
    struct stat st {};
    // A report can vanish between the listing and this call, for example through a clean-up pass,
    // so a failure costs one entry and not the whole list.
    if (::lstat(path.c_str(), &st) != 0) {
      if (o_.logger != nullptr) {
        o_.logger->Warn("API-CrashReportsManagement: Failed to get file info", "file", name, "error",
                        lib::SysError("lstat", path, errno).message());
      }
      continue;
    }
    auto [device, stamp] = parseCrashReportFilename(name);
    CrashReportListEntry entry{.Filename = name, .DeviceId = device, .Timestamp = stamp, .Size = st.st_size,
                               .ModTime = lib::FormatRFC3339(ModTime(st)), .AppType = std::string(AppTypeOf(device))};
    reply.Reports.push_back(std::move(entry));
  }
  // Newest first. The text runs from the year down to the seconds, so among times with the same
  // offset its order is the order in time.
  std::sort(reply.Reports.begin(), reply.Reports.end(),
            [](const CrashReportListEntry& a, const CrashReportListEntry& b) { return a.ModTime > b.ModTime; });
  // Counts the entries actually listed, without those skipped above.
  reply.Count = static_cast<std::int64_t>(reply.Reports.size());
  respondRecord(res, 200, reply);
}

// Returns "" after it has already sent the error reply, so a caller that gets "" must return
// without writing anything more.
std::string CrashReports::CheckedReportName(Request& req, Response& res) const {
  const std::string name = req.Param("filename");
  if (name.empty()) {
    ReplyError(res, 400, "Filename is required");
    return "";
  }
  if (!IsValidReportName(name)) {
    ReplyError(res, 400, "Invalid filename format");
    return "";
  }
  struct stat st {};
  // The name is checked before it is used for a path here. A folder called "x.zip" is answered
  // like a missing report, just as the list leaves it out.
  if (::lstat(Path(name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    ReplyError(res, 404, "Crash report not found");
    return "";
  }
  return name;
}

void CrashReports::apiCrashReportDownloadGET(Request& req, Response& res) {
  const std::string name = CheckedReportName(req, res);
  if (name.empty()) return;
  // The name ends in ".zip": the file goes out as "application/zip".
  const std::string shown = setAttachmentFilenameHeader(req, res, name, name);
  ServeFile(req, res, Path(name), shown);
  if (o_.logger != nullptr) o_.logger->Info("API-CrashReportsManagement: Crash report downloaded", "filename", name);
}

void CrashReports::apiCrashReportDELETE(Request& req, Response& res) {
  const std::string name = CheckedReportName(req, res);
  if (name.empty()) return;
  // If the file disappears after the check above, this fails too and the answer is 500 instead of
  // 404.
  if (::unlink(Path(name).c_str()) != 0) {
    if (o_.logger != nullptr) {
      o_.logger->Error("API-CrashReportsManagement: Failed to delete crash report", "filename", name, "error",
                       lib::SysError("remove", Path(name), errno).message());
    }
    return ReplyError(res, 500, "Failed to delete crash report");
  }
  if (o_.logger != nullptr) o_.logger->Info("API-CrashReportsManagement: Crash report deleted", "filename", name);
  Notify();
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = "Crash report deleted successfully"});
}

void CrashReports::apiCrashReportsDeleteAllPOST(Request&, Response& res) {
  auto names = ReportNames(o_.reportsDir);
  if (!names.ok()) {
    if (lib::Is(names.error(), lib::ErrNotExist())) {
      // Nothing changed, so no page is notified.
      return respondRecord(res, 200, apiCrashReportsDeletedPayload{.Status = "success", .Message = "No crash reports to delete"});
    }
    if (o_.logger != nullptr) {
      o_.logger->Error("API-CrashReportsManagement: Failed to read reports directory", "error", names.error().message());
    }
    return ReplyError(res, 500, kListFailed);
  }
  std::int64_t deleted = 0;
  for (const std::string& name : *names) {
    const std::string path = Path(name);
    // One file that cannot be removed does not stop the others.
    if (::unlink(path.c_str()) != 0) {
      if (o_.logger != nullptr) {
        o_.logger->Warn("API-CrashReportsManagement: Failed to delete crash report", "file", name, "error",
                        lib::SysError("remove", path, errno).message());
      }
      continue;
    }
    ++deleted;
  }
  if (o_.logger != nullptr) o_.logger->Info("API-CrashReportsManagement: All crash reports deleted", "deleted", deleted);
  Notify();
  // The reply is a success even if some files stayed; `deleted` holds the number really removed.
  respondRecord(res, 200, apiCrashReportsDeletedPayload{.Status = "success",
                                                      .Message = "All crash reports deleted successfully",
                                                      .Deleted = deleted});
}

}  // namespace kestova::server::crashreports
