#include "server/certificates/ca/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <argon2.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "lib/base64.h"
#include "lib/format.h"
#include "server/certificates/ca/owned.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

using ossl::BIOPtr;
using ossl::Deleter;
using ossl::NamesPtr;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

void FreeBags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void FreeSafes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Deleter<STACK_OF(PKCS12_SAFEBAG), FreeBags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Deleter<STACK_OF(PKCS7), FreeSafes>>;

constexpr int kPKCS12Iterations = 2048;
constexpr int kPKCS12SaltLength = 16;

lib::Error SSLError(std::string_view what) { return lib::Errorf("%s: %s", what, sslutil::OpenSSLError("failed")); }

// One bag list packed into an encrypted or a plain content.
bool PushBag(STACK_OF(PKCS12_SAFEBAG) * bags, PKCS12_SAFEBAG* bag) {
  if (bag == nullptr) return false;
  if (sk_PKCS12_SAFEBAG_push(bags, bag) <= 0) {
    PKCS12_SAFEBAG_free(bag);
    return false;
  }
  return true;
}

void FreeArchive(struct archive* a) { archive_write_free(a); }

// The ZIP writer's sink: the bytes written so far.
la_ssize_t AppendToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

lib::Result<std::string> WriteZIP(std::initializer_list<std::pair<std::string, std::string_view>> members) {
  std::string out;
  std::unique_ptr<struct archive, Deleter<struct archive, FreeArchive>> a(archive_write_new());
  if (!a) return lib::Error("creating archive writer");
  auto fail = [&](std::string_view step) { return lib::Errorf("%s: %s", step, archive_error_string(a.get())); };
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) return fail("setting ZIP format");
  if (archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK) return fail("setting deflate");
  // Every byte goes to the sink at once; no padding of the last block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open2(a.get(), &out, nullptr, AppendToString, nullptr, nullptr) != ARCHIVE_OK) {
    return fail("opening archive");
  }
  for (const auto& [name, data] : members) {
    std::unique_ptr<archive_entry, Deleter<archive_entry, archive_entry_free>> e(archive_entry_new());
    if (!e) return lib::Error("creating archive entry");
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return fail("writing archive header");
    if (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      return fail("writing archive data");
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("closing archive");
  return out;
}

void PutBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

lib::Result<std::string> certificateDER(const X509Certificate& cert) {
  if (!cert) return lib::Error("empty certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return SSLError("encoding certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

lib::Result<std::string> createPKCS12(const PrivateKey& key, const X509Certificate& cert, std::string_view password) {
  if (!cert || !key) return lib::Error("certificate and key are required");
  const std::string pw(password);
  unsigned char key_id[EVP_MAX_MD_SIZE];
  unsigned int key_id_len = 0;
  if (X509_digest(cert.get(), EVP_sha1(), key_id, &key_id_len) != 1) return SSLError("digesting certificate");

  SafesPtr safes(sk_PKCS7_new_null());
  BagsPtr cert_bags(sk_PKCS12_SAFEBAG_new_null());
  BagsPtr key_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!safes || !cert_bags || !key_bags) return lib::Error("allocating PKCS12 bags");

  PKCS12_SAFEBAG* cert_bag = PKCS12_SAFEBAG_create_cert(cert.get());
  if (cert_bag == nullptr || !PKCS12_add_localkeyid(cert_bag, key_id, static_cast<int>(key_id_len)) ||
      !PushBag(cert_bags.get(), cert_bag)) {
    if (cert_bag != nullptr && sk_PKCS12_SAFEBAG_num(cert_bags.get()) == 0) PKCS12_SAFEBAG_free(cert_bag);
    return SSLError("creating certificate bag");
  }
  PKCS7* cert_safe = PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pw.c_str(), -1, nullptr, kPKCS12SaltLength,
                                              kPKCS12Iterations, cert_bags.get(), nullptr, nullptr);
  if (cert_safe == nullptr || sk_PKCS7_push(safes.get(), cert_safe) <= 0) {
    PKCS7_free(cert_safe);
    return SSLError("encrypting certificate bag");
  }

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return SSLError("encoding private key");
  PKCS12_SAFEBAG* key_bag = PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
      NID_aes_256_cbc, pw.c_str(), -1, nullptr, kPKCS12SaltLength, kPKCS12Iterations, p8.get(), nullptr, nullptr);
  if (key_bag == nullptr) return SSLError("encrypting key bag");
  if (!PKCS12_add_localkeyid(key_bag, key_id, static_cast<int>(key_id_len))) {
    PKCS12_SAFEBAG_free(key_bag);
    return SSLError("creating key bag");
  }
  if (!PushBag(key_bags.get(), key_bag)) return SSLError("creating key bag");
  PKCS7* key_safe = PKCS12_pack_p7data(key_bags.get());
  if (key_safe == nullptr || sk_PKCS7_push(safes.get(), key_safe) <= 0) {
    PKCS7_free(key_safe);
    return SSLError("packing key bag");
  }

  P12Ptr p12(PKCS12_add_safes(safes.get(), 0));
  if (!p12) return SSLError("assembling PKCS12");
  if (PKCS12_set_mac(p12.get(), pw.c_str(), -1, nullptr, kPKCS12SaltLength, kPKCS12Iterations, EVP_sha256()) != 1) {
    return SSLError("setting PKCS12 MAC");
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return SSLError("encoding PKCS12");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

lib::Result<std::string> createZIPArchive(std::string_view name, std::string_view cert_pem, std::string_view key_pem) {
  return WriteZIP({{std::string(name) + ".crt", cert_pem}, {std::string(name) + ".key", key_pem}});
}

lib::Result<std::string> createDERZIPArchive(std::string_view name, std::string_view cert_der,
                                             std::string_view key_pem) {
  return WriteZIP({{std::string(name) + ".der", cert_der}, {std::string(name) + ".key", key_pem}});
}

lib::Result<std::string> createCSRFromCertificate(const X509Certificate& cert, const PrivateKey& key) {
  if (!cert || !key) return lib::Error("certificate and key are required");
  const EVP_MD* md = nullptr;
  switch (key.kind()) {
    case PrivateKey::Kind::kRSA:
      md = EVP_sha256();
      break;
    case PrivateKey::Kind::kECDSA: {
      const int bits = EVP_PKEY_get_bits(key.get());
      md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
      break;
    }
    case PrivateKey::Kind::kEd25519:
      break;
    default:
      return lib::Error("unsupported private key type");
  }
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return lib::Error("allocating request");
  if (X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert.get())) != 1) {
    return SSLError("setting subject");
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return SSLError("setting public key");

  // The DNS names, IP addresses and e-mail addresses of the certificate.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  NamesPtr old_names(sans);
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return lib::Error("allocating names");
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS && gn->type != GEN_IPADD && gn->type != GEN_EMAIL) continue;
    GENERAL_NAME* copy = GENERAL_NAME_dup(gn);
    if (copy == nullptr || sk_GENERAL_NAME_push(names.get(), copy) <= 0) {
      GENERAL_NAME_free(copy);
      return lib::Error("copying names");
    }
  }
  if (sk_GENERAL_NAME_num(names.get()) > 0) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    const bool ok = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!ok) X509_EXTENSION_free(ext);
    const bool added = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!added) return SSLError("adding names");
  }
  if (X509_REQ_sign(req.get(), key.get(), md) <= 0) return SSLError("signing request");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return SSLError("encoding request");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

lib::Result<std::string> encryptPEMKeyArgon2(std::string_view der, std::string_view pem_type,
                                             std::string_view password) {
  unsigned char salt[32];
  if (RAND_bytes(salt, sizeof salt) != 1) return SSLError("generating salt");
  unsigned char aes_key[32];
  const int rc = argon2id_hash_raw(kKeyArgon2Time, kKeyArgon2MemoryKiB, kKeyArgon2Lanes, password.data(),
                                   password.size(), salt, sizeof salt, aes_key, sizeof aes_key);
  if (rc != ARGON2_OK) return lib::Errorf("deriving key: %s", argon2_error_message(rc));
  unsigned char nonce[12];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    OPENSSL_cleanse(aes_key, sizeof aes_key);
    return SSLError("generating nonce");
  }

  std::string body(reinterpret_cast<const char*>(salt), sizeof salt);
  body.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  PutBE32(body, kKeyArgon2Time);
  PutBE32(body, kKeyArgon2MemoryKiB);
  body.push_back(static_cast<char>(kKeyArgon2Lanes));
  const std::size_t head = body.size();
  body.resize(head + der.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(body.data()) + head;

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aes_key, nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(der.data()),
                                    static_cast<int>(der.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + len + fin) == 1;
  OPENSSL_cleanse(aes_key, sizeof aes_key);
  if (!ok) return SSLError("encrypting key");

  const std::string b64 = lib::Base64Encode(body);
  std::string pem = lib::Sprintf("-----BEGIN %s-----\n", pem_type);
  pem += "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-GCM-ARGON2ID\n\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem.push_back('\n');
  }
  pem += lib::Sprintf("-----END %s-----\n", pem_type);
  return pem;
}

}  // namespace kestova::server
