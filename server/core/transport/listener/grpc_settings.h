// The settings of the server's gRPC server, which has no listening port of
// its own: the listener hands it each connection.
//
//   grpc::ServerBuilder builder;
//   ApplyGRPCServerSettings(builder, ReadGRPCServerSettings(cfg));
//   builder.RegisterService(&desktop);          // no AddListeningPort
//   std::unique_ptr<grpc::Server> srv = builder.BuildAndStart();
//
// Clients may ping once per keepaliveMinTime or less often, also without an
// open call; more frequent pings end the connection with GOAWAY
// "too_many_pings". The server pings a connection after keepalivePingInterval
// of silence and drops it when no answer comes within keepalivePingTimeout.
// Connections have no idle or age limit.
#pragma once

#include <chrono>

#include "lib/time.h"

namespace grpc {
class ServerBuilder;
}

namespace kestova::server {

struct tConfig;

struct GRPCServerSettings {
  lib::Duration keepaliveMinTime = std::chrono::seconds(5);       // GetGRPCKeepaliveMinTime
  lib::Duration keepalivePingInterval = std::chrono::seconds(20); // GetGRPCKeepalivePingInterval
  lib::Duration keepalivePingTimeout = std::chrono::seconds(60);  // GetGRPCKeepalivePingTimeout
  // Both directions; a scan record with its pictures exceeds gRPC's 4 MiB
  // default. Also each stream's flow-control window, so that a message of
  // that size waits for no window update.
  int maxMessageBytes = 20 * 1024 * 1024;
};

GRPCServerSettings ReadGRPCServerSettings(const tConfig& cfg);

// Sets the keep-alive channel arguments, the message limits and the
// streams' flow-control window.
void ApplyGRPCServerSettings(grpc::ServerBuilder& builder, const GRPCServerSettings& settings);

}  // namespace kestova::server
