/*
 * Answers administrator requests to list, regroup and delete registered devices. The list reads
 * the records, fixes the time, online threshold and first group once, and passes each record
 * through InfoOf, which adds the effective group and the live stream state. A regroup checks the
 * id, the body and the group before it changes the record inside UpdateDevice. A delete asks a
 * connected program to quit, waits, removes the record and then sends the notice. One const object
 * with the dependencies serves all three handlers, so nothing is kept between requests.
 */
#include "server/devicelink/devices_routes.h"

#include <memory>
#include <shared_mutex>

#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"

namespace kestova::server {

namespace {

// One device of the list.
struct ClientInfo {
  std::string DeviceID;
  std::string Hostname;
  std::string Timestamp;
  std::string Type;
  std::string AppName;
  std::string AppVersion;
  std::string VirtualServiceID;
  std::string QRCodeValidTo;
  std::string CurrentTransaction;
  // The effective group, which can differ from the one in the stored record.
  std::string Group;
  std::string ParentDeviceID;
  std::string RemoteAddr;
  // Judged by the age of the record's timestamp alone, so it can be false while one of the stream
  // flags below is true.
  bool IsOnline = false;
  bool GRPCDesktopConnected = false;
  bool GRPCDriverConnected = false;
  std::vector<tConnectedPeripheral> ConnectedPeripherals;
  static const lib::RecordInfo& Describe();
};

// The static is built on the first call and shared afterwards; C++ makes that initialization
// happen once even when requests run at the same time. Fields marked kAlways are written even when
// false or empty, while an empty kOmitEmpty field leaves its key out.
const lib::RecordInfo& ClientInfo::Describe() {
  using Self = ClientInfo;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ClientInfo")
                                          .KESTOVA_FIELD(DeviceID, "DeviceID", kAlways)
                                          .KESTOVA_FIELD(Hostname, "Hostname", kAlways)
                                          .KESTOVA_FIELD(Timestamp, "Timestamp", kAlways)
                                          .KESTOVA_FIELD(Type, "Type", kAlways)
                                          .KESTOVA_FIELD(AppName, "AppName", kAlways)
                                          .KESTOVA_FIELD(AppVersion, "AppVersion", kAlways)
                                          .KESTOVA_FIELD(VirtualServiceID, "VirtualServiceID", kOmitEmpty)
                                          .KESTOVA_FIELD(QRCodeValidTo, "QRCodeValidTo", kOmitEmpty)
                                          .KESTOVA_FIELD(CurrentTransaction, "CurrentTransaction", kOmitEmpty)
                                          .KESTOVA_FIELD(Group, "Group", kAlways)
                                          .KESTOVA_FIELD(ParentDeviceID, "ParentDeviceID", kOmitEmpty)
                                          .KESTOVA_FIELD(RemoteAddr, "RemoteAddr", kOmitEmpty)
                                          .KESTOVA_FIELD(IsOnline, "IsOnline", kAlways)
                                          .KESTOVA_FIELD(GRPCDesktopConnected, "GRPCDesktopConnected", kAlways)
                                          .KESTOVA_FIELD(GRPCDriverConnected, "GRPCDriverConnected", kAlways)
                                          .KESTOVA_FIELD(ConnectedPeripherals, "ConnectedPeripherals", kOmitEmpty)
                                          .Build();
  return info;
}

struct apiDeviceListData {
  // Always written, so a server with no devices replies with an empty array instead of dropping
  // the key.
  std::vector<ClientInfo> Devices;
  static const lib::RecordInfo& Describe() {
    using Self = apiDeviceListData;
    static const lib::RecordInfo info =
        lib::RecordBuilder<Self>("apiDeviceListData").KESTOVA_FIELD(Devices, "devices", kAlways).Build();
    return info;
  }
};

struct apiDeviceUpdatePayload {
  // A body of {} binds without error and leaves this empty, so the handler has to test for it.
  std::string GroupUUID;
  static const lib::RecordInfo& Describe() {
    using Self = apiDeviceUpdatePayload;
    static const lib::RecordInfo info =
        lib::RecordBuilder<Self>("apiDeviceUpdatePayload").KESTOVA_FIELD(GroupUUID, "GroupUUID", kAlways).Build();
    return info;
  }
};

constexpr std::string_view kDriverType = "DRIVER";

// The id after "/devices": the catch-all without its one leading "/".
std::string DeviceIDOf(const Request& req) {
  // "/SRV/CLIENT7" becomes "SRV/CLIENT7", with the inner slash kept. A bare "/" becomes the empty
  // id, which the callers refuse.
  std::string id = req.Param("id");
  if (!id.empty() && id.front() == '/') id.erase(0, 1);
  return id;
}

class DeviceRoutes {
 public:
  explicit DeviceRoutes(DeviceLinkDeps d) : d_(std::move(d)) {}

  void apiDeviceListGET(Request& req, Response& res) const;
  void apiDevicePUT(Request& req, Response& res) const;
  void apiDeviceDELETE(Request& req, Response& res) const;

 private:
  // May be null, so callers test it before each log line.
  logging::Logger* log() const { return d_.Logger; }
  // The group, time and threshold come from the caller, so all entries of one reply are measured
  // against the same values.
  ClientInfo InfoOf(const tDeviceDatabaseClient& dev, const std::string& firstGroup, lib::Time now,
                    lib::Duration onlineThreshold) const;

  DeviceLinkDeps d_;
};

ClientInfo DeviceRoutes::InfoOf(const tDeviceDatabaseClient& dev, const std::string& firstGroup, lib::Time now,
                                lib::Duration onlineThreshold) const {
  ClientInfo c;
  c.DeviceID = dev.DeviceID;
  c.Hostname = dev.Hostname;
  c.Timestamp = lib::FormatRFC3339(dev.Timestamp);
  // The substitute goes into the reply only; the type checks further down look at the stored type.
  c.Type = dev.Type.empty() ? "Computer" : dev.Type;
  c.AppName = dev.AppName;
  c.AppVersion = dev.AppVersion;
  c.Group = dev.Group;
  // A driver follows its parent: if PC1 has moved to group A, PC1:DRIVER is listed in A whatever
  // its own record says. When the parent cannot be read, the driver's own group stands. This costs
  // one more database read per driver.
  if (dev.Type == kDriverType && !dev.ParentDeviceID.empty()) {
    if (auto parent = GetDevice(*d_.DB, dev.ParentDeviceID); parent.ok()) c.Group = parent->Group;
  }
  // Comes after the parent lookup, so a driver whose parent has no group gets the first group too.
  // With no groups configured the result stays empty.
  if (c.Group.empty()) c.Group = firstGroup;
  c.ParentDeviceID = dev.ParentDeviceID;
  c.RemoteAddr = dev.RemoteAddr;
  // The threshold itself still counts as online, and so does a timestamp ahead of the clock, since
  // its age is negative.
  c.IsOnline = now.Sub(dev.Timestamp) <= onlineThreshold;
  // Streams are looked up under the full device id, so a desktop and its driver are found
  // separately.
  const bool streaming = d_.Streams->registry().Get(dev.DeviceID) != nullptr;
  c.GRPCDesktopConnected = streaming && (dev.Type == "DESKTOP" || dev.Type == "Computer" || dev.Type == "TERMINAL_SERVER");
  c.GRPCDriverConnected = streaming && dev.Type == kDriverType;
  if (dev.Type == kDriverType) c.ConnectedPeripherals = dev.ConnectedPeripherals;
  return c;
}

void DeviceRoutes::apiDeviceListGET(Request& req, Response& res) const {
  if (log()) log()->Info("API-ListDevices received");
  auto devices = GetAllDevices(*d_.DB, log());
  if (!devices.ok()) return respondInternalError(req, res, devices.error());
  std::string first_group;
  {
    // Held just long enough to copy the first group's id, and released before the loop below
    // starts its database reads.
    std::shared_lock lock(d_.Config->lock);
    if (!d_.Config->groups.empty()) first_group = d_.Config->groups.front().uuid;
  }
  const lib::Time now = d_.clock().Now();
  const lib::Duration threshold = d_.Config->GetDeviceOnlineThreshold();
  apiDeviceListData data;
  for (const tDeviceDatabaseClient& dev : *devices) data.Devices.push_back(InfoOf(dev, first_group, now, threshold));
  respondSuccessWith(res, 200, "data", [&](json::Writer& w) { lib::WriteJSON(data, w); });
}

void DeviceRoutes::apiDevicePUT(Request& req, Response& res) const {
  const std::string id = DeviceIDOf(req);
  if (id.empty()) return respondBadRequest(req, res, "Device ID is required");
  if (log()) log()->Infof("API-UpdateDevice received: %s", id);
  apiDeviceUpdatePayload body;
  // On failure bindJSON has already sent the reply, so the handler must not write another.
  if (!bindJSON(req, res, body)) return;
  if (body.GroupUUID.empty()) return respondBadRequest(req, res, "GroupUUID is required");
  // Malformed text is a bad request, whereas a well-formed id that no group has is answered as not
  // found below.
  if (!ValidateUUID(body.GroupUUID)) {
    if (log()) log()->Warnf("apiDeviceUpdateGroupPOST: invalid GroupUUID format: %s", body.GroupUUID);
    return respondBadRequest(req, res, "Invalid GroupUUID format");
  }
  bool group_found = false;
  {
    std::shared_lock lock(d_.Config->lock);
    // The comparison is exact, so an id in upper case does not match a group stored in lower case.
    for (const tConfigGroup& g : d_.Config->groups) group_found = group_found || g.uuid == body.GroupUUID;
  }
  if (!group_found) return respondNotFound(req, res, "Group");

  // These flags carry out of the callback what happened there. read stays false if the callback
  // never received a record.
  bool read = false;
  bool is_driver = false;
  lib::Status st = d_.Devices->UpdateDevice(id, [&](tDeviceDatabaseClient& dev) -> lib::Status {
    read = true;
    if (dev.Type == kDriverType) {
      is_driver = true;
      // Returning an error refuses the update, so the driver's record stays as it was.
      return lib::Error("driver devices inherit their group");
    }
    dev.Group = body.GroupUUID;
    return {};
  });
  // Both flags are tested before st, because the driver refusal is an error status as well and
  // would otherwise be answered as an internal error.
  if (!read) return respondNotFound(req, res, "Device");
  if (is_driver) {
    return respondBadRequest(req, res, "DRIVER devices inherit group from parent device and cannot be reassigned");
  }
  if (!st.ok()) return respondInternalError(req, res, st.error());
  if (log()) log()->Infof("Device %s updated to group %s", id, body.GroupUUID);
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = "Device updated successfully"});
}

void DeviceRoutes::apiDeviceDELETE(Request& req, Response& res) const {
  const std::string id = DeviceIDOf(req);
  if (id.empty()) return respondBadRequest(req, res, "Device ID is required");
  if (log()) log()->Infof("API-DeleteDevice received: %s", id);
  // False when no quit event went out; the record is then deleted without waiting.
  if (d_.Streams->sendQuitEvent(id)) {
    if (log()) log()->Infof("API-DeleteDevice: QUIT event sent to device %s, waiting for graceful shutdown...", id);
    // The program ends before its record goes; nothing is held meanwhile.
    d_.clock().SleepFor(d_.Config->GetDeviceRenameDelay(), *lib::Background());
  }
  // Deleting an absent record is not an error, so an unknown id or a repeated request also gets
  // the success reply and causes a notice.
  if (lib::Status st = DeleteDevice(*d_.DB, id); !st.ok()) return respondInternalError(req, res, st.error());
  // Notify is optional. It runs after the removal has succeeded, so whoever reloads the list on
  // this notice no longer finds the device.
  if (d_.Notify) d_.Notify("device_disconnected", json::Value());
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = "Device deleted successfully"});
}

}  // namespace

std::vector<std::pair<std::string, HandlerFunc>> DeviceHandlers(DeviceLinkDeps deps) {
  // The dependencies move into one object behind a shared pointer, which lets the handlers share
  // it and keep it alive. It is const because the handlers are const members.
  return MemberHandlers(std::make_shared<const DeviceRoutes>(std::move(deps)),
                        {{"apiDeviceListGET", &DeviceRoutes::apiDeviceListGET},
                         {"apiDevicePUT", &DeviceRoutes::apiDevicePUT},
                         {"apiDeviceDELETE", &DeviceRoutes::apiDeviceDELETE}});
}

}  // namespace kestova::server
