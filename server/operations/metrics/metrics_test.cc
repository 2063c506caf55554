// The readers over a made /proc tree, the collector on an injected clock,
// and GET /metrics through the real router and serve loop.
#include "server/operations/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/format.h"
#include "lib/json.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::DoubleEq;
using ::testing::HasSubstr;

// The stamps expected further down are written at +02:00: ten hours after this moment is 16:00
// UTC, which a reply shows as 18:00:00+02:00.
const lib::Time kBoot = lib::Time::DateUTC(2025, 6, 2, 6, 0, 0).Local();

// A /proc tree of our own: the machine's "stat" and the process's "stat"
// and "statm".
class ProcTree {
 public:
  explicit ProcTree(const std::string& root) : root_(root) { ::mkdir(root_.c_str(), 0700); }
  const std::string& root() const { return root_; }

  // Ticks of the "cpu" line: user nice system idle iowait irq softirq steal.
  void Machine(const std::vector<std::uint64_t>& ticks, int cpus = 4) {
    std::string text = "cpu ";
    for (std::uint64_t t : ticks) text += " " + std::to_string(t);
    text += " 0 0\n";
    for (int i = 0; i < cpus; ++i) text += lib::Sprintf("cpu%d 1 2 3 4 5 6 7 8 0 0\n", i);
    text += lib::Sprintf("intr 1 2 3\nctxt 99\nbtime %d\nprocesses 7\n", kBoot.Unix());
    testutil::WriteFile(root_ + "/stat", text);
  }
  // The process: CPU ticks in user and kernel mode, its start in ticks
  // after boot, and its size and resident pages.
  void Process(std::uint64_t utime, std::uint64_t stime, std::uint64_t start_ticks, std::uint64_t pages = 1000,
               std::uint64_t resident = 250) {
    ::mkdir((root_ + "/self").c_str(), 0700);
    std::string fields = "S 1 1 1 0 -1 4194560 100 0 0 0";  // fields 3 to 13
    // utime and stime become fields 14 and 15 and start_ticks field 22, the places the reader
    // picks as indexes 11, 12 and 19 once the pid and the name are cut off.
    fields += lib::Sprintf(" %d %d 0 0 20 0 9 0 %d 12345 67", utime, stime, start_ticks);
    // The name holds a blank and a ')' of its own: a parser that stopped at the first ')' would
    // take "srv)" for the state and shift each later field.
    testutil::WriteFile(root_ + "/self/stat", "4242 (kestova (x) srv) " + fields + " 18446744073709551615\n");
    testutil::WriteFile(root_ + "/self/statm", lib::Sprintf("%d %d 30 40 0 50 0\n", pages, resident));
  }

 private:
  std::string root_;
};

// The reader asks sysconf for the tick rate and the page size itself, so the made files use the
// same units: 200 * kTicks is 200 s of CPU whatever the machine's tick rate.
const long kTicks = ::sysconf(_SC_CLK_TCK);
const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));

metrics::HeapFigures Heap() {
  metrics::HeapFigures h;
  constexpr std::uint64_t M = 1024 * 1024;
  h.sys = 40 * M;
  h.heapAlloc = 3 * M;
  h.heapInuse = 3 * M + M / 2;
  h.heapIdle = M / 4;
  h.heapSys = 30 * M;
  return h;
}

// One reader runs through all cases, so each row is measured against the row before it and their
// order matters. Row one sums to 1000 ticks, 200 of them busy; row two to 1250 with 300 busy,
// hence 100 / 250 = 40 percent. The last row repeats its predecessor, where a plain division would
// be 0 / 0.
TEST(ProcReaderTest, MachineCPUSinceThePreviousReading) {
  testutil::TempDir dir;
  ProcTree tree(dir.Path("proc"));
  lib::FakeClock clock(kBoot.Add(std::chrono::hours(1)));
  metrics::ProcReader reader(tree.root(), clock);
  struct Case {
    std::vector<std::uint64_t> ticks;
    double percent;
  };
  // busy = all but idle and iowait
  const Case cases[] = {
      {{100, 0, 100, 700, 100, 0, 0, 0}, 0},     // the first reading only sets the mark
      {{150, 0, 150, 850, 100, 0, 0, 0}, 40},    // busy +100 of +250
      {{150, 0, 150, 950, 100, 0, 0, 0}, 0},     // idle only
      {{200, 10, 150, 950, 100, 20, 10, 10}, 100},  // busy only
      {{200, 10, 150, 950, 100, 20, 10, 10}, 0},    // nothing passed
  };
  for (const Case& c : cases) {
    tree.Machine(c.ticks);
    auto p = reader.MachineCPUPercent();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_THAT(*p, DoubleEq(c.percent)) << ::testing::PrintToString(c.ticks);
  }
  EXPECT_EQ(reader.LogicalProcessors(), 4);
  testutil::WriteFile(tree.root() + "/stat", "intr 1\n");
  EXPECT_EQ(reader.MachineCPUPercent().error().message(), "cpu line not found");
  testutil::WriteFile(tree.root() + "/stat", "cpu 1 2 x 4 5 6 7 8\n");
  EXPECT_EQ(reader.MachineCPUPercent().error().message(), "invalid cpu time \"x\"");
}

TEST(ProcReaderTest, TheOwnProcess) {
  testutil::TempDir dir;
  ProcTree tree(dir.Path("proc"));
  tree.Machine({1, 1, 1, 1, 1, 1, 1, 1});
  // Started 100 s after boot, now 1100 s after boot: 250 s of CPU in 1000 s.
  lib::FakeClock clock(kBoot.Add(std::chrono::seconds(1100)));
  metrics::ProcReader reader(tree.root(), clock);
  EXPECT_FALSE(reader.OpenSelf().has_value());
  tree.Process(200 * kTicks, 50 * kTicks, 100 * kTicks, 1000, 250);
  auto self = reader.OpenSelf();
  ASSERT_TRUE(self.has_value());
  auto cpu = self->CPUPercent();
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_THAT(*cpu, DoubleEq(25));
  auto times = self->Times();
  ASSERT_TRUE(times.ok());
  EXPECT_THAT(times->user, DoubleEq(200));
  EXPECT_THAT(times->system, DoubleEq(50));
  auto mem = self->Memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->vms, static_cast<std::uint64_t>(1000 * kPage));
  EXPECT_EQ(mem->rss, static_cast<std::uint64_t>(250 * kPage));
  // No time passed since the start: 0, not a division by zero.
  clock.Set(kBoot.Add(std::chrono::seconds(100)));
  EXPECT_THAT(*self->CPUPercent(), DoubleEq(0));
  // The handle reads the file anew at each call, so one opened earlier meets the damaged text too.
  // Without a ')' the end of the command name cannot be found and the call fails.
  testutil::WriteFile(tree.root() + "/self/stat", "4242 (srv S 1\n");
  EXPECT_FALSE(self->CPUPercent().ok());
}

TEST(ProcReaderTest, TheRealProcFilesRead) {
  metrics::ProcReader reader("/proc", lib::SystemClock());
  EXPECT_TRUE(reader.MachineCPUPercent().ok());
  auto self = reader.OpenSelf();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->CPUPercent().ok());
  auto mem = self->Memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(mem->rss, 0u);
  EXPECT_GE(mem->vms, mem->rss);
}

// Gives each test a made tree, a clock that the test moves and fixed heap figures. The machine's
// "stat" is there from the start with 200 busy ticks of 1000. A test that wants process figures
// must call Process before it makes a collector, because the process handle is opened in the
// constructor.
class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() : tree_(dir_.Path("proc")), clock_(kBoot.Add(std::chrono::hours(10))) {
    tree_.Machine({100, 0, 100, 700, 100, 0, 0, 0});
  }

  std::shared_ptr<MetricsCollector> Collector(lib::Duration retention = std::chrono::hours(24)) {
    MetricsOptions o;
    o.retention = retention;
    o.clock = &clock_;
    o.procRoot = tree_.root();
    o.heap = Heap;
    return std::make_shared<MetricsCollector>(std::move(o));
  }

  // GET /metrics of the collector through the router.
  kestova::testing::RoutedReply Get(std::shared_ptr<MetricsCollector> c, const std::string& target) {
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, MetricsHandlers(std::move(c)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("missing.tgz");
    ro.checkSession = [](Request&, Response&) {};
    kestova::testing::RoutedTestServer served(handlers, ro, kestova::testing::FreePort());
    EXPECT_TRUE(served.status().ok()) << served.status().message();
    return served.Send("GET", target);
  }

  // The time stamps of both lists of a reply, which must agree.
  std::vector<std::string> Stamps(const kestova::testing::RoutedReply& r) {
    // The checks are EXPECT, not ASSERT, because gtest's fatal assertions need a function that
    // returns void. A body that does not parse therefore leaves by the explicit return below,
    // before v is dereferenced.
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out, memory;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v.ok()) return out;
    for (const json::Value& p : v->Find("detailedCPU")->as_array()) out.push_back(p.Find("timestamp")->as_string());
    for (const json::Value& p : v->Find("detailedMemory")->as_array()) {
      memory.push_back(p.Find("timestamp")->as_string());
    }
    EXPECT_EQ(out, memory);
    return out;
  }

  testutil::TempDir dir_;
  ProcTree tree_;
  lib::FakeClock clock_;
};

// Start takes its first sample before it returns, so the reply holds one point without any wait,
// and the clock, which stands still, lets no second one follow.
TEST_F(CollectorTest, RightAfterTheStartOnePointPerList) {
  tree_.Process(10 * kTicks, 10 * kTicks, 0);
  auto c = Collector();
  c->Start(std::chrono::minutes(1));
  auto r = Get(c, "/api/v1/metrics");
  EXPECT_EQ(Stamps(r).size(), 1u);
  EXPECT_THAT(r.body, HasSubstr(R"({"status":"success","detailedCPU":[{"timestamp":"2025-06-02T18:00:00+02:00",)"));
  c->Stop();
}

TEST_F(CollectorTest, TheTickerSamplesEveryIntervalUntilStopped) {
  auto c = Collector();
  c->Start(std::chrono::minutes(5));
  // The task must be asleep before the clock moves: otherwise the five minutes could pass before
  // it has set its wake-up time, and the second sample would not come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(testutil::WaitUntil([&] { return c->GetDetailedCPUMetrics(std::chrono::hours(1)).size() == 2; }));
  c->Stop();
  EXPECT_EQ(clock_.Sleepers(), 0);
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(c->GetDetailedCPUMetrics(std::chrono::hours(1)).size(), 2u);
  EXPECT_EQ(c->GetDetailedMemoryMetrics(std::chrono::hours(1)).size(), 2u);
}

TEST_F(CollectorTest, TheHoursOfTheRoute) {
  // With 48 h of retention the clean-up keeps even the point that is 30 h old, so what a reply
  // leaves out is the work of the route's hours alone.
  auto c = Collector(std::chrono::hours(48));
  // Points 30 h, exactly 24 h, 23 h, exactly 1 h and 30 min before the end.
  const lib::Time end = clock_.Now().Add(std::chrono::hours(30));
  for (lib::Duration age : {std::chrono::minutes(1800), std::chrono::minutes(1440), std::chrono::minutes(1380),
                            std::chrono::minutes(60), std::chrono::minutes(30)}) {
    clock_.Set(end.Add(-age));
    c->collectMetrics();
  }
  clock_.Set(end);
  // The end is June 4, 00:00 at +02:00. A span is open at its old side: the point exactly 24 h old
  // is missing here, as is the one exactly 1 h old from "hours=1".
  const std::vector<std::string> day = {"2025-06-03T01:00:00+02:00", "2025-06-03T23:00:00+02:00",
                                        "2025-06-03T23:30:00+02:00"};
  struct Case {
    std::string query;
    std::vector<std::string> stamps;
  };
  // Zero, negative, non-numeric, too large and half-numeric values fall back to 24 h. "%2B1" is
  // "+1" once decoded and counts as 1.
  const Case cases[] = {
      {"", day},          {"?hours=0", day},  {"?hours=-5", day}, {"?hours=abc", day},
      {"?hours=48", day}, {"?hours=24", day}, {"?hours=2x", day}, {"?hours=1", {"2025-06-03T23:30:00+02:00"}},
      {"?hours=%2B1", {"2025-06-03T23:30:00+02:00"}},
  };
  for (const Case& cs : cases) EXPECT_EQ(Stamps(Get(c, "/api/v1/metrics" + cs.query)), cs.stamps) << cs.query;
  EXPECT_EQ(MetricsHours("99999999999999999999"), 24);
  EXPECT_EQ(MetricsHours(" 3"), 24);
  EXPECT_EQ(MetricsHours("3"), 3);
}

TEST_F(CollectorTest, NoPointInTheSpanGivesEmptyListsAndNoCollectorNull) {
  // The point survives the clean-up but is 2 h old, outside the hour asked for. The two replies
  // differ in kind: an empty list means nothing in the span, null means no collector.
  auto c = Collector(std::chrono::hours(48));
  c->collectMetrics();
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(Get(c, "/api/v1/metrics?hours=1").body, R"({"status":"success","detailedCPU":[],"detailedMemory":[]})");
  EXPECT_EQ(Get(nullptr, "/api/v1/metrics").body, R"({"status":"success","detailedCPU":null,"detailedMemory":null})");
}

// 24 h are 1440 minutes, and times 1.1 that gives room for 1584. The 1500 samples run past the
// retention, so the clean-up has to trim; the bounds 1440 and 1441 leave open whether a point
// exactly 24 h old stays. Unchanged capacities show that the lists did not have to grow.
TEST_F(CollectorTest, ADayOfOneMinuteSamplesFitsTheInitialRoom) {
  auto c = Collector();
  EXPECT_EQ(c->targetPoints(), 1584u);
  EXPECT_EQ(c->capacities(), std::make_pair(std::size_t{1584}, std::size_t{1584}));
  std::size_t most = 0;
  for (int i = 0; i < 1500; ++i) {
    c->collectMetrics();
    most = std::max(most, c->GetDetailedCPUMetrics(std::chrono::hours(48)).size());
    clock_.Advance(std::chrono::minutes(1));
  }
  EXPECT_LE(most, 1441u);
  EXPECT_GE(most, 1440u);
  EXPECT_EQ(c->GetDetailedMemoryMetrics(std::chrono::hours(48)).size(),
            c->GetDetailedCPUMetrics(std::chrono::hours(48)).size());
  EXPECT_EQ(c->capacities(), std::make_pair(std::size_t{1584}, std::size_t{1584}));
}

TEST_F(CollectorTest, AListThatGrewGetsItsRoomBack) {
  auto c = Collector(std::chrono::hours(1));  // room for 66
  // All 300 one-second samples lie within the hour of retention, so none is removed and the list
  // must grow past 132, twice its first room. Two hours later only the new point is left, and the
  // room is back at 66.
  for (int i = 0; i < 300; ++i) {
    c->collectMetrics();
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_GT(c->capacities().first, 132u);
  clock_.Advance(std::chrono::hours(2));
  c->collectMetrics();
  EXPECT_EQ(c->GetDetailedCPUMetrics(std::chrono::hours(3)).size(), 1u);
  EXPECT_EQ(c->capacities(), std::make_pair(std::size_t{66}, std::size_t{66}));
}

TEST_F(CollectorTest, TheFiguresOfOneSample) {
  // 1 processor; the process used 150 % of it over its life: capped at 100.
  tree_.Machine({100, 0, 100, 700, 100, 0, 0, 0}, 1);
  tree_.Process(1500 * kTicks, 0, 0, 2048, 512);
  clock_.Set(kBoot.Add(std::chrono::seconds(1000)));
  auto c = Collector();
  ASSERT_TRUE(c->process().has_value());
  // Written after the collector exists, whose constructor took the first reading: busy +100 of
  // +250 gives the 40 below.
  tree_.Machine({150, 0, 150, 850, 100, 0, 0, 0}, 1);
  c->collectMetrics();
  auto cpu = c->GetDetailedCPUMetrics(std::chrono::hours(1));
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_THAT(cpu[0].SystemTotal, DoubleEq(40));
  EXPECT_THAT(cpu[0].Process, DoubleEq(100));
  auto mem = c->GetDetailedMemoryMetrics(std::chrono::hours(1));
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_THAT(mem[0].RSS, DoubleEq(512 * kPage / 1048576));
  EXPECT_THAT(mem[0].VMS, DoubleEq(2048 * kPage / 1048576));
  EXPECT_THAT(mem[0].Sys, DoubleEq(40));
  EXPECT_THAT(mem[0].HeapAlloc, DoubleEq(3));
  EXPECT_THAT(mem[0].HeapInuse, DoubleEq(3.5));
  EXPECT_THAT(mem[0].HeapIdle, DoubleEq(0.25));
  EXPECT_THAT(mem[0].HeapSys, DoubleEq(30));
  EXPECT_THAT(mem[0].StackInuse, DoubleEq(0));
  // Four processors share the same process time.
  tree_.Machine({150, 0, 150, 850, 100, 0, 0, 0}, 4);
  tree_.Process(1000 * kTicks, 0, 0);
  // A fresh collector over the tree with four processors. 1000 s of CPU in 1000 s is 100 percent
  // of one processor, spread over four: 25.
  auto four = Collector();
  four->collectMetrics();
  EXPECT_THAT(four->GetDetailedCPUMetrics(std::chrono::hours(1))[0].Process, DoubleEq(25));
}

// Process is not called, so there is no handle. The machine and heap figures must come through all
// the same: 40 percent, 40 MiB and 3 MiB.
TEST_F(CollectorTest, WithoutAProcessHandleTheProcessFiguresAreZero) {
  auto c = Collector();
  ASSERT_FALSE(c->process().has_value());
  tree_.Machine({150, 0, 150, 850, 100, 0, 0, 0});
  c->collectMetrics();
  auto r = Get(c, "/api/v1/metrics");
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok()) << r.body;
  const json::Value& cpu = v->Find("detailedCPU")->as_array().at(0);
  EXPECT_THAT(cpu.Find("process")->as_double(), DoubleEq(0));
  EXPECT_THAT(cpu.Find("systemTotal")->as_double(), DoubleEq(40));
  const json::Value& mem = v->Find("detailedMemory")->as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& [k, value] : mem.as_object()) keys.push_back(k);
  // Compared as a list, so the order of the keys is pinned along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "rss", "vms", "sys", "heapAlloc", "heapInuse", "heapIdle",
                                            "heapReleased", "stackInuse", "stackSys", "heapSys", "mspanInuse",
                                            "mspanSys", "mcacheInuse", "mcacheSys", "gcSys", "otherSys"}));
  EXPECT_THAT(mem.Find("rss")->as_double(), DoubleEq(0));
  EXPECT_THAT(mem.Find("vms")->as_double(), DoubleEq(0));
  EXPECT_THAT(mem.Find("sys")->as_double(), DoubleEq(40));
  EXPECT_THAT(mem.Find("heapAlloc")->as_double(), DoubleEq(3));
}

// The file disappears after the constructor has read it. The machine figure fails, and so does the
// process's, which needs the boot time from the same file, yet the sample is stored with zeros.
// Resident size comes from "self/statm" and is unaffected.
TEST_F(CollectorTest, AnUnreadableMachineFigureIsZero) {
  tree_.Process(10 * kTicks, 0, 0);
  auto c = Collector();
  ::unlink((tree_.root() + "/stat").c_str());
  c->collectMetrics();
  auto cpu = c->GetDetailedCPUMetrics(std::chrono::hours(1));
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_THAT(cpu[0].SystemTotal, DoubleEq(0));
  EXPECT_THAT(cpu[0].Process, DoubleEq(0));  // no boot time either
  EXPECT_GT(c->GetDetailedMemoryMetrics(std::chrono::hours(1))[0].RSS, 0);
}

}  // namespace
}  // namespace kestova::server
