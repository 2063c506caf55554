// Connection, byte and request counts of the server's one port, shared by
// the listener (connections and bytes), the gRPC statistics interceptor and
// the router's statistics middleware (requests), and read by the diagnostics.
//
//   NetworkStats stats;                         // one per process, in the Server record
//   stats.AddGRPCRequest();                     // write lock inside
//   NetworkStatsSnapshot s = stats.GetSnapshot();
//   if (s.ActiveConnections > 0) ...
//
// Counts only grow, except ActiveConnections; nothing resets them while the
// process runs.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/time.h"

namespace kestova::server {

// A copy of every field of NetworkStats (the listener list copied).
struct NetworkStatsSnapshot {
  std::int64_t TotalRequests = 0;
  std::int64_t TotalGRPCRequests = 0;
  std::int64_t TotalHTTPRequests = 0;
  std::int64_t TotalBytesReceived = 0;
  std::int64_t TotalBytesSent = 0;
  std::int64_t ActiveConnections = 0;
  lib::Time ListenerStartTime;
  std::vector<std::string> ActiveListeners;
};

struct NetworkStats {
  mutable std::shared_mutex mu;  // guards every field below

  // HTTP requests through the router plus unary gRPC calls.
  std::int64_t TotalRequests = 0;
  // Unary gRPC calls; streams are not counted.
  std::int64_t TotalGRPCRequests = 0;
  // Requests that reach the HTTP router.
  std::int64_t TotalHTTPRequests = 0;
  // Bytes as they cross the accepted TCP sockets, TLS records included.
  std::int64_t TotalBytesReceived = 0;
  std::int64_t TotalBytesSent = 0;
  // Connections accepted whose socket has not closed yet.
  std::int64_t ActiveConnections = 0;
  lib::Time ListenerStartTime;
  // "<bound address> (<network>)" per listener of the current cycle.
  std::vector<std::string> ActiveListeners;

  NetworkStatsSnapshot GetSnapshot() const;

  // One unary gRPC call (TotalRequests and TotalGRPCRequests).
  void AddGRPCRequest();
  // One request through the HTTP router (TotalRequests and TotalHTTPRequests).
  void AddHTTPRequest();
};

}  // namespace kestova::server
