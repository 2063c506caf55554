// Wiring of the administrator HTTP API into the server program.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

// Fills the HTTP slot: the router with the whole route table and the
// handlers built so far, the login rate limiter's clean-up and the end of
// the address progress streams.
void WireHTTP(Subsystems& subsystems);

}  // namespace kestova::server
