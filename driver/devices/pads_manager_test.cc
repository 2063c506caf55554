// The signature pads in the device manager with the built-in device
// classes over the fake pad libraries: a library that is missing and then
// found, the 10-second release, and the Signotec indexes of replugged pads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <umockdev.h>

#include "driver/devices/device.h"
#include "driver/devices/initializers.h"
#include "driver/devices/manager.h"
#include "driver/devices/signotec.h"
#include "driver/devices/testing/fake_pads.h"
#include "driver/devices/wacom.h"
#include "driver/devices/welcome_screen.h"
#include "driver/testing/device_manager_fixture.h"

namespace kestova::driver::devices {
namespace {

using ::testing::HasSubstr;
using testing::ClockPump;
using testing::FakeLib;

// A pad on the test bed: a USB device with one HID interface and its
// hidraw node; returns the hidraw node's sysfs path.
std::string PadTree(const std::string& name, const std::string& vid, const std::string& pid, int hidraw,
                    std::string* text) {
  const std::string dev = "/devices/pci0000:00/usb1/" + name;
  const std::string n = std::to_string(hidraw);
  *text = "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid + "\nA: idProduct=" + pid +
          "\n\nP: " + dev + "/" + name + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n" +
          "P: " + dev + "/" + name + ":1.0/hid/hidraw/hidraw" + n + "\nN: hidraw" + n +
          "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw" + n + "\n\n";
  return "/sys" + dev + "/" + name + ":1.0/hid/hidraw/hidraw" + n;
}

class PadsManagerTest : public driver::testing::DeviceManagerFixture {
 protected:
  PadsManagerTest() : bed_(umockdev_testbed_new()) {
    testing::g_fakeBase = clock_.Now();
    resetSignotecLibraryForTest();
    resetWacomLibraryForTest();
    testing::ResetLoadedFakes();
  }
  ~PadsManagerTest() override {
    if (manager_) (void)manager_->Stop();
    manager_.reset();
    pump_.Stop();
    for (auto& l : libs_) l->UseClock(nullptr);
    resetSignotecLibraryForTest();
    resetWacomLibraryForTest();
    testing::ResetLoadedFakes();  // the pads a case opened are the process's
    SetAssetFolderForTest("");
    g_object_unref(bed_);
  }
  // Plugs a pad in (on the bed, with its hot-plug event) and returns its
  // USB device's sysfs path.
  std::string Plug(const std::string& name, const std::string& vid, const std::string& pid, int hidraw) {
    std::string text;
    const std::string node = PadTree(name, vid, pid, hidraw, &text);
    GError* err = nullptr;
    EXPECT_TRUE(umockdev_testbed_add_from_string(bed_, text.c_str(), &err)) << (err ? err->message : "");
    if (manager_) {
      // The bed's own event may come before the node is complete, and the
      // monitor drops a repeated action: a removal, then the addition.
      umockdev_testbed_uevent(bed_, node.c_str(), "remove");
      umockdev_testbed_uevent(bed_, node.c_str(), "add");
    }
    nodes_[name] = node;
    return "/sys/devices/pci0000:00/usb1/" + name;
  }
  // Unplugs a pad: gone from the bed, then a hot-plug event (of a device
  // this driver does not know) makes the manager enumerate again.
  void Unplug(const std::string& name) {
    umockdev_testbed_remove_device(bed_, ("/sys/devices/pci0000:00/usb1/" + name).c_str());
    if (other_.empty()) {
      std::string text;
      other_ = PadTree("1-9", "1234", "5678", 9, &text);
      GError* err = nullptr;
      EXPECT_TRUE(umockdev_testbed_add_from_string(bed_, text.c_str(), &err)) << (err ? err->message : "");
    }
    // The monitor drops a repeated action of one node: they alternate.
    otherAdded_ = !otherAdded_;
    umockdev_testbed_uevent(bed_, other_.c_str(), otherAdded_ ? "add" : "remove");
  }
  FakeLib& Load(const std::string& variant, const std::string& file, const std::string& prefix) {
    libs_.push_back(std::make_unique<FakeLib>(variant, file, prefix));
    libs_.back()->Reset();
    libs_.back()->UseClock(&clock_);
    return *libs_.back();
  }
  // The manager over the bed with the udev monitor and the built-in classes.
  void Make() {
    manager_ = NewManager();
    manager_->SetConfigProvider(Provider());
    ASSERT_TRUE(manager_->Start().ok());
  }

  UMockdevTestbed* bed_;
  std::map<std::string, std::string> nodes_;
  std::string other_;  // the node of a device of another maker
  bool otherAdded_ = true;
  ClockPump pump_{clock_};
  std::vector<std::unique_ptr<FakeLib>> libs_;
};

TEST_F(PadsManagerTest, MissingSignotecLibraryIsTriedAgainByTheNextPad) {
  testutil::TempDir empty;
  SetAssetFolderForTest(empty.path());
  Plug("1-3", "2133", "0001", 3);
  Make();
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/hidraw3"));
  EXPECT_THAT(LineWith("Signotec: Failed to load DLL"), HasSubstr("failed to load STPadLib.dll: "));
  EXPECT_THAT(LineWith("Signotec: Failed to load DLL"), HasSubstr("(make sure signoPAD-API is installed)"));
  EXPECT_EQ(StatusOf("/dev/hidraw3"), "CONNECTED");
  EXPECT_TRUE(manager_->GetDevices().empty());

  // The library is installed; the next pad loads it.
  Load("stpad", "libSTPadLib.so", "fake_stpad_");
  SetAssetFolderForTest(testing::FakeFolder("stpad"));
  pump_.Start();
  Unplug("1-3");
  ASSERT_TRUE(WaitForLog("USB device removed device=/dev/hidraw3"));
  Plug("1-4", "2133", "0001", 4);
  ASSERT_TRUE(WaitForLog("Signotec: Device initialized with welcome screen (async) device=/dev/hidraw4 index=0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return StatusOf("/dev/hidraw4") == "READY"; }));
}

TEST_F(PadsManagerTest, SignotecPadIsReleasedTenSecondsAfterOpening) {
  FakeLib& stpad = Load("stpad", "libSTPadLib.so", "fake_stpad_");
  SetAssetFolderForTest(testing::FakeFolder("stpad"));
  Plug("1-3", "2133", "0001", 3);
  pump_.Start();
  Make();
  // The release waits for the pad's connection lock, which its welcome
  // screen holds.
  ASSERT_TRUE(WaitForLog("Signotec: Device closed but kept in manager for reuse device=/dev/hidraw3"));
  EXPECT_EQ(StatusOf("/dev/hidraw3"), "READY");
  EXPECT_EQ(stpad.CallsOf("STDeviceOpen").size(), 2u);  // the initialisation and the welcome screen
  EXPECT_EQ(stpad.CallsOf("STDeviceClose").size(), 2u);
  EXPECT_EQ(Count("Signotec: Device is active"), 0);
}

TEST_F(PadsManagerTest, WacomTabletIsReleasedAfterItsWelcomeScreen) {
  FakeLib& wgss = Load("wgss", "libwgssSTU.so", "fake_wgss_");
  SetAssetFolderForTest(testing::FakeFolder("wgss"));
  Plug("1-5", "056a", "00a5", 5);
  Make();
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/hidraw5"));
  EXPECT_THAT(wgss.Names(), ::testing::Contains(::testing::StartsWith("WacomGSS_UsbInterface_create_2_wc /dev/hidraw5 ")));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the welcome screen's pause and the release
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitForLog("Wacom: Displaying welcome screen"));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(WaitForLog("Wacom: Image written successfully via SDK"));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_TRUE(WaitForLog("Wacom: Device closed after welcome screen"));
  clock_.Advance(std::chrono::milliseconds(1300));  // 10 s after the registration
  ASSERT_TRUE(WaitForLog("Wacom: Device closed but kept in manager for reuse device=/dev/hidraw5"));
  EXPECT_EQ(StatusOf("/dev/hidraw5"), "READY");
  EXPECT_EQ(wgss.CallsOf("WacomGSS_Tablet_free").size(), 1u);  // by the welcome screen only
}

TEST_F(PadsManagerTest, WacomTabletInUseIsKeptOpen) {
  Load("wgss", "libwgssSTU.so", "fake_wgss_");
  SetAssetFolderForTest(testing::FakeFolder("wgss"));
  Plug("1-5", "056a", "00a5", 5);
  Make();
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/hidraw5"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return manager_->GetDevices().contains("/dev/hidraw5"); }));
  auto dev = manager_->GetDevices().at("/dev/hidraw5");
  ASSERT_TRUE(dynamic_cast<QRDisplay&>(*dev).ShowQRCode("Q", {}, 0, 0).ok());
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(WaitForLog("Wacom: Device is active, keeping in manager device=/dev/hidraw5"));
  EXPECT_TRUE(dynamic_cast<ReleasablePad&>(*dev).IsActive());
  EXPECT_EQ(Count("Wacom: Device closed but kept"), 0);
}

TEST_F(PadsManagerTest, RepluggedSignotecPadTakesTheLowestFreeIndex) {
  Load("stpad_two", "libSTPadLib.so", "fake_stpad_");
  SetAssetFolderForTest(testing::FakeFolder("stpad_two"));
  pump_.Start();
  Plug("1-3", "2133", "0001", 3);
  Make();
  ASSERT_TRUE(WaitForLog("Signotec: Device initialized with welcome screen (async) device=/dev/hidraw3 index=0"));
  // Another model: the enumeration finds one node per vendor and product.
  Plug("1-4", "2133", "0010", 4);
  ASSERT_TRUE(WaitForLog("Signotec: Device initialized with welcome screen (async) device=/dev/hidraw4 index=1"));
  // The first pad is unplugged and comes back under a new node: index 0 again.
  Unplug("1-3");
  ASSERT_TRUE(WaitForLog("USB device removed device=/dev/hidraw3"));
  Plug("1-6", "2133", "0001", 6);
  ASSERT_TRUE(WaitForLog("Signotec: Device initialized with welcome screen (async) device=/dev/hidraw6 index=0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return StatusOf("/dev/hidraw6") == "READY"; }));
  EXPECT_EQ(StatusOf("/dev/hidraw6"), "READY");
  EXPECT_EQ(StatusOf("/dev/hidraw4"), "READY");
}

}  // namespace
}  // namespace kestova::driver::devices
