// The initial administrator password of an installation.
//
// It is chosen once, at the first start: the value of the environment
// variable KESTOVA_INITIAL_ADMIN_PASSWORD when it is set (unattended
// installations and tests), else a random password of 16 letters and
// digits, shown once on the terminal when the server runs in one. Only its
// bcrypt hash is kept, as "initialAdminPasswordHash" in installation.json;
// the password itself is never logged or stored.
//
//   InitialPasswordSource src = InitialPasswordSource::FromProcess();
//   auto hash = server::EnsureInitialAdminPassword(settings, src, logger);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/core/platform/secrets/installation_settings.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr std::string_view kInitialPasswordEnvVar = "KESTOVA_INITIAL_ADMIN_PASSWORD";
inline constexpr std::string_view kInitialPasswordHashKey = "initialAdminPasswordHash";

struct InitialPasswordSource {
  std::optional<std::string> from_env;  // the environment variable, when set
  bool interactive = false;             // standard output is a terminal
  // Shows a generated password to the person at the terminal.
  std::function<void(std::string_view)> show;

  // The running process: its environment, whether standard output is a
  // terminal, and the terminal itself.
  static InitialPasswordSource FromProcess();
};

// The stored hash, or a new initial password's hash (stored before it is
// returned).
lib::Result<std::string> EnsureInitialAdminPassword(InstallationSettings& settings,
                                                    const InitialPasswordSource& source,
                                                    logging::Logger* logger);

}  // namespace kestova::server
