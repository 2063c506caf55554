// Wiring of the certificate routes and the CRL tasks into the server program.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

class HandlerRegistry;

// Fills the certificates slot: the bodies of "crl-regeneration" and
// "crl-cleanup", and the "certificate-renewal" task with its service.
void WireCertificates(Subsystems& subsystems);

// The handlers of the local CA, revocation, CRL download, certificate
// settings, certificate list and record routes, self-signed certificates,
// signing requests and the two certificate imports.
void CertificateHandlers(HandlerRegistry& handlers, Server& srv);

}  // namespace kestova::server
