/*
 * Turns certificate and key bytes from outside into an X509Certificate and a PKCS #8 PEM text.
 * Both import functions first ask pemBlocks for the blocks; an empty answer sends the bytes to the
 * DER branch, otherwise the block types choose the path. SEC 1 and PKCS #1 keys are parsed and
 * encoded again, and encrypted ones go through decryptPKCS8Key, which checks the iteration count
 * before it decrypts. OpenSSL's error queue is per thread and shared by these steps, so expected
 * failures are cleared from it.
 */
#include "server/certificates/ca/key_import.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

constexpr const char* kUnexpectedEnd = "unexpected end of data";

struct BIOFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// d2i_X509 reads one DER element and moves p behind it, so p must end at end. With 901 bytes of
// which the certificate takes 900, p stops one byte short and the data is refused.
lib::Result<X509Certificate> ParseDERCertificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return lib::Error("x509: certificate too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return lib::Error("x509: " + sslutil::OpenSSLError("malformed certificate"));
  X509Certificate cert(raw);
  if (p != end) return lib::Error("x509: trailing data");
  return cert;
}

}  // namespace

std::vector<PEMBlock> pemBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the NUL", so larger
  // text must not reach the cast. It gives no blocks, which callers treat as DER.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return out;
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      out.push_back(PEMBlock{name, header != nullptr ? header : "",
                             std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    }
    // PEM_read_bio allocates all three buffers anew for each block, and the PEMBlock holds copies.
    // After a failed read the pointers are null, which OPENSSL_free accepts, so one path serves
    // both outcomes.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok != 1) break;
  }
  // Running out of blocks is itself reported as an error ("no start line"). Left in the queue, it
  // could turn up in the message of a later, unrelated OpenSSLError call.
  ERR_clear_error();
  return out;
}

std::string encodePEMBlock(const PEMBlock& block) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), block.type.c_str(), block.headers.c_str(),
                            reinterpret_cast<const unsigned char*>(block.der.data()),
                            static_cast<long>(block.der.size())) <= 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied into the result before bio goes out of
  // scope.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<std::string> normalizePrivateKeyToPKCS8(const PEMBlock& block) {
  if (block.type == "PRIVATE KEY") {
    std::string pem = encodePEMBlock(block);
    if (pem.empty()) return std::nullopt;
    return pem;
  }
  if (block.type != "EC PRIVATE KEY" && block.type != "RSA PRIVATE KEY") return std::nullopt;
  auto key = parsePrivateKeyDER(block.type, block.der);
  if (!key.ok()) return std::nullopt;
  auto pem = encodePrivateKeyToPKCS8PEM(*key);
  if (!pem.ok()) return std::nullopt;
  return *pem;
}

lib::Result<std::string> decryptPKCS8Key(std::string_view der, std::string_view password) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX) || password.size() > static_cast<std::size_t>(INT_MAX)) {
    return lib::Error("pkcs8: input too large");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return lib::Error("pkcs8: " + sslutil::OpenSSLError("malformed encrypted key"));
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  // alg points into sig, so sig may be freed only after the count is read. The check stands before
  // PKCS8_decrypt because the data itself sets how long the key derivation runs: 1000000 passes,
  // 1000001 is refused, and so is a negative result.
  const long iterations = sslutil::PBEIterations(alg);
  if (iterations < 0 || iterations > kMaxKeyIterations) {
    X509_SIG_free(sig);
    return iterations < 0 ? lib::Error("pkcs8: too many iterations")
                          : lib::Errorf("pkcs8: too many iterations: %d", iterations);
  }
  const std::string pass(password);
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, pass.c_str(), static_cast<int>(pass.size()));
  X509_SIG_free(sig);
  if (info == nullptr) return lib::Error("pkcs8: " + sslutil::OpenSSLError("decryption failed"));
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (raw == nullptr) return lib::Error("pkcs8: " + sslutil::OpenSSLError("malformed key"));
  ERR_clear_error();
  return encodePrivateKeyToPKCS8PEM(PrivateKey(raw));
}

lib::Result<ImportedCertificate> parsePEMOrDERCertificateAndKey(std::string_view data, std::string_view password,
                                                                logging::Logger* log) {
  const std::vector<PEMBlock> blocks = pemBlocks(data);
  ImportedCertificate out;
  // Also reached by text whose first PEM block does not decode; the caller then gets an x509
  // error, not kUnexpectedEnd.
  if (blocks.empty()) {
    if (log != nullptr) log->Debug("parsePEMOrDER: detected DER format, trying to parse");
    auto cert = ParseDERCertificate(data);
    if (!cert.ok()) return cert.error();
    out.cert = std::move(*cert);
    return out;
  }
  for (const PEMBlock& block : blocks) {
    if (block.type == "CERTIFICATE") {
      // Further certificates, such as the rest of a chain, are passed over unparsed, so a
      // malformed one there does no harm.
      if (out.cert) continue;
      auto cert = ParseDERCertificate(block.der);
      if (!cert.ok()) return cert.error();
      out.cert = std::move(*cert);
    } else if (block.type == "PRIVATE KEY" || block.type == "EC PRIVATE KEY" || block.type == "RSA PRIVATE KEY") {
      if (!out.keyPEM.empty()) continue;
      // A key that does not convert leaves keyPEM empty without an error, so a later key block can
      // still fill it.
      if (auto pem = normalizePrivateKeyToPKCS8(block)) out.keyPEM = std::move(*pem);
    } else if (block.type == "ENCRYPTED PRIVATE KEY") {
      // Without a password an encrypted key is skipped, and the import can succeed with an empty
      // keyPEM; callers have to check for that.
      if (!out.keyPEM.empty() || password.empty()) continue;
      auto pem = decryptPKCS8Key(block.der, password);
      if (!pem.ok()) {
        if (log != nullptr) log->Errorf("parsePEMOrDER: error decrypting PKCS8 key: %v", pem.error());
        return pem.error();
      }
      out.keyPEM = std::move(*pem);
    }
  }
  // Tested only after the walk, since the certificate may come after its key.
  if (!out.cert) return lib::Error(kUnexpectedEnd);
  return out;
}

lib::Result<std::string> validateAndDecryptKey(std::string_view data, std::string_view password,
                                               logging::Logger* log) {
  const std::vector<PEMBlock> blocks = pemBlocks(data);
  if (blocks.empty()) {
    if (log != nullptr) log->Debug("validateAndDecryptKey: trying DER key format");
    // DER carries no label, so each type is tried in turn and the errors of the attempts are
    // dropped.
    for (std::string_view type : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
      if (auto key = parsePrivateKeyDER(type, data); key.ok()) return encodePrivateKeyToPKCS8PEM(*key);
    }
    return lib::Error(kUnexpectedEnd);
  }
  // Later blocks are not looked at: text that begins with a "CERTIFICATE" block fails here even
  // when a key follows it.
  const PEMBlock& block = blocks.front();
  if (block.type == "PRIVATE KEY") return std::string(data);
  if (block.type == "EC PRIVATE KEY" || block.type == "RSA PRIVATE KEY") {
    auto key = parsePrivateKeyDER(block.type, block.der);
    if (!key.ok()) return key.error();
    return encodePrivateKeyToPKCS8PEM(*key);
  }
  if (block.type == "ENCRYPTED PRIVATE KEY" && !password.empty()) return decryptPKCS8Key(block.der, password);
  return lib::Error(kUnexpectedEnd);
}

}  // namespace kestova::server
