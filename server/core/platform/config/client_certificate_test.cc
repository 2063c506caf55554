/*
 * Checks how the certificate view seals, opens, trims and serialises its contents. The fixture
 * sets installation key material and makes a fresh key and self-signed certificate for each test.
 * Tests either seal PEM text themselves and open it through the view, or let the view do the
 * sealing and read it back. The record test stands outside the fixture, since it only converts
 * plain field values to JSON and back.
 */
#include "server/core/platform/config/client_certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x509/test_certs.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ClientCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the test body runs, because both Seal and the view's own update encrypt; TearDown
    // clears it so that no later test in this process inherits it.
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    key_ = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions opts;
    opts.common_name = "eDoklady client";
    opts.ext_key_usage = "clientAuth";
    cert_pem_ = testcerts::CertificatePEM(testcerts::SelfSigned(key_, opts));
    key_pem_ = testcerts::TraditionalPEM(key_);
  }
  void TearDown() override { ClearInstallationKeyMaterial(); }

  // Returns "" after a failed seal: a gtest ASSERT cannot be used in a function that returns a
  // value, so the failure is recorded and the test carries on.
  static std::string Seal(std::string_view pem) {
    auto sealed = encryptSecret(pem);
    EXPECT_TRUE(sealed.ok());
    return sealed.ok() ? *sealed : "";
  }

  // Kept beside its PEM text because FailedUpdateChangesNothing writes the same key again in
  // encrypted form.
  PrivateKey key_;
  std::string cert_pem_;
  std::string key_pem_;
};

TEST_F(ClientCertificate, DecodedMaterialOpensWhatIsStored) {
  tConfigClientCertificate empty;
  empty.Key = "not even base64 !";  // never looked at without a certificate
  auto nothing = empty.decodedMaterial();
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_EQ(nothing->cert, "");
  EXPECT_EQ(nothing->key, "");

  // A certificate without a key is a valid state and gives an empty key, not an error.
  tConfigClientCertificate cert_only;
  cert_only.Cert = Seal(cert_pem_);
  auto only = cert_only.decodedMaterial();
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->cert, cert_pem_);
  EXPECT_EQ(only->key, "");

  tConfigClientCertificate both;
  both.Cert = Seal(cert_pem_);
  both.Key = Seal(key_pem_);
  auto pair = both.decodedMaterial();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->cert, cert_pem_);
  EXPECT_EQ(pair->key, key_pem_);
}

TEST_F(ClientCertificate, DecodedMaterialFailures) {
  tConfigClientCertificate bad_cert;
  // '%' is outside the base64 alphabet, so this fails at decoding, before any decryption.
  bad_cert.Cert = "%%%";
  auto r1 = bad_cert.decodedMaterial();
  ASSERT_FALSE(r1.ok());
  EXPECT_THAT(r1.error().message(), StartsWith("error decoding certificate: failed to decode base64: "));

  tConfigClientCertificate bad_key;
  bad_key.Cert = Seal(cert_pem_);
  std::string sealed_key = Seal(key_pem_);
  // Both letters belong to the base64 alphabet, so the text still decodes and the failure comes
  // from decryption. Choosing between two letters makes sure that the character really changes.
  sealed_key[20] = sealed_key[20] == 'A' ? 'B' : 'A';  // breaks the tag check
  bad_key.Key = sealed_key;
  auto r2 = bad_key.decodedMaterial();
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), StartsWith("error decoding key: failed to decrypt: "));
}

TEST_F(ClientCertificate, UpdateStoresBothSealed) {
  tConfigClientCertificate view;
  // The update also trims the name, although only the certificate and key are passed in.
  view.Name = "  Klientský certifikát \t";
  ASSERT_TRUE(view.updateSelectedCertificate(cert_pem_, key_pem_, nullptr).ok());
  EXPECT_EQ(view.Name, "Klientský certifikát");
  for (const std::string* sealed : {&view.Cert, &view.Key}) {
    EXPECT_FALSE(sealed->empty());
    // A PEM text left in clear would show its BEGIN line here.
    EXPECT_THAT(*sealed, Not(HasSubstr("BEGIN")));
  }
  auto material = view.decodedMaterial();
  ASSERT_TRUE(material.ok());
  EXPECT_EQ(material->cert, cert_pem_);
  EXPECT_EQ(material->key, key_pem_);

  // A new certificate without a key empties the key.
  ASSERT_TRUE(view.updateSelectedCertificate(cert_pem_, "", nullptr).ok());
  // An absent key is stored as "" itself, not as a sealed empty text.
  EXPECT_EQ(view.Key, "");
  EXPECT_EQ(view.decodedMaterial()->cert, cert_pem_);
}

TEST_F(ClientCertificate, FailedUpdateChangesNothing) {
  tConfigClientCertificate view;
  ASSERT_TRUE(view.updateSelectedCertificate(cert_pem_, key_pem_, nullptr).ok());
  // The defaulted comparison covers every field, so a change anywhere in the view shows up below.
  const tConfigClientCertificate before = view;

  struct Case {
    std::string cert, key, error_prefix;
  };
  // The first three rows pair a bad certificate with a good key, the last three a good certificate
  // with a bad key. The latter would expose an update that stored the certificate before checking
  // the key. A key passed as certificate is well-formed PEM and fails only when parsed as X.509.
  const Case cases[] = {
      {"", key_pem_, "certificate PEM cannot be empty"},
      {"no pem here", key_pem_, "invalid certificate: invalid PEM format for certificate"},
      {key_pem_, key_pem_, "invalid certificate: x509: "},
      {cert_pem_, "not a key", "invalid private key: invalid PEM format for private key"},
      {cert_pem_, testcerts::EncryptedPKCS8PEM(key_, "pw"),
       "invalid private key: unsupported private key type: ENCRYPTED PRIVATE KEY"},
      {cert_pem_, cert_pem_, "invalid private key: unsupported private key type: CERTIFICATE"},
  };
  for (const Case& c : cases) {
    lib::Status st = view.updateSelectedCertificate(c.cert, c.key, nullptr);
    ASSERT_FALSE(st.ok()) << c.error_prefix;
    EXPECT_THAT(st.message(), StartsWith(c.error_prefix));
    EXPECT_TRUE(view == before) << c.error_prefix;
  }
}

TEST_F(ClientCertificate, NormalizeTrimsNameCertAndKey) {
  tConfigClientCertificate view;
  view.Name = " a ";
  view.Cert = "\n sealed-cert \n";
  view.Key = "\tsealed-key ";
  // The issuer keeps its spaces, since only Name, Cert and Key are trimmed.
  view.IssuerUUID = " issuer ";
  view.normalize();
  EXPECT_EQ(view.Name, "a");
  EXPECT_EQ(view.Cert, "sealed-cert");
  EXPECT_EQ(view.Key, "sealed-key");
  EXPECT_EQ(view.IssuerUUID, " issuer ");
}

TEST(ClientCertificateRecord, WritesTheViewKeys) {
  tConfigClientCertificate view;
  // An untouched view still writes uuid, name and both times, the unset times as year 1; the other
  // fields are left out while empty, false or zero.
  EXPECT_EQ(*lib::ToJSON(view),
            R"({"uuid":"","name":"","revokedAt":"0001-01-01T00:00:00Z","lastRenewalAt":"0001-01-01T00:00:00Z"})");
  view.UUID = "u";
  view.Name = "n";
  view.Cert = "c";
  view.Key = "k";
  // From here every field gets a non-default value, so that none is omitted from the expected
  // text, which also fixes the key order.
  view.IsCA = view.IsPrimaryCA = view.Revoked = view.AutoRenew = true;
  view.IssuerUUID = "i";
  view.KeyAlgorithm = "ecdsa-p256";
  view.RevokedAt = lib::Time::DateUTC(2025, 2, 3, 4, 5, 6);
  view.RenewBeforeDays = 30;
  view.LastRenewalAt = lib::Time::DateUTC(2025, 1, 1);
  view.RenewalError = "e";
  view.ExternalCAUUID = "x";
  view.ExternalOrderID = "o";
  view.Domains = {"a.example"};
  auto text = lib::ToJSON(view);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"uuid":"u","name":"n","cert":"c","key":"k","isCA":true,"isPrimaryCA":true,"issuerUUID":"i",)"
            R"("keyAlgorithm":"ecdsa-p256","revoked":true,"revokedAt":"2025-02-03T04:05:06Z","autoRenew":true,)"
            R"("renewBeforeDays":30,"lastRenewalAt":"2025-01-01T00:00:00Z","renewalError":"e",)"
            R"("externalCaUuid":"x","externalOrderId":"o","domains":["a.example"]})");
  // Reading the text into a fresh view must restore every field, so a key handled in one direction
  // only would fail here.
  tConfigClientCertificate back;
  ASSERT_TRUE(lib::FromJSON(*text, back).ok());
  EXPECT_TRUE(back == view);
}

}  // namespace
}  // namespace kestova::server
