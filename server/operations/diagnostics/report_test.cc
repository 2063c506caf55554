// The diagnostics routes behind the real router and serve loop, over the
// device link's real system database file, its connection table with
// grpc++ desktops and drivers, and its store of live transactions.
#include "server/operations/diagnostics/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "lib/format.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/store.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/testing/harness.h"
#include "server/operations/metrics/metrics.h"
#include "server/transactions/store.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using kestova::testing::Client;
using kestova::testing::DeviceLinkHarness;
using kestova::testing::RoutedReply;

// The ids differ only at the end. kGone names a group that Config() does not define, so a device
// stored with it points at a group the configuration cannot resolve.
constexpr char kDefault[] = "0d000000-0000-4000-8000-000000000000";
constexpr char kGroup[] = "0d000000-0000-4000-8000-000000000001";
constexpr char kGone[] = "0d000000-0000-4000-8000-0000000000ff";
constexpr char kEDokladyDataset[] = "0d000000-0000-4000-8000-0000000000e1";
constexpr char kMRZDataset[] = "0d000000-0000-4000-8000-0000000000a1";

// The arguments fill the text in its own order: default group, second group, MRZ dataset, eDoklady
// dataset. Both datasets sit in the second group, so a transaction must go through its device's
// group to reach a dataset name.
std::string Config() {
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default"}, {"uuid": "%s", "name": "Přepážka", "color": "#112233",
    "dataSourceEnabled": ["MRZ", "CZ_EDOKLADY"],
    "datasourceMrz": {"datasets": [{"uuid": "%s", "name": "Pas", "enabled": true, "fields": {"familyName": 1}}]},
    "datasourceCzEdoklady": {"datasets": [{"uuid": "%s", "name": "Občanka", "fields": {"portrait": 1}}]}}]})",
                      kDefault, kGroup, kMRZDataset, kEDokladyDataset);
}

// A text that does not parse is a non-fatal failure and yields a default value. At() then finds
// nothing in it, so the test goes on to report its other mismatches instead of crashing.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Lookups can be chained without checks, because a missing key or a non-object gives the shared
// static value. The result otherwise refers into `v`. Reading from a temporary, as in At(Report(),
// "cpu"), therefore needs a copy or use within the same expression.
const json::Value& At(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr ? *m : missing;
}

std::string Str(const json::Value& v, std::string_view key) {
  const json::Value& m = At(v, key);
  return m.is_string() ? m.as_string() : "<none>";
}

std::string Text(const json::Value& v) {
  auto t = json::Serialize(v);
  return t.ok() ? *t : "<unwritable>";
}

bool Has(const json::Value& v, std::string_view key) { return v.is_object() && v.Find(key) != nullptr; }

// The TZ variable for one test, given back at its end.
class ZoneScope {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not survive the
  // change. tzset makes the C library take up the new zone at once.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was unset before is removed again rather than left empty, because an empty TZ
  // has a meaning of its own. The second tzset applies the restored zone to the tests that follow.
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A /proc tree with only the machine's CPU line, so the collector has no
// process handle.
class MachineOnly {
 public:
  // Writes `busy` into the user column and `idle` into the idle column of /proc/stat. These are
  // running totals, so a load comes from the difference of two calls. Each call replaces the file,
  // and the temporary stream closes it at the end of the statement, before a later read.
  void CPU(std::uint64_t busy, std::uint64_t idle) {
    std::ofstream(dir_.Path("stat")) << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0 0 0\ncpu0 0 0 0 0\n";
  }
  std::string root() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
};

// Holds every source that the options point to, and builds the server lazily on the first Send. A
// test can therefore change the database, clock or memory figures first, or call Serve with its
// own options.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The first CPU reading is 100 busy of 1000 ticks in total, the base for the usage computed in
  // later tests. The one active listener accounts for the listenerCount of 1 in the report.
  DiagnosticsTest() {
    machine_.CPU(100, 900);
    stats_.ListenerStartTime = clock_.Now();
    stats_.ActiveListeners = {"127.0.0.1:51201 (tcp)"};
  }

  // Metrics, certificates and heap are left unset, so their defaults apply unless a test fills
  // them. The pointers refer to fixture members and stay valid for as long as the fixture lives.
  DiagnosticsOptions Options() {
    DiagnosticsOptions o;
    o.config = &h_.config();
    o.db = &h_.db();
    o.netStats = &stats_;
    o.connections = &h_.connections();
    o.transactions = &h_.store();
    o.version = "2.0.0";
    // Two hours before the fake clock, which gives the uptime text "2 hodiny". It is fixed when
    // Options() runs, so advancing the clock afterwards lengthens the uptime.
    o.startTime = clock_.Now().Add(-std::chrono::hours(2));
    o.procRoot = machine_.root();
    // The lambda reads memory_ at the time of the request, so a test can alter the figures even
    // after taking its options.
    o.systemMemory = [this]() -> lib::Result<SystemMemory> { return memory_; };
    // A fixed failed check keeps the tests off the network and gives the error fields known text.
    o.timeCheck = [] {
      TimeCheck t;
      t.worldTime = "Error";
      t.worldTimeError = "All NTP servers failed: none asked";
      t.timeDiff = "Error";
      t.timeDiffError = t.worldTimeError;
      return t;
    };
    o.clock = &clock_;
    o.logger = log_.logger.get();
    return o;
  }

  std::string Log() const { return log_.text(); }

  // Replaces any running server. The ASSERT at the end leaves only this helper, so a failed start
  // does not by itself end the calling test.
  void Serve(DiagnosticsOptions o) {
    // The old server goes first, because its handlers come from the Diagnostics object that the
    // next statement destroys.
    served_.reset();
    diagnostics_ = std::make_unique<Diagnostics>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, diagnostics_->Handlers());
    RouterOptions ro;
    ro.archivePath = h_.dataDir() + "/admin.tgz";
    // An empty session check lets requests through without a login, so the tests see the handlers'
    // own replies.
    ro.checkSession = [](Request&, Response&) {};
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // Starts the server with the default options if no test has called Serve. A test with other
  // options must call Serve before its first request.
  RoutedReply Send(const std::string& method, const std::string& path) {
    if (!served_) Serve(Options());
    return served_->Send(method, "/api/v1" + path);
  }
  json::Value Report() {
    RoutedReply r = Send("GET", "/diagnostics");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }

  // Writes in one update transaction straight into the database, past the routes. The bucket must
  // already exist, as an error from getBucket is returned and fails the test.
  void Put(std::string_view bucket, std::string_view key, std::string_view value) {
    lib::Status st = h_.db().GetDB()->Update([&](WriteTxn& txn) -> lib::Status {
      auto b = getBucket(txn, bucket);
      if (!b.ok()) return b.error();
      return b->Put(key, value);
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // An absent key gives nullopt, while an unknown bucket or a failed read also fails the test, so
  // the two are not confused. The result owns its bytes and can be used after the read transaction
  // has ended.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(h_.db()
                    .GetDB()
                    ->View([&](ReadTxn& txn) -> lib::Status {
                      auto b = getBucket(txn, bucket);
                      if (!b.ok()) return b.error();
                      auto v = b->Get(key);
                      if (!v.ok()) return v.error();
                      out = *v;
                      return lib::Status();
                    })
                    .ok());
    return out;
  }

  // A live transaction put into the store as the engine leaves it.
  void Live(const std::string& id, const std::string& device, const std::string& dataset, const std::string& status,
            const std::string& source, lib::Duration age, bool specimen = false) {
    // Only the fields that the lists and statistics are checked for are set; the rest keep their
    // defaults, such as the unset completion time that is expected as "".
    auto tx = std::make_shared<document::Transaction>();
    document::TransactionInfo& i = tx->TransactionInfo;
    i.ID = id;
    i.DeviceID = device;
    i.DeviceHostname = "PC-" + device;
    i.DeviceType = "DESKTOP";
    i.DatasetUUID = dataset;
    i.DataSourceType = source;
    i.Status = status;
    i.IsSpecimen = specimen;
    i.CreatedAt = clock_.Now().Add(-age);
    // Last use lies at half the age, so creation and last use stay distinguishable: an age of 4
    // minutes gives a last use 2 minutes ago.
    i.LastUsage = clock_.Now().Add(-age / 2);
    tx->Document.DocumentDetails.DocumentType = "P";
    h_.store().Set(id, tx);
  }

  DeviceLinkHarness h_{{.configJSON = Config()}};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // Starts at the present moment cut to whole seconds and in the local zone, so times formatted by
  // a test match those in the report exactly. It moves only when a test advances it.
  lib::FakeClock clock_{lib::Time::FromUnix(lib::SystemClock().Now().Unix()).Local()};
  MachineOnly machine_;
  NetworkStats stats_;
  // Available memory is 80 of 1000 MiB, or 8.0%, which is below the 10% limit, so the low memory
  // warning is on unless a test raises the figure.
  SystemMemory memory_{.total = 1000 << 20, .available = 80 << 20, .used = 920 << 20, .free = 50 << 20,
                       .usedPercent = 92};
  // Members are destroyed in reverse order, so the server stops first, then Diagnostics goes, and
  // the sources it points to go last. Keep these two at the end.
  std::unique_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

// --- The report -----------------------------------------------------------

TEST_F(DiagnosticsTest, TheReportHoldsItsSectionsInOrder) {
  Put("templates", "t1", R"({"name":"A"})");
  RoutedReply r = Send("GET", "/diagnostics");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = Parse(r.body);
  std::vector<std::string> keys;
  // The parsed object keeps its members in the order of the text, so this compares the order in
  // which the sections were written, not just their presence.
  for (const auto& [k, x] : v.as_object()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("status", "healthSummary", "application", "database", "groupsTLSSigners", "config",
                                "network", "memory", "cpu", "transactions"));

  const json::Value& app = At(v, "application");
  EXPECT_EQ(Str(app, "name"), "Kestova-Server");
  EXPECT_EQ(Str(app, "version"), lib::Sprintf("2.0.0 (%s)", std::string(__VERSION__)));
  EXPECT_EQ(Str(app, "uptime"), "2 hodiny");
  EXPECT_EQ(Str(app, "currentTime"), lib::FormatRFC3339(clock_.Now()));
  EXPECT_EQ(Str(app, "worldTime"), "Error");
  EXPECT_EQ(Str(app, "timeDiffError"), "All NTP servers failed: none asked");
  EXPECT_GE(At(app, "taskCount").as_number().i, 1);

  const json::Value& db = At(v, "database");
  EXPECT_TRUE(At(db, "available").as_bool());
  EXPECT_EQ(Str(db, "type"), "system");
  EXPECT_EQ(Str(db, "path"), h_.db().GetDatabasePath());
  EXPECT_GT(At(db, "fileSize").as_number().i, 0);
  EXPECT_FALSE(Has(db, "lastError"));
  const json::Value& templates = At(At(db, "buckets"), "templates");
  EXPECT_EQ(At(templates, "keyCount").as_number().i, 1);
  EXPECT_EQ(At(templates, "depth").as_number().i, 1);
  EXPECT_EQ(At(templates, "leafPageN").as_number().i, 1);
  EXPECT_EQ(At(templates, "bucketN").as_number().i, 1);
  EXPECT_EQ(At(At(At(db, "buckets"), "specimens"), "keyCount").as_number().i, 0);

  const json::Value& net = At(v, "network");
  EXPECT_EQ(At(net, "listenerCount").as_number().i, 1);
  EXPECT_EQ(Str(net, "requestsPerSecond"), "0.00");
  EXPECT_EQ(At(At(v, "config"), "groups").as_number().i, 2);
  EXPECT_FALSE(At(At(v, "config"), "grpcTLSActive").as_bool());
  EXPECT_EQ(At(v, "groupsTLSSigners").type(), json::Value::Type::kArray);
}

TEST_F(DiagnosticsTest, AnUnavailableDatabaseKeepsItsErrorAndIsAHealthIssue) {
  // The time of the opening attempt is taken before the error is set. The report is expected to
  // show this same time afterwards, as setting the error state does not count as a new attempt.
  const lib::Time opened = h_.db().GetLastAttempt();
  ASSERT_FALSE(opened.IsZero());
  h_.db().Close();
  h_.db().setErrorState(lib::Error("timeout"));
  // Puts the report's clock later than the attempt, so that there is an age for lastAttemptAgo.
  clock_.Advance(std::chrono::minutes(3));
  json::Value v = Report();
  const json::Value& db = At(v, "database");
  std::vector<std::string> keys;
  for (const auto& [k, x] : db.as_object()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("available", "path", "type", "lastError", "lastAttempt", "lastAttemptAgo"));
  EXPECT_FALSE(At(db, "available").as_bool());
  EXPECT_EQ(Str(db, "lastError"), "timeout");
  EXPECT_EQ(Str(db, "lastAttempt"), lib::FormatRFC3339(opened));
  const json::Value& issues = At(At(v, "healthSummary"), "issues");
  // Searches the list instead of comparing it whole, because other issues, such as the low memory
  // of this fixture, may stand beside this one.
  bool found = false;
  for (const json::Value& i : issues.as_array()) found = found || i.as_string() == "System database not available";
  EXPECT_TRUE(found) << Text(issues);
}

TEST_F(DiagnosticsTest, NoLiveTransactionAndTheCleanupFigures) {
  json::Value t = At(Report(), "transactions");
  // Before the first cleanup its time is the zero time, shown as year 1, and lastCleanupAgo is
  // absent.
  EXPECT_EQ(Text(t),
            R"({"cleanup":{"lastCleanup":"0001-01-01T00:00:00Z","lastCleanupCount":0,"totalCleaned":0},)"
            R"("specimenCount":0,"statusCounts":{},"totalCount":0})");

  // The store is empty, so nothing can be removed, yet the run itself is recorded and from then on
  // its age is reported.
  h_.store().CleanupOld(std::chrono::minutes(15));
  t = At(Report(), "transactions");
  EXPECT_TRUE(Has(At(t, "cleanup"), "lastCleanupAgo"));
}

TEST_F(DiagnosticsTest, TheZoneTextCutsTheOffsetTowardZero) {
  const std::time_t now = static_cast<std::time_t>(clock_.Now().Unix());
  {
    // POSIX zone strings have the opposite sign: "-5:30" lies east of UTC. The offset is +19800
    // seconds, and 19800 / 3600 cut toward zero is 5. Each block restores TZ before the next zone
    // is set.
    ZoneScope zone("IST-5:30");
    EXPECT_EQ(getServerTimezone(now), "IST (UTC+5)");
    EXPECT_THAT(Str(At(Report(), "application"), "timezone"), EndsWith("(UTC+5)"));
  }
  {
    // West of UTC by 3:30, or -12600 seconds. Cutting toward zero gives -3, where rounding down
    // would give -4.
    ZoneScope zone("NST3:30");
    EXPECT_EQ(getServerTimezone(now), "NST (UTC-3)");
  }
  ZoneScope utc("UTC0");
  EXPECT_EQ(getServerTimezone(now), "UTC (UTC+0)");
}

TEST_F(DiagnosticsTest, LowMemoryAndNoProcessHandle) {
  DiagnosticsOptions o = Options();
  MetricsOptions mo;
  mo.procRoot = machine_.root();
  mo.clock = &clock_;
  o.metrics = std::make_shared<MetricsCollector>(std::move(mo));
  // The machine-only tree has no process entries, so the collector opens no handle. Without this
  // precondition the absent fields below would prove nothing.
  ASSERT_FALSE(o.metrics->process());
  Serve(std::move(o));
  json::Value v = Report();
  const json::Value& mem = At(v, "memory");
  EXPECT_TRUE(At(mem, "lowMemoryWarning").as_bool());
  EXPECT_EQ(Str(mem, "lowMemoryMessage"), "Low available memory: 8.0% (less than 10%)");
  EXPECT_EQ(At(mem, "systemUsedPercent").as_double(), 92);
  // Fields that need the process are left out altogether rather than written as 0, while the
  // system figures stay.
  for (const char* key : {"rss", "vms", "percentOfTotal", "rssBytes"}) EXPECT_FALSE(Has(mem, key)) << key;
  const json::Value& cpu = At(v, "cpu");
  for (const char* key : {"processPercent", "cpuTimes", "numThreads", "processTaskCount"}) {
    EXPECT_FALSE(Has(cpu, key)) << key;
  }
  EXPECT_EQ(At(cpu, "numCPU").as_number().i, 1);
}

TEST_F(DiagnosticsTest, WithAProcessHandleTheProcessFiguresAreThere) {
  DiagnosticsOptions o = Options();
  o.procRoot = "/proc";
  o.metrics = std::make_shared<MetricsCollector>(MetricsOptions{});
  ASSERT_TRUE(o.metrics->process());
  // Half of the memory available is above the 10% limit, so the warning must be absent. The system
  // figures still come from memory_, though the process figures come from the real /proc.
  memory_.available = 500 << 20;
  Serve(std::move(o));
  json::Value v = Report();
  const json::Value& mem = At(v, "memory");
  for (const char* key : {"rss", "vms", "rssBytes", "vmsBytes", "percentOfTotal", "data", "stack"}) {
    EXPECT_TRUE(Has(mem, key)) << key;
  }
  EXPECT_FALSE(Has(mem, "lowMemoryWarning"));
  const json::Value& cpu = At(v, "cpu");
  for (const char* key : {"processPercent", "processPercentRaw", "cpuTimes", "numThreads", "processTaskCount"}) {
    EXPECT_TRUE(Has(cpu, key)) << key;
  }
  EXPECT_GE(At(cpu, "processTaskCount").as_number().i, 2);  // this test runs the serve loop's threads
}

TEST_F(DiagnosticsTest, UsageIsTheNewestSampleOfTheLastMinute) {
  DiagnosticsOptions o = Options();
  MetricsOptions mo;
  mo.procRoot = machine_.root();
  mo.clock = &clock_;
  auto metrics = std::make_shared<MetricsCollector>(std::move(mo));
  // The collector must exist before this line, as it has already read 100 busy and 900 idle. The
  // new totals are 1000 and 1000, so 900 of the 1000 ticks in between were busy, which is 90%.
  machine_.CPU(100 + 900, 900 + 100);  // 90 % busy since the first reading
  metrics->collectMetrics();
  o.metrics = metrics;
  Serve(std::move(o));
  json::Value cpu = At(Report(), "cpu");
  EXPECT_DOUBLE_EQ(At(cpu, "usage").as_double(), 90);
  EXPECT_TRUE(At(cpu, "highCPUWarning").as_bool());
  EXPECT_EQ(Str(cpu, "highCPUMessage"), "High CPU usage: 90.0% (more than 80%)");

  // With samples every few minutes, the last one soon lies outside the minute.
  clock_.Advance(std::chrono::seconds(61));
  // The sample is now 61 seconds old and outside the window. Usage falls back to 0 instead of
  // keeping the stale 90, and the warning goes with it.
  cpu = At(Report(), "cpu");
  EXPECT_EQ(At(cpu, "usage").as_double(), 0);
  EXPECT_FALSE(Has(cpu, "highCPUWarning"));
}

// --- The database browser --------------------------------------------------

TEST_F(DiagnosticsTest, EachValueIsShownByItsKind) {
  // The keys are unsorted and there is extra spacing, so the reply shows that a JSON value is
  // written anew, compact and with sorted keys, while `size` remains the length of the stored
  // bytes.
  const std::string tpl = R"({"uuid": "t1", "name": "Výstup",  "content": "x"})";
  Put("templates", "t1", tpl);
  Put("templates", "t2-text", "a\nb");
  // The explicit length keeps the bytes after the zero, which a plain literal would lose. The zero
  // byte makes the value binary, and its five bytes become "YWIAY2Q=" in base64.
  Put("templates", "t3-zero", std::string("ab\0cd", 5));
  // Byte 0x85 is a C1 control code and makes the value binary, unlike the newline in the entry
  // before last.
  Put("templates", "t4-c1", "x\x85y");
  // A lone 0xE9 is not valid UTF-8 but is still classed as a string. It is shown as the
  // replacement character, while `size` counts the 4 stored bytes.
  Put("templates", "t5-latin", "caf\xe9");
  RoutedReply r = Send("GET", "/diagnostics/bucket/templates");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"status":"success","bucketName":"templates","entries":[)"
            R"({"key":"t1","value":{"content":"x","name":"Výstup","uuid":"t1"},"valueType":"json","size":)" +
                std::to_string(tpl.size()) +
                R"(},)"
                R"({"key":"t2-text","value":"a\nb","valueType":"string","size":3},)"
                R"({"key":"t3-zero","value":"YWIAY2Q=","valueType":"binary","size":5},)"
                R"({"key":"t4-c1","value":"eIV5","valueType":"binary","size":3},)"
                R"({"key":"t5-latin","value":"caf\ufffd","valueType":"string","size":4}],"count":5})")
      << r.body;
}

TEST_F(DiagnosticsTest, EmptyAndUnknownBuckets) {
  RoutedReply empty = Send("GET", "/diagnostics/bucket/specimens");
  EXPECT_EQ(empty.status, 200);
  // An empty bucket has `entries` null, not an empty array, so readers of this reply must accept
  // both.
  EXPECT_EQ(empty.body, R"({"status":"success","bucketName":"specimens","entries":null,"count":0})");

  RoutedReply get = Send("GET", "/diagnostics/bucket/x");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, R"({"status":"error","error":"bucket 'x' not found"})");
  RoutedReply del = Send("DELETE", "/diagnostics/bucket/x/entry/k");
  // The same error text comes with 500 here but with 404 on the read route, so clients cannot rely
  // on one status for an unknown bucket.
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.body, R"({"status":"error","error":"bucket 'x' not found"})");
}

TEST_F(DiagnosticsTest, DeletingKeys) {
  Put("devices", "a/b", R"({"DeviceID":"a/b"})");
  // A second key equal to the part before the slash. If the route cut the key at the slash, this
  // entry would be deleted instead of "a/b".
  Put("devices", "a", R"({"DeviceID":"a"})");
  RoutedReply r = Send("DELETE", "/diagnostics/bucket/devices/entry/a/b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"Entry was successfully deleted","bucketName":"devices","key":"a/b"})");
  EXPECT_FALSE(Get("devices", "a/b"));
  EXPECT_TRUE(Get("devices", "a"));

  RoutedReply missing = Send("DELETE", "/diagnostics/bucket/devices/entry/nothing-here");
  // Deleting an absent key succeeds like a real deletion, so a repeated request is harmless and
  // the reply does not tell whether the key existed.
  EXPECT_EQ(missing.status, 200);
  EXPECT_THAT(missing.body, HasSubstr(R"("message":"Entry was successfully deleted")"));
  EXPECT_THAT(Log(), HasSubstr("API-BucketEntryDelete: successfully deleted key 'a/b' from bucket 'devices'"));
}

TEST_F(DiagnosticsTest, SessionIdsAreMasked) {
  const std::string id = "abcdEFGHIJKLMNOPwxyz";
  Put("sessions", id, R"({"id":")" + id + R"(","data":"e30=","created_at":"2026-01-01T00:00:00Z"})");
  RoutedReply r = Send("GET", "/diagnostics/bucket/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  // The mask keeps the first and last four characters and is applied to the key and to the `id`
  // inside the value, as either alone would reveal the session.
  EXPECT_THAT(r.body, HasSubstr(R"({"key":"abcd****wxyz","value":{"created_at":"2026-01-01T00:00:00Z","data":"e30=","id":"abcd****wxyz"})"));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("EFGH")));

  // Deletion takes the full id, since the masked form shown in the list does not identify an
  // entry. The log line masks it again.
  RoutedReply del = Send("DELETE", "/diagnostics/bucket/sessions/entry/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(Get("sessions", id));
  EXPECT_THAT(Log(), HasSubstr("successfully deleted key 'abcd****wxyz' from bucket 'sessions'"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(id)));
}

TEST_F(DiagnosticsTest, AnUnavailableDatabaseGives503) {
  h_.db().Close();
  // The first pair names its type so that the list's element type can be deduced; the second can
  // then be written in plain braces.
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/diagnostics/bucket/devices"},
                                     {"DELETE", "/diagnostics/bucket/devices/entry/a"}}) {
    RoutedReply r = Send(method, path);
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.body, R"({"status":"error","error":"Database not available"})");
  }
  EXPECT_THAT(Log(), HasSubstr("API-BucketContent: database not available"));
  EXPECT_THAT(Log(), HasSubstr("API-BucketEntryDelete: database not available"));
}

// --- The live lists --------------------------------------------------------

TEST_F(DiagnosticsTest, ConnectedDesktopAndDriver) {
  RoutedReply none = Send("GET", "/diagnostics/grpc-connections");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"status":"success","count":0,"connections":[]})");

  Client desktop = h_.Desktop("PC7", "pc7");
  {
    // A gRPC client context serves one call only, so the desktop and the driver each get their own
    // in a separate block.
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    DesktopConfigResponse cfg;
    grpc::Status st = desktop.desktop().GetConfig(&ctx, ::Empty(), &cfg);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  Client driver = h_.Driver("PC7", "pc7");
  {
    grpc::ClientContext ctx;
    driver.Apply(ctx);
    DesktopConfigResponse cfg;
    (void)driver.driver().GetConfig(&ctx, ::Empty(), &cfg);
  }
  // Both calls have ended once their entries show no method.
  json::Value listed;
  // The server may finish its bookkeeping after the client has its reply, so the list is polled.
  // `listed` keeps the last answer for the checks below.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    listed = Parse(Send("GET", "/diagnostics/grpc-connections").body);
    if (At(listed, "count").as_number().i != 2) return false;
    for (const json::Value& c : At(listed, "connections").as_array()) {
      if (Str(c, "currentMethod") != "") return false;
    }
    return true;
  }));
  std::map<std::string, json::Value> byKey;
  for (const json::Value& c : At(listed, "connections").as_array()) byKey[Str(c, "connectionId")] = c;
  // Both keys are checked first, because operator[] on the map would insert an empty value for a
  // missing one. The driver shares the device id, and its ":DRIVER" suffix keeps the two entries
  // apart.
  ASSERT_TRUE(byKey.count("PC7") && byKey.count("PC7:DRIVER")) << Text(listed);
  EXPECT_EQ(Str(byKey["PC7"], "deviceId"), "PC7");
  EXPECT_EQ(Str(byKey["PC7"], "appName"), "Kestova-Desktop");
  EXPECT_EQ(Str(byKey["PC7:DRIVER"], "appName"), "Kestova-Desktop-Driver");
  EXPECT_EQ(Str(byKey["PC7:DRIVER"], "deviceType"), "DRIVER");
  EXPECT_GE(At(byKey["PC7"], "requestCount").as_number().i, 1);
  EXPECT_THAT(Str(byKey["PC7"], "userAgent"), HasSubstr("grpc-c++"));
  EXPECT_EQ(Str(At(byKey["PC7"], "metadata"), "content-type"), "application/grpc");
}

TEST_F(DiagnosticsTest, LiveTransactionsWithTheirGroupsAndDatasets) {
  // Three cases of device are covered: D1 with a configured group, D2 with a group that is not
  // configured, and D9 with no stored record.
  tDeviceDatabaseClient inGroup;
  inGroup.DeviceID = "D1";
  inGroup.Group = kGroup;
  ASSERT_TRUE(SetDevice(h_.db(), inGroup).ok());
  tDeviceDatabaseClient gone;
  gone.DeviceID = "D2";
  gone.Group = kGone;
  ASSERT_TRUE(SetDevice(h_.db(), gone).ok());

  Live("t-edoklady", "D1", kEDokladyDataset, "CONFIRM", "CZ_EDOKLADY", std::chrono::minutes(4));
  Live("t-mrz", "D1", kMRZDataset, "COMPLETED", "MRZ", std::chrono::minutes(2), /*specimen=*/true);
  (void)h_.store().Update("t-mrz", [&](document::Transaction& t) { t.TransactionInfo.CompletedAt = clock_.Now(); });
  Live("t-norecord", "D9", kEDokladyDataset, "PROCESSING", "CZ_EDOKLADY", std::chrono::minutes(1));
  Live("t-gone", "D2", kEDokladyDataset, "CONFIRM", "CZ_EDOKLADY", std::chrono::minutes(3));

  RoutedReply r = Send("GET", "/diagnostics/transactions");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = Parse(r.body);
  EXPECT_EQ(At(v, "count").as_number().i, 4);
  std::map<std::string, json::Value> byId;
  for (const json::Value& t : At(v, "transactions").as_array()) byId[Str(t, "transactionId")] = t;

  // References into the map stay valid while later lookups add elements. A missing transaction
  // would appear as an empty value and fail the checks on its fields.
  const json::Value& ed = byId["t-edoklady"];
  std::vector<std::string> keys;
  for (const auto& [k, x] : ed.as_object()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("transactionId", "datasetUuid", "documentType", "isSpecimen", "status",
                                "statusCheckCount", "createdAt", "completedAt", "error", "errorCode", "deviceId",
                                "deviceHostname", "deviceType", "groupUuid", "groupName", "groupColor",
                                "datasourceName", "datasetName", "metadata", "log"));
  EXPECT_EQ(Str(ed, "groupUuid"), kGroup);
  EXPECT_EQ(Str(ed, "groupName"), "Přepážka");
  EXPECT_EQ(Str(ed, "groupColor"), "#112233");
  EXPECT_EQ(Str(ed, "datasourceName"), "eDoklady");
  EXPECT_EQ(Str(ed, "datasetName"), "Občanka");
  EXPECT_EQ(Str(ed, "completedAt"), "");
  EXPECT_EQ(Str(ed, "documentType"), "P");
  EXPECT_TRUE(At(ed, "metadata").is_null());

  const json::Value& mrz = byId["t-mrz"];
  EXPECT_EQ(Str(mrz, "groupName"), "Přepážka");
  // The group resolves, but the MRZ source gets neither a source name nor a dataset name, even
  // though its dataset "Pas" is in the configuration.
  EXPECT_EQ(Str(mrz, "datasourceName"), "");
  EXPECT_EQ(Str(mrz, "datasetName"), "");
  EXPECT_EQ(Str(mrz, "completedAt"), lib::FormatRFC3339(clock_.Now()));

  for (const char* key : {"groupUuid", "groupName", "groupColor", "datasourceName", "datasetName"}) {
    EXPECT_EQ(Str(byId["t-norecord"], key), "") << key;
  }
  // The group id comes from the device record and is kept although the group is unknown; the names
  // that need the configuration are empty.
  EXPECT_EQ(Str(byId["t-gone"], "groupUuid"), kGone);
  EXPECT_EQ(Str(byId["t-gone"], "groupName"), "");
  EXPECT_EQ(Str(byId["t-gone"], "groupColor"), "");
  EXPECT_EQ(Str(byId["t-gone"], "datasetName"), "");

  const json::Value& stats = At(v, "stats");
  EXPECT_EQ(At(stats, "totalCount").as_number().i, 4);
  EXPECT_EQ(At(stats, "specimenCount").as_number().i, 1);
  EXPECT_EQ(Text(At(stats, "statusCounts")), R"({"COMPLETED":1,"CONFIRM":2,"PROCESSING":1})");
  EXPECT_EQ(Str(stats, "oldestCreatedAt"), lib::FormatRFC3339(clock_.Now().Add(-std::chrono::minutes(4))));
  EXPECT_EQ(Str(stats, "newestCreatedAt"), lib::FormatRFC3339(clock_.Now().Add(-std::chrono::minutes(1))));
  // The oldest transaction was created 4 minutes ago. Its last use lies at half that age, so the
  // oldest last use is 2m0s.
  EXPECT_EQ(Str(stats, "oldestCreatedAge"), "4m0s");
  EXPECT_EQ(Str(stats, "oldestLastUsageAge"), "2m0s");
}

}  // namespace
}  // namespace kestova::server::diagnostics
