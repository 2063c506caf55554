// The table of live gRPC clients: one entry per connection key (the
// "x-device-id" as sent, with ":DRIVER" appended for a driver), made by the
// first call of a device and refreshed by every later one.
//
//   server::GRPCConnections conns;
//   auto entry = conns.Get("W1");                    // shared entry or null
//   std::optional<lib::Time> seen = conns.LastActivity("W1");
//   std::vector<server::GRPCConnectionInfo> rows = conns.Snapshot();   // copies, for listing
//   server::cleanupStaleGRPCConnections(conns, std::chrono::seconds(60), clock, grpcLog);
//
// `mu` guards the map and every field of every entry; callers that change
// an entry in place take it for writing. Cancel functions are called with
// the write lock held and must not take it themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// The send queue of a device's Events stream; defined by the event streams.
class EventSendQueue;

// The identity values of the call that created an entry.
struct ConnectionIdentity {
  std::string DeviceID;
  std::string Hostname;
  std::string DeviceType;
  std::string AppName;
  std::string AppVersion;
  // "content-type" and "authority" of the creating call, each only when it had one.
  std::map<std::string, std::string> Metadata;
};

struct GRPCConnectionInfo {
  std::string ConnectionID;
  std::string RemoteAddr;
  lib::Time StartTime;
  lib::Time LastActivity;
  std::int64_t RequestCount = 0;
  std::string CurrentMethod;
  std::string UserAgent;

  // Not serialised. The entry's own context, ended by cancelFunc when the
  // entry is removed, and the identity of its creating call (none for the
  // entries that an Events stream of the desktop service makes).
  lib::ContextPtr ctx;
  lib::CancelFunc cancelFunc;
  std::optional<ConnectionIdentity> identity;
  // Set only in entries that an Events stream makes.
  std::shared_ptr<EventSendQueue> SendChan;

  // The identity values; "" (no map) when the entry has none.
  std::string DeviceID() const;
  std::string Hostname() const;
  std::string DeviceType() const;
  std::string AppName() const;
  std::string AppVersion() const;
  std::map<std::string, std::string> Metadata() const;

  // "connectionId", "remoteAddr", "startTime", "lastActivity",
  // "requestCount", "currentMethod", "userAgent".
  static const lib::RecordInfo& Describe();
};

using GRPCConnectionInfoPtr = std::shared_ptr<GRPCConnectionInfo>;

class GRPCConnections {
 public:
  mutable std::shared_mutex mu;
  std::map<std::string, GRPCConnectionInfoPtr, std::less<>> Connections;  // guarded by mu

  // The entry under `key`, or null (read lock inside).
  GRPCConnectionInfoPtr Get(std::string_view key) const;
  // The entry's last activity, nullopt when there is none (read lock inside).
  std::optional<lib::Time> LastActivity(std::string_view key) const;
  // Copies of every entry in key order, without their context and queue.
  std::vector<GRPCConnectionInfo> Snapshot() const;
  std::size_t Size() const;

  // Puts `entry` under its ConnectionID, cancelling and replacing whatever
  // stood there.
  void Replace(const GRPCConnectionInfoPtr& entry);
  // Removes and cancels the entry under `key` only while it is `entry`
  // itself; true when it did.
  bool RemoveIfSame(std::string_view key, const GRPCConnectionInfo* entry);
  // Cancels and removes every entry (server stop).
  void Clear();
};

// One pass of the periodic clean-up: removes (and cancels) every entry idle
// longer than `stale`, logging each at debug level in `grpcLog`. Gives the
// number removed.
int cleanupStaleGRPCConnections(GRPCConnections& conns, lib::Duration stale, const lib::Clock& clock,
                                logging::Logger* grpcLog);

}  // namespace kestova::server
