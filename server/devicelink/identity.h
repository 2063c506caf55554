// Who is calling: the identity metadata of a gRPC call, the composite device
// id under which the server keeps each workstation program, the status
// values that calls fail with, and the resolved `deviceContext` that every
// authorised call carries (with what the call sent, as its `CallerIdentity`).
//
// Everything here works on a plain copy of the call's metadata, so the gRPC
// layer only converts its client metadata into a `CallMetadata`:
//
//   server::CallMetadata md{{"x-device-id", "W1/CLIENT7"}, {"x-class", "DESKTOP"},
//                           {"x-device-type", "TERMINAL_SERVER"}};
//   server::grpcMetadata meta = server::extractMetadataFromContext(md);
//   auto id = server::compositeDeviceIDFromContext(meta, "Desktop-GetConfig", logger);
//   if (!id.ok()) return id.status();                // INVALID_ARGUMENT ...
//   server::BuildCompositeDeviceID("A1B2", "DRIVER", "")   -> "A1B2:DRIVER"
//   server::ParseCompositeDeviceID("A1B2/PC07")            -> {"A1B2", "TERMINAL_SERVER", "PC07"}
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/time.h"
#include "server/core/platform/config/config.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// gRPC status codes, numbered as on the wire, so the gRPC layer maps them
// one to one. Values above 16 may occur in statuses received from elsewhere.
enum class StatusCode : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The name of a code as the logs write it: "OK", "NotFound",
// "Unauthenticated", and "Code(17)" outside the standard range.
std::string StatusCodeName(int code);
inline std::string StatusCodeName(StatusCode code) { return StatusCodeName(static_cast<int>(code)); }

// The outcome of a call: OK, or a code with its message for the client.
struct CallStatus {
  StatusCode code = StatusCode::kOK;
  std::string message;

  bool ok() const { return code == StatusCode::kOK; }
  static CallStatus Error(StatusCode code, std::string message) { return {code, std::move(message)}; }
  bool operator==(const CallStatus&) const = default;
};

// A value, or the failed status of the call.
template <class T>
class [[nodiscard]] CallResult {
 public:
  CallResult(T value) : v_(std::move(value)) {}           // NOLINT
  CallResult(CallStatus status) : v_(std::move(status)) {}  // NOLINT: must not be OK

  bool ok() const { return std::holds_alternative<T>(v_); }
  // OK for a value.
  CallStatus status() const { return ok() ? CallStatus{} : std::get<CallStatus>(v_); }
  T& operator*() { return std::get<T>(v_); }
  const T& operator*() const { return std::get<T>(v_); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }

 private:
  std::variant<T, CallStatus> v_;
};

// The incoming metadata of one call: keys in lower case as gRPC delivers
// them, several values per key in the order they were sent.
using CallMetadata = std::multimap<std::string, std::string, std::less<>>;

inline constexpr std::string_view kClassDesktop = "DESKTOP";
inline constexpr std::string_view kClassDriver = "DRIVER";
inline constexpr std::string_view kTypeDesktop = "DESKTOP";
inline constexpr std::string_view kTypeComputer = "Computer";  // a desktop type that clients may send
inline constexpr std::string_view kTypeTerminalServer = "TERMINAL_SERVER";
inline constexpr std::string_view kTypeDriver = "DRIVER";
inline constexpr std::string_view kDriverSuffix = ":DRIVER";

// The identity values of one call, each empty when the call did not send
// its key.
struct grpcMetadata {
  std::string DeviceID;      // "x-device-id"
  std::string Class;         // "x-class"
  std::string Hostname;      // "x-hostname"
  std::string DeviceType;    // "x-device-type"
  std::string AppName;       // "x-app-name"
  std::string AppVersion;    // "x-app-version"
  std::string UserAgent;     // "user-agent"
  std::string GroupRequest;  // "x-group-request"
  bool operator==(const grpcMetadata&) const = default;
};

// The first value sent under each of the eight keys, unchanged (no
// trimming, no case change); never fails.
grpcMetadata extractMetadataFromContext(const CallMetadata& incoming);

// The id under which a device's record is stored: "" for an empty id; id +
// ":DRIVER" for the type "DRIVER"; id + "/" + client host name for
// "TERMINAL_SERVER" with a client host name; else the id. Exact comparisons.
std::string BuildCompositeDeviceID(std::string_view id, std::string_view deviceType,
                                   std::string_view clientHostname);

struct CompositeDeviceID {
  std::string ID;
  std::string DeviceType;  // "DRIVER", "TERMINAL_SERVER" or "DESKTOP"; "" for an empty id
  std::string ClientHostname;
  bool operator==(const CompositeDeviceID&) const = default;
};

// Splits a composite id: a text of seven or more characters ending in
// ":DRIVER" is a driver; else a "/" after the first character makes a
// terminal-server session (the part before the first "/" and the part
// after it, possibly empty); else a desktop.
CompositeDeviceID ParseCompositeDeviceID(std::string_view composite);

// A device id as a desktop sends it, split at its first "/" when that
// stands after the first character; else the whole id and "".
std::pair<std::string, std::string> SplitSessionDeviceID(std::string_view deviceID);

// The caller's composite id from its "x-device-id" and "x-device-type" (not
// its class). `action` names the caller in the debug log. Fails with
// INVALID_ARGUMENT "DeviceID not found in metadata" or "DeviceType not found
// in metadata".
CallResult<std::string> compositeDeviceIDFromContext(const grpcMetadata& md, std::string_view action,
                                                     logging::Logger* logger);

// The connection key of a call: "x-device-id" as sent, with ":DRIVER"
// appended for the class "DRIVER".
std::string ConnectionKey(const grpcMetadata& md);

// The composite id that the authorisation step resolves, built from the
// class: a driver's id + ":DRIVER"; a desktop's id split at its first "/",
// typed "TERMINAL_SERVER" when it sent "DESKTOP" or "Computer" with a
// session part. Empty for any other class (the caller refuses those first).
std::string AuthorizationCompositeDeviceID(const grpcMetadata& md);

// Whether a desktop device type is an ordinary desktop ("DESKTOP" or "Computer").
bool IsDesktopType(std::string_view deviceType);

// The resolved identity of the calling device, built anew for each call.
struct deviceContext {
  std::string DeviceID;    // the composite id that was resolved
  std::string HardwareID;
  std::string GroupUUID;   // as stored in the device record
  tConfigGroup Group;      // copy of the group taken at resolution time
  std::string DeviceHostname;  // client host name of a session, else host name
  std::string DeviceType;
  lib::Time LastHeartbeat;     // what the activity check measured, else the record's time stamp
};

// Who makes one call, as the call chain found it before the handler runs:
// the identity the call sent, where it came from and the device it was
// resolved to. Every handler of both services gets it, so none reads the
// call's metadata again.
struct CallerIdentity {
  grpcMetadata Sent;      // the identity metadata, as sent
  std::string Peer;       // the client address (CallPeerAddress); "" when the call has none
  deviceContext Device;   // resolved by the authorisation
};

// The uuid of the first configured group named exactly "Default", or ""
// (under the configuration's read lock).
std::string getDefaultGroupUUID(const tConfig& cfg);

// The transaction engine's side of cancelling a device's open
// transactions. `Tx` is whatever the live store hands out for a changed
// transaction.
template <class Tx>
struct DeviceTransactionOps {
  // The live store's cancel-by-device (under its write lock): every
  // transaction of `deviceID` (and of `hostname` when not empty) that is not
  // final becomes "CANCELED" with `reason` as its error text; gives the
  // changed transactions.
  std::function<std::vector<Tx>(std::string_view deviceID, std::string_view hostname,
                                std::string_view reason)>
      CancelByDevice;
  // Stores one changed transaction with the processor's retrying save under
  // `label`; empty while the server has no processor.
  std::function<void(const Tx& tx, std::string_view label)> Save;
};

namespace devicelink_internal {
void LogCanceled(logging::Logger* logger, std::size_t n, std::string_view deviceID, std::string_view reason);
}

// Cancels every open transaction of one device and stores each cancelled
// one, outside the store's lock. No event is sent for them. Gives the number.
template <class Tx>
std::size_t cancelAllActiveTransactionsForDevice(const DeviceTransactionOps<Tx>& ops, logging::Logger* logger,
                                                 std::string_view deviceID, std::string_view hostname,
                                                 std::string_view reason) {
  if (!ops.CancelByDevice) return 0;
  std::vector<Tx> changed = ops.CancelByDevice(deviceID, hostname, reason);
  if (ops.Save) {
    for (const Tx& tx : changed) ops.Save(tx, "CancelByDevice");
  }
  if (!changed.empty()) devicelink_internal::LogCanceled(logger, changed.size(), deviceID, reason);
  return changed.size();
}

}  // namespace kestova::server
