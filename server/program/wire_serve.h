// Wiring of the one port into the server program: the serve loop with the
// HTTP router and the gRPC server, its graceful shutdown and its reloads.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

// Fills the serve-loop slot.
void WireServe(Subsystems& subsystems);

}  // namespace kestova::server
