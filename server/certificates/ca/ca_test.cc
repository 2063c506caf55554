#include "server/certificates/ca/ca.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>

#include "server/certificates/ca/testing/openssl_cli.h"
#include "testutil/testutil.h"
#include "x509/test_certs.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

lib::Time Now() { return lib::Time::FromUnix(std::time(nullptr)).Local(); }

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string Octets(const ASN1_OCTET_STRING* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s->data), s->length);
}

// The subject alternative names as "DNS:x" / "IP:y" texts, in order.
std::vector<std::string> SANs(const X509Certificate& cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) out.push_back("DNS:" + Octets(gn->d.dNSName));
    if (gn->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = "?";
      const int len = gn->d.iPAddress->length;
      if (len == 4 || len == 16) inet_ntop(len == 4 ? AF_INET : AF_INET6, gn->d.iPAddress->data, text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Verifies `leaf` against the trusted `root` with the chain in between, as
// a TLS client checks a server; gives the verification error (0: valid).
int Verify(const X509Certificate& root, const std::vector<const X509Certificate*>& chain, const X509Certificate& leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto* c : chain) sk_X509_push(untrusted, c->get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int rc = X509_verify_cert(ctx);
  int err = rc == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return err;
}

struct Issued {
  PrivateKey key;
  X509Certificate cert;
};

CertificateTemplate CATemplate(const std::string& cn, lib::Time now) {
  CertificateTemplate t;
  t.serialNumber = *generateSerialNumber();
  t.subject = {.country = "CZ", .organization = "Kestova", .commonName = cn};
  t.notBefore = now.Add(-std::chrono::hours(1));
  t.notAfter = now.AddDate(10, 0, 0);
  t.isCA = true;
  t.maxPathLen = 0;
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign | kKeyUsageCRLSign;
  t.subjectKeyID = true;
  return t;
}

CertificateTemplate ServerTemplate(lib::Time now) {
  CertificateTemplate t;
  t.serialNumber = *generateSerialNumber();
  t.subject = {.country = "CZ", .organization = "Kestova", .commonName = "Kestova Server"};
  t.notBefore = now.Add(-std::chrono::hours(1));
  t.notAfter = now.AddDate(0, 0, 365);
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.extKeyUsage = {ExtKeyUsage::kServerAuth};
  t.dnsNames = {"localhost", "localhost.localdomain", "counter-7"};
  t.ipAddresses = {"127.0.0.1", "::1", "192.0.2.10", "fe80::1"};
  return t;
}

Issued SelfSignedCA(const CertificateTemplate& t) {
  auto key = generateKeyPair("ecdsa-p256");
  EXPECT_TRUE(key.ok());
  auto cert = createCertificate(t, *key, nullptr, *key);
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  return {std::move(*key), std::move(*cert)};
}

TEST(KeyPairs, EachAlgorithmGivesItsKeyAndPEMForm) {
  struct Case {
    const char* algorithm;
    PrivateKey::Kind kind;
    int bits;
    const char* block;
  } cases[] = {
      {"ecdsa-p256", PrivateKey::Kind::kECDSA, 256, "-----BEGIN EC PRIVATE KEY-----\n"},
      {"ecdsa-p384", PrivateKey::Kind::kECDSA, 384, "-----BEGIN EC PRIVATE KEY-----\n"},
      {"rsa-2048", PrivateKey::Kind::kRSA, 2048, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {"ed25519", PrivateKey::Kind::kEd25519, 256, "-----BEGIN PRIVATE KEY-----\n"},
      {"dsa-1024", PrivateKey::Kind::kECDSA, 256, "-----BEGIN EC PRIVATE KEY-----\n"},
      {"", PrivateKey::Kind::kECDSA, 256, "-----BEGIN EC PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto key = generateKeyPair(c.algorithm);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->kind(), c.kind);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), c.bits);
    auto pem = encodePrivateKeyToPEM(*key);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    EXPECT_EQ(pem->rfind(c.block, 0), 0u) << *pem;
    // The text reads back as the same key.
    auto back = parsePrivateKeyPEM(*pem);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);
  }
  // Two pairs are never the same.
  EXPECT_NE(EVP_PKEY_eq(generateKeyPair("ecdsa-p256")->get(), generateKeyPair("ecdsa-p256")->get()), 1);
}

TEST(KeyPairs, OtherKeyTypesCannotBeEncoded) {
  auto pem = encodePrivateKeyToPEM(testcerts::NewKey(testcerts::KeyType::kX25519));
  ASSERT_FALSE(pem.ok());
  EXPECT_EQ(pem.error().message(), "unsupported private key type");
  EXPECT_FALSE(encodePrivateKeyToPEM(PrivateKey()).ok());
}

TEST(SerialNumbers, AreSixteenRandomNonZeroBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = generateSerialNumber();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 16u);
    EXPECT_NE(s->find_first_not_of('\0'), std::string::npos);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Certificates, ACAAndAServerCertificateIssuedByIt) {
  const lib::Time now = Now();
  CertificateTemplate ca_t = CATemplate("Kestova Local CA", now);
  Issued ca = SelfSignedCA(ca_t);
  ASSERT_TRUE(ca.cert);
  auto leaf_key = generateKeyPair("ecdsa-p256");
  CertificateTemplate leaf_t = ServerTemplate(now);
  auto leaf = createCertificate(leaf_t, *leaf_key, &ca.cert, ca.key);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();

  X509* c = ca.cert.get();
  X509* l = leaf->get();
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(NameText(X509_get_subject_name(c)), "C = CZ, O = Kestova, CN = Kestova Local CA");
  EXPECT_EQ(NameText(X509_get_issuer_name(c)), "C = CZ, O = Kestova, CN = Kestova Local CA");
  EXPECT_EQ(NameText(X509_get_subject_name(l)), "C = CZ, O = Kestova, CN = Kestova Server");
  EXPECT_EQ(NameText(X509_get_issuer_name(l)), "C = CZ, O = Kestova, CN = Kestova Local CA");
  EXPECT_EQ(certificateCommonName(*leaf), "Kestova Server");
  EXPECT_EQ(X509_get_signature_nid(l), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);

  // The serial number is the template's bytes.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(l), nullptr);
  std::string bytes(16, '\0');
  BN_bn2binpad(serial, reinterpret_cast<unsigned char*>(bytes.data()), 16);
  BN_free(serial);
  EXPECT_EQ(bytes, leaf_t.serialNumber);

  // Whole seconds of the template, in UTC.
  EXPECT_EQ(certificateNotBefore(ca.cert).Unix(), ca_t.notBefore.Unix());
  EXPECT_EQ(certificateNotAfter(ca.cert).Unix(), ca_t.notAfter.Unix());
  EXPECT_EQ(certificateNotAfter(*leaf).Unix(), leaf_t.notAfter.Unix());

  // Constraints and usages, with their criticality.
  EXPECT_EQ(X509_check_ca(c), 1);
  EXPECT_EQ(X509_check_ca(l), 0);
  EXPECT_EQ(X509_get_pathlen(c), 0);
  // 1 critical, 0 not, -1 absent.
  auto critical = [](X509* x, int nid) {
    const int at = X509_get_ext_by_NID(x, nid, -1);
    return at < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(x, at));
  };
  EXPECT_EQ(critical(c, NID_basic_constraints), 1);
  EXPECT_EQ(critical(l, NID_basic_constraints), 1);
  EXPECT_EQ(critical(c, NID_key_usage), 1);
  EXPECT_EQ(critical(l, NID_key_usage), 1);
  EXPECT_EQ(critical(l, NID_ext_key_usage), 0);
  EXPECT_EQ(critical(c, NID_ext_key_usage), -1);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_key_usage(l), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(l), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_TRUE(validateServerCertificate(*leaf, "leaf").ok());
  EXPECT_FALSE(validateServerCertificate(ca.cert, "ca").ok());

  // The SKI is the SHA-1 of the public key's bit string (the encoded point);
  // the leaf names it as its authority and has no SKI of its own.
  unsigned char point[133];
  size_t point_len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ca.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                            &point_len),
            1);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(point, point_len, sha1);
  const std::string want(reinterpret_cast<const char*>(sha1), sizeof sha1);
  EXPECT_EQ(Octets(X509_get0_subject_key_id(c)), want);
  EXPECT_EQ(Octets(X509_get0_authority_key_id(l)), want);
  EXPECT_EQ(X509_get0_subject_key_id(l), nullptr);
  EXPECT_EQ(X509_get0_authority_key_id(c), nullptr);

  EXPECT_EQ(SANs(*leaf), (std::vector<std::string>{"DNS:localhost", "DNS:localhost.localdomain", "DNS:counter-7",
                                                    "IP:127.0.0.1", "IP:::1", "IP:192.0.2.10", "IP:fe80::1"}));
  EXPECT_TRUE(SANs(ca.cert).empty());

  EXPECT_EQ(Verify(ca.cert, {}, *leaf), 0);
  EXPECT_EQ(Verify(ca.cert, {}, ca.cert), 0);

  auto pem = encodeCertificatePEM(*leaf);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem->back(), '\n');
  auto back = parseCertificatePEM(*pem);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(X509_cmp(back->get(), l), 0);
}

TEST(Certificates, PathLengthZeroRefusesACAUnderTheLocalCA) {
  const lib::Time now = Now();
  Issued root = SelfSignedCA(CATemplate("Kestova Local CA", now));
  auto mid_key = generateKeyPair("ecdsa-p256");
  auto mid = createCertificate(CATemplate("Intermediate", now), *mid_key, &root.cert, root.key);
  ASSERT_TRUE(mid.ok());
  auto leaf_key = generateKeyPair("ecdsa-p256");
  auto leaf = createCertificate(ServerTemplate(now), *leaf_key, &*mid, *mid_key);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(Verify(root.cert, {&*mid}, *leaf), X509_V_ERR_PATH_LENGTH_EXCEEDED);
}

TEST(Certificates, KeysOfOtherAlgorithmsSign) {
  const lib::Time now = Now();
  for (const char* algorithm : {"ecdsa-p384", "rsa-2048", "ed25519"}) {
    SCOPED_TRACE(algorithm);
    auto key = generateKeyPair(algorithm);
    ASSERT_TRUE(key.ok());
    auto ca = createCertificate(CATemplate("CA", now), *key, nullptr, *key);
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    auto leaf_key = generateKeyPair("ecdsa-p256");
    auto leaf = createCertificate(ServerTemplate(now), *leaf_key, &*ca, *key);
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    EXPECT_EQ(Verify(*ca, {}, *leaf), 0);
  }
}

TEST(Certificates, BadTemplatesAndKeysAreRefused) {
  const lib::Time now = Now();
  Issued ca = SelfSignedCA(CATemplate("Kestova Local CA", now));
  auto other = generateKeyPair("ecdsa-p256");
  auto leaf_key = generateKeyPair("ecdsa-p256");

  auto wrong_key = createCertificate(ServerTemplate(now), *leaf_key, &ca.cert, *other);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().message(), "issuer key does not match the issuer certificate");

  CertificateTemplate bad_ip = ServerTemplate(now);
  bad_ip.ipAddresses.push_back("300.1.2.3");
  auto ip = createCertificate(bad_ip, *leaf_key, &ca.cert, ca.key);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error().message(), "invalid IP address in certificate template: 300.1.2.3");

  CertificateTemplate zero = ServerTemplate(now);
  zero.serialNumber = std::string(16, '\0');
  EXPECT_FALSE(createCertificate(zero, *leaf_key, &ca.cert, ca.key).ok());
}


std::string PEMOf(const X509Certificate& cert) { return *encodeCertificatePEM(cert); }

TEST(Certificates, ACRLDistributionPointIsOneURI) {
  const lib::Time now = Now();
  Issued ca = SelfSignedCA(CATemplate("Firemní CA", now));
  auto leaf_key = generateKeyPair("ecdsa-p256");
  CertificateTemplate t = ServerTemplate(now);
  t.crlDistributionPoint = "https://h/crl/Firemn_CA.crl";
  auto leaf = createCertificate(t, *leaf_key, &ca.cert, ca.key);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  EXPECT_EQ(certificateCRLDistributionPoints(*leaf), std::vector<std::string>{"https://h/crl/Firemn_CA.crl"});
  EXPECT_TRUE(certificateCRLDistributionPoints(ca.cert).empty());

  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("leaf.pem"), PEMOf(*leaf));
  auto text = testing_ca::OpenSSL("x509 -in " + dir.Path("leaf.pem") + " -noout -text");
  ASSERT_EQ(text.exitCode, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("X509v3 CRL Distribution Points: \n                Full Name:\n"
                                     "                  URI:https://h/crl/Firemn_CA.crl"));
}

TEST(CRLs, ListTheRevokedSerialsAndRefuseTheirCertificates) {
  const lib::Time now = lib::Time::FromUnix(std::time(nullptr)).UTC();
  testutil::TempDir dir;
  for (const char* algorithm : {"ecdsa-p256", "ecdsa-p384", "rsa-2048", "ed25519"}) {
    SCOPED_TRACE(algorithm);
    auto ca_key = generateKeyPair(algorithm);
    auto ca = createCertificate(CATemplate("CRL CA", now), *ca_key, nullptr, *ca_key);
    ASSERT_TRUE(ca.ok());
    auto leaf_key = generateKeyPair("ecdsa-p256");
    auto revoked = createCertificate(ServerTemplate(now), *leaf_key, &*ca, *ca_key);
    auto kept = createCertificate(ServerTemplate(now), *leaf_key, &*ca, *ca_key);
    ASSERT_TRUE(revoked.ok() && kept.ok());

    CRLTemplate t;
    t.number = 1767225600;
    t.thisUpdate = now;
    t.nextUpdate = now.Add(std::chrono::hours(24 * 7));
    t.revoked = {{certificateSerialNumber(*revoked), lib::Time::DateUTC(2026, 1, 2, 3, 4, 5)}};
    auto der = createCRL(t, *ca, *ca_key);
    ASSERT_TRUE(der.ok()) << der.error().message();
    testutil::WriteFile(dir.Path("ca.crl"), *der);
    testutil::WriteFile(dir.Path("ca.pem"), PEMOf(*ca));
    testutil::WriteFile(dir.Path("revoked.pem"), PEMOf(*revoked));
    testutil::WriteFile(dir.Path("kept.pem"), PEMOf(*kept));

    auto text = testing_ca::OpenSSL("crl -inform DER -in " + dir.Path("ca.crl") + " -noout -text -CAfile " +
                                    dir.Path("ca.pem"));
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_THAT(text.output, HasSubstr("verify OK"));
    EXPECT_THAT(text.output, HasSubstr("Version 2 (0x1)"));
    EXPECT_THAT(text.output, HasSubstr("X509v3 CRL Number: \n                1767225600"));
    EXPECT_THAT(text.output, HasSubstr("X509v3 Authority Key Identifier:"));
    EXPECT_THAT(text.output, HasSubstr("Revocation Date: Jan  2 03:04:05 2026 GMT"));
    std::string serial_hex;
    for (unsigned char c : certificateSerialNumber(*revoked)) serial_hex += lib::Sprintf("%02X", int(c));
    EXPECT_THAT(text.output, HasSubstr("Serial Number: " + serial_hex));

    const std::string check = "verify -crl_check -CAfile " + dir.Path("ca.pem") + " -CRLfile ";
    // verify reads PEM CRLs only.
    ASSERT_EQ(testing_ca::OpenSSL("crl -inform DER -in " + dir.Path("ca.crl") + " -out " + dir.Path("ca.crl.pem"))
                  .exitCode,
              0);
    auto refused = testing_ca::OpenSSL(check + dir.Path("ca.crl.pem") + " " + dir.Path("revoked.pem"));
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.output, HasSubstr("certificate revoked"));
    auto passed = testing_ca::OpenSSL(check + dir.Path("ca.crl.pem") + " " + dir.Path("kept.pem"));
    EXPECT_EQ(passed.exitCode, 0) << passed.output;
  }
}

TEST(CRLs, OnlyTheCAKeySigns) {
  const lib::Time now = Now();
  Issued ca = SelfSignedCA(CATemplate("CRL CA", now));
  auto other = generateKeyPair("ecdsa-p256");
  CRLTemplate t{.number = 1, .thisUpdate = now, .nextUpdate = now.Add(std::chrono::hours(1))};
  auto der = createCRL(t, ca.cert, *other);
  ASSERT_FALSE(der.ok());
  EXPECT_EQ(der.error().message(), "issuer key does not match the issuer certificate");
  EXPECT_TRUE(isSigningKey(ca.key));
  EXPECT_FALSE(isSigningKey(PrivateKey()));
}

TEST(CertificateNames, FollowTheCharacterAndLengthRules) {
  std::string czech100;
  for (int i = 0; i < 100; ++i) czech100 += "ž";
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Firemní CA (2026), č. 1", true},
      {"Root_CA-2.1", true},
      {"Ελληνικά Москва 東京", true},
      {czech100, true},  // 200 bytes
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {czech100 + "ž", false},
      {"", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\xff", false},  // no UTF-8
      {"1½", false},     // a number, no letter or ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidCertificateName(c.name), c.valid);
  }
}

TEST(CertificateNames, NewNamesAreCheckedInOrder) {
  const std::function<bool(std::string_view)> taken = [](std::string_view n) { return n == "Taken"; };
  struct Case {
    std::string name;
    std::string trimmed;
    std::optional<int> status;
    std::string message;
  } cases[] = {
      {"  Local  ", "Local", std::nullopt, ""},
      {" \t ", "", 400, "CA name is required"},
      {" a/b ", "a/b", 400, std::string(kCertificateNameRule)},
      {" Taken ", "Taken", 409, "certificate with this name already exists"},
      {"taken", "taken", std::nullopt, ""},  // letter case counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    auto refused = checkNewCertificateName(name, "CA name is required", taken);
    EXPECT_EQ(name, c.trimmed);
    ASSERT_EQ(refused.has_value(), c.status.has_value());
    if (refused) {
      EXPECT_EQ(refused->status, *c.status);
      EXPECT_EQ(refused->message, c.message);
    }
  }
}

TEST(ValidityDurations, AreCzechTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 dní"},        {1, "1 den"},          {2, "2 dny"},          {4, "4 dny"},
      {5, "5 dní"},        {364, "364 dní"},      {365, "1 rok"},        {366, "1 rok a 1 den"},
      {367, "1 rok a 2 dny"}, {400, "1 rok a 35 dní"}, {730, "2 roky"}, {1460, "4 roky"},
      {1825, "5 let"},     {3652, "10 let a 2 dny"}, {-3, "-3 dní"},   {-400, "-400 dní"},
  };
  for (const auto& [days, text] : cases) EXPECT_EQ(formatValidityDuration(days), text) << days;
}

// A self-signed certificate of the given version (0 for v1) with these
// extensions (name, value as in openssl's configuration).
X509Certificate Made(int version, const std::vector<std::pair<int, const char*>>& extensions) {
  auto key = generateKeyPair("ecdsa-p256");
  EXPECT_TRUE(key.ok());
  X509* x = X509_new();
  X509_set_version(x, version);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("made"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key->get());
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key->get(), EVP_sha256());
  return X509Certificate(x);
}

TEST(CertificateIsCATest, OnlyBasicConstraintsMakeACA) {
  struct Case {
    const char* name;
    int version;
    std::vector<std::pair<int, const char*>> extensions;
    bool ca;
  } cases[] = {
      {"v1 self-signed", 0, {}, false},
      {"key usage alone", 2, {{NID_key_usage, "critical,keyCertSign,cRLSign"}}, false},
      {"CA:TRUE without certSign", 2, {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "digitalSignature"}},
       true},
      {"CA:TRUE", 2, {{NID_basic_constraints, "critical,CA:TRUE"}}, true},
      {"CA:FALSE", 2, {{NID_basic_constraints, "CA:FALSE"}, {NID_key_usage, "keyCertSign"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Certificate cert = Made(c.version, c.extensions);
    ASSERT_TRUE(cert);
    EXPECT_EQ(certificateIsCA(cert), c.ca);
  }
}

TEST(CertificateIssuedByTest, TheNameAndTheSignatureMustBothFit) {
  X509Certificate a = Made(2, {{NID_basic_constraints, "critical,CA:TRUE"}});
  X509Certificate b = Made(2, {{NID_basic_constraints, "critical,CA:TRUE"}});  // same name, another key
  EXPECT_TRUE(certificateIssuedBy(a, a));
  EXPECT_FALSE(certificateIssuedBy(a, b));
  EXPECT_FALSE(certificateIssuedBy(a, X509Certificate()));
}

}  // namespace
}  // namespace kestova::server
