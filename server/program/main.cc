// Kestova-Server: the entry of the server program. The subsystems of this
// build put their components in `subsystems` before the server runs.
#include "server/core/lifecycle/entry.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/program/wire_addresses.h"
#include "server/program/wire_certificates.h"
#include "server/program/wire_checks.h"
#include "server/program/wire_core.h"
#include "server/program/wire_devicelink.h"
#include "server/program/wire_http.h"
#include "server/program/wire_identity.h"
#include "server/program/wire_operations.h"
#include "server/program/wire_serve.h"
#include "server/program/wire_sessions.h"
#include "sslutil/sslutil.h"

#ifndef KESTOVA_SERVER_VERSION
#define KESTOVA_SERVER_VERSION ""
#endif

int main(int argc, char** argv) {
  kestova::sslutil::InitWithoutExitCleanup();
  kestova::server::Subsystems subsystems;
  kestova::server::WireDeviceLink(subsystems);
  kestova::server::WireSessions(subsystems);
  kestova::server::WireOperations(subsystems);
  kestova::server::WireCore(subsystems);
  kestova::server::WireCertificates(subsystems);
  kestova::server::WireChecks(subsystems);
  kestova::server::WireAddresses(subsystems);
  kestova::server::WireIdentity(subsystems);
  kestova::server::WireHTTP(subsystems);
  kestova::server::WireServe(subsystems);
  return kestova::server::RunMain(argc, argv, std::move(subsystems), {.Version = KESTOVA_SERVER_VERSION});
}
