/*
 * Connects signers and fixed identities to OpenSSL's client certificate callback. A hook puts a
 * heap copy of its source into a slot of the TLS context and passes the same pointer to the
 * callback, so the copy lives exactly as long as the context. In a handshake both callbacks end in
 * InstallIdentity; one asks its signer anew, the other reuses a single identity.
 */
#include "server/certificates/signers/signer_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace kestova::server {

namespace {

// The TLS context's slot for its signer; the context frees it with itself.
int SignerIndex() {
  // A static local registers the slot once, even with several threads. OpenSSL also runs the free
  // function for contexts that never filled the slot; the pointer is then null and the delete does
  // nothing.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TLSCertificateSigner*>(ptr); });
  return index;
}

X509* ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The slot of a context's fixed identity.
int IdentityIndex() {
  // A slot of its own, because the free function must delete a different type than the signer's.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const TLSClientIdentity>*>(ptr);
      });
  return index;
}

// 1 with the identity installed on `ssl`, 0 to fail the handshake.
int InstallIdentity(SSL* ssl, const TLSClientIdentity& id) {
  if (id.Certificate.empty() || !id.Key) return 0;
  X509* leaf = ParseDER(id.Certificate.front());
  if (leaf == nullptr) return 0;
  // The certificate is set before the key, so that OpenSSL can check the key against it.
  int ok = SSL_use_certificate(ssl, leaf);
  // SSL_use_certificate takes its own reference, so this one is released whether or not it
  // succeeded.
  X509_free(leaf);
  if (ok != 1) return 0;
  if (SSL_use_PrivateKey(ssl, id.Key->get()) != 1) return 0;
  // Without this, the loop would append to chain certificates already on the connection.
  SSL_clear_chain_certs(ssl);
  // Starts at 1, since entry 0 is already set as the leaf: for a client certificate and its CA,
  // just the CA is added.
  for (std::size_t i = 1; i < id.Certificate.size(); ++i) {
    X509* c = ParseDER(id.Certificate[i]);
    if (c == nullptr) return 0;
    // On success the connection owns the certificate; on failure it still belongs to this
    // function.
    if (SSL_add0_chain_cert(ssl, c) != 1) {
      X509_free(c);
      return 0;
    }
  }
  return 1;
}

// Called by OpenSSL when the server asks for a client certificate.
int OnCertificateRequest(SSL* ssl, void* arg) {
  const auto* signer = static_cast<const TLSCertificateSigner*>(arg);
  auto identity = (*signer)(CertificateRequestInfo{});
  if (!identity.ok() || !*identity) return 0;
  return InstallIdentity(ssl, **identity);
}

int OnCertificateRequestFixed(SSL* ssl, void* arg) {
  // The pointer inside is not null, because IdentityTLSHook refuses a null identity before it
  // registers this callback.
  return InstallIdentity(ssl, **static_cast<const std::shared_ptr<const TLSClientIdentity>*>(arg));
}

}  // namespace

httpclient::TLSContextHook SignerTLSHook(TLSCertificateSigner signer) {
  auto shared = std::make_shared<const TLSCertificateSigner>(std::move(signer));
  return [shared](ssl_ctx_st* ctx) -> lib::Status {
    // A copy per context, so the context does not depend on the hook staying alive.
    auto* own = new TLSCertificateSigner(*shared);
    if (SSL_CTX_set_ex_data(ctx, SignerIndex(), own) != 1) {
      delete own;
      return lib::Error("failed to attach the client certificate signer");
    }
    // Registered after the context has taken ownership, so a failed attach leaves no callback
    // pointing at the deleted copy.
    SSL_CTX_set_cert_cb(ctx, OnCertificateRequest, own);
    return {};
  };
}

httpclient::TLSContextHook IdentityTLSHook(std::shared_ptr<const TLSClientIdentity> identity) {
  return [identity](ssl_ctx_st* ctx) -> lib::Status {
    // Checked when the hook runs, so a null identity becomes an error while the context is set up.
    if (!identity) return lib::Error("no client certificate");
    auto* own = new std::shared_ptr<const TLSClientIdentity>(identity);
    if (SSL_CTX_set_ex_data(ctx, IdentityIndex(), own) != 1) {
      delete own;
      return lib::Error("failed to attach the client certificate");
    }
    SSL_CTX_set_cert_cb(ctx, OnCertificateRequestFixed, own);
    return {};
  };
}

}  // namespace kestova::server
