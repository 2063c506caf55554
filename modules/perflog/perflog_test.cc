/*
 * Runs PerfLogger on a fake clock in a temporary folder and judges it by the file it leaves, read
 * back as lines and parsed as JSON. Time moves only when a test advances the clock, so the test
 * controls the flush timer and can predict file name, timestamps and elapsed times. Expected line
 * counts include two records from Open: the metadata line, written at once, and the "initialized"
 * metric, buffered at first. The last test uses the process-wide logger and the system clock
 * instead.
 */
#include "perflog/perflog.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/json.h"
#include "testutil/sanitizers.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::perflog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A trailing newline adds no empty entry: "a\nb\n" gives "a" and "b". Text after the last newline
// counts as a line too, so a half-written record would change the count.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = testutil::ReadFile(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Keeps the order in which the parsed object yields its keys, because the callers compare with
// ElementsAre, which is strict about order.
std::vector<std::string> Keys(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v.ok()) << line;
  std::vector<std::string> keys;
  if (v.ok() && v->is_object()) {
    for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  }
  return keys;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; after a bad line
// the caller goes on with a default value.
json::Value Parsed(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v.ok()) << line;
  return v.ok() ? *v : json::Value();
}

// readdir promises no order, so a caller that expects several names must not rely on one. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// A logger keeps using clock_ through the pointer in Opts, so it must end before the fixture; each
// test holds its logger in a local variable.
class PerfLogTest : public ::testing::Test {
 protected:
  // 2025-03-01 14:05:09.25 local time.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 1, 14, 5, 9, 250000000)};
  testutil::TempDir dir_;

  Options Opts(int buffer = 100) { return {dir_.path(), buffer, 5s, &clock_}; }
  std::string File() const { return dir_.Path("perflog/perflog_2025-03-01_14-05-09.jsonl"); }
};

TEST_F(PerfLogTest, TheFileStartsWithTheMetadataAndGetsTheInitializedMetricAtTheFirstTick) {
  auto p = PerfLogger::Open(Opts());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->FilePath(), File());
  EXPECT_EQ(testutil::FileMode(File()), 0644);

  std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 1u) << "the metric waits for the timer";
  EXPECT_THAT(Keys(lines[0]), ElementsAre("app_start_time", "arch", "compiler", "num_cpu", "os", "timestamp", "type"));
  const json::Value meta = Parsed(lines[0]);
  EXPECT_EQ(meta.Find("os")->as_string(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(meta.Find("arch")->as_string(), "amd64");
#endif
  EXPECT_EQ(meta.Find("type")->as_string(), "metadata");
  EXPECT_EQ(meta.Find("compiler")->as_string(), std::string(CompilerVersion()));
  EXPECT_EQ(meta.Find("app_start_time")->as_string(), lib::FormatRFC3339Nano(clock_.Now()));
  EXPECT_GE(meta.Find("num_cpu")->as_number().i, 1);

  // The timer thread must already be asleep on the clock; otherwise the five seconds could pass
  // before its wait begins and the tick would not come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Lines(File()).size() == 2; })) << testutil::ReadFile(File());
  lines = Lines(File());
  EXPECT_THAT(Keys(lines[1]), ElementsAre("timestamp", "timestamp_unix", "elapsed_ms", "event_type", "category",
                                          "operation", "duration_ms", "success", "memory_mb", "memory_alloc_mb",
                                          "num_threads", "metrics"));
  const json::Value ev = Parsed(lines[1]);
  EXPECT_EQ(ev.Find("event_type")->as_string(), "metric");
  EXPECT_EQ(ev.Find("category")->as_string(), "perflog");
  EXPECT_EQ(ev.Find("operation")->as_string(), "initialized");
  // The record was made before the clock moved, so it still shows second 09. Only the zone offset
  // comes from the current time: "2025-03-01T14:05:14" fills the first 19 characters.
  EXPECT_EQ(ev.Find("timestamp")->as_string(), "2025-03-01T14:05:09.25" + lib::FormatRFC3339(clock_.Now()).substr(19));
  EXPECT_EQ(ev.Find("timestamp_unix")->as_number().i, lib::Time::DateLocal(2025, 3, 1, 14, 5, 9, 250000000).UnixMilli());
  EXPECT_EQ(ev.Find("elapsed_ms")->as_number().i, 0);
  EXPECT_THAT(lines[1], HasSubstr(R"("duration_ms":0,"success":false,)"));
  EXPECT_GT(ev.Find("memory_mb")->as_double(), 0);
  // A sanitizer's allocator replaces the one whose figures mallinfo2 gives.
  if (!testutil::kSanitized) { EXPECT_GT(ev.Find("memory_alloc_mb")->as_double(), 0); }
  EXPECT_GE(ev.Find("num_threads")->as_number().i, 2) << "the flush timer is a thread of its own";
  const json::Value* m = ev.Find("metrics");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> metricKeys;
  for (const auto& [k, _] : m->as_object()) metricKeys.push_back(k);
  EXPECT_THAT(metricKeys, ElementsAre("buffer_size", "flush_interval_seconds", "log_file"));
  EXPECT_EQ(m->Find("buffer_size")->as_number().i, 100);
  EXPECT_EQ(m->Find("flush_interval_seconds")->as_double(), 5);
  EXPECT_EQ(m->Find("log_file")->as_string(), File());
  EXPECT_TRUE((*p)->Close().ok());
}

TEST_F(PerfLogTest, CloseWritesWhatIsBufferedAndMetricsCarryTheirValues) {
  auto p = PerfLogger::Open({dir_.path(), 100, 1500ms, &clock_});
  ASSERT_TRUE(p.ok());
  // Less than the 1500 ms interval, so no tick falls due and the records below stay buffered until
  // Close.
  clock_.Advance(1250ms);
  (*p)->LogMetric("export", "file_written", {{"bytes", 1234}, {"ratio", 0.5}, {"name", "a<b"}});
  (*p)->LogMetric("export", "empty", {});
  ASSERT_EQ(Lines(File()).size(), 1u);
  ASSERT_TRUE((*p)->Close().ok());
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Parsed(lines[1]).Find("metrics")->Find("flush_interval_seconds")->as_double(), 1.5);
  EXPECT_THAT(lines[2], HasSubstr(R"("elapsed_ms":1250,)"));
  // Metric keys come out in name order, not in the order given above, and "<" is written as an
  // escape.
  EXPECT_THAT(lines[2], HasSubstr(R"("metrics":{"bytes":1234,"name":"a\u003cb","ratio":0.5}})"));
  EXPECT_EQ(Parsed(lines[3]).Find("metrics"), nullptr) << "empty metrics are left out";
  for (const char* absent : {"\"error\"", "\"cpu_percent\"", "\"context\""}) {
    EXPECT_THAT(testutil::ReadFile(File()), ::testing::Not(HasSubstr(absent)));
  }
  EXPECT_TRUE((*p)->Close().ok()) << "a second close does nothing";
}

TEST_F(PerfLogTest, AFullBufferIsWrittenAtOnceByTheCallingThread) {
  auto p = PerfLogger::Open(Opts(3));
  ASSERT_TRUE(p.ok());
  (*p)->LogMetric("a", "1", {});
  EXPECT_EQ(Lines(File()).size(), 1u) << "two records buffered";
  (*p)->LogMetric("a", "2", {});
  // "initialized", "1" and "2" make three. Nothing waits or moves the clock here, so the write
  // must be finished when LogMetric returns.
  EXPECT_EQ(Lines(File()).size(), 4u) << "the third record fills the buffer";
  (*p)->LogMetric("a", "3", {});
  EXPECT_EQ(Lines(File()).size(), 4u);
  ASSERT_TRUE((*p)->Flush().ok());
  EXPECT_EQ(Lines(File()).size(), 5u);
  EXPECT_TRUE((*p)->Flush().ok()) << "an empty buffer writes nothing";
  EXPECT_EQ(Lines(File()).size(), 5u);
}

TEST_F(PerfLogTest, TwoRunsInOneSecondAppendToOneFile) {
  for (int run = 0; run < 2; ++run) {
    auto p = PerfLogger::Open(Opts());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->Close().ok());
    // The runs start at 09.25 and 09.55, so both get the same file name. Two lines per run make
    // four, with the second metadata line at index 2.
    clock_.Advance(300ms);
  }
  EXPECT_THAT(Names(dir_.Path("perflog")), ElementsAre("perflog_2025-03-01_14-05-09.jsonl"));
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Parsed(lines[2]).Find("type")->as_string(), "metadata");
}

TEST_F(PerfLogTest, FailuresOfInit) {
  testutil::WriteFile(dir_.Path("blocked"), "a file where the folder would be");
  struct Case {
    std::string dataDir;
    std::string error;
  } cases[] = {
      {"", "DataDir cannot be empty when perflog is enabled"},
      {dir_.Path("blocked"), "failed to create perflog directory: "},
  };
  for (const Case& c : cases) {
    auto p = PerfLogger::Open({c.dataDir, 100, 5s, &clock_});
    ASSERT_FALSE(p.ok()) << c.dataDir;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.dataDir;
  }
  ::mkdir(dir_.Path("ro").c_str(), 0755);
  ::mkdir(dir_.Path("ro/perflog").c_str(), 0755);
  ::mkdir(dir_.Path("ro/perflog/perflog_2025-03-01_14-05-09.jsonl").c_str(), 0755);  // the file's name is taken
  // An existing folder is no error; only opening the file fails. A directory under that name stops
  // even root, which permission bits would not.
  auto p = PerfLogger::Open({dir_.Path("ro"), 100, 5s, &clock_});
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), HasSubstr("failed to create perflog file: "));
}

TEST_F(PerfLogTest, RecordsOfManyThreadsAllReachTheFile) {
  auto p = PerfLogger::Open(Opts(7));
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) (*p)->LogMetric("t", std::to_string(t), {{"i", i}});
    });
  }
  // With the timer asleep first, the advance is sure to cause a tick, whose write may compete with
  // the recording threads.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(5s);
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*p)->Close().ok());
  const std::vector<std::string> lines = Lines(File());
  // Metadata, "initialized" and 4 x 50 records. Batch boundaries vary between runs, but the sum
  // does not, since the threads are joined before Close writes the rest.
  EXPECT_EQ(lines.size(), 1u + 1u + 200u);
  for (const std::string& l : lines) EXPECT_TRUE(json::Parse(l).ok()) << l;
}

// The process-wide logger: Init runs once; the flag off installs a disabled
// logger that creates nothing.
TEST(PerfLogModuleTest, DisabledInitCreatesNothingAndLaterInitsDoNothing) {
  // Init takes effect once per process, so this must be the first call in the process: an enabled
  // logger set up earlier would stay in place.
  testutil::TempDir dir;
  ASSERT_TRUE(Init(dir.path(), /*enabled=*/false, 100, 5s).ok());
  EXPECT_FALSE(IsEnabled());
  LogMetric("a", "b", {{"x", 1}});
  EXPECT_TRUE(Flush().ok());
  EXPECT_TRUE(Close().ok());
  ASSERT_TRUE(Init(dir.path(), /*enabled=*/true, 100, 5s).ok()) << "a later call does nothing";
  EXPECT_FALSE(IsEnabled());
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace kestova::perflog
