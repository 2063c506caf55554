/*
 * Decides whether a completed session's answer proves the authentication. verifyAuthentication
 * decodes the certificate, then checks its dates, its chain to the anchors and last the signature
 * over the challenge, and returns the first failure. The chain comes before the signature because
 * the key that verifies the signature is taken from that certificate. Nothing is cached: the
 * anchor folder is read again on each call that reaches the chain check, and the time comes from
 * the caller.
 */
#include "server/identity/smartid/verify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <filesystem>
#include <memory>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "server/identity/smartid/internal.h"
#include "x509/pem.h"

namespace kestova::server::smartid {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Pairs an algorithm name from the answer with the function that returns its digest. A function
// pointer lets the table be constexpr, which the digest objects themselves would not.
struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
};

constexpr std::array<Algorithm, 3> kAlgorithms{{
    {"sha256WithRSAEncryption", EVP_sha256},
    {"sha384WithRSAEncryption", EVP_sha384},
    {"sha512WithRSAEncryption", EVP_sha512},
}};

// Adds every PEM certificate of the folder's files to `store`; the number added.
int LoadAnchors(std::string_view dir, X509_STORE* store) {
  int added = 0;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields no entries, and the count
  // stays 0. Subfolders are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(dir), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto text = lib::ReadFile(entry.path().string());
    if (!text.ok()) continue;
    // The BIO reads straight from text's memory, so text has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  BIO_free);
    // One file may hold several certificates. The loop ends at the first read that fails, so a
    // malformed block hides those after it in the same file.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes a reference of its own, so this one is released either way.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    internal::OpenSSLError();  // the end of the file is an error on the queue
  }
  return added;
}

// X509_cmp_time counts an equal time as earlier. A certificate is thus valid from the very second
// of notBefore, and already expired in the second of notAfter.
lib::Status CheckValidity(X509* cert, lib::Time now) {
  time_t t = static_cast<time_t>(now.Unix());
  if (X509_cmp_time(X509_get0_notBefore(cert), &t) > 0) {
    return lib::Error("certificate is not yet valid");
  }
  if (X509_cmp_time(X509_get0_notAfter(cert), &t) < 0) {
    return lib::Error("certificate has expired");
  }
  return {};
}

lib::Status CheckChain(X509* cert, std::string_view anchorsDir, lib::Time now) {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  // An empty folder name is refused before anything is read, and a folder without a usable
  // certificate fails here, not as a chain error.
  if (!store || anchorsDir.empty() || LoadAnchors(anchorsDir, store.get()) == 0) {
    return lib::Errorf("no trust anchors in %s", anchorsDir.empty() ? std::string_view("(none)") : anchorsDir);
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // No untrusted certificates are passed in, so an intermediate has to be among the anchors for a
  // chain to use it.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    return lib::Errorf("certificate chain: %v", internal::OpenSSLError());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Makes the validity of the CA certificates count at `now` too, in place of the system clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.Unix()));
  // An intermediate CA placed among the anchors is an anchor of its own.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    return lib::Errorf("certificate chain: %s", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

lib::Status CheckSignature(X509* cert, const Signature& sig, std::string_view rpChallenge) {
  const EVP_MD* md = nullptr;
  for (const auto& a : kAlgorithms) {
    if (a.name == sig.Algorithm) md = a.digest();
  }
  // An unknown name leaves md null and is refused before anything is decoded.
  if (md == nullptr) return lib::Errorf("unsupported signature algorithm: %s", sig.Algorithm);
  auto value = lib::Base64Decode(sig.Value);
  if (!value.ok()) return lib::Errorf("signature: %w", value.error());
  auto data = signedData(rpChallenge);
  if (!data.ok()) return data.error();
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // A key that is not RSA gets the same message as a wrong signature.
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return lib::Error("signature does not verify");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to mctx and is not freed separately.
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return lib::Errorf("signature: %v", internal::OpenSSLError());
  }
  const int ok = EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(value->data()), value->size(),
                                  reinterpret_cast<const unsigned char*>(data->data()), data->size());
  // A failed verification can leave errors on the queue; clearing them keeps them out of a later
  // call's message.
  internal::OpenSSLError();
  // Only 1 is a match: 0 means a mismatch and a negative value another error.
  if (ok != 1) return lib::Error("signature does not verify");
  return {};
}

}  // namespace

lib::Result<std::string> signedData(std::string_view rpChallenge) {
  auto raw = lib::Base64Decode(rpChallenge);
  // 32 bytes are 44 Base64 characters ending in one "=". Text that decodes to another length is
  // refused.
  if (!raw.ok() || raw->size() != 32) return lib::Error("invalid challenge");
  return *raw;
}

lib::Status verifyAuthentication(const SessionResult& result, std::string_view rpChallenge,
                                 std::string_view anchorsDir, lib::Time now) {
  if (!result.Cert) return lib::Error("no certificate in the answer");
  auto der = lib::Base64Decode(result.Cert->Value);
  if (!der.ok()) return lib::Errorf("certificate: %w", der.error());
  // d2i_X509 advances the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return lib::Errorf("certificate: %w", internal::OpenSSLError());
  // The dates go first so that an expired certificate is reported as such and not as a general
  // chain error.
  if (auto st = CheckValidity(cert.get(), now); !st.ok()) return st;
  if (auto st = CheckChain(cert.get(), anchorsDir, now); !st.ok()) return st;
  if (!result.Sig) return lib::Error("no signature in the answer");
  return CheckSignature(cert.get(), *result.Sig, rpChallenge);
}

}  // namespace kestova::server::smartid
