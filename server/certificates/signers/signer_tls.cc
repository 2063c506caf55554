#include "server/certificates/signers/signer_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace kestova::server {

namespace {

// The TLS context's slot for its signer; the context frees it with itself.
int SignerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TLSCertificateSigner*>(ptr); });
  return index;
}

X509* ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Called by OpenSSL when the server asks for a client certificate: 1 with
// the identity installed on `ssl`, 0 to fail the handshake.
int OnCertificateRequest(SSL* ssl, void* arg) {
  const auto* signer = static_cast<const TLSCertificateSigner*>(arg);
  auto identity = (*signer)(CertificateRequestInfo{});
  if (!identity.ok() || !*identity || (*identity)->Certificate.empty() || !(*identity)->Key) return 0;
  const TLSClientIdentity& id = **identity;
  X509* leaf = ParseDER(id.Certificate.front());
  if (leaf == nullptr) return 0;
  int ok = SSL_use_certificate(ssl, leaf);
  X509_free(leaf);
  if (ok != 1) return 0;
  if (SSL_use_PrivateKey(ssl, id.Key->get()) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < id.Certificate.size(); ++i) {
    X509* c = ParseDER(id.Certificate[i]);
    if (c == nullptr) return 0;
    if (SSL_add0_chain_cert(ssl, c) != 1) {
      X509_free(c);
      return 0;
    }
  }
  return 1;
}

}  // namespace

httpclient::TLSContextHook SignerTLSHook(TLSCertificateSigner signer) {
  auto shared = std::make_shared<const TLSCertificateSigner>(std::move(signer));
  return [shared](ssl_ctx_st* ctx) -> lib::Status {
    auto* own = new TLSCertificateSigner(*shared);
    if (SSL_CTX_set_ex_data(ctx, SignerIndex(), own) != 1) {
      delete own;
      return lib::Error("failed to attach the client certificate signer");
    }
    SSL_CTX_set_cert_cb(ctx, OnCertificateRequest, own);
    return {};
  };
}

}  // namespace kestova::server
