// The ACME client (RFC 8555) of the external certificate authorities: it
// registers an account, orders certificates whose names it proves with the
// DNS-01 challenge, and renews stored certificates.
//
//   auto c = acme::NewClient({.directoryURL = url, .email = "ops@example.test",
//                             .dnsProvider = "RFC2136", .dnsCredentials = creds});
//   (*c)->SetAccountKeyCallback([&](const std::string& pem) { store(pem); });
//   if (auto st = (*c)->Initialize(ctx); !st.ok()) ...
//   auto res = (*c)->RequestCertificate(ctx, {.Domains = {"a.example.test"}});
//   if (!res.ok() && lib::Is(res.error(), acme::ErrManualDNSRequired())) {
//     for (const auto& p : (*c)->GetAllPendingChallenges()) show(p);
//     ... once the records are published:
//     res = (*c)->ContinueManualOrder(ctx, p.RequestID);
//   }
//
// Locks: `mu_` serialises Initialize, RequestCertificate, RenewCertificate
// and ContinueManualOrder; the account-key callback runs under it (so the
// callback may take the configuration lock, never the reverse). The pending
// table has its own lock `pending_mu_`, never held while an order runs.
// The manual orders waiting for their records live in a process-wide table
// with its own lock, taken alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/certificates/dns01/provider.h"
#include "x509/pem.h"

namespace kestova::server::acme {

struct ClientConfig {
  std::string directoryURL;
  std::string email;
  std::string dnsProvider;  // a provider id, or "MANUAL"
  std::string dnsCredentials;
  int dnsPropagation = 0;  // seconds; <= 0: 120
  std::string accountKey;  // PEM; empty: Initialize makes one
  std::string eabKeyID;
  std::string eabHMACKey;
};

// What the program sets rather than the administrator.
struct ClientSettings {
  // Recursive resolvers ("host:port") asked whether a record is visible; also
  // those the providers use.
  std::vector<std::string> Resolvers = ProviderEnvironment::DefaultResolvers();
  // Extra trusted roots (PEM) for the ACME connection in place of the
  // system's; empty: the system's.
  std::string ExtraRootsPEM;
};

struct CertificateRequest {
  std::vector<std::string> Domains;
  std::string KeyAlgorithm;  // "", "ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa-4096"
  // The external CA the request is for and the record's auto-renew switch;
  // kept with a waiting manual order.
  std::string ExternalCAUUID;
  bool AutoRenew = false;
};

struct CertificateResult {
  std::string Certificate;
  std::string PrivateKey;
  std::string IssuerCert;
  lib::Time NotBefore;
  lib::Time NotAfter;
  std::vector<std::string> Domains;
};

struct PendingChallenge {
  std::string RequestID;    // "requestId"
  std::string Domain;       // "domain"
  std::string RecordName;   // "recordName"
  std::string RecordValue;  // "recordValue"
  lib::Time ExpiresAt;      // "expiresAt"
};

// "MANUAL DNS verification required", compared by identity.
const lib::Error& ErrManualDNSRequired();

class Client;

// The DNS-01 provider of the manual mode: it records the challenge for the
// administrator and publishes nothing.
class MANUALDNSProvider final : public DNSProvider {
 public:
  explicit MANUALDNSProvider(Client* client) : client_(client) {}
  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  ProviderTiming Timing() const override { return {}; }

 private:
  Client* client_;
};

struct Session;  // the directory, HTTP client, nonce and account of one Initialize

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetAccountKeyCallback(std::function<void(const std::string&)> cb);
  lib::Status Initialize(const lib::ContextPtr& ctx);
  lib::Result<CertificateResult> RequestCertificate(const lib::ContextPtr& ctx, const CertificateRequest& req);
  lib::Result<CertificateResult> RenewCertificate(const lib::ContextPtr& ctx, const std::string& cert_pem,
                                                  const std::string& key_pem);
  // Finishes the manual order waiting under `request_id` (any of its
  // request ids) once its records are published: answers its challenges,
  // finalises and downloads. Needs an initialised client of the order's
  // account.
  lib::Result<CertificateResult> ContinueManualOrder(const lib::ContextPtr& ctx, const std::string& request_id);

  std::pair<PendingChallenge, bool> GetPendingChallenge(const std::string& request_id) const;
  std::vector<PendingChallenge> GetAllPendingChallenges() const;
  void ClearPendingChallenge(const std::string& request_id);

  lib::Duration dnsPropagation() const { return dnsPropagation_; }

 private:
  friend lib::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& cfg, ClientSettings settings);
  friend class MANUALDNSProvider;
  Client() = default;

  void AddPending(const PendingChallenge& p);
  struct Obtained;
  lib::Result<Obtained> Obtain(const lib::ContextPtr& ctx, const std::vector<std::string>& names,
                               const PrivateKey& cert_key, const std::string& key_algorithm,
                               const CertificateRequest& kept, bool bundle);

  std::string directoryURL_, email_, dnsProvider_, dnsCredentials_;
  lib::Duration dnsPropagation_{};
  PrivateKey accountKey_;
  std::string eabKeyID_, eabHMACKey_;
  std::unique_ptr<Session> libraryClient_;  // guarded by mu_
  DNSProviderPtr provider_;                 // guarded by mu_
  ClientSettings settings_;
  mutable std::mutex pending_mu_;
  std::map<std::string, PendingChallenge> pendingChallenges_;  // guarded by pending_mu_
  std::mutex mu_;
  std::function<void(const std::string&)> onAccountKeyGenerated_;
};

lib::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& cfg, ClientSettings settings = {});

// The three key helpers of the client.
lib::Result<PrivateKey> parsePrivateKey(std::string_view pem);
lib::Result<std::string> encodePrivateKey(const PrivateKey& key);
lib::Result<X509Certificate> parseCertificate(std::string_view pem);

// A manual order waiting for its records, as the process-wide table keeps
// it under each of its request ids until ExpiresAt (lost at restart).
struct ManualOrder {
  std::string AccountURL;
  std::string OrderURL;
  std::vector<std::string> Authorizations;
  std::vector<std::string> ChallengeURLs;
  std::vector<PendingChallenge> Challenges;
  std::string CertificateKeyPEM;
  std::string KeyAlgorithm;
  std::vector<std::string> Domains;
  std::string ExternalCAUUID;
  bool AutoRenew = false;  // the request's switch, for the record the order ends in
  lib::Time ExpiresAt;
};
std::optional<ManualOrder> FindManualOrder(const std::string& request_id);

}  // namespace kestova::server::acme
