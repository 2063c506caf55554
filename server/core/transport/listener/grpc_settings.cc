#include "server/core/transport/listener/grpc_settings.h"

#include <grpc/grpc.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <climits>

#include "server/core/platform/config/config.h"

namespace kestova::server {
namespace {

int Milliseconds(lib::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT_MAX));
}

}  // namespace

GRPCServerSettings ReadGRPCServerSettings(const tConfig& cfg) {
  GRPCServerSettings s;
  s.keepaliveMinTime = cfg.GetGRPCKeepaliveMinTime();
  s.keepalivePingInterval = cfg.GetGRPCKeepalivePingInterval();
  s.keepalivePingTimeout = cfg.GetGRPCKeepalivePingTimeout();
  return s;
}

void ApplyGRPCServerSettings(grpc::ServerBuilder& builder, const GRPCServerSettings& settings) {
  // Enforcement of the clients' pings.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             Milliseconds(settings.keepaliveMinTime));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // The server's own pings; MAX_PINGS_WITHOUT_DATA=0 lets it keep pinging an
  // idle connection (the workstations hold theirs open all day).
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Milliseconds(settings.keepalivePingInterval));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Milliseconds(settings.keepalivePingTimeout));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A stream may take a whole message of the largest size without waiting
  // for a window update, each of which is a round trip through the relay.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, settings.maxMessageBytes);
  builder.SetMaxReceiveMessageSize(settings.maxMessageBytes);
  builder.SetMaxSendMessageSize(settings.maxMessageBytes);
}

}  // namespace kestova::server
