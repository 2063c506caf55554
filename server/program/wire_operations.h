// Wiring of the operations subsystem into the server program: the task
// scheduler that runs the maintenance tasks.
#pragma once

#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

// Fills the scheduler slot.
void WireOperations(Subsystems& subsystems);

}  // namespace kestova::server
