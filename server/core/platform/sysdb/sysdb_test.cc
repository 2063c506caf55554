/*
 * Exercises tSystemDatabase against real database files in temporary folders, checking file modes,
 * exact error texts and log lines. Small helpers wrap one transaction each: they go through
 * updateOperation or viewOperation, look the bucket up with getBucket and then store or fetch a
 * record. The cases follow a handle through open, use, close, reopen and final close, then look at
 * the lock between handles and processes, the removal of old device records and a close under
 * load. A maintenance hook must be set before Open to take part in it, and a logger or fake clock
 * is declared ahead of the database pointing to it.
 */
#include "server/core/platform/sysdb/sysdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/record_builder.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// SecondProcessFailsAfterTheLockTimeout expects a blocked open to last at least 1000 ms, so this
// value and that check change together.
constexpr auto kShortTimeout = std::chrono::seconds(1);

struct DeviceRec {
  std::string DeviceID;
  lib::Time Timestamp;
  // Zero is left out of the JSON by kOmitEmpty; a NaN here is how a test makes encoding fail.
  double Score = 0;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& DeviceRec::Describe() {
  using Self = DeviceRec;
  // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe, and
  // the returned reference stays valid for later callers.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DeviceRec")
                                          .KESTOVA_FIELD(DeviceID, "deviceId", kAlways)
                                          .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
                                          .KESTOVA_FIELD(Score, "score", kOmitEmpty)
                                          .Build();
  return info;
}

SystemDatabaseOptions Options(logging::Logger* logger, const lib::Clock* clock = nullptr) {
  SystemDatabaseOptions opts;
  opts.Logger = logger;
  opts.Clock = clock;
  return opts;
}

// The way the device link decodes its records for the maintenance.
DeviceMaintenanceHook DeviceHook(lib::Duration retention) {
  DeviceMaintenanceHook hook;
  // The key is ignored: the age comes from the stored value alone. A decode failure is returned as
  // an error, which makes the maintenance skip and log that record instead of removing it.
  hook.RecordTimestamp = [](std::string_view, std::string_view value) -> lib::Result<lib::Time> {
    DeviceRec rec;
    if (auto st = lib::FromJSON(value, rec); !st.ok()) return st.error();
    return rec.Timestamp;
  };
  // A function rather than a plain value, so the limit is fetched when a run needs it; the
  // duration is captured by copy since the parameter is gone by then.
  hook.Retention = [retention] { return retention; };
  return hook;
}

// The id serves as both the key and the DeviceID field, so a later read can tell which record it
// got.
lib::Status PutDevice(tSystemDatabase& db, const std::string& id, lib::Time ts) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (!b.ok()) return b.error();
    return putItem(*b, id, DeviceRec{id, ts, 0});
  });
}

// Stores the bytes as given, without the JSON encoding of putItem, which lets tests plant values
// that DeviceRec cannot be decoded from.
lib::Status PutRaw(tSystemDatabase& db, std::string_view bucket, const std::string& key, const std::string& value) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, bucket);
    if (!b.ok()) return b.error();
    return b->Put(key, value);
  });
}

// The word device is only the label for the error text: a missing W1 gives "device W1 not found".
lib::Status GetDevice(tSystemDatabase& db, std::string_view id, DeviceRec& out) {
  return db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (!b.ok()) return b.error();
    return getItem(*b, id, "device", out);
  });
}

// Gives the keys in the store's sorted order and not in the order of insertion, so tests can
// compare the list as a sequence.
std::vector<std::string> DeviceKeys(tSystemDatabase& db) {
  std::vector<std::string> keys;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (!b.ok()) return b.error();
    return b->ForEach([&](std::string_view k, std::string_view) -> lib::Status {
      // Copied because LMDB's key memory is only valid while the transaction lasts.
      keys.emplace_back(k);
      return {};
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return keys;
}

// Steps one character past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Runs a shell command and gives its standard output.
std::string RunCommand(const std::string& cmd, int* status) {
  // status receives what pclose gives, a wait status in which 0 means the command exited with code
  // 0; -1 reports that popen failed.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

struct ChildResult {
  bool opened = false;
  std::string message;   // the open error, or the id of device "W1" read by the child
  long elapsed_ms = -1;  // how long the child's Open took
};

// Opens the database file in a child process, as a second server would.
ChildResult OpenInOtherProcess(const std::string& path, lib::Duration timeout) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  // The child reports through the pipe and leaves with _exit, so it does not return into the test
  // framework or run the parent's exit handlers and destructors.
  if (pid == 0) {
    ::close(fds[0]);
    tSystemDatabase db(path);
    auto start = std::chrono::steady_clock::now();
    lib::Status st = db.Open(timeout);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::string reply;
    if (st.ok()) {
      DeviceRec rec;
      lib::Status got = GetDevice(db, "W1", rec);
      reply = "OK|" + std::to_string(ms) + "|" + (got.ok() ? rec.DeviceID : got.message());
      db.Close();
    } else {
      reply = "ERR|" + std::to_string(ms) + "|" + st.message();
    }
    (void)!::write(fds[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends only when no write end is left open, hence the close of fds[1] above. Draining
  // the pipe before waitpid also means a long reply cannot leave the child blocked in write.
  std::string reply;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult res;
  auto first = reply.find('|');
  // Only the first two bars split the reply, so the message may hold more of them. For OK|12|W1
  // first is 2 and second is 5, giving 12 as the time and W1 as the message.
  auto second = first == std::string::npos ? first : reply.find('|', first + 1);
  if (second == std::string::npos) {
    res.message = "child gave no answer: " + reply;
    return res;
  }
  res.opened = reply.compare(0, first, "OK") == 0;
  res.elapsed_ms = std::stol(reply.substr(first + 1, second - first - 1));
  res.message = reply.substr(second + 1);
  return res;
}

// BucketNames lists names in sorted order while kSystemBuckets has an order of its own, so the
// expected list is sorted first.
std::vector<std::string> SortedBucketNames() {
  std::vector<std::string> names(kSystemBuckets.begin(), kSystemBuckets.end());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SystemDatabase, FreshOpenCreatesTheFileWithItsSevenBuckets) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  auto log = testutil::CapturedLogger::New();
  lib::FakeClock clock(lib::Time::DateLocal(2025, 3, 10, 12, 0, 0));
  tSystemDatabase db(path, Options(log.logger.get(), &clock));
  EXPECT_TRUE(db.GetLastAttempt().IsZero());

  ASSERT_TRUE(db.Open(kShortTimeout).ok()) << db.GetLastError().message();
  EXPECT_TRUE(db.IsAvailable());
  EXPECT_TRUE(db.GetLastError().ok());
  // The fake clock stands still, so the attempt time can be compared exactly.
  EXPECT_EQ(db.GetLastAttempt(), clock.Now());
  EXPECT_EQ(db.GetDatabasePath(), path);
  EXPECT_EQ(testutil::FileMode(path), 0600);
  EXPECT_EQ(testutil::FileMode(path + "-lock"), 0600);
  EXPECT_THAT(log.text(), HasSubstr("System database loaded"));

  lib::Status st = db.viewOperation([](ReadTxn& txn) -> lib::Status {
    EXPECT_THAT(txn.BucketNames(), ::testing::ElementsAreArray(SortedBucketNames()));
    for (auto name : kSystemBuckets) {
      auto b = getBucket(txn, name);
      EXPECT_TRUE(b.ok()) << name;
      if (b.ok()) {
        EXPECT_EQ(*b->Count(), 0u);
      }
    }
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();

  // LMDB's own tool sees the same seven named databases in the one file.
  int status = 0;
  // The -n option tells the tool that path is a file and not a folder, -a lists the named
  // databases as well, and 2>&1 puts its complaints into the failure text.
  std::string out = RunCommand("mdb_stat -a -n '" + path + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The newline ends the name, so a bucket whose name merely begins the same way cannot satisfy
  // the check.
  for (auto name : kSystemBuckets) EXPECT_THAT(out, HasSubstr("Status of " + std::string(name) + "\n"));
  EXPECT_EQ(CountOf(out, "Status of "), 8) << out;  // the main database and the seven buckets

  // A second start finds every bucket and writes nothing.
  auto stats = db.GetDB()->Stats();
  ASSERT_TRUE(stats.ok());
  // LMDB raises this id with each committed write that changes something, so the same number after
  // the reopen shows that Open found the buckets and committed nothing.
  const std::uint64_t txn_id = stats->LastTxnID;
  db.Close();
  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  stats = db.GetDB()->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->LastTxnID, txn_id);
  EXPECT_EQ(stats->Buckets.size(), 7u);
}

TEST(SystemDatabase, EmptyFilePathMeansSystemDbInTheDataFolder) {
  testutil::TempDir dir;
  SystemDatabaseOptions opts;
  opts.DataDir = dir.path();
  tSystemDatabase db("", opts);
  ASSERT_TRUE(db.Open(kShortTimeout).ok()) << db.GetLastError().message();
  EXPECT_EQ(db.GetDatabasePath(), dir.Path("system.db"));
  EXPECT_EQ(testutil::FileMode(dir.Path("system.db")), 0600);
}

TEST(SystemDatabase, HelpersGiveTheirOwnErrors) {
  testutil::TempDir dir;
  tSystemDatabase db(dir.Path("system.db"));

  // Never opened: nothing runs, the one shared error comes back.
  bool ran = false;
  lib::Status st = db.viewOperation([&](ReadTxn&) { ran = true; return lib::Status(); });
  EXPECT_TRUE(lib::Is(st, ErrDatabaseNotAvailable()));
  EXPECT_EQ(st.message(), "database not available");
  EXPECT_EQ(db.checkAvailable().message(), "database not available");
  EXPECT_FALSE(ran);
  EXPECT_EQ(db.GetDB(), nullptr);

  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  EXPECT_TRUE(db.checkAvailable().ok());

  DeviceRec rec;
  EXPECT_EQ(GetDevice(db, "W1", rec).message(), "device W1 not found");
  // 600 bytes is over the 511 byte key limit. A lookup treats such a key as simply absent, while
  // the put further down reports the limit.
  const std::string long_id(600, 'w');
  EXPECT_EQ(GetDevice(db, long_id, rec).message(), "device " + long_id + " not found");
  st = db.viewOperation([](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kTranslationsBucket);
    DeviceRec r;
    EXPECT_EQ(getItem(*b, "6f1c2d9e-0000-4000-8000-000000000001", "translation table", r).message(),
              "translation table 6f1c2d9e-0000-4000-8000-000000000001 not found");
    auto missing = getBucket(txn, "nope");
    EXPECT_EQ(missing.status().message(), "bucket nope does not exist");
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();

  // Stored as compact JSON and read back.
  const lib::Time ts = lib::Time::DateFixed(2025, 1, 31, 14, 5, 9, 5'000'000, 3600);
  ASSERT_TRUE(PutDevice(db, "W1", ts).ok());
  ASSERT_TRUE(GetDevice(db, "W1", rec).ok());
  EXPECT_EQ(rec.DeviceID, "W1");
  EXPECT_EQ(rec.Timestamp, ts);
  st = db.viewOperation([](ReadTxn& txn) -> lib::Status {
    auto raw = getBucket(txn, kDevicesBucket)->Get("W1");
    // The 5'000'000 nanoseconds become .005 and the 3600 second offset becomes +01:00. Score is 0
    // and so does not appear.
    EXPECT_EQ(**raw, R"({"deviceId":"W1","timestamp":"2025-01-31T14:05:09.005+01:00"})");
    return {};
  });
  EXPECT_TRUE(st.ok());

  // A record that cannot be encoded writes nothing.
  st = db.updateOperation([](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    // JSON has no form for NaN, which makes the encoder fail; the check of the keys below shows
    // that W2 was not stored.
    return putItem(*b, "W2", DeviceRec{"W2", {}, std::numeric_limits<double>::quiet_NaN()});
  });
  EXPECT_THAT(st.message(), StartsWith("marshaling item W2: "));
  EXPECT_NE(st.error().cause(), nullptr);
  EXPECT_THAT(DeviceKeys(db), ElementsAre("W1"));

  // A key the store cannot hold fails cleanly.
  st = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    return putItem(*b, long_id, DeviceRec{long_id, ts, 0});
  });
  EXPECT_TRUE(lib::Is(st, ErrKeyTooLarge()));
  EXPECT_EQ(st.message(), "key too large: 600 bytes, at most 511");

  // A value that is not the record's JSON gives the decoder's own error.
  ASSERT_TRUE(PutRaw(db, kDevicesBucket, "W3", R"({"timestamp":"yesterday"})").ok());
  DeviceRec probe;
  // The same text is decoded directly to get the expected message, so the test does not depend on
  // the decoder's wording.
  lib::Status decoder = lib::FromJSON(R"({"timestamp":"yesterday"})", probe);
  ASSERT_FALSE(decoder.ok());
  EXPECT_EQ(GetDevice(db, "W3", rec).message(), decoder.message());

  // A failing update leaves none of its puts behind.
  const lib::Error boom("boom");
  st = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (auto p = putItem(*b, "A", DeviceRec{"A", ts, 0}); !p.ok()) return p;
    if (auto p = putItem(*b, "B", DeviceRec{"B", ts, 0}); !p.ok()) return p;
    // Both puts have succeeded by now; returning an error is what makes updateOperation drop them.
    return boom;
  });
  EXPECT_TRUE(lib::Is(st, boom));
  EXPECT_THAT(DeviceKeys(db), ElementsAre("W1", "W3"));
  // A failing transaction does not make the database unavailable.
  EXPECT_TRUE(db.IsAvailable());
}

// One record per call, each in its own transaction.
TEST(SystemDatabase, ItemHelpersRunOneTransactionEach) {
  testutil::TempDir dir;
  tSystemDatabase db(dir.Path("system.db"));
  const lib::Time ts = lib::Time::DateFixed(2025, 1, 31, 14, 5, 9, 0, 3600);
  EXPECT_EQ(updateItem(db, kDevicesBucket, "W1", DeviceRec{"W1", ts, 0}).message(), "database not available");
  EXPECT_EQ(viewItem<DeviceRec>(db, kDevicesBucket, "W1", "device").error().message(), "database not available");
  EXPECT_EQ(deleteItem(db, kDevicesBucket, "W1").message(), "database not available");

  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  ASSERT_TRUE(updateItem(db, kDevicesBucket, "W1", DeviceRec{"W1", ts, 0}).ok());
  auto got = viewItem<DeviceRec>(db, kDevicesBucket, "W1", "device");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Timestamp, ts);
  ASSERT_TRUE(deleteItem(db, kDevicesBucket, "W1").ok());
  // Deleting a key that is already gone counts as success, so callers need no lookup first.
  EXPECT_TRUE(deleteItem(db, kDevicesBucket, "W1").ok());
  EXPECT_EQ(viewItem<DeviceRec>(db, kDevicesBucket, "W1", "device").error().message(), "device W1 not found");
  EXPECT_EQ(updateItem(db, "nope", "W1", DeviceRec{"W1", ts, 0}).message(), "bucket nope does not exist");
  EXPECT_EQ(viewItem<DeviceRec>(db, "nope", "W1", "device").error().message(), "bucket nope does not exist");
  EXPECT_EQ(deleteItem(db, "nope", "W1").message(), "bucket nope does not exist");
}

TEST(SystemDatabase, CloseForRestoreAndFinalClose) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  auto log = testutil::CapturedLogger::New();
  tSystemDatabase db(path, Options(log.logger.get()));
  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  ASSERT_TRUE(PutDevice(db, "W1", lib::Time::DateUTC(2025, 1, 1)).ok());
  // Holding this pointer across Close gives the check below a handle to a closed store.
  SystemStorePtr taken = db.GetDB();
  ASSERT_NE(taken, nullptr);

  db.Close();
  db.Close();
  EXPECT_EQ(CountOf(log.text(), "System database closed"), 1);
  EXPECT_FALSE(db.IsAvailable());
  EXPECT_EQ(db.GetDB(), nullptr);
  EXPECT_EQ(db.GetDatabasePath(), path);
  DeviceRec rec;
  EXPECT_EQ(GetDevice(db, "W1", rec).message(), "database not available");
  EXPECT_EQ(PutDevice(db, "W2", {}).message(), "database not available");
  // A transaction on a store taken before the close fails without using it.
  EXPECT_TRUE(lib::Is(taken->View([](ReadTxn&) { return lib::Status(); }), ErrDatabaseNotOpen()));

  // The close of a restore may be followed by an open.
  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  ASSERT_TRUE(GetDevice(db, "W1", rec).ok());

  // The server's last close is for good.
  db.CloseFinal();
  EXPECT_FALSE(db.IsAvailable());
  lib::Status st = db.Open(kShortTimeout);
  EXPECT_TRUE(lib::Is(st, ErrDatabaseShutDown()));
  EXPECT_FALSE(db.IsAvailable());
  // Open gives the shutdown as its reason, but checkAvailable keeps the general message.
  EXPECT_EQ(db.checkAvailable().message(), "database not available");
  EXPECT_EQ(CountOf(log.text(), "System database loaded"), 2);
}

TEST(SystemDatabase, SecondProcessFailsAfterTheLockTimeout) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  tSystemDatabase first(path);
  ASSERT_TRUE(first.Open(kShortTimeout).ok());
  ASSERT_TRUE(PutDevice(first, "W1", lib::Time::DateUTC(2025, 1, 1)).ok());

  ChildResult child = OpenInOtherProcess(path, kShortTimeout);
  EXPECT_FALSE(child.opened);
  EXPECT_EQ(child.message, path + " is in use by another process: timeout");
  EXPECT_GE(child.elapsed_ms, 1000);  // it waited the whole time-out

  // The first keeps working.
  ASSERT_TRUE(PutDevice(first, "W2", lib::Time::DateUTC(2025, 1, 2)).ok());
  DeviceRec rec;
  EXPECT_TRUE(GetDevice(first, "W2", rec).ok());

  // So does a second open within this process, which the lock refuses too.
  lib::FakeClock clock(lib::Time::DateUTC(2025, 6, 1));
  tSystemDatabase second(path, Options(nullptr, &clock));
  lib::Status st = second.Open(std::chrono::milliseconds(100));
  EXPECT_TRUE(lib::Is(st, ErrDatabaseLockTimeout()));
  EXPECT_FALSE(second.IsAvailable());
  EXPECT_TRUE(lib::Is(second.GetLastError(), ErrDatabaseLockTimeout()));
  // After a failed open, operations return that open's error in place of the general "database not
  // available".
  EXPECT_TRUE(lib::Is(second.viewOperation([](ReadTxn&) { return lib::Status(); }), ErrDatabaseLockTimeout()));
  EXPECT_EQ(second.GetLastAttempt(), clock.Now());

  // Once the first has closed, the other process opens and sees its data.
  first.Close();
  child = OpenInOtherProcess(path, kShortTimeout);
  EXPECT_TRUE(child.opened) << child.message;
  EXPECT_EQ(child.message, "W1");
  // And the retry of the second open succeeds, clearing its error.
  ASSERT_TRUE(second.Open(kShortTimeout).ok());
  EXPECT_TRUE(second.GetLastError().ok());
}

TEST(SystemDatabase, FailedBucketCreationReleasesTheLock) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  SystemDatabaseOptions opts;
  opts.Store.MaxBuckets = 3;  // room for devices, certificates and specimens only
  tSystemDatabase broken(path, opts);
  lib::Status st = broken.Open(kShortTimeout);
  // templates is the fourth bucket made and only three fit, so LMDB's own error comes back behind
  // the step that failed.
  EXPECT_EQ(st.message(), "creating templates bucket: MDB_DBS_FULL: Environment maxdbs limit reached");
  EXPECT_FALSE(broken.IsAvailable());
  EXPECT_EQ(broken.GetDB(), nullptr);
  EXPECT_EQ(broken.GetLastError().message(), st.message());
  EXPECT_TRUE(lib::Is(broken.viewOperation([](ReadTxn&) { return lib::Status(); }), st.error()));

  // The failed open holds no lock: another open (the watcher's) can proceed.
  tSystemDatabase healthy(path);
  // A zero time-out leaves no time to wait for a lock, so one left by the failed open would show
  // at once.
  ASSERT_TRUE(healthy.Open(std::chrono::milliseconds(0)).ok()) << healthy.GetLastError().message();
  st = healthy.viewOperation([](ReadTxn& txn) -> lib::Status {
    EXPECT_THAT(txn.BucketNames(), ::testing::ElementsAreArray(SortedBucketNames()));
    return {};
  });
  EXPECT_TRUE(st.ok());
}

TEST(SystemDatabase, DeviceMaintenanceRemovesOldRecords) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  auto log = testutil::CapturedLogger::New();
  const lib::Time now = lib::Time::DateLocal(2025, 3, 10, 12, 0, 0);
  lib::FakeClock clock(now);
  const auto day = std::chrono::hours(24);
  {
    // Without a maintenance hook nothing is removed.
    tSystemDatabase db(path, Options(log.logger.get(), &clock));
    ASSERT_TRUE(db.Open(kShortTimeout).ok());
    // At 31, 30 and 1 days old these lie beyond, exactly on and well inside the 30 day limit used
    // below.
    ASSERT_TRUE(PutDevice(db, "old", now.Add(-31 * day)).ok());
    ASSERT_TRUE(PutDevice(db, "edge", now.Add(-30 * day)).ok());
    ASSERT_TRUE(PutDevice(db, "fresh", now.Add(-1 * day)).ok());
    db.Close();
    // Maintenance runs during Open, so the reopen gives it the chance to act on the stored
    // records.
    ASSERT_TRUE(db.Open(kShortTimeout).ok());
    EXPECT_THAT(DeviceKeys(db), ElementsAre("edge", "fresh", "old"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Device database maintenance")));
  }

  tSystemDatabase db(path, Options(log.logger.get(), &clock));
  db.SetDeviceMaintenance(DeviceHook(30 * day));
  ASSERT_TRUE(db.Open(kShortTimeout).ok()) << db.GetLastError().message();
  EXPECT_THAT(DeviceKeys(db), ElementsAre("edge", "fresh"));  // exactly at the limit is not older
  EXPECT_THAT(log.text(), HasSubstr("Device database maintenance started"));
  EXPECT_THAT(log.text(), HasSubstr("Device database maintenance: removed 1 old records"));

  // Retention is read at each run.
  db.SetDeviceMaintenance(DeviceHook(2 * day));
  // At 2 days the edge record, 30 days old, is now too old while fresh at 1 day stays. The direct
  // call shows that a run needs no reopen.
  ASSERT_TRUE(db.DevicesMaintenance().ok());
  EXPECT_THAT(DeviceKeys(db), ElementsAre("fresh"));
  EXPECT_EQ(CountOf(log.text(), "Device database maintenance: removed 1 old records"), 2);

  // A missing devices bucket is no error.
  ASSERT_TRUE(db.GetDB()->DeleteBucket(kDevicesBucket).ok());
  EXPECT_TRUE(db.DevicesMaintenance().ok());
}

TEST(SystemDatabase, MaintenanceKeepsUndecodableRecordsAndOpens) {
  testutil::TempDir dir;
  const std::string path = dir.Path("system.db");
  auto log = testutil::CapturedLogger::New();
  const lib::Time now = lib::Time::DateUTC(2025, 3, 10, 12);
  lib::FakeClock clock(now);
  {
    // The block ends this handle before the next one opens the file; while both lived, the lock
    // would refuse the second.
    tSystemDatabase db(path, Options(nullptr, &clock));
    ASSERT_TRUE(db.Open(kShortTimeout).ok());
    ASSERT_TRUE(PutDevice(db, "a-old", now.Add(-std::chrono::hours(24 * 90))).ok());
    // The prefixes a to d fix the scan order, with the two unreadable records between the old
    // ones. A run that stopped at b-bad would leave d-old behind. This value is valid JSON with a
    // number where a time belongs, and the next is not JSON at all.
    ASSERT_TRUE(PutRaw(db, kDevicesBucket, "b-bad", R"({"timestamp":17})").ok());
    ASSERT_TRUE(PutRaw(db, kDevicesBucket, "c-junk", "not json").ok());
    ASSERT_TRUE(PutDevice(db, "d-old", now.Add(-std::chrono::hours(24 * 31))).ok());
  }

  tSystemDatabase db(path, Options(log.logger.get(), &clock));
  db.SetDeviceMaintenance(DeviceHook(std::chrono::hours(24 * 30)));
  ASSERT_TRUE(db.Open(kShortTimeout).ok()) << db.GetLastError().message();
  EXPECT_TRUE(db.IsAvailable());
  // The old records on both sides of the broken ones are still removed.
  EXPECT_THAT(DeviceKeys(db), ElementsAre("b-bad", "c-junk"));
  DeviceRec probe;
  EXPECT_THAT(log.text(), HasSubstr("Device database maintenance: skipping undecodable record b-bad: " +
                                    lib::FromJSON(R"({"timestamp":17})", probe).message()));
  EXPECT_THAT(log.text(), HasSubstr("Device database maintenance: skipping undecodable record c-junk: "));
  EXPECT_THAT(log.text(), HasSubstr("Device database maintenance: removed 2 old records"));
}

TEST(SystemDatabase, ReadersAndWritersMeetACloseWithErrorsOnly) {
  testutil::TempDir dir;
  tSystemDatabase db(dir.Path("system.db"));
  ASSERT_TRUE(db.Open(kShortTimeout).ok());
  ASSERT_TRUE(PutDevice(db, "W1", lib::Time::DateUTC(2025, 1, 1)).ok());

  std::atomic<int> done{0};
  // One list per thread, so no lock is needed: a thread appends only to its own, and they are read
  // after the joins.
  std::vector<std::vector<std::string>> errors(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        lib::Status st;
        // Threads 0 to 3 read and thread 4 writes; i % 50 keeps the writer to 50 keys, so the file
        // does not grow without end.
        if (t == 4) {
          st = PutDevice(db, "N" + std::to_string(i % 50), lib::Time::DateUTC(2025, 1, 1));
        } else {
          DeviceRec rec;
          st = GetDevice(db, "W1", rec);
        }
        if (st.ok()) {
          ++done;
          continue;
        }
        // A call that already held the store when Close ran can report "database not open"; the
        // thread goes on until the unavailable error ends its loop.
        errors[t].push_back(st.message());
        // After the close every call sees the unavailable database.
        if (lib::Is(st, ErrDatabaseNotAvailable())) return;
      }
    });
  }
  while (done.load() < 300) std::this_thread::yield();
  // Closed only after 300 successful calls, so the threads are in full swing when it happens.
  std::thread closer([&] { db.Close(); });
  closer.join();
  for (auto& t : threads) t.join();
  for (const auto& errs : errors) {
    // A thread's loop ends only on an error, so an empty list would mean it never met the close.
    ASSERT_FALSE(errs.empty());
    for (const auto& e : errs) EXPECT_THAT(e, ::testing::AnyOf("database not available", "database not open"));
  }
}

}  // namespace
}  // namespace kestova::server
