// The support secret: an installation setting that support staff share with
// the server, so that they can compute the password of a support login id.
//
// Provisioned through the environment variable KESTOVA_SUPPORT_SECRET (64
// hexadecimal digits; under systemd from an EnvironmentFile of mode 0600,
// never an Environment= line, which every local user can read). The value is
// used as it is and never written anywhere. Without it the installation keeps
// 32 random bytes of its own in installation.json ("supportSecret"), made
// once; nobody knows them, so support login stays unavailable until a secret
// is provisioned, and the start says so.
//
//   auto secret = server::ProvisionSupportSecret(settings, server::SupportSecretFromEnvironment(), log);
//   if (!secret.ok()) ... a start-up error
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/core/admin/supportlogin/supportlogin.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class InstallationSettings;

inline constexpr std::string_view kSupportSecretEnvVar = "KESTOVA_SUPPORT_SECRET";
inline constexpr std::string_view kSupportSecretKey = "supportSecret";

struct ProvisionedSupportSecret {
  SupportSecret value{};
  bool fromEnvironment = false;  // provisioned by the support staff
};

// The environment variable's value, when it is set (even to "").
std::optional<std::string> SupportSecretFromEnvironment();

// The environment's secret when `env_value` is set (anything but exactly 64
// hexadecimal digits is an error), else the installation's own, created and
// saved on first use. Errors never show the value.
lib::Result<ProvisionedSupportSecret> ProvisionSupportSecret(InstallationSettings& settings,
                                                             const std::optional<std::string>& env_value,
                                                             logging::Logger* log);

// 64 hexadecimal digits of either case as 32 bytes.
std::optional<SupportSecret> ParseSupportSecret(std::string_view hex);

}  // namespace kestova::server
