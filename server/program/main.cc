// Kestova-Server: the entry of the server program. The subsystems of this
// build fill their hooks in `components` before the server runs.
#include "server/core/program/components.h"
#include "server/core/program/entry.h"
#include "server/program/wire_http.h"
#include "server/program/wire_sessions.h"

#ifndef KESTOVA_SERVER_VERSION
#define KESTOVA_SERVER_VERSION ""
#endif

int main(int argc, char** argv) {
  kestova::server::ServerComponents components;
  kestova::server::WireHTTP(components);
  kestova::server::WireSessions(components);
  return kestova::server::RunMain(argc, argv, std::move(components), {.Version = KESTOVA_SERVER_VERSION});
}
