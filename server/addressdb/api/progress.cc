/*
 * Keeps the process-wide table of update progress behind a reader-writer lock. initProgress or
 * startProgress makes a running entry, updateProgress changes it in place and finishProgress
 * closes it; after that a new start may replace it or the periodic clean-up drop it. Readers take
 * a copy through progressSnapshot and encode that without the lock. The functions that touch the
 * table lock it themselves, so code already holding the lock, such as an `admit` callback, must
 * not call them.
 */
#include "server/addressdb/api/progress.h"

#include <mutex>
#include <utility>

#include "lib/json.h"
#include "lib/record_builder.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/task_group.h"

namespace kestova::addressdb::api {

namespace {

struct Table {
  std::shared_mutex mu;
  ProgressTable entries;  // guarded by mu
};

// Never destroyed: update tasks may outlive the program's own objects.
Table& table() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

const lib::RecordInfo& ProgressInfo::Describe() {
  using Self = ProgressInfo;
  // Built once, at the first call; the language makes concurrent first callers wait for it.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ProgressInfo")
                                          .KESTOVA_FIELD(SourceID, "sourceId", kAlways)
                                          .KESTOVA_FIELD(Operation, "operation", kAlways)
                                          .KESTOVA_FIELD(Percent, "percent", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(StartedAt, "startedAt", kAlways)
                                          .KESTOVA_FIELD(Done, "done", kAlways)
                                          .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                          .Build();
  return info;
}

namespace {

// Called before the lock is taken, so reading the clock and copying the strings do not hold up
// readers. Done keeps its default of false, which is what makes the entry count as running.
ProgressInfo NewEntry(const std::string& sourceID, std::string_view operation, const lib::Clock& clock) {
  ProgressInfo p;
  p.SourceID = sourceID;
  p.Operation = std::string(operation);
  p.Percent = 0;
  p.Message = "Zahajování...";
  p.StartedAt = clock.Now();
  return p;
}

}  // namespace

void initProgress(const std::string& sourceID, std::string_view operation, const lib::Clock& clock) {
  ProgressInfo p = NewEntry(sourceID, operation, clock);
  std::unique_lock lock(table().mu);
  table().entries[sourceID] = std::move(p);
}

bool startProgress(const std::string& sourceID, std::string_view operation, const lib::Clock& clock,
                   const std::function<bool()>& admit) {
  ProgressInfo p = NewEntry(sourceID, operation, clock);
  std::unique_lock lock(table().mu);
  auto it = table().entries.find(sourceID);
  if (it != table().entries.end() && !it->second.Done) return false;
  // Asked after the table check, so that nothing is acquired when an entry is already running, and
  // before the write, so that a refusal leaves an older finished entry as it was.
  if (admit && !admit()) return false;
  table().entries[sourceID] = std::move(p);
  return true;
}

void updateProgress(const std::string& sourceID, int percent, const std::string& message) {
  std::unique_lock lock(table().mu);
  auto it = table().entries.find(sourceID);
  if (it == table().entries.end()) return;
  it->second.Percent = percent;
  it->second.Message = message;
}

void finishProgress(const std::string& sourceID, const std::string& errorText) {
  std::unique_lock lock(table().mu);
  auto it = table().entries.find(sourceID);
  if (it == table().entries.end()) return;
  ProgressInfo& p = it->second;
  p.Done = true;
  p.Error = errorText;
  if (!errorText.empty()) {
    p.Message = "Chyba: " + errorText;
  } else {
    p.Percent = 100;
    p.Message = "Dokončeno";
  }
}

bool progressRunning(const std::string& sourceID) {
  std::shared_lock lock(table().mu);
  auto it = table().entries.find(sourceID);
  return it != table().entries.end() && !it->second.Done;
}

ProgressTable progressSnapshot() {
  std::shared_lock lock(table().mu);
  return table().entries;
}

std::string encodeProgress(const ProgressTable& entries) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [id, p] : entries) {  // the map keeps the ids ascending
    w.Key(id);
    lib::WriteJSON(p, w);
  }
  w.EndObject();
  return out;
}

void cleanupFinishedProgress(const lib::Time& now) {
  std::unique_lock lock(table().mu);
  for (auto it = table().entries.begin(); it != table().entries.end();) {
    // The age counts from the start and the test is strict: a finished entry started 300 s ago
    // stays, one started 301 s ago goes. A running entry stays at any age.
    if (it->second.Done && now.Sub(it->second.StartedAt) > kProgressRetention) {
      it = table().entries.erase(it);
    } else {
      ++it;
    }
  }
}

void startProgressCleanup(const lib::ContextPtr& ctx, const lib::Clock& clock) {
  // `wake` ends with `ctx` or when `stop` is called, so the loop can wait on one context for both
  // reasons.
  auto [wake, stop] = lib::WithCancel(ctx);
  lib::ContextPtr signal;
  std::uint64_t hook = 0;
  server::Ticker ticker(clock, kProgressCleanupInterval);
  for (;;) {
    if (!signal) {
      // The router makes the signal after this task has started.
      signal = server::SSEShutdownSignal();
      if (signal) hook = signal->OnDone(stop);
    }
    if (!ticker.Wait(*wake)) break;
    cleanupFinishedProgress(clock.Now());
  }
  // Taken off before returning, so that a later shutdown signal does not call into a finished
  // task.
  if (signal) signal->RemoveOnDone(hook);
  stop();
}

void resetProgress() {
  std::unique_lock lock(table().mu);
  table().entries.clear();
}

}  // namespace kestova::addressdb::api
