// The driver's side of the server link seam: what the run task and a
// reconnect do around it.
//
//   if (auto st = grpcInit(d); st.ok()) linkEstablished(d);
//   ...
//   grpcDisconnect(d);
#pragma once

#include "driver/driver.h"
#include "lib/error.h"

namespace kestova::driver {

// Sets the link up with the current "serverUrl", "validateCert" and device
// id (resolved anew each time).
lib::Status grpcInit(Driver& d);
void grpcDisconnect(Driver& d);
// After a successful grpcInit: the device-change hook reports every change
// to the server, the current peripheral list is sent once, and the first
// set-up of the run checks for stored crash reports.
void linkEstablished(Driver& d);

}  // namespace kestova::driver
