/*
 * Reads the identity values out of a call's metadata and turns them into the ids under which
 * devices are known. Two routes lead to a composite id: compositeDeviceIDFromContext goes by the
 * device type, AuthorizationCompositeDeviceID by the class. Both cut a session part off with
 * SplitSessionDeviceID where it applies and leave the joining to BuildCompositeDeviceID. The
 * functions keep no state of their own; getDefaultGroupUUID alone reads shared data and takes a
 * lock for it.
 */
#include "server/devicelink/identity.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::server {

std::string StatusCodeName(int code) {
  // The position in the table is the code, so the order must follow StatusCode. 16 gives
  // "Unauthenticated"; 17 and -1 fail the range check and come out as "Code(17)" and "Code(-1)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",         "InvalidArgument",    "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",   "Internal",           "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return lib::Sprintf("Code(%d)", code);
}

namespace {

std::string FirstValue(const CallMetadata& md, std::string_view key) {
  // The map's transparent comparator allows the lookup by string_view without building a string. A
  // missing key and an empty value both come out as "".
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

}  // namespace

grpcMetadata extractMetadataFromContext(const CallMetadata& incoming) {
  grpcMetadata m;
  m.DeviceID = FirstValue(incoming, "x-device-id");
  m.Class = FirstValue(incoming, "x-class");
  m.Hostname = FirstValue(incoming, "x-hostname");
  m.DeviceType = FirstValue(incoming, "x-device-type");
  m.AppName = FirstValue(incoming, "x-app-name");
  m.AppVersion = FirstValue(incoming, "x-app-version");
  m.UserAgent = FirstValue(incoming, "user-agent");
  m.GroupRequest = FirstValue(incoming, "x-group-request");
  return m;
}

std::string BuildCompositeDeviceID(std::string_view id, std::string_view deviceType,
                                   std::string_view clientHostname) {
  if (id.empty()) return {};
  if (deviceType == kTypeDriver) return std::string(id) + std::string(kDriverSuffix);
  // A terminal server without a client host name gets the bare id, which ParseCompositeDeviceID
  // reads back as a desktop.
  if (deviceType == kTypeTerminalServer && !clientHostname.empty())
    return std::string(id) + "/" + std::string(clientHostname);
  return std::string(id);
}

CompositeDeviceID ParseCompositeDeviceID(std::string_view composite) {
  if (composite.empty()) return {};
  // The suffix is tested before the slash, so "A1/PC:DRIVER" is the driver of "A1/PC" and not a
  // session.
  if (composite.size() >= kDriverSuffix.size() && lib::EndsWith(composite, kDriverSuffix))
    return {std::string(composite.substr(0, composite.size() - kDriverSuffix.size())), std::string(kTypeDriver), ""};
  auto slash = composite.find('/');
  if (slash != std::string_view::npos && slash > 0)
    return {std::string(composite.substr(0, slash)), std::string(kTypeTerminalServer),
            std::string(composite.substr(slash + 1))};
  return {std::string(composite), std::string(kTypeDesktop), ""};
}

std::pair<std::string, std::string> SplitSessionDeviceID(std::string_view deviceID) {
  auto slash = deviceID.find('/');
  if (slash != std::string_view::npos && slash > 0)
    return {std::string(deviceID.substr(0, slash)), std::string(deviceID.substr(slash + 1))};
  return {std::string(deviceID), ""};
}

CallResult<std::string> compositeDeviceIDFromContext(const grpcMetadata& md, std::string_view action,
                                                     logging::Logger* logger) {
  if (md.DeviceID.empty()) {
    if (logger != nullptr) logger->Debug("compositeDeviceIDFromContext: missing hardware ID", "action", action);
    return CallStatus::Error(StatusCode::kInvalidArgument, "DeviceID not found in metadata");
  }
  if (md.DeviceType.empty()) {
    if (logger != nullptr) logger->Debug("compositeDeviceIDFromContext: missing device type", "action", action);
    return CallStatus::Error(StatusCode::kInvalidArgument, "DeviceType not found in metadata");
  }
  // The session part survives for TERMINAL_SERVER only: "W1/CLIENT7" stays whole with that type
  // and becomes "W1" with DESKTOP.
  auto [id, session] = SplitSessionDeviceID(md.DeviceID);
  return BuildCompositeDeviceID(id, md.DeviceType, session);
}

std::string ConnectionKey(const grpcMetadata& md) {
  if (md.Class == kClassDriver) return md.DeviceID + std::string(kDriverSuffix);
  return md.DeviceID;
}

bool IsDesktopType(std::string_view deviceType) { return deviceType == kTypeDesktop || deviceType == kTypeComputer; }

std::string AuthorizationCompositeDeviceID(const grpcMetadata& md) {
  if (md.Class == kClassDriver) return BuildCompositeDeviceID(md.DeviceID, kTypeDriver, "");
  if (md.Class != kClassDesktop) return {};
  auto [id, session] = SplitSessionDeviceID(md.DeviceID);
  std::string type = md.DeviceType;
  // The session part decides here: "W1/CLIENT7" sent as DESKTOP gives "W1/CLIENT7", while plain
  // "W1" keeps its type and gives "W1". Other types go on to BuildCompositeDeviceID unchanged.
  if (IsDesktopType(type) && !session.empty()) type = std::string(kTypeTerminalServer);
  return BuildCompositeDeviceID(id, type, session);
}

std::string getDefaultGroupUUID(const tConfig& cfg) {
  // The uuid is copied into the result before the guard lets go, so the caller holds nothing that
  // a configuration change could alter.
  std::shared_lock guard(cfg.lock);
  for (const tConfigGroup& g : cfg.groups)
    if (g.name == "Default") return g.uuid;
  return {};
}

namespace devicelink_internal {

// Kept out of the header's template so that the header needs no more than the forward declaration
// of Logger.
void LogCanceled(logging::Logger* logger, std::size_t n, std::string_view deviceID, std::string_view reason) {
  if (logger != nullptr) logger->Infof("Canceled %d transaction(s) for device %s (reason: %s)", n, deviceID, reason);
}

}  // namespace devicelink_internal

}  // namespace kestova::server
