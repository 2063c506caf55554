// Wiring of the document checks into the server program: the Czech
// invalid-document lists and the manual stoplists with their imports. The
// sanctions checker and the online checks are not part of this build yet
// and say so at start.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

// Fills the checks slot.
void WireChecks(Subsystems& subsystems);

}  // namespace kestova::server
