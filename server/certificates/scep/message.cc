/*
 * Turns SCEP messages into DER and back with OpenSSL's PKCS #7 calls. On the way out a request is
 * encrypted for the recipient, and the envelope is then signed together with the SCEP attributes;
 * on the way in the signature is checked before content and attributes are read, and the content
 * is decrypted last. Two things are set up for the whole process on first use: the attribute
 * identifiers registered with OpenSSL and the loaded providers.
 */
#include "server/certificates/scep/message.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <mutex>

#include "lib/format.h"
#include "server/certificates/ca/owned.h"
#include "server/certificates/enrol/enrol.h"

namespace kestova::server::scep {
namespace {

using PKCS7Ptr = ossl::Owned<PKCS7, PKCS7_free>;
// Frees the list but not its certificates: sk_X509_push takes no reference, so they still belong
// to the caller.
void FreeCertStack(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertStack = ossl::Owned<STACK_OF(X509), FreeCertStack>;
using enrol::OpenSSLError;

struct Nids {
  int messageType, pkiStatus, failInfo, senderNonce, recipientNonce, transID;
};

const Nids& SCEPNids() {
  static const Nids nids = [] {
    auto make = [](const char* oid, const char* name) {
      // Looked up first, because creating an identifier that is already registered fails.
      int nid = OBJ_txt2nid(oid);
      if (nid == NID_undef) nid = OBJ_create(oid, name, name);
      return nid;
    };
    return Nids{make("2.16.840.1.113733.1.9.2", "scepMessageType"),
                make("2.16.840.1.113733.1.9.3", "scepPkiStatus"),
                make("2.16.840.1.113733.1.9.4", "scepFailInfo"),
                make("2.16.840.1.113733.1.9.5", "scepSenderNonce"),
                make("2.16.840.1.113733.1.9.6", "scepRecipientNonce"),
                make("2.16.840.1.113733.1.9.7", "scepTransactionID")};
  }();
  return nids;
}

// DES-CBC lives in OpenSSL 3's legacy provider: it is loaded (next to the
// default provider) the first time an envelope is opened and stays loaded.
void LoadLegacyProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly turns off the automatic loading of the default one, so
    // without this line AES, SHA-256 and RSA would no longer be available.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // A failed load is not reported here; it shows later as a failed decryption if the envelope
    // needs that provider.
    ERR_clear_error();
  });
}

std::string BIOText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

lib::Result<PKCS7Ptr> ReadPKCS7(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // d2i moves p past the bytes it consumed, so trailing data is refused: 100 bytes of structure in
  // a 102-byte input leave p two short of the end.
  if (!p7 || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return lib::Error("not a PKCS #7 structure");
  }
  return p7;
}

lib::Result<std::string> WritePKCS7(PKCS7* p7) {
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  if (n <= 0) return lib::Error(OpenSSLError("encoding PKCS #7 structure"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

lib::Status AddAttr(PKCS7_SIGNER_INFO* si, int nid, int type, const std::string& value) {
  // An empty value counts as success, which lets SignMessage pass all six attributes whatever the
  // message uses.
  if (value.empty()) return {};
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1 ||
      PKCS7_add_signed_attribute(si, nid, type, s) != 1) {
    // On success the attribute owns the string, so it is freed on this path alone; freeing null
    // does nothing.
    ASN1_STRING_free(s);
    return lib::Error(OpenSSLError("adding signed attribute"));
  }
  return {};
}

std::string ReadAttr(PKCS7_SIGNER_INFO* si, int nid) {
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, nid);
  if (t == nullptr) return "";
  // The value is a union, so the type must be checked before asn1_string is read. Other types give
  // "", the same as a missing attribute.
  if (t->type != V_ASN1_PRINTABLESTRING && t->type != V_ASN1_OCTET_STRING && t->type != V_ASN1_UTF8STRING &&
      t->type != V_ASN1_IA5STRING) {
    return "";
  }
  const ASN1_STRING* s = t->value.asn1_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

lib::Result<std::string> Envelope(std::string_view data, const X509Certificate& recipient, const EVP_CIPHER* cipher) {
  CertStack recips(sk_X509_new_null());
  sk_X509_push(recips.get(), recipient.get());
  ossl::BIOPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  // Binary mode keeps OpenSSL from converting line endings, which would corrupt DER.
  PKCS7Ptr p7(PKCS7_encrypt(recips.get(), in.get(), cipher, PKCS7_BINARY));
  if (!p7) return lib::Error(OpenSSLError("enveloping"));
  return WritePKCS7(p7.get());
}

lib::Result<std::string> Decrypt(std::string_view der, const X509Certificate& cert, const PrivateKey& key) {
  auto p7 = ReadPKCS7(der);
  if (!p7.ok()) return p7.error();
  if (!PKCS7_type_is_enveloped(p7->get())) return lib::Error("not a PKCS #7 enveloped-data structure");
  LoadLegacyProviders();
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  // The certificate selects the recipient entry by issuer and serial number, so it must be the one
  // the sender encrypted for.
  if (PKCS7_decrypt(p7->get(), key.get(), cert.get(), out.get(), PKCS7_BINARY) != 1) {
    return lib::Error(OpenSSLError("decryption failed"));
  }
  return BIOText(out.get());
}

lib::Result<std::string> SignMessage(std::string_view content, const X509Certificate& signer, const PrivateKey& key,
                                     const Attributes& a) {
  const Nids& n = SCEPNids();
  // The partial flag leaves the structure open so that a SHA-256 signer and the attributes can be
  // added; PKCS7_final then computes the signature, which covers them.
  constexpr int kFlags = PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  PKCS7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  if (!p7) return lib::Error(OpenSSLError("creating signed data"));
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7.get(), signer.get(), key.get(), EVP_sha256(), kFlags);
  if (si == nullptr) return lib::Error(OpenSSLError("adding signer"));
  for (auto st : {AddAttr(si, n.transID, V_ASN1_PRINTABLESTRING, a.TransactionID),
                  AddAttr(si, n.messageType, V_ASN1_PRINTABLESTRING, a.MessageType),
                  AddAttr(si, n.pkiStatus, V_ASN1_PRINTABLESTRING, a.PKIStatus),
                  AddAttr(si, n.failInfo, V_ASN1_PRINTABLESTRING, a.FailInfo),
                  AddAttr(si, n.senderNonce, V_ASN1_OCTET_STRING, a.SenderNonce),
                  AddAttr(si, n.recipientNonce, V_ASN1_OCTET_STRING, a.RecipientNonce)}) {
    if (!st.ok()) return st.error();
  }
  ossl::BIOPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (PKCS7_final(p7.get(), in.get(), kFlags) != 1) return lib::Error(OpenSSLError("signing"));
  return WritePKCS7(p7.get());
}

lib::Result<Message> ParseMessage(std::string_view der, const std::vector<X509Certificate>& candidates) {
  auto p7 = ReadPKCS7(der);
  if (!p7.ok() || !PKCS7_type_is_signed(p7->get())) return lib::Error("not a PKCS #7 signed-data message");
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7->get());
  // With exactly one signer, the attributes read from entry 0 belong to the signature that was
  // verified.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return lib::Error("message must have one signer");
  CertStack certs(sk_X509_new_null());
  for (const auto& c : candidates) sk_X509_push(certs.get(), c.get());
  // No certificate chain is checked, so trust rests on the candidates. Given some, NOINTERN stops
  // OpenSSL from looking for the signer among the message's own certificates; given none, the
  // carried certificate is used and the check proves only that its key signed.
  int flags = PKCS7_BINARY | PKCS7_NOVERIFY | (candidates.empty() ? 0 : PKCS7_NOINTERN);
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  if (PKCS7_verify(p7->get(), certs.get(), nullptr, nullptr, out.get(), flags) != 1) {
    ERR_clear_error();
    return lib::Error("signature verification failed");
  }
  Message m;
  m.Content = BIOText(out.get());
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7->get(), certs.get(), flags);
  if (signers != nullptr && sk_X509_num(signers) > 0) {
    X509* s = sk_X509_value(signers, 0);
    // The signer is borrowed from the message or the candidates; the extra reference lets it
    // outlive both. Freeing the stack below leaves the certificates alone.
    X509_up_ref(s);
    m.Signer = X509Certificate(s);
  }
  sk_X509_free(signers);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  const Nids& n = SCEPNids();
  m.Attrs.TransactionID = ReadAttr(si, n.transID);
  m.Attrs.MessageType = ReadAttr(si, n.messageType);
  m.Attrs.PKIStatus = ReadAttr(si, n.pkiStatus);
  m.Attrs.FailInfo = ReadAttr(si, n.failInfo);
  m.Attrs.SenderNonce = ReadAttr(si, n.senderNonce);
  m.Attrs.RecipientNonce = ReadAttr(si, n.recipientNonce);
  return m;
}

lib::Result<std::string> TransactionIDFor(const PrivateKey& key) {
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(key.get(), &spki);
  if (n <= 0) return lib::Error(OpenSSLError("encoding public key"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_Digest(spki, static_cast<std::size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1) return lib::Error(OpenSSLError("hashing public key"));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte gives two digits, high half first: 0xA7 becomes "A7", and the 32-byte digest 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace kestova::server::scep
