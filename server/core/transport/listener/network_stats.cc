/*
 * Counts requests by protocol and copies the counters out, all under one shared mutex: writers
 * hold it exclusively, while snapshot readers may overlap.
 */
#include "server/core/transport/listener/network_stats.h"

#include <mutex>

namespace kestova::server {

NetworkStatsSnapshot NetworkStats::GetSnapshot() const {
  std::shared_lock lock(mu);
  NetworkStatsSnapshot s;
  s.TotalRequests = TotalRequests;
  s.TotalGRPCRequests = TotalGRPCRequests;
  s.TotalHTTPRequests = TotalHTTPRequests;
  s.TotalBytesReceived = TotalBytesReceived;
  s.TotalBytesSent = TotalBytesSent;
  s.ActiveConnections = ActiveConnections;
  s.ListenerStartTime = ListenerStartTime;
  s.ActiveListeners = ActiveListeners;
  return s;
}

// Both counters move under one lock, so a snapshot can't catch the total without its gRPC part.
void NetworkStats::AddGRPCRequest() {
  std::unique_lock lock(mu);
  ++TotalRequests;
  ++TotalGRPCRequests;
}

void NetworkStats::AddHTTPRequest() {
  std::unique_lock lock(mu);
  ++TotalRequests;
  ++TotalHTTPRequests;
}

}  // namespace kestova::server
