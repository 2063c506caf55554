// The health and information routes behind the real router and front door,
// asked with curl over loopback.
#include "server/core/admin/health/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "server/core/platform/config/config.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/http/router/routes.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

// Status 0 is left in place when the output of curl cannot be split, so such a reply fails a
// test's status check.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

Reply Get(int port, const std::string& path) {
  // The -w format appends the status code and the content type on two lines after the body. The
  // --noproxy option keeps proxy settings of the environment from diverting the loopback request.
  auto r = kestova::testing::RunCommand({"curl", "-s", "--noproxy", "*", "-o", "-", "-w",
                                         "\n%{http_code}\n%{content_type}",
                                         lib::Sprintf("http://127.0.0.1:%d%s", port, path)});
  Reply out;
  const std::string& s = r.output;
  // The split works from the end, because a body may contain line breaks itself. For
  // "OK\n200\ntext/plain" the last break is at 6 and the one before it at 2, which gives the body
  // "OK" and the three characters "200".
  const std::size_t type_at = s.rfind('\n');
  const std::size_t code_at = type_at == std::string::npos ? std::string::npos : s.rfind('\n', type_at - 1);
  if (code_at == std::string::npos) return out;
  out.body = s.substr(0, code_at);
  out.status = std::atoi(s.substr(code_at + 1, type_at - code_at - 1).c_str());
  out.contentType = s.substr(type_at + 1);
  return out;
}

// Every test gets its own directory, database, port and running server, so closing the database in
// one does not affect another.
class HealthRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());

    HealthOptions o;
    o.version = "2.0.0";
    // The database is asked at each request, which lets a test close and reopen it under the
    // running server.
    o.databaseAvailable = [this] { return db_->IsAvailable(); };
    o.machineGUID = [] { return std::string("3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"); };
    o.config = &cfg_;
    o.clock = &clock_;
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, HealthHandlers(o));
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");  // none: the web pages are absent
        served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  testutil::TempDir dir_;
  // A fixed local time makes the replies predictable. The expected "+01:00" holds where the local
  // zone is one hour ahead of UTC on that date.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 10, 12, 0, 0)};
  tConfig cfg_;
  std::unique_ptr<tSystemDatabase> db_;
  int port_ = kestova::testing::FreePort();
  // Declared last and therefore destroyed first, while the database, configuration and clock that
  // the handlers refer to still exist.
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(HealthRoutesTest, AnswerWithoutALoginSession) {
  Reply health = Get(port_, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.contentType, "application/json; charset=utf-8");
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(health.body,
            R"({"status":"ok","service":"Kestova-Server","version":"2.0.0","time":"2025-03-10T12:00:00+01:00"})");

  for (const char* path : {"/healthz", "/health/live"}) {
    Reply live = Get(port_, path);
    EXPECT_EQ(live.status, 200) << path;
    EXPECT_EQ(live.contentType, "text/plain; charset=utf-8") << path;
    EXPECT_EQ(live.body, "OK") << path;
  }

  Reply ready = Get(port_, "/health/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","checks":{"database":"ok"}})");

  Reply info = Get(port_, "/api/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body,
            R"({"status":"success","time":"2025-03-10T12:00:00+01:00","service":"Kestova-Server","version":"2.0.0",)"
            R"("computerId":"3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab","installationId":""})");
  {
    // The handler reads the id under the shared side of this lock. The block must end before the
    // next request, or the handler would wait for the lock while the test waits for curl.
    std::unique_lock lock(cfg_.lock);
    cfg_.InstallationID = "3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab";
  }
  EXPECT_THAT(Get(port_, "/api/info").body,
              ::testing::HasSubstr(R"("installationId":"3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"})"));
}

TEST_F(HealthRoutesTest, NotReadyWhileTheDatabaseIsClosed) {
  // Only readiness depends on the database; the other health routes must go on answering as
  // before.
  db_->Close();
  Reply ready = Get(port_, "/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(ready.body, R"({"status":"not ready","checks":{"database":"not available"}})");
  EXPECT_EQ(Get(port_, "/health").status, 200);
  EXPECT_EQ(Get(port_, "/healthz").body, "OK");
  EXPECT_EQ(Get(port_, "/health/live").status, 200);

  // The same object is opened again, and readiness must return without a restart of the server.
  ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
  EXPECT_EQ(Get(port_, "/health/ready").status, 200);
}

}  // namespace
}  // namespace kestova::server
