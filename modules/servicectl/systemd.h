// A program as a system service. On this platform the service manager is
// systemd: `install` writes the unit "<Name>.service", the other actions
// drive systemctl. systemctl runs from PATH with a fixed argument vector,
// never through a shell. Each program fills its own definition:
//
//   servicectl::ServiceDefinition def;
//   def.Name = "KestovaDriver";
//   def.Description = "...";
//   if (auto exe = servicectl::RunningExecutable(); exe.ok()) def.Executable = *exe;
//   lib::Status st = servicectl::ServiceControl(def, "install", servicectl::ServiceEnvironment::FromProcess());
//   // "Failed to install KestovaDriver: ..." or "Unknown action pause"
//
// Stop requests: a program in the foreground and a program that systemd
// started both stop on SIGINT or SIGTERM.
//
//   sigset_t stop = servicectl::BlockStopSignals();   // first thing in main, before any thread
//   ... start ...
//   servicectl::WaitForStopSignal(stop);
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::servicectl {

// Overrides the folder of the unit file (tests).
inline constexpr std::string_view kUnitDirEnvVar = "KESTOVA_SYSTEMD_UNIT_DIR";

// How systemd restarts the service after it ended.
struct RestartPolicy {
  std::string Restart;   // "on-failure"
  int RestartSec = 5;
  // The failure count starts again after this many seconds, so that a
  // restart always follows; 0 leaves systemd's default.
  int StartLimitIntervalSec = 0;
};

struct ServiceDefinition {
  std::string Name;                    // the unit is <Name>.service
  std::string DisplayName;             // the unit's first comment line
  std::string Description;
  std::string Executable;              // absolute path of the program
  std::vector<std::string> Arguments;  // none: the plain run
  std::string User;                    // User=, left out when empty
  bool AfterNetwork = false;           // After= and Wants=network-online.target
  std::optional<RestartPolicy> Restart;  // none: no Restart= line, systemd never restarts it
  int LimitNOFILE = 0;                 // 0: left out
};

// The real path of the running executable (/proc/self/exe).
lib::Result<std::string> RunningExecutable();

struct ServiceEnvironment {
  std::string UnitDir = "/etc/systemd/system";
  std::string Systemctl = "systemctl";  // looked up on PATH

  // $KESTOVA_SYSTEMD_UNIT_DIR when set and not empty.
  static ServiceEnvironment FromProcess();
};

// The unit file's text. Fails for an executable path or argument that a
// unit file cannot carry (control characters).
lib::Result<std::string> SystemdUnitText(const ServiceDefinition& def);

// Carries out install, uninstall, start, stop or restart. Any other word
// fails with "Unknown action %s"; a failed action with "Failed to %s %s: %v"
// (action, service name, cause).
lib::Status ServiceControl(const ServiceDefinition& def, std::string_view action, const ServiceEnvironment& env);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and returns that set for WaitForStopSignal. A thread that
// already ran (a library's, started before main) blocks them too once one
// reaches it, and passes that one on to the waiting thread.
sigset_t BlockStopSignals();
// Waits until one of `stop_signals` arrives; returns its number.
int WaitForStopSignal(const sigset_t& stop_signals);

}  // namespace kestova::servicectl
