// Wiring of the one port into the server program: the serve loop with the
// HTTP router and the gRPC server, its graceful shutdown and its reloads.
#pragma once

#include "server/core/lifecycle/components.h"

namespace kestova::server {

void WireServe(ServerComponents& components);

}  // namespace kestova::server
