/*
 * Drives the device manager through start-up, configuration changes, slow or failing
 * initialisation and Stop, and judges it by log text, device statuses and reports. A case calls
 * Make to build the manager, SetSnapshot to choose what a scan returns, and then Start.
 * Initialisation goes on after Start returns, so cases wait for a log line before reading a
 * status. The timeout cases advance the clock by hand and first wait until the expected sleepers
 * are there.
 */
#include "driver/devices/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/devices/device.h"
#include "driver/devices/initializers.h"
#include "driver/testing/device_manager_fixture.h"

namespace kestova::driver::devices {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClass;

const std::string kTTY = "/dev/ttyACM0";
const std::string kHID = "/dev/hidraw2";
const ConnectedDevice kEInkEntry{.Type = kEInk, .VID = "0483", .PID = "5740"};
const ConnectedDevice kDeskoEntry{.Type = kDesko, .VID = "0744", .PID = "001D"};

// A manager over a snapshot the test sets, without the udev monitor.
class ManagerTest : public testing::DeviceManagerFixture {
 protected:
  void Make(Initializers inits) {
    ManagerOptions o;
    o.Inits = std::move(inits);
    // The fixture's fields are read at each scan, so a case can still change the result after
    // Make. A non-empty error wins over the snapshot. The lock covers a scan that runs on a thread
    // other than the test's.
    o.Enumerate = [this](const KnownKeyLookup&) -> lib::Result<Snapshot> {
      std::lock_guard g(snap_mu_);
      if (!enumerate_error_.empty()) return lib::Error(enumerate_error_);
      return snapshot_;
    };
    o.Monitor = false;
    manager_ = NewManager(std::move(o));
    manager_->SetConfigProvider(Provider());
  }
  void SetSnapshot(Snapshot s) {
    std::lock_guard g(snap_mu_);
    snapshot_ = std::move(s);
  }

  std::mutex snap_mu_;
  Snapshot snapshot_;            // guarded by snap_mu_
  std::string enumerate_error_;  // guarded by snap_mu_
  FakeClass eink_, desko_;
};

TEST_F(ManagerTest, DisabledReaderIsListedAndEnabledLater) {
  Make({{kEInk, eink_.Init(kEInk)}, {kDesko, desko_.Init(kDesko)}});
  SetSnapshot({{kTTY, kEInkEntry}, {kHID, kDeskoEntry}});
  RecordReports();
  ASSERT_TRUE(manager_->Start().ok());
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0"));

  EXPECT_THAT(Text(), HasSubstr("USB device detected device=/dev/hidraw2 type=desko-idchrom trigger=startup"));
  EXPECT_THAT(Text(), HasSubstr("Device type disabled in configuration, skipping initialization "
                                     "device=/dev/hidraw2 type=desko-idchrom"));
  EXPECT_EQ(desko_.runs.load(), 0);
  EXPECT_EQ(StatusOf(kTTY), "READY");
  EXPECT_EQ(StatusOf(kHID), "DISABLED");
  for (const auto& p : manager_->GetConnectedPeripherals()) {
    if (p.DeviceID == kTTY) {
      EXPECT_EQ(p.DeviceType, "EINK");
      EXPECT_EQ(p.DeviceName, "E-Ink Display");
      EXPECT_EQ(p.FirmwareVersion, "1.4");
    } else {
      EXPECT_EQ(p.DeviceType, "DESKO");
      EXPECT_EQ(p.DeviceName, "DESKO IDChrom MRZ Reader");
    }
  }
  // The start-up report was taken before the display was open.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Reports().size() == 1; }));

  mrz_enabled_ = true;
  manager_->ApplyConfiguration();
  EXPECT_THAT(Text(), HasSubstr("Enabling device based on configuration device=/dev/hidraw2 type=desko-idchrom"));
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/hidraw2"));
  EXPECT_EQ(StatusOf(kHID), "READY");
  manager_->ApplyConfiguration();  // the next report (reports may arrive in any order)
  // Start and the two ApplyConfiguration calls make three reports, delivered in the background.
  // All lists are searched, since the one that shows the reader as READY need not be the last to
  // arrive.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = Reports();
    if (r.size() < 3) return false;
    for (const auto& list : r) {
      for (const auto& p : list) {
        if (p.DeviceType == "DESKO" && p.Status == "READY") return true;
      }
    }
    return false;
  })) << Text();
  EXPECT_EQ(desko_.runs.load(), 1);
  EXPECT_EQ(manager_->GetDevices().size(), 2u);

  // Disabled again: closed, still listed.
  mrz_enabled_ = false;
  manager_->ApplyConfiguration();
  EXPECT_THAT(Text(), HasSubstr("Disabling device based on configuration device=/dev/hidraw2"));
  EXPECT_THAT(Text(), HasSubstr("DeskoMRZ: All DESKO devices disconnected"));
  EXPECT_EQ(desko_.Made(0)->closes.load(), 1);
  EXPECT_EQ(StatusOf(kHID), "DISABLED");
  EXPECT_EQ(manager_->GetDevices().size(), 1u);
}

TEST_F(ManagerTest, FailedInitializationLeavesDeviceConnected) {
  // The built-in initialisers try the real serial port, so this case depends on that open failing
  // on the test machine.
  Make(DefaultInitializers());
  SetSnapshot({{kTTY, kEInkEntry}});
  ASSERT_TRUE(manager_->Start().ok());
  // Completed means here that the initialiser returned, not that it produced a device: the status
  // stays CONNECTED and GetDevices is empty.
  ASSERT_TRUE(WaitForLog("Device initialization completed device=/dev/ttyACM0"));
  EXPECT_THAT(Text(), HasSubstr("EInk: Initializing device (async) port=/dev/ttyACM0"));
  EXPECT_THAT(Text(), HasSubstr("EInk: Failed to open device error=\"failed to open serial port /dev/ttyACM0: "));
  EXPECT_EQ(StatusOf(kTTY), "CONNECTED");
  EXPECT_TRUE(manager_->GetDevices().empty());
}

// The fake initialiser sleeps 6 s against a limit of 5 s. At 5 s the watchdog logs the timeout and
// the device stays CONNECTED; at 5 + 1 = 6 s the same run finishes and its device is still taken,
// giving READY with a run count of 1.
TEST_F(ManagerTest, SlowInitializationTimesOutThenRegistersOnce) {
  eink_.mode = FakeClass::Mode::kSlow;
  eink_.seconds = 6;
  Make({{kEInk, eink_.Init(kEInk)}});
  SetSnapshot({{kTTY, kEInkEntry}});
  ASSERT_TRUE(manager_->Start().ok());
  // Both sleeps must have begun before the clock moves, or a late sleeper would count from the
  // advanced time and wake too late.
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the watchdog and the worker
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitForLog("Device initialization timeout"));
  EXPECT_THAT(LineWith("Device initialization timeout"),
              HasSubstr("device=/dev/ttyACM0 type=eink timeout=5s elapsed=5s"));
  EXPECT_EQ(StatusOf(kTTY), "CONNECTED");

  // Still running: the key stays marked, so no second initialisation starts.
  manager_->ApplyConfiguration();
  EXPECT_EQ(Count("Enabling device based on configuration"), 0) << Text();

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitForLog("Device initialization finished after timeout device=/dev/ttyACM0"));
  EXPECT_EQ(StatusOf(kTTY), "READY");
  EXPECT_EQ(eink_.runs.load(), 1);
  EXPECT_EQ(Count("Device initialization completed"), 0);
}

TEST_F(ManagerTest, StopDuringSlowInitializationDiscardsTheLateDevice) {
  eink_.mode = FakeClass::Mode::kSlow;
  eink_.seconds = 6;
  Make({{kEInk, eink_.Init(kEInk)}});
  SetSnapshot({{kTTY, kEInkEntry}});
  ASSERT_TRUE(manager_->Start().ok());
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Stop returns while the worker is still asleep at 0 s. The clock moves afterwards, so the
  // worker finishes for a stopped manager and its device has to be closed instead of registered.
  ASSERT_TRUE(manager_->Stop().ok());
  clock_.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(WaitForLog("Device no longer present, closing its late initialization device=/dev/ttyACM0"));
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_EQ(eink_.Made(0)->closes.load(), 1);
}

// A key of up to 40 characters is printed whole; a longer one keeps its first 37 and gets three
// dots, so 41 becomes 37 + 3 = 40. The two keys sit on either side of that limit.
TEST_F(ManagerTest, DeviceTableShortensLongKeys) {
  mrz_enabled_ = false;
  const std::string key41(41, 'k');
  const std::string key40 = std::string(39, 'm') + "z";
  Make({{kDesko, desko_.Init(kDesko)}});
  SetSnapshot({{key41, kDeskoEntry}, {key40, kDeskoEntry}});
  ASSERT_TRUE(manager_->Start().ok());
  const std::string text = Text();
  EXPECT_THAT(text, HasSubstr(std::string(77, '=')));
  EXPECT_THAT(text, HasSubstr("USB Device Enumeration Results totalDevices=2"));
  EXPECT_THAT(text, HasSubstr("Type            | VID:PID   | Status         | Device Key"));
  EXPECT_THAT(text, HasSubstr(std::string(77, '-')));
  // This status has 15 characters in a column 14 wide and is printed in full, which puts the last
  // bar one place right of the header's.
  EXPECT_THAT(text, HasSubstr("desko-idchrom   | 0744:001D | Config disabled | " + std::string(37, 'k') + "...\n"));
  EXPECT_THAT(text, HasSubstr("desko-idchrom   | 0744:001D | Config disabled | " + key40 + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("| " + key41)));
}

TEST_F(ManagerTest, EmptyTableAndFailedRefresh) {
  Make({});
  {
    std::lock_guard g(snap_mu_);
    enumerate_error_ = "udev scan of USB devices failed";
  }
  ASSERT_TRUE(manager_->Start().ok());
  EXPECT_THAT(Text(), HasSubstr("Device refresh failed trigger=startup error=\"udev scan of USB devices failed\""));
  EXPECT_EQ(Count("USB Device Enumeration Results"), 0);
  // The scan error is still set, yet a table appears: it shows the manager's own list, which the
  // failed scan at start-up left empty.
  manager_->ApplyConfiguration();
  EXPECT_THAT(Text(), HasSubstr("USB Device Enumeration Results totalDevices=0"));
  EXPECT_THAT(Text(), HasSubstr("  No supported devices found"));
}

TEST_F(ManagerTest, StopClosesLiveDevicesWithoutReport) {
  Make({{kEInk, eink_.Init(kEInk)}});
  SetSnapshot({{kTTY, kEInkEntry}});
  ASSERT_TRUE(manager_->Start().ok());
  ASSERT_TRUE(WaitForLog("Device initialization completed"));
  ASSERT_EQ(StatusOf(kTTY), "READY");
  // Recording begins after the display is READY, so that a report sent by Stop would show up here.
  RecordReports();
  ASSERT_TRUE(manager_->Stop().ok());
  EXPECT_EQ(eink_.Made(0)->closes.load(), 1);
  EXPECT_TRUE(manager_->GetConnectedPeripherals().empty());
  EXPECT_TRUE(Reports().empty());
  EXPECT_THAT(Text(), HasSubstr("Stopped"));
}

}  // namespace
}  // namespace kestova::driver::devices
