// Certificates and keys brought in from outside: PEM text (blocks in any
// order, text between them), a DER certificate, and separate keys in PEM
// or DER, plain or encrypted (PKCS #8 with PBES2). Keys come out as PKCS #8
// "PRIVATE KEY" blocks.
//
//   auto found = server::parsePEMOrDERCertificateAndKey(bytes, password, log);
//   if (!found.ok()) return found.error();
//   if (found->keyPEM.empty() && !separate.empty()) {
//     auto key = server::validateAndDecryptKey(separate, password, log);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "x509/pem.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// One PEM block as read: its type, its header lines and its bytes.
struct PEMBlock {
  std::string type;
  std::string headers;  // "Name: value" lines as OpenSSL gives them, "" without any
  std::string der;
};

// The PEM blocks of the text in order, text between them skipped; the walk
// ends at the first block that does not decode.
std::vector<PEMBlock> pemBlocks(std::string_view text);

// The block as one PEM text.
std::string encodePEMBlock(const PEMBlock& block);

// What imported data held: its first certificate and, when it held one,
// its key as a "PRIVATE KEY" block.
struct ImportedCertificate {
  X509Certificate cert;
  std::string keyPEM;  // "" without a key
};

// The most PBKDF2 iterations an encrypted key may ask for.
inline constexpr long kMaxKeyIterations = 1'000'000;

// Walks the PEM blocks: the first "CERTIFICATE" is the certificate (its
// parse error ends the walk); the first key block that yields a key is the
// key ("PRIVATE KEY" taken as it is, "EC PRIVATE KEY" and "RSA PRIVATE KEY"
// converted when they parse, "ENCRYPTED PRIVATE KEY" decrypted with a
// non-empty password, its failure ending the walk). Data without a PEM block
// is one DER certificate. PEM data without a certificate gives "unexpected
// end of data".
lib::Result<ImportedCertificate> parsePEMOrDERCertificateAndKey(std::string_view data, std::string_view password,
                                                                logging::Logger* log);

// A "PRIVATE KEY" block unchanged (headers included, not parsed); an "EC
// PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS #1) block that parses as
// PKCS #8; nothing for any other block.
std::optional<std::string> normalizePrivateKeyToPKCS8(const PEMBlock& block);

// A separate key: DER tried as PKCS #8, PKCS #1 and SEC 1; PEM by its first
// block ("PRIVATE KEY": the whole text unchanged; SEC 1 and PKCS #1
// converted; "ENCRYPTED PRIVATE KEY" decrypted with a non-empty password).
// Gives a "PRIVATE KEY" text; anything else is "unexpected end of data".
lib::Result<std::string> validateAndDecryptKey(std::string_view data, std::string_view password,
                                               logging::Logger* log);

// An EncryptedPrivateKeyInfo (DER) opened with the password, as a
// "PRIVATE KEY" block. "too many iterations: %d" above kMaxKeyIterations.
lib::Result<std::string> decryptPKCS8Key(std::string_view der, std::string_view password);

}  // namespace kestova::server
