// The secret cipher: seals the secrets kept inside stored records (PEM
// certificates and private keys, external CA credentials) and opens them.
//
//   server::SetInstallationKeyMaterial(settings.key_material());   // once, at start
//   auto sealed = server::encryptSecret(pem);        // Base64(nonce | ciphertext | tag)
//   auto pem2 = server::decryptSecret(*sealed);
//   std::string stored = server::encodeSecret(pem, logger);   // "" on failure, logged
//
// AES-256-GCM with a fresh 12-byte nonce per seal, a 16-byte tag and no
// additional data, under the SHA-256 digest of the installation key material
// (see InstallationSettings). A sealed text is standard Base64 with padding
// and no line breaks; a plaintext of n bytes gives 28 + n bytes before
// encoding. Empty text stands for an absent secret in both directions.
// The functions keep no state beyond the process's key material and may run
// concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr std::size_t kSecretNonceSize = 12;
inline constexpr std::size_t kSecretTagSize = 16;

using EncryptionKey = std::array<std::uint8_t, 32>;

// Installs the installation key material for this process. Called once at
// start-up, before anything is sealed or opened; a later call replaces it.
void SetInstallationKeyMaterial(std::string_view material);
// Wipes the key material from memory (at shutdown); sealing and opening
// fail afterwards until material is installed again.
void ClearInstallationKeyMaterial();
// Whether key material has been installed.
bool HasInstallationKeyMaterial();

// The SHA-256 digest of the installation key material. The material must
// have been installed: without it the process ends (a start-up ordering
// fault), because sealing under a guessable key is never an option.
EncryptionKey deriveEncryptionKey();

// Seals `plaintext`; an empty plaintext gives "". Errors: "failed to create
// cipher: %w", "failed to create GCM: %w", "failed to generate nonce: %w".
lib::Result<std::string> encryptSecret(std::string_view plaintext);

// Opens a sealed text. White space around and inside it is ignored (wrapped
// or indented values open); an empty text gives "". Errors: "failed to
// decode base64: %w", "ciphertext too short", "failed to decrypt: %w" and
// the cipher set-up errors above.
lib::Result<std::string> decryptSecret(std::string_view sealed);

// Seals for storage: never fails. An empty plaintext, or a failure (logged
// as "Failed to encrypt secret: %v" when `logger` is set), gives "".
std::string encodeSecret(std::string_view plaintext, logging::Logger* logger);

}  // namespace kestova::server
