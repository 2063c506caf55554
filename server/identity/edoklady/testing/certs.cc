/*
 * Makes test certificates in memory and wraps a client certificate in a signer that counts its
 * calls. An issuer is passed as PEM text and parsed again for each certificate, so a CA has to be
 * issued before the ones it signs. Failures don't stop the caller here: they come out as an Issued
 * with empty texts, or as a signer that returns the load error when called.
 */
#include "server/identity/edoklady/testing/certs.h"

#include "lib/time.h"
#include "server/certificates/ca/ca.h"
#include "x509/pem.h"

namespace kestova::server::edoklady::testing {

Issued Issue(const std::string& cn, Role role, const Issued* issuer) {
  using namespace std::chrono_literals;
  auto key = generateKeyPair("ecdsa-p256");
  auto serial = generateSerialNumber();
  if (!key.ok() || !serial.ok()) return {};
  CertificateTemplate t;
  t.serialNumber = *serial;
  t.subject.commonName = cn;
  const lib::Time now = lib::SystemClock().Now();
  t.notBefore = now.Add(-1h);
  t.notAfter = now.Add(48h);
  t.isCA = role == Role::kCA;
  t.keyUsage = t.isCA ? (kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature) : kKeyUsageDigitalSignature;
  if (role == Role::kServer) {
    t.extKeyUsage = {ExtKeyUsage::kServerAuth};
    t.ipAddresses = {"127.0.0.1"};
    t.dnsNames = {"localhost", "edoklady.test"};
  } else if (role == Role::kClient) {
    t.extKeyUsage = {ExtKeyUsage::kClientAuth};
  }
  t.subjectKeyID = true;
  // Starts as an error, so an issuer whose PEM does not parse, such as the empty result of a
  // failed Issue, ends in the empty return below.
  lib::Result<X509Certificate> cert = lib::Error("no issuer");
  if (issuer == nullptr) {
    cert = createCertificate(t, *key, nullptr, *key);
  } else {
    auto issuer_cert = parseCertificatePEM(issuer->certPEM);
    auto issuer_key = parsePrivateKeyPEM(issuer->keyPEM);
    if (issuer_cert.ok() && issuer_key.ok()) cert = createCertificate(t, *key, &*issuer_cert, *issuer_key);
  }
  if (!cert.ok()) return {};
  auto cert_pem = encodeCertificatePEM(*cert);
  auto key_pem = encodePrivateKeyToPEM(*key);
  if (!cert_pem.ok() || !key_pem.ok()) return {};
  return {*cert_pem, *key_pem};
}

CountingSigner SignerOf(const Issued& client, const Issued& ca) {
  CountingSigner out;
  auto pair = loadTLSKeyPair(client.certPEM + ca.certPEM, client.keyPEM);
  if (!pair.ok()) {
    lib::Error err = pair.error();
    out.signer = [err](const CertificateRequestInfo&) -> lib::Result<std::shared_ptr<TLSClientIdentity>> { return err; };
    return out;
  }
  auto identity = std::make_shared<TLSClientIdentity>(std::move(*pair));
  if (auto leaf = parseCertificatePEM(client.certPEM); leaf.ok()) {
    identity->Leaf = std::make_shared<const X509Certificate>(std::move(*leaf));
  }
  // The lambda shares the counter through its shared_ptr, so copies of the signer add to the same
  // number. The error signer above does not count.
  out.signer = [identity, calls = out.calls](const CertificateRequestInfo&)
      -> lib::Result<std::shared_ptr<TLSClientIdentity>> {
    ++*calls;
    return cloneTLSCertificate(identity.get());
  };
  return out;
}

}  // namespace kestova::server::edoklady::testing
