// A loopback port for a test's server, or for a client that must find no
// server there.
//
//   const int port = testutil::FreePort();   // 0 when none could be had
//
// The port comes from below the kernel's ephemeral range, so no outgoing
// connection and no bind to port 0 (of this test or of any other process)
// takes it between the pick and the server's bind; within one process the
// same port is never handed out twice. A fixture that still finds it taken
// (another test process picked the same one at the same moment) picks again.
#pragma once

namespace kestova::testutil {

// A port that nothing holds right now over TCP (IPv4 and IPv6) or UDP.
int FreePort();

// Whether nothing holds `port` right now: no socket bound to it, TCP over
// IPv4 or IPv6 or UDP, and no connection on it lingering in TIME_WAIT.
bool PortFree(int port);

}  // namespace kestova::testutil
