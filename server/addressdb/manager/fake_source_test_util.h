// A source of the manager's tests: each operation answers what the test
// set, counts its calls, and may wait for the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/time.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::manager::testing {

// A one-shot event between threads.
class Event {
 public:
  // The flag is set under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep. It is never cleared, so a later Wait returns at once.
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Returns false if the time runs out first, so a test whose event never comes gets an answer
  // instead of hanging. The predicate covers spurious wakeups and an earlier Fire.
  bool Wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return fired_; });
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The test's hooks run without mu_ held, so a hook may block, or call SetLastImport, without
// stalling or deadlocking the other calls. The mutex covers only the last import time, the last
// error and the update settings; the counters are atomic.
class FakeSource final : public source::AddressSource {
 public:
  using StepFunc = std::function<lib::Status(const lib::ContextPtr&, const source::ProgressFunc&)>;

  // The clock is kept by reference and must outlive the source.
  FakeSource(std::string id, const lib::Clock& clock) : id_(std::move(id)), clock_(clock) {}

  // What the test sets before the source is shared (or under its own waits).
  int searchResults = 0;
  // While one of these is empty, its operation succeeds; once set, that error is returned on each
  // call until the test clears it.
  std::optional<lib::Error> searchErr, countErr, sizeErr, statusErr, checkErr, closeErr, initErr, clearErr;
  std::int64_t size = 4096;
  bool available = true;
  StepFunc download = [](const lib::ContextPtr&, const source::ProgressFunc&) { return lib::Status(); };
  // Runs before a successful import counts its records.
  StepFunc import = [](const lib::ContextPtr&, const source::ProgressFunc&) { return lib::Status(); };
  // Import sets the record count to this number and does not add to it: two imports with 10 leave
  // 10 records, not 20.
  std::int64_t importRecords = 10;
  // Runs at the start of GetStatus and CheckForUpdates (with the check's context).
  std::function<void()> onStatus;
  std::function<void(const lib::ContextPtr&)> onCheck;

  // State, readable at any time.
  std::atomic<std::int64_t> records{0};
  // Mutable because const methods count their calls here.
  mutable std::atomic<int> statusCalls{0}, configReads{0};
  std::atomic<int> checkCalls{0}, downloads{0}, imports{0}, closes{0};

  void SetLastImport(lib::Time t) {
    std::lock_guard lock(mu_);
    lastImport_ = t;
  }
  // Both values are replaced under one lock, so GetAutoUpdateConfig never sees a new flag with an
  // old interval. The interval is stored as given, with no range check.
  lib::Status SetAutoUpdate(bool enabled, int intervalHours) override {
    std::lock_guard lock(mu_);
    auto_ = {enabled, intervalHours};
    return {};
  }

  std::string ID() const override { return id_; }
  std::string Name() const override { return "Fake " + id_; }
  std::string Country() const override { return "CZE"; }
  std::string Description() const override { return "a source of the tests"; }
  // The argument is ignored and nothing is opened.
  lib::Status InitDB(const std::string&) override { return initErr ? lib::Status(*initErr) : lib::Status(); }
  lib::Status CloseDB() override {
    // Counted before the error is looked at, so failed closes count too.
    ++closes;
    return closeErr ? lib::Status(*closeErr) : lib::Status();
  }
  lib::Status ClearData() override {
    // A failed clear leaves the record count as it was.
    if (clearErr) return *clearErr;
    records = 0;
    return {};
  }
  AutoUpdateConfig GetAutoUpdateConfig() const override {
    ++configReads;
    std::lock_guard lock(mu_);
    return auto_;
  }
  SharedDatabase GetDB() const override { return {}; }
  lib::Result<std::int64_t> GetDatabaseSize() const override {
    if (sizeErr) return *sizeErr;
    return size;
  }
  lib::Result<std::int64_t> GetRecordCount() const override {
    if (countErr) return *countErr;
    return records.load();
  }
  lib::Result<source::SourceStatus> GetStatus() const override {
    ++statusCalls;
    // Runs after the call is counted and before the lock is taken, so a test can hold a status
    // call here while other threads still use the source.
    if (onStatus) onStatus();
    if (statusErr) return *statusErr;
    std::lock_guard lock(mu_);
    source::SourceStatus s;
    s.ID = id_;
    s.Name = Name();
    s.Country = Country();
    s.RecordCount = records;
    s.LastImport = lastImport_;
    // Derived from the time alone: a failed import after a good one still reads "success", and the
    // failure shows in LastError.
    s.LastImportStatus = lastImport_.IsZero() ? "never" : "success";
    s.LastError = lastError_;
    s.AutoUpdateEnabled = auto_.Enabled;
    s.AutoUpdateInterval = auto_.Interval;
    return s;
  }
  lib::Result<source::UpdateInfo> CheckForUpdates(const lib::ContextPtr& ctx) override {
    ++checkCalls;
    // Runs before checkErr is read, so the hook can still decide how this same check ends.
    if (onCheck) onCheck(ctx);
    if (checkErr) return *checkErr;
    source::UpdateInfo info;
    info.Available = available;
    // The same date on every call, whatever the clock says.
    info.LatestDate = lib::Time::DateUTC(2025, 3, 6);
    return info;
  }
  lib::Status Download(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override {
    // Counted before the hook runs, so a test can see that a download has begun while the hook is
    // still waiting.
    ++downloads;
    return noteError(download(ctx, progress));
  }
  lib::Status Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) override {
    ++imports;
    // A failure returns here with the record count and last import time untouched; only the last
    // error changes.
    if (auto st = noteError(import(ctx, progress)); !st.ok()) return st;
    records = importRecords;
    // Takes mu_ itself, which works because noteError has already released it.
    SetLastImport(clock_.Now());
    return {};
  }
  // The query and options are ignored: the test alone decides how many results come back.
  lib::Result<SearchResults> Search(const lib::ContextPtr&, std::string_view, const SearchOptions&) override {
    if (searchErr) return *searchErr;
    SearchResults out(searchResults);
    for (int i = 0; i < searchResults; ++i) {
      out[i].Source = id_;
      // Numbered from 0, so source "a" with two results gives streets "a 0" and "a 1", which tells
      // sources and positions apart in merged lists.
      out[i].Address.Street = lib::Sprintf("%s %d", id_, i);
    }
    return out;
  }

 private:
  // Records the outcome of the latest Download or Import and passes the status on unchanged. Both
  // share one message, so a successful import clears the error of an earlier failed download. The
  // hook has finished by the time the lock is taken.
  lib::Status noteError(lib::Status st) {
    std::lock_guard lock(mu_);
    lastError_ = st.ok() ? "" : st.message();
    return st;
  }

  const std::string id_;
  const lib::Clock& clock_;
  mutable std::mutex mu_;
  lib::Time lastImport_;        // guarded by mu_
  std::string lastError_;       // guarded by mu_
  AutoUpdateConfig auto_;       // guarded by mu_
};

}  // namespace kestova::addressdb::manager::testing
