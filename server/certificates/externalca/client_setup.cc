/*
 * Turns the stored settings of an external CA into a protocol client, or into a failure with its
 * reply text. The three builders copy the plain settings into the client's config, unseal the
 * secrets and create the client last, so a setting that cannot be used ends the set-up first. EST
 * and SCEP also load a CA certificate from the store when the settings name one.
 * AccountKeyStoreBack goes the other way: it seals a key that an ACME client reports and writes it
 * into the live configuration.
 */
#include "server/certificates/externalca/client_setup.h"

#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/enrol.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/external_cas.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server::externalca {

namespace {

// Leaves `client` null, which is what Setup::ok() tests; a failure needs no flag of its own.
template <class C>
Setup<C> Fail(SetupFailure::Kind kind, std::string message) {
  Setup<C> s;
  s.failure = {kind, std::move(message)};
  return s;
}

// The stored certificate `uuid` as the one CA certificate of a trust list;
// the failure's text otherwise.
std::optional<SetupFailure> LoadCACert(const CertificateStore& store, const std::string& uuid,
                                       std::vector<X509Certificate>& out) {
  // Look up, decode, parse: each step has its own text so that the reply tells which one failed.
  // `out` is appended to after the last step, so a failure leaves it as it was.
  std::optional<tStoredCertificate> record = store.getCertificate(uuid);
  if (!record) return SetupFailure{SetupFailure::Kind::kOther, "CA certificate not found"};
  auto material = record->decodedMaterial();
  if (!material.ok()) {
    return SetupFailure{SetupFailure::Kind::kOther,
                        lib::Sprintf("failed to decode CA certificate: %v", material.error())};
  }
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) {
    return SetupFailure{SetupFailure::Kind::kOther, lib::Sprintf("failed to parse CA certificate: %v", cert.error())};
  }
  out.push_back(std::move(*cert));
  return std::nullopt;
}

}  // namespace

Setup<est::Client> SetupESTClient(const tConfigEST& settings, const CertificateStore& store, lib::Duration timeout) {
  using Kind = SetupFailure::Kind;
  est::Config c;
  c.ServerURL = settings.serverUrl;
  c.AuthType = settings.authType;
  c.SkipVerify = settings.skipVerify;
  c.RequestTimeout = timeout;
  // "both" sets both flags, so the two blocks below run one after the other. A part the type does
  // not ask for is not loaded, even when its settings are still stored.
  const bool basic = settings.authType == "basic" || settings.authType == "both";
  const bool certificate = settings.authType == "certificate" || settings.authType == "both";
  if (basic) {
    // A password in the clear would be readable by anyone on the way.
    const std::string scheme = lib::AsciiLower(lib::TrimSpace(settings.serverUrl)).substr(0, 7);
    if (scheme == "http://" && (!settings.username.empty() || !settings.password.empty())) {
      return Fail<est::Client>(Kind::kOther,
                               "EST credentials are never sent over plain http: use an https server address");
    }
    c.Username = settings.username;
    if (!settings.password.empty()) {
      auto plain = decryptSecret(settings.password);
      if (!plain.ok()) return Fail<est::Client>(Kind::kUnseal, lib::Sprintf("failed to decrypt password: %v", plain.error()));
      c.Password = std::move(*plain);
    }
  }
  // With no certificate chosen the set-up goes on without one; a chosen one that is missing or has
  // no key is an error.
  if (certificate && !settings.clientCertUuid.empty()) {
    std::optional<tStoredCertificate> record = store.getCertificate(settings.clientCertUuid);
    if (!record) return Fail<est::Client>(Kind::kClientCert, "client certificate not found");
    auto material = record->decodedMaterial();
    if (!material.ok()) {
      return Fail<est::Client>(Kind::kOther, lib::Sprintf("failed to decode client certificate: %v", material.error()));
    }
    // The kind matters to the callers: the certificate requests answer kClientCert with 400, as a
    // choice the user can correct, and kOther with 500.
    if (material->key.empty()) return Fail<est::Client>(Kind::kClientCert, "client certificate has no private key");
    // With its stored chain: the server may trust only the root.
    auto loaded = enrol::LoadClientCertificate(material->cert, material->key);
    if (!loaded.ok()) {
      return Fail<est::Client>(Kind::kOther, lib::Sprintf("failed to load client certificate: %v", loaded.error()));
    }
    c.ClientCert = std::move(*loaded);
  }
  if (!settings.caCertUuid.empty()) {
    if (auto f = LoadCACert(store, settings.caCertUuid, c.CACerts)) return Fail<est::Client>(f->kind, f->message);
  }
  auto client = est::NewClient(std::move(c));
  if (!client.ok()) return Fail<est::Client>(Kind::kOther, lib::Sprintf("failed to create EST client: %v", client.error()));
  Setup<est::Client> s;
  s.client = std::move(*client);
  return s;
}

// The stored challenge password is unsealed first and then replaced by `challenge` when one is
// given. A stored value that cannot be unsealed therefore ends the set-up even if `challenge`
// would have taken its place.
Setup<scep::Client> SetupSCEPClient(const tConfigSCEP& settings, const CertificateStore& store,
                                    lib::Duration timeout, const std::string& challenge, logging::Logger* log) {
  using Kind = SetupFailure::Kind;
  scep::Config c;
  c.ServerURL = settings.serverUrl;
  c.CAIdentifier = settings.caIdentifier;
  c.SkipVerify = settings.skipVerify;
  c.RequestTimeout = timeout;
  c.Log = log;
  if (!settings.challengePassword.empty()) {
    auto plain = decryptSecret(settings.challengePassword);
    if (!plain.ok()) {
      return Fail<scep::Client>(Kind::kUnseal, lib::Sprintf("failed to decrypt challenge password: %v", plain.error()));
    }
    c.ChallengePassword = std::move(*plain);
  }
  // Comes from a request body in plain form, so it does not go through decryptSecret.
  if (!challenge.empty()) c.ChallengePassword = challenge;
  if (!settings.caCertUuid.empty()) {
    if (auto f = LoadCACert(store, settings.caCertUuid, c.CACerts)) return Fail<scep::Client>(f->kind, f->message);
  }
  auto client = scep::NewClient(std::move(c));
  if (!client.ok()) {
    return Fail<scep::Client>(Kind::kOther, lib::Sprintf("failed to create SCEP client: %v", client.error()));
  }
  Setup<scep::Client> s;
  s.client = std::move(*client);
  return s;
}

Setup<acme::Client> SetupACMEClient(const tConfigACME& settings, const acme::ClientSettings& program) {
  using Kind = SetupFailure::Kind;
  acme::ClientConfig c;
  c.directoryURL = settings.directoryUrl;
  c.email = settings.email;
  c.dnsProvider = settings.dnsProvider;
  c.dnsPropagation = static_cast<int>(settings.dnsPropagation);
  c.eabKeyID = settings.eabKeyId;
  // Ties a sealed setting to the config field that takes its plain value. Both are references, so
  // writing to `to` fills `c` directly; the table must not outlive `settings` or `c`.
  struct Sealed {
    const std::string& from;
    std::string& to;
    const char* failure;
  };
  const Sealed sealed[] = {
      {settings.dnsCredentials, c.dnsCredentials, "failed to decrypt credentials: %v"},
      {settings.accountKey, c.accountKey, "failed to decrypt account key: %v"},
      {settings.eabHmacKey, c.eabHMACKey, "failed to decrypt EAB HMAC key: %v"},
  };
  for (const Sealed& s : sealed) {
    // An unset secret stays empty in the config. The account key is one of these until a
    // store-back has written it.
    if (s.from.empty()) continue;
    auto plain = decryptSecret(s.from);
    if (!plain.ok()) return Fail<acme::Client>(Kind::kUnseal, lib::Sprintf(s.failure, plain.error()));
    s.to = std::move(*plain);
  }
  auto client = acme::NewClient(c, program);
  if (!client.ok()) {
    return Fail<acme::Client>(Kind::kOther, lib::Sprintf("failed to create ACME client: %v", client.error()));
  }
  Setup<acme::Client> s;
  s.client = std::move(*client);
  return s;
}

// The returned function holds a reference to `cfg` and the bare `log` pointer, so both must
// outlive the client that it is given to. The uuid is held by value.
std::function<void(const std::string&)> AccountKeyStoreBack(tConfig& cfg, std::string ca_uuid,
                                                            logging::Logger* log) {
  return [&cfg, ca_uuid = std::move(ca_uuid), log](const std::string& key_pem) {
    auto sealed = encryptSecret(key_pem);
    if (!sealed.ok()) {
      if (log != nullptr) log->Errorf("Failed to encrypt ACME account key: %v", sealed.error());
      return;
    }
    // Live first, then the save: the account is registered with this key
    // already, so the key must not wait for the file.
    lib::Status st = ChangeExternalCAsLive(cfg, [&](std::vector<tConfigExternalCA>& cas) {
      for (tConfigExternalCA& ca : cas) {
        // The CA is searched for when the key arrives, not when the function is made, since the
        // list may have changed during the exchange. If the CA is gone or has no ACME section, no
        // entry is changed.
        if (ca.uuid == ca_uuid && ca.acme) {
          ca.acme->accountKey = *sealed;
          break;
        }
      }
    });
    if (!st.ok() && log != nullptr) log->Errorf("Failed to save ACME account key: %v", st.error());
  };
}

}  // namespace kestova::server::externalca
