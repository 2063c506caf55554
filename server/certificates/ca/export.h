// The files a stored certificate is handed out as: PKCS #12 bundles, ZIP
// archives of certificate and key, signing requests made again from a
// certificate and its key, and keys encrypted with a password.
//
//   auto p12 = server::createPKCS12(key, cert, password);
//   auto zip = server::createZIPArchive(name, cert_pem, key_pem);
//   auto pem = server::encryptPEMKeyArgon2(block.der, block.type, password);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "x509/pem.h"

namespace kestova::server {

// The certificate's DER.
lib::Result<std::string> certificateDER(const X509Certificate& cert);

// A PKCS #12 bundle (DER) of the key and the certificate, no CA
// certificates: both bags encrypted with PBES2 (PBKDF2 with HMAC-SHA-256,
// 2048 iterations, 16-byte salt; AES-256-CBC), an HMAC-SHA-256 MAC of 2048
// iterations with a 16-byte salt.
lib::Result<std::string> createPKCS12(const PrivateKey& key, const X509Certificate& cert, std::string_view password);

// A ZIP archive with two deflated members without modification time:
// "<name>.crt" (the certificate text), then "<name>.key" (the key text).
lib::Result<std::string> createZIPArchive(std::string_view name, std::string_view cert_pem, std::string_view key_pem);
// The same with "<name>.der" holding the certificate's DER first.
lib::Result<std::string> createDERZIPArchive(std::string_view name, std::string_view cert_der,
                                             std::string_view key_pem);

// A "CERTIFICATE REQUEST" block with the certificate's subject and its DNS
// names, IP addresses and e-mail addresses, signed with the key (RSA:
// SHA-256; ECDSA: SHA-256, SHA-384 or SHA-512 by the curve's size;
// Ed25519). "unsupported private key type" for other keys.
lib::Result<std::string> createCSRFromCertificate(const X509Certificate& cert, const PrivateKey& key);

// The Argon2id parameters written into every encrypted key.
inline constexpr std::uint32_t kKeyArgon2Time = 3;
inline constexpr std::uint32_t kKeyArgon2MemoryKiB = 65536;
inline constexpr std::uint8_t kKeyArgon2Lanes = 4;

// A PEM block of `pem_type` with the headers "Proc-Type: 4,ENCRYPTED" and
// "DEK-Info: AES-256-GCM-ARGON2ID" whose body is: a 32-byte random salt, a
// 12-byte random nonce, the time cost and the memory in KiB (4 bytes each,
// big-endian), the lanes (1 byte), then the AES-256-GCM ciphertext of `der`
// with its 16-byte tag; the AES key is Argon2id of the password with the
// salt and those parameters (32 bytes). Base64 in lines of 64 characters.
lib::Result<std::string> encryptPEMKeyArgon2(std::string_view der, std::string_view pem_type,
                                             std::string_view password);

}  // namespace kestova::server
