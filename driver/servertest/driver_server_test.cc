// The built driver against the built Kestova-Server over TLS, both in
// temporary folders: the server as its program test starts it, the driver
// as root in a mount namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/servertest/server_test_util.h"
#include "driver/testing/driver_process.h"
#include "lib/format.h"
#include "lib/json.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace kestova::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FreePort;
using testing::Occurrences;
using testing::WaitForText;




TEST(DriverServerTest, TheDriverKeepsItsStreamToTheServerOverTLS) {
  ASSERT_FALSE(testing::UnshareWords().empty()) << "unshare cannot give this test a mount namespace with /opt bound";
  testutil::TempDir dir;
  const std::string data = dir.Path("data");
  const std::string appLog = data + "/logs/application.log";
  const std::vector<std::string> env = {"KSSERVICE_DATA_DIR=" + data,
                                        "KESTOVA_INITIAL_ADMIN_PASSWORD=correct-horse-battery"};
  {
    // The first start writes the configuration; the server then moves to a
    // free port on loopback.
    testutil::Process first({testutil::BuildPath(KESTOVA_SERVER_BINARY)}, env, dir.Path("setup"));
    ASSERT_TRUE(WaitForText(appLog, "All server components started successfully")) << first.out();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
  }
  auto config = json::Parse(testutil::ReadFile(data + "/config.json"));
  ASSERT_TRUE(config.ok());
  const int port = FreePort();
  config->Set("grpcServerPort", port);
  config->Set("grpcServerAddress", json::Value::Array{"127.0.0.1"});
  ASSERT_NE(config->Find("intervals"), nullptr);
  config->Find("intervals")->Set("driverHeartbeatSeconds", 1);
  std::string text;
  json::Writer w(text, /*indent=*/true);
  w.Write(*config);
  testutil::WriteFile(data + "/config.json", text);

  testutil::Process server({testutil::BuildPath(KESTOVA_SERVER_BINARY)}, env, dir.Path("server"));
  ASSERT_TRUE(WaitForText(appLog, "All server components started successfully", 2)) << server.out();
  ASSERT_TRUE(WaitForText(appLog, lib::Sprintf("on 127.0.0.1:%d", port)));

  const std::string opt = dir.Path("opt");
  ::mkdir(opt.c_str(), 0755);
  ::mkdir((opt + "/Kestova-Desktop").c_str(), 0755);
  testutil::WriteFile(opt + "/Kestova-Desktop/config.json",
                      lib::Sprintf("{\n  \"serverUrl\": \"https://127.0.0.1:%d\",\n  \"validateCert\": false\n}\n", port));
  testutil::WriteFile(opt + "/Kestova-Desktop/id.txt", "E2E-DRV");
  // A crash report of an earlier run, which the server takes.
  const std::string report = opt + "/Kestova-Desktop/crash/crash_2025-03-01_14-05-09_100";
  ::mkdir((opt + "/Kestova-Desktop/crash").c_str(), 0777);
  ::mkdir(report.c_str(), 0777);
  testutil::WriteFile(report + "/crash_info.txt", "Panic Value:\nprobe\n");
  const std::string driverLog = opt + "/Kestova-Desktop/logs/driver.log";
  {
    testing::DriverProcess driver(opt, {"-debug"}, dir.Path("driver"), {"NO_PROXY=127.0.0.1,localhost"});
    ASSERT_TRUE(WaitForText(driverLog, "Events stream connected successfully")) << driver.err();
    // The upload runs on a task of its own: each of its lines is waited for.
    ASSERT_TRUE(WaitForText(driverLog, "uploadCrashReports: Crash reports uploaded successfully"));
    ASSERT_TRUE(WaitForText(driverLog, "uploadCrashReports: Local crash reports deleted"));
    struct stat st;
    EXPECT_NE(::stat(report.c_str(), &st), 0) << "the report is on the server now";
    ASSERT_TRUE(WaitForText(appLog, "API-CrashReport: Successfully received crash report from device E2E-DRV"));
    // The first heartbeat and two of the server's ticks, each answered on the same stream.
    ASSERT_TRUE(WaitForText(driverLog, "Events: received heartbeat from server", 3));
    ASSERT_TRUE(WaitForText(data + "/logs/grpc.log", "/DesktopDriver/UpdateConnectedDevices"));
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(), 0) << driver.err();
  }
  const std::string all = testutil::ReadFile(driverLog);
  const std::string log = all.substr(0, all.find("Stopping service..."));  // the run before the stop
  EXPECT_THAT(log, HasSubstr("Connecting with TLS (certificate validation disabled)"));
  EXPECT_EQ(Occurrences(log, "Events stream connected successfully"), 1) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Events stream disconnected")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Heartbeat watchdog: no heartbeat")));
  server.Signal(SIGINT);
  ASSERT_EQ(server.Wait(), 0);

  const std::string grpcLog = testutil::ReadFile(data + "/logs/grpc.log");
  EXPECT_THAT(grpcLog, HasSubstr("/DesktopDriver/GetConfig"));
  EXPECT_THAT(grpcLog, HasSubstr("/DesktopDriver/UpdateConnectedDevices"));
  // The server keeps the upload as it came: a ZIP of the crash folder.
  std::vector<std::string> stored;
  for (const auto& e : std::filesystem::directory_iterator(data + "/error-reports")) {
    stored.push_back(e.path().filename().string());
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].rfind("crash-report_E2E-DRV_", 0) == 0) << stored[0];
  EXPECT_THAT(testutil::ReadFile(data + "/error-reports/" + stored[0]),
              HasSubstr("crash_2025-03-01_14-05-09_100/crash_info.txt"));
  testutil::Process dump({"mdb_dump", "-n", "-p", "-s", "devices", data + "/system.db"}, {}, dir.Path("dump"));
  ASSERT_EQ(dump.Wait(), 0) << dump.err();
  EXPECT_THAT(dump.out(), HasSubstr(" E2E-DRV:DRIVER\n"));
}

}  // namespace
}  // namespace kestova::driver
