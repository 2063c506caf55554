/*
 * Checks how device records are encoded, stored, listed, authorized by age and cleaned up when the
 * database opens. The store tests share a fixture with a real database file in a temporary
 * directory and a fake clock, so ages are exact to the second. Records go in through SetDevice,
 * while PutRaw and GetRaw bypass the record encoding to plant broken text and to see the stored
 * bytes. Cleanup is attached before the first open and is observed by closing and reopening the
 * same file.
 */
#include "server/devicelink/device_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/core/platform/config/config.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kDay = std::chrono::hours(24);
constexpr auto kOpenTimeout = std::chrono::seconds(1);

// Keeps the order of the input, so a single ElementsAre checks both which records a list holds and
// how they are sorted.
std::vector<std::string> IDs(const std::vector<tDeviceDatabaseClient>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.DeviceID);
  return out;
}

// Stores the value exactly as given, with no encoding or check, so a test can plant text that does
// not decode. A missing bucket ends the operation with that error.
lib::Status PutRaw(tSystemDatabase& db, const std::string& key, const std::string& value) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (!b.ok()) return b.error();
    return b->Put(key, value);
  });
}

// An absent key and an empty stored value both come back as "". A failed read also fails the
// running test, so callers need no check of their own.
std::string GetRaw(tSystemDatabase& db, const std::string& key) {
  std::string out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, kDevicesBucket);
    if (!b.ok()) return b.error();
    auto v = b->Get(key);
    if (!v.ok()) return v.error();
    if (v->has_value()) out = **v;
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// HardwareID is the id up to its first "/" or ":", so "W1:DRIVER" gives "W1". With neither
// character, find_first_of returns npos and substr keeps the whole id.
tDeviceDatabaseClient Device(std::string id, std::string type, lib::Time ts, std::string group = "") {
  tDeviceDatabaseClient d;
  d.DeviceID = std::move(id);
  d.HardwareID = d.DeviceID.substr(0, d.DeviceID.find_first_of("/:"));
  d.Type = std::move(type);
  d.Timestamp = ts;
  d.Group = std::move(group);
  return d;
}

// Compares whole strings, so key order, escaping and left-out keys are all part of the stored
// format that this test holds fixed.
TEST(DeviceRecord, JSONForm) {
  tDeviceDatabaseClient d;
  d.DeviceID = "PC1:DRIVER";
  d.HardwareID = "PC1";
  // The last argument is in nanoseconds: 120000000 is written as ".12", without trailing zeros.
  // The expected offsets, +01:00 here in March and +02:00 for the July record below, follow the
  // daylight saving of the local zone, so the test depends on that zone.
  d.Timestamp = lib::Time::DateLocal(2025, 3, 10, 12, 0, 0, 120000000);
  d.Type = "DRIVER";
  d.Hostname = "PC1";
  d.AppName = "Kestova-Desktop-Driver";
  d.AppVersion = "1.0.0";
  d.Group = "g-1";
  d.ParentDeviceID = "PC1";
  d.RemoteAddr = "10.0.0.7:50412";
  d.ConnectedPeripherals = {{"MRZ", "COM3", "Swipe <reader>", "connected", "2.1", ""},
                            {"EINK", "COM4", "Display", "error", "", "no panel"}};
  const std::string driverJSON =
      R"({"deviceID":"PC1:DRIVER","hardwareID":"PC1","timestamp":"2025-03-10T12:00:00.12+01:00",)"
      R"("type":"DRIVER","hostname":"PC1","appName":"Kestova-Desktop-Driver","appVersion":"1.0.0",)"
      R"("group":"g-1","parentDeviceID":"PC1","remoteAddr":"10.0.0.7:50412","connectedPeripherals":[)"
      R"({"deviceType":"MRZ","deviceId":"COM3","deviceName":"Swipe \u003creader\u003e","status":"connected","firmwareVersion":"2.1"},)"
      R"({"deviceType":"EINK","deviceId":"COM4","deviceName":"Display","status":"error","additionalInfo":"no panel"}]})";
  auto text = lib::ToJSON(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, driverJSON);

  // Empty optional keys are left out; "group" stays.
  tDeviceDatabaseClient s;
  s.DeviceID = "SRV/CLIENT7";
  s.HardwareID = "SRV";
  s.Timestamp = lib::Time::DateLocal(2025, 7, 1, 8, 30, 0);
  s.Type = "TERMINAL_SERVER";
  s.ClientHostname = "CLIENT7";
  text = lib::ToJSON(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"deviceID":"SRV/CLIENT7","hardwareID":"SRV","timestamp":"2025-07-01T08:30:00+02:00",)"
            R"("type":"TERMINAL_SERVER","hostname":"","clientHostname":"CLIENT7","appName":"","appVersion":"",)"
            R"("group":""})");

  // The stored text reads back into the same record.
  tDeviceDatabaseClient back;
  ASSERT_TRUE(lib::FromJSON(driverJSON, back).ok());
  EXPECT_EQ(back, d);
  // This record has a Hostname and no ClientHostname, the next one the reverse; each yields the
  // name that is set.
  EXPECT_EQ(back.EffectiveHostname(), "PC1");
  EXPECT_EQ(s.EffectiveHostname(), "CLIENT7");
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  // SetDeviceMaintenance comes before Open because the cleanup runs while the database opens. The
  // numeric defaults are filled in first, which gives the cleanup its 30 day retention and the
  // authorization check its five minutes.
  void SetUp() override {
    cfg_.FillNumericDefaults();
    SystemDatabaseOptions opts;
    opts.Logger = log_.logger.get();
    opts.Clock = &clock_;
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), opts);
    db_->SetDeviceMaintenance(DeviceRecordMaintenance(cfg_));
    ASSERT_TRUE(db_->Open(kOpenTimeout).ok()) << db_->GetLastError().message();
  }

  // Does not attach the maintenance again: it stays with the database object across Close and
  // Open.
  void Reopen() {
    db_->Close();
    ASSERT_TRUE(db_->Open(kOpenTimeout).ok()) << db_->GetLastError().message();
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  const lib::Time now_ = lib::Time::DateLocal(2025, 3, 10, 12, 0, 0);
  lib::FakeClock clock_{now_};
  tConfig cfg_;
  // Declared last and therefore destroyed first, while the logger, clock, configuration and
  // directory it works with still exist.
  std::unique_ptr<tSystemDatabase> db_;
};

TEST_F(DeviceStoreTest, ReadWriteDelete) {
  auto missing = GetDevice(*db_, "W1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "device W1 not found");

  tDeviceDatabaseClient w1 = Device("W1", "DESKTOP", now_, "g-1");
  w1.VirtualServiceID = "vs";
  ASSERT_TRUE(SetDevice(*db_, w1).ok());
  auto got = GetDevice(*db_, "W1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Group, "g-1");
  EXPECT_EQ(got->VirtualServiceID, "vs");
  EXPECT_EQ(got->Timestamp, now_);

  // A write replaces the whole record.
  w1.VirtualServiceID.clear();
  w1.Group.clear();
  ASSERT_TRUE(SetDevice(*db_, w1).ok());
  // The cleared virtual service id has vanished from the stored text, while the cleared group
  // remains as an empty string.
  EXPECT_EQ(GetRaw(*db_, "W1"), R"({"deviceID":"W1","hardwareID":"W1","timestamp":"2025-03-10T12:00:00+01:00",)"
                                R"("type":"DESKTOP","hostname":"","appName":"","appVersion":"","group":""})");

  // An empty group is a valid answer here and comes with the record's time. An empty id and an
  // unknown id are errors with different messages.
  auto stamp = GetGroupUUIDFromDeviceUUID(*db_, "W1");
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(stamp->Group, "");
  EXPECT_EQ(stamp->Timestamp, now_);
  EXPECT_EQ(GetGroupUUIDFromDeviceUUID(*db_, "").error().message(), "deviceID is empty");
  EXPECT_EQ(GetGroupUUIDFromDeviceUUID(*db_, "W9").error().message(), "device W9 not found");

  ASSERT_TRUE(DeleteDevice(*db_, "W1").ok());
  ASSERT_TRUE(DeleteDevice(*db_, "W1").ok());  // not there: no error
  EXPECT_FALSE(GetDevice(*db_, "W1").ok());

  // An unreadable record gives its decoding error.
  ASSERT_TRUE(PutRaw(*db_, "BAD", R"({"deviceID":"BAD","timestamp":"yesterday"})").ok());
  auto bad = GetDevice(*db_, "BAD");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(timestamp: parsing time "yesterday": not in RFC 3339 form)");

  // Without the bucket a single read fails, but the full list succeeds with no entries. Once the
  // database is closed, both fail.
  ASSERT_TRUE(db_->GetDB()->DeleteBucket(kDevicesBucket).ok());
  EXPECT_EQ(GetDevice(*db_, "W1").error().message(), "bucket devices does not exist");
  auto none = GetAllDevices(*db_, log_.logger.get());
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());

  db_->Close();
  EXPECT_EQ(GetDevice(*db_, "W1").error().message(), "database not available");
  EXPECT_EQ(SetDevice(*db_, w1).message(), "database not available");
  EXPECT_FALSE(GetAllDevices(*db_, nullptr).ok());
}

TEST_F(DeviceStoreTest, ListsSkipUndecodableRecords) {
  ASSERT_TRUE(SetDevice(*db_, Device("W2", "DESKTOP", now_, "g-1")).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("W1", "DESKTOP", now_, "g-2")).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("W1:DRIVER", "DRIVER", now_, "g-1")).ok());
  // In byte order "W15" sorts between "W1" and "W1:DRIVER", because "5" comes before ":". The scan
  // therefore has to carry on past the broken record to reach the rest.
  ASSERT_TRUE(PutRaw(*db_, "W15", "{broken").ok());
  // Differs from "g-1" in case alone; its absence from the group list below shows that groups are
  // compared exactly.
  ASSERT_TRUE(SetDevice(*db_, Device("W3", "DESKTOP", now_, "G-1")).ok());

  auto all = GetAllDevices(*db_, log_.logger.get());
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(IDs(*all), ElementsAre("W1", "W1:DRIVER", "W2", "W3"));  // byte order of the keys
  EXPECT_THAT(log_.text(), HasSubstr("GetAllDevices: skipping undecodable record W15: "));

  EXPECT_THAT(IDs(GetDevicesInGroup(*db_, "g-1", log_.logger.get())), ElementsAre("W1:DRIVER", "W2"));
  EXPECT_THAT(log_.text(), HasSubstr("GetDevicesInGroup: failed to unmarshal device: "));
  EXPECT_THAT(GetDevicesInGroup(*db_, "", nullptr), IsEmpty());

  // GetDevicesInGroup returns a plain vector, so a database failure looks like an empty group to
  // the caller and shows in the log.
  db_->Close();
  EXPECT_THAT(GetDevicesInGroup(*db_, "g-1", log_.logger.get()), IsEmpty());
  EXPECT_THAT(log_.text(), HasSubstr("GetDevicesInGroup: database error: database not available"));
}

// The limit is inclusive: with the clock at 12:00:00 and a maximum age of five minutes, a record
// from 11:55:00 passes and one from 11:54:59 does not. Unknown and empty ids are simply refused.
TEST_F(DeviceStoreTest, IsDeviceAuthorizedMeasuresTheRecordsTimestamp) {
  const auto maxAge = cfg_.GetDeviceHeartbeatMaxAge();
  ASSERT_EQ(maxAge, std::chrono::minutes(5));
  ASSERT_TRUE(SetDevice(*db_, Device("EDGE", "DESKTOP", now_.Add(-maxAge))).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("OLD", "DESKTOP", now_.Add(-maxAge - std::chrono::seconds(1)))).ok());
  EXPECT_TRUE(IsDeviceAuthorized(*db_, cfg_, clock_, "EDGE"));
  EXPECT_FALSE(IsDeviceAuthorized(*db_, cfg_, clock_, "OLD"));
  EXPECT_FALSE(IsDeviceAuthorized(*db_, cfg_, clock_, "NONE"));
  EXPECT_FALSE(IsDeviceAuthorized(*db_, cfg_, clock_, ""));
}

// A record exactly 30 days old stays and one 31 days old goes.
TEST_F(DeviceStoreTest, MaintenanceAtOpenDropsRecordsOlderThanTheRetention) {
  ASSERT_EQ(cfg_.GetDeviceRecordsRetention(), 30 * kDay);
  ASSERT_TRUE(SetDevice(*db_, Device("OLD", "DESKTOP", now_.Add(-31 * kDay))).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("EDGE", "DESKTOP", now_.Add(-30 * kDay))).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("FRESH:DRIVER", "DRIVER", now_.Add(-kDay))).ok());
  ASSERT_TRUE(PutRaw(*db_, "NOTIME", R"({"deviceID":"NOTIME","type":"DESKTOP"})").ok());
  ASSERT_TRUE(PutRaw(*db_, "JUNK", "[1,2").ok());
  Reopen();

  auto all = GetAllDevices(*db_, nullptr);
  ASSERT_TRUE(all.ok());
  // A record without a time counts as older; an undecodable one is kept.
  EXPECT_THAT(IDs(*all), ElementsAre("EDGE", "FRESH:DRIVER"));
  // The list leaves undecodable records out in any case, so a raw read is needed to show that this
  // one survived.
  EXPECT_EQ(GetRaw(*db_, "JUNK"), "[1,2");
  EXPECT_THAT(log_.text(), HasSubstr("Device database maintenance: skipping undecodable record JUNK: "));
  // The two are OLD and NOTIME; JUNK is skipped and not counted.
  EXPECT_THAT(log_.text(), HasSubstr("Device database maintenance: removed 2 old records"));

  // The retention is read at each opening.
  {
    // The block releases the lock before Reopen, whose cleanup reads this setting.
    std::unique_lock lock(cfg_.lock);
    cfg_.retention.deviceRecordsDays = 2;
  }
  // FRESH:DRIVER was one day old, so it is now two days and one second old, just past the new
  // limit of two days.
  clock_.Advance(kDay + std::chrono::seconds(1));
  Reopen();
  EXPECT_THAT(IDs(*GetAllDevices(*db_, nullptr)), IsEmpty());

  // A zero or negative retention does not wipe the bucket.
  {
    std::unique_lock lock(cfg_.lock);
    cfg_.retention.deviceRecordsDays = -1;
  }
  // The clock now stands a day and a second after now_, making W1 about one day old and W2 about
  // 41. W2 is still removed, so a negative setting does not switch the cleanup off either.
  ASSERT_TRUE(SetDevice(*db_, Device("W1", "DESKTOP", now_)).ok());
  ASSERT_TRUE(SetDevice(*db_, Device("W2", "DESKTOP", now_.Add(-40 * kDay))).ok());
  Reopen();
  EXPECT_THAT(IDs(*GetAllDevices(*db_, nullptr)), ElementsAre("W1"));
}

}  // namespace
}  // namespace kestova::server
