// The driver's server link against the real device link: the in-process
// server of the devicelink harness on a real system database, reached over
// loopback by the link in this process (fake clock) or by the built driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "driver/grpc.h"
#include "driver/link.h"
#include "driver/testing/driver_fixture.h"
#include "driver/servertest/server_test_util.h"
#include "driver/testing/driver_process.h"
#include "lib/format.h"
#include "lib/text.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FreePort;
using testing::Occurrences;
using kestova::testing::DeviceLinkHarness;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";

// One group whose MRZ source is on with the DESKO reader.
std::string Config() {
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"desko": true, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                      kGroup, kDataset, kDataset);
}

std::string Hostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf);
  return lib::AsciiUpper(buf);
}


// How often the server's call log names `method`.
int Calls(const DeviceLinkHarness& h, const std::string& method) {
  return Occurrences(testutil::ReadFile(h.dataDir() + "/logs/grpc.log"), method + " ");
}

class DriverLinkTest : public testing::DriverFixture {
 protected:
  DriverLinkTest() {
    auto link = std::make_unique<GRPCLink>(d_);
    grpc_ = link.get();
    d_.link = std::move(link);
  }
  ~DriverLinkTest() override { d_.link.reset(); }
  lib::Status Init(int port, const std::string& id) {
    return grpc_->Init({.ServerURL = lib::Sprintf("http://127.0.0.1:%d", port), .ValidateCert = false, .DeviceID = id});
  }
  GRPCLink* grpc_ = nullptr;
};

TEST_F(DriverLinkTest, TheDriverJoinsItsDesktopAndReportsItsPeripheralsOnce) {
  DeviceLinkHarness h({.configJSON = Config()});
  InitFolder();
  // The desktop of this machine registers first, under the upper-cased host name.
  kestova::testing::Client desktop = h.Desktop("DESK-1", Hostname());
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    ::DesktopConfigResponse reply;
    ASSERT_TRUE(desktop.desktop().GetConfig(&ctx, ::Empty(), &reply).ok());
  }
  manager_->SetPeripherals({});
  ASSERT_TRUE(Init(h.port(), "DRV-1").ok()) << log_.text();
  linkEstablished(d_);
  auto record = server::GetDevice(h.db(), "DRV-1:DRIVER");
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->ParentDeviceID, "DESK-1");
  EXPECT_EQ(record->Hostname, Hostname());
  EXPECT_EQ(record->AppName, "Kestova-Desktop-Driver");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Calls(h, "/DesktopDriver/UpdateConnectedDevices") == 1; }));
  EXPECT_EQ(Count("UpdateConnectedDevices sent successfully"), 1);
  EXPECT_THAT(log_.text(), HasSubstr("deviceCount=0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return grpc_->streamOpen(); }));
  EXPECT_EQ(Calls(h, "/DesktopDriver/UpdateConnectedDevices"), 1);
  EXPECT_EQ(Calls(h, "/DesktopDriver/GetConfig"), 1);
}

TEST_F(DriverLinkTest, AServerThatComesLateIsAskedForTheConfigurationOnce) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Init(port, "DRV-2").ok()) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Failed to get config after connection"));
  EXPECT_FALSE(deviceConfigProvider(d_.driverConfig, "desko-idchrom"));
  auto h = std::make_unique<DeviceLinkHarness>(kestova::testing::DeviceLinkHarnessOptions{.configJSON = Config(), .port = port});
  // Every wait of the manager is on the fake clock: move it on until the stream opens.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    if (grpc_->streamOpen()) return true;
    if (clock_.Sleepers() > 0) clock_.Advance(30s);
    return false;
  })) << log_.text();
  ASSERT_TRUE(WaitForLog("Driver config updated"));
  EXPECT_TRUE(deviceConfigProvider(d_.driverConfig, "desko-idchrom"));
  EXPECT_EQ(Calls(*h, "/DesktopDriver/GetConfig"), 1);

  // A restart of the server: the stream opens again after the 1 s pause,
  // without another fetch.
  const int opened = Count("Events stream connected successfully");
  h.reset();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !grpc_->streamOpen(); }));
  h = std::make_unique<DeviceLinkHarness>(kestova::testing::DeviceLinkHarnessOptions{.configJSON = Config(), .port = port});
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(WaitForLog("Events stream connected successfully", opened + 1));
  EXPECT_EQ(Calls(*h, "/DesktopDriver/GetConfig"), 0);
}

// The built driver with a "config.json" that names the harness, as root in
// a mount namespace of its own.
TEST(DriverProgramTest, TheServersQuitEndsTheDriverWithCodeZero) {
  ASSERT_FALSE(testing::UnshareWords().empty()) << "unshare cannot give this test a mount namespace with /opt bound";
  DeviceLinkHarness h({.configJSON = Config()});
  testutil::TempDir opt;
  ::mkdir(opt.Path("Kestova-Desktop").c_str(), 0755);
  testutil::WriteFile(opt.Path("Kestova-Desktop/config.json"),
                      lib::Sprintf("{\n  \"serverUrl\": \"http://127.0.0.1:%d\",\n  \"validateCert\": false\n}\n", h.port()));
  testutil::WriteFile(opt.Path("Kestova-Desktop/id.txt"), "DRV-QUIT-1");
  testing::DriverProcess p(opt.path(), {"-debug"}, opt.Path("run"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return h.streams().sendQuitEvent("DRV-QUIT-1:DRIVER"); }, 30s))
      << testutil::ReadFile(opt.Path("Kestova-Desktop/logs/driver.log"));
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(testutil::ReadFile(opt.Path("Kestova-Desktop/logs/driver.log")),
              HasSubstr("Events: received QUIT command from server - terminating application"));
}

}  // namespace
}  // namespace kestova::driver
