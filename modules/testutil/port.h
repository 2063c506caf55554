// A loopback port for a test's server, or for a client that must find no
// server there.
//
//   const int port = testutil::FreePort();   // 0 when none could be had
#pragma once

namespace kestova::testutil {

// A loopback port that nothing listens on right now.
int FreePort();

}  // namespace kestova::testutil
