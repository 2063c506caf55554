/*
 * Turns OpenSSL's C interfaces into plain strings and numbers for the callers. The functions keep
 * no state of their own. What links them is OpenSSL's per-thread error queue: a call that fails
 * leaves its reason there, and OpenSSLError takes it out on the same thread.
 */
#include "sslutil/sslutil.h"

#include <openssl/err.h>
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace kestova::sslutil {

void InitWithoutExitCleanup() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::optional<std::string> SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high half first: the byte 0xaf becomes "af", and the 32 bytes of the
  // digest become 64 characters.
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

long PBEIterations(const X509_ALGOR* alg) {
  if (alg == nullptr || alg->parameter == nullptr) return 0;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (pbe2 == nullptr) return -1;
    long n = 0;
    const X509_ALGOR* kdf = pbe2->keyfunc;
    if (kdf != nullptr && OBJ_obj2nid(kdf->algorithm) == NID_id_pbkdf2) {
      auto* p = kdf->parameter == nullptr ? nullptr
                                          : static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(
                                                ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter));
      // ASN1_INTEGER_get itself gives -1 for a count that does not fit a long, so unreadable
      // parameters and a huge count look alike to the caller.
      n = p != nullptr ? ASN1_INTEGER_get(p->iter) : -1;
      PBKDF2PARAM_free(p);
    }
    PBE2PARAM_free(pbe2);
    return n;
  }
  auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
  // Parameters that are not a salt and a count mean some other algorithm here, hence 0 and not the
  // -1 of PBES2.
  if (pbe == nullptr) return 0;
  const long n = ASN1_INTEGER_get(pbe->iter);
  PBEPARAM_free(pbe);
  return n;
}


}  // namespace kestova::sslutil
