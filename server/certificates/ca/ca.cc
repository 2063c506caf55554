/*
 * Creates and reads X.509 material with OpenSSL: key pairs, certificates, revocation lists,
 * signing requests, and the values found inside certificates. Issuing runs through
 * createCertificate, which checks the keys, fills a new X509 from the template, adds the
 * extensions and signs last; the self-signed path is a thin layer over it. Builders return a
 * Result or Status whose message carries OpenSSL's error text, while readers answer a missing
 * certificate with an empty, false, unknown or -1 value. OpenSSL objects are held by owning
 * pointers, and raw ones are released by hand up to the call that passes their ownership on.
 * Several functions clear OpenSSL's error queue after an expected failure, so that a later message
 * does not report a stale cause.
 */
#include "server/certificates/ca/ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unicode/uchar.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/format.h"
#include "lib/text.h"
#include "server/certificates/ca/owned.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

using ossl::BIOPtr;
using ossl::Deleter;
using ossl::NamesPtr;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using KeyIDPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;

using CRLPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using DistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, Deleter<CRL_DIST_POINTS, CRL_DIST_POINTS_free>>;

// The stack owns its objects, so they are released together with it; freeing the stack alone would
// leave them behind.
void FreeUsages(EXTENDED_KEY_USAGE* eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
using UsagesPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeUsages>>;

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied out
// before the caller's BIO goes away.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The digest a key signs with: SHA-384 for P-384, none for Ed25519 (it
// hashes by itself), SHA-256 otherwise.
const EVP_MD* SigningDigest(const PrivateKey& key) {
  switch (key.kind()) {
    case PrivateKey::Kind::kEd25519:
      // Ed25519 signing in OpenSSL refuses an explicit digest, so null has to reach the sign call.
      return nullptr;
    case PrivateKey::Kind::kECDSA:
      // P-256 has 256 bits and stays with SHA-256; P-384 has 384 and takes SHA-384, as would any
      // larger curve.
      return EVP_PKEY_get_bits(key.get()) > 256 ? EVP_sha384() : EVP_sha256();
    default:
      return EVP_sha256();
  }
}

// An empty value is left out rather than written as an empty attribute. The arguments -1 and 0
// append the entry as a separate component at the end, so the order of calls is the order in the
// name.
lib::Status AddName(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return {};
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return lib::Errorf("setting subject %s: %s", field, sslutil::OpenSSLError("rejected"));
  }
  return {};
}

// Writes from the widest attribute to the most specific, and the first failure ends it.
// Certificates and signing requests both go through here, so their subjects come out in the same
// order.
lib::Status AddSubject(X509_NAME* name, const CertificateSubject& s) {
  if (auto st = AddName(name, "C", s.country); !st.ok()) return st;
  if (auto st = AddName(name, "ST", s.province); !st.ok()) return st;
  if (auto st = AddName(name, "L", s.locality); !st.ok()) return st;
  if (auto st = AddName(name, "O", s.organization); !st.ok()) return st;
  return AddName(name, "CN", s.commonName);
}

// The value is encoded into the certificate, so the caller keeps ownership of it and may free it
// afterwards. X509V3_ADD_REPLACE adds the extension or overwrites one of the same kind, so a
// repeated call does not produce a duplicate.
lib::Status AddExtension(X509* x, int nid, void* value, bool critical, std::string_view what) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    return lib::Errorf("adding %s: %s", what, sslutil::OpenSSLError("rejected"));
  }
  return {};
}

// Writes into a field the certificate already owns. ASN1_TIME_set itself picks the encoding,
// UTCTime through 2049 and GeneralizedTime from 2050 on, as RFC 5280 wants.
lib::Status SetTime(ASN1_TIME* field, const lib::Time& t, std::string_view what) {
  if (ASN1_TIME_set(field, static_cast<time_t>(t.Unix())) == nullptr) {
    return lib::Errorf("setting %s: %s", what, sslutil::OpenSSLError("time out of range"));
  }
  return {};
}

// The issuer's subject key identifier as an authority key identifier,
// added through `add` (a certificate's or a CRL's); nothing when the
// issuer has none.
template <class Add>
lib::Status AddAuthorityKeyID(const X509Certificate& issuer, Add add) {
  const ASN1_OCTET_STRING* issuer_ski = X509_get0_subject_key_id(issuer.get());
  if (issuer_ski == nullptr) return {};
  KeyIDPtr aki(AUTHORITY_KEYID_new());
  if (!aki) return lib::Error("allocating the authority key identifier");
  // The issuer only lends its identifier, and aki frees its keyid when it goes out of scope, so it
  // needs a copy of its own.
  aki->keyid = ASN1_OCTET_STRING_dup(issuer_ski);
  if (aki->keyid == nullptr) return lib::Error("setting the authority key identifier");
  // Both callers pass a function that encodes the structure, which is why aki can be freed on
  // return.
  if (!add(NID_authority_key_identifier, aki.get())) {
    return lib::Errorf("adding authority key identifier: %s", sslutil::OpenSSLError("rejected"));
  }
  return {};
}

// The serial number as an ASN.1 integer; "setting serial number: ..." on failure.
lib::Result<IntegerPtr> SerialInteger(const std::string& bytes) {
  // The bytes are read as one big-endian number, so 01 00 becomes 256 and leading zero bytes
  // disappear. A failure here leaves serial null and is reported together with a failed conversion
  // below.
  BNPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
  IntegerPtr out(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
  if (!out) return lib::Errorf("setting serial number: %s", sslutil::OpenSSLError("rejected"));
  return out;
}

// Unlike SetTime this makes a free-standing time: null as the first argument lets OpenSSL allocate
// it. The CRL setters copy from it, so it stays owned by the result.
lib::Result<TimePtr> ASN1Time(const lib::Time& t, std::string_view what) {
  TimePtr out(ASN1_TIME_set(nullptr, static_cast<time_t>(t.Unix())));
  if (!out) return lib::Errorf("setting %s: %s", what, sslutil::OpenSSLError("time out of range"));
  return out;
}

// Ownership moves in two steps: the string into the GENERAL_NAME, then that into the list. Until
// the first step both are freed separately; after it, freeing the GENERAL_NAME also frees the
// string. The text is stored as given, with no check of its form.
lib::Status PushName(GENERAL_NAMES* names, int type, const std::string& text) {
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (value == nullptr || ASN1_STRING_set(value, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(value);
    return lib::Error("setting an alternative name");
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) {
    ASN1_IA5STRING_free(value);
    return lib::Error("allocating an alternative name");
  }
  GENERAL_NAME_set0_value(gn, type, value);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return lib::Error("adding an alternative name");
  }
  return {};
}

// Subject alternative names: DNS names, IP addresses, then the e-mail
// address (when not empty).
lib::Result<NamesPtr> BuildAltNames(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                               const std::string& email) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return lib::Error("allocating subject alternative names");
  for (const std::string& dns : dns_names) {
    if (auto st = PushName(names.get(), GEN_DNS, dns); !st.ok()) return st.error();
  }
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    ERR_clear_error();
    if (octets == nullptr) return lib::Errorf("invalid IP address in certificate template: %s", ip);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_OCTET_STRING_free(octets);
      return lib::Error("allocating an IP address");
    }
    // From here gn owns the octets, so the failure branch below frees only gn.
    GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return lib::Error("adding an IP address");
    }
  }
  if (!email.empty()) {
    if (auto st = PushName(names.get(), GEN_EMAIL, email); !st.ok()) return st.error();
  }
  return names;
}

// Turns the template into extensions. Basic constraints are always written, the others only when
// their field asks for them, so an empty template field means an absent extension rather than an
// empty one.
lib::Status AddExtensions(X509* x, const CertificateTemplate& t, const X509Certificate* issuer) {
  ConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return lib::Error("allocating basic constraints");
  // DER writes true as 0xFF. Zero is the default value and is left out, so a certificate that is
  // no CA carries an empty sequence.
  bc->ca = t.isCA ? 0xFF : 0;
  // A negative maxPathLen means no limit and writes no number. Zero is a real limit: such a CA may
  // issue end certificates but no further CA beneath it.
  if (t.isCA && t.maxPathLen >= 0) {
    bc->pathlen = ASN1_INTEGER_new();
    if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, t.maxPathLen) != 1) {
      return lib::Error("setting the path length");
    }
  }
  if (auto st = AddExtension(x, NID_basic_constraints, bc.get(), true, "basic constraints"); !st.ok()) return st;

  if (t.keyUsage != 0) {
    BitStringPtr ku(ASN1_BIT_STRING_new());
    if (!ku) return lib::Error("allocating key usage");
    // Bit numbers of RFC 5280, section 4.2.1.3.
    const std::pair<std::uint32_t, int> bits[] = {
        {kKeyUsageDigitalSignature, 0}, {kKeyUsageKeyEncipherment, 2}, {kKeyUsageCertSign, 5}, {kKeyUsageCRLSign, 6}};
    // ASN.1 counts bits from the most significant one. Digital signature plus key encipherment
    // sets bits 0 and 2, which is the byte 0xA0 with five unused bits. A flag without an entry in
    // the table is not written.
    for (const auto& [flag, bit] : bits) {
      if ((t.keyUsage & flag) != 0 && ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) {
        return lib::Error("setting key usage");
      }
    }
    if (auto st = AddExtension(x, NID_key_usage, ku.get(), true, "key usage"); !st.ok()) return st;
  }

  if (!t.extKeyUsage.empty()) {
    UsagesPtr eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return lib::Error("allocating extended key usage");
    for (ExtKeyUsage u : t.extKeyUsage) {
      // Whatever is not kServerAuth is written as client authentication, so a further enum value
      // needs its own case here.
      ASN1_OBJECT* obj = OBJ_nid2obj(u == ExtKeyUsage::kServerAuth ? NID_server_auth : NID_client_auth);
      // OBJ_nid2obj returns an entry of OpenSSL's table, while eku frees what it holds; the list
      // therefore gets a duplicate.
      if (obj == nullptr || sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(obj)) <= 0) {
        return lib::Error("setting extended key usage");
      }
    }
    if (auto st = AddExtension(x, NID_ext_key_usage, eku.get(), false, "extended key usage"); !st.ok()) return st;
  }

  if (!t.dnsNames.empty() || !t.ipAddresses.empty() || !t.emailAddresses.empty() || !t.uris.empty()) {
    // The order written is DNS names, e-mail addresses, IP addresses, URIs. BuildAltNames puts
    // addresses before e-mail and takes only one e-mail, so it is called once for DNS names and
    // once more for the addresses.
    auto names = BuildAltNames(t.dnsNames, {}, "");
    if (!names.ok()) return names.error();
    for (const std::string& email : t.emailAddresses) {
      if (auto st = PushName(names->get(), GEN_EMAIL, email); !st.ok()) return st.error();
    }
    auto ips = BuildAltNames({}, t.ipAddresses, "");
    if (!ips.ok()) return ips.error();
    // Shifting takes each entry out of the second list before it is pushed to the first, so that
    // it never has two owners. If the push fails it has none and is freed here.
    while (sk_GENERAL_NAME_num(ips->get()) > 0) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_shift(ips->get());
      if (sk_GENERAL_NAME_push(names->get(), gn) <= 0) {
        GENERAL_NAME_free(gn);
        return lib::Error("setting an alternative name");
      }
    }
    for (const std::string& uri : t.uris) {
      if (auto st = PushName(names->get(), GEN_URI, uri); !st.ok()) return st.error();
    }
    if (auto st = AddExtension(x, NID_subject_alt_name, names->get(), false, "subject alternative names"); !st.ok()) {
      return st;
    }
  }

  // An identifier given in the template wins over a computed one, even when subjectKeyID is false.
  // This lets a certificate keep the identifier of another one.
  if (t.subjectKeyID || !t.subjectKeyIDValue.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!t.subjectKeyIDValue.empty()) {
      // Limits the copy to the buffer: EVP_MAX_MD_SIZE is 64 bytes, and a longer value is cut
      // there.
      len = static_cast<unsigned int>(std::min<std::size_t>(t.subjectKeyIDValue.size(), sizeof md));
      std::memcpy(md, t.subjectKeyIDValue.data(), len);
    } else if (X509_pubkey_digest(x, EVP_sha1(), md, &len) != 1) {
      return lib::Errorf("computing the subject key identifier: %s", sslutil::OpenSSLError("digest failed"));
    }
    OctetPtr ski(ASN1_OCTET_STRING_new());
    if (!ski || ASN1_OCTET_STRING_set(ski.get(), md, static_cast<int>(len)) != 1) {
      return lib::Error("setting the subject key identifier");
    }
    if (auto st = AddExtension(x, NID_subject_key_identifier, ski.get(), false, "subject key identifier"); !st.ok()) {
      return st;
    }
  }

  if (!t.crlDistributionPoint.empty()) {
    DistPointsPtr points(sk_DIST_POINT_new_null());
    DIST_POINT* point = DIST_POINT_new();
    // Once pushed, the point belongs to the list, so the later error returns leave it alone.
    if (!points || point == nullptr || sk_DIST_POINT_push(points.get(), point) <= 0) {
      DIST_POINT_free(point);
      return lib::Error("allocating the CRL distribution point");
    }
    point->distpoint = DIST_POINT_NAME_new();
    if (point->distpoint == nullptr) return lib::Error("allocating the CRL distribution point");
    // The type says which union member is in use, and the free functions go by it as well, so it
    // is set along with fullname.
    point->distpoint->type = 0;  // fullName
    point->distpoint->name.fullname = GENERAL_NAMES_new();
    ASN1_IA5STRING* uri = ASN1_IA5STRING_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // Neither uri nor gn has an owner yet, so both are freed here, and both free functions accept
    // null.
    if (point->distpoint->name.fullname == nullptr || uri == nullptr || gn == nullptr ||
        ASN1_STRING_set(uri, t.crlDistributionPoint.data(), static_cast<int>(t.crlDistributionPoint.size())) != 1) {
      ASN1_IA5STRING_free(uri);
      GENERAL_NAME_free(gn);
      return lib::Error("setting the CRL distribution point");
    }
    GENERAL_NAME_set0_value(gn, GEN_URI, uri);
    if (sk_GENERAL_NAME_push(point->distpoint->name.fullname, gn) <= 0) {
      GENERAL_NAME_free(gn);
      return lib::Error("setting the CRL distribution point");
    }
    if (auto st = AddExtension(x, NID_crl_distribution_points, points.get(), false, "CRL distribution point");
        !st.ok()) {
      return st;
    }
  }

  // A self-signed certificate comes with a null issuer and gets no authority key identifier. The
  // extension is added as not critical.
  if (issuer != nullptr) return AddAuthorityKeyID(*issuer, [x](int nid, void* value) {
      return X509_add1_ext_i2d(x, nid, value, 0, X509V3_ADD_REPLACE) == 1;
    });
  return {};
}

}  // namespace

// Any name outside the four compared here, the empty string included, yields a P-256 key. The
// value "ecdsa-p256" takes that last branch too, so a misspelt algorithm is not reported as an
// error.
lib::Result<PrivateKey> generateKeyPair(std::string_view algorithm) {
  EVP_PKEY* key = nullptr;
  if (algorithm == "ecdsa-p384") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else if (algorithm == "rsa-2048") {
    // The bit count travels through variable arguments, which OpenSSL reads as size_t. A plain int
    // would have the wrong width on 64-bit platforms, hence the cast.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else if (algorithm == "rsa-4096") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
  } else if (algorithm == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  if (key == nullptr) return lib::Errorf("key generation failed: %s", sslutil::OpenSSLError("no key"));
  return PrivateKey(key);
}

lib::Result<std::string> encodePrivateKeyToPEM(const PrivateKey& key) {
  if (!key) return lib::Error("unsupported private key type");
  const PrivateKey::Kind kind = key.kind();
  // Ed25519 has no older format of its own, so it is written as PKCS #8, without encryption
  // because no cipher is given.
  if (kind == PrivateKey::Kind::kEd25519) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return lib::Errorf("encoding private key: %s", sslutil::OpenSSLError("PEM encoder failed"));
    }
    return Drain(bio.get());
  }
  if (kind != PrivateKey::Kind::kECDSA && kind != PrivateKey::Kind::kRSA) {
    return lib::Error("unsupported private key type");
  }
  // The key type's own structure: SEC 1 for EC, PKCS #1 for RSA.
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return lib::Errorf("encoding private key: %s", sslutil::OpenSSLError("no encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  // With data null the encoder allocates the buffer and sets the length.
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1 || data == nullptr) {
    OPENSSL_free(data);
    return lib::Errorf("encoding private key: %s", sslutil::OpenSSLError("PEM encoder failed"));
  }
  std::string out(reinterpret_cast<const char*>(data), len);
  // Wipes the encoder's copy of the private key before releasing it.
  OPENSSL_clear_free(data, len);
  return out;
}

lib::Result<std::string> encodeCertificatePEM(const X509Certificate& cert) {
  if (!cert) return lib::Error("no certificate to encode");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    return lib::Errorf("encoding certificate: %s", sslutil::OpenSSLError("PEM encoder failed"));
  }
  return Drain(bio.get());
}

// Returns 16 random bytes, 128 bits. DER puts a zero byte in front when the top bit is set, so at
// most 17 octets are encoded, within the 20 that RFC 5280 allows.
lib::Result<std::string> generateSerialNumber() {
  std::string bytes(16, '\0');
  // Zero is not a valid serial number (RFC 5280, 4.1.2.2): draw again.
  for (;;) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
      return lib::Errorf("reading random bytes: %s", sslutil::OpenSSLError("random source failed"));
    }
    if (bytes.find_first_not_of('\0') != std::string::npos) return bytes;
  }
}

// A null issuer makes a self-signed certificate, for which the caller passes the same key twice.
// Otherwise issuer_key must belong to the issuer. Any failure returns before a certificate is
// handed out.
lib::Result<X509Certificate> createCertificate(const CertificateTemplate& t, const PrivateKey& subject_key,
                                               const X509Certificate* issuer, const PrivateKey& issuer_key) {
  if (!subject_key || !issuer_key) return lib::Error("missing key");
  // Without this check a wrong key would still sign, and the result would fail to verify under its
  // issuer. The mismatch leaves entries in OpenSSL's queue, which are dropped in favour of the
  // message below.
  if (issuer != nullptr && (!*issuer || X509_check_private_key(issuer->get(), issuer_key.get()) != 1)) {
    ERR_clear_error();
    return lib::Error("issuer key does not match the issuer certificate");
  }
  // Covers an empty string as well as bytes that are all zero, since both would become the number
  // 0.
  if (t.serialNumber.empty() || t.serialNumber.find_first_not_of('\0') == std::string::npos) {
    return lib::Error("the serial number must not be zero");
  }

  X509Certificate cert(X509_new());
  X509* x = cert.get();
  // Extensions exist only in version 3 certificates.
  if (x == nullptr || X509_set_version(x, X509_VERSION_3) != 1) return lib::Error("allocating certificate");

  BNPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(t.serialNumber.data()),
                         static_cast<int>(t.serialNumber.size()), nullptr));
  // Converts straight into the certificate's own serial field. The returned pointer is that field,
  // so there is nothing to free.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
    return lib::Errorf("setting serial number: %s", sslutil::OpenSSLError("rejected"));
  }

  NamePtr subject;
  // A copied subject takes precedence over t.subject. Decoding the DER instead of rebuilding the
  // name from text keeps its attribute order, string types and attributes that CertificateSubject
  // has no field for.
  if (!t.subjectDER.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.subjectDER.data());
    subject.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(t.subjectDER.size())));
    if (!subject) return lib::Errorf("reading copied subject: %s", sslutil::OpenSSLError("invalid name"));
  } else {
    subject.reset(X509_NAME_new());
    if (!subject) return lib::Error("allocating subject");
    if (auto st = AddSubject(subject.get(), t.subject); !st.ok()) return st.error();
  }
  if (X509_set_subject_name(x, subject.get()) != 1) return lib::Error("setting subject");
  // X509_set_subject_name copied the name, so subject is still usable here as the issuer of a
  // self-signed certificate.
  X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer->get()) : subject.get();
  if (X509_set_issuer_name(x, issuer_name) != 1) return lib::Error("setting issuer");

  if (auto st = SetTime(X509_getm_notBefore(x), t.notBefore, "not before"); !st.ok()) return st.error();
  if (auto st = SetTime(X509_getm_notAfter(x), t.notAfter, "not after"); !st.ok()) return st.error();
  // The key has to be in place before AddExtensions, which hashes it for the subject key
  // identifier.
  if (X509_set_pubkey(x, subject_key.get()) != 1) {
    return lib::Errorf("setting public key: %s", sslutil::OpenSSLError("rejected"));
  }
  if (auto st = AddExtensions(x, t, issuer); !st.ok()) return st.error();
  // These come after the template's own extensions and are appended, not replaced: an extension
  // that AddExtensions has also written would stand in the certificate twice. The template should
  // therefore ask for each kind in one way only.
  for (const std::string& der : t.copiedExtensions) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_EXTENSION* ext = d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(der.size()));
    const bool added = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    // X509_add_ext stores a copy, so the decoded extension is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    if (!added) return lib::Errorf("adding copied extension: %s", sslutil::OpenSSLError("invalid extension"));
  }

  // Signing comes last because the signature covers everything set above; a field changed
  // afterwards would invalidate it. The digest follows the issuer's key, not the subject's.
  if (X509_sign(x, issuer_key.get(), SigningDigest(issuer_key)) <= 0) {
    return lib::Errorf("signing certificate: %s", sslutil::OpenSSLError("signature failed"));
  }
  return cert;
}

lib::Time certificateNotBefore(const X509Certificate& cert) {
  return cert ? timeFromASN1(X509_get0_notBefore(cert.get())) : lib::Time();
}

lib::Time certificateNotAfter(const X509Certificate& cert) {
  return cert ? timeFromASN1(X509_get0_notAfter(cert.get())) : lib::Time();
}

// Returns the serial as big-endian bytes without leading zeros. A serial generated as 00 2a ...
// reads back starting with 2a, one byte shorter, so compare serials as numbers or after stripping
// zeros. A zero serial gives an empty string, just like a missing certificate.
std::string certificateSerialNumber(const X509Certificate& cert) {
  if (!cert) return "";
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return "";
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::vector<std::string> certificateCRLDistributionPoints(const X509Certificate& cert) {
  std::vector<std::string> out;
  if (!cert) return out;
  // A missing or undecodable extension gives null, and the loop condition turns that into an empty
  // list.
  DistPointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert.get(), NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // Type 0 holds full names. The other form is a name relative to the CRL issuer and has no URI
    // to return.
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_STRING* uri = gn->d.uniformResourceIdentifier;
      // ASN.1 strings carry their own length, so it is passed along rather than looking for a
      // terminating zero.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
  }
  return out;
}

bool isSigningKey(const PrivateKey& key) {
  if (!key) return false;
  const PrivateKey::Kind kind = key.kind();
  return kind == PrivateKey::Kind::kRSA || kind == PrivateKey::Kind::kECDSA || kind == PrivateKey::Kind::kEd25519;
}

// Returns the list as DER, not PEM. As with certificates, the key is checked against the issuer
// first and the signature is made after the last extension. An empty t.revoked is fine and gives a
// list without entries.
lib::Result<std::string> createCRL(const CRLTemplate& t, const X509Certificate& issuer, const PrivateKey& issuer_key) {
  if (!issuer || !issuer_key || X509_check_private_key(issuer.get(), issuer_key.get()) != 1) {
    ERR_clear_error();
    return lib::Error("issuer key does not match the issuer certificate");
  }
  CRLPtr crl(X509_CRL_new());
  // Only version 2 lists may carry extensions such as the CRL number added below.
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get())) != 1) {
    return lib::Error("allocating CRL");
  }
  auto this_update = ASN1Time(t.thisUpdate, "this update");
  if (!this_update.ok()) return this_update.error();
  auto next_update = ASN1Time(t.nextUpdate, "next update");
  if (!next_update.ok()) return next_update.error();
  if (X509_CRL_set1_lastUpdate(crl.get(), this_update->get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next_update->get()) != 1) {
    return lib::Error("setting the CRL's update times");
  }
  for (const RevokedCertificate& entry : t.revoked) {
    // A single entry with a bad serial or date ends the whole call, so no list is issued with a
    // revocation left out.
    auto serial = SerialInteger(entry.serialNumber);
    if (!serial.ok()) return serial.error();
    auto when = ASN1Time(entry.revokedAt, "revocation time");
    if (!when.ok()) return when.error();
    X509_REVOKED* revoked = X509_REVOKED_new();
    // X509_CRL_add0_revoked takes ownership only on success and stands last in the chain. Whenever
    // the condition holds, the entry is therefore still ours to free.
    if (revoked == nullptr || X509_REVOKED_set_serialNumber(revoked, serial->get()) != 1 ||
        X509_REVOKED_set_revocationDate(revoked, when->get()) != 1 || X509_CRL_add0_revoked(crl.get(), revoked) != 1) {
      X509_REVOKED_free(revoked);
      return lib::Error("adding a revoked certificate");
    }
  }
  IntegerPtr number(ASN1_INTEGER_new());
  // Written in 64 bits, so the number does not depend on the width of long. It should grow from
  // list to list, which is up to the caller.
  if (!number || ASN1_INTEGER_set_int64(number.get(), t.number) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, X509V3_ADD_REPLACE) != 1) {
    return lib::Errorf("adding CRL number: %s", sslutil::OpenSSLError("rejected"));
  }
  if (auto st = AddAuthorityKeyID(issuer, [&crl](int nid, void* value) {
        return X509_CRL_add1_ext_i2d(crl.get(), nid, value, 0, X509V3_ADD_REPLACE) == 1;
      });
      !st.ok()) {
    return st.error();
  }
  if (X509_CRL_sign(crl.get(), issuer_key.get(), SigningDigest(issuer_key)) <= 0) {
    return lib::Errorf("signing CRL: %s", sslutil::OpenSSLError("signature failed"));
  }
  // A null pointer makes i2d allocate the output, which is copied to the string and then freed.
  unsigned char* der = nullptr;
  const int len = i2d_X509_CRL(crl.get(), &der);
  if (len <= 0 || der == nullptr) return lib::Errorf("encoding CRL: %s", sslutil::OpenSSLError("DER encoder failed"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Self-signed certificates and signing requests ----------------------------------------

lib::Result<PrivateKey> generateRSAKey(int bits) {
  // A negative count cast to size_t would turn into a huge number. It becomes 0 instead, which
  // OpenSSL refuses as too small, so the caller gets an error.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits > 0 ? bits : 0));
  if (key == nullptr) return lib::Errorf("RSA key generation failed: %s", sslutil::OpenSSLError("no key"));
  return PrivateKey(key);
}

// Writes the generic "PRIVATE KEY" form for every key type, whereas encodePrivateKeyToPEM uses the
// older form of the key's own type for EC and RSA. The output is not encrypted.
lib::Result<std::string> encodePrivateKeyToPKCS8PEM(const PrivateKey& key) {
  if (!key) return lib::Error("no private key to encode");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return lib::Errorf("encoding private key: %s", sslutil::OpenSSLError("PEM encoder failed"));
  }
  return Drain(bio.get());
}

bool isIPAddressText(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

namespace {

// Entries that are not addresses are dropped without an error. BuildAltNames would otherwise
// refuse the whole certificate or request because of one of them.
std::vector<std::string> OnlyAddresses(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (isIPAddressText(e)) out.push_back(e);
  }
  return out;
}

}  // namespace

lib::Result<GeneratedPEM> generateSelfSignedCertificate(const SelfSignedRequest& r) {
  auto key = generateRSAKey(r.rsaBits);
  if (!key.ok()) return lib::Errorf("error generating private key: %w", key.error());
  auto serial = generateSerialNumber();
  if (!serial.ok()) return lib::Errorf("error generating serial number: %w", serial.error());
  CertificateTemplate t;
  t.serialNumber = *serial;
  t.subject = r.subject;
  // The start lies an hour back, so a peer whose clock is somewhat slow accepts the certificate at
  // once. The end counts from r.now, not from this start, so 30 valid days span 30 days and one
  // hour.
  t.notBefore = r.now.Add(-std::chrono::hours(1));
  t.notAfter = r.now.AddDate(0, 0, static_cast<int>(r.validDays));
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.extKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
  t.dnsNames = r.dnsNames;
  t.ipAddresses = OnlyAddresses(r.ipAddresses);
  // No issuer and the same key on both sides is what makes the certificate self-signed.
  auto cert = createCertificate(t, *key, nullptr, *key);
  if (!cert.ok()) return lib::Errorf("error creating certificate: %w", cert.error());
  auto cert_pem = encodeCertificatePEM(*cert);
  auto key_pem = encodePrivateKeyToPEM(*key);
  if (!cert_pem.ok() || !key_pem.ok() || cert_pem->empty() || key_pem->empty()) {
    return lib::Error("error encoding certificate or key");
  }
  return GeneratedPEM{std::move(*cert_pem), std::move(*key_pem)};
}

lib::Result<GeneratedPEM> generateCSR(const CSRRequest& r) {
  auto key = generateRSAKey(r.rsaBits);
  if (!key.ok()) return lib::Errorf("error generating private key: %w", key.error());

  using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
  // Building sits in a lambda so that its many early returns meet in one place, where each message
  // gets the "error creating CSR" prefix.
  auto build = [&]() -> lib::Result<std::string> {
    ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return lib::Error("allocating request");
    NamePtr subject(X509_NAME_new());
    if (!subject) return lib::Error("allocating subject");
    if (auto st = AddSubject(subject.get(), r.subject); !st.ok()) return st.error();
    if (X509_REQ_set_subject_name(req.get(), subject.get()) != 1) return lib::Error("setting subject");
    if (X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
      return lib::Errorf("setting public key: %s", sslutil::OpenSSLError("rejected"));
    }
    // Filtered before the test for emptiness, so that a request whose address entries are all
    // invalid gets no extension instead of an empty one.
    const std::vector<std::string> ips = OnlyAddresses(r.ipAddresses);
    if (!r.dnsNames.empty() || !ips.empty() || !r.emailAddress.empty()) {
      auto names = BuildAltNames(r.dnsNames, ips, r.emailAddress);
      if (!names.ok()) return names.error();
      STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
      X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names->get());
      const bool ok = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
      // After a successful push the list owns ext and frees it below. Only when the push did not
      // happen must it be freed separately.
      if (!ok) X509_EXTENSION_free(ext);
      const bool added = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
      // The request holds its own encoding of the extensions, so the list is released on success
      // and on failure alike.
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
      if (!added) return lib::Errorf("adding subject alternative names: %s", sslutil::OpenSSLError("rejected"));
    }
    // Signed with the key whose public half is in the request, which shows the issuer that the
    // requester holds it. The digest is fixed because the key made here is RSA.
    if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
      return lib::Errorf("signing request: %s", sslutil::OpenSSLError("signature failed"));
    }
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
      return lib::Errorf("encoding request: %s", sslutil::OpenSSLError("PEM encoder failed"));
    }
    return Drain(bio.get());
  };
  auto csr_pem = build();
  if (!csr_pem.ok()) return lib::Errorf("error creating CSR: %w", csr_pem.error());
  // The key is returned as PKCS #8, unlike that of generateSelfSignedCertificate, which comes in
  // the RSA form.
  auto key_pem = encodePrivateKeyToPKCS8PEM(*key);
  if (!key_pem.ok()) return lib::Errorf("error encoding private key: %w", key_pem.error());
  if (csr_pem->empty() || key_pem->empty()) return lib::Error("error encoding CSR or key");
  return GeneratedPEM{std::move(*csr_pem), std::move(*key_pem)};
}

// Compares only the kind of key, such as RSA or EC. Two EC keys on different curves match here, as
// do two unrelated RSA keys; certificateMatchesKey compares the keys themselves.
bool certificateKeyTypeMatches(const X509Certificate& cert, const PrivateKey& key) {
  if (!cert || !key) return false;
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  return pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_get_base_id(key.get());
}

bool certificateMatchesKey(const X509Certificate& cert, const PrivateKey& key) {
  if (!certificateKeyTypeMatches(cert, key)) return false;
  // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value when they
  // cannot be compared, so the result must be tested against 1. Only the public parts are
  // compared.
  const bool same = EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1;
  ERR_clear_error();
  return same;
}

// Names ----------------------------------------------------------------------------

bool isValidCertificateName(std::string_view name) {
  // Counts characters, not bytes: a name of 100 two-byte letters is 200 bytes long and still
  // passes.
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    int size = 1;
    const char32_t c = lib::DecodeRune(name, i, size);
    // An invalid byte decodes to U+FFFD with size 1, which is no letter.
    const bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                          c == '_' || c == '-' || c == '.' || c == ',' || c == '(' || c == ')';
    // Beyond ASCII only Unicode letters pass. A precomposed U+00E9 is accepted, but "e" followed
    // by the combining accent U+0301 is refused, as the accent is a mark and not a letter.
    if (!ascii_ok && (c < 0x80 || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) == 0)) return false;
    if (c == 0xFFFD) return false;
    i += static_cast<std::size_t>(size);
    if (++count > 100) return false;
  }
  return count >= 1;
}

// Returns nothing when the name is acceptable, otherwise an HTTP status with its text. The name is
// trimmed in place, so the caller goes on with the trimmed form that was checked. The taken
// callback runs last and sees only well-formed names; an empty callback skips the test for
// duplicates.
std::optional<NameRefusal> checkNewCertificateName(std::string& name, std::string_view required_text,
                                                   const std::function<bool(std::string_view)>& taken) {
  name = std::string(lib::TrimSpace(name));
  if (name.empty()) return NameRefusal{400, std::string(required_text)};
  if (!isValidCertificateName(name)) return NameRefusal{400, std::string(kCertificateNameRule)};
  if (taken && taken(name)) return NameRefusal{409, std::string(kCertificateNameTaken)};
  return std::nullopt;
}

// Formats in Czech and counts each year as 365 days, ignoring leap years. 800 days give 800 / 365
// = 2 years and 800 - 730 = 70 days, "2 roky a 70 dní"; 365 give just "1 rok". Below one year, and
// for negative input, the plain number of days is printed.
std::string formatValidityDuration(std::int64_t days) {
  const std::int64_t years = days / 365;
  const std::int64_t rest = days - 365 * years;
  // Czech has one form for 1, one for 2 to 4 and one for the rest, zero included. The rule goes by
  // the whole number, so 22 takes the last form.
  auto day_word = [](std::int64_t n) { return n == 1 ? "den" : (n >= 2 && n <= 4 ? "dny" : "dní"); };
  auto year_word = [](std::int64_t n) { return n == 1 ? "rok" : (n >= 2 && n <= 4 ? "roky" : "let"); };
  if (years <= 0) return lib::Sprintf("%d %s", days, day_word(days));
  if (rest > 0) return lib::Sprintf("%d %s a %d %s", years, year_word(years), rest, day_word(rest));
  return lib::Sprintf("%d %s", years, year_word(years));
}

namespace {

// The last common name of a distinguished name.
std::string CommonNameOf(const X509_NAME* name) {
  std::string out;
  if (name == nullptr) return out;
  // Passing the previous index resumes the search after it, so each later common name overwrites
  // the earlier one.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    // A negative length means the value could not be converted to UTF-8; the name found before it
    // is then kept.
    if (len >= 0) out.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

// The subject alternative names of one kind, each through `text`.
template <class Text>
std::vector<std::string> AltNames(const X509Certificate& cert, int type, Text text) {
  std::vector<std::string> out;
  if (!cert) return out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // The type is checked before text runs, since text reads the union member belonging to that
    // type.
    if (gn->type == type) out.push_back(text(gn));
  }
  return out;
}

std::string StringOf(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::string certificateCommonName(const X509Certificate& cert) {
  return cert ? CommonNameOf(X509_get_subject_name(cert.get())) : "";
}

std::string certificateIssuerCommonName(const X509Certificate& cert) {
  return cert ? CommonNameOf(X509_get_issuer_name(cert.get())) : "";
}

// Gives the number in decimal, the way many tools show it. A 16-byte serial can have 39 digits,
// too many for a built-in integer, so the conversion is left to BIGNUM.
std::string certificateSerialDecimal(const X509Certificate& cert) {
  if (!cert) return "";
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return "";
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return "";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

std::vector<std::string> certificateDNSNames(const X509Certificate& cert) {
  return AltNames(cert, GEN_DNS, [](const GENERAL_NAME* gn) { return StringOf(gn->d.dNSName); });
}

std::vector<std::string> certificateIPAddresses(const X509Certificate& cert) {
  return AltNames(cert, GEN_IPADD, [](const GENERAL_NAME* gn) {
    const std::string raw = StringOf(gn->d.iPAddress);
    char buf[INET6_ADDRSTRLEN] = {};
    // The octet count tells the address family: 4 for IPv4, 16 for IPv6.
    if (raw.size() == 4 && inet_ntop(AF_INET, raw.data(), buf, sizeof buf) != nullptr) return std::string(buf);
    if (raw.size() == 16) {
      // An IPv4 address written in IPv6 form reads as the IPv4 address.
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(raw.data(), kMapped, sizeof kMapped) == 0 &&
          inet_ntop(AF_INET, raw.data() + 12, buf, sizeof buf) != nullptr) {
        return std::string(buf);
      }
      if (inet_ntop(AF_INET6, raw.data(), buf, sizeof buf) != nullptr) return std::string(buf);
    }
    // Neither length: the bytes in hexadecimal, as nothing else fits.
    std::string hex = "?";
    // The loop variable is unsigned so that a byte such as ff prints as "ff" and is not
    // sign-extended. Three bytes 0a 00 01 give "?0a0001".
    for (unsigned char c : raw) hex += lib::Sprintf("%02x", int(c));
    return hex;
  });
}

// The result has the form that subjectDER of a CertificateTemplate takes, so a new certificate can
// repeat this subject exactly.
std::string certificateSubjectDER(const X509Certificate& cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert.get()), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> certificateEmailAddresses(const X509Certificate& cert) {
  return AltNames(cert, GEN_EMAIL, [](const GENERAL_NAME* gn) { return StringOf(gn->d.rfc822Name); });
}

std::vector<std::string> certificateURIs(const X509Certificate& cert) {
  return AltNames(cert, GEN_URI, [](const GENERAL_NAME* gn) { return StringOf(gn->d.uniformResourceIdentifier); });
}

namespace {
// Returns the whole extension, with its identifier, critical flag and value, not just the value.
// That is what copiedExtensions of a template expects. An absent extension gives an empty string,
// which must not be put into that list, as it does not decode.
std::string ExtensionDER(const X509Certificate& cert, int nid) {
  if (!cert) return "";
  const int at = X509_get_ext_by_NID(cert.get(), nid, -1);
  if (at < 0) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509_EXTENSION(X509_get_ext(cert.get(), at), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}
}  // namespace

std::string certificateKeyUsageExtension(const X509Certificate& cert) { return ExtensionDER(cert, NID_key_usage); }
std::string certificateExtKeyUsageExtension(const X509Certificate& cert) {
  return ExtensionDER(cert, NID_ext_key_usage);
}

// Returns -1 when no limit is stated, matching the negative maxPathLen that AddExtensions takes as
// "no limit".
int certificatePathLength(const X509Certificate& cert) {
  if (!cert) return -1;
  ConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr)));
  if (!bc || bc->pathlen == nullptr) return -1;
  const long v = ASN1_INTEGER_get(bc->pathlen);
  // The shift binds tighter than the comparison, so the bound is 1048576. Larger values also give
  // -1, which keeps the cast to int within range.
  return v < 0 || v > 1 << 20 ? -1 : static_cast<int>(v);
}

// Returns raw bytes, not hexadecimal, ready for subjectKeyIDValue of a template.
std::string certificateSubjectKeyID(const X509Certificate& cert) {
  if (!cert) return "";
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert.get());
  return id == nullptr ? "" : StringOf(id);
}

// Goes by the basic constraints alone; a certificate without that extension counts as no CA.
bool certificateIsCA(const X509Certificate& cert) {
  if (!cert) return false;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  if (bc == nullptr) return false;
  const bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

// Compares the names first, which is cheap, and then verifies the signature with the issuer's key,
// since different CAs can share a name. Dates and the issuer's CA flag play no part in the result.
// A self-signed certificate counts as issued by itself.
bool certificateIssuedBy(const X509Certificate& cert, const X509Certificate& issuer) {
  if (!cert || !issuer) return false;
  if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(issuer.get())) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  const bool ok = key != nullptr && X509_verify(cert.get(), key) == 1;
  ERR_clear_error();
  return ok;
}

std::vector<std::string> certificateKeyUsageNames(const X509Certificate& cert) {
  std::vector<std::string> out;
  // OpenSSL reports all bits set when the key usage extension is absent. Without the flag test
  // such a certificate would seem to list every usage.
  if (!cert || (X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) == 0) return out;
  const std::uint32_t bits = X509_get_key_usage(cert.get());
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {KU_DIGITAL_SIGNATURE, "DigitalSignature"}, {KU_KEY_ENCIPHERMENT, "KeyEncipherment"},
      {KU_DATA_ENCIPHERMENT, "DataEncipherment"}, {KU_KEY_AGREEMENT, "KeyAgreement"},
      {KU_KEY_CERT_SIGN, "CertSign"},
  };
  // Names come out in the order of the table. Bits without an entry, such as CRL signing, are not
  // reported.
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) != 0) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> certificateExtKeyUsageNames(const X509Certificate& cert) {
  std::vector<std::string> out;
  if (!cert) return out;
  UsagesPtr usages(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    // These names follow the order in the certificate, and purposes not listed here are skipped
    // without a trace.
    switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i))) {
      case NID_server_auth: out.emplace_back("ServerAuth"); break;
      case NID_client_auth: out.emplace_back("ClientAuth"); break;
      case NID_code_sign: out.emplace_back("CodeSigning"); break;
      case NID_email_protect: out.emplace_back("EmailProtection"); break;
      case NID_time_stamp: out.emplace_back("TimeStamping"); break;
      case NID_OCSP_sign: out.emplace_back("OCSPSigning"); break;
      default: break;
    }
  }
  return out;
}

SignatureAlgorithm certificateSignatureAlgorithm(const X509Certificate& cert) {
  using A = SignatureAlgorithm;
  if (!cert) return A::kUnknown;
  const int nid = X509_get_signature_nid(cert.get());
  switch (nid) {
    case NID_md2WithRSAEncryption: return A::kMD2WithRSA;
    case NID_md5WithRSAEncryption: return A::kMD5WithRSA;
    case NID_sha1WithRSAEncryption: return A::kSHA1WithRSA;
    case NID_sha256WithRSAEncryption: return A::kSHA256WithRSA;
    case NID_sha384WithRSAEncryption: return A::kSHA384WithRSA;
    case NID_sha512WithRSAEncryption: return A::kSHA512WithRSA;
    case NID_dsaWithSHA1: return A::kDSAWithSHA1;
    case NID_dsa_with_SHA256: return A::kDSAWithSHA256;
    case NID_ecdsa_with_SHA1: return A::kECDSAWithSHA1;
    case NID_ecdsa_with_SHA256: return A::kECDSAWithSHA256;
    case NID_ecdsa_with_SHA384: return A::kECDSAWithSHA384;
    case NID_ecdsa_with_SHA512: return A::kECDSAWithSHA512;
    case NID_ED25519: return A::kPureEd25519;
    case NID_rsassaPss: {
      // The digest sits in the parameters.
      int md = NID_undef;
      // All RSA-PSS signatures share one identifier, so OpenSSL has to decode the parameters to
      // tell the digest. If it cannot, the algorithm is reported as unknown.
      if (X509_get_signature_info(cert.get(), &md, nullptr, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return A::kUnknown;
      }
      if (md == NID_sha256) return A::kSHA256WithRSAPSS;
      if (md == NID_sha384) return A::kSHA384WithRSAPSS;
      if (md == NID_sha512) return A::kSHA512WithRSAPSS;
      return A::kUnknown;
    }
    default: return A::kUnknown;
  }
}

std::string signatureAlgorithmName(SignatureAlgorithm alg) {
  using A = SignatureAlgorithm;
  // Values without a case, kUnknown and kMD2WithRSA among them, are printed as their enum number,
  // so renumbering the enum would change that text.
  switch (alg) {
    case A::kMD5WithRSA: return "MD5-RSA";
    case A::kSHA1WithRSA: return "SHA1-RSA";
    case A::kSHA256WithRSA: return "SHA256-RSA";
    case A::kSHA384WithRSA: return "SHA384-RSA";
    case A::kSHA512WithRSA: return "SHA512-RSA";
    case A::kSHA256WithRSAPSS: return "SHA256-RSAPSS";
    case A::kSHA384WithRSAPSS: return "SHA384-RSAPSS";
    case A::kSHA512WithRSAPSS: return "SHA512-RSAPSS";
    case A::kDSAWithSHA1: return "DSA-SHA1";
    case A::kDSAWithSHA256: return "DSA-SHA256";
    case A::kECDSAWithSHA1: return "ECDSA-SHA1";
    case A::kECDSAWithSHA256: return "ECDSA-SHA256";
    case A::kECDSAWithSHA384: return "ECDSA-SHA384";
    case A::kECDSAWithSHA512: return "ECDSA-SHA512";
    case A::kPureEd25519: return "Ed25519";
    default: return std::to_string(static_cast<int>(alg));
  }
}

}  // namespace kestova::server
