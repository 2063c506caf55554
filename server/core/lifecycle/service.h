// The server as a system service. On this platform the service manager is
// systemd: `install` writes the unit "KestovaServer.service", the other
// actions drive systemctl. systemctl runs from PATH with a fixed argument
// vector, never through a shell.
//
//   auto def = server::NewServiceDefinition();          // the running executable
//   if (!def.ok()) ... "Failed to create Windows service: %v"
//   lib::Status st = server::ServiceControl(*def, "install", server::ServiceEnvironment::FromProcess());
//   // "Failed to install KestovaServer: ..." or "Unknown action pause"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::server {

inline constexpr std::string_view kServiceName = "KestovaServer";
inline constexpr std::string_view kServiceDisplayName = "Pellion Kestova Server";
inline constexpr std::string_view kServiceDescription = "Kestova Server - central device and service management";
// Overrides the folder of the unit file (tests).
inline constexpr std::string_view kUnitDirEnvVar = "KESTOVA_SYSTEMD_UNIT_DIR";

struct ServiceDefinition {
  std::string Name{kServiceName};
  std::string DisplayName{kServiceDisplayName};
  std::string Description{kServiceDescription};
  std::string Executable;              // absolute path of the program
  std::vector<std::string> Arguments;  // none: the plain run
};

// The definition for the running executable (/proc/self/exe).
lib::Result<ServiceDefinition> NewServiceDefinition();

struct ServiceEnvironment {
  std::string UnitDir = "/etc/systemd/system";
  std::string Systemctl = "systemctl";  // looked up on PATH

  // $KESTOVA_SYSTEMD_UNIT_DIR when set and not empty.
  static ServiceEnvironment FromProcess();
};

// The unit file's text. Fails for an executable path that a unit file cannot
// carry (control characters).
lib::Result<std::string> SystemdUnitText(const ServiceDefinition& def);

// Carries out install, uninstall, start, stop or restart. Any other word
// fails with "Unknown action %s"; a failed action with "Failed to %s %s: %v"
// (action, service name, cause).
lib::Status ServiceControl(const ServiceDefinition& def, std::string_view action, const ServiceEnvironment& env);

}  // namespace kestova::server
