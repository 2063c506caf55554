/*
 * Enrols a certificate with a SCEP server over HTTP. The client asks for the server's capabilities
 * and CA certificates, sends a certificate request that is enveloped and signed, and turns the
 * checked answer into PEM texts, a pending state or an error. Three members carry state between
 * calls: capabilities_ steers the transport and the cipher, caCerts_ supplies the recipient and
 * the CA part of the result, and signers_ says whose signature on an answer counts. An enrolment
 * fetches them itself when they are empty, so no other call has to come first.
 */
#include "server/certificates/scep/scep.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "lib/base64.h"
#include "lib/format.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/scep/message.h"

namespace kestova::server::scep {

// A pending enrolment is reported through this error, not through a result; RequestCertificate has
// then filled PendingInfo when the caller passed one.
const lib::Error& ErrCertificatePending() {
  static const lib::Error e("certificate pending - manual approval required");
  return e;
}
const lib::Error& ErrRequestFailed() {
  static const lib::Error e("SCEP request failed");
  return e;
}
const lib::Error& ErrServerError() {
  static const lib::Error e("server error");
  return e;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%2Bb+c" gives "a+b c".
lib::Result<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: in "%4" i + 2 is 2 and the size is 2, so it is refused, while
      // "%41" has size 3 and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return lib::Error("invalid URL escape");
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return lib::Error("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool SignedBy(const X509Certificate& cert, const X509Certificate& issuer) {
  // Matching names and extensions does not prove anything about the signature, so it is verified
  // with the issuer's key as well.
  if (X509_check_issued(issuer.get(), cert.get()) != X509_V_OK) return false;
  EVP_PKEY* pub = X509_get0_pubkey(issuer.get());
  bool ok = pub != nullptr && X509_verify(cert.get(), pub) == 1;
  ERR_clear_error();
  return ok;
}

const char* FailInfoName(const std::string& code) {
  if (code == "0") return "badAlg (0)";
  if (code == "1") return "badMessageCheck (1)";
  if (code == "2") return "badRequest (2)";
  if (code == "3") return "badTime (3)";
  if (code == "4") return "badCertID (4)";
  return nullptr;
}

}  // namespace

lib::Result<std::unique_ptr<Client>> NewClient(Config config) {
  if (config.ServerURL.empty()) return lib::Error("server URL is required");
  if (config.ServerURL.back() == '/') config.ServerURL.pop_back();
  if (config.RequestTimeout == lib::Duration::zero()) config.RequestTimeout = std::chrono::seconds(120);
  // Has to run before config is moved into the client below, because it reads the roots through a
  // pointer into config.
  auto opts = enrol::ClientOptions({.Roots = &config.CACerts,
                                    .SkipVerify = config.SkipVerify,
                                    .Timeout = config.RequestTimeout,
                                    .MinTLS = httpclient::TLSVersion::k1_2});
  if (!opts.ok()) return opts.error();
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*opts)));
}

bool Client::HasCapability(std::string_view name) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(), [&](const std::string& c) { return EqualFold(c, name); });
}

lib::Result<std::string> Client::buildURL(std::string_view operation, std::string_view message) const {
  std::string_view url = config_.ServerURL;
  if (!StartsWithFold(url, "http://") && !StartsWithFold(url, "https://")) {
    return lib::Errorf("invalid server URL: %s", httpclient::RedactURL(url));
  }
  std::string_view fragment;
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = FormDecode(part.substr(0, eq));
    auto value = FormDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key.ok() || !value.ok()) return lib::Errorf("invalid server URL: %s", httpclient::RedactURL(url));
    params[*key].push_back(*value);
  }
  // Assignment replaces an operation already in the configured address instead of sending two.
  params["operation"] = {std::string(operation)};
  if (!message.empty()) params["message"] = {std::string(message)};
  std::string out(url);
  char sep = '?';
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      out.push_back(sep);
      sep = '&';
      out += FormEncode(k) + "=" + FormEncode(v);
    }
  }
  (void)fragment;  // never sent
  return out;
}

lib::Result<httpclient::Response> Client::Get(const lib::ContextPtr& ctx, std::string_view op, std::string_view msg) {
  auto url = buildURL(op, msg);
  if (!url.ok()) return lib::Errorf("failed to create request: %w", url.error());
  auto res = http_.Do(ctx, {.URL = *url});
  if (!res.ok()) return lib::Errorf("failed to send request: %w", res.error());
  if (res->Status != 200) return lib::Errorf("server returned status %d: %w", res->Status, ErrServerError());
  return res;
}

lib::Result<std::vector<std::string>> Client::GetCACaps(const lib::ContextPtr& ctx) {
  auto res = Get(ctx, "GetCACaps", "");
  if (!res.ok()) return res.error();
  std::vector<std::string> caps;
  std::string body = Trim(res->Body);
  std::string_view rest = body;
  // The body is not changed in the loop, so this test only catches an empty answer; the loop ends
  // at the break after the last line. "AES\r\nDES3" gives "AES" and "DES3", as Trim also takes the
  // carriage return.
  while (!body.empty()) {
    auto nl = rest.find('\n');
    caps.push_back(Trim(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  // Stored after a good answer only, so a failed refresh keeps the earlier list.
  capabilities_ = caps;
  return caps;
}

// One type carries a single DER certificate, the other a PKCS #7 list. Neither name contains the
// other, so the order of the two tests does not matter, and searching instead of comparing lets
// parameters after the type pass.
lib::Result<std::vector<X509Certificate>> parseCACertBody(std::string_view content_type, std::string_view body) {
  auto one = [](std::string_view der) -> lib::Result<std::vector<X509Certificate>> {
    auto c = enrol::ParseCertificateDER(der);
    if (!c.ok()) return c.error();
    std::vector<X509Certificate> v;
    v.push_back(std::move(*c));
    return v;
  };
  if (content_type.find("application/x-x509-ca-cert") != std::string_view::npos) {
    auto certs = one(body);
    if (!certs.ok()) return lib::Errorf("failed to parse CA certificate: %w", certs.error());
    return certs;
  }
  if (content_type.find("application/x-x509-ca-ra-cert") != std::string_view::npos) {
    auto certs = enrol::ParseCertsOnly(body);
    if (!certs.ok()) return lib::Errorf("failed to parse CA/RA certificates: %w", certs.error());
    return certs;
  }
  // With another or no type both readings are tried; if both fail, the error is that of the list.
  if (auto certs = one(body); certs.ok()) return certs;
  auto certs = enrol::ParseCertsOnly(body);
  if (!certs.ok()) return lib::Errorf("failed to parse certificates: %w", certs.error());
  return certs;
}

lib::Result<std::vector<X509Certificate>> Client::GetCACert(const lib::ContextPtr& ctx) {
  auto res = Get(ctx, "GetCACert", config_.CAIdentifier);
  if (!res.ok()) return res.error();
  auto certs = parseCACertBody(res->Get("Content-Type"), res->Body);
  if (!certs.ok()) return certs.error();
  // Over plain HTTP the answer is not authenticated: with a configured CA
  // only certificates that are it, or that it issued, are taken as signers
  // of the answers.
  std::vector<X509Certificate> signers;
  for (const auto& c : *certs) {
    bool pinned = config_.CACerts.empty();
    for (const auto& ca : config_.CACerts) {
      // The bytes are compared as well as the signature, because an intermediate CA configured
      // here is not signed by itself.
      if (enrol::CertificateDER(c) == enrol::CertificateDER(ca) || SignedBy(c, ca)) pinned = true;
    }
    if (pinned) signers.push_back(c.Share());
  }
  // This refusal is essential: ParseMessage given an empty candidate list accepts the certificate
  // the message carries, which would undo the pinning.
  if (!config_.CACerts.empty() && signers.empty()) {
    return lib::Error("CA certificate does not match the configured CA");
  }
  if (config_.CACerts.empty() && StartsWithFold(config_.ServerURL, "http://") && config_.Log != nullptr) {
    config_.Log->Warn("SCEP CA is not pinned on a plain HTTP connection");
  }
  // Replaced once all checks have passed, so a failed call leaves the earlier certificates and
  // signers in place.
  caCerts_.clear();
  for (const auto& c : *certs) caCerts_.push_back(c.Share());
  signers_ = std::move(signers);
  return certs;
}

// Requests no certificate, but fills the stored capabilities and certificates, so a later
// RequestCertificate does not fetch them again.
lib::Status Client::TestConnection(const lib::ContextPtr& ctx) {
  auto caps = GetCACaps(ctx);
  if (!caps.ok()) return lib::Errorf("failed to get CA capabilities: %w", caps.error());
  if (caps->empty()) return lib::Error("no capabilities returned by server");
  auto certs = GetCACert(ctx);
  if (!certs.ok()) return lib::Errorf("failed to get CA certificate: %w", certs.error());
  if (certs->empty()) return lib::Error("no CA certificates returned by server");
  return {};
}

std::string base64Encode(std::string_view data) { return lib::Base64Encode(data, lib::Base64Alphabet::kURL, true); }

lib::Result<std::string> Client::sendPKIOperation(const lib::ContextPtr& ctx, std::string_view der) {
  httpclient::Request req;
  // Either capability means that POST is taken, which carries the raw DER; otherwise the message
  // travels as Base64 in the query of a GET.
  if (HasCapability("POSTPKIOperation") || HasCapability("SCEPStandard")) {
    auto url = buildURL("PKIOperation", "");
    if (!url.ok()) return lib::Errorf("failed to create POST request: %w", url.error());
    req = {.Method = "POST", .URL = *url, .Header = {{"Content-Type", "application/x-pki-message"}},
           .Body = std::string(der)};
  } else {
    auto url = buildURL("PKIOperation", base64Encode(der));
    if (!url.ok()) return lib::Errorf("failed to create GET request: %w", url.error());
    req = {.URL = *url};
  }
  auto res = http_.Do(ctx, req);
  if (!res.ok()) return lib::Errorf("failed to send request: %w", res.error());
  if (res->Status != 200) return lib::Errorf("server returned status %d: %s", res->Status, res->Body);
  return std::move(res->Body);
}

// Prefers a certificate that states key encipherment, then one that is no CA, then the first. For
// a CA without key usage followed by an RA with key encipherment it gives the RA. The pointer
// leads into `certs`, so that vector must outlive it and stay unchanged.
lib::Result<const X509Certificate*> getRecipientCert(const std::vector<X509Certificate>& certs) {
  if (certs.empty()) return lib::Error("no recipient certificate available");
  for (const auto& c : certs) {
    // The flag is tested first because OpenSSL reports all usage bits as set when the extension is
    // missing, so such a certificate would match.
    if ((X509_get_extension_flags(c.get()) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(c.get()) & KU_KEY_ENCIPHERMENT) != 0) {
      return &c;
    }
  }
  for (const auto& c : certs) {
    if (!certificateIsCA(c)) return &c;
  }
  return &certs.front();
}

lib::Result<PrivateKey> generateRSAKey(std::string_view algorithm) {
  // The qualifier is needed: the function of the same name in this namespace hides the outer one
  // that takes a bit count.
  if (algorithm == "rsa-2048") return server::generateRSAKey(2048);
  if (algorithm == "rsa-4096") return server::generateRSAKey(4096);
  return lib::Errorf("unsupported RSA key size: %s", algorithm);
}

lib::Result<enrol::RequestPtr> createCSR(const PrivateKey& key, const std::string& challenge,
                                         const EnrollmentRequest& r) {
  return enrol::CreateCSR(key, enrol::FieldsOf(r, challenge));
}

// The client has no issued certificate yet, so this one signs the request, and the server can
// encrypt its answer to it. The same certificate and key must therefore be kept for Decrypt.
lib::Result<X509Certificate> createSelfSignedCert(const PrivateKey& key, X509_REQ* csr) {
  CertificateTemplate t;
  auto serial = generateSerialNumber();
  if (!serial.ok()) return serial.error();
  t.serialNumber = *serial;
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(X509_REQ_get_subject_name(csr), &der);
  if (n <= 0) return lib::Error("encoding subject");
  t.subjectDER.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  lib::Time now = lib::Time::FromSystem(std::chrono::system_clock::now());
  // Starts an hour back to allow for a server clock that runs behind; with the 24 hours ahead it
  // is valid for 25 in all.
  t.notBefore = now.Add(-std::chrono::hours(1));
  t.notAfter = now.Add(std::chrono::hours(24));
  t.isCA = false;
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  return createCertificate(t, key, nullptr, key);
}

lib::Result<std::string> encodeRSAPrivateKey(const PrivateKey& key) {
  if (key.kind() != PrivateKey::Kind::kRSA) return lib::Error("not an RSA key");
  return encodePrivateKeyToPEM(key);
}

// Makes a new key on each call, so each call is also a new transaction. `pending` may be null.
lib::Result<CertificateResult> Client::RequestCertificate(const lib::ContextPtr& ctx, const EnrollmentRequest& r,
                                                          PendingInfo* pending) {
  if (capabilities_.empty()) (void)GetCACaps(ctx);  // without them the request goes out with GET
  if (caCerts_.empty()) {
    auto certs = GetCACert(ctx);
    if (!certs.ok()) return lib::Errorf("failed to get CA certificate: %w", certs.error());
    // An empty list would leave neither a recipient nor a signer to check against.
    if (caCerts_.empty()) return lib::Error("no CA certificates available");
  }
  std::string algorithm = r.KeyAlgorithm.empty() ? "rsa-2048" : r.KeyAlgorithm;
  // Turns away other key types early; a size such as "rsa-3072" passes here and is refused by
  // generateRSAKey.
  if (algorithm.rfind("rsa-", 0) != 0) return lib::Error("SCEP requires RSA keys (rsa-2048 or rsa-4096)");
  auto key = generateRSAKey(algorithm);
  if (!key.ok()) return lib::Errorf("failed to generate key: %w", key.error());
  auto csr = createCSR(*key, config_.ChallengePassword, r);
  if (!csr.ok()) return lib::Errorf("failed to create CSR: %w", csr.error());
  auto self = createSelfSignedCert(*key, csr->get());
  if (!self.ok()) return lib::Errorf("failed to create self-signed certificate: %w", self.error());
  auto recipient = getRecipientCert(caCerts_);
  if (!recipient.ok()) return recipient.error();

  // The PKCSReq.
  Attributes attrs{.MessageType = "19"};
  auto tid = TransactionIDFor(*key);
  if (!tid.ok()) return lib::Errorf("failed to create PKCSReq: %w", tid.error());
  attrs.TransactionID = *tid;
  attrs.SenderNonce.resize(16);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(attrs.SenderNonce.data()), 16) != 1) {
    return lib::Error("failed to create PKCSReq: no random nonce");
  }
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  // Triple DES is chosen only when the server names DES3 and neither AES nor SCEPStandard; a
  // server that told nothing gets AES-256.
  if (!HasCapability("AES") && !HasCapability("SCEPStandard") && HasCapability("DES3")) cipher = EVP_des_ede3_cbc();
  auto csr_der = enrol::RequestDER(csr->get());
  if (!csr_der.ok()) return lib::Errorf("failed to create PKCSReq: %w", csr_der.error());
  auto envelope = Envelope(*csr_der, **recipient, cipher);
  if (!envelope.ok()) return lib::Errorf("failed to create PKCSReq: %w", envelope.error());
  auto msg = SignMessage(*envelope, *self, *key, attrs);
  if (!msg.ok()) return lib::Errorf("failed to create PKCSReq: %w", msg.error());

  auto answer = sendPKIOperation(ctx, *msg);
  if (!answer.ok()) return lib::Errorf("failed to send PKCSReq: %w", answer.error());
  // The status below is read from signed attributes, so the signature is checked before any of it
  // is acted on.
  auto rep = ParseMessage(*answer, signers_);
  if (!rep.ok()) return lib::Errorf("failed to parse CertRep: %w", rep.error());
  if (rep->Attrs.MessageType != "3") {
    return lib::Errorf("failed to parse CertRep: unexpected message type %q", rep->Attrs.MessageType);
  }
  const std::string& status = rep->Attrs.PKIStatus;
  if (status == "0") {
    auto inner = Decrypt(rep->Content, *self, *key);
    if (!inner.ok()) return lib::Errorf("failed to decrypt response: %w", inner.error());
    auto certs = enrol::ParseCertsOnly(*inner);
    if (!certs.ok()) return lib::Errorf("failed to decrypt response: %w", certs.error());
    if (certs->empty()) return lib::Error("no certificate in response");
    // The first certificate is the one handed back; the CA texts come from GetCACert, not from
    // this answer.
    auto cert_pem = encodeCertificatePEM(certs->front());
    if (!cert_pem.ok()) return lib::Errorf("failed to encode certificate: %w", cert_pem.error());
    auto key_pem = encodeRSAPrivateKey(*key);
    if (!key_pem.ok()) return lib::Errorf("failed to encode key: %w", key_pem.error());
    auto ca_pem = enrol::CertificatesPEM(caCerts_);
    if (!ca_pem.ok()) return lib::Errorf("failed to encode CA cert: %w", ca_pem.error());
    return CertificateResult{.Certificate = std::move(*cert_pem), .PrivateKey = std::move(*key_pem),
                             .CACerts = std::move(*ca_pem), .TransactionID = attrs.TransactionID};
  }
  if (status == "2") {
    const char* name = FailInfoName(rep->Attrs.FailInfo);
    // A missing failInfo reads as "" and ends here too; both texts wrap ErrRequestFailed.
    if (name == nullptr) return lib::Errorf("%w: unknown failInfo %q", ErrRequestFailed(), rep->Attrs.FailInfo);
    return lib::Errorf("%w: %s", ErrRequestFailed(), name);
  }
  if (status == "3") {
    // The key and request exist only in this call. They are moved out so that a certificate
    // approved later can still be matched to its key; with a null pointer they are dropped.
    if (pending != nullptr) {
      pending->TransactionID = attrs.TransactionID;
      pending->SenderNonce = attrs.SenderNonce;
      pending->PrivateKey = std::move(*key);
      pending->CSR = std::move(*csr);
    }
    return ErrCertificatePending();
  }
  // An answer without a status attribute reads as "" and ends here.
  return lib::Errorf("unknown PKI status: %v", status);
}

}  // namespace kestova::server::scep
