// Kestova-Server: the entry of the server program. The subsystems of this
// build put their components in `subsystems` before the server runs.
#include <malloc.h>

#include <cstdlib>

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

// The server runs some 160 threads (I/O, gRPC, workers). glibc gives a
// thread that finds its arena locked an arena of its own, up to eight per
// core, and each arena keeps for itself what its threads freed: the buffers
// of TLS handshakes and request reads, taken and given back by thousands of
// connections, stayed resident once per arena. With 10,000 idle TLS
// connections and 1,000 Events streams that was about 60 MiB of the
// server's 360 MiB, against 2 MiB with four arenas; the threads' own caches
// take the small allocations, so the lock is seldom waited for.
constexpr int kMallocArenas = 4;

int main(int argc, char** argv) {
  // Before any thread starts; a count set in the environment stays.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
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
