// The e-ink display end to end: the display on a pty pair in the device
// table, the real server link and event stream of the driver, and the
// devicelink harness's server sending the display commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "driver/devices/eink.h"
#include "driver/devices/eink_test_util.h"
#include "driver/devices/welcome_screen.h"
#include "driver/grpc.h"
#include "driver/testing/driver_fixture.h"
#include "lib/format.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using kestova::testing::DeviceLinkHarness;

int blackIn(const std::vector<std::vector<int>>& p, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int v : p[y]) n += v;
  return n;
}

class EInkLinkTest : public testing::DriverFixture {
 protected:
  EInkLinkTest() {
    auto link = std::make_unique<GRPCLink>(d_);
    grpc_ = link.get();
    d_.link = std::move(link);
    devices::SetLogger(d_.log);
    devices::SetAssetFolderForTest(dir_.path());
  }
  ~EInkLinkTest() override {
    d_.link.reset();
    manager_->SetDevices({});
    devices::SetAssetFolderForTest("");
    devices::SetLogger(nullptr);
  }
  GRPCLink* grpc_ = nullptr;
  testutil::TempDir dir_;
  devices::testing::PtyPanel panel_;
};

TEST_F(EInkLinkTest, QRShowAndQRClearReachTheDisplay) {
  DeviceLinkHarness h({.configJSON = R"({"groups": [{"uuid": "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c", "name": "Default"}]})"});
  InitFolder();
  auto eink = devices::NewEInk(panel_.path());
  ASSERT_TRUE(eink->Open().ok());
  // A first picture in place of the welcome screen, which the real clock
  // would otherwise bring at some moment of the test.
  ASSERT_TRUE(eink->ShowImage(*devices::filledImage(300, 400, {255, 255, 255, 255}), 0, 0).ok());
  ASSERT_TRUE(panel_.WaitForUploads(1));
  manager_->SetDevices({{panel_.path(), eink}});
  ASSERT_TRUE(grpc_->Init({.ServerURL = lib::Sprintf("http://127.0.0.1:%d", h.port()), .ValidateCert = false,
                           .DeviceID = "DRV-1"})
                  .ok())
      << log_.text();
  ASSERT_TRUE(WaitForLog("Events stream connected successfully"));

  server::EventMessage show;
  show.Message = "QR-SHOW";
  show.QRCode = "https://example.test/wallet?id=7";
  show.Texts = {"  Platnost do:   1.2.2027", "eDoklady", ""};
  show.Targets = {"eink"};
  show.PellionEinkScreenRotation = 180;
  ASSERT_TRUE(testutil::WaitUntil([&] { return h.streams().sendDriverEvent("DRV-1", "", "DESKTOP", show); }));
  ASSERT_TRUE(panel_.WaitForUploads(2)) << log_.text();
  const auto qr = panel_.Picture(1);
  EXPECT_GT(blackIn(qr, 100, 400), 10000);  // turned: the code at the bottom
  EXPECT_GT(blackIn(qr, 0, 100), 0);        // the labels above it
  {
    std::lock_guard g(eink->RotationMu);
    EXPECT_EQ(eink->Rotation, 180);
  }

  server::EventMessage clear;
  clear.Message = "QR-CLEAR";
  clear.Targets = {"eink"};
  ASSERT_TRUE(h.streams().sendDriverEvent("DRV-1", "", "DESKTOP", clear));
  ASSERT_TRUE(panel_.WaitForUploads(3)) << log_.text();
  EXPECT_EQ(blackIn(panel_.Picture(2), 0, 400), 0);  // no default.png: white
  EXPECT_EQ(panel_.bytes().size(), 3 * devices::testing::kUpload);
}

}  // namespace
}  // namespace kestova::driver
