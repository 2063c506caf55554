/*
 * Keeps device records as JSON in one bucket of the system database and answers questions about
 * them. The two Describe tables set the JSON field names, and the store calls rely on them to
 * encode and decode. Single lookups go through GetDevice, on which the authorization check and the
 * group lookup build, while both list calls share one walk over the bucket and differ in how they
 * report a database failure. The maintenance hook decodes the same JSON outside these calls, so a
 * change to the record format affects it too.
 */
#include "server/devicelink/device_record.h"

#include <chrono>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

const lib::RecordInfo& tConnectedPeripheral::Describe() {
  using Self = tConnectedPeripheral;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The quoted names are the JSON keys: rename one and values already stored under the old
  // key are no longer found. Note "deviceId" here against "deviceID" in the device record.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConnectedPeripheral")
                                          .KESTOVA_FIELD(DeviceType, "deviceType", kAlways)
                                          .KESTOVA_FIELD(DeviceID, "deviceId", kAlways)
                                          .KESTOVA_FIELD(DeviceName, "deviceName", kAlways)
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(FirmwareVersion, "firmwareVersion", kOmitEmpty)
                                          .KESTOVA_FIELD(AdditionalInfo, "additionalInfo", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& tDeviceDatabaseClient::Describe() {
  using Self = tDeviceDatabaseClient;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tDeviceDatabaseClient")
                                          .KESTOVA_FIELD(DeviceID, "deviceID", kAlways)
                                          .KESTOVA_FIELD(HardwareID, "hardwareID", kAlways)
                                          .KESTOVA_FIELD(Timestamp, "timestamp", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(Hostname, "hostname", kAlways)
                                          .KESTOVA_FIELD(ClientHostname, "clientHostname", kOmitEmpty)
                                          .KESTOVA_FIELD(AppName, "appName", kAlways)
                                          .KESTOVA_FIELD(AppVersion, "appVersion", kAlways)
                                          .KESTOVA_FIELD(Group, "group", kAlways)
                                          .KESTOVA_FIELD(ParentDeviceID, "parentDeviceID", kOmitEmpty)
                                          .KESTOVA_FIELD(RemoteAddr, "remoteAddr", kOmitEmpty)
                                          .KESTOVA_FIELD(VirtualServiceID, "virtualServiceID", kOmitEmpty)
                                          .KESTOVA_FIELD(CurrentTransaction, "currentTransaction", kOmitEmpty)
                                          .KESTOVA_FIELD(ConnectedPeripherals, "connectedPeripherals", kOmitEmpty)
                                          .Build();
  return info;
}

lib::Result<tDeviceDatabaseClient> GetDevice(const tSystemDatabase& db, std::string_view deviceID) {
  // The last argument is the word that begins the not-found message, as in "device PC1:DRIVER not
  // found".
  return viewItem<tDeviceDatabaseClient>(db, kDevicesBucket, deviceID, "device");
}

lib::Status SetDevice(tSystemDatabase& db, const tDeviceDatabaseClient& device) {
  // The key comes from the record itself, so key and DeviceID agree. Storing a record after
  // changing its DeviceID adds a second entry and leaves the one under the old id in place.
  return updateItem(db, kDevicesBucket, device.DeviceID, device);
}

lib::Status DeleteDevice(tSystemDatabase& db, std::string_view deviceID) {
  return deleteItem(db, kDevicesBucket, deviceID);
}

namespace {

// Owns copies of its strings, so the callers can log them after the read transaction has ended.
struct Undecodable {
  std::string key;
  std::string error;
};

// Decodes every record of the bucket in key order; a missing bucket gives
// none. Undecodable values are handed back instead of ending the walk, so
// that one broken record does not stop registration and pairing.
lib::Status WalkDevices(const tSystemDatabase& db, std::vector<tDeviceDatabaseClient>& out,
                        std::vector<Undecodable>& skipped) {
  return db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    // Whatever the caller's lists held before is dropped, so results never mix with those of an
    // earlier walk.
    out.clear();
    skipped.clear();
    auto bucket = getBucket(txn, kDevicesBucket);
    if (!bucket.ok()) return {};
    return bucket->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      tDeviceDatabaseClient dev;
      if (auto st = lib::FromJSON(value, dev); !st.ok()) {
        skipped.push_back({std::string(key), st.message()});
        // Returning success here is what keeps ForEach going; an error status would end the walk
        // at this record.
        return {};
      }
      out.push_back(std::move(dev));
      return {};
    });
  });
}

}  // namespace

lib::Result<std::vector<tDeviceDatabaseClient>> GetAllDevices(const tSystemDatabase& db, logging::Logger* logger) {
  std::vector<tDeviceDatabaseClient> out;
  std::vector<Undecodable> skipped;
  // Only a failed walk is an error. With three records of which one is broken, the call succeeds
  // with two, and a null logger means the gap goes unreported.
  if (auto st = WalkDevices(db, out, skipped); !st.ok()) return st.error();
  if (logger != nullptr) {
    for (const auto& s : skipped) logger->Warnf("GetAllDevices: skipping undecodable record %s: %v", s.key, s.error);
  }
  return out;
}

std::vector<tDeviceDatabaseClient> GetDevicesInGroup(const tSystemDatabase& db, std::string_view groupUUID,
                                                     logging::Logger* logger) {
  std::vector<tDeviceDatabaseClient> all;
  std::vector<Undecodable> skipped;
  if (auto st = WalkDevices(db, all, skipped); !st.ok()) {
    if (logger != nullptr) logger->Errorf("GetDevicesInGroup: database error: %v", st.error());
    // A caller cannot tell this empty list from that of a group without devices; only the log
    // shows the difference.
    return {};
  }
  if (logger != nullptr) {
    for (const auto& s : skipped) logger->Warnf("GetDevicesInGroup: failed to unmarshal device: %v", s.error);
  }
  std::vector<tDeviceDatabaseClient> out;
  // The group is known only after decoding, so each call reads the whole bucket. An empty
  // groupUUID selects the records without a group. Moving out of `all` is fine because it is
  // discarded on return.
  for (auto& dev : all)
    if (dev.Group == groupUUID) out.push_back(std::move(dev));
  return out;
}

bool IsDeviceAuthorized(const tSystemDatabase& db, const tConfig& cfg, const lib::Clock& clock,
                        std::string_view deviceID) {
  if (deviceID.empty()) return false;
  auto dev = GetDevice(db, deviceID);
  // A missing record, an undecodable one and a database failure all count as not authorized.
  if (!dev.ok()) return false;
  // The limit is inclusive: with a maximum age of 60 seconds, a record written 60 seconds ago
  // passes and one written 61 seconds ago does not.
  return clock.Now().Sub(dev->Timestamp) <= cfg.GetDeviceHeartbeatMaxAge();
}

lib::Result<DeviceGroupStamp> GetGroupUUIDFromDeviceUUID(const tSystemDatabase& db, std::string_view deviceID) {
  if (deviceID.empty()) return lib::Error("deviceID is empty");
  auto dev = GetDevice(db, deviceID);
  if (!dev.ok()) return dev.error();
  // Success does not mean the device has a group: Group may be empty, which callers must tell
  // apart from an error.
  return DeviceGroupStamp{dev->Group, dev->Timestamp};
}

DeviceMaintenanceHook DeviceRecordMaintenance(const tConfig& cfg) {
  DeviceMaintenanceHook hook;
  // The key is ignored because the time stamp lies in the value. A decoding failure is returned as
  // an error, not as a zero time that would look like a very old record.
  hook.RecordTimestamp = [](std::string_view, std::string_view value) -> lib::Result<lib::Time> {
    tDeviceDatabaseClient dev;
    if (auto st = lib::FromJSON(value, dev); !st.ok()) return st.error();
    return dev.Timestamp;
  };
  // Holds a reference to the configuration, not a copy, so a changed setting takes effect without
  // building a new hook. A setting of 0 gives 24 * 30 = 720 hours; any positive one is used as it
  // is.
  hook.Retention = [&cfg]() -> lib::Duration {
    lib::Duration retention = cfg.GetDeviceRecordsRetention();
    // A zero or negative setting would put the cut-off at or after now and
    // drop every device record with its group assignment.
    if (retention <= lib::Duration::zero()) return std::chrono::hours(24 * 30);
    return retention;
  };
  return hook;
}

}  // namespace kestova::server
