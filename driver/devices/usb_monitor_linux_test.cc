#include "driver/devices/usb_monitor_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <umockdev.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "driver/devices/device.h"
#include "driver/devices/eink_test_util.h"
#include "driver/devices/initializers.h"
#include "driver/devices/serial_discovery_linux.h"
#include "driver/testing/device_manager_fixture.h"

namespace kestova::driver::devices {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::kestova::driver::testing::DeviceManagerFixture;
using ::kestova::driver::testing::FakeClass;
using testing::PtyPanel;  // the display's end of a pty

// The e-ink display: a CDC ACM device with its tty node under interface 00.
constexpr const char* kEInkTree =
    "P: /devices/pci0000:00/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: PRODUCT=483/5740/200\n"
    "A: idVendor=0483\nA: idProduct=5740\nA: serial=EPD00042\nA: product=E-Paper Display\n\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: PRODUCT=483/5740/200\nA: bInterfaceNumber=00\n\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.1\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: PRODUCT=483/5740/200\nA: bInterfaceNumber=01\n\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
    "N: ttyACM0\n"
    "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM0\n";

constexpr const char* kEInkDevice = "/sys/devices/pci0000:00/usb1/1-1";
constexpr const char* kEInkTTY = "/sys/devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0";

// The DESKO reader: a composite device with a hidraw node on each of its
// interfaces 00, 01 and 02.
std::string DeskoTree() {
  std::string s =
      "P: /devices/pci0000:00/usb1/1-2\n"
      "N: bus/usb/001/003\n"
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: PRODUCT=744/1d/100\n"
      "A: idVendor=0744\nA: idProduct=001d\nA: serial=DK77\n\n";
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string ifc = "/devices/pci0000:00/usb1/1-2/1-2:1." + n;
    s += "P: " + ifc + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: PRODUCT=744/1d/100\nA: bInterfaceNumber=0" +
         n + "\n\n";
    s += "P: " + ifc + "/0003:0744:001D.000" + n + "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00000744:0000001D\n\n";
    s += "P: " + ifc + "/0003:0744:001D.000" + n + "/hidraw/hidraw" + n + "\nN: hidraw" + n +
         "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw" + n + "\n\n";
  }
  return s;
}
constexpr const char* kDeskoDevice = "/sys/devices/pci0000:00/usb1/1-2";

std::string HIDDevice(const std::string& name, const std::string& vid, const std::string& pid, int hidraw) {
  const std::string dev = "/devices/pci0000:00/usb1/" + name;
  const std::string n = std::to_string(hidraw);
  return "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid + "\nA: idProduct=" + pid +
         "\n\nP: " + dev + "/" + name + ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n" +
         "P: " + dev + "/" + name + ":1.0/hid/hidraw/hidraw" + n + "\nN: hidraw" + n +
         "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw" + n + "\n\n";
}

// Lets a refresh through only when the test says so.
class Gate {
 public:
  void Pass() {
    std::unique_lock g(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_ > 0 || always_; });
    if (!always_) --open_;
    --waiting_;
  }
  bool WaitForCaller() {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard g(mu_);
    ++open_;
    cv_.notify_all();
  }
  // Lets every refresh through from now on.
  void OpenForGood() {
    std::lock_guard g(mu_);
    always_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;  // guarded by mu_
  int open_ = 0;     // guarded by mu_
  bool always_ = false;  // guarded by mu_
};

class UdevTest : public DeviceManagerFixture {
 protected:
  UdevTest() : bed_(umockdev_testbed_new()) {}
  ~UdevTest() override {
    clock_.RunFree();     // a slow initialisation or a display's pauses end at once,
    gate_.OpenForGood();  // and so does a refresh of the monitor's thread
    manager_.reset();
    display_.reset();
    g_object_unref(bed_);
  }

  void Add(const std::string& text) {
    GError* err = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, text.c_str(), &err)) << (err ? err->message : "");
  }
  void Uevent(const std::string& syspath, const char* action) { umockdev_testbed_uevent(bed_, syspath.c_str(), action); }
  // Removes a device and everything below it.
  void Remove(const std::string& syspath) { umockdev_testbed_remove_device(bed_, syspath.c_str()); }

  // A manager over the bed with the udev monitor; its refreshes after the
  // first wait at gate_ when `gated`.
  void Make(Initializers inits, bool gated = false) {
    ManagerOptions o;
    o.Inits = std::move(inits);
    if (gated) {
      o.Enumerate = [this](const KnownKeyLookup& known) {
        if (started_) gate_.Pass();
        return enumerateConnectedDevices(known);
      };
    } else {
      o.Enumerate = [this](const KnownKeyLookup& known) -> lib::Result<Snapshot> {
        {
          std::lock_guard g(snapshot_mu_);
          if (snapshot_) return *snapshot_;
        }
        return enumerateConnectedDevices(known);
      };
    }
    manager_ = NewManager(std::move(o));
    manager_->SetConfigProvider(Provider());
    RecordReports();
    ASSERT_TRUE(manager_->Start().ok());
    started_ = true;
  }
  static bool Has(const std::vector<PeripheralInfo>& list, const std::string& key) {
    for (const auto& p : list) {
      if (p.DeviceID == key) return true;
    }
    return false;
  }
  bool LastReportHas(const std::string& key) {
    auto r = Reports();
    if (r.empty()) return false;
    for (const auto& p : r.back()) {
      if (p.DeviceID == key) return true;
    }
    return false;
  }

  // Reads what the driver sends to the test bed's display, as the display
  // does: a pty nobody reads fills up and blocks the writer.
  void ConnectDisplay(const char* node) {
    display_ = std::make_unique<PtyPanel>(umockdev_testbed_get_dev_fd(bed_, node));
  }

  UMockdevTestbed* bed_;
  std::unique_ptr<PtyPanel> display_;
  Gate gate_;
  std::mutex snapshot_mu_;
  std::optional<Snapshot> snapshot_;  // guarded by snapshot_mu_: the enumeration's answer when set
  std::atomic<bool> started_{false};
  FakeClass eink_, desko_;
};

TEST_F(UdevTest, EnumerationFindsDisplayAndReaderInterface) {
  Add(kEInkTree);
  Add(DeskoTree());
  auto snap = enumerateConnectedDevices(nullptr);
  ASSERT_TRUE(snap.ok()) << snap.status().message();
  EXPECT_EQ(*snap, (Snapshot{{"/dev/ttyACM0", {kEInk, "0483", "5740"}}, {"/dev/hidraw2", {kDesko, "0744", "001D"}}}))
      << Text();
  EXPECT_THAT(Text(), HasSubstr("EInk: Resolved COM port for device port=/dev/ttyACM0 serial=EPD00042 "
                                     "deviceId=USB\\VID_0483&PID_5740\\EPD00042"));

  ConnectDisplay("/dev/ttyACM0");
  Make(DefaultInitializers());
  const std::string text = Text();
  EXPECT_THAT(text, HasSubstr("USB Device Enumeration Results totalDevices=2"));
  EXPECT_THAT(text, HasSubstr("eink            | 0483:5740 | Detected       | /dev/ttyACM0"));
  EXPECT_THAT(text, HasSubstr("desko-idchrom   | 0744:001D | Config disabled | /dev/hidraw2"));
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0"));
  // The test bed's tty opens: the display is live.
  EXPECT_EQ(StatusOf("/dev/ttyACM0"), "READY");
  EXPECT_THAT(Text(), HasSubstr("EInk: Device initialized (async) port=/dev/ttyACM0 total=1"));
  EXPECT_EQ(StatusOf("/dev/hidraw2"), "DISABLED");
}

TEST_F(UdevTest, TypeTableOverVendorAndProduct) {
  Add(HIDDevice("1-3", "056a", "00a8", 5));  // any Wacom product
  Add(HIDDevice("1-4", "0744", "0001", 6));  // another DESKO product
  Add(HIDDevice("1-5", "0483", "1111", 7));  // another product of the display's maker
  Add(HIDDevice("1-6", "2133", "0010", 8));
  auto snap = enumerateConnectedDevices(nullptr);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(*snap, (Snapshot{{"/dev/hidraw5", {kWacom, "056A", "00A8"}}, {"/dev/hidraw8", {kSignotec, "2133", "0010"}}}));

  struct Case {
    const char *vid, *pid, *iface;
    DeviceType want;
  } cases[] = {
      {"0483", "5740", "", kEInk},         {"056A", "FFFF", "03", kWacom},   {"0744", "001D", "02", kDesko},
      {"0744", "001D", "01", ""},          {"0744", "001D", "", ""},         {"0855", "0001", "", kSignotec},
      {"2133", "0001", "", kSignotec},     {"37D8", "0100", "", kQuendraSwipe}, {"37d8", "0100", "", kQuendraSwipe},
      {"37D8", "0101", "", ""},            {"0483", "5741", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recognizeDeviceType(c.vid, c.pid, c.iface), c.want) << c.vid << ":" << c.pid;
}

TEST_F(UdevTest, KnownPortIsRecheckedWithoutOpening) {
  Add(kEInkTree);
  EXPECT_TRUE(testCOMPort("/dev/ttyACM0"));
  EXPECT_FALSE(testCOMPort("/dev/ttyACM9"));

  // A known node that still exists is kept without a search.
  auto snap = enumerateConnectedDevices([](const DeviceType&, const std::string&, const std::string&) {
    return std::string("/dev/ttyACM0");
  });
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->contains("/dev/ttyACM0"));
  EXPECT_EQ(Count("EInk: Resolved COM port"), 0) << Text();

  // One that is gone is searched again.
  snap = enumerateConnectedDevices([](const DeviceType&, const std::string&, const std::string&) {
    return std::string("/dev/ttyACM9");
  });
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(*snap, (Snapshot{{"/dev/ttyACM0", {kEInk, "0483", "5740"}}}));
  EXPECT_THAT(Text(), HasSubstr("USB Enum: Existing COM port no longer available, discovering new port "
                                     "oldPort=/dev/ttyACM9 vid=0483 pid=5740"));
}

TEST_F(UdevTest, MissingPortIsRetriedAfterAPause) {
  // The display's USB device is there, its tty node not yet.
  Add("P: /devices/pci0000:00/usb1/1-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
      "A: idVendor=0483\nA: idProduct=5740\nA: serial=EPD00042\n");
  Snapshot snap;
  std::thread t([&] { ASSERT_TRUE(enumerateUSBDevices(nullptr, snap).ok()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(Text(), HasSubstr("USB Enum: COM port not found on first attempt, retrying after 100ms delay "
                                     "type=eink vid=0483 pid=5740 serial=EPD00042"));
  Add("P: /devices/pci0000:00/usb1/1-1/1-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n"
      "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM3\nN: ttyACM3\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM3\n");
  clock_.Advance(std::chrono::milliseconds(100));
  t.join();
  EXPECT_EQ(snap, (Snapshot{{"/dev/ttyACM3", {kEInk, "0483", "5740"}}}));
  EXPECT_THAT(Text(), HasSubstr("USB Enum: COM port found after retry port=/dev/ttyACM3 type=eink"));
}

TEST_F(UdevTest, HotPlugEvents) {
  Add(kEInkTree);
  Add(DeskoTree());
  Make({{kEInk, eink_.Init(kEInk)}}, /*gated=*/true);
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return LastReportHas("/dev/ttyACM0"); }));

  // The reader's USB device and its other interfaces never cause a refresh.
  Uevent(kDeskoDevice, "add");
  ASSERT_TRUE(WaitForLog("USBMonitor: Skipping USB-level notification for HID device VID=0744 PID=001D"));
  Uevent(std::string(kDeskoDevice) + "/1-2:1.0/0003:0744:001D.0000/hidraw/hidraw0", "add");
  ASSERT_TRUE(WaitForLog("USBMonitor: Ignoring DESKO HID interface interfaceID=00 vendorID=0744 productID=001D"));

  // Interface 02 does, once per action.
  const std::string hid2 = std::string(kDeskoDevice) + "/1-2:1.2/0003:0744:001D.0002/hidraw/hidraw2";
  Uevent(hid2, "add");
  ASSERT_TRUE(gate_.WaitForCaller());
  gate_.Open();
  ASSERT_TRUE(WaitForLog("Applying device snapshot trigger=added"));
  Uevent(hid2, "add");
  ASSERT_TRUE(WaitForLog("USBMonitor: Suppressed duplicate notification action=added devicePath=/dev/hidraw2 source=hid"));
  Uevent(hid2, "change");  // not looked at

  // The display is unplugged: its tty node's removal comes first.
  Uevent(kEInkTTY, "remove");
  ASSERT_TRUE(gate_.WaitForCaller());
  Remove(kEInkDevice);
  gate_.Open();
  ASSERT_TRUE(WaitForLog("USB device removed device=/dev/ttyACM0 type=eink trigger=removed"));
  // Reports run on tasks of their own, so they may arrive in any order.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const auto& list : Reports()) {
      if (!Has(list, "/dev/ttyACM0") && Has(list, "/dev/hidraw2")) return true;
    }
    return false;
  })) << Text();
  EXPECT_THAT(Text(), HasSubstr("USBMonitor: Event action=removed"));
  EXPECT_THAT(Text(), HasSubstr("EInk: All devices disconnected"));
  auto dev = eink_.Made(0);
  EXPECT_TRUE(dev->marked.load());
  EXPECT_EQ(dev->closes.load(), 1);
  // The reader's USB device and interface 02 once: the other interface and
  // the duplicate never reached the manager.
  EXPECT_EQ(Count("USBMonitor: Event action=added"), 2) << Text();

  ASSERT_TRUE(manager_->Stop().ok());
  EXPECT_THAT(Text(), HasSubstr("USBMonitor: USB device monitoring stopped"));
}

// A serial node taken over by another device: the old one is closed before
// the new one is initialised.
TEST_F(UdevTest, NodeReusedByAnotherDevice) {
  Add(kEInkTree);
  mrz_enabled_ = true;
  FakeClass swipe;
  Make({{kEInk, eink_.Init(kEInk)}, {kQuendraSwipe, swipe.Init(kQuendraSwipe)}});
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0 type=eink"));

  // The bed cannot give a node to a second device, so the enumeration
  // answers for it from here on; the event still comes from the monitor.
  {
    std::lock_guard g(snapshot_mu_);
    snapshot_ = Snapshot{{"/dev/ttyACM0", {kQuendraSwipe, "37D8", "0100"}}};
  }
  Uevent(kEInkTTY, "add");
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0 type=quendra-swipe"));
  EXPECT_THAT(Text(),
              HasSubstr("USB device type changed device=/dev/ttyACM0 from=eink to=quendra-swipe trigger=added"));
  EXPECT_EQ(eink_.Made(0)->closes.load(), 1);
  EXPECT_EQ(swipe.runs.load(), 1);
  auto devs = manager_->GetDevices();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs.at("/dev/ttyACM0")->Type(), kQuendraSwipe);
}

// A device unplugged while its initialisation outlives the watchdog is never
// registered, and one that stays is initialised once.
TEST_F(UdevTest, SlowInitializationOfARemovedDevice) {
  Add(kEInkTree);
  Add(DeskoTree());
  mrz_enabled_ = true;
  eink_.mode = FakeClass::Mode::kSlow;
  eink_.seconds = 6;
  desko_.mode = FakeClass::Mode::kSlow;
  desko_.seconds = 6;
  Make({{kEInk, eink_.Init(kEInk)}, {kDesko, desko_.Init(kDesko)}}, /*gated=*/true);
  ASSERT_TRUE(clock_.WaitForSleepers(4));  // two watchdogs, two workers
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitForLog("Device initialization timeout", 2));

  Uevent(kEInkTTY, "remove");
  ASSERT_TRUE(gate_.WaitForCaller());
  Remove(kEInkDevice);
  gate_.Open();
  ASSERT_TRUE(WaitForLog("USB device removed device=/dev/ttyACM0"));
  ASSERT_TRUE(WaitForLog("Device already initializing, skipping device=/dev/hidraw2"));

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitForLog("Device initialization finished after timeout", 2));
  EXPECT_THAT(Text(), HasSubstr("Device no longer present, closing its late initialization device=/dev/ttyACM0"));
  EXPECT_EQ(eink_.Made(0)->closes.load(), 1);
  EXPECT_EQ(StatusOf("/dev/ttyACM0"), "absent");
  EXPECT_EQ(StatusOf("/dev/hidraw2"), "READY");
  EXPECT_EQ(desko_.runs.load(), 1);
  EXPECT_EQ(eink_.runs.load(), 1);
}

TEST(UdevIDs, HexadecimalIdsAndProductText) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* want;
  } cases[] = {{"056a", 4, "056A"}, {"1d", 4, "001D"}, {"2", 2, "02"}, {"12345", 4, ""},
               {"", 4, ""},         {"0x12", 4, ""},   {"g1", 2, ""}};
  for (const Case& c : cases) EXPECT_EQ(hexID(c.text, c.width), c.want) << c.text;

  std::string vid, pid;
  EXPECT_TRUE(parseProductID("744/1d/100", vid, pid));
  EXPECT_EQ(vid + ":" + pid, "0744:001D");
  EXPECT_TRUE(parseProductID("483/5740", vid, pid));
  EXPECT_EQ(vid + ":" + pid, "0483:5740");
  for (const char* bad : {"", "483", "/5740/1", "483//1", "10000/1/1", "zz/1/1"}) {
    EXPECT_FALSE(parseProductID(bad, vid, pid)) << bad;
  }
}

TEST(SerialMatch, ChoosesByVendorProductAndSerial) {
  auto port = [](const char* node, bool usb, const char* vid, const char* pid, const char* serial) {
    SerialPortDetails p;
    p.Port = node;
    p.IsUSB = usb;
    p.VID = vid;
    p.PID = pid;
    p.SerialNumber = serial;
    return p;
  };
  const SerialPortDetails a = port("/dev/ttyACM0", true, "37d8", "0100", "X1");
  const SerialPortDetails b = port("/dev/ttyACM1", true, "37D8", "0100", "Q77");
  const SerialPortDetails notUSB = port("/dev/ttyS0", false, "", "", "");
  const SerialPortDetails other = port("/dev/ttyUSB0", true, "0403", "6001", "");
  struct Case {
    std::vector<SerialPortDetails> ports;
    std::string serial;
    std::string want;
  } cases[] = {
      {{notUSB, other, a, b}, "", "/dev/ttyACM0"},    // no serial: the first with the ids
      {{a, b}, "q77", "/dev/ttyACM1"},                // the serial decides, wherever it stands
      {{notUSB, a}, "Q77", "/dev/ttyACM0"},           // one port with the ids: the fall-back match
      {{a, b}, "Z9", ""},                             // two without the serial: none
      {{other, notUSB}, "", ""},
  };
  for (const Case& c : cases) {
    auto got = matchCOMPort(c.ports, "37D8", "0100", c.serial);
    EXPECT_EQ(got ? got->Port : "", c.want) << c.serial;
  }
  auto got = matchCOMPort({b}, "37d8", "0100", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeviceID, "USB\\VID_37D8&PID_0100\\Q77");
  EXPECT_EQ(got->VID, "37D8");
}

}  // namespace
}  // namespace kestova::driver::devices
