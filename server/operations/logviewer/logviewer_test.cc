// The log viewer over log files written by the real logger (on a fake clock)
// and over hand-made lines, through the real router and serve loop.
#include "server/operations/logviewer/logviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"

namespace kestova::server::logviewer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The statistics of a reply without entries: five levels are present at 0, and the oldest and
// newest stamps are missing because empty ones are left out. Bodies are compared as whole strings,
// so the order of the keys matters too.
constexpr char kNoEntries[] =
    R"({"totalEntries":0,"levels":{"debug":0,"error":0,"info":0,"warn":0,"warning":0}})";

// SetUp makes the data folder but not logs_ inside it. Tests that write a log file by hand must
// therefore create that folder first, and a test that does neither sees a missing file.
class LogViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Path("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    logs_ = data_ + "/logs";
    Options o;
    o.logsDir = logs_;
    o.clock = &clock_;
    viewer_ = std::make_shared<LogViewer>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, viewer_->Handlers());
    // The server runs on the same fake clock as the viewer and the logger, so one Advance moves
    // the time for them together.
    admin_ = std::make_unique<kestova::testing::LoggedInTestServer>(handlers, kestova::testing::FreePort(), &clock_);
    ASSERT_TRUE(admin_->served.status().ok()) << admin_->served.status().message();
  }

  // The application logger of the data folder, writing on the fake clock.
  logging::LoggerPtr AppLogger() {
    // The logger is given the data folder, not logs_; the tests rely on its file ending up as
    // logs_/application.log, where the viewer looks.
    logging::LoggerOptions o;
    o.DataDir = data_;
    o.LogFileName = "application.log";
    o.FileOutput = true;
    // The lowest level used here, so that the Debug line of the filter test reaches the file as
    // well.
    o.Level = logging::kDebug;
    o.Clock = &clock_;
    auto l = logging::Logger::New(o);
    EXPECT_TRUE(l.ok());
    return std::move(*l);
  }

  kestova::testing::RoutedReply Get(const std::string& target) { return admin_->served.Send("GET", target); }

  // The "logs" of a reply as (level, message) pairs.
  std::vector<std::string> Shown(const kestova::testing::RoutedReply& r) {
    std::vector<std::string> out;
    auto v = json::Parse(r.body);
    if (!v.ok() || v->Find("logs") == nullptr) return out;
    for (const json::Value& e : v->Find("logs")->as_array()) {
      out.push_back(e.Find("level")->as_string() + " " + e.Find("message")->as_string());
    }
    return out;
  }

  // Members are destroyed in reverse order: the server goes first, then the viewer, then the clock
  // both point to, and last the folder with the files. Keep admin_ at the end and dir_ at the
  // front.
  testutil::TempDir dir_;
  std::string data_, logs_;
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 8, 30, 0)};
  std::shared_ptr<LogViewer> viewer_;
  std::unique_ptr<kestova::testing::LoggedInTestServer> admin_;
};

TEST_F(LogViewerTest, TheViewShowsTheNewestEntriesOfTheLoggersFile) {
  {
    auto log = AppLogger();
    for (int i = 0; i < 1200; ++i) {
      log->Infof("line %d", i);
      // Each line gets its own second, so that "newest first" has only one possible order.
      clock_.Advance(std::chrono::seconds(1));
    }
    // The logger is closed before the first request, so the file no longer changes while the
    // replies are compared.
    ASSERT_TRUE(log->Close().ok());
  }
  // Five ways to end up with the default limit: absent, zero, negative, not a number and empty.
  // The first four also leave out the type, which then means "application".
  for (const std::string limit : {"", "?limit=0", "?limit=-5", "?limit=abc", "?type=application&limit="}) {
    auto r = Get("/api/v1/logs" + limit);
    EXPECT_EQ(r.status, 200) << limit;
    std::vector<std::string> shown = Shown(r);
    ASSERT_EQ(shown.size(), 1000u) << limit;
    EXPECT_EQ(shown.front(), "info line 1199");
    EXPECT_EQ(shown.back(), "info line 200");
    // The statistics in this reply count the entries returned, not the 1200 in the file.
    EXPECT_THAT(r.body, HasSubstr(R"("count":1000,"stats":{"totalEntries":1000,)"));
  }
  // The default is no upper bound: a larger limit returns the whole file.
  EXPECT_EQ(Shown(Get("/api/v1/logs?limit=5000")).size(), 1200u);
  EXPECT_THAT(Shown(Get("/api/v1/logs?limit=2")), ElementsAre("info line 1199", "info line 1198"));
}

TEST_F(LogViewerTest, LevelsAndSearchFilterTheEntries) {
  {
    auto log = AppLogger();
    log->Info("Server started");
    clock_.Advance(std::chrono::seconds(1));
    log->Warn("Disk almost FULL");
    clock_.Advance(std::chrono::seconds(1));
    log->Error("Database failed");
    clock_.Advance(std::chrono::seconds(1));
    log->Debug("details");
    ASSERT_TRUE(log->Close().ok());
  }
  // The levels match in any case and the blank after the comma is ignored. The order stays newest
  // first, whatever the order in the list.
  EXPECT_THAT(Shown(Get("/api/v1/logs?level=ERROR,%20warning")),
              ElementsAre("error Database failed", "warning Disk almost FULL"));
  EXPECT_THAT(Shown(Get("/api/v1/logs?search=full")), ElementsAre("warning Disk almost FULL"));
  // "WARN" is not in the message; it matches through the level "warning".
  EXPECT_THAT(Shown(Get("/api/v1/logs?search=WARN")), ElementsAre("warning Disk almost FULL"));
  // The warning entry is the one left out, as neither its level nor its message has an "e".
  EXPECT_THAT(Shown(Get("/api/v1/logs?search=e")),
              ElementsAre("debug details", "error Database failed", "info Server started"));
  // An entry must pass both filters: "started" occurs only in the info line.
  EXPECT_THAT(Shown(Get("/api/v1/logs?level=error&search=started")), ElementsAre());
  auto none = Get("/api/v1/logs?level=fatal");
  EXPECT_EQ(none.body, std::string(R"({"status":"success","logs":[],"count":0,"stats":)") + kNoEntries + "}");
}

TEST_F(LogViewerTest, LinesBecomeEntriesWithTheirSources) {
  const lib::Time now = clock_.Now();
  const std::string stamp = lib::FormatRFC3339(now);
  const std::string long_source(50, 'x');
  struct Case {
    std::string line;
    LogFileEntry want;
  };
  // In order: a source is split off at the colon and the stamp kept as written; 50 characters
  // before the colon are too many for a source; blanks around source and message are trimmed;
  // without a colon the trailing blank stays; doubled brackets are stripped and the level
  // lowercased; the last two lines have fewer than two blanks and fall back to the clock's time.
  const Case cases[] = {
      {"2025-06-02T08:29:00.5+02:00 [WARNING] Failed to read response body: x",
       {"2025-06-02T08:29:00.5+02:00", "warning", "x", "Failed to read response body", "application"}},
      {"t [ERROR] " + long_source + ": after fifty", {"t", "error", long_source + ": after fifty", "", "application"}},
      {"t [INFO]  padded :  text  ", {"t", "info", "text", "padded", "application"}},
      {"t [INFO] no colon at all ", {"t", "info", "no colon at all ", "", "application"}},
      {"t [[Custom]] x", {"t", "custom", "x", "", "application"}},
      {"one-blank only", {stamp, "info", "one-blank only", "", "application"}},
      {"nothing", {stamp, "info", "nothing", "", "application"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLogLine(c.line, "application", now), c.want) << c.line;
}

TEST_F(LogViewerTest, TheStatisticsCountLevelsAndTheNewestTenThousand) {
  std::string text;
  for (int i = 0; i < 10001; ++i) {
    text += lib::Sprintf("2025-06-02T%02d:%02d:%02d+02:00 [%s] line %d\r\n", 8 + i / 3600, i / 60 % 60, i % 60,
                         i == 0 ? "NOTICE" : (i % 2 == 0 ? "ERROR" : "INFO"), i);
  }
  ::mkdir(logs_.c_str(), 0755);
  testutil::WriteFile(logs_ + "/grpc.log", text);
  auto r = Get("/api/v1/logs/stats?type=grpc");
  EXPECT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("status")->as_string(), "success");
  EXPECT_EQ(v->Find("totalEntries")->as_number().i, 10000);
  // The oldest line (the only "NOTICE") is beyond the newest 10000.
  EXPECT_EQ(v->Find("levels")->Find("notice"), nullptr);
  EXPECT_EQ(v->Find("levels")->Find("error")->as_number().i, 5000);
  EXPECT_EQ(v->Find("levels")->Find("warn")->as_number().i, 0);
  EXPECT_EQ(v->Find("newestEntry")->as_string(), "2025-06-02T10:46:40+02:00");

  // With room for all 10001 lines the oldest comes back in, and its level gets a key beside the
  // five preset ones.
  auto all = Get("/api/v1/logs?type=grpc&limit=20000");
  v = json::Parse(all.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("stats")->Find("levels")->Find("notice")->as_number().i, 1);
  EXPECT_EQ(v->Find("stats")->Find("oldestEntry")->as_string(), "2025-06-02T08:00:00+02:00");
}

TEST_F(LogViewerTest, UnknownTypesAndMissingFilesGiveNoEntries) {
  const std::string empty = std::string(R"({"status":"success","logs":[],"count":0,"stats":)") + kNoEntries + "}";
  // The first two are no known types, since the match is exact; the third is known but has no
  // file. The replies are the same.
  for (const std::string type : {"APPLICATION", "x", "application"}) {
    auto r = Get("/api/v1/logs?type=" + type);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, empty) << type;
  }
  auto stats = Get("/api/v1/logs/stats?type=Grpc");
  EXPECT_EQ(stats.body, R"({"status":"success","totalEntries":0,"levels":{"debug":0,"error":0,"info":0,"warn":0,"warning":0}})");
  auto types = Get("/api/v1/logs/types");
  EXPECT_EQ(types.body,
            R"({"status":"success","types":[{"id":"application","name":"Aplikační logy","description":"Hlavní )"
            R"(události a chyby aplikace","file":"application.log"},{"id":"grpc","name":"gRPC logy","description":)"
            R"("gRPC komunikace serveru s klienty","file":"grpc.log"},{"id":"http","name":"HTTP logy",)"
            R"("description":"Webový server a REST API požadavky","file":"http.log"}]})");
}

TEST_F(LogViewerTest, TheDownloadSendsTheCurrentFile) {
  // Unlike the view, which answers an unknown type with an empty success, the download refuses it.
  auto bad = Get("/api/v1/logs/download?type=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid log type"})");
  // A known type without a file is no error here: the reply is 200 with a line of text as its
  // body.
  auto missing = Get("/api/v1/logs/download?type=http");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "Log file does not exist yet.\n");

  ::mkdir(logs_.c_str(), 0755);
  testutil::WriteFile(logs_ + "/http.log", "0123456789");
  auto whole = Get("/api/v1/logs/download?type=http");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"http.log\"");
  // Ranges include both ends, so 3-5 is "345", and -w appends the status, 206 for partial content.
  // The --noproxy option keeps a proxy set in the environment from taking the loopback request.
  auto r = kestova::testing::RunCommand({"curl", "-s", "--noproxy", "*", "-r", "3-5", "-w", "\n%{http_code}",
                                         lib::Sprintf("http://127.0.0.1:%d/api/v1/logs/download?type=http",
                                                      admin_->served.port())});
  EXPECT_EQ(r.output, "345\n206");
}

TEST_F(LogViewerTest, OverLongLinesFailAndOtherBytesBecomeReplacementCharacters) {
  ::mkdir(logs_.c_str(), 0755);
  // The prefix "t [INFO] " has 9 bytes, so the line is exactly 524288 bytes long. It is still
  // accepted with "\r\n" after it: the line end does not count.
  const std::string at_limit = "t [INFO] " + std::string(kMaxLineBytes - 9, 'a');
  testutil::WriteFile(logs_ + "/application.log", at_limit + "\r\nt [INFO] bad \xff\xfe bytes\r\n");
  auto ok = Get("/api/v1/logs");
  EXPECT_EQ(ok.status, 200);
  // Each of the two bad bytes gives its own replacement character, escaped in the JSON text.
  EXPECT_THAT(ok.body, HasSubstr("\"message\":\"bad \\ufffd\\ufffd bytes\""));
  ASSERT_TRUE(json::Parse(ok.body).ok());

  // One byte more than the limit. The good line before it does not help: the request fails as a
  // whole, with no partial list.
  testutil::WriteFile(logs_ + "/application.log", "t [INFO] x\n" + at_limit + "b\n");
  for (const std::string route : {"/api/v1/logs", "/api/v1/logs/stats"}) {
    auto r = Get(route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.body, R"({"status":"error","error":"reading log file: line longer than 524288 bytes"})");
  }
}

}  // namespace
}  // namespace kestova::server::logviewer
