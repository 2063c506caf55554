/*
 * Builds the TLS side of a listener and picks, for each handshake, the certificate that fits the
 * client. Load parses the configured pairs into one ordered list, sets the protocol versions and
 * registers two callbacks on the OpenSSL context. During a handshake OnClientHello has Choose read
 * the raw ClientHello extensions and installs the chosen pair on that connection, while OnALPN
 * settles the application protocol. The list does not change after Load returns, so the callbacks
 * read it without a lock. They hold only a raw pointer to the context object, which must therefore
 * outlive its handshakes.
 */
#include "server/core/transport/listener/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string_view>

#include "lib/format.h"
#include "sslutil/sslutil.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::server::listener_internal {
namespace {

// Owns its OpenSSL objects but has no destructor: whoever holds one must call Free or pass the
// pointers on. Free also works on a half-filled pair, since the OpenSSL free functions accept
// null.
struct ParsedPair {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  void Free() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
    leaf = nullptr;
    key = nullptr;
    chain = nullptr;
  }
};

// The first certificate in the PEM text becomes the leaf and those after it the chain, in input
// order. On success the caller owns the result; each failure path releases what was parsed so far.
lib::Result<ParsedPair> ParsePair(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  ParsedPair p;
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  p.leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (p.leaf == nullptr) {
    BIO_free(cb);
    ERR_clear_error();
    return lib::Error("failed to find any PEM data in certificate input");
  }
  p.chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(p.chain, extra);
  BIO_free(cb);
  // The loop above ends on a failed read, which leaves an error in the thread's queue even at a
  // normal end of input. It is dropped here so that it cannot pass for a key error below.
  ERR_clear_error();

  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  p.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (p.key == nullptr) {
    std::string why = sslutil::OpenSSLError("no key found");
    p.Free();
    return lib::Errorf("failed to parse private key: %s", why);
  }
  if (X509_check_private_key(p.leaf, p.key) != 1) {
    ERR_clear_error();
    p.Free();
    return lib::Error("private key does not match public key");
  }
  return p;
}

// The length-prefixed names of a ClientHello ALPN list or extension body.
bool ListHas(const unsigned char* in, unsigned int len, std::string_view want, const unsigned char** at) {
  // Each entry is a length byte followed by the name. In the 12 bytes 02 "h2" 08 "http/1.1", the
  // second entry starts at i = 3 and ends at 3 + 1 + 8 = 12, just within bounds. On a match, `at`
  // points to the length byte, so the caller gets both size and text.
  unsigned int i = 0;
  while (i < len) {
    unsigned int n = in[i];
    // An entry that runs past the end stops the search before its name is read.
    if (i + 1 + n > len) return false;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
      *at = in + i;
      return true;
    }
    i += 1 + n;
  }
  return false;
}

// Reads only the first entry of the extension: list length (2 bytes), name type (1), name length
// (2), name. For "a.io" the name length is 4, the list length 7 and the whole body 9. A missing or
// malformed extension gives "", which Choose treats as no name requested.
std::string RequestedServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 5) return "";
  size_t list = (static_cast<size_t>(p[0]) << 8) | p[1];
  if (list + 2 != len || p[2] != TLSEXT_NAMETYPE_host_name) return "";
  size_t n = (static_cast<size_t>(p[3]) << 8) | p[4];
  if (n + 5 > len) return "";
  return std::string(reinterpret_cast<const char*>(p + 5), n);
}

// The signature schemes of the ClientHello; empty when it lists none.
std::vector<unsigned> SignatureSchemes(SSL* ssl) {
  std::vector<unsigned> out;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) != 1 || len < 2) return out;
  size_t list = (static_cast<size_t>(p[0]) << 8) | p[1];
  // A two-byte list length precedes two-byte codes: 00 04 04 03 08 04 gives 0x0403 and 0x0804. The
  // test against `len` keeps reads inside the body when the stated length is too large.
  for (size_t i = 2; i + 1 < len && i < list + 2; i += 2) out.push_back((unsigned(p[i]) << 8) | p[i + 1]);
  return out;
}

bool KeySuits(EVP_PKEY* key, const std::vector<unsigned>& schemes) {
  // Without a list from the client there is nothing to filter by, so any key passes.
  if (schemes.empty()) return true;
  auto has = [&](std::initializer_list<unsigned> want) {
    for (unsigned s : schemes)
      for (unsigned w : want)
        if (s == w) return true;
    return false;
  };
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return has({0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0201});
    case EVP_PKEY_RSA_PSS:
      return has({0x0809, 0x080a, 0x080b});
    case EVP_PKEY_ED25519:
      return has({0x0807});
    case EVP_PKEY_ED448:
      return has({0x0808});
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t glen = 0;
      // The curve may be reported under either of two names, hence the paired comparisons below.
      // If the query fails, the zeroed buffer reads as an empty name and any of the three EC codes
      // is accepted.
      EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen);
      std::string_view g(group);
      if (g == "prime256v1" || g == "P-256") return has({0x0403});
      if (g == "secp384r1" || g == "P-384") return has({0x0503});
      if (g == "secp521r1" || g == "P-521") return has({0x0603});
      return has({0x0403, 0x0503, 0x0603});
    }
    default:
      return true;
  }
}

}  // namespace

lib::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto p = ParsePair(cert_pem, key_pem);
  if (!p.ok()) return p.error();
  // The pair was parsed only to check it, and nothing else would release it.
  p->Free();
  return {};
}

// The context and its connections hold their own references to certificates and keys, so this
// drops only the list's share.
TLSServerContext::~TLSServerContext() {
  for (auto& kp : pairs_) {
    X509_free(kp.leaf);
    EVP_PKEY_free(kp.key);
    sk_X509_pop_free(kp.chain, X509_free);
  }
}

// A certificate that cannot be found or parsed is logged and skipped, so one bad entry does not
// stop the listener. `logger` may be null.
lib::Result<std::shared_ptr<TLSServerContext>> TLSServerContext::Load(const ListenerConfig& cfg,
                                                                      const CertificateSource& certificates,
                                                                      logging::Logger* logger) {
  if (cfg.certificates.empty()) {
    if (logger) logger->Error("TLS certificates are not configured");
    return lib::Error("missing TLS certificate names");
  }
  std::shared_ptr<TLSServerContext> tls(new TLSServerContext());
  std::vector<std::string> loaded;
  for (const auto& entry : cfg.certificates) {
    std::string uuid(lib::TrimSpace(entry));
    // Blank entries are passed over silently; a list of nothing but blanks ends at the empty-pairs
    // check below.
    if (uuid.empty()) continue;
    if (!certificates) {
      if (logger) logger->Warnf("TLS certificate '%s' not found in database, skipping", uuid);
      continue;
    }
    auto found = certificates(uuid);
    if (!found.ok()) {
      if (logger) logger->Warnf("Failed to decode TLS certificate '%s': %v, skipping", uuid, found.error());
      continue;
    }
    // An error means the lookup failed, while an empty value means there is no such certificate.
    if (!found->has_value()) {
      if (logger) logger->Warnf("TLS certificate '%s' not found in database, skipping", uuid);
      continue;
    }
    const ServerCertificate& material = **found;
    if (material.certPEM.empty() || material.keyPEM.empty()) {
      if (logger) logger->Warnf("TLS certificate '%s' does not contain valid material, skipping", uuid);
      continue;
    }
    auto pair = ParsePair(material.certPEM, material.keyPEM);
    if (!pair.ok()) {
      if (logger) logger->Warnf("Failed to create TLS certificate from '%s': %v, skipping", uuid, pair.error());
      continue;
    }
    // Ownership of the three pointers moves to pairs_, whose destructor loop frees them; `pair`
    // must not be freed as well.
    tls->pairs_.push_back(KeyPair{uuid, pair->leaf, pair->key, pair->chain});
    loaded.push_back(uuid);
    if (logger) logger->Infof("Loaded TLS certificate: %s", uuid);
  }
  if (tls->pairs_.empty()) {
    if (logger) logger->Error("Failed to load any valid TLS certificate");
    return lib::Error("no valid TLS certificate");
  }
  if (logger) logger->Infof("Total loaded certificates %d: %s", loaded.size(), lib::FormatList(loaded));

  TLSVersionChoice versions = ChooseTLSVersions(cfg.tlsVersions);
  for (const auto& v : versions.unknown) {
    if (logger) logger->Warnf("Unknown TLS version '%s', will be ignored", v);
  }
  using K = TLSVersionChoice::Kind;
  switch (versions.kind) {
    case K::kBoth:
      if (logger) logger->Info("Using TLS versions 1.2 and 1.3");
      break;
    case K::kOnly12:
      if (logger) logger->Info("Using only TLS version 1.2");
      break;
    case K::kOnly13:
      if (logger) logger->Info("Using only TLS version 1.3");
      break;
    case K::kDefault13:
      if (logger) logger->Warn("No valid TLS version selected, using default 1.3");
      break;
  }

  SSL_CTX* ctx = tls->ssl_.native_handle();
  // The two flags become a range: both give 1.2 to 1.3, allow12 alone pins both ends to 1.2, and
  // allow13 alone pins them to 1.3.
  SSL_CTX_set_min_proto_version(ctx, versions.allow12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, versions.allow13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection gives its record buffers back (about 34 KiB each):
  // workstations keep theirs open all day.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &TLSServerContext::OnALPN, nullptr);
  // OpenSSL keeps this pointer as is and takes no share in the shared_ptr.
  SSL_CTX_set_client_hello_cb(ctx, &TLSServerContext::OnClientHello, tls.get());
  // The first pair also serves any handshake that skips the callback.
  const KeyPair& first = tls->pairs_.front();
  if (SSL_CTX_use_cert_and_key(ctx, first.leaf, first.key, first.chain, 1) != 1) {
    std::string why = sslutil::OpenSSLError("cannot use certificate");
    if (logger) logger->Warnf("Failed to create TLS certificate from '%s': %v, skipping", first.uuid, why);
    return lib::Error("no valid TLS certificate");
  }
  return tls;
}

// Order in the configuration decides between equal matches. With an RSA pair and then a P-256 pair
// for the same host, a client listing only 0x0403 fails KeySuits on the first and gets the second.
const TLSServerContext::KeyPair& TLSServerContext::Choose(SSL* ssl) const {
  if (pairs_.size() == 1) return pairs_.front();
  std::string name = RequestedServerName(ssl);
  std::vector<unsigned> schemes = SignatureSchemes(ssl);
  for (const auto& kp : pairs_) {
    // Without a requested name, the key type alone decides.
    if (!name.empty()) {
      in6_addr ip6{};
      in_addr ip4{};
      // Addresses in a certificate are a separate kind of name that the host check does not
      // compare, so a literal IPv4 or IPv6 address takes the other call.
      bool is_ip = inet_pton(AF_INET, name.c_str(), &ip4) == 1 || inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
      int ok = is_ip ? X509_check_ip_asc(kp.leaf, name.c_str(), 0)
                     : X509_check_host(kp.leaf, name.data(), name.size(), 0, nullptr);
      // Covers both a mismatch (0) and an error (negative).
      if (ok != 1) continue;
    }
    if (!KeySuits(kp.key, schemes)) continue;
    return kp;
  }
  // A handshake with no match still gets a certificate, and the client judges whether to accept
  // it.
  return pairs_.front();
}

// Runs before OpenSSL settles on a certificate, which is why the pair can still be swapped here.
// `arg` is the object registered in Load.
int TLSServerContext::OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const TLSServerContext*>(arg);
  const KeyPair& kp = self->Choose(ssl);
  // Only the chosen pair may serve: the context's default pair would
  // otherwise stay available for its key type and could be preferred.
  SSL_certs_clear(ssl);
  if (SSL_use_cert_and_key(ssl, kp.leaf, kp.key, kp.chain, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int TLSServerContext::OnALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                             unsigned int inlen, void*) {
  // HTTP/1.1 first: the administrator API speaks only HTTP/1.1, and gRPC
  // clients offer "grpc-exp" and "h2" but never "http/1.1". A gRPC client
  // refuses a connection without a selected protocol, so "h2" must be
  // chosen whenever it is the one on offer.
  const unsigned char* at = nullptr;
  if (ListHas(in, inlen, "http/1.1", &at) || ListHas(in, inlen, "h2", &at)) {
    *outlen = at[0];
    *out = at + 1;
    // `out` points into the client's own list, so nothing is allocated or copied.
    return SSL_TLSEXT_ERR_OK;
  }
  // The handshake goes on with no protocol selected.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace kestova::server::listener_internal
