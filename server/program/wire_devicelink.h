// Wiring of the device link into the server program: the connection table,
// device registration and pairing, the gRPC server with its call chain and
// the two services.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

// Fills the gRPC, device-link and transactions slots.
void WireDeviceLink(Subsystems& subsystems);

}  // namespace kestova::server
