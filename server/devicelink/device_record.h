// The stored device record of the bucket "devices": one per desktop,
// terminal-server session and driver, keyed by its composite device id,
// with the store operations on that bucket.
//
//   auto dev = server::GetDevice(db, "PC1:DRIVER");
//   if (!dev.ok()) ...                      // "device PC1:DRIVER not found"
//   dev->ParentDeviceID;                    // "PC1"
//   db.SetDeviceMaintenance(server::DeviceRecordMaintenance(cfg));   // before db.Open
//
// Each operation is one transaction of the system database, so it fails
// with the database's own error while the database is unavailable. Records
// are written whole: a write replaces the stored JSON of the key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;

// One peripheral as a driver reports it; stored and shown, not interpreted.
struct tConnectedPeripheral {
  std::string DeviceType;
  std::string DeviceID;
  std::string DeviceName;
  std::string Status;
  std::string FirmwareVersion;  // left out when empty
  std::string AdditionalInfo;   // left out when empty
  static const lib::RecordInfo& Describe();
  bool operator==(const tConnectedPeripheral&) const = default;
};

struct tDeviceDatabaseClient {
  std::string DeviceID;    // the record's key
  std::string HardwareID;  // the machine part of the id
  lib::Time Timestamp;     // last write by registration, pairing or a peripheral update
  std::string Type;        // "DESKTOP", "Computer", "TERMINAL_SERVER" or "DRIVER"
  std::string Hostname;    // upper-cased by registration
  std::string ClientHostname;  // terminal-server sessions: the client name
  std::string AppName;
  std::string AppVersion;
  std::string Group;           // group uuid; written even when empty
  std::string ParentDeviceID;  // drivers: the record they belong to
  std::string RemoteAddr;      // host and port of the last registration's connection
  std::string VirtualServiceID;    // part of the stored format; never set by the server
  std::string CurrentTransaction;  // part of the stored format; never set by the server
  std::vector<tConnectedPeripheral> ConnectedPeripherals;  // drivers only
  static const lib::RecordInfo& Describe();
  bool operator==(const tDeviceDatabaseClient&) const = default;

  // The client host name when set, else the host name: the name under which
  // a driver on the same machine finds this record.
  const std::string& EffectiveHostname() const { return ClientHostname.empty() ? Hostname : ClientHostname; }
};

// The record under `deviceID`: "bucket devices does not exist", "device %s
// not found", or the decoding error of the stored value.
lib::Result<tDeviceDatabaseClient> GetDevice(const tSystemDatabase& db, std::string_view deviceID);
// Stores the record under its DeviceID ("marshaling item %s: %w" when it
// cannot be encoded).
lib::Status SetDevice(tSystemDatabase& db, const tDeviceDatabaseClient& device);
// Removes the key; a key that is not there is no error.
lib::Status DeleteDevice(tSystemDatabase& db, std::string_view deviceID);
// All records in key order; a missing bucket gives an empty list. A value
// that cannot be decoded is logged as a warning and skipped.
lib::Result<std::vector<tDeviceDatabaseClient>> GetAllDevices(const tSystemDatabase& db, logging::Logger* logger);
// The records of one group (byte-for-byte match) in key order. Never fails:
// undecodable values and database failures are logged and skipped.
std::vector<tDeviceDatabaseClient> GetDevicesInGroup(const tSystemDatabase& db, std::string_view groupUUID,
                                                     logging::Logger* logger);
// True when the record exists and was written at most the configured
// heartbeat maximum age ago; false for an empty id.
bool IsDeviceAuthorized(const tSystemDatabase& db, const tConfig& cfg, const lib::Clock& clock,
                        std::string_view deviceID);

struct DeviceGroupStamp {
  std::string Group;
  lib::Time Timestamp;
};
// The record's group and time stamp; "deviceID is empty" for an empty id.
lib::Result<DeviceGroupStamp> GetGroupUUIDFromDeviceUUID(const tSystemDatabase& db, std::string_view deviceID);

// The device maintenance that `tSystemDatabase::Open` runs: decodes the
// device record's "timestamp" and reads "retention"."deviceRecordsDays"
// anew at each run (30 days when the setting is 0 or less). `cfg` must
// outlive the database.
DeviceMaintenanceHook DeviceRecordMaintenance(const tConfig& cfg);

}  // namespace kestova::server
