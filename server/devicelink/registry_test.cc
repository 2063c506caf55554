/*
 * Checks device registration, the pairing of drivers with desktops, the choice of a group and the
 * lookup made for each call, using a real database in a temporary directory. The fixture loads a
 * configuration with two groups, opens the database and then builds a registry on top of both.
 * Tests register devices through short helpers and read back the stored records, the log text and
 * the notifications. A first registration can start a pairing pass in the background that rewrites
 * driver records, so a test that depends on its result waits for it before reading. Time comes
 * from a fake clock, which moves only when a test advances it.
 */
#include "server/devicelink/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kOpenTimeout = std::chrono::seconds(1);
// SetUp writes these two ids into config.json in this order, so they are groups[0] and groups[1]
// of the loaded configuration. Tests that edit the groups by index rely on that.
constexpr const char* kDefaultGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kSecondGroup = "5d0c5c6e-8f0a-4c1e-9a51-2b7f3c9d4e10";

class RegistryTest : public ::testing::Test {
 protected:
  // The order matters: the maintenance rule is built from the loaded configuration, the database
  // needs that rule before it opens, and the registry takes a pointer to the database.
  void SetUp() override {
    cfg_.env = testing::TestConfigEnvironment(dir_.path(), &clock_);
    // An administrator's configuration with the group "Default" and one more.
    testutil::WriteFile(dir_.Path("config.json"), lib::Sprintf(R"({
  "groups": [
    {"uuid": "%s", "name": "Default"},
    {"uuid": "%s", "name": "Pobočka"}
  ]
})",
                                                               kDefaultGroup, kSecondGroup));
    auto loaded = cfg_.Load();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    ASSERT_EQ(cfg_.groups.size(), 2u);
    // The file sets no retention, so this is the default of 30 days.
    // OldRecordsLeaveAtTheNextOpening jumps 31 days and depends on it.
    ASSERT_EQ(cfg_.GetDeviceRecordsRetention(), std::chrono::hours(24 * 30));
    defaultGroup_ = cfg_.groups[0].uuid;

    SystemDatabaseOptions opts;
    opts.Logger = log_.logger.get();
    opts.Clock = &clock_;
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), opts);
    // Set before Open because old records are removed during opening. Set later, it would miss the
    // first opening.
    db_->SetDeviceMaintenance(DeviceRecordMaintenance(cfg_));
    ASSERT_TRUE(db_->Open(kOpenTimeout).ok()) << db_->GetLastError().message();
    registry_ = MakeRegistry();
  }

  // The registry holds raw pointers to the database, configuration, logger and clock, and its
  // callbacks use the maps and the mutex below. It therefore goes first, while all of them still
  // exist.
  void TearDown() override { registry_.reset(); }

  std::unique_ptr<DeviceRegistry> MakeRegistry() {
    DeviceRegistry::Options o;
    o.DB = db_.get();
    o.Config = &cfg_;
    o.Logger = log_.logger.get();
    o.Clock = &clock_;
    // Registrations may come from several threads at once, hence the lock. A payload that is not
    // null adds " with data" to the entry, so a test expecting plain "device_connected" also
    // proves that no data was sent.
    o.Notify = [this](const std::string& type, json::Value data) {
      std::lock_guard lock(mu_);
      notified_.push_back(type + (data.is_null() ? "" : " with data"));
    };
    // Plays the part of the table of open connections. An empty result means that no connection is
    // live under the key, and the registry then goes by the time stamp of the record.
    o.ConnectionActivity = [this](std::string_view key) -> std::optional<lib::Time> {
      std::lock_guard lock(mu_);
      auto it = live_.find(std::string(key));
      if (it == live_.end()) return std::nullopt;
      return it->second;
    };
    return std::make_unique<DeviceRegistry>(std::move(o));
  }

  // A failed read is reported but does not end the test. The caller gets an empty record, so the
  // expectations that follow still run and show what else differs.
  tDeviceDatabaseClient Get(std::string_view id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id << ": " << d.error().message();
    return d.ok() ? *d : tDeviceDatabaseClient{};
  }

  // Returns the ids in the order the database yields them, which is byte order. So "SRV/CLIENT7"
  // comes before "SRV:DRIVER", because '/' is 0x2F and ':' is 0x3A.
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    auto all = GetAllDevices(*db_, nullptr);
    EXPECT_TRUE(all.ok());
    for (const auto& d : *all) out.push_back(d.DeviceID);
    return out;
  }

  // Reads the stored text without decoding it, so a test can see which members were written and
  // which were left out. A missing key gives an empty string and no failure.
  std::string Raw(const std::string& key) {
    std::string out;
    EXPECT_TRUE(db_->viewOperation([&](ReadTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, kDevicesBucket);
                     if (!b.ok()) return b.error();
                     auto v = b->Get(key);
                     if (!v.ok()) return v.error();
                     if (v->has_value()) out = **v;
                     return {};
                   }).ok());
    return out;
  }

  // Fills in the arguments most tests do not care about. An empty group means that the device
  // requests none.
  lib::Status Desktop(std::string_view id, std::string_view host, std::string_view type = "DESKTOP",
                      std::string_view group = "") {
    return registry_->registerDevice(id, host, type, "Kestova-Desktop", "1.0.0", "10.0.0.7:50412", group);
  }
  // Takes the plain hardware id; the record is stored under that id with ":DRIVER" appended. The
  // port differs from the one in Desktop, so a test can tell whose address was saved.
  lib::Status Driver(std::string_view id, std::string_view host) {
    return registry_->registerDriver(id, host, "Kestova-Desktop-Driver", "1.0.0", "10.0.0.7:50413");
  }

  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // adding entries.
  std::vector<std::string> Notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // Local noon. The "+01:00" in the JSON expected by the first test needs a local zone with that
  // offset on this date.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 3, 10, 12, 0, 0)};
  tConfig cfg_;
  std::string defaultGroup_;
  std::unique_ptr<tSystemDatabase> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;    // guarded by mu_
  std::map<std::string, lib::Time> live_;  // guarded by mu_
  std::unique_ptr<DeviceRegistry> registry_;
};

TEST_F(RegistryTest, DesktopAndItsDriver) {
  ASSERT_TRUE(Desktop("PC1", "pc1").ok());
  tDeviceDatabaseClient pc1 = Get("PC1");
  // "pc1" was sent and "PC1" is stored: the host name is put into upper case.
  EXPECT_EQ(pc1.Hostname, "PC1");
  EXPECT_EQ(pc1.HardwareID, "PC1");
  EXPECT_EQ(pc1.Type, "DESKTOP");
  EXPECT_EQ(pc1.Group, defaultGroup_);
  // Pins the stored format, including the order of the members. Empty values such as the parent
  // and the client name do not appear at all.
  EXPECT_EQ(Raw("PC1"), R"({"deviceID":"PC1","hardwareID":"PC1","timestamp":"2025-03-10T12:00:00+01:00",)"
                        R"("type":"DESKTOP","hostname":"PC1","appName":"Kestova-Desktop","appVersion":"1.0.0",)"
                        R"("group":")" + defaultGroup_ + R"(","remoteAddr":"10.0.0.7:50412"})");
  EXPECT_THAT(log_.text(), HasSubstr("Events: registered new device PC1"));

  // Three seconds separate the two registrations, so the driver's time stamp below cannot be
  // mistaken for the desktop's.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Driver("PC1", "pc1").ok());
  tDeviceDatabaseClient drv = Get("PC1:DRIVER");
  EXPECT_EQ(drv.HardwareID, "PC1");
  EXPECT_EQ(drv.Type, "DRIVER");
  EXPECT_EQ(drv.Hostname, "PC1");
  EXPECT_EQ(drv.ParentDeviceID, "PC1");
  // The driver sent no group; it takes the one of the desktop it was linked to.
  EXPECT_EQ(drv.Group, defaultGroup_);
  EXPECT_EQ(drv.RemoteAddr, "10.0.0.7:50413");
  EXPECT_EQ(drv.Timestamp, clock_.Now());
  EXPECT_THAT(log_.text(), HasSubstr("registerDriver: linking driver PC1:DRIVER to parent PC1 (type=DESKTOP, group=" +
                                     defaultGroup_ + ")"));
  EXPECT_THAT(log_.text(), HasSubstr("registerDriver: registered new driver PC1:DRIVER (parentDevice=PC1, hostname=PC1)"));
  EXPECT_THAT(Notified(), ElementsAre("device_connected", "device_connected"));

  // A second registration is an update: no notification, group kept.
  registry_->WaitForBackgroundPairing();
  ASSERT_TRUE(Desktop("PC1", "PC1").ok());
  ASSERT_TRUE(Driver("PC1", "pc1").ok());
  // Still the two entries from the first registrations, since the two repeated ones added nothing.
  EXPECT_THAT(Notified(), ::testing::SizeIs(2));
  EXPECT_THAT(log_.text(), HasSubstr("Events: updated device PC1"));
  EXPECT_THAT(log_.text(), HasSubstr("registerDriver: updated driver PC1:DRIVER"));

  // An empty id is refused before anything is written, as the unchanged list of keys below shows.
  EXPECT_EQ(Desktop("", "pc1").message(), "hardwareID is empty");
  EXPECT_EQ(Driver("", "pc1").message(), "hardwareID is empty");
  EXPECT_THAT(Keys(), ElementsAre("PC1", "PC1:DRIVER"));
}

// An id of the form server/client stands for a session on a terminal server. Registering one
// removes the plain desktop record of the same server, releases that desktop's driver and links
// the driver of the client machine instead.
TEST_F(RegistryTest, TerminalServerSessionReplacesThePlainDesktop) {
  ASSERT_TRUE(Desktop("SRV", "srv").ok());
  ASSERT_TRUE(Driver("SRV", "srv").ok());
  ASSERT_TRUE(Driver("CL7", "client7").ok());  // the client machine's driver: nothing to pair with yet
  registry_->WaitForBackgroundPairing();
  EXPECT_EQ(Get("SRV:DRIVER").ParentDeviceID, "SRV");
  EXPECT_EQ(Get("CL7:DRIVER").ParentDeviceID, "");
  EXPECT_THAT(log_.text(), HasSubstr("registerDriver: no parent desktop device found for hostname CLIENT7, driver "
                                     "CL7:DRIVER will be registered without parent"));

  // The request says DESKTOP, but the slash in the id decides: the record becomes a
  // TERMINAL_SERVER with hardware id "SRV" and client name "CLIENT7".
  ASSERT_TRUE(Desktop("SRV/CLIENT7", "srv", "DESKTOP").ok());
  registry_->WaitForBackgroundPairing();

  EXPECT_THAT(Keys(), ElementsAre("CL7:DRIVER", "SRV/CLIENT7", "SRV:DRIVER"));
  tDeviceDatabaseClient session = Get("SRV/CLIENT7");
  EXPECT_EQ(session.Type, "TERMINAL_SERVER");
  EXPECT_EQ(session.HardwareID, "SRV");
  EXPECT_EQ(session.ClientHostname, "CLIENT7");
  EXPECT_EQ(session.Hostname, "SRV");
  // For a session the effective name is that of the client, not of the server. Drivers are matched
  // against this name.
  EXPECT_EQ(session.EffectiveHostname(), "CLIENT7");
  EXPECT_EQ(Get("SRV:DRIVER").ParentDeviceID, "");  // its desktop is gone
  tDeviceDatabaseClient cl7 = Get("CL7:DRIVER");
  // The hardware ids "CL7" and "SRV" differ, so only the host name CLIENT7 can have joined these
  // two.
  EXPECT_EQ(cl7.ParentDeviceID, "SRV/CLIENT7");
  EXPECT_EQ(cl7.Group, session.Group);
  // Taken after the wait, so the lines of the background pass are included.
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("registerDevice: Terminal server session detected, registering as TERMINAL_SERVER "
                             "(hardwareID=SRV/CLIENT7)"));
  EXPECT_THAT(log, HasSubstr("registerDevice: found old DESKTOP device SRV while registering TERMINAL_SERVER "
                             "SRV/CLIENT7, cleaning up"));
  EXPECT_THAT(log, HasSubstr("registerDevice: unpaired driver SRV:DRIVER from old DESKTOP device SRV"));
  EXPECT_THAT(log, HasSubstr("registerDevice: deleted old DESKTOP device SRV (replaced by TERMINAL_SERVER SRV/CLIENT7)"));
  EXPECT_THAT(log, HasSubstr("pairDriversWithDesktops: paired driver CL7:DRIVER with TerminalServer SRV/CLIENT7 "
                             "(hardwareID=CL7, clientHostname=CLIENT7, group=" +
                                 session.Group + ")"));

  // A new driver on the client machine finds the session by its client name.
  ASSERT_TRUE(Driver("CL8", "Client7").ok());
  EXPECT_EQ(Get("CL8:DRIVER").ParentDeviceID, "SRV/CLIENT7");
}

// Folding of ASCII letters alone would leave "Ü" and "ü" different and both drivers below without
// a parent.
TEST_F(RegistryTest, HostNamesCompareUnderUnicodeCaseFolding) {
  ASSERT_TRUE(Desktop("TS/müller", "ts").ok());  // the client name is kept as sent
  ASSERT_TRUE(Desktop("W1", "kasa-č1").ok());
  EXPECT_EQ(Get("W1").Hostname, "KASA-Č1");
  EXPECT_EQ(Get("TS/müller").ClientHostname, "müller");
  ASSERT_TRUE(Driver("M1", "MÜLLER").ok());
  ASSERT_TRUE(Driver("W1", "Kasa-č1").ok());
  EXPECT_EQ(Get("M1:DRIVER").ParentDeviceID, "TS/müller");
  EXPECT_EQ(Get("W1:DRIVER").ParentDeviceID, "W1");
}

TEST_F(RegistryTest, GroupOfADesktop) {
  // A request must be a UUID of a configured group; nothing is written otherwise.
  EXPECT_EQ(Desktop("W1", "pc", "DESKTOP", "not-a-uuid").message(), "invalid group UUID format: not-a-uuid");
  // Well formed but not configured, which gives a different message from the malformed id above.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(Desktop("W1", "pc", "DESKTOP", unknown).message(), "requested group " + unknown + " not found");
  // The braces pass the format check, yet the id is compared as text with the configured ones and
  // so matches none.
  const std::string braced = std::string("{") + kSecondGroup + "}";
  EXPECT_EQ(Desktop("W1", "pc", "DESKTOP", braced).message(), "requested group " + braced + " not found");
  // The three refused requests left neither a record nor a notification behind.
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_THAT(Notified(), IsEmpty());

  ASSERT_TRUE(Desktop("W1", "pc", "DESKTOP", kSecondGroup).ok());
  EXPECT_EQ(Get("W1").Group, kSecondGroup);
  EXPECT_THAT(log_.text(), HasSubstr("registerDevice: assigning device W1 to requested group Pobočka"));

  // Without a request the stored group stays, even once it is gone from the configuration.
  {
    std::unique_lock lock(cfg_.lock);
    // Drops kSecondGroup, the last of the two. The exclusive lock is needed because the registry
    // reads the groups from the same object.
    cfg_.groups.pop_back();
  }
  ASSERT_TRUE(Desktop("W1", "pc").ok());
  EXPECT_EQ(Get("W1").Group, kSecondGroup);

  // Without a group named exactly "Default" a new device gets none.
  {
    std::unique_lock lock(cfg_.lock);
    // The comparison is exact, so "default" does not count as "Default".
    cfg_.groups[0].name = "default";
  }
  ASSERT_TRUE(Desktop("W2", "pc2").ok());
  EXPECT_EQ(Get("W2").Group, "");
  // An empty group is still written out, unlike an empty address, which is omitted.
  EXPECT_THAT(Raw("W2"), HasSubstr(R"("group":"")"));
}

// Of an existing record only the group survives a new registration; the other members are built
// again from the call. The old record is filled with values that must therefore disappear.
TEST_F(RegistryTest, RegistrationRewritesTheRecord) {
  tDeviceDatabaseClient old;
  old.DeviceID = "W1";
  old.HardwareID = "W1";
  old.Type = "DESKTOP";
  old.Group = kSecondGroup;
  old.ParentDeviceID = "X";
  old.VirtualServiceID = "vs-1";
  old.CurrentTransaction = "tx-1";
  old.ConnectedPeripherals = {{"MRZ", "COM3", "Reader", "ok", "", ""}};
  ASSERT_TRUE(SetDevice(*db_, old).ok());
  // Called directly because Desktop always sends an address. Here both the address and the group
  // are empty, and the type "Computer" is stored as sent.
  ASSERT_TRUE(registry_->registerDevice("W1", "pc", "Computer", "Kestova-Desktop", "1.0.1", "", "").ok());
  tDeviceDatabaseClient w1 = Get("W1");
  EXPECT_EQ(w1.Group, kSecondGroup);
  EXPECT_EQ(w1.Type, "Computer");
  EXPECT_EQ(w1.AppVersion, "1.0.1");
  EXPECT_EQ(w1.ParentDeviceID, "");
  EXPECT_EQ(w1.VirtualServiceID, "");
  EXPECT_EQ(w1.CurrentTransaction, "");
  EXPECT_THAT(w1.ConnectedPeripherals, IsEmpty());
  EXPECT_THAT(Raw("W1"), Not(HasSubstr("remoteAddr")));

  // A driver drops its peripherals and its old parent when no desktop matches.
  tDeviceDatabaseClient drv;
  // Set up with a parent that does not exist and with peripherals, to show that neither is carried
  // over.
  drv.DeviceID = "D1:DRIVER";
  drv.HardwareID = "D1";
  drv.Type = "DRIVER";
  drv.Group = kSecondGroup;
  drv.ParentDeviceID = "GONE";
  drv.ConnectedPeripherals = old.ConnectedPeripherals;
  ASSERT_TRUE(SetDevice(*db_, drv).ok());
  ASSERT_TRUE(Driver("D1", "nowhere").ok());
  tDeviceDatabaseClient d1 = Get("D1:DRIVER");
  EXPECT_EQ(d1.ParentDeviceID, "");
  EXPECT_EQ(d1.Group, kSecondGroup);
  EXPECT_THAT(d1.ConnectedPeripherals, IsEmpty());

  // A new driver without a parent gets the "Default" group; one whose parent
  // has no group gets none.
  ASSERT_TRUE(Driver("D2", "nowhere").ok());
  EXPECT_EQ(Get("D2:DRIVER").Group, defaultGroup_);
  // Written straight to the database, because registering it would have given it the "Default"
  // group.
  tDeviceDatabaseClient bare;
  bare.DeviceID = "B1";
  bare.HardwareID = "B1";
  bare.Type = "DESKTOP";
  bare.Hostname = "BARE";
  ASSERT_TRUE(SetDevice(*db_, bare).ok());
  ASSERT_TRUE(Driver("B1", "bare").ok());
  EXPECT_EQ(Get("B1:DRIVER").ParentDeviceID, "B1");
  // The parent's group is taken even when it is empty; "Default" is used only for a new driver
  // that found no parent.
  EXPECT_EQ(Get("B1:DRIVER").Group, "");
}

// Z9 matches by host name and HV/KIOSK by client name. Z9 is registered first to show that the
// order of arrival does not count, and A1 sorts before both but has another name.
TEST_F(RegistryTest, DriverLinksToTheFirstMatchingRecordInKeyOrder) {
  ASSERT_TRUE(Desktop("Z9", "kiosk").ok());
  ASSERT_TRUE(Desktop("HV/KIOSK", "hv").ok());
  ASSERT_TRUE(Desktop("A1", "other").ok());
  ASSERT_TRUE(Driver("K1", "kiosk").ok());
  EXPECT_EQ(Get("K1:DRIVER").ParentDeviceID, "HV/KIOSK");  // "HV/KIOSK" sorts before "Z9"
}

// The records are written directly, so no registration links them and no background pass runs.
// What changes is the work of the one explicit call.
TEST_F(RegistryTest, PairingAtStart) {
  // One hour before the clock, so that a driver rewritten by the pass, stamped 12:00, differs from
  // one left alone at 11:00.
  const lib::Time t0 = clock_.Now().Add(-std::chrono::hours(1));
  auto rec = [&](std::string id, std::string hw, std::string type, std::string host, std::string client,
                 std::string group, std::string parent = "") {
    tDeviceDatabaseClient d;
    d.DeviceID = std::move(id);
    d.HardwareID = std::move(hw);
    d.Type = std::move(type);
    d.Hostname = std::move(host);
    d.ClientHostname = std::move(client);
    d.Group = std::move(group);
    d.ParentDeviceID = std::move(parent);
    d.Timestamp = t0;
    ASSERT_TRUE(SetDevice(*db_, d).ok());
  };
  rec("HW1", "HW1", "DESKTOP", "A", "", "g-a");
  rec("HW1-dup", "HW1", "Computer", "A", "", "g-b");  // same hardware id, greater key: wins
  // Its host name matches nothing, so it can be paired only through hardware id HW1. Two desktops
  // carry that id.
  rec("HW1:DRIVER", "HW1", "DRIVER", "SOMEWHERE", "", "");
  // "c7" and "C7" are equal under case folding, so both sessions qualify for C7:DRIVER. S/C1 is
  // written second but must win by its smaller key.
  rec("S/C2", "S", "TERMINAL_SERVER", "S", "c7", "g-c2");
  rec("S/C1", "S", "TERMINAL_SERVER", "S", "C7", "g-c1");
  // Has no client name, like the host name of LONE:DRIVER. The two empty names must not be taken
  // for a match.
  rec("T/EMPTY", "T", "TERMINAL_SERVER", "T", "", "g-t");
  rec("C7:DRIVER", "C7", "DRIVER", "C7", "", "");
  rec("LONE:DRIVER", "LONE", "DRIVER", "", "", "keep");
  // Shares hardware id HW1 and would be paired with HW1-dup if it had no parent yet. That MISSING
  // has no record makes no difference.
  rec("KEPT:DRIVER", "HW1", "DRIVER", "A", "", "old", "MISSING");
  // Stores text that is not valid JSON. The pass must log and skip this record, not fail because
  // of it.
  ASSERT_TRUE(db_->updateOperation([](WriteTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, kDevicesBucket);
                     if (!b.ok()) return b.error();
                     return b->Put("BROKEN", "{");
                   }).ok());

  auto paired = registry_->pairDriversWithDesktops();
  ASSERT_TRUE(paired.ok()) << paired.error().message();
  // HW1:DRIVER and C7:DRIVER are paired; LONE finds no match and KEPT already has a parent.
  EXPECT_EQ(*paired, 2);

  tDeviceDatabaseClient hw1 = Get("HW1:DRIVER");
  EXPECT_EQ(hw1.ParentDeviceID, "HW1-dup");
  EXPECT_EQ(hw1.Group, "g-b");
  EXPECT_EQ(hw1.Timestamp, clock_.Now());
  tDeviceDatabaseClient c7 = Get("C7:DRIVER");
  EXPECT_EQ(c7.ParentDeviceID, "S/C1");  // smallest key among the sessions of client C7
  EXPECT_EQ(c7.Group, "g-c1");
  tDeviceDatabaseClient lone = Get("LONE:DRIVER");
  EXPECT_EQ(lone.ParentDeviceID, "");  // an empty client name matches nothing
  // A driver that was not paired is not written again, so its time stamp stays.
  EXPECT_EQ(lone.Timestamp, t0);
  tDeviceDatabaseClient kept = Get("KEPT:DRIVER");
  EXPECT_EQ(kept.ParentDeviceID, "MISSING");  // an existing parent is never changed
  EXPECT_EQ(kept.Group, "old");

  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("pairDriversWithDesktops: paired driver HW1:DRIVER with Desktop HW1-dup (hardwareID=HW1, group=g-b)"));
  EXPECT_THAT(log, HasSubstr("pairDriversWithDesktops: no matching Desktop or TerminalServer found for driver "
                             "LONE:DRIVER (hardwareID=LONE, hostname=)"));
  EXPECT_THAT(log, HasSubstr("pairDriversWithDesktops: paired 2 driver(s) with parent devices"));
  EXPECT_THAT(log, HasSubstr("GetAllDevices: skipping undecodable record BROKEN: "));

  // A second pass has nothing to do: the paired drivers now have parents and LONE still matches
  // nothing.
  EXPECT_EQ(*registry_->pairDriversWithDesktops(), 0);

  // With the database closed, a driver fails on loading the devices among which it looks for a
  // parent, while a desktop reports the failed save.
  db_->Close();
  EXPECT_FALSE(registry_->pairDriversWithDesktops().ok());
  EXPECT_EQ(Driver("X", "x").message(), "error loading devices from database: database not available");
  EXPECT_EQ(Desktop("X", "x").message(), "error saving device to database: database not available");
}

TEST_F(RegistryTest, BackgroundPairingFollowsAFirstRegistration) {
  ASSERT_TRUE(Driver("W5", "elsewhere").ok());
  registry_->WaitForBackgroundPairing();  // the driver's own pass finds nothing
  ASSERT_TRUE(Desktop("W5", "pc5").ok());  // same hardware id, other host name
  registry_->WaitForBackgroundPairing();
  // The host names ELSEWHERE and PC5 differ, so this link comes from the pass started by the
  // desktop, which compares hardware ids.
  EXPECT_EQ(Get("W5:DRIVER").ParentDeviceID, "W5");
  EXPECT_THAT(log_.text(), HasSubstr("registerDevice: background pairing completed (1 paired)"));

  // After Stop no pass starts; pairing on demand still works.
  registry_->Stop();
  // Registration itself goes on after Stop; only the pass that would follow is left out, which is
  // why no wait is needed before the check.
  ASSERT_TRUE(Driver("W6", "elsewhere").ok());
  ASSERT_TRUE(Desktop("W6", "pc6").ok());
  EXPECT_EQ(Get("W6:DRIVER").ParentDeviceID, "");
  // Counts W6:DRIVER alone, because W5:DRIVER was paired earlier.
  EXPECT_EQ(*registry_->pairDriversWithDesktops(), 1);
  EXPECT_EQ(Get("W6:DRIVER").ParentDeviceID, "W6");
}

// Covers both ways to a parent under load. A machine with an even number sends its driver first
// under a foreign host name and depends on the background pass; one with an odd number sends its
// desktop first and can be linked by host name at once.
TEST_F(RegistryTest, ConcurrentRegistrationsLoseNothing) {
  constexpr int kMachines = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kMachines; ++i) {
    threads.emplace_back([this, i] {
      const std::string id = lib::Sprintf("M%02d", i);
      // Every other machine starts its driver first.
      if (i % 2 == 0) {
        EXPECT_TRUE(Driver(id, "elsewhere-" + id).ok());
      }
      EXPECT_TRUE(Desktop(id, "host-" + id).ok());
      if (i % 2 == 1) {
        EXPECT_TRUE(Driver(id, "host-" + id).ok());
      }
    });
  }
  // Join before waiting: a thread still running could start another pass after the wait had
  // returned.
  for (auto& t : threads) t.join();
  registry_->WaitForBackgroundPairing();
  for (int i = 0; i < kMachines; ++i) {
    const std::string id = lib::Sprintf("M%02d", i);
    EXPECT_EQ(Get(id + ":DRIVER").ParentDeviceID, id);
  }
  // One notification for each new record: 12 desktops and 12 drivers make 24. A lost or repeated
  // first registration would change the number.
  EXPECT_THAT(Notified(), ::testing::SizeIs(2 * kMachines));
}

TEST_F(RegistryTest, UpdateDeviceUnderTheRegistrationLock) {
  ASSERT_TRUE(Desktop("W1", "pc").ok());
  ASSERT_TRUE(registry_->UpdateDevice("W1", [](tDeviceDatabaseClient& d) -> lib::Status {
                             d.Group = kSecondGroup;
                             return {};
                           }).ok());
  EXPECT_EQ(Get("W1").Group, kSecondGroup);
  // The callback changes the record and then returns an error. Its error is passed back and the
  // change is dropped, so the stored group stays as it was.
  lib::Status refused = registry_->UpdateDevice("W1", [](tDeviceDatabaseClient& d) -> lib::Status {
    d.Group = "changed";
    return lib::Error("not allowed");
  });
  EXPECT_EQ(refused.message(), "not allowed");
  EXPECT_EQ(Get("W1").Group, kSecondGroup);
  EXPECT_EQ(registry_->UpdateDevice("W9", [](tDeviceDatabaseClient&) { return lib::Status(); }).message(),
            "device W9 not found");
}

TEST_F(RegistryTest, ResolveDeviceContext) {
  ASSERT_TRUE(Desktop("SRV/CLIENT7", "srv", "TERMINAL_SERVER", kSecondGroup).ok());
  // The clock has not moved since the registration, so this equals the time stamp in the record.
  const lib::Time registered = clock_.Now();

  auto dc = registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetConfig", false);
  ASSERT_TRUE(dc.ok()) << dc.status().message;
  EXPECT_EQ(dc->DeviceID, "SRV/CLIENT7");
  EXPECT_EQ(dc->HardwareID, "SRV");
  EXPECT_EQ(dc->GroupUUID, kSecondGroup);
  EXPECT_EQ(dc->Group.name, "Pobočka");
  // The name of the client, not of the server SRV, as with EffectiveHostname.
  EXPECT_EQ(dc->DeviceHostname, "CLIENT7");
  EXPECT_EQ(dc->DeviceType, "TERMINAL_SERVER");
  EXPECT_EQ(dc->LastHeartbeat, registered);

  // The group is a copy: later changes of the configuration do not reach it.
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.groups[1].name = "Renamed";
  }
  EXPECT_EQ(dc->Group.name, "Pobočka");

  auto unknown = registry_->resolveDeviceContext("W404", "/Desktop/GetConfig", false);
  EXPECT_EQ(unknown.status(), CallStatus::Error(StatusCode::kUnauthenticated, "Device is not authorized"));
  EXPECT_THAT(log_.text(), HasSubstr("GRPC-/Desktop/GetConfig: device W404 not found: device W404 not found"));

  // Activity: the record's time stamp without a live connection; an age
  // equal to the maximum passes.
  clock_.Advance(std::chrono::minutes(5));
  auto edge = registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetDataSources", true);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->LastHeartbeat, registered);
  // The limit is five minutes inclusive: an age of exactly 5m passed above, and one nanosecond
  // more fails.
  clock_.Advance(std::chrono::nanoseconds(1));
  auto stale = registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetDataSources", true);
  EXPECT_EQ(stale.status(), CallStatus::Error(StatusCode::kUnauthenticated, "Device is not active"));
  EXPECT_THAT(log_.text(), HasSubstr("GRPC-/Desktop/GetDataSources: device SRV/CLIENT7 has invalid heartbeat "
                                     "(age=5m0.000000001s, hasStream=false)"));
  // Without the check the old time stamp does not matter.
  EXPECT_TRUE(registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetConfig", false).ok());

  // A live connection under the record's id measures its last activity.
  const lib::Time recent = clock_.Now().Add(-std::chrono::seconds(10));
  {
    // The registry reads live_ through the ConnectionActivity callback, which takes the same
    // mutex.
    std::lock_guard lock(mu_);
    live_["SRV/CLIENT7"] = recent;
  }
  auto alive = registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetDataSources", true);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->LastHeartbeat, recent);
  {
    std::lock_guard lock(mu_);
    // A connection that is open but has been silent for six minutes is refused too, so being
    // connected is not enough.
    live_["SRV/CLIENT7"] = clock_.Now().Add(-std::chrono::minutes(6));
  }
  stale = registry_->resolveDeviceContext("SRV/CLIENT7", "/Desktop/GetDataSources", true);
  EXPECT_EQ(stale.status().message, "Device is not active");
  EXPECT_THAT(log_.text(), HasSubstr("(age=6m0s, hasStream=true)"));
}

TEST_F(RegistryTest, RecordInADeletedGroupIsNotFound) {
  ASSERT_TRUE(Desktop("W1", "pc", "DESKTOP", kSecondGroup).ok());
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.groups.pop_back();
  }
  auto dc = registry_->resolveDeviceContext("W1", "/Desktop/GetConfig", false);
  // The device itself is known, so the answer is kNotFound and not the kUnauthenticated given for
  // an unknown id.
  EXPECT_EQ(dc.status(), CallStatus::Error(StatusCode::kNotFound, "Device group not found"));
  EXPECT_THAT(log_.text(), HasSubstr(lib::Sprintf("GRPC-/Desktop/GetConfig: group %s for device W1 not found in config",
                                                  kSecondGroup)));

  // A device registered while no group is named "Default" has no group and
  // gets the same answer.
  {
    std::unique_lock lock(cfg_.lock);
    // The only group left loses the name "Default", so W2 below is stored with an empty group,
    // which matches no configured one.
    cfg_.groups[0].name = "Hlavní";
  }
  ASSERT_TRUE(Desktop("W2", "pc2").ok());
  EXPECT_EQ(registry_->resolveDeviceContext("W2", "/Desktop/GetConfig", false).status(),
            CallStatus::Error(StatusCode::kNotFound, "Device group not found"));
}

TEST_F(RegistryTest, OldRecordsLeaveAtTheNextOpening) {
  ASSERT_TRUE(Desktop("W1", "pc", "DESKTOP", kSecondGroup).ok());
  ASSERT_TRUE(Desktop("W2", "pc2").ok());
  registry_->WaitForBackgroundPairing();
  // One day past the retention of 30 days. W2 registers again and gets a fresh time stamp; W1 does
  // not.
  clock_.Advance(std::chrono::hours(24 * 31));
  ASSERT_TRUE(Desktop("W2", "pc2").ok());  // refreshed
  // Records are removed at opening, so the database has to be closed and opened again for W1 to
  // go.
  db_->Close();
  ASSERT_TRUE(db_->Open(kOpenTimeout).ok());
  EXPECT_THAT(Keys(), ElementsAre("W2"));
  // Its next contact registers it anew, with the group of a new device.
  ASSERT_TRUE(Desktop("W1", "pc").ok());
  // W1 had kSecondGroup before. With its record gone there is no stored group to keep.
  EXPECT_EQ(Get("W1").Group, defaultGroup_);
}

}  // namespace
}  // namespace kestova::server
