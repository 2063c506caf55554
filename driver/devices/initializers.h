// The initialisation of each device type: which class the manager makes
// for a recognised device and the lines it logs on the way.
//
//   devices::Initializers inits = devices::DefaultInitializers();
//   auto dev = inits.at("eink").Open({.Key = "/dev/ttyACM0", .Entry = entry});
#pragma once

#include "driver/devices/manager.h"

namespace kestova::driver::devices {

// The table of the device classes built into this driver. A device whose
// opening fails is recognised and reported "CONNECTED", never "READY".
Initializers DefaultInitializers();

}  // namespace kestova::driver::devices
