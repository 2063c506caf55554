// Renewal through the external CA that issued a record: the CA's entry of
// the configuration decides the protocol (ACME for the same key, EST and
// SCEP with a new key and the current certificate's subject and names).
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <mutex>
#include <shared_mutex>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/certificates/acme/client.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/enrol.h"
#include "server/certificates/est/est.h"
#include "server/certificates/renewal/renewal.h"
#include "server/certificates/scep/scep.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/external_cas.h"
#include "server/core/platform/secrets/secrets.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// The first value of one attribute kind of the subject, "" without one.
std::string FirstSubjectValue(const X509Certificate& cert, int nid) {
  const X509_NAME* name = X509_get_subject_name(cert.get());
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// What an EST or SCEP enrolment asks for, taken from the current
// certificate, with a new key of `key_algorithm`.
enrol::EnrollmentRequest EnrollmentFrom(const X509Certificate& cert, std::string key_algorithm) {
  return {
      .CommonName = certificateCommonName(cert),
      .Organization = FirstSubjectValue(cert, NID_organizationName),
      .Country = FirstSubjectValue(cert, NID_countryName),
      .Province = FirstSubjectValue(cert, NID_stateOrProvinceName),
      .Locality = FirstSubjectValue(cert, NID_localityName),
      .DNSNames = certificateDNSNames(cert),
      .IPAddresses = certificateIPAddresses(cert),
      .EmailAddresses = certificateEmailAddresses(cert),
      .KeyAlgorithm = std::move(key_algorithm),
  };
}

// The record's certificate opened, its first block parsed.
lib::Result<X509Certificate> CurrentCertificate(const tStoredCertificate& cert) {
  auto pem = decryptSecret(cert.Cert);
  if (!pem.ok()) return lib::Errorf("failed to decrypt certificate: %w", pem.error());
  if (pem->find("-----BEGIN") == std::string::npos) return lib::Error("failed to decode certificate PEM");
  auto parsed = parseCertificatePEM(*pem);
  if (!parsed.ok()) return lib::Errorf("failed to parse certificate: %w", parsed.error());
  return parsed;
}

}  // namespace

// The private client set-up of the renewals: each builds a protocol client
// from one external-CA entry. -------------------------------------------------

namespace renewal_setup {

// The EST client of an entry. The CA certificate, when named, is the only
// root; when it cannot be had the system's roots are used (with a warning).
lib::Result<std::unique_ptr<est::Client>> ESTClientForRenewal(const tConfigEST& s, const CertificateStore& store,
                                                              lib::Duration timeout, logging::Logger* log) {
  est::Config c;
  c.ServerURL = s.serverUrl;
  c.AuthType = s.authType;
  c.SkipVerify = s.skipVerify;
  c.RequestTimeout = timeout;
  if (s.authType == "basic" || s.authType == "both") {
    if (!s.username.empty()) c.Username = s.username;
    if (!s.password.empty()) {
      auto pw = decryptSecret(s.password);
      if (!pw.ok()) return lib::Errorf("failed to decrypt password: %w", pw.error());
      c.Password = std::move(*pw);
    }
  }
  if ((s.authType == "certificate" || s.authType == "both") && !s.clientCertUuid.empty()) {
    std::optional<tStoredCertificate> rec = store.getCertificate(s.clientCertUuid);
    if (!rec) return lib::Error("client certificate not found");
    auto m = rec->decodedMaterial();
    if (!m.ok()) return lib::Errorf("failed to decode client certificate: %w", m.error());
    if (m->key.empty()) return lib::Error("client certificate has no private key");
    // With its stored chain: the server may trust only the root.
    auto loaded = enrol::LoadClientCertificate(m->cert, m->key);
    if (!loaded.ok()) return lib::Errorf("failed to load client certificate: %w", loaded.error());
    c.ClientCert = std::move(*loaded);
  }
  if (!s.caCertUuid.empty()) {
    std::optional<tStoredCertificate> rec = store.getCertificate(s.caCertUuid);
    if (!rec) {
      if (log != nullptr) log->Warnf("[CertRenewal] EST CA certificate not found: %s", s.caCertUuid);
    } else if (auto m = rec->decodedMaterial(); !m.ok()) {
      if (log != nullptr) log->Warnf("[CertRenewal] Failed to decode EST CA certificate: %v", m.error());
    } else if (auto ca = parseCertificatePEM(m->cert); !ca.ok()) {
      if (log != nullptr) log->Warnf("[CertRenewal] Failed to parse EST CA certificate: %v", ca.error());
    } else {
      c.CACerts.push_back(std::move(*ca));
    }
  }
  auto client = est::NewClient(std::move(c));
  if (!client.ok()) return lib::Errorf("failed to create EST client: %w", client.error());
  return client;
}

// The SCEP client of an entry. A named CA certificate pins the client; when
// it cannot be had the renewal fails rather than going on unpinned.
lib::Result<std::unique_ptr<scep::Client>> SCEPClientForRenewal(const tConfigSCEP& s, const std::string& challenge,
                                                                const CertificateStore& store, lib::Duration timeout,
                                                                logging::Logger* log) {
  scep::Config c;
  c.ServerURL = s.serverUrl;
  c.ChallengePassword = challenge;
  c.CAIdentifier = s.caIdentifier;
  c.SkipVerify = s.skipVerify;
  c.RequestTimeout = timeout;
  c.Log = log;
  if (!s.caCertUuid.empty()) {
    std::optional<tStoredCertificate> rec = store.getCertificate(s.caCertUuid);
    if (!rec) return lib::Error("CA certificate not found");
    auto m = rec->decodedMaterial();
    if (!m.ok()) return lib::Errorf("failed to decode CA certificate: %v", m.error());
    auto ca = parseCertificatePEM(m->cert);
    if (!ca.ok()) return lib::Errorf("failed to parse CA certificate: %v", ca.error());
    c.CACerts.push_back(std::move(*ca));
  }
  auto client = scep::NewClient(std::move(c));
  if (!client.ok()) return lib::Errorf("failed to create SCEP client: %w", client.error());
  return client;
}

}  // namespace renewal_setup

lib::Status CertRenewalService::renewExternalCACertificate(const lib::ContextPtr& ctx, const tStoredCertificate& cert) {
  std::optional<tConfigExternalCA> entry;
  {
    std::shared_lock lock(o_.config->lock);
    for (const tConfigExternalCA& ca : o_.config->externalCAs) {
      if (ca.uuid == cert.ExternalCAUUID) {
        entry = ca;
        break;
      }
    }
  }
  if (!entry) return lib::Errorf("external CA not found: %s", cert.ExternalCAUUID);
  if (!entry->enabled) return lib::Error("external CA is disabled");
  if (entry->type == "est") return renewESTCertificate(ctx, *entry, cert);
  if (entry->type == "acme") return renewACMECertificate(ctx, *entry, cert);
  if (entry->type == "scep") return renewSCEPCertificate(ctx, *entry, cert);
  return lib::Errorf("unknown CA type: %s", entry->type);
}

lib::Status CertRenewalService::renewACMECertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                                     const tStoredCertificate& cert) {
  if (!ca.acme) return lib::Error("ACME configuration is missing");
  const tConfigACME& s = *ca.acme;
  // A manual challenge needs an operator to publish the record.
  if (s.dnsProvider == "MANUAL") return lib::Error("cannot auto-renew with MANUAL DNS provider");
  std::string credentials;
  if (!s.dnsCredentials.empty()) {
    auto opened = decryptSecret(s.dnsCredentials);
    if (!opened.ok()) return lib::Errorf("failed to decrypt DNS credentials: %w", opened.error());
    credentials = std::move(*opened);
  }
  std::string account_key;
  if (!s.accountKey.empty()) {
    auto opened = decryptSecret(s.accountKey);
    if (!opened.ok()) return lib::Errorf("failed to decrypt account key: %w", opened.error());
    account_key = std::move(*opened);
  }
  auto cert_pem = decryptSecret(cert.Cert);
  if (!cert_pem.ok()) return lib::Errorf("failed to decrypt certificate: %w", cert_pem.error());
  auto key_pem = decryptSecret(cert.Key);
  if (!key_pem.ok()) return lib::Errorf("failed to decrypt private key: %w", key_pem.error());

  acme::ClientConfig cc{.directoryURL = s.directoryUrl,
                        .email = s.email,
                        .dnsProvider = s.dnsProvider,
                        .dnsCredentials = credentials,
                        .dnsPropagation = static_cast<int>(s.dnsPropagation),
                        .accountKey = account_key};
  auto client = o_.acmeSettings ? acme::NewClient(cc, o_.acmeSettings()) : acme::NewClient(cc);
  if (!client.ok()) return lib::Errorf("failed to create ACME client: %w", client.error());
  logging::Logger* log = o_.logger;
  tConfig* config = o_.config;
  const std::string uuid = ca.uuid;
  (*client)->SetAccountKeyCallback([log, config, uuid](const std::string& pem) {
    auto sealed = encryptSecret(pem);
    if (!sealed.ok()) {
      if (log != nullptr) log->Errorf("[CertRenewal] Failed to encrypt account key: %v", sealed.error());
      return;
    }
    // Live first, then the save, with the save lock held across both: the
    // account is registered with this key already, and no change of the
    // list in flight may put back a list without it.
    lib::Status st = ChangeExternalCAsLive(*config, [&](std::vector<tConfigExternalCA>& cas) {
      for (tConfigExternalCA& entry : cas) {
        if (entry.uuid == uuid && entry.acme) {
          entry.acme->accountKey = *sealed;
          break;
        }
      }
    });
    if (!st.ok() && log != nullptr) log->Errorf("[CertRenewal] Failed to save account key: %v", st);
  });
  if (auto st = (*client)->Initialize(ctx); !st.ok()) {
    return lib::Errorf("failed to initialize ACME client: %w", st.error());
  }
  auto result = (*client)->RenewCertificate(ctx, *cert_pem, *key_pem);
  if (!result.ok()) return lib::Errorf("failed to renew certificate: %w", result.error());
  // The certificate is kept with its issuer, as every stored chain is.
  std::string chain = result->Certificate;
  if (!result->IssuerCert.empty()) {
    if (!chain.empty() && chain.back() != '\n') chain += "\n";
    chain += result->IssuerCert;
  }
  tStoredCertificate updated = cert;
  updated.Domains = result->Domains;
  return saveRenewed(std::move(updated), chain, result->PrivateKey);
}

lib::Status CertRenewalService::saveRenewed(tStoredCertificate updated, const std::string& cert_pem,
                                            const std::string& key_pem) {
  auto sealed_cert = encryptSecret(cert_pem);
  if (!sealed_cert.ok()) return lib::Errorf("failed to encrypt new certificate: %w", sealed_cert.error());
  auto sealed_key = encryptSecret(key_pem);
  if (!sealed_key.ok()) return lib::Errorf("failed to encrypt new private key: %w", sealed_key.error());
  const lib::Time at = now();
  // Only the renewal's own fields go onto the record as it is stored now: a
  // rename, switch or revocation made while the CA answered stays.
  auto st = o_.store->updateCertificate(updated.UUID, [&](tStoredCertificate& record) -> lib::Status {
    if (lib::Status still = stillRenewable(record, updated); !still.ok()) return still;
    record.Domains = updated.Domains;
    record.KeyAlgorithm = updated.KeyAlgorithm;
    record.Cert = *sealed_cert;
    record.Key = *sealed_key;
    record.LastRenewalAt = at;
    record.RenewalError.clear();
    return {};
  });
  if (!st.ok()) return lib::Errorf("failed to save renewed certificate: %w", st.error());
  return {};
}

lib::Status CertRenewalService::renewESTCertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                                    const tStoredCertificate& cert) {
  if (!ca.est) return lib::Error("EST configuration is missing");
  auto current = CurrentCertificate(cert);
  if (!current.ok()) return current.error();
  auto client = renewal_setup::ESTClientForRenewal(*ca.est, *o_.store, o_.enrolmentTimeout, o_.logger);
  if (!client.ok()) return client.error();
  const std::string algorithm = cert.KeyAlgorithm.empty() ? "ecdsa-p256" : cert.KeyAlgorithm;
  auto result = (*client)->RequestCertificate(ctx, EnrollmentFrom(*current, algorithm));
  if (!result.ok()) return lib::Errorf("failed to renew certificate: %w", result.error());
  // KeyAlgorithm stays as stored.
  return saveRenewed(cert, result->Certificate, result->PrivateKey);
}

lib::Status CertRenewalService::renewSCEPCertificate(const lib::ContextPtr& ctx, const tConfigExternalCA& ca,
                                                     const tStoredCertificate& cert) {
  if (!ca.scep) return lib::Error("SCEP configuration is missing");
  std::string challenge;
  if (!ca.scep->challengePassword.empty()) {
    auto opened = decryptSecret(ca.scep->challengePassword);
    if (!opened.ok()) return lib::Errorf("failed to decrypt challenge password: %w", opened.error());
    challenge = std::move(*opened);
  }
  auto current = CurrentCertificate(cert);
  if (!current.ok()) return current.error();
  auto client =
      renewal_setup::SCEPClientForRenewal(*ca.scep, challenge, *o_.store, o_.enrolmentTimeout, o_.logger);
  if (!client.ok()) return client.error();
  const std::string algorithm =
      cert.KeyAlgorithm == "rsa-2048" || cert.KeyAlgorithm == "rsa-4096" ? cert.KeyAlgorithm : "rsa-2048";
  auto result = (*client)->RequestCertificate(ctx, EnrollmentFrom(*current, algorithm));
  if (!result.ok()) {
    // The pending request is not kept: the next day's run sends a new one.
    if (result.error().SameAs(scep::ErrCertificatePending())) {
      return lib::Error("SCEP renewal requires manual approval - cannot auto-renew");
    }
    return lib::Errorf("failed to renew certificate: %w", result.error());
  }
  // The record names the key it now holds.
  tStoredCertificate updated = cert;
  updated.KeyAlgorithm = algorithm;
  return saveRenewed(std::move(updated), result->Certificate, result->PrivateKey);
}

}  // namespace kestova::server
