/*
 * Exercises the logger end to end against a temporary data folder and a fake clock, comparing the
 * bytes in the log files with exact expected text. The fixture supplies options, a logger built
 * through Logger::New and paths below the logs folder. Tests move the clock and then call
 * CheckAndRotate or CleanupOldLogs themselves, so rotation happens at a known point. The expected
 * timestamps carry +01:00, so local time has to be one hour ahead of UTC on the winter dates used.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.h"
#include "testutil/sanitizers.h"
#include "testutil/testutil.h"

namespace kestova::logging {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  LoggerOptions Options(const std::string& name = "application.log") {
    LoggerOptions o;
    o.DataDir = dir_;
    o.LogFileName = name;
    o.FileOutput = true;
    // The options carry the clock's address, so moving clock_ later also moves the time seen by
    // loggers already made.
    o.Clock = &clock_;
    return o;
  }

  // A refusal is recorded without stopping the test and comes back as null, so callers assert on
  // the pointer before using it. The message is built only when the expectation fails, so
  // r.error() is not read on success.
  LoggerPtr Make(LoggerOptions o) {
    auto r = Logger::New(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::string Path(const std::string& name) const { return dir_ + "/logs/" + name; }

  // Directory order is unspecified, so the names are sorted to compare with literal lists. A
  // hyphen sorts before a dot, which puts application-2025-01-31.log ahead of application.log.
  std::vector<std::string> Listing(const std::string& logs) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Listing() const { return Listing(dir_ + "/logs"); }

  // Thirty seconds into the day: Midnight(1) gives 2025-02-01T00:00:30 local time, the first date
  // after the fixture's starting day.
  void Midnight(int day_of_february) { clock_.Set(lib::Time::DateLocal(2025, 2, day_of_february, 0, 0, 30)); }

  lib::FakeClock clock_{lib::Time::DateLocal(2025, 1, 31, 10, 0, 0)};
  testutil::TempDir tmp_;
  // Reads tmp_, so it has to be declared after it: members are initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

// The exact line for Info("before") at the fixture's starting time. File lines end in CRLF, and a
// time on a whole second is written without a fraction.
const char* const kLineJan31 = "2025-01-31T10:00:00+01:00 [INFO] before\r\n";

// Each case starts from valid options and spoils some of them. Where several are wrong at once,
// the message that wins shows which check comes first.
TEST_F(LoggerTest, NewRejectsOptionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(LoggerOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no output and nothing set",
       [](LoggerOptions& o) {
         // All three settings are bad, and the data folder is the one reported. It is checked
         // although FileOutput is off, because choosing no output at all means file output.
         o.FileOutput = false;
         o.DataDir.clear();
         o.LogFileName.clear();
       },
       "DataDir cannot be empty when FileOutput is enabled"},
      {"no file name", [](LoggerOptions& o) { o.LogFileName.clear(); }, "LogFileName cannot be empty"},
      {"console without file name",
       [](LoggerOptions& o) {
         // An empty DataDir passes when only the console is on, but a file name is still demanded.
         o.FileOutput = false;
         o.ConsoleOutput = true;
         o.DataDir.clear();
         o.LogFileName.clear();
       },
       "LogFileName cannot be empty"},
      {"syslog",
       [](LoggerOptions& o) {
         o.FileOutput = false;
         o.SyslogOutput = true;
         o.DataDir.clear();
       },
       "failed to initialize syslog: syslog is not supported on Linux"},
      {"data folder is a file",
       [this](LoggerOptions& o) {
         // A plain file stands where the data folder should be, so the failure is on that file and
         // the message names it without the logs part.
         WriteFile(dir_ + "/blocked", "x");
         o.DataDir = dir_ + "/blocked";
       },
       "failed to create log directory: mkdir " + dir_ + "/blocked: not a directory"},
      {"log file is a folder",
       [this](LoggerOptions& o) { fs::create_directories(dir_ + "/logs/taken.log"); o.LogFileName = "taken.log"; },
       "failed to open log file: open " + dir_ + "/logs/taken.log: is a directory"},
  };
  for (const auto& c : cases) {
    LoggerOptions o = Options();
    c.change(o);
    auto r = Logger::New(o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  // The syslog refusal keeps its cause; the file made before it stays.
  LoggerOptions o = Options("sys.log");
  o.SyslogOutput = true;
  auto r = Logger::New(o);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "syslog is not supported on Linux");
  EXPECT_TRUE(fs::exists(Path("sys.log")));
}

TEST_F(LoggerTest, OutputChoices) {
  // No output switch: a file logger, and New cleans up old dated files.
  fs::create_directories(dir_ + "/logs");
  WriteFile(Path("application-2020-01-01.log"), "old\r\n");
  LoggerOptions o = Options();
  o.FileOutput = false;
  LoggerPtr logger = Make(o);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->log_dir(), dir_ + "/logs");
  logger->Info("before");
  // Read with no flush or Close in between: a line has to be in the file by the time Info returns.
  EXPECT_EQ(ReadFile(Path("application.log")), kLineJan31);
  EXPECT_EQ(Listing(), std::vector<std::string>{"application.log"});

  // Console only: no folder, even with a data folder named.
  for (const std::string& data : {std::string(), dir_ + "/console-only"}) {
    auto console = std::make_shared<testutil::CaptureWriter>();
    LoggerOptions c = Options();
    c.DataDir = data;
    c.FileOutput = false;
    c.ConsoleOutput = true;
    c.ConsoleWriter = console;
    LoggerPtr l = Make(c);
    ASSERT_TRUE(l);
    l->Warn("w");
    EXPECT_NE(console->text().find("w\x1b[0m\n"), std::string::npos);
    EXPECT_EQ(l->GetWarningCount(), 1);
    // With no file behind the logger, rotating and closing have nothing to do and must report
    // success.
    EXPECT_TRUE(l->CheckAndRotate().ok());
    EXPECT_TRUE(l->Close().ok());
  }
  EXPECT_FALSE(fs::exists(dir_ + "/console-only"));
}

TEST_F(LoggerTest, FolderAndFileModesIgnoreUmask) {
  const std::pair<int, int> cases[] = {{0755, 0644}, {0777, 0666}};
  // Under this mask a plain mkdir with 0755 would give 0700 and a plain open with 0644 would give
  // 0600, so the checks pass only if the requested bits are applied regardless of it.
  mode_t old_umask = ::umask(077);
  int i = 0;
  for (const auto& [dir_mode, file_mode] : cases) {
    LoggerOptions o = Options();
    o.DataDir = dir_ + "/data" + std::to_string(i++);
    o.DirMode = dir_mode;
    o.FileMode = file_mode;
    LoggerPtr logger = Make(o);
    ASSERT_TRUE(logger);
    EXPECT_EQ(testutil::FileMode(o.DataDir + "/logs"), dir_mode);
    EXPECT_EQ(testutil::FileMode(o.DataDir + "/logs/application.log"), file_mode);
    // The rotated-to file is new too.
    logger->Info("x");
    Midnight(1);
    ASSERT_TRUE(logger->CheckAndRotate().ok());
    EXPECT_EQ(testutil::FileMode(o.DataDir + "/logs/application.log"), file_mode);
  }
  ::umask(old_umask);
}

TEST_F(LoggerTest, WritesFileAndConsoleLines) {
  // The last argument is nanoseconds, so this is 123.4 ms past the second: the file lines cut it
  // to .123 and the console shows whole seconds.
  clock_.Set(lib::Time::DateLocal(2025, 1, 31, 14, 5, 9, 123400000));
  auto console = std::make_shared<testutil::CaptureWriter>();
  LoggerOptions o = Options();
  o.ConsoleOutput = true;
  o.ConsoleWriter = console;
  o.AddSource = true;
  LoggerPtr logger = Make(o);
  ASSERT_TRUE(logger);

  logger->Info("Server started", "port", 8080, "mode", "dev test");
  // Has to stay directly below the Info call, whose line number the console text must show.
  const int line = __LINE__ - 1;
  logger->Debug("hidden", "k", 1);
  logger->Errorf("failed to open %s: %v", "x.db", lib::Error("permission denied"));
  logger->With("component", "grpc")->Warn("slow", "ms", 1500);

  EXPECT_EQ(ReadFile(Path("application.log")),
            "2025-01-31T14:05:09.123+01:00 [INFO] Server started port=8080 mode=dev test\r\n"
            "2025-01-31T14:05:09.123+01:00 [ERROR] failed to open x.db: permission denied\r\n"
            "2025-01-31T14:05:09.123+01:00 [WARNING] slow component=grpc ms=1500\r\n");
  // Only the first console line is compared in full. There a value with a space is quoted,
  // mode="dev test", while the file writes it bare.
  std::string first = console->text().substr(0, console->text().find('\n') + 1);
  EXPECT_EQ(first,
            "\x1b[90m14:05:09\x1b[0m \x1b[1;32m\u2139\uFE0F  INFO\x1b[0m  \x1b[97mServer started\x1b[0m "
            "\x1b[36mport=8080 mode=\"dev test\"\x1b[0m \x1b[90m(logger_test.cc:" +
                std::to_string(line) + ")\x1b[0m\n");
  EXPECT_EQ(console->text().find("hidden"), std::string::npos);
  EXPECT_TRUE(logger->Enabled(kInfo));
  EXPECT_FALSE(logger->Enabled(kDebug));
}

// Renders attributes as the file writes them.
std::string FileText(std::vector<Attr> attrs) {
  Record r;
  r.time = lib::Time::DateLocal(2025, 1, 31, 14, 5, 9);
  r.message = "m";
  r.attrs = std::move(attrs);
  std::string line = FormatFileLine(r, {});
  const std::string head = "2025-01-31T14:05:09+01:00 [INFO] m";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // Cuts the head and the closing CRLF, then the space in front of the first attribute. With no
  // attributes the rest is empty, and substr(1) on an empty string would throw.
  line = line.substr(head.size(), line.size() - head.size() - 2);
  return line.empty() ? line : line.substr(1);
}

// Arguments are read from left to right: a string takes the next argument as its value, an Attr
// stands alone, and anything else, or a string with nothing after it, goes under !BADKEY. So ("a",
// "b", "c") pairs a with b and leaves c over, while (42, "k", true) uses up only 42 before k
// starts a pair. A group prints its members without its own name.
TEST(AttrArguments, KeysValuesAndBadKeys) {
  using internal::MakeAttrs;
  const lib::Time t = lib::Time::DateLocal(2025, 1, 31, 14, 5, 9, 500000000);
  const std::pair<std::vector<Attr>, const char*> cases[] = {
      {MakeAttrs(), ""},
      {MakeAttrs("port", 8080, "mode", "dev test"), "port=8080 mode=dev test"},
      {MakeAttrs("lonely"), "!BADKEY=lonely"},
      {MakeAttrs(42), "!BADKEY=42"},
      {MakeAttrs(42, "k", true), "!BADKEY=42 k=true"},
      {MakeAttrs("a", 1, "b"), "a=1 !BADKEY=b"},
      {MakeAttrs("a", "b", "c"), "a=b !BADKEY=c"},
      {MakeAttrs(Attr{"x", AttrValue::Int(1)}, "k", std::string("v")), "x=1 k=v"},
      {MakeAttrs("k", std::string_view("v"), Group("req", {Attr{"a", AttrValue::Int(1)}})), "k=v a=1"},
      {MakeAttrs("u", 7u, "d", 0.5, "t", 250ms, "err", lib::Error("boom"), "at", t),
       "u=7 d=0.5 t=250ms err=boom at=2025-01-31T14:05:09+01:00"},
      {MakeAttrs("big", 2e6, "neg", -3LL, "v", AttrValue::Duration(90s)), "big=2e+06 neg=-3 v=1m30s"},
  };
  for (const auto& [attrs, want] : cases) EXPECT_EQ(FileText(attrs), want) << want;

  // An attribute given as a value stays whole under its key.
  auto nested = MakeAttrs("k", Attr{"x", AttrValue::Int(1)});
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].key, "k");
  ASSERT_EQ(nested[0].value.kind(), AttrValue::Kind::kGroup);
  EXPECT_EQ(nested[0].value.group()[0].key, "x");
}

TEST_F(LoggerTest, CountersIgnoreLevelAndExpireAfterAnHour) {
  const lib::Time start = clock_.Now();
  LoggerOptions o = Options();
  // Only errors pass this level, so the file stays empty while the warnings below are still
  // counted.
  o.Level = kError;
  LoggerPtr logger = Make(o);
  ASSERT_TRUE(logger);

  logger->Warn("w");
  logger->Warnf("w %d", 1);
  logger->Warningf("w %d", 2);
  logger->Warning("w");
  logger->Info("i");
  EXPECT_EQ(logger->GetWarningCount(), 4);
  EXPECT_EQ(logger->GetErrorCount(), 0);
  EXPECT_EQ(ReadFile(Path("application.log")), "");

  for (int i = 0; i < 10; ++i) logger->Error("e", "i", i);
  logger->Errorf("e %d", 10);
  EXPECT_EQ(logger->GetErrorCount(), 11);
  EXPECT_EQ(logger->GetWarningCount(), 4);

  clock_.Set(start.Add(1h + 1min));
  EXPECT_EQ(logger->GetErrorCount(), 0);
  EXPECT_EQ(logger->GetWarningCount(), 0);
  // The entries are still held until the clean-up runs.
  clock_.Set(start);
  EXPECT_EQ(logger->GetErrorCount(), 11);
  clock_.Set(start.Add(1h + 1min));
  // Run while the entries are past the hour, so they are dropped for good: back at the start both
  // counts stay at zero.
  logger->CleanupOldEntries();
  clock_.Set(start);
  EXPECT_EQ(logger->GetErrorCount(), 0);
  EXPECT_EQ(logger->GetWarningCount(), 0);

  // An entry exactly one hour old no longer counts.
  logger->Error("e");
  clock_.Set(start.Add(1h));
  EXPECT_EQ(logger->GetErrorCount(), 0);
  // One nanosecond younger than an hour still counts, so the window takes in ages strictly below
  // one hour.
  clock_.Set(start.Add(1h - 1ns));
  EXPECT_EQ(logger->GetErrorCount(), 1);

  // A derived logger counts on its own.
  auto derived = logger->With("k", 1);
  derived->Error("e");
  EXPECT_EQ(derived->GetErrorCount(), 1);
  // Still the one error logged at the start, which is within the hour: the derived logger's error
  // is not added to the parent.
  EXPECT_EQ(logger->GetErrorCount(), 1);
}

TEST_F(LoggerTest, RotatesAtFirstCheckAfterMidnight) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  logger->Info("before");
  HandlerPtr chain = logger->handler();
  LoggerPtr derived = logger->With("d", 1);

  // One second before midnight the date is unchanged, so the check leaves the file alone.
  clock_.Set(lib::Time::DateLocal(2025, 1, 31, 23, 59, 59));
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing(), std::vector<std::string>{"application.log"});

  Midnight(1);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"application-2025-01-31.log", "application.log"}));
  EXPECT_EQ(ReadFile(Path("application-2025-01-31.log")), kLineJan31);
  EXPECT_EQ(ReadFile(Path("application.log")), "");

  // Lines after the rotation reach the new file, also through a chain or a
  // derived logger taken before it.
  logger->Info("after");
  derived->Info("derived");
  Record r;
  r.time = clock_.Now();
  r.message = "direct";
  ASSERT_TRUE(chain->Handle(r).ok());
  EXPECT_EQ(ReadFile(Path("application.log")),
            "2025-02-01T00:00:30+01:00 [INFO] after\r\n"
            "2025-02-01T00:00:30+01:00 [INFO] derived d=1\r\n"
            "2025-02-01T00:00:30+01:00 [INFO] direct\r\n");
  // A derived logger neither rotates nor closes the shared file.
  EXPECT_TRUE(derived->Close().ok());
  derived.reset();

  // A second check on the same day finds nothing to do, so there are still two files.
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing().size(), 2u);
  Midnight(2);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"application-2025-01-31.log", "application-2025-02-01.log",
                                                 "application.log"}));
  EXPECT_NE(ReadFile(Path("application-2025-02-01.log")).find("] derived d=1"), std::string::npos);
}

TEST_F(LoggerTest, EmptyFileStaysWithoutDatedCopy) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  Midnight(1);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing(), std::vector<std::string>{"application.log"});
  // The reopen counts as the file's new day.
  logger->Info("feb 1");
  Midnight(2);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  // Dated 1 February, although the logger was made on 31 January: the check on the first, which
  // made no copy, still moved the file's day on.
  EXPECT_EQ(ReadFile(Path("application-2025-02-01.log")), "2025-02-01T00:00:30+01:00 [INFO] feb 1\r\n");
}

TEST_F(LoggerTest, ExistingDatedFileReceivesTheLines) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  // Written after the logger was made. The rotation has to append to it, because a plain rename
  // would replace the file and lose the earlier line.
  WriteFile(Path("application-2025-01-31.log"), "earlier\r\n");
  logger->Info("before");
  Midnight(1);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(ReadFile(Path("application-2025-01-31.log")), std::string("earlier\r\n") + kLineJan31);
  EXPECT_EQ(ReadFile(Path("application.log")), "");
  logger->Info("after");
  EXPECT_EQ(ReadFile(Path("application.log")), "2025-02-01T00:00:30+01:00 [INFO] after\r\n");
  EXPECT_EQ(ReadFile(Path("application-2025-01-31.log")), std::string("earlier\r\n") + kLineJan31);
}

TEST_F(LoggerTest, NameWithoutExtension) {
  LoggerPtr logger = Make(Options("server"));
  ASSERT_TRUE(logger);
  logger->Info("before");
  Midnight(1);
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(ReadFile(Path("server-2025-01-31")), kLineJan31);

  // Of these only server-2020-01-01 has the logger's dated form and is old enough to go. The same
  // name with .log added, a suffix that is not a date, and server.log do not match it and stay.
  for (const char* name : {"server-2020-01-01", "server-2020-01-01.log", "server-latest", "server.log"}) {
    WriteFile(Path(name), "x");
  }
  ASSERT_TRUE(logger->CleanupOldLogs().ok());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"server", "server-2020-01-01.log", "server-2025-01-31",
                                                 "server-latest", "server.log"}));
}

TEST_F(LoggerTest, FailedRenameKeepsWritingToCurrentFile) {
  // The dated name is longer than a file name may be: rename fails for root too.
  const std::string name = std::string(251, 'a') + ".log";
  LoggerPtr logger = Make(Options(name));
  ASSERT_TRUE(logger);
  logger->Info("before");
  Midnight(1);
  // The second attempt has to fail in the same way: a failed rename must not mark the day as done,
  // or later checks would report success without rotating.
  for (int attempt = 0; attempt < 2; ++attempt) {
    lib::Status st = logger->CheckAndRotate();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("failed to rotate log file: rename ", 0), 0u) << st.message();
    EXPECT_TRUE(lib::EndsWith(st.message(), ": file name too long")) << st.message();
  }
  logger->Info("after");
  EXPECT_EQ(ReadFile(Path(name)), std::string(kLineJan31) + "2025-02-01T00:00:30+01:00 [INFO] after\r\n");
}

TEST_F(LoggerTest, DatedNameTakenByFolderKeepsCurrentFile) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  fs::create_directory(Path("application-2025-01-31.log"));
  logger->Info("before");
  Midnight(1);
  // Unlike a failed rename, this case reports success. The lines of both days stay in
  // application.log.
  ASSERT_TRUE(logger->CheckAndRotate().ok());
  logger->Info("after");
  EXPECT_EQ(ReadFile(Path("application.log")), std::string(kLineJan31) + "2025-02-01T00:00:30+01:00 [INFO] after\r\n");
  EXPECT_TRUE(fs::is_directory(Path("application-2025-01-31.log")));
}

TEST_F(LoggerTest, FailedReopenKeepsLinesAndRetries) {
  if (testutil::kAddressSanitizer) {
    GTEST_SKIP() << "leaves no free descriptor, and UndefinedBehaviorSanitizer (built with "
                    "AddressSanitizer) probes memory through a pipe: it would report a false fault";
  }
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  logger->Info("before");
  Midnight(1);

  // Allow no further descriptor, so the new file cannot be opened after the
  // rename.
  struct rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // open returns the lowest free number, so with probe at 7, say, 0 to 6 are in use. A soft limit
  // of 7 then allows only those, and the next open fails with too many open files.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The status is kept and examined later, because reading files or leaving the test early has to
  // wait until the limit is restored.
  lib::Status st = logger->CheckAndRotate();
  // The descriptor still open belongs to the file just renamed, so this line lands in the dated
  // copy, although its time is 1 February.
  logger->Info("while failing");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);

  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "failed to open log file: open " + Path("application.log") + ": too many open files");
  const std::string dated =
      std::string(kLineJan31) + "2025-02-01T00:00:30+01:00 [INFO] while failing\r\n";
  EXPECT_EQ(ReadFile(Path("application-2025-01-31.log")), dated);

  ASSERT_TRUE(logger->CheckAndRotate().ok());
  logger->Info("recovered");
  EXPECT_EQ(ReadFile(Path("application-2025-01-31.log")), dated);
  EXPECT_EQ(ReadFile(Path("application.log")), "2025-02-01T00:00:30+01:00 [INFO] recovered\r\n");
}

TEST_F(LoggerTest, RetentionDeletesOnlyOldDatedFiles) {
  // With 30 days the cut-off is 1 January 10:00 local, which is 09:00 UTC. The file dated 1
  // January counts from 00:00 UTC and goes; the one dated 2 January stays. Ten days moves the edge
  // to 21 January in the same way. Zero and negative values must act like 30.
  struct Case {
    int days;
    const char* kept;
    const char* deleted;
  };
  // The cut-off is 10:00 local on the day `days` before 2025-01-31; a file's
  // date counts from 00:00 UTC.
  const Case cases[] = {
      {0, "application-2025-01-02.log", "application-2025-01-01.log"},
      {-5, "application-2025-01-02.log", "application-2025-01-01.log"},
      {30, "application-2025-01-02.log", "application-2025-01-01.log"},
      {10, "application-2025-01-22.log", "application-2025-01-21.log"},
  };
  // Each name misses the dated form in one way: another extension, month 13, no date, another
  // prefix.
  const std::vector<std::string> untouched = {"application-2020-01-01.txt", "application-2020-13-01.log",
                                              "application-latest.log", "other-2020-01-01.log"};
  int i = 0;
  for (const auto& c : cases) {
    LoggerOptions o = Options();
    o.DataDir = dir_ + "/r" + std::to_string(i++);
    o.RetentionDays = c.days;
    LoggerPtr logger = Make(o);
    ASSERT_TRUE(logger);
    const std::string logs = o.DataDir + "/logs";
    // Written after Make, because New runs a clean-up of its own and would remove old files before
    // the call under test.
    for (const auto& name : untouched) WriteFile(logs + "/" + name, "x");
    for (const char* name : {"application-2020-01-01.log", c.kept, c.deleted}) WriteFile(logs + "/" + name, "x");
    // Old enough by its name, but a folder: the clean-up has to leave it.
    fs::create_directory(logs + "/application-2020-01-02.log");

    ASSERT_TRUE(logger->CleanupOldLogs().ok());
    std::vector<std::string> want = untouched;
    want.insert(want.end(), {"application-2020-01-02.log", c.kept, "application.log"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Listing(logs), want) << c.days;
  }

  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  fs::remove_all(dir_ + "/logs");
  EXPECT_EQ(logger->CleanupOldLogs().message(),
            "failed to read log directory: open " + dir_ + "/logs: no such file or directory");
}

TEST_F(LoggerTest, CloseEndsFileOutput) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  logger->Info("before");
  EXPECT_TRUE(logger->Close().ok());
  logger->Info("after close");
  EXPECT_TRUE(logger->Close().ok());
  // The day has changed and the file holds a line, which would normally rotate it; after Close the
  // check must do nothing and still succeed.
  Midnight(1);
  EXPECT_TRUE(logger->CheckAndRotate().ok());
  EXPECT_EQ(Listing(), std::vector<std::string>{"application.log"});
  EXPECT_EQ(ReadFile(Path("application.log")), kLineJan31);
}

TEST_F(LoggerTest, ConcurrentLinesSurviveRotations) {
  LoggerPtr logger = Make(Options());
  ASSERT_TRUE(logger);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each line carries its thread and number so it can be identified later, and a fixed pad at
      // the end so that a cut or mixed line shows up.
      for (int n = 0; n < kLines; ++n) logger->Info("line", "t", t, "n", n, "pad", std::string(40, 'x'));
    });
  }
  // Rotates while the writers run. How many lines fall on each side depends on scheduling, so the
  // checks below look at all files together.
  for (int day = 1; day <= 5; ++day) {
    Midnight(day);
    EXPECT_TRUE(logger->CheckAndRotate().ok());
  }
  for (auto& w : writers) w.join();

  std::set<std::pair<int, int>> seen;
  // Counts lines, while seen holds distinct thread and number pairs. A lost line lowers both below
  // 4 * 300 = 1200; a doubled one raises only total.
  std::size_t total = 0;
  for (const auto& name : Listing()) {
    std::string content = ReadFile(Path(name));
    std::size_t pos = 0;
    while (pos < content.size()) {
      std::size_t end = content.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << name;
      std::string line = content.substr(pos, end - pos);
      pos = end + 2;
      int t = -1, n = -1;
      std::size_t at = line.find("[INFO] line t=");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "[INFO] line t=%d n=%d", &t, &n), 2) << line;
      EXPECT_TRUE(lib::EndsWith(line, " pad=" + std::string(40, 'x'))) << line;
      seen.insert({t, n});
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kestova::logging
