/*
 * Keeps the table of live gRPC clients in step with the contexts of its entries. Lookups share the
 * lock and hand out the shared entry or copied values, while replacing, removing, clearing and the
 * stale pass hold it exclusively. Each of these cancels an entry before the table lets go of it,
 * so work bound to its context learns that it has ended. An entry that a caller still holds
 * outlives its removal, but already cancelled.
 */
#include "server/core/transport/grpc/connections.h"

#include <mutex>

#include "lib/record_builder.h"
#include "logging/logger.h"

namespace kestova::server {

std::string GRPCConnectionInfo::DeviceID() const { return identity ? identity->DeviceID : std::string(); }
std::string GRPCConnectionInfo::Hostname() const { return identity ? identity->Hostname : std::string(); }
std::string GRPCConnectionInfo::DeviceType() const { return identity ? identity->DeviceType : std::string(); }
std::string GRPCConnectionInfo::AppName() const { return identity ? identity->AppName : std::string(); }
std::string GRPCConnectionInfo::AppVersion() const { return identity ? identity->AppVersion : std::string(); }
std::map<std::string, std::string> GRPCConnectionInfo::Metadata() const {
  return identity ? identity->Metadata : std::map<std::string, std::string>{};
}

const lib::RecordInfo& GRPCConnectionInfo::Describe() {
  using Self = GRPCConnectionInfo;
  // Built once, on the first call; the initialisation of a local static is thread-safe. The fields
  // appear in the JSON in this order.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("GRPCConnectionInfo")
                                          .KESTOVA_FIELD(ConnectionID, "connectionId", kAlways)
                                          .KESTOVA_FIELD(RemoteAddr, "remoteAddr", kAlways)
                                          .KESTOVA_FIELD(StartTime, "startTime", kAlways)
                                          .KESTOVA_FIELD(LastActivity, "lastActivity", kAlways)
                                          .KESTOVA_FIELD(RequestCount, "requestCount", kAlways)
                                          .KESTOVA_FIELD(CurrentMethod, "currentMethod", kAlways)
                                          .KESTOVA_FIELD(UserAgent, "userAgent", kAlways)
                                          .Build();
  return info;
}

namespace {

void Cancel(const GRPCConnectionInfo& entry) {
  if (entry.cancelFunc) entry.cancelFunc();
}

}  // namespace

GRPCConnectionInfoPtr GRPCConnections::Get(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = Connections.find(key);
  return it == Connections.end() ? nullptr : it->second;
}

std::optional<lib::Time> GRPCConnections::LastActivity(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = Connections.find(key);
  if (it == Connections.end()) return std::nullopt;
  return it->second->LastActivity;
}

std::vector<GRPCConnectionInfo> GRPCConnections::Snapshot() const {
  std::shared_lock lock(mu);
  std::vector<GRPCConnectionInfo> rows;
  rows.reserve(Connections.size());
  for (const auto& [key, entry] : Connections) {
    // Copied under the lock, then stripped, so a listing can neither cancel a live entry nor keep
    // its send queue alive. The identity stays in the row.
    GRPCConnectionInfo row = *entry;
    row.ctx.reset();
    row.cancelFunc = nullptr;
    row.SendChan.reset();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t GRPCConnections::Size() const {
  std::shared_lock lock(mu);
  return Connections.size();
}

void GRPCConnections::Replace(const GRPCConnectionInfoPtr& entry) {
  std::unique_lock lock(mu);
  // When the key is taken, try_emplace changes nothing and yields the old entry, which is then
  // cancelled unless it is the very one being put in again. `entry` must not be null.
  auto [it, inserted] = Connections.try_emplace(entry->ConnectionID, entry);
  if (!inserted) {
    if (it->second != entry) Cancel(*it->second);
    it->second = entry;
  }
}

bool GRPCConnections::RemoveIfSame(std::string_view key, const GRPCConnectionInfo* entry) {
  std::unique_lock lock(mu);
  auto it = Connections.find(key);
  // Compares addresses only and never reads through `entry`. If the key was given a new entry
  // meanwhile, the holder of the old one gets false and the new one stays.
  if (it == Connections.end() || it->second.get() != entry) return false;
  Cancel(*it->second);
  Connections.erase(it);
  return true;
}

void GRPCConnections::Clear() {
  std::unique_lock lock(mu);
  for (auto& [key, entry] : Connections) Cancel(*entry);
  Connections.clear();
}

int cleanupStaleGRPCConnections(GRPCConnections& conns, lib::Duration stale, const lib::Clock& clock,
                                logging::Logger* grpcLog) {
  std::unique_lock lock(conns.mu);
  const lib::Time now = clock.Now();
  int removed = 0;
  for (auto it = conns.Connections.begin(); it != conns.Connections.end();) {
    const lib::Duration idle = now.Sub(it->second->LastActivity);
    // Strictly longer: with `stale` at 60 s, an entry idle for exactly 60 s stays and one idle for
    // 61 s goes.
    if (idle > stale) {
      Cancel(*it->second);
      if (grpcLog) grpcLog->Debugf("Cleaned up inactive GRPC connection: %s (inactive for %v)", it->first, idle);
      it = conns.Connections.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace kestova::server
