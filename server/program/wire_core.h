// Wiring of the server core's own parts into the server program.
#pragma once

#include <memory>

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

class HandlerRegistry;
class CertificateStore;

// Fills the first-run slot: the first-run set-up and the certificate check
// at every start.
void WireCore(Subsystems& subsystems);

// The certificate store over the Server's system database.
std::shared_ptr<CertificateStore> NewCertificateStore(Server& srv);

// The handlers of the health, information and configuration routes.
void CoreHandlers(HandlerRegistry& handlers, Server& srv);

}  // namespace kestova::server
