// Wiring of the device link into the server program: the connection table,
// device registration and pairing, the gRPC server with its call chain and
// the two services.
#pragma once

#include "server/core/lifecycle/components.h"

namespace kestova::server {

void WireDeviceLink(ServerComponents& components);

}  // namespace kestova::server
