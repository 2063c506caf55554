#include "server/core/platform/secrets/secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

std::mutex g_material_mu;
std::string g_material;        // guarded by g_material_mu
bool g_has_material = false;   // guarded by g_material_mu

const lib::Error kNoKeyMaterial("installation key material not loaded");

std::optional<EncryptionKey> TryDeriveKey() {
  std::lock_guard<std::mutex> lock(g_material_mu);
  if (!g_has_material) return std::nullopt;
  EncryptionKey key{};
  unsigned int len = 0;
  if (EVP_Digest(g_material.data(), g_material.size(), key.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != key.size()) {
    return std::nullopt;
  }
  return key;
}

// Wipes the key when it goes out of scope.
struct KeyGuard {
  EncryptionKey& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The first queued OpenSSL error; the queue is emptied.
lib::Error OpenSSLError(const char* fallback) { return lib::Error(sslutil::OpenSSLError(fallback)); }

// What a failed GCM authentication reports; OpenSSL itself gives no text.
const lib::Error kAuthFailed("message authentication failed");

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256 in GCM mode with the standard nonce size, keyed, nonce still unset.
lib::Result<CipherCtx> NewGCM(bool encrypt) {
  auto key = TryDeriveKey();
  if (!key) return lib::Errorf("failed to create cipher: %w", kNoKeyMaterial);
  KeyGuard wipe{*key};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return lib::Errorf("failed to create cipher: %w", OpenSSLError("out of memory"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nullptr, encrypt ? 1 : 0) != 1) {
    return lib::Errorf("failed to create cipher: %w", OpenSSLError("AES-256 set-up failed"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSecretNonceSize), nullptr) != 1) {
    return lib::Errorf("failed to create GCM: %w", OpenSSLError("GCM set-up failed"));
  }
  return ctx;
}

bool SetNonce(EVP_CIPHER_CTX* ctx, const unsigned char* nonce, bool encrypt) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1;
}

// Whether the text may hold white space: a byte of ASCII white space or
// one outside ASCII (where the other white-space characters are).
bool MayHoldSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || u == ' ' || (u >= '\t' && u <= '\r');
  });
}

// The text without any white space (a wrapped or indented value).
std::string RemoveSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int size = 1;
    char32_t r = lib::DecodeRune(s, i, size);
    if (size < 1) size = 1;
    if (!lib::IsSpaceRune(r)) out.append(s.substr(i, static_cast<std::size_t>(size)));
    i += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace

void SetInstallationKeyMaterial(std::string_view material) {
  std::lock_guard<std::mutex> lock(g_material_mu);
  OPENSSL_cleanse(g_material.data(), g_material.size());
  g_material.assign(material);
  g_has_material = true;
}

void ClearInstallationKeyMaterial() {
  std::lock_guard<std::mutex> lock(g_material_mu);
  OPENSSL_cleanse(g_material.data(), g_material.size());
  g_material.clear();
  g_has_material = false;
}

bool HasInstallationKeyMaterial() {
  std::lock_guard<std::mutex> lock(g_material_mu);
  return g_has_material;
}

EncryptionKey deriveEncryptionKey() {
  auto key = TryDeriveKey();
  if (!key) {
    std::fputs("secret cipher used before the installation key material was loaded\n", stderr);
    std::abort();
  }
  return *key;
}

lib::Result<std::string> encryptSecret(std::string_view plaintext) {
  if (plaintext.empty()) return std::string();
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kSecretNonceSize - kSecretTagSize) {
    return lib::Error("failed to encrypt: plaintext too large");
  }

  auto ctx = NewGCM(/*encrypt=*/true);
  if (!ctx.ok()) return ctx.error();

  std::string sealed(kSecretNonceSize + plaintext.size() + kSecretTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kSecretNonceSize)) != 1) {
    return lib::Errorf("failed to generate nonce: %w", OpenSSLError("random source failed"));
  }
  if (!SetNonce(ctx->get(), out, true)) {
    return lib::Errorf("failed to create GCM: %w", OpenSSLError("nonce set-up failed"));
  }

  int len = 0;
  int total = 0;
  if (EVP_EncryptUpdate(ctx->get(), out + kSecretNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return lib::Errorf("failed to encrypt: %w", OpenSSLError("encryption failed"));
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx->get(), out + kSecretNonceSize + total, &len) != 1) {
    return lib::Errorf("failed to encrypt: %w", OpenSSLError("encryption failed"));
  }
  total += len;
  if (static_cast<std::size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSecretTagSize),
                          out + kSecretNonceSize + total) != 1) {
    return lib::Errorf("failed to encrypt: %w", OpenSSLError("authentication tag unavailable"));
  }
  return lib::Base64Encode(sealed);
}

lib::Result<std::string> decryptSecret(std::string_view sealed) {
  std::string_view trimmed = lib::TrimSpace(sealed);
  if (trimmed.empty()) return std::string();

  // Stored values are one unbroken line; only others need their space taken out.
  std::string unspaced;
  if (MayHoldSpace(trimmed)) unspaced = RemoveSpace(trimmed);
  auto data = lib::Base64Decode(unspaced.empty() ? trimmed : std::string_view(unspaced));
  if (!data.ok()) return lib::Errorf("failed to decode base64: %w", data.error());

  auto ctx = NewGCM(/*encrypt=*/false);
  if (!ctx.ok()) return ctx.error();

  const std::string& raw = *data;
  if (raw.size() < kSecretNonceSize) return lib::Error("ciphertext too short");
  if (raw.size() < kSecretNonceSize + kSecretTagSize) return lib::Errorf("failed to decrypt: %w", kAuthFailed);

  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  if (!SetNonce(ctx->get(), in, false)) {
    return lib::Errorf("failed to create GCM: %w", OpenSSLError("nonce set-up failed"));
  }
  const std::size_t body = raw.size() - kSecretNonceSize - kSecretTagSize;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto fail = [&]() -> lib::Error {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return lib::Errorf("failed to decrypt: %w", kAuthFailed);
  };

  int len = 0;
  int total = 0;
  if (EVP_DecryptUpdate(ctx->get(), out, &len, in + kSecretNonceSize, static_cast<int>(body)) != 1) {
    return fail();
  }
  total = len;
  // The tag is only read by OpenSSL; the cast drops a const it does not need.
  auto* tag = const_cast<unsigned char*>(in + kSecretNonceSize + body);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSecretTagSize), tag) != 1) {
    return fail();
  }
  if (EVP_DecryptFinal_ex(ctx->get(), out + total, &len) != 1) return fail();
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

std::string encodeSecret(std::string_view plaintext, logging::Logger* logger) {
  if (plaintext.empty()) return std::string();
  auto sealed = encryptSecret(plaintext);
  if (!sealed.ok()) {
    if (logger != nullptr) logger->Errorf("Failed to encrypt secret: %v", sealed.error());
    return std::string();
  }
  return std::move(*sealed);
}

}  // namespace kestova::server
