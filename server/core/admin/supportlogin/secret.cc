/*
 * Settles the 32-byte support secret: the environment's value comes first, then the one kept in
 * the installation settings, and only when both are absent is a random one made and saved. Text
 * from either source passes the same strict parser, and a malformed value ends in an error instead
 * of falling through to the next source.
 */
#include "server/core/admin/supportlogin/secret.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "logging/logger.h"
#include "server/core/platform/secrets/installation_settings.h"

namespace kestova::server {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const SupportSecret& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (std::uint8_t b : s) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

std::optional<SupportSecret> ParseSupportSecret(std::string_view hex) {
  // Checked first so that hex[2 * i + 1] stays in range; each pair gives one byte, so "a7" becomes
  // 10 << 4 | 7 = 167.
  if (hex.size() != kSupportSecretSize * 2) return std::nullopt;
  SupportSecret out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> SupportSecretFromEnvironment() {
  const char* v = std::getenv(std::string(kSupportSecretEnvVar).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

lib::Result<ProvisionedSupportSecret> ProvisionSupportSecret(InstallationSettings& settings,
                                                             const std::optional<std::string>& env_value,
                                                             logging::Logger* log) {
  ProvisionedSupportSecret out;
  if (env_value) {
    auto parsed = ParseSupportSecret(*env_value);
    if (!parsed) {
      return lib::Errorf("%s must be exactly %d hexadecimal digits", kSupportSecretEnvVar, kSupportSecretSize * 2);
    }
    out.value = *parsed;
    out.fromEnvironment = true;
    return out;
  }
  if (auto stored = settings.GetString(kSupportSecretKey)) {
    auto parsed = ParseSupportSecret(*stored);
    // Wiped before the check below, so that a stored value that fails to parse is cleared as well.
    OPENSSL_cleanse(stored->data(), stored->size());
    if (!parsed) return lib::Errorf("installation setting %s is not %d hexadecimal digits", kSupportSecretKey,
                                    kSupportSecretSize * 2);
    out.value = *parsed;
  } else {
    if (lib::Status st = SystemRandom()(out.value.data(), out.value.size()); !st.ok()) {
      return lib::Errorf("failed to create support secret: %w", st.error());
    }
    std::string hex = ToHex(out.value);
    lib::Status st = settings.SetString(kSupportSecretKey, hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    // Skipped when SetString has failed; either failure is an error, so the caller never gets a
    // new secret that was not saved.
    if (st.ok()) st = settings.Save();
    if (!st.ok()) return lib::Errorf("failed to store support secret: %w", st.error());
  }
  // The environment's branch has returned by now, so this warns on every start without the
  // variable, also when a stored secret was found.
  if (log != nullptr) {
    log->Warnf("Support login is unavailable until a support secret is provisioned (%s)", kSupportSecretEnvVar);
  }
  return out;
}

}  // namespace kestova::server
