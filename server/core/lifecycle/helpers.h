// Small helpers the server's parts share: UUIDs, PKCS #12 files and the
// debug dump files.
//
//   if (!server::isValidUUID(id)) return respondBadRequest(...);
//   std::string id = server::generateUUID();                 // "" when the random source failed
//   auto pfx = server::decodePKCS12(bytes, password);        // key and leaf certificate
//   server::writeDebugJSON("debug-mrz.json", value);         // only in debug mode
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json.h"
#include "x509/pem.h"

namespace kestova::server {

// 8-4-4-4-12 hexadecimal digits of either case.
bool isValidUUID(std::string_view text);

// A new version-4 UUID in lower case; when the random source fails, its
// error is logged and the result is "".
std::string generateUUID();

struct PKCS12Contents {
  PrivateKey key;
  X509Certificate certificate;  // the leaf; the chain's CA certificates are dropped
};

// Decodes a PKCS #12 (PFX) file. Files made with the older RC2 and
// 40-bit algorithms open as well. A file whose MAC or protected parts ask
// for more than a million password iterations is refused before any of them
// runs ("too many iterations: <n>"). Error: "failed to decode PKCS12/PFX: %w".
lib::Result<PKCS12Contents> decodePKCS12(std::string_view data, std::string_view password);

// Raises the process's soft limit of open descriptors to its hard limit
// (each client connection holds one, a TLS connection to gRPC two) and
// gives the limit now in force. A hard limit of "unlimited" counts as the
// kernel's fs.nr_open.
lib::Result<std::uint64_t> RaiseOpenFileLimit();

// The debug dump files, directly in the data folder.
inline constexpr std::array<std::string_view, 6> kDebugFiles = {
    "debug-acuant.json", "debug-mrz.json",      "debug-edoklady.json",
    "debug-mojeid.json", "debug-mobywatel.json", "debug-smartid.json"};

// Only in debug mode: the value as JSON indented by two spaces, handed to
// writeDebugFile.
void writeDebugJSON(std::string_view name, const json::Value& value);
// Only in debug mode: writes <data folder>/<name> with mode 0644, replacing
// an existing file. The name must be a plain file name.
void writeDebugFile(std::string_view name, std::string_view data);
// Only outside debug mode: removes the debug dump files that exist.
void cleanupDebugFiles();

}  // namespace kestova::server
