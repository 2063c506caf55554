// Client certificates that the server presents in mutual TLS on behalf of a
// workstation group (the eDoklady relying-party API). A signer is made per
// operation from one stored record: it reads and parses the record once and
// then answers every handshake with a fresh copy of that identity, never
// reading the store again.
//
//   CertificateSigners signers(store, config, logger);
//   auto signer = signers.getSignerForClient(&device.group);
//   if (!signer.ok()) return signer.error();
//   httpclient::ClientOptions o;
//   o.ConfigureTLS = SignerTLSHook(*signer);       // signer_tls.h
//
// A signer may be called from several handshakes at once: the cached copy
// is only read, and each call gets its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "x509/pem.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class CertificateStore;
struct tConfig;
struct tConfigGroup;

// What a signer hands the TLS client: the chain as DER certificates (first
// the client certificate), the key, and the rest of a TLS identity.
struct TLSClientIdentity {
  std::vector<std::string> Certificate;
  std::shared_ptr<const PrivateKey> Key;
  // TLS signature scheme code points the key may use; empty: any.
  std::shared_ptr<const std::vector<std::uint16_t>> SupportedSignatureAlgorithms;
  std::string OCSPStaple;
  std::vector<std::string> SignedCertificateTimestamps;
  std::shared_ptr<const X509Certificate> Leaf;  // the parsed first certificate, or null
};

// The server's certificate request; its contents are not looked at.
struct CertificateRequestInfo {};

using TLSCertificateSigner =
    std::function<lib::Result<std::shared_ptr<TLSClientIdentity>>(const CertificateRequestInfo&)>;

// A copy whose chain, timestamps and staple are new bytes; key, signature
// schemes and leaf are shared. Null for null.
std::shared_ptr<TLSClientIdentity> cloneTLSCertificate(const TLSClientIdentity* identity);

// The certificate PEM (client certificate, then any chain) and the key PEM
// as one identity; the key must belong to the first certificate. The leaf
// is left null.
lib::Result<TLSClientIdentity> loadTLSKeyPair(std::string_view cert_pem, std::string_view key_pem);

class CertificateSigners {
 public:
  // The store, the configuration and the logger (null logs nothing) must
  // outlive the object; signers it made hold none of them.
  CertificateSigners(const CertificateStore& store, const tConfig& config, logging::Logger* logger)
      : store_(store), config_(config), logger_(logger) {}

  // The signer of the stored record `uuid`; the group must be given but is
  // otherwise not used. "certificate UUID not provided", "group not
  // provided", "certificate with UUID %q not found in database",
  // "certificate %q failed to decode: %w", "certificate %q has no material",
  // "certificate %q - failed to create TLS key pair: %w", "certificate %q
  // failed to cache".
  lib::Result<TLSCertificateSigner> createTLSCertificateSigner(const tConfigGroup* group,
                                                               std::string_view uuid) const;
  // The signer of the group's eDoklady certificate. "group not provided",
  // "group %q has no certificate configured".
  lib::Result<TLSCertificateSigner> createSignerForGroup(const tConfigGroup* group) const;
  // The signer of the group of a device, given by its stored group text
  // (null: no device). "client not provided", "client has no group",
  // "getting group %s for client signer: %w".
  lib::Result<TLSCertificateSigner> getSignerForClient(const std::string* device_group) const;

 private:
  const CertificateStore& store_;
  const tConfig& config_;
  logging::Logger* logger_;
};

}  // namespace kestova::server
