/*
 * Downloads a list's document, decodes it, swaps the list's records and stores the outcome on the
 * list. Manual calls and the two timed tasks all go through ImportFromURL, where a claim on the
 * uuid in running_ keeps a list from being imported twice at once. The timed tasks reach it
 * through checkAndImport, which asks DueReason about each eligible list. The stored list is read
 * again before an outcome is written, because a download can take long enough for it to change.
 */
#include "server/checks/manual/importer.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/lifecycle/task_group.h"

namespace kestova::server {

ManualStoplistImporter::~ManualStoplistImporter() = default;

}  // namespace kestova::server

namespace kestova::server::manual {

const lib::RecordInfo& ImportFormat::Describe() {
  using Self = ImportFormat;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ImportFormat")
                                          .KESTOVA_FIELD(Records, "records", kAlways)
                                          .KESTOVA_FIELD(Version, "version", kOmitEmpty)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kOmitEmpty)
                                          .Build();
  return info;
}

lib::Result<ImportFormat> ParseImportDocument(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v.ok()) return v.error();
  // A top-level null gets past this test as an object does; arrays, strings, numbers and booleans
  // are refused here.
  if (v->type() != json::Value::Type::kObject && v->type() != json::Value::Type::kNull) {
    return lib::Error("the import document is not a JSON object");
  }
  ImportFormat doc;
  if (auto st = lib::FromValue(*v, doc); !st.ok()) return st.error();
  return doc;
}

std::string RedactURL(std::string_view url) { return httpclient::RedactURL(url); }

namespace {

// A cause's text with the URL in its redacted form.
std::string Redacted(const lib::Error& err, const std::string& url) {
  std::string text = err.message();
  const std::string safe = RedactURL(url);
  if (safe == url) return text;
  // The search resumes behind the inserted text, so a redacted form that still contained the URL
  // could not make the loop run forever.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size())) {
    text.replace(at, url.size(), safe);
  }
  return text;
}

// Rounded to whole minutes, halves away from zero; seconds past the range
// of a duration give its largest value.
lib::Duration MinutesOf(std::int64_t seconds) {
  // Dividing by 1000000000 takes the duration to count nanoseconds, which puts the limit at
  // 9223372036 seconds for a 64-bit count.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<lib::Duration::rep>::max() / 1000000000;
  if (seconds >= kMaxSeconds) {
    return std::chrono::duration_cast<std::chrono::minutes>(lib::Duration::max());
  }
  // 89 seconds give (89 + 30) / 60 = 1 minute and 90 give 2; the negative branch mirrors this, so
  // -90 gives -2.
  const std::int64_t minutes = seconds >= 0 ? (seconds + 30) / 60 : -((-seconds + 30) / 60);
  return std::chrono::minutes(minutes);
}

lib::Result<lib::Time> ModifiedAt(const std::string& path, bool& missing) {
  struct stat st {};
  missing = false;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. DueReason imports a list whose file is missing but leaves it
    // alone on other stat failures, such as a denied permission.
    missing = errno == ENOENT;
    return lib::Errorf("stat %s: %d", path, errno);
  }
  return lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// client_ is built from the member opts_, since the parameter is already moved from; this relies
// on opts_ being declared before client_. Stale files are removed here, before this importer can
// have an import of its own running.
ManualStoplistImporter::ManualStoplistImporter(std::shared_ptr<ManualStoplistManager> manager, ImporterOptions opts)
    : manager_(std::move(manager)),
      opts_(std::move(opts)),
      client_({.Timeout = opts_.Timeout, .Proxy = opts_.Proxy, .MaxBodyBytes = kMaxImportBytes}) {
  manager_->RemoveStaleImports();
}

lib::Time ManualStoplistImporter::Now() const {
  return opts_.Clock != nullptr ? opts_.Clock->Now() : lib::SystemClock().Now();
}

bool ManualStoplistImporter::Claim(const std::string& uuid) {
  std::lock_guard lock(mu_);
  // The insert both tests and marks under one lock, so of two simultaneous callers exactly one
  // gets true.
  return running_.insert(uuid).second;
}

void ManualStoplistImporter::Release(const std::string& uuid) {
  std::lock_guard lock(mu_);
  running_.erase(uuid);
}

lib::Status ManualStoplistImporter::ImportFromURL(const lib::ContextPtr& ctx, std::string_view uuid) {
  auto list = manager_->GetStoplist(uuid);
  if (!list.ok()) return lib::Errorf("failed to get stoplist: %w", list.error());
  if (list->Type != kTypeImported) return lib::Error("stoplist is not of imported type", ErrRefusedValue());
  if (list->ImportURL.empty()) return lib::Error("import URL not configured", ErrRefusedValue());
  // Copied because the list is moved into Import, while Release still needs the same key
  // afterwards.
  const std::string id = list->UUID;
  if (!Claim(id)) return lib::Error("import already running");
  // Import has many early returns; keeping Claim and Release around the call means each of them
  // gives the uuid back.
  lib::Status st = Import(ctx, std::move(*list));
  Release(id);
  return st;
}

lib::Status ManualStoplistImporter::Import(const lib::ContextPtr& ctx, ManualStoplist list) {
  logging::Logger* log = opts_.Log.get();
  if (log) log->Infof("Importing stoplist %s from %s", list.Name, RedactURL(list.ImportURL));

  auto res = client_.Do(ctx, {.URL = list.ImportURL, .Header = {{"Accept", "application/json"}}});
  if (!res.ok()) {
    if (ctx->Done()) return lib::Errorf("failed to download data: %s", ctx->Err().message());  // stopping: no outcome
    if (lib::Is(res.error(), httpclient::ErrResponseTooLarge())) {
      updateImportStatus(list, "failed", "Response too large (max 10 MB)");
      return res.error();  // "response too large: %d bytes"
    }
    // Built before updateImportStatus, which overwrites `list` with the stored record, whose URL
    // may have changed since. The returned error carries this text instead of wrapping the cause,
    // which could hold the full URL.
    const std::string cause = Redacted(res.error(), list.ImportURL);
    updateImportStatus(list, "failed", "Download failed: " + cause);
    return lib::Errorf("failed to download data: %s", cause);
  }
  if (res->Status != 200) {
    const std::string text = lib::Sprintf("HTTP %d", res->Status);
    updateImportStatus(list, "failed", text);
    return lib::Error(text);
  }
  // Decoding finishes before any record is touched, so a malformed document leaves the old records
  // in place.
  auto doc = ParseImportDocument(res->Body);
  if (!doc.ok()) {
    updateImportStatus(list, "failed", lib::Sprintf("JSON parse error: %v", doc.error()));
    return lib::Errorf("failed to parse JSON: %w", doc.error());
  }
  if (log) log->Infof("Downloaded %d records for stoplist %s", doc->Records.size(), list.Name);

  // The callback only logs a record that could not be imported; such records are counted in Failed
  // and do not fail the import.
  auto counts = manager_->ReplaceRecords(list.UUID, doc->Records, "import", [log](const lib::Error& err) {
    if (log) log->Warnf("Failed to import record: %v", err);
  });
  if (!counts.ok()) {
    updateImportStatus(list, "failed", lib::Sprintf("Failed to replace records: %v", counts.error()));
    return lib::Errorf("failed to replace records: %w", counts.error());
  }

  // From here on the new records are in place, so a failure to read or write the list is logged
  // and the import still returns success.
  auto current = manager_->GetStoplist(list.UUID);
  if (!current.ok()) {
    if (log) log->Errorf("Failed to update stoplist status: %v", current.error());
  } else {
    current->RecordCount = counts->Imported;
    current->LastImport = Now();
    current->ImportStatus = "success";
    // The status stays "success" even with failed records: 7 imported and 3 failed store "Imported
    // 7 records, 3 failed", and a later full import clears the text.
    current->ImportError =
        counts->Failed > 0 ? lib::Sprintf("Imported %d records, %d failed", counts->Imported, counts->Failed) : "";
    if (auto st = manager_->UpdateStoplist(*current); !st.ok() && log) {
      log->Errorf("Failed to update stoplist status: %v", st);
    }
  }
  if (log) {
    log->Infof("Import completed for stoplist %s: %d records imported, %d failed", list.Name, counts->Imported,
               counts->Failed);
  }
  return {};
}

void ManualStoplistImporter::updateImportStatus(ManualStoplist& list, std::string_view status,
                                                std::string_view error) {
  // The record as stored now, so that nothing written meanwhile is undone;
  // a list deleted meanwhile stays deleted.
  auto current = manager_->GetStoplist(list.UUID);
  if (!current.ok()) {
    if (opts_.Log) opts_.Log->Errorf("Failed to update import status: %v", current.error());
    return;
  }
  // The caller's `list` is replaced by the stored record, so unsaved changes in it are dropped.
  list = std::move(*current);
  list.ImportStatus = std::string(status);
  list.ImportError = std::string(error);
  // Failures move LastImport too, so the time since it counts from the last attempt, not the last
  // success.
  list.LastImport = Now();
  if (auto st = manager_->UpdateStoplist(list); !st.ok() && opts_.Log) {
    opts_.Log->Errorf("Failed to update import status: %v", st);
  }
}

void ManualStoplistImporter::ScheduleImports(const ImportTaskStarter& start) {
  lib::Duration interval = opts_.CheckInterval ? opts_.CheckInterval() : std::chrono::hours(1);
  // A shorter setting is raised, so 10 minutes become 1 hour. The value is read once; a later
  // change of the setting does not reach the running ticker.
  if (interval < std::chrono::hours(1)) interval = std::chrono::hours(1);
  lib::Duration delay = opts_.InitialDelay ? opts_.InitialDelay() : std::chrono::minutes(1);
  if (delay < lib::Duration::zero()) delay = lib::Duration::zero();
  const lib::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : lib::SystemClock();

  // Both tasks capture `this` and the clock by reference, so the importer and the clock must
  // outlive them; interval and delay are copied because they are locals here.
  start([this, &clock, interval](const lib::ContextPtr& exit) {
    Ticker ticker(clock, interval);
    while (ticker.Wait(*exit)) checkAndImport(exit);
  });
  if (opts_.Log) {
    opts_.Log->Infof("Manual stoplist auto-import scheduler started (interval: %s)", lib::FormatDuration(interval));
  }
  start([this, &clock, delay](const lib::ContextPtr& exit) {
    // The second look at the signal keeps a stop that arrives as the sleep ends from starting a
    // round of imports.
    if (clock.SleepFor(delay, *exit) && !exit->Done()) checkAndImport(exit);
  });
}

// Tests run in order: a missing file makes the list due whatever its times say, then the time
// since the last import, then the file's age. A path or stat error other than a missing file means
// not due.
std::string ManualStoplistImporter::DueReason(const ManualStoplist& list, lib::Time now) const {
  auto path = manager_->DataPath(list.UUID);
  if (!path.ok()) return {};
  bool missing = false;
  auto modified = ModifiedAt(*path, missing);
  if (!modified.ok()) return missing ? "database does not exist" : "";
  const std::int64_t interval = list.ImportInterval;
  const std::int64_t sinceImport = now.Unix() - list.LastImport.Unix();
  // With an interval of 3600 and a last import 5400 seconds ago, the list is due and the reason
  // says 90 minutes. An interval of 0 makes it due at each check unless LastImport lies in the
  // future.
  if (sinceImport >= interval) {
    return "last import was " + lib::FormatDuration(MinutesOf(sinceImport)) + " ago";
  }
  const std::int64_t age = now.Unix() - modified->Unix();
  // This can bring a list back soon after a failed attempt: with an interval of 86400, an attempt
  // 3600 seconds ago and a file 90000 seconds old, the first test fails but this one holds.
  if (age >= interval) return "database file is " + lib::FormatDuration(MinutesOf(age)) + " old";
  return {};
}

void ManualStoplistImporter::checkAndImport(const lib::ContextPtr& ctx) {
  logging::Logger* log = opts_.Log.get();
  auto lists = manager_->ListStoplists();
  if (!lists.ok()) {
    if (log) log->Errorf("Failed to list stoplists for auto-import: %v", lists.error());
    return;
  }
  for (const ManualStoplist& list : *lists) {
    if (ctx->Done()) return;
    // These switches bind only the timed check; ImportFromURL itself looks at neither AutoUpdate
    // nor Enabled.
    if (list.Type != kTypeImported || !list.AutoUpdate || !list.Enabled) continue;
    const std::string reason = DueReason(list, Now());
    if (reason.empty()) continue;
    if (log) log->Infof("Auto-importing stoplist: %s (%s)", list.Name, reason);
    // Lists are imported one after another, and a failure is logged without ending the round. Only
    // the uuid is passed on, so the import works on the list as stored by then, not on this
    // snapshot.
    if (auto st = ImportFromURL(ctx, list.UUID); !st.ok() && log) {
      log->Errorf("Failed to auto-import stoplist %s: %v", list.Name, st);
    }
  }
}

}  // namespace kestova::server::manual
