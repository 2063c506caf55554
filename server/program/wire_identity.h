// Wiring of the identity-service clients (MojeID, mObywatel) into the
// server program.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

class HandlerRegistry;
class Server;

// Fills the identity slot: the start sets the clients' package logger.
void WireIdentity(Subsystems& subsystems);

// For the router: points the clients at the installation's endpoints
// (their connection-test routes join this set).
void IdentityHandlers(HandlerRegistry& handlers, Server& srv);

}  // namespace kestova::server
