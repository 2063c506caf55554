/*
 * Obtains and renews certificates from an ACME authority by DNS-01 challenges. A Client comes from
 * NewClient and must pass Initialize, which loads the directory, picks the DNS provider and
 * registers the account, before any certificate call. Obtain then does the work: order, publish
 * records, wait until they are visible, answer, finalise, download. With the MANUAL provider it
 * stops after noting the records, parks the order in a process-wide table and returns
 * ErrManualDNSRequired; ContinueManualOrder takes it up later. mu_ serialises these calls, while
 * pending_mu_ guards only the pending challenges.
 */
#include "server/certificates/acme/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "server/certificates/acme/protocol.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/owned.h"
#include "server/certificates/dns01/dnsclient.h"

namespace kestova::server::acme {

using namespace std::chrono_literals;

// Less a failure than a signal that somebody has to set the records by hand. Callers recognise it
// with lib::Is, so code passing it on must keep it wrapped and not turn it into text.
const lib::Error& ErrManualDNSRequired() {
  static const lib::Error err("MANUAL DNS verification required");
  return err;
}

// ---------------------------------------------------------------------------
// Keys and certificates

lib::Result<PrivateKey> parsePrivateKey(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so `pem` has to stay alive until the
  // block is decoded.
  ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return lib::Error("failed to decode PEM block");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(data);
  // The PEM label is not looked at; the bytes are tried as an EC key, then as PKCS#8, then as an
  // RSA key. Decoding moves the pointer it is given, so every attempt starts with a fresh one.
  auto try_type = [&](int type) -> EVP_PKEY* {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  };
  EVP_PKEY* key = try_type(EVP_PKEY_EC);
  if (key == nullptr) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (p8) key = EVP_PKCS82PKEY(p8.get());
  }
  if (key == nullptr) key = try_type(EVP_PKEY_RSA);
  // Failed attempts leave entries in OpenSSL's error queue of this thread, even when a later one
  // succeeds. Clearing them keeps a later call from reporting an error that is not its own.
  ERR_clear_error();
  if (key == nullptr) return lib::Error("unsupported private key type");
  return PrivateKey(key);
}

// EC keys and all others are written in different PEM forms; parsePrivateKey reads either one
// back.
lib::Result<std::string> encodePrivateKey(const PrivateKey& key) {
  if (key.kind() == PrivateKey::Kind::kECDSA) return encodePrivateKeyToPEM(key);
  return encodePrivateKeyToPKCS8PEM(key);
}

lib::Result<X509Certificate> parseCertificate(std::string_view pem) {
  // Text without any PEM block gets its own message here, before the parser sees it.
  if (pem.find("-----BEGIN") == std::string_view::npos) return lib::Error("failed to decode certificate PEM");
  return parseCertificatePEM(pem);
}

namespace {

// An empty name is accepted and stands for the default, which RequestCertificate sets to
// ecdsa-p256.
bool SupportedKeyAlgorithm(const std::string& alg) {
  return alg.empty() || alg == "ecdsa-p256" || alg == "ecdsa-p384" || alg == "rsa-2048" || alg == "rsa-4096";
}

// Frees the stack but not the extensions in it. In BuildCSR the extension has its own owner, so
// freeing it here as well would free it twice.
void FreeExtensionStack(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_free(s); }

// A certificate request for `names` (DNS names and IP addresses), the
// first as common name when it has at most 64 characters.
lib::Result<std::string> BuildCSR(const std::vector<std::string>& names, const PrivateKey& key) {
  ossl::Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req || X509_REQ_set_pubkey(req.get(), key.get()) != 1) return lib::Error("failed to build CSR");
  // 64 characters is the limit X.509 sets for a common name. A longer first name is left out of
  // the subject and appears only in the alternative names, where all names go anyway. `names` must
  // not be empty.
  if (names.front().size() <= 64) {
    X509_NAME* subj = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1)
      return lib::Error("failed to build CSR");
  }
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    // Builds the list in OpenSSL's configuration syntax: the names a and b become "DNS:a,DNS:b".
    san += (isIPAddressText(n) ? "IP:" : "DNS:") + n;
  }
  ossl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext) {
    ERR_clear_error();
    return lib::Error("failed to build CSR: invalid name");
  }
  ossl::Owned<STACK_OF(X509_EXTENSION), FreeExtensionStack> exts(sk_X509_EXTENSION_new_null());
  sk_X509_EXTENSION_push(exts.get(), ext.get());
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return lib::Error("failed to build CSR");
  // The hash follows the strength of the key: SHA-384 for a 384-bit EC key, SHA-256 for the other
  // EC keys and for RSA.
  const EVP_MD* md = key.kind() == PrivateKey::Kind::kECDSA && EVP_PKEY_get_bits(key.get()) == 384 ? EVP_sha384()
                                                                                                   : EVP_sha256();
  if (X509_REQ_sign(req.get(), key.get(), md) <= 0) {
    ERR_clear_error();
    return lib::Error("failed to sign CSR");
  }
  // The first call only measures the encoding, the second writes it. The second also moves its
  // pointer past the end, which is why it gets `p` and not the string's own pointer.
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return lib::Error("failed to encode CSR");
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

// The names of a certificate: its common name, then its DNS names and IP
// addresses, without repeats.
std::vector<std::string> CertificateNames(const X509Certificate& cert) {
  // The order matters for a renewal: BuildCSR takes the first name as common name, so the new
  // request keeps the old one. A common name a with the DNS names a and b gives a, b.
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  add(certificateCommonName(cert));
  for (const auto& n : certificateDNSNames(cert)) add(n);
  for (const auto& n : certificateIPAddresses(cert)) add(n);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The exchange with the CA

struct Session {
  // The state of one conversation with the authority. `key` is borrowed from the client and has to
  // outlive the session. `nonce` holds at most one unused nonce, and accountURL stays empty until
  // registration, which is why that request must carry the public key instead.
  httpclient::Client http;
  Directory dir;
  std::string nonce;
  std::string accountURL;
  const PrivateKey* key = nullptr;

  explicit Session(httpclient::ClientOptions o) : http(std::move(o)) {}

  static lib::Error ProblemError(const httpclient::Response& res) {
    Problem p = ParseProblem(res.Body);
    // An answer without a problem type, such as an error page of a proxy, is reported by its
    // status alone.
    if (p.Type.empty()) return lib::Error(lib::Sprintf("unexpected answer %d", res.Status));
    return lib::Error(lib::Sprintf("%d %s: %s", res.Status, p.Type, p.Detail));
  }

  void TakeNonce(const httpclient::Response& res) {
    std::string n = res.Get("Replay-Nonce");
    // An answer without the header leaves the present nonce as it is.
    if (!n.empty()) nonce = n;
  }

  lib::Status FetchNonce(const lib::ContextPtr& ctx) {
    auto res = http.Do(ctx, {.Method = "HEAD", .URL = dir.NewNonce});
    if (!res.ok()) return lib::Errorf("failed to get nonce: %w", res.error());
    TakeNonce(*res);
    if (nonce.empty()) return lib::Error("failed to get nonce: no Replay-Nonce in answer");
    return {};
  }

  // A signed POST; `payload` empty is POST-as-GET. A badNonce answer is sent
  // again with that answer's nonce, at most five times. Any answer from 400
  // on is an error holding the problem's type and detail.
  lib::Result<httpclient::Response> Post(const lib::ContextPtr& ctx, const std::string& url,
                                         const std::string& payload, bool with_jwk = false,
                                         const std::string& accept = "") {
    constexpr int kResends = 5;
    for (int attempt = 0;; ++attempt) {
      // Normally the previous answer has supplied a nonce; one is fetched only at the start or
      // when an answer brought none.
      if (nonce.empty())
        if (auto st = FetchNonce(ctx); !st.ok()) return st.error();
      // The account URL identifies the signer once it is known. With with_jwk it is left empty,
      // for the request that creates or looks up the account.
      auto body = SignJWS(*key, payload, {.URL = url, .Nonce = nonce, .KeyID = with_jwk ? "" : accountURL});
      // A nonce is good for one request. It is dropped before sending, so a failed send cannot
      // lead to its being used again.
      nonce.clear();
      if (!body.ok()) return body.error();
      httpclient::Request req{.Method = "POST", .URL = url, .Body = *body};
      req.Header.emplace_back("Content-Type", "application/jose+json");
      if (!accept.empty()) req.Header.emplace_back("Accept", accept);
      auto res = http.Do(ctx, req);
      if (!res.ok()) return res.error();
      TakeNonce(*res);
      if (res->Status < 400) return res;
      // The body is signed anew with the fresh nonce on each round. With five resends allowed,
      // attempts 0 to 5 make six sends at most. Without a new nonce in the answer the error is
      // returned at once.
      if (attempt < kResends && ParseProblem(res->Body).Type == kBadNonce && !nonce.empty()) continue;
      return ProblemError(*res);
    }
  }
};

namespace {

lib::Result<std::unique_ptr<Session>> OpenSession(const lib::ContextPtr& ctx, const std::string& url,
                                                  const ClientSettings& settings, const PrivateKey& key) {
  httpclient::ClientOptions o;
  o.Timeout = 120s;
  o.ConnectTimeout = 30s;
  o.Proxy = httpclient::ProxyMode::kEnvironment;
  o.MaxBodyBytes = httpclient::kCertificateAnswerLimit;
  o.RootsPEM = settings.ExtraRootsPEM;
  auto s = std::make_unique<Session>(std::move(o));
  // Stores the address only, so `key` must be an object that lives longer than the session;
  // Initialize passes the client's own member.
  s->key = &key;
  // The directory is read with a plain GET. It lists the addresses for nonces, accounts and
  // orders, so nothing else can be sent before it.
  auto res = s->http.Do(ctx, {.URL = url});
  if (!res.ok()) return res.error();
  if (res->Status != 200) return Session::ProblemError(*res);
  auto dir = ParseDirectory(res->Body);
  if (!dir.ok()) return lib::Errorf("failed to read directory: %w", dir.error());
  s->dir = *dir;
  return s;
}

bool Visible(const DNSClient& dns, const std::string& name, const std::string& value) {
  // A failed lookup counts as not visible, so waiting callers simply ask again. The value is
  // searched among all TXT values of the name, as a name can hold several at once.
  auto values = dns.TXT(name);
  return values.ok() && std::find(values->begin(), values->end(), value) != values->end();
}

// Polls `url` until its status leaves "pending" / "processing".
template <class T, class Parse>
lib::Result<T> Poll(Session& s, const lib::ContextPtr& ctx, const std::string& url, Parse parse,
                    lib::Duration limit) {
  lib::Time deadline = lib::SystemClock().Now().Add(limit);
  for (;;) {
    auto res = s.Post(ctx, url, "");
    if (!res.ok()) return res.error();
    auto v = parse(res->Body);
    if (!v.ok()) return v.error();
    if (v->Status != "pending" && v->Status != "processing") return v;
    // The limit is checked after an answer, so the status is asked for at least once. Every status
    // other than the two waiting ones has already gone back to the caller, who decides whether it
    // means success.
    if (lib::SystemClock().Now() >= deadline) return lib::Errorf("still %s after %s", v->Status, lib::FormatDuration(limit));
    // Sleeping ends early when the context is cancelled, and the context's error is then returned.
    if (!lib::SystemClock().SleepFor(500ms, *ctx)) return ctx->Err().error();
  }
}

lib::Status AnswerAndWait(Session& s, const lib::ContextPtr& ctx, const std::string& challenge_url,
                          const std::string& authz_url, const std::string& name) {
  // The empty object is what tells the authority to start checking. An empty payload would only
  // read the challenge.
  auto ans = s.Post(ctx, challenge_url, "{}");
  if (!ans.ok()) return lib::Errorf("failed to answer challenge of %s: %w", name, ans.error());
  auto authz = Poll<Authorization>(s, ctx, authz_url, ParseAuthorization, 300s);
  if (!authz.ok()) return lib::Errorf("authorization of %s: %w", name, authz.error());
  if (authz->Status != "valid") {
    // The authorization itself carries only a status; the reason is in its challenges. If several
    // hold an error, the last one is shown.
    std::string why;
    for (const auto& c : authz->Challenges)
      if (!c.Error.Type.empty()) why = ": " + c.Error.Type + ": " + c.Error.Detail;
    return lib::Errorf("authorization of %s is %s%s", name, authz->Status, why);
  }
  return {};
}

struct Finished {
  std::string chain;
};

lib::Result<std::string> FinalizeAndDownload(Session& s, const lib::ContextPtr& ctx, const std::string& order_url,
                                             const Order& order, const std::vector<std::string>& names,
                                             const PrivateKey& cert_key) {
  // The names must be the ones the order was made for, because the authority compares the request
  // with the order.
  auto csr = BuildCSR(names, cert_key);
  if (!csr.ok()) return csr.error();
  auto fin = s.Post(ctx, order.Finalize, lib::Sprintf(R"({"csr":"%s"})", B64URL(*csr)));
  if (!fin.ok()) return lib::Errorf("failed to finalize order: %w", fin.error());
  // Finalising may only start the issuing. The order is polled because the address of the
  // certificate appears there once it is ready.
  auto done = Poll<Order>(s, ctx, order_url, ParseOrder, 300s);
  if (!done.ok()) return lib::Errorf("failed to finalize order: %w", done.error());
  if (done->Status != "valid" || done->Certificate.empty())
    return lib::Errorf("order is %s: %s %s", done->Status, done->Error.Type, done->Error.Detail);
  // The Accept header asks for the chain as PEM, the form SplitChain and parseCertificate are
  // given afterwards.
  auto cert = s.Post(ctx, done->Certificate, "", false, "application/pem-certificate-chain");
  if (!cert.ok()) return lib::Errorf("failed to download certificate: %w", cert.error());
  return cert->Body;
}

// The process-wide table of manual orders waiting for their records.
struct ManualTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ManualOrder>> byRequest;  // guarded by mu
};
ManualTable& Manual() {
  // Allocated once and not destroyed, so it can still be used while other static objects are being
  // torn down at exit.
  static ManualTable* t = new ManualTable;
  return *t;
}

void ForgetManualOrder(const ManualOrder& o) {
  std::lock_guard<std::mutex> l(Manual().mu);
  // Removes all entries of the order, so it cannot be found through one of its other names either.
  // Must be called without holding the table's mutex.
  for (const auto& c : o.Challenges) Manual().byRequest.erase(c.RequestID);
}

}  // namespace

std::optional<ManualOrder> FindManualOrder(const std::string& request_id) {
  std::lock_guard<std::mutex> l(Manual().mu);
  auto it = Manual().byRequest.find(request_id);
  if (it == Manual().byRequest.end()) return std::nullopt;
  // Expired orders are removed only when someone asks for them; no timer does it.
  if (lib::SystemClock().Now() >= it->second->ExpiresAt) {
    // Keeps the order alive: erasing the entries drops the table's references, and `it` becomes
    // invalid while the challenges are still being walked. The entries are erased here directly
    // because ForgetManualOrder would lock the same mutex again.
    auto order = it->second;
    for (const auto& c : order->Challenges) Manual().byRequest.erase(c.RequestID);
    return std::nullopt;
  }
  return *it->second;
}

// ---------------------------------------------------------------------------
// The client

lib::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& cfg, ClientSettings settings) {
  if (cfg.directoryURL.empty()) return lib::Error("directory URL is required");
  if (cfg.email.empty()) return lib::Error("email is required");
  if (cfg.dnsProvider.empty()) return lib::Error("DNS provider is required");
  std::unique_ptr<Client> c(new Client());
  c->directoryURL_ = cfg.directoryURL;
  c->email_ = cfg.email;
  c->dnsProvider_ = cfg.dnsProvider;
  c->dnsCredentials_ = cfg.dnsCredentials;
  // Zero and negative values mean the default of 120 seconds.
  c->dnsPropagation_ = cfg.dnsPropagation > 0 ? lib::Duration(std::chrono::seconds(cfg.dnsPropagation))
                                              : lib::Duration(120s);
  if (!cfg.accountKey.empty()) {
    auto key = parsePrivateKey(cfg.accountKey);
    if (!key.ok()) return lib::Errorf("failed to parse account key: %w", key.error());
    c->accountKey_ = std::move(*key);
  }
  c->eabKeyID_ = cfg.eabKeyID;
  c->eabHMACKey_ = cfg.eabHMACKey;
  c->settings_ = std::move(settings);
  return c;
}

// Placed here because Session is a complete type in this file, and destroying libraryClient_ needs
// that.
Client::~Client() = default;

// Has to be set before Initialize, which reports a new key once and does not repeat it for a
// callback set later.
void Client::SetAccountKeyCallback(std::function<void(const std::string&)> cb) {
  std::lock_guard<std::mutex> l(mu_);
  onAccountKeyGenerated_ = std::move(cb);
}

lib::Status Client::Initialize(const lib::ContextPtr& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  // The old session goes first, so a failed Initialize leaves the client uninitialised, and
  // certificate calls are refused instead of running on old state.
  libraryClient_.reset();
  if (!accountKey_) {
    auto key = generateKeyPair("ecdsa-p256");
    if (!key.ok()) return lib::Errorf("failed to generate account key: %w", key.error());
    accountKey_ = std::move(*key);
    // The key is handed over before the account is registered, so the caller can store it even if
    // registration then fails. The callback runs while mu_ is held and must not call a method of
    // this client that takes mu_.
    if (onAccountKeyGenerated_) {
      auto pem = encodePrivateKey(accountKey_);
      if (!pem.ok()) return lib::Errorf("failed to encode account key: %w", pem.error());
      onAccountKeyGenerated_(*pem);
    }
  }
  // Finds out before any request whether the key can sign at all.
  if (auto alg = JWSAlgorithm(accountKey_); !alg.ok()) return lib::Errorf("failed to create ACME client: %w", alg.error());
  auto session = OpenSession(ctx, directoryURL_, settings_, accountKey_);
  if (!session.ok()) return lib::Errorf("failed to create ACME client: %w", session.error());

  const bool manual = dnsProvider_ == "MANUAL";
  if (manual) {
    // The provider keeps a pointer to this client and stores its challenges through AddPending.
    provider_ = std::make_unique<MANUALDNSProvider>(this);
  } else {
    ProviderEnvironment env;
    env.Resolvers = settings_.Resolvers;
    env.DNSTimeout = dnsPropagation_;
    auto p = NewDNSProvider(dnsProvider_, dnsCredentials_, env);
    if (!p.ok()) return lib::Errorf("failed to create DNS provider: %w", p.error());
    provider_ = std::move(*p);
  }

  Session& s = **session;
  std::string payload = R"({"termsOfServiceAgreed":true,"contact":[)" + lib::Sprintf("%q", "mailto:" + email_) + "]";
  // The binding to an existing customer account needs both values; with just one of them the plain
  // registration is sent.
  const bool eab = !eabKeyID_.empty() && !eabHMACKey_.empty();
  if (eab) {
    auto binding = ExternalAccountBinding(accountKey_, eabKeyID_, eabHMACKey_, s.dir.NewAccount);
    if (!binding.ok()) return lib::Errorf("failed to register account with EAB: %w", binding.error());
    payload += ",\"externalAccountBinding\":" + *binding;
  }
  payload += "}";
  // The account has no URL yet, so this request carries the public key. Later ones are signed with
  // the URL taken from the answer's Location header.
  auto res = s.Post(ctx, s.dir.NewAccount, payload, /*with_jwk=*/true);
  if (!res.ok())
    return lib::Errorf(eab ? "failed to register account with EAB: %w" : "failed to register account: %w",
                       res.error());
  // 201 for a new account, 200 for the one this key already has.
  s.accountURL = res->Get("Location");
  if (s.accountURL.empty())
    return lib::Errorf(eab ? "failed to register account with EAB: %w" : "failed to register account: %w",
                       lib::Error("no account URL in answer"));
  // Comes last, because a set libraryClient_ is what the other methods take as proof of a
  // registered account.
  libraryClient_ = std::move(*session);
  return {};
}

struct Client::Obtained {
  std::string chain;
};

// Runs one order from start to end. The caller must hold mu_, have a session and pass at least one
// name. `kept` is not used for the order itself; two of its settings are stored with a manual
// order for later.
lib::Result<Client::Obtained> Client::Obtain(const lib::ContextPtr& ctx, const std::vector<std::string>& names,
                                             const PrivateKey& cert_key, const std::string& key_algorithm,
                                             const CertificateRequest& kept, bool bundle) {
  // An IP address is proven only by an http-01 or tls-alpn-01 challenge
  // (RFC 8738), never by DNS-01: an order for one could never be finalised.
  for (const auto& n : names) {
    if (isIPAddressText(n)) {
      return lib::Errorf("IP address %s cannot be proven with a DNS-01 challenge: ask for DNS names only", n);
    }
  }
  Session& s = *libraryClient_;
  std::string ids;
  for (const auto& n : names) {
    if (!ids.empty()) ids += ",";
    ids += lib::Sprintf(R"({"type":"dns","value":%q})", n);
  }
  auto created = s.Post(ctx, s.dir.NewOrder, R"({"identifiers":[)" + ids + "]}");
  if (!created.ok()) return created.error();
  std::string order_url = created->Get("Location");
  auto order = ParseOrder(created->Body);
  if (!order.ok()) return order.error();
  if (order_url.empty()) return lib::Error("no order URL in answer");

  // What is needed to prove one name. Names that the authority already considers proven get no
  // entry.
  struct Pending {
    std::string name, authz_url, challenge_url, token, key_auth;
    bool presented = false;
  };
  std::vector<Pending> todo;
  auto thumb = JWKThumbprint(*s.key);
  if (!thumb.ok()) return thumb.error();
  for (const std::string& url : order->Authorizations) {
    auto res = s.Post(ctx, url, "");
    if (!res.ok()) return lib::Errorf("failed to fetch authorization: %w", res.error());
    auto authz = ParseAuthorization(res->Body);
    if (!authz.ok()) return lib::Errorf("failed to read authorization: %w", authz.error());
    // An authority may reuse an earlier proof. Such a name needs no record, and if all are valid,
    // the order goes straight to finalising.
    if (authz->Status == "valid") continue;
    const Challenge* dns01 = nullptr;
    for (const auto& c : authz->Challenges)
      if (c.Type == "dns-01") dns01 = &c;
    if (dns01 == nullptr || dns01->Token.empty())
      return lib::Errorf("no dns-01 challenge for %s", authz->Id.Value);
    // The key authorization is the token, a dot and the thumbprint of the account key, which ties
    // the proof to this account. The strings are copied because dns01 points into `authz`, which
    // ends with this round.
    todo.push_back({authz->Id.Value, url, dns01->URL, dns01->Token, dns01->Token + "." + *thumb});
  }

  // Every record is published first; whatever happens next, they are removed.
  const bool manual = dnsProvider_ == "MANUAL";
  struct CleanUp {
    std::vector<Pending>& todo;
    DNSProvider& p;
    const lib::ContextPtr& ctx;
    ~CleanUp() {
      for (auto& t : todo)
        if (t.presented) (void)p.CleanUp(ctx, t.name, t.token, t.key_auth);
    }
  } cleanup{todo, *provider_, ctx};
  bool manual_needed = false;
  for (auto& t : todo) {
    lib::Status st = provider_->Present(ctx, t.name, t.token, t.key_auth);
    // Set even if Present failed, since a record may have been created before the error.
    t.presented = true;
    // With MANUAL this answer is expected. The loop goes on, so that every name gets its challenge
    // and all records can be set in one go.
    if (manual && lib::Is(st, ErrManualDNSRequired())) {
      manual_needed = true;
      continue;
    }
    if (!st.ok()) return lib::Errorf("failed to present record of %s: %w", t.name, st.error());
  }
  // The order is saved with everything needed to go on later, including the new private key,
  // because the certificate will be issued for exactly that key.
  if (manual_needed) {
    auto key_pem = encodePrivateKeyToPEM(cert_key);
    if (!key_pem.ok()) return key_pem.error();
    auto mo = std::make_shared<ManualOrder>();
    mo->AccountURL = s.accountURL;
    mo->OrderURL = order_url;
    mo->CertificateKeyPEM = *key_pem;
    mo->KeyAlgorithm = key_algorithm;
    mo->Domains = names;
    mo->ExternalCAUUID = kept.ExternalCAUUID;
    mo->AutoRenew = kept.AutoRenew;
    for (auto& t : todo) {
      mo->Authorizations.push_back(t.authz_url);
      mo->ChallengeURLs.push_back(t.challenge_url);
    }
    {
      std::lock_guard<std::mutex> l(pending_mu_);
      for (auto& t : todo)
        for (const auto& [id, p] : pendingChallenges_)
          if (p.Domain == t.name && p.RecordValue == ChallengeRecordValue(t.key_auth)) mo->Challenges.push_back(p);
    }
    // The challenges were made within the same loop, so the first one's expiry serves for the
    // whole order.
    lib::Time expires = mo->Challenges.empty() ? lib::SystemClock().Now() : mo->Challenges.front().ExpiresAt;
    mo->ExpiresAt = expires;
    std::lock_guard<std::mutex> l(Manual().mu);
    // Each request ID leads to the same order, so the caller may continue with whichever one it
    // has.
    for (const auto& c : mo->Challenges) Manual().byRequest[c.RequestID] = mo;
    return ErrManualDNSRequired();
  }

  // The challenges are answered only after all records can be seen, because a failed check makes
  // an authorization invalid and a new order would be needed.
  DNSClient dns(settings_.Resolvers, dnsPropagation_);
  for (auto& t : todo) {
    const ProviderTiming timing = provider_->Timing();
    const std::string rname = ChallengeRecordName(t.name);
    const std::string value = ChallengeRecordValue(t.key_auth);
    // Every record has its own time limit, starting when its turn comes. A record already visible
    // costs one lookup and no waiting.
    lib::Time deadline = lib::SystemClock().Now().Add(timing.Timeout);
    while (!Visible(dns, rname, value)) {
      if (lib::SystemClock().Now() >= deadline)
        return lib::Errorf("record %s not visible after %s", rname, lib::FormatDuration(timing.Timeout));
      if (!lib::SystemClock().SleepFor(timing.Interval > lib::Duration{} ? timing.Interval : 2s, *ctx))
        return ctx->Err().error();
    }
  }
  for (auto& t : todo)
    if (auto st = AnswerAndWait(s, ctx, t.challenge_url, t.authz_url, t.name); !st.ok()) return st.error();

  auto chain = FinalizeAndDownload(s, ctx, order_url, *order, names, cert_key);
  if (!chain.ok()) return chain.error();
  // The two callers want different forms: a request takes the chain as it was sent, a renewal gets
  // it put together again from leaf and issuers.
  if (!bundle) {
    auto parts = SplitChain(*chain);
    if (!parts.ok()) return parts.error();
    return Obtained{parts->Leaf + parts->Issuers};
  }
  return Obtained{*chain};
}

lib::Result<CertificateResult> Client::RequestCertificate(const lib::ContextPtr& ctx, const CertificateRequest& req) {
  std::lock_guard<std::mutex> l(mu_);
  if (!libraryClient_) return lib::Error("client not initialized, call Initialize() first");
  if (req.Domains.empty()) return lib::Error("at least one domain is required");
  if (!SupportedKeyAlgorithm(req.KeyAlgorithm)) return lib::Errorf("unsupported key algorithm: %s", req.KeyAlgorithm);
  // A request always makes a new key pair, unlike a renewal, which keeps the one it is given.
  auto key = generateKeyPair(req.KeyAlgorithm.empty() ? "ecdsa-p256" : req.KeyAlgorithm);
  if (!key.ok()) return lib::Errorf("failed to obtain certificate: %w", key.error());
  auto got = Obtain(ctx, req.Domains, *key, req.KeyAlgorithm, req, true);
  if (!got.ok()) {
    // The signal is returned unwrapped, but only while there are challenges that the caller can
    // fetch and show. pending_mu_ is taken while mu_ is held; keep that order everywhere.
    if (dnsProvider_ == "MANUAL" && lib::Is(got.error(), ErrManualDNSRequired())) {
      std::lock_guard<std::mutex> pl(pending_mu_);
      if (!pendingChallenges_.empty()) return ErrManualDNSRequired();
    }
    return lib::Errorf("failed to obtain certificate: %w", got.error());
  }
  auto parts = SplitChain(got->chain);
  auto cert = parseCertificate(got->chain);
  if (!parts.ok() || !cert.ok())
    return lib::Errorf("failed to parse issued certificate: %w", parts.ok() ? cert.error() : parts.error());
  auto key_pem = encodePrivateKeyToPEM(*key);
  if (!key_pem.ok()) return lib::Errorf("failed to obtain certificate: %w", key_pem.error());
  return CertificateResult{got->chain, *key_pem, parts->Issuers, certificateNotBefore(*cert),
                           certificateNotAfter(*cert), req.Domains};
}

// Asks for the same names with the same private key, so whatever depends on the key goes on
// working. The names come from the old certificate, not from a stored setting, and a certificate
// holding an IP address is refused by Obtain.
lib::Result<CertificateResult> Client::RenewCertificate(const lib::ContextPtr& ctx, const std::string& cert_pem,
                                                        const std::string& key_pem) {
  std::lock_guard<std::mutex> l(mu_);
  if (!libraryClient_) return lib::Error("client not initialized, call Initialize() first");
  auto old = parseCertificate(cert_pem);
  if (!old.ok()) return lib::Errorf("failed to renew certificate: %w", old.error());
  auto key = parsePrivateKey(key_pem);
  if (!key.ok()) return lib::Errorf("failed to renew certificate: %w", key.error());
  std::vector<std::string> names = CertificateNames(*old);
  if (names.empty()) return lib::Errorf("failed to renew certificate: %w", lib::Error("certificate holds no names"));
  auto got = Obtain(ctx, names, *key, "", CertificateRequest{}, false);
  if (!got.ok()) return lib::Errorf("failed to renew certificate: %w", got.error());
  auto parts = SplitChain(got->chain);
  auto cert = parseCertificate(got->chain);
  if (!parts.ok() || !cert.ok())
    return lib::Errorf("failed to parse renewed certificate: %w", parts.ok() ? cert.error() : parts.error());
  auto enc = encodePrivateKeyToPEM(*key);
  if (!enc.ok()) return lib::Errorf("failed to renew certificate: %w", enc.error());
  // Here the certificate field holds the leaf alone, with the issuers beside it, whereas
  // RequestCertificate returns the full chain in that field. The names are read from the new
  // certificate.
  return CertificateResult{parts->Leaf, *enc, parts->Issuers, certificateNotBefore(*cert), certificateNotAfter(*cert),
                           certificateDNSNames(*cert)};
}

// Finishes an order parked by Obtain. Until a challenge is refused or the order is finalised it
// stays in the table, so a call that came too early can be repeated.
lib::Result<CertificateResult> Client::ContinueManualOrder(const lib::ContextPtr& ctx, const std::string& request_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!libraryClient_) return lib::Error("client not initialized, call Initialize() first");
  auto mo = FindManualOrder(request_id);
  if (!mo) return lib::Errorf("no pending manual order %s", request_id);
  Session& s = *libraryClient_;
  // The order's addresses only accept signatures of the account that created it.
  if (mo->AccountURL != s.accountURL) return lib::Error("the manual order belongs to another account");
  DNSClient dns(settings_.Resolvers, dnsPropagation_);
  // Each record is looked up once without waiting. One that is missing ends the call before the
  // authority is asked to check anything.
  for (const auto& c : mo->Challenges)
    if (!Visible(dns, c.RecordName, c.RecordValue))
      return lib::Errorf("record %s is not visible yet", c.RecordName);
  auto key = parsePrivateKey(mo->CertificateKeyPEM);
  if (!key.ok()) return lib::Errorf("failed to obtain certificate: %w", key.error());
  // Authorizations and ChallengeURLs were filled in the same loop, so index i means the same name
  // in both.
  for (std::size_t i = 0; i < mo->ChallengeURLs.size(); ++i) {
    auto res = s.Post(ctx, mo->Authorizations[i], "");
    if (!res.ok()) return lib::Errorf("failed to obtain certificate: %w", res.error());
    auto authz = ParseAuthorization(res->Body);
    if (!authz.ok()) return lib::Errorf("failed to obtain certificate: %w", authz.error());
    // An earlier call may have proven this name before it stopped; it is not answered twice.
    if (authz->Status == "valid") continue;
    if (auto st = AnswerAndWait(s, ctx, mo->ChallengeURLs[i], mo->Authorizations[i], authz->Id.Value); !st.ok()) {
      // After a refused proof this order cannot succeed any more, so a new one has to be
      // requested.
      ForgetManualOrder(*mo);
      return lib::Errorf("failed to obtain certificate: %w", st.error());
    }
  }
  // The order is read again because its finalise address is not kept in ManualOrder.
  auto res = s.Post(ctx, mo->OrderURL, "");
  if (!res.ok()) return lib::Errorf("failed to obtain certificate: %w", res.error());
  auto order = ParseOrder(res->Body);
  if (!order.ok()) return lib::Errorf("failed to obtain certificate: %w", order.error());
  auto chain = FinalizeAndDownload(s, ctx, mo->OrderURL, *order, mo->Domains, *key);
  // Removed whether or not finalising worked, so each parked order gets one attempt at it.
  ForgetManualOrder(*mo);
  if (!chain.ok()) return lib::Errorf("failed to obtain certificate: %w", chain.error());
  {
    std::lock_guard<std::mutex> pl(pending_mu_);
    // The challenges may have been created by another Client. Erasing an ID that is not in this
    // map does nothing.
    for (const auto& c : mo->Challenges) pendingChallenges_.erase(c.RequestID);
  }
  auto parts = SplitChain(*chain);
  auto cert = parseCertificate(*chain);
  if (!parts.ok() || !cert.ok())
    return lib::Errorf("failed to parse issued certificate: %w", parts.ok() ? cert.error() : parts.error());
  return CertificateResult{*chain, mo->CertificateKeyPEM, parts->Issuers, certificateNotBefore(*cert),
                           certificateNotAfter(*cert), mo->Domains};
}

// Called through the provider while Obtain runs under mu_. Taking mu_ here would lock it twice in
// one thread, hence the separate pending_mu_.
void Client::AddPending(const PendingChallenge& p) {
  std::lock_guard<std::mutex> l(pending_mu_);
  pendingChallenges_[p.RequestID] = p;
}

// Returns a copy, so the result stays valid when the entry is cleared. The flag tells an unknown
// ID from a found one. mu_ is not needed, so this works during a running request.
std::pair<PendingChallenge, bool> Client::GetPendingChallenge(const std::string& request_id) const {
  std::lock_guard<std::mutex> l(pending_mu_);
  auto it = pendingChallenges_.find(request_id);
  if (it == pendingChallenges_.end()) return {PendingChallenge{}, false};
  return {it->second, true};
}

std::vector<PendingChallenge> Client::GetAllPendingChallenges() const {
  std::lock_guard<std::mutex> l(pending_mu_);
  std::vector<PendingChallenge> out;
  for (const auto& [id, p] : pendingChallenges_) out.push_back(p);
  return out;
}

// Affects only this client's list. A parked order keeps its own copies of the challenges and can
// still be continued.
void Client::ClearPendingChallenge(const std::string& request_id) {
  std::lock_guard<std::mutex> l(pending_mu_);
  pendingChallenges_.erase(request_id);
}

lib::Status MANUALDNSProvider::Present(const lib::ContextPtr&, const std::string& domain, const std::string&,
                                       const std::string& key_authorization) {
  lib::Time now = lib::SystemClock().Now();
  PendingChallenge p;
  // The time in nanoseconds keeps repeated requests for one domain apart: domain a at nanosecond 5
  // gives "MANUAL-a-5".
  p.RequestID = lib::Sprintf("MANUAL-%s-%d", domain, now.UnixNano());
  p.Domain = domain;
  p.RecordName = ChallengeRecordName(domain);
  p.RecordValue = ChallengeRecordValue(key_authorization);
  p.ExpiresAt = now.Add(24h);
  client_->AddPending(p);
  // Returned every time, as nothing has been published yet; Obtain takes it as the sign to park
  // the order.
  return ErrManualDNSRequired();
}

lib::Status MANUALDNSProvider::CleanUp(const lib::ContextPtr&, const std::string&, const std::string&,
                                       const std::string&) {
  // Obtain calls this as soon as the order is parked, when the records have yet to be set, so the
  // pending challenge must survive it.
  return {};
}

}  // namespace kestova::server::acme
