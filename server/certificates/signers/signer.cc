/*
 * Turns a stored certificate record into a function that hands out TLS identities. A lookup by
 * device narrows step by step: the group text leads to a group, the group to a certificate UUID,
 * and the UUID to the record that is decoded, parsed and checked. All of that happens while the
 * signer is made, so a bad record shows up as an error there and not in a handshake. The finished
 * signer owns one constant identity and clones it on each call.
 */
#include "server/certificates/signers/signer.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <utility>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

namespace {

// Frees the BIO on each way out of loadTLSKeyPair, early error returns included.
struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::shared_ptr<TLSClientIdentity> cloneTLSCertificate(const TLSClientIdentity* identity) {
  if (identity == nullptr) return nullptr;
  auto out = std::make_shared<TLSClientIdentity>();
  out->Certificate.reserve(identity->Certificate.size());
  // std::string copies its bytes, so every entry below is a new buffer.
  for (const std::string& der : identity->Certificate) out->Certificate.push_back(std::string(der.data(), der.size()));
  // Key, signature schemes and leaf are pointers to const objects, so sharing them gives a caller
  // no way to change the next caller's copy.
  out->Key = identity->Key;
  out->SupportedSignatureAlgorithms = identity->SupportedSignatureAlgorithms;
  out->OCSPStaple = std::string(identity->OCSPStaple.data(), identity->OCSPStaple.size());
  out->SignedCertificateTimestamps.reserve(identity->SignedCertificateTimestamps.size());
  for (const std::string& sct : identity->SignedCertificateTimestamps) {
    out->SignedCertificateTimestamps.push_back(std::string(sct.data(), sct.size()));
  }
  out->Leaf = identity->Leaf;
  return out;
}

// Collects the chain as raw DER in the order of the text and parses just the first entry, to
// compare it with the key. Later entries are not decoded here, so a malformed one goes unnoticed
// until something parses it.
lib::Result<TLSClientIdentity> loadTLSKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  TLSClientIdentity id;
  // The BIO reads the caller's bytes in place, with an explicit length, so the view needs no
  // closing NUL but must stay valid until the loop ends.
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  if (!bio) return lib::Error("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The read fails at the end of the text and also at a malformed block. Either ends the loop
    // and keeps what was collected: one good certificate followed by a broken block gives a chain
    // of one.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Blocks of another type, such as a private key in the same text, are read and dropped.
    if (std::string_view(name) == "CERTIFICATE") id.Certificate.emplace_back(reinterpret_cast<char*>(data), len);
    // A successful read allocates all three buffers and leaves them to the caller, also for a
    // skipped block.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (id.Certificate.empty()) return lib::Error("failed to find any certificate in the certificate PEM");
  // d2i_X509 moves the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(id.Certificate.front().data());
  X509Certificate leaf(d2i_X509(nullptr, &p, static_cast<long>(id.Certificate.front().size())));
  if (!leaf) return lib::Error("failed to parse the first certificate");
  auto key = parsePrivateKeyPEM(key_pem);
  if (!key.ok()) return key.error();
  if (X509_check_private_key(leaf.get(), key->get()) != 1) {
    return lib::Error("private key does not match public key");
  }
  // Shared, so that clones of this identity refer to one key object instead of copying it.
  id.Key = std::make_shared<const PrivateKey>(std::move(*key));
  return id;
}

lib::Result<TLSCertificateSigner> CertificateSigners::createTLSCertificateSigner(const tConfigGroup* group,
                                                                                 std::string_view uuid) const {
  if (uuid.empty()) return lib::Error("certificate UUID not provided");
  if (group == nullptr) return lib::Error("group not provided");
  std::optional<tStoredCertificate> record = store_.getCertificate(uuid);
  if (!record) return lib::Errorf("certificate with UUID %q not found in database", uuid);
  auto material = record->decodedMaterial();
  if (!material.ok()) {
    // Decoding and loading failures are logged as well as returned, and the log line adds the UUID
    // that the returned text leaves out.
    if (logger_ != nullptr) {
      logger_->Errorf("Failed to decode client certificate %q (%s): %v", record->Name, uuid, material.error());
    }
    return lib::Errorf("certificate %q failed to decode: %w", record->Name, material.error());
  }
  // A record stored with a certificate but no key ends here, with a clearer message than a PEM
  // parser would give.
  if (material->cert.empty() || material->key.empty()) {
    return lib::Errorf("certificate %q has no material", record->Name);
  }
  auto pair = loadTLSKeyPair(material->cert, material->key);
  if (!pair.ok()) {
    if (logger_ != nullptr) {
      logger_->Errorf("Failed to load TLS key pair for %q (%s): %v", record->Name, uuid, pair.error());
    }
    return lib::Errorf("certificate %q - failed to create TLS key pair: %w", record->Name, pair.error());
  }
  // loadTLSKeyPair leaves Leaf null, so it is filled in here. A failure costs just a warning,
  // since the DER chain and the key are enough to present the certificate.
  if (!pair->Leaf && !pair->Certificate.empty()) {
    const std::string& der = pair->Certificate.front();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Certificate leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (leaf) {
      pair->Leaf = std::make_shared<const X509Certificate>(std::move(leaf));
    } else if (logger_ != nullptr) {
      logger_->Warnf("Failed to parse leaf certificate for %q (%s): %v", record->Name, uuid,
                     lib::Error("malformed certificate"));
    }
  }
  std::shared_ptr<const TLSClientIdentity> cached = cloneTLSCertificate(&*pair);
  if (!cached) return lib::Errorf("certificate %q failed to cache", record->Name);
  // The lambda holds the shared identity and not `this`, so a signer can outlive the object that
  // made it, and copies of the signer share one cached identity.
  return TLSCertificateSigner(
      [cached](const CertificateRequestInfo&) -> lib::Result<std::shared_ptr<TLSClientIdentity>> {
        return cloneTLSCertificate(cached.get());
      });
}

lib::Result<TLSCertificateSigner> CertificateSigners::createSignerForGroup(const tConfigGroup* group) const {
  // Checked here too, because the next line already reads from the group.
  if (group == nullptr) return lib::Error("group not provided");
  if (group->datasourceCzEdoklady.certificate.empty()) {
    return lib::Errorf("group %q has no certificate configured", group->name);
  }
  return createTLSCertificateSigner(group, group->datasourceCzEdoklady.certificate);
}

lib::Result<TLSCertificateSigner> CertificateSigners::getSignerForClient(const std::string* device_group) const {
  // Null means no device at all, while an empty text means a device that is in no group; the two
  // get different errors.
  if (device_group == nullptr) return lib::Error("client not provided");
  // A device without a group gets no group's identity by chance.
  if (device_group->empty()) return lib::Error("client has no group");
  if (logger_ != nullptr) logger_->Debug("getSignerForClient: Group determined", "group", *device_group);
  auto group = config_.getGroupByUUID(*device_group);
  if (!group.ok()) return lib::Errorf("getting group %s for client signer: %w", *device_group, group.error());
  // The pointer into the local result is enough, since the signer keeps nothing of the group.
  return createSignerForGroup(&*group);
}

}  // namespace kestova::server
