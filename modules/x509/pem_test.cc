/*
 * Exercises the PEM parsers, the server-certificate check and the owning handles with keys and
 * certificates generated during the run. Most tests loop over a table of inputs and expected
 * results, and bad inputs are made by relabelling PEM text or patching DER bytes of good ones. The
 * validity reader is tested against parseCertificatePEM: both get the same inputs and must agree
 * on acceptance, errors and dates.
 */
#include "x509/pem.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "x509/test_certs.h"

namespace kestova::server {
namespace {

using ::testing::StartsWith;

// The buffer starts zeroed, so a subject without a common name gives an empty string. Names longer
// than 127 characters are cut to leave room for the terminator.
std::string CommonName(const X509Certificate& cert) {
  char buf[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Replaces each occurrence, so the BEGIN and END lines keep matching labels. The search resumes
// behind the inserted text: turning "PRIVATE KEY" into "EC PRIVATE KEY" would otherwise find its
// own result again and never end.
std::string Relabel(std::string pem, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

// The leaf comes first, behind some non-PEM text, and the two common names differ, so the name
// read back shows which block was parsed.
TEST(ParseCertificatePEM, TakesTheFirstBlockOfAChain) {
  auto leaf_key = testcerts::NewKey(testcerts::KeyType::kEC);
  auto ca_key = testcerts::NewKey(testcerts::KeyType::kRSA);
  testcerts::CertOptions leaf, ca;
  leaf.common_name = "leaf";
  ca.common_name = "issuer";
  std::string chain = "Bag Attributes\n  friendlyName: x\n" +
                      testcerts::CertificatePEM(testcerts::SelfSigned(leaf_key, leaf)) +
                      testcerts::CertificatePEM(testcerts::SelfSigned(ca_key, ca));
  auto cert = parseCertificatePEM(chain);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(CommonName(*cert), "leaf");

  // The block's label is not looked at.
  auto relabelled = parseCertificatePEM(Relabel(chain, "CERTIFICATE", "TRUSTED THING"));
  ASSERT_TRUE(relabelled.ok());
  EXPECT_EQ(CommonName(*relabelled), "leaf");
}

// Separates the stages of failure: empty input, text without a complete PEM block, and a block
// that decodes but holds no certificate. For the last only the "x509: " prefix is compared, since
// OpenSSL's own text follows it.
TEST(ParseCertificatePEM, Errors) {
  auto key_pem = testcerts::PKCS8PEM(testcerts::NewKey(testcerts::KeyType::kEC));
  struct Case {
    std::string input, error_prefix;
  };
  const Case cases[] = {
      {"", "empty certificate"},
      {"just text\n", "invalid PEM format for certificate"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n", "invalid PEM format for certificate"},
      {key_pem, "x509: "},  // the first block holds a private key
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "x509: "},
  };
  for (const Case& c : cases) {
    auto r = parseCertificatePEM(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_THAT(r.error().message(), StartsWith(c.error_prefix)) << c.input;
  }
}

// A PEM text holding these DER bytes as a certificate.
std::string CertificateBlock(const std::string& der) {
  std::string b64 = lib::Base64Encode(der), out = "-----BEGIN CERTIFICATE-----\n";
  // Breaks the base64 into PEM lines of 64 characters; substr shortens the last one. For example,
  // 100 bytes encode to 136 characters and give lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::string DER(const X509Certificate& cert) {
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and the caller must
  // release it with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The DER with the first `from` bytes found after `after` replaced by `to`.
std::string Patched(std::string der, std::string_view from, std::string_view to) {
  // Only the first match from the start of the DER is replaced. The patches used here are as long
  // as what they replace, so the enclosing DER lengths stay right and just the intended field
  // changes. A pattern that is not found fails the test instead of quietly leaving the input
  // unpatched.
  const std::size_t at = der.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) der.replace(at, from.size(), to);
  return der;
}

// Runs both parsers over each input. The first seven inputs must be accepted, including those with
// a damaged key or extension value; the other eight must be refused.
TEST(ParseCertificateValidityPEM, AcceptsWhatTheCertificateParserAcceptsWithItsTimes) {
  auto ec = testcerts::NewKey(testcerts::KeyType::kEC);
  auto rsa = testcerts::NewKey(testcerts::KeyType::kRSA);
  auto ed = testcerts::NewKey(testcerts::KeyType::kEd25519);
  testcerts::CertOptions full;
  full.days = 400;
  full.basic_constraints = "critical,CA:TRUE";
  full.key_usage = "critical,digitalSignature,keyCertSign";
  full.ext_key_usage = "serverAuth,clientAuth";
  full.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  const std::string ec_der = DER(testcerts::SelfSigned(ec, {}));
  // The explicit length is needed because of the zero byte: built from the bare literal, the
  // string would stop there and hold two bytes instead of four.
  const std::string ec_point_prefix = std::string("\x03\x42\x00\x04", 4);  // the P-256 key's bit string
  const std::string ec_key_oid = std::string("\x2a\x86\x48\xce\x3d\x02\x01", 7);
  const std::string basic_constraints = std::string("\x30\x03\x01\x01\xff", 5);
  const std::string full_der = DER(testcerts::SelfSigned(ec, full));
  // One extra byte after a complete certificate: the structure itself parses, so only the
  // trailing-data checks can refuse it.
  std::string trailing = ec_der;
  trailing.push_back('\0');
  const std::string inputs[] = {
      testcerts::CertificatePEM(testcerts::SelfSigned(ec, {})),
      testcerts::CertificatePEM(testcerts::SelfSigned(rsa, full)),
      testcerts::CertificatePEM(testcerts::SelfSigned(ed, full)),
      "Bag Attributes\n" + CertificateBlock(full_der) + testcerts::CertificatePEM(testcerts::SelfSigned(rsa, {})),
      // A key that does not decode, or of an algorithm nobody knows: the
      // certificate still parses.
      CertificateBlock(Patched(ec_der, ec_point_prefix, std::string("\x03\x42\x00\x07", 4))),
      CertificateBlock(Patched(ec_der, ec_key_oid, std::string("\x2a\x86\x48\xce\x3d\x02\x09", 7))),
      // An extension whose value is not what its type says: parses too.
      CertificateBlock(Patched(full_der, basic_constraints, std::string("\x31\x03\x01\x01\xff", 5))),
      // Broken structure: a bit string where the serial number goes, a cut
      // certificate, bytes after it, a private key, nothing.
      CertificateBlock(Patched(ec_der, std::string("\xa0\x03\x02\x01\x02\x02", 6), std::string("\xa0\x03\x02\x01\x02\x03", 6))),
      CertificateBlock(ec_der.substr(0, ec_der.size() - 20)),
      CertificateBlock(trailing),
      testcerts::PKCS8PEM(ec),
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\nMIIB\n",
      "just text\n",
      "",
  };
  int accepted = 0;
  for (const std::string& pem : inputs) {
    // Names the input in failure messages, which otherwise would not tell which pass of the loop
    // failed.
    SCOPED_TRACE(pem);
    auto cert = parseCertificatePEM(pem);
    auto validity = parseCertificateValidityPEM(pem);
    // The streamed message is evaluated only when the assertion fails, and then exactly one result
    // holds an error; the conditional picks that one.
    ASSERT_EQ(validity.ok(), cert.ok()) << (cert.ok() ? validity.error().message() : cert.error().message());
    if (!cert.ok()) {
      // OpenSSL's own text after "x509: " names the structure it stopped in.
      const std::string want = cert.error().message(), got = validity.error().message();
      // Errors raised before the DER is parsed must match word for word; for parser errors the
      // shared prefix is enough.
      if (want.rfind("x509: ", 0) == 0) {
        EXPECT_THAT(got, StartsWith("x509: "));
      } else {
        EXPECT_EQ(got, want);
      }
      continue;
    }
    ++accepted;
    // The expected dates come from the full parser's certificate through the same timeFromASN1.
    // Two failed conversions would compare equal as zero times, so the check on notAfter below
    // rules that out.
    EXPECT_EQ(validity->notBefore, timeFromASN1(X509_get0_notBefore(cert->get())));
    EXPECT_EQ(validity->notAfter, timeFromASN1(X509_get0_notAfter(cert->get())));
    EXPECT_FALSE(validity->notAfter.IsZero());
  }
  // Guards against a hollow pass: two parsers that refused everything would agree on each input
  // too.
  EXPECT_EQ(accepted, 7);
}

// Covers EC and RSA in both their own form and PKCS #8, and Ed25519 in PKCS #8 only. Each key is
// written out, read back behind leading text and compared with the original.
TEST(ParsePrivateKeyPEM, ReadsEveryEncodingOfTheThreeKinds) {
  using testcerts::KeyType;
  struct Case {
    KeyType type;
    bool traditional;
    PrivateKey::Kind kind;
    const char* label;
  };
  const Case cases[] = {
      {KeyType::kEC, true, PrivateKey::Kind::kECDSA, "EC PRIVATE KEY"},
      {KeyType::kEC, false, PrivateKey::Kind::kECDSA, "PRIVATE KEY"},
      {KeyType::kRSA, true, PrivateKey::Kind::kRSA, "RSA PRIVATE KEY"},
      {KeyType::kRSA, false, PrivateKey::Kind::kRSA, "PRIVATE KEY"},
      {KeyType::kEd25519, false, PrivateKey::Kind::kEd25519, "PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    PrivateKey original = testcerts::NewKey(c.type);
    std::string pem = c.traditional ? testcerts::TraditionalPEM(original) : testcerts::PKCS8PEM(original);
    // Confirms that the helper wrote the intended form before the parser is judged. The search
    // includes the whole BEGIN marker, because "PRIVATE KEY" alone also occurs in the "EC PRIVATE
    // KEY" label.
    ASSERT_NE(pem.find(std::string("-----BEGIN ") + c.label + "-----"), std::string::npos) << pem;
    auto key = parsePrivateKeyPEM("leading text\n" + pem);
    ASSERT_TRUE(key.ok()) << c.label << ": " << key.error().message();
    EXPECT_EQ(key->kind(), c.kind);
    // EVP_PKEY_eq returns 1 for a match, 0 for a difference and negative values when it cannot
    // compare, so the result is compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(key->get(), original.get()), 1) << c.label;
  }
}

// Shows that label and content must agree: keys are put under each other's labels, PKCS #8 under
// the type-specific labels and the reverse. X25519 is a well-formed PKCS #8 key that fails only on
// its algorithm.
TEST(ParsePrivateKeyPEM, Errors) {
  using testcerts::KeyType;
  PrivateKey ec = testcerts::NewKey(KeyType::kEC);
  PrivateKey rsa = testcerts::NewKey(KeyType::kRSA);
  struct Case {
    std::string input, error;
    // False where the parser adds a detail after the given text, so that only the beginning is
    // compared.
    bool exact;
  };
  const Case cases[] = {
      {"", "empty private key", true},
      {"MHcCAQEEI", "invalid PEM format for private key", true},
      {testcerts::EncryptedPKCS8PEM(ec, "secret"), "unsupported private key type: ENCRYPTED PRIVATE KEY", true},
      {testcerts::PublicKeyPEM(ec), "unsupported private key type: PUBLIC KEY", true},
      // A label that does not match the content.
      {Relabel(testcerts::TraditionalPEM(ec), "EC PRIVATE KEY", "RSA PRIVATE KEY"),
       "x509: failed to parse PKCS #1 RSA private key", false},
      {Relabel(testcerts::TraditionalPEM(rsa), "RSA PRIVATE KEY", "EC PRIVATE KEY"),
       "x509: failed to parse EC private key", false},
      {Relabel(testcerts::TraditionalPEM(rsa), "RSA PRIVATE KEY", "PRIVATE KEY"),
       "x509: failed to parse PKCS #8 private key", false},
      {Relabel(testcerts::PKCS8PEM(ec), "PRIVATE KEY", "EC PRIVATE KEY"), "x509: failed to parse EC private key",
       false},
      {Relabel(testcerts::PKCS8PEM(rsa), "PRIVATE KEY", "RSA PRIVATE KEY"),
       "x509: failed to parse PKCS #1 RSA private key", false},
      // A public key is no private key, whatever its label says.
      {Relabel(testcerts::PublicKeyPEM(ec), "PUBLIC KEY", "PRIVATE KEY"), "x509: failed to parse PKCS #8 private key",
       false},
      {testcerts::PKCS8PEM(testcerts::NewKey(KeyType::kX25519)),
       "x509: PKCS #8 private key with unsupported algorithm X25519", true},
  };
  for (const Case& c : cases) {
    auto r = parsePrivateKeyPEM(c.input);
    // Prints just the first 40 characters of the input, enough to show its label.
    ASSERT_FALSE(r.ok()) << c.error << "\n" << c.input.substr(0, 40);
    if (c.exact) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    }
  }
}

// Each refused row breaks only one of the two requirements, so the message shows which check
// caught it. An empty error stands for an accepted certificate.
TEST(ValidateServerCertificate, NeedsKeyUsageAndServerAuthentication) {
  PrivateKey key = testcerts::NewKey(testcerts::KeyType::kEC);
  const std::string ku_error = "certificate 'srv-1' does not have suitable KeyUsage for web server";
  const std::string eku_error = "certificate 'srv-1' must have Extended Key Usage: Server Authentication";
  struct Case {
    std::string key_usage, ext_key_usage, error;
  };
  const Case cases[] = {
      {"critical,digitalSignature", "serverAuth", ""},
      {"keyEncipherment", "clientAuth,serverAuth", ""},
      {"", "serverAuth", ku_error},  // no key-usage extension at all
      {"critical,keyCertSign,cRLSign", "serverAuth", ku_error},
      {"digitalSignature", "clientAuth", eku_error},
      {"digitalSignature", "anyExtendedKeyUsage", eku_error},
      {"digitalSignature", "", eku_error},
  };
  for (const Case& c : cases) {
    testcerts::CertOptions opts;
    opts.key_usage = c.key_usage;
    opts.ext_key_usage = c.ext_key_usage;
    // The certificate goes through PEM and back, so the check sees extensions as the parser
    // delivers them.
    auto cert = parseCertificatePEM(testcerts::CertificatePEM(testcerts::SelfSigned(key, opts)));
    ASSERT_TRUE(cert.ok());
    lib::Status st = validateServerCertificate(*cert, "srv-1");
    EXPECT_EQ(st.message(), c.error) << c.key_usage << " / " << c.ext_key_usage;
  }
}

// A moved-from handle must be empty, and a shared one must outlive the handle it came from.
TEST(Handles, ShareAndMove) {
  PrivateKey key = testcerts::NewKey(testcerts::KeyType::kEd25519);
  PrivateKey second = key.Share();
  EXPECT_EQ(second.get(), key.get());
  PrivateKey moved = std::move(key);
  EXPECT_FALSE(key);
  EXPECT_EQ(moved.kind(), PrivateKey::Kind::kEd25519);
  X509Certificate cert = testcerts::SelfSigned(moved, {});
  X509Certificate copy = cert.Share();
  // Drops the first handle's reference. The certificate must survive through copy, which the key
  // check below then reads.
  cert = X509Certificate();
  EXPECT_EQ(X509_check_private_key(copy.get(), second.get()), 1);
}

}  // namespace
}  // namespace kestova::server
