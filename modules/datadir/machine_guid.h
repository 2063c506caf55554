// The machine's identity as this system shows it to the network.
//
//   std::string id = datadir::GetMachineGUID();   // "3f2a...-4...-...", or ""
//
// The raw systemd machine id must not leave the machine, so the identity is
// derived from it: HMAC-SHA256 keyed by the machine id over a fixed
// application id, its first 16 bytes formatted as a lower-case version-4
// UUID. Every program of the system (server, driver, desktop) gets the same
// text on one machine. Missing or malformed id files give empty text; nothing
// is logged and nothing fails.
#pragma once

#include <string>
#include <vector>

namespace kestova::datadir {

// The files read in order; the first one holding a valid machine id wins.
const std::vector<std::string>& DefaultMachineIdFiles();

// GetMachineGUID over the default files.
std::string GetMachineGUID();

// The identity derived from the first of `files` whose content, trimmed, is
// 32 hexadecimal digits; empty text when none is.
std::string GetMachineGUIDFrom(const std::vector<std::string>& files);

}  // namespace kestova::datadir
