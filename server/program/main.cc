// Kestova-Server: the entry of the server program. The subsystems of this
// build fill their hooks in `components` before the server runs.
#include "server/core/lifecycle/components.h"
#include "server/core/lifecycle/entry.h"
#include "server/program/wire_core.h"
#include "server/program/wire_devicelink.h"
#include "server/program/wire_http.h"
#include "server/program/wire_serve.h"
#include "server/program/wire_sessions.h"

#ifndef KESTOVA_SERVER_VERSION
#define KESTOVA_SERVER_VERSION ""
#endif

int main(int argc, char** argv) {
  kestova::server::ServerComponents components;
  kestova::server::WireCore(components);
  kestova::server::WireDeviceLink(components);
  kestova::server::WireHTTP(components);
  kestova::server::WireServe(components);
  kestova::server::WireSessions(components);
  return kestova::server::RunMain(argc, argv, std::move(components), {.Version = KESTOVA_SERVER_VERSION});
}
