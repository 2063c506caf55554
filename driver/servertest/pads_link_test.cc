// The signature pads end to end: a Signotec pad and a Wacom tablet on a
// umockdev test bed, the vendor libraries' fakes in the driver's folder, the
// real device manager and server link of the driver, and the devicelink
// harness's server sending the display commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <umockdev.h>

#include <filesystem>
#include <string>

#include "driver/devices/device.h"
#include "driver/devices/manager.h"
#include "driver/devices/signotec.h"
#include "driver/devices/testing/fake_pads.h"
#include "driver/devices/wacom.h"
#include "driver/devices/welcome_screen.h"
#include "driver/grpc.h"
#include "driver/link.h"
#include "driver/testing/driver_fixture.h"
#include "lib/format.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using kestova::testing::DeviceLinkHarness;
using devices::testing::Screen;

// A pad: a USB device with one HID interface and its hidraw node.
std::string PadTree(const std::string& name, const std::string& vid, const std::string& pid, int hidraw) {
  // One record for each device, in umockdev's text format: P is the sysfs path, N the device node,
  // E a udev property and A a sysfs attribute, and a blank line ends the record. Parents come
  // before their children. With name "1-3" and hidraw 3 the node is /dev/hidraw3, the id under
  // which the test later looks for the pad.
  const std::string dev = "/devices/pci0000:00/usb1/" + name;
  const std::string n = std::to_string(hidraw);
  return "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid + "\nA: idProduct=" + pid +
         "\n\nP: " + dev + "/" + name + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n" +
         "P: " + dev + "/" + name + ":1.0/hid/hidraw/hidraw" + n + "\nN: hidraw" + n +
         "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw" + n + "\n\n";
}

// The logger, clock, asset folder and loaded vendor libraries of the devices code are shared by
// the whole process. The constructor sets them for this test and the destructor puts them back, so
// nothing is left pointing at a destroyed fixture.
class PadsLinkTest : public testing::DriverFixture {
 protected:
  PadsLinkTest() : bed_(umockdev_testbed_new()) {
    auto link = std::make_unique<GRPCLink>(d_);
    // d_ takes over the ownership; this plain pointer is kept for the call to Init() and is valid
    // only until d_.link is reset.
    grpc_ = link.get();
    d_.link = std::move(link);
    devices::SetLogger(d_.log);
    devices::SetClock(&padClock_);
    devices::testing::g_fakeBase = padClock_.Now();
    devices::resetSignotecLibraryForTest();
    devices::resetWacomLibraryForTest();
    // The driver's folder with both vendor libraries in it.
    namespace fs = std::filesystem;
    fs::copy_file(devices::testing::FakeFolder("stpad") + "/libSTPadLib.so", folder_.path() + "/libSTPadLib.so");
    fs::copy_file(devices::testing::FakeFolder("wgss") + "/libwgssSTU.so", folder_.path() + "/libwgssSTU.so");
    devices::SetAssetFolderForTest(folder_.path());
  }
  ~PadsLinkTest() override {
    // The manager is stopped before the link and the manager itself are destroyed. The pump keeps
    // padClock_ moving until both are gone, so that nothing that times itself by that clock is
    // left waiting on it.
    if (d_.manager) (void)d_.manager->Stop();
    d_.link.reset();
    d_.manager.reset();
    pump_.Stop();
    // The fakes must let go of padClock_ before it is destroyed with the fixture. Both pointers
    // are null if the test stopped before it opened the fakes.
    if (stpad_) stpad_->UseClock(nullptr);
    if (wgss_) wgss_->UseClock(nullptr);
    devices::resetSignotecLibraryForTest();
    devices::resetWacomLibraryForTest();
    devices::SetAssetFolderForTest("");
    devices::SetClock(nullptr);
    devices::SetLogger(nullptr);
    g_object_unref(bed_);
  }
  void Add(const std::string& text) {
    GError* err = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, text.c_str(), &err)) << (err ? err->message : "");
  }
  std::string StatusOf(const std::string& key) const {
    for (const auto& p : d_.manager->GetConnectedPeripherals()) {
      if (p.DeviceID == key) return p.Status;
    }
    // A pad that is not listed yet gets a status of its own, so a wait for "READY" can simply poll
    // this method.
    return "absent";
  }
  server::ImagePtr SignotecPicture(std::size_t i) {
    auto img = server::decodeImage(stpad_->Image(i));
    return img.ok() ? *img : nullptr;
  }
  server::ImagePtr WacomPicture(std::size_t i) {
    const lib::Bytes bytes = wgss_->Image(i);
    // The Wacom picture is raw, with one bit for each pixel: 800 pixels are 100 bytes a row, times
    // 480 rows gives 48000 bytes. Any other size returns null instead of being read as a screen.
    return bytes.size() == 100 * 480 ? Screen(bytes, 800, 480) : nullptr;
  }
  std::size_t Pictures(const devices::testing::FakeLib& lib) { return lib.ImageCount(); }

  GRPCLink* grpc_ = nullptr;
  UMockdevTestbed* bed_;
  testutil::TempDir folder_;
  lib::FakeClock padClock_{lib::Time::FromUnix(1'700'000'000)};
  // Holds a reference to padClock_, so it has to stay declared after it.
  devices::testing::ClockPump pump_{padClock_};
  std::unique_ptr<devices::testing::FakeLib> stpad_, wgss_;
};

TEST_F(PadsLinkTest, QRShowAndQRClearReachBothPads) {
  DeviceLinkHarness h({.configJSON = R"({"groups": [{"uuid": "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c", "name": "Default"}]})"});
  InitFolder();
  Add(PadTree("1-3", "2133", "0001", 3));
  Add(PadTree("1-5", "056a", "00a5", 5));
  d_.manager = devices::NewManager();
  // The pump runs before the manager starts, so the pads' clock is already moving when the manager
  // opens them.
  pump_.Start();
  ASSERT_TRUE(d_.manager->Start().ok());
  ASSERT_TRUE(testutil::WaitUntil([&] { return StatusOf("/dev/hidraw3") == "READY" && StatusOf("/dev/hidraw5") == "READY"; }))
      << log_.text();
  // The fakes as the driver loaded them from its folder.
  EXPECT_EQ(Count("path=" + folder_.path() + "/libSTPadLib.so"), 1);
  EXPECT_EQ(Count("path=" + folder_.path() + "/libwgssSTU.so"), 1);
  // Opened from the same paths that the driver loaded, so that the pictures and calls read through
  // these objects are the driver's own.
  stpad_ = std::make_unique<devices::testing::FakeLib>("", folder_.path() + "/libSTPadLib.so", "fake_stpad_");
  wgss_ = std::make_unique<devices::testing::FakeLib>("", folder_.path() + "/libwgssSTU.so", "fake_wgss_");
  ASSERT_TRUE(stpad_->ok() && wgss_->ok());
  stpad_->UseClock(&padClock_);
  wgss_->UseClock(&padClock_);

  ASSERT_TRUE(grpc_->Init({.ServerURL = lib::Sprintf("http://127.0.0.1:%d", h.port()), .ValidateCert = false,
                           .DeviceID = "DRV-1"})
                  .ok())
      << log_.text();
  linkEstablished(d_);
  ASSERT_TRUE(WaitForLog("Events stream connected successfully"));
  // Asks the registry anew each time, so it can be polled, and gives an empty list while the
  // device is unknown. Sorting makes the comparison independent of the order in which the pads
  // were found.
  auto stored = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    auto dev = h.devices().GetDevice("DRV-1:DRIVER");
    if (!dev.ok()) return out;
    for (const auto& p : dev->ConnectedPeripherals) out.push_back(p.DeviceType + " " + p.DeviceID + " " + p.Status);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(h.WaitForLog("now has 2 connected peripherals")) << h.AppLog();
  EXPECT_THAT(h.AppLog(), ::testing::HasSubstr("type=SIGNOTEC, id=/dev/hidraw3, name=Signotec Signature Pad, status=READY"));
  EXPECT_THAT(h.AppLog(), ::testing::HasSubstr("type=WACOM, id=/dev/hidraw5, name=Wacom STU Signature Tablet, status=READY"));
  // The stream's registration rewrites the record; the next report fills it again.
  d_.manager->ApplyConfiguration();
  ASSERT_TRUE(testutil::WaitUntil([&] { return stored().size() == 2; })) << h.AppLog();
  EXPECT_THAT(stored(), ::testing::ElementsAre("SIGNOTEC /dev/hidraw3 READY", "WACOM /dev/hidraw5 READY"));

  // Pictures may already have been drawn on the pads before the command, so the test compares with
  // these counts instead of with zero.
  const std::size_t signotecBefore = Pictures(*stpad_), wacomBefore = Pictures(*wgss_);
  server::EventMessage show;
  show.Message = "QR-SHOW";
  show.QRCode = "https://example.test/wallet?id=7";
  show.Texts = {"Platnost do: 1.2.2027", "eDoklady"};
  show.Targets = {"signotec", "wacom"};
  // Repeated until the event is accepted for the driver's stream; the first success ends the loop.
  ASSERT_TRUE(testutil::WaitUntil([&] { return h.streams().sendDriverEvent("DRV-1", "", "DESKTOP", show); }));
  ASSERT_TRUE(WaitForLog("Events: QR displayed on Wacom device(s)"));
  ASSERT_TRUE(WaitForLog("Events: QR displayed on Signotec device(s)"));
  ASSERT_GT(Pictures(*stpad_), signotecBefore);
  ASSERT_GT(Pictures(*wgss_), wacomBefore);
  auto sig = SignotecPicture(Pictures(*stpad_) - 1);
  ASSERT_NE(sig, nullptr);
  // On the 640 x 480 Signotec screen the code takes the 480 x 480 square on the left, which leaves
  // the columns from 480 to 640 for the texts.
  EXPECT_TRUE(devices::testing::HoldsQRCode(*sig, 0, 0, 480, show.QRCode));
  EXPECT_GT(devices::testing::DarkIn(*sig, 480, 0, 640, 130), 0);  // the texts
  auto wac = WacomPicture(Pictures(*wgss_) - 1);
  ASSERT_NE(wac, nullptr);
  // The code is centred on the 800 x 480 screen: 208 + 384 + 208 = 800 and 48 + 384 + 48 = 480.
  EXPECT_TRUE(devices::testing::HoldsQRCode(*wac, 208, 48, 384, show.QRCode));

  server::EventMessage clear;
  clear.Message = "QR-CLEAR";
  clear.Targets = {"signotec", "wacom"};
  const std::size_t signotecShown = Pictures(*stpad_), wacomShown = Pictures(*wgss_);
  ASSERT_TRUE(h.streams().sendDriverEvent("DRV-1", "", "DESKTOP", clear));
  ASSERT_TRUE(WaitForLog("Events: Wacom screen(s) cleared"));
  ASSERT_TRUE(WaitForLog("Events: Signotec screen(s) cleared"));
  // Exactly one new picture on each pad. The old count is therefore also the index of the new
  // picture: with three pictures before, the cleared screen is at index 3.
  ASSERT_EQ(Pictures(*stpad_), signotecShown + 1);
  ASSERT_EQ(Pictures(*wgss_), wacomShown + 1);
  // A cleared screen has no dark pixel anywhere, so neither the code nor the texts are left on it.
  EXPECT_EQ(devices::testing::DarkIn(*SignotecPicture(signotecShown), 0, 0, 640, 480), 0);
  EXPECT_EQ(devices::testing::DarkIn(*WacomPicture(wacomShown), 0, 0, 800, 480), 0);
  EXPECT_EQ(stpad_->CallsOf("STDeviceOpen").size(), stpad_->CallsOf("STDeviceClose").size());  // let go after the clear
}

}  // namespace
}  // namespace kestova::driver
