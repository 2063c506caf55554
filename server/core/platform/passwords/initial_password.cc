/*
 * Settles the administrator password hash at startup. FromProcess gathers what the process offers,
 * and EnsureInitialAdminPassword turns that into a hash only when the settings hold none. The new
 * hash is saved before anything is shown or logged, so a password that reaches the terminal
 * already has its hash on disk.
 */
#include "server/core/platform/passwords/initial_password.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/format.h"
#include "lib/fs.h"
#include "logging/logger.h"
#include "server/core/platform/passwords/passwords.h"

namespace kestova::server {

InitialPasswordSource InitialPasswordSource::FromProcess() {
  InitialPasswordSource src;
  // An empty variable counts as unset, so a password is generated instead of an empty one being
  // hashed.
  if (const char* v = std::getenv(std::string(kInitialPasswordEnvVar).c_str()); v != nullptr && *v != '\0') {
    src.from_env = v;
  }
  src.interactive = ::isatty(STDOUT_FILENO) == 1;
  src.show = [](std::string_view text) {
    [[maybe_unused]] lib::Status st = lib::WriteAll(STDOUT_FILENO, text, "/dev/stdout");
  };
  return src;
}

lib::Result<std::string> EnsureInitialAdminPassword(InstallationSettings& settings,
                                                    const InitialPasswordSource& source,
                                                    logging::Logger* logger) {
  // A missing, non-string or empty entry falls through to a new choice, which is why deleting the
  // key lets the password be chosen again.
  if (auto stored = settings.GetString(kInitialPasswordHashKey); stored && !stored->empty()) return *stored;

  std::string password;
  const bool generated = !source.from_env.has_value();
  if (generated) {
    auto random = RandomPassword(16);
    if (!random.ok()) return lib::Errorf("generating the initial administrator password: %w", random.error());
    password = std::move(*random);
  } else {
    password = *source.from_env;
  }
  // A password that HashPassword refuses, such as one of 73 bytes, ends here with the settings
  // still unchanged.
  auto hash = HashPassword(password);
  if (!hash.ok()) return lib::Errorf("hashing the initial administrator password: %w", hash.error());
  if (auto st = settings.SetString(kInitialPasswordHashKey, *hash); !st.ok()) return st.error();
  // SetString changes only the document in memory; without this save the next start would choose
  // another password.
  if (auto st = settings.Save(); !st.ok()) {
    return lib::Errorf("storing the initial administrator password: %w", st.error());
  }

  if (!generated) {
    if (logger != nullptr) {
      logger->Infof("Initial administrator password taken from %s", kInitialPasswordEnvVar);
    }
  } else if (source.interactive && source.show) {
    source.show(lib::Sprintf(
        "\nInitial administrator password (shown only now): %s\nLog in as \"admin\" and change it.\n\n",
        password));
  } else if (logger != nullptr) {
    logger->Warnf(
        "An initial administrator password was generated but is not shown outside a terminal; "
        "set %s before the first start to choose it (delete %s to choose again)",
        kInitialPasswordEnvVar, kInitialPasswordHashKey);
  }
  return *hash;
}

}  // namespace kestova::server
