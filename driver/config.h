// The workstation's data folder, "config.json" and the device id, as the
// driver handles them.
//
//   if (auto st = initDataDir(d); !st.ok()) ...       // d.dataDir
//   if (auto st = Load(d); !st.ok()) ...             // writes the defaults when missing
//   clientconfig::tConfig cfg = d.config.Get();
//   std::string id = loadMachineGUID(d);              // id.txt, else the machine GUID, else ""
#pragma once

#include <string>

#include "driver/driver.h"
#include "lib/error.h"

namespace kestova::driver {

// Resolves the folder by d.folder and creates it: for root the shared
// folder with the public profile (0755; logs/, crash/ and perflog/ 0777),
// else the user's own (0755, nothing shared). Errors: "failed to get current
// user: %w", "failed to create data directory: %w".
lib::Status initDataDir(Driver& d);

std::string configPath(const Driver& d);

// Reads "config.json" into d.config (defaults for missing keys, white space
// around the address removed); a missing file is written with the defaults.
// Error: "failed to decode config: %w" (d.config then holds the defaults and
// what was read before the fault).
lib::Status Load(Driver& d);

// Writes `cfg` in the driver's form, mode 0644, replacing the file in one
// step; marks the write as the driver's own for the watcher.
lib::Status Save(Driver& d, const clientconfig::tConfig& cfg);

// The device id: "id.txt" by the workstation rule, else d.machineGUID(),
// else "" (the link then uses the upper-cased host name).
std::string loadMachineGUID(const Driver& d);

}  // namespace kestova::driver
