// The server as a system service: its definition for the service layer of
// modules/servicectl (systemd on this platform). `install` writes the unit
// "KestovaServer.service", which systemd restarts 5 s after a failure; the
// other actions drive systemctl.
//
//   auto def = server::NewServiceDefinition();          // the running executable
//   if (!def.ok()) ... "Failed to create Windows service: %v"
//   lib::Status st = server::ServiceControl(*def, "install", server::ServiceEnvironment::FromProcess());
//   // "Failed to install KestovaServer: ..." or "Unknown action pause"
#pragma once

#include <string_view>

#include "lib/error.h"
#include "servicectl/systemd.h"

namespace kestova::server {

inline constexpr std::string_view kServiceName = "KestovaServer";
inline constexpr std::string_view kServiceDisplayName = "Pellion Kestova Server";
inline constexpr std::string_view kServiceDescription = "Kestova Server - central device and service management";
using servicectl::kUnitDirEnvVar;

// The server's service record: restarted on failure after 5 s, after the
// network is up, with room for one descriptor per client connection (two
// for a TLS connection to gRPC).
struct ServiceDefinition : servicectl::ServiceDefinition {
  ServiceDefinition() {
    Name = kServiceName;
    DisplayName = kServiceDisplayName;
    Description = kServiceDescription;
    AfterNetwork = true;
    Restart = servicectl::RestartPolicy{.Restart = "on-failure", .RestartSec = 5, .StartLimitIntervalSec = 10};
    LimitNOFILE = 65536;
  }
};

using servicectl::ServiceControl;
using servicectl::ServiceEnvironment;
using servicectl::SystemdUnitText;

// The definition for the running executable (/proc/self/exe).
lib::Result<ServiceDefinition> NewServiceDefinition();

}  // namespace kestova::server
