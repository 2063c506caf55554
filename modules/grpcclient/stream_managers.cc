/*
 * Maps a gRPC connectivity state to its upper-case name; a value outside the enumerated states
 * leaves the switch and yields "UNKNOWN".
 */
#include "grpcclient/stream_managers.h"

namespace kestova::grpcclient {

const char* ConnectivityStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace kestova::grpcclient
