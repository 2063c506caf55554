// SCEP PKI messages (RFC 8894) on OpenSSL's PKCS #7: signed data with the
// SCEP attributes around enveloped data, and their reading and checking.
//
//   auto env = scep::Envelope(csr_der, recipient, EVP_aes_256_cbc());
//   auto msg = scep::SignMessage(*env, self_signed, key, {.MessageType = "19", ...});
//   auto rep = scep::ParseMessage(answer, candidates);   // signature checked
//   auto inner = scep::Decrypt(rep->Content, self_signed, key);
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "x509/pem.h"

namespace kestova::server::scep {

// The SCEP attributes of a message; empty ones are not written.
struct Attributes {
  std::string TransactionID;
  std::string MessageType;  // "19" PKCSReq, "3" CertRep
  std::string PKIStatus;    // "0", "2", "3"
  std::string FailInfo;     // "0".."4"
  std::string SenderNonce;  // bytes
  std::string RecipientNonce;
};

// `data` enveloped for `recipient` with `cipher`, DER.
lib::Result<std::string> Envelope(std::string_view data, const X509Certificate& recipient, const EVP_CIPHER* cipher);
// The content of an enveloped-data DER structure, decrypted with the key of
// `cert`. DES-CBC and DES-EDE3-CBC are accepted beside AES.
lib::Result<std::string> Decrypt(std::string_view der, const X509Certificate& cert, const PrivateKey& key);

// Signed data (SHA-256) over `content` by `key` under `signer`, carrying
// the attributes as signed attributes and `signer` as certificate; DER.
lib::Result<std::string> SignMessage(std::string_view content, const X509Certificate& signer, const PrivateKey& key,
                                     const Attributes& attrs);

struct Message {
  Attributes Attrs;
  std::string Content;   // the signed content (an enveloped-data DER or empty)
  X509Certificate Signer;
};

// A signed PKI message whose signature is made by one of `candidates`; with
// no candidates, by the certificate the message carries. Errors: "not a
// PKCS #7 signed-data message", "signature verification failed".
lib::Result<Message> ParseMessage(std::string_view der, const std::vector<X509Certificate>& candidates);

// The transaction id for a public key: the SHA-256 digest of its
// SubjectPublicKeyInfo in upper-case hex.
lib::Result<std::string> TransactionIDFor(const PrivateKey& key);

}  // namespace kestova::server::scep
