// The progress of the address updates that an administrator started: one
// entry per source, process-wide, read by the progress stream and tidied by
// a periodic clean-up. Automatic updates do not appear here.
//
//   initProgress("ruian", "update", clock);          // 0 %, "Zahajování..."
//   updateProgress("ruian", 40, "Stahování: ...");
//   finishProgress("ruian", "");                     // 100 %, "Dokončeno"
//   std::string text = encodeProgress(progressSnapshot());   // {"ruian":{...}}
//
// The table lives for the whole process and is never destroyed, so that an
// update task still running at exit never meets a freed table.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::addressdb::api {

// How often the clean-up runs, and how long after its start a finished
// operation stays in the table.
inline constexpr lib::Duration kProgressCleanupInterval = std::chrono::seconds(60);
inline constexpr lib::Duration kProgressRetention = std::chrono::seconds(300);

struct ProgressInfo {
  std::string SourceID;
  std::string Operation;  // "update"
  int Percent = 0;        // 0 to 100
  std::string Message;
  lib::Time StartedAt;
  bool Done = false;
  std::string Error;  // of a failed operation

  static const lib::RecordInfo& Describe();
};

using ProgressTable = std::map<std::string, ProgressInfo>;

// A new running entry, replacing any entry of the source.
void initProgress(const std::string& sourceID, std::string_view operation, const lib::Clock& clock);
// Set the running entry's percent and message; nothing without an entry.
void updateProgress(const std::string& sourceID, int percent, const std::string& message);
// Marks the entry done: with an error its message becomes "Chyba: " and
// the error, the percent stays; without one 100 % and "Dokončeno".
void finishProgress(const std::string& sourceID, const std::string& errorText);

// Creates a running entry unless the source has one that is not done, as
// one step under the table's lock; false when one runs. `admit`, when
// given, is asked under the lock too and may refuse the start.
bool startProgress(const std::string& sourceID, std::string_view operation, const lib::Clock& clock,
                   const std::function<bool()>& admit = {});
// Whether the source has an entry that is not done.
bool progressRunning(const std::string& sourceID);
// A copy of the table.
ProgressTable progressSnapshot();
// The copy as one JSON object, ids ascending; "{}" when empty.
std::string encodeProgress(const ProgressTable& table);

// Removes the finished entries started more than kProgressRetention before `now`.
void cleanupFinishedProgress(const lib::Time& now);
// Runs cleanupFinishedProgress every kProgressCleanupInterval on `clock`
// until `ctx` ends or the progress streams' shutdown signal fires; while
// that signal does not exist yet, only `ctx` ends the wait.
void startProgressCleanup(const lib::ContextPtr& ctx, const lib::Clock& clock);

// Forgets every entry.
void resetProgress();

}  // namespace kestova::addressdb::api
