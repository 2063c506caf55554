// Wiring of the server core's own parts into the server program.
#pragma once

#include "server/core/lifecycle/components.h"

namespace kestova::server {

class HandlerRegistry;

// The first-run set-up, the certificate check at every start and the serve
// loop of the one port (listen, reload, graceful stop).
void WireCore(ServerComponents& components);

// The handlers of the health, information and configuration routes.
void CoreHandlers(HandlerRegistry& handlers, Server& srv);

}  // namespace kestova::server
