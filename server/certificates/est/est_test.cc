#include "server/certificates/est/est.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "lib/base64.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/testing/testca.h"
#include "server/certificates/est/testing/estfake.h"
#include "testutil/httpfake.h"

namespace kestova::server::est {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<Client> MustClient(Config cfg) {
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

std::string HeaderOf(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "";
}

std::string CommonName(const std::string& pem) {
  auto cert = parseCertificatePEM(pem);
  return cert.ok() ? certificateCommonName(*cert) : "";
}

enrol::RequestPtr ParseCSR(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return enrol::RequestPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

TEST(ESTClient, NewClientChecksAndTrimsTheURL) {
  auto none = NewClient({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "server URL is required");
  auto c = MustClient({.ServerURL = "https://ca.example/est/"});
  EXPECT_EQ(c->config().ServerURL, "https://ca.example/est");
  EXPECT_EQ(c->config().RequestTimeout, std::chrono::seconds(30));
  auto two = MustClient({.ServerURL = "https://ca.example/est//", .RequestTimeout = std::chrono::seconds(5)});
  EXPECT_EQ(two->config().ServerURL, "https://ca.example/est/");
  EXPECT_EQ(two->config().RequestTimeout, std::chrono::seconds(5));
}

TEST(ESTClient, CACertsPathsKeepAllButOneTrailingSlash) {
  testing::ESTFake fake;
  auto one = MustClient({.ServerURL = fake.URL() + "/", .CACerts = fake.Roots()});
  auto certs = one->GetCACerts(lib::Background());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  auto two = MustClient({.ServerURL = fake.URL() + "//", .CACerts = fake.Roots()});
  auto failed = two->GetCACerts(lib::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "server returned status 404: server error");
  EXPECT_TRUE(lib::Is(failed.error(), ErrServerError()));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/.well-known/est/cacerts");
  EXPECT_EQ(HeaderOf(reqs[0], "Accept"), "application/pkcs7-mime");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "");
  EXPECT_EQ(reqs[1].Target, "/.well-known/est//cacerts");
}

TEST(ESTClient, CACertsAnswersDecodeInOrder) {
  testing::ESTFake fake;
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = fake.Roots()});
  auto certs = c->GetCACerts(lib::Background());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(certificateCommonName((*certs)[0]), "Kestova Test EST CA");
  EXPECT_EQ(certificateCommonName((*certs)[1]), "Kestova Test EST RA");
  EXPECT_EQ(c->caCerts().size(), 2u);

  // One bare DER certificate.
  auto expected = fake.CACerts();
  fake.SetCACertsBody(enrol::testing::Base64Lines(enrol::CertificateDER(expected[1])));
  auto bare = c->GetCACerts(lib::Background());
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ(enrol::CertificateDER((*bare)[0]), enrol::CertificateDER(expected[1]));

  // Two DER certificates in a row.
  fake.SetCACertsBody(lib::Base64Encode(enrol::CertificateDER(expected[1]) + enrol::CertificateDER(expected[0])));
  auto row = c->GetCACerts(lib::Background());
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_EQ(row->size(), 2u);
  EXPECT_EQ(certificateCommonName((*row)[0]), "Kestova Test EST RA");
  EXPECT_EQ(certificateCommonName((*row)[1]), "Kestova Test EST CA");
}

TEST(ESTClient, BadCACertsAnswersFail) {
  testing::ESTFake fake;
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = fake.Roots()});
  auto der = enrol::CertsOnlyDER(fake.CACerts());
  ASSERT_TRUE(der.ok());
  std::string b64 = lib::Base64Encode(*der);
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {b64.substr(0, 20) + " " + b64.substr(20), "failed to decode response: illegal base64 data at input byte 20"},
      {b64.substr(0, 20) + "\t" + b64.substr(20), "failed to decode response: illegal base64 data at input byte 20"},
      {lib::Base64Encode("not a certificate"), "failed to parse certificates: failed to parse certificate data"},
      {"", "failed to parse certificates: failed to parse certificate data"},
      {lib::Base64Encode(der->substr(0, der->size() - 5)),
       "failed to parse certificates: failed to parse certificate data"},
  };
  for (const auto& tc : cases) {
    fake.SetCACertsBody(tc.body);
    auto res = c->GetCACerts(lib::Background());
    ASSERT_FALSE(res.ok()) << tc.want;
    EXPECT_EQ(res.error().message(), tc.want);
  }
  EXPECT_TRUE(c->caCerts().empty());
}

TEST(ESTClient, AnEmptyCertsOnlyStructureGivesNoCertificates) {
  auto der = enrol::CertsOnlyDER({});
  ASSERT_TRUE(der.ok());
  auto certs = parsePKCS7(*der);
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  EXPECT_TRUE(certs->empty());
}

TEST(ESTClient, TLSIsChecked) {
  testing::ESTFake fake;
  auto untrusted = MustClient({.ServerURL = fake.URL()});
  auto res = untrusted->GetCACerts(lib::Background());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), StartsWith("failed to send request: "));
  auto skip = MustClient({.ServerURL = fake.URL(), .SkipVerify = true});
  EXPECT_TRUE(skip->GetCACerts(lib::Background()).ok());
}

TEST(ESTClient, EnrolsWithBasicAuthentication) {
  testing::ESTFake fake({.Username = "enrol", .Password = "s3cret"});
  auto c = MustClient({.ServerURL = fake.URL(), .AuthType = "basic", .Username = "enrol", .Password = "s3cret",
                       .CACerts = fake.Roots()});
  ASSERT_TRUE(c->GetCACerts(lib::Background()).ok());
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host.example",
                                                       .Organization = "Kestova",
                                                       .Country = "CZE",
                                                       .DNSNames = {"host.example", "www.host.example"},
                                                       .IPAddresses = {"10.0.0.1", "bogus"},
                                                       .EmailAddresses = {"admin@host.example"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(CommonName(res->Certificate), "host.example");
  EXPECT_THAT(res->PrivateKey, StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  auto key = parsePrivateKeyPEM(res->PrivateKey);
  auto cert = parseCertificatePEM(res->Certificate);
  ASSERT_TRUE(key.ok() && cert.ok());
  EXPECT_TRUE(certificateMatchesKey(*cert, *key));
  EXPECT_THAT(res->CACerts, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(res->CACerts.find("-----BEGIN CERTIFICATE-----", 10), std::string::npos);  // both

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Target, "/.well-known/est/simpleenroll");
  EXPECT_EQ(HeaderOf(reqs[1], "Content-Type"), "application/pkcs10");
  EXPECT_EQ(HeaderOf(reqs[1], "Accept"), "application/pkcs7-mime");
  EXPECT_EQ(HeaderOf(reqs[1], "Authorization"), "Basic " + lib::Base64Encode("enrol:s3cret"));
  EXPECT_EQ(reqs[1].Body.find('\n'), std::string::npos);

  // The request: empty attributes left out, C as given, one IP address.
  auto csrs = fake.ReceivedCSRs();
  ASSERT_EQ(csrs.size(), 1u);
  auto csr = ParseCSR(csrs[0]);
  ASSERT_TRUE(csr);
  X509_NAME* name = X509_REQ_get_subject_name(csr.get());
  EXPECT_EQ(X509_NAME_entry_count(name), 3);
  int c_idx = X509_NAME_get_index_by_NID(name, NID_countryName, -1);
  ASSERT_GE(c_idx, 0);
  ASN1_STRING* country = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, c_idx));
  EXPECT_EQ(ASN1_STRING_type(country), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(country)), ASN1_STRING_length(country)),
            "CZE");
  EXPECT_LT(X509_NAME_get_index_by_NID(name, NID_localityName, -1), 0);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.get());
  ASSERT_NE(exts, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASSERT_NE(names, nullptr);
  int dns = 0, ip = 0, email = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    dns += type == GEN_DNS;
    ip += type == GEN_IPADD;
    email += type == GEN_EMAIL;
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, 2);
  EXPECT_EQ(ip, 1);
  EXPECT_EQ(email, 1);
}

TEST(ESTClient, BasicAuthenticationOnlyWhenAskedForAndComplete) {
  struct Case {
    std::string auth, user, password;
    bool sent;
  } cases[] = {
      {"certificate", "enrol", "s3cret", false},
      {"basic", "enrol", "", false},
      {"basic", "", "s3cret", false},
      {"both", "enrol", "s3cret", true},
  };
  for (const auto& tc : cases) {
    testing::ESTFake fake;
    auto c = MustClient({.ServerURL = fake.URL(), .AuthType = tc.auth, .Username = tc.user,
                         .Password = tc.password, .CACerts = fake.Roots()});
    auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
    ASSERT_TRUE(res.ok()) << res.error().message();
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HeaderOf(reqs[0], "Authorization").empty(), !tc.sent) << tc.auth << " " << tc.password;
  }
}

TEST(ESTClient, EnrolsWithAClientCertificate) {
  testing::ESTFake fake({.RequireClientCert = true});
  auto without = MustClient({.ServerURL = fake.URL(), .AuthType = "certificate", .CACerts = fake.Roots()});
  auto refused = without->RequestCertificate(lib::Background(), {.CommonName = "host"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("failed to enroll: failed to send request: "));

  auto c = MustClient({.ServerURL = fake.URL(), .AuthType = "certificate",
                       .ClientCert = fake.IssueClientCert("enrolling-client"), .CACerts = fake.Roots()});
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host", .KeyAlgorithm = "rsa-2048"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_THAT(res->PrivateKey, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(res->CACerts, "");  // GetCACerts never ran
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().PeerCommonName, "enrolling-client");
}

// The fake trusts only its root: a client certificate from an intermediate
// gets through only with that intermediate sent along.
TEST(ESTClient, SendsTheClientCertificatesChain) {
  testing::ESTFake fake({.RequireClientCert = true});
  enrol::ClientCertificate with_chain = fake.IssueClientCertThroughIntermediate("chained-client");
  ASSERT_EQ(with_chain.Chain.size(), 1u);
  enrol::ClientCertificate leaf_only{with_chain.Certificate.Share(), with_chain.Key.Share(), {}};

  auto refused = MustClient({.ServerURL = fake.URL(), .AuthType = "certificate", .ClientCert = std::move(leaf_only),
                             .CACerts = fake.Roots()})
                     ->RequestCertificate(lib::Background(), {.CommonName = "host"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("failed to enroll: failed to send request: "));

  auto c = MustClient({.ServerURL = fake.URL(), .AuthType = "certificate", .ClientCert = std::move(with_chain),
                       .CACerts = fake.Roots()});
  ASSERT_TRUE(c->GetCACerts(lib::Background()).ok());
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().PeerCommonName, "chained-client");
}

// The stored form: the certificate with its chain after it.
TEST(ESTClient, LoadsAStoredClientCertificateWithItsChain) {
  testing::ESTFake fake;
  enrol::ClientCertificate issued = fake.IssueClientCertThroughIntermediate("stored-client");
  const std::string leaf = *encodeCertificatePEM(issued.Certificate);
  const std::string chain = *encodeCertificatePEM(issued.Chain[0]);
  const std::string root = *encodeCertificatePEM(fake.Roots()[0]);
  const std::string key = *encodePrivateKeyToPEM(issued.Key);
  auto loaded = enrol::LoadClientCertificate(leaf + chain + root, key);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(enrol::CertificateDER(loaded->Certificate), enrol::CertificateDER(issued.Certificate));
  ASSERT_EQ(loaded->Chain.size(), 2u);
  EXPECT_EQ(enrol::CertificateDER(loaded->Chain[0]), enrol::CertificateDER(issued.Chain[0]));
  EXPECT_EQ(enrol::CertificateDER(loaded->Chain[1]), enrol::CertificateDER(fake.Roots()[0]));
  EXPECT_TRUE(enrol::LoadClientCertificate(leaf, key)->Chain.empty());

  const std::string other_key = *encodePrivateKeyToPEM(*generateKeyPair("ecdsa-p256"));
  EXPECT_EQ(enrol::LoadClientCertificate(leaf, other_key).error().message(), "private key does not match public key");
  EXPECT_THAT(enrol::LoadClientCertificate(leaf + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key)
                  .error()
                  .message(),
              StartsWith("chain certificate 1: "));
}

TEST(ESTClient, KeyAlgorithms) {
  struct Case {
    std::string name;
    PrivateKey::Kind kind;
    std::string pem;
  } cases[] = {
      {"", PrivateKey::Kind::kECDSA, "EC PRIVATE KEY"},
      {"ecdsa-p384", PrivateKey::Kind::kECDSA, "EC PRIVATE KEY"},
      {"ed25519", PrivateKey::Kind::kEd25519, "-----BEGIN PRIVATE KEY"},
  };
  testing::ESTFake fake;
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = fake.Roots()});
  for (const auto& tc : cases) {
    auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host", .KeyAlgorithm = tc.name});
    ASSERT_TRUE(res.ok()) << tc.name << ": " << res.error().message();
    auto key = parsePrivateKeyPEM(res->PrivateKey);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->kind(), tc.kind) << tc.name;
    EXPECT_THAT(res->PrivateKey, HasSubstr(tc.pem));
  }
  auto bad = c->RequestCertificate(lib::Background(), {.CommonName = "host", .KeyAlgorithm = "rsa-3072"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to generate key: unsupported key algorithm: rsa-3072");
}

TEST(ESTClient, EnrolmentAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    const lib::Error* value;
  } cases[] = {
      {202, "", "failed to enroll: certificate not issued", &ErrCertificateNotIssued()},
      {401, "who are you", "failed to enroll: unauthorized", &ErrUnauthorized()},
      {400, "subject refused", "failed to enroll: bad request: subject refused", &ErrBadRequest()},
      {500, "broken", "failed to enroll: server returned status 500: broken", nullptr},
      {200, lib::Base64Encode(*enrol::CertsOnlyDER({})), "failed to enroll: no certificate in response", nullptr},
      {200, "bad base64!", "failed to enroll: failed to decode response: illegal base64 data at input byte 3",
       nullptr},
      {200, lib::Base64Encode("junk"), "failed to enroll: failed to parse certificate: failed to parse certificate data",
       nullptr},
  };
  testing::ESTFake fake;
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = fake.Roots()});
  for (const auto& tc : cases) {
    fake.ScriptEnroll(tc.status, tc.body);
    auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
    ASSERT_FALSE(res.ok()) << tc.want;
    EXPECT_EQ(res.error().message(), tc.want);
    if (tc.value != nullptr) { EXPECT_TRUE(lib::Is(res.error(), *tc.value)) << tc.want; }
  }
  EXPECT_EQ(fake.ReceivedCSRs().size(), std::size(cases));  // each sent once
}

TEST(ESTClient, ConnectsDirectlyAndHonoursTheCallersDeadline) {
  testing::ESTFake fake;
  // A proxy that does not answer: the client must not use it.
  testutil::HTTPFake dead;
  std::string proxy = dead.URL("");
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = fake.Roots()});
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(dead.Requests().empty());

  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  auto gone = c->GetCACerts(ctx);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), StartsWith("failed to send request: "));
}

}  // namespace
}  // namespace kestova::server::est
