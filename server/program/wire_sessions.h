// Wiring of the administrator sessions, the support login and the
// WebSocket hub into the server program.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

class HandlerRegistry;
struct RouterOptions;

// Fills the sessions slot (the session store and its clean-up), the
// support-login slot (the support secret and the support login clean-up)
// and the hub slot.
void WireSessions(Subsystems& subsystems);

// For the router: the login, logout, support-login-id and "/ws" handlers,
// and the login checks in place of the router's "nobody is logged in".
void SessionHandlers(HandlerRegistry& handlers, Server& srv);
void SessionRouterOptions(RouterOptions& opts, Server& srv);

}  // namespace kestova::server
