#include "server/certificates/scep/scep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>

#include "lib/base64.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/testing/testca.h"
#include "server/certificates/scep/message.h"
#include "server/certificates/scep/testing/scepfake.h"
#include "server/certificates/scep/testing/scepserver.h"
#include "testutil/httpfake.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::scep {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Reply;
using testing::SCEPFake;

std::unique_ptr<Client> MustClient(Config cfg) {
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

std::string QueryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

enrol::RequestPtr ParseCSR(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return enrol::RequestPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

TEST(SCEPClient, NewClientAndURLs) {
  auto none = NewClient({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "server URL is required");
  auto c = MustClient({.ServerURL = "http://ca.example/scep/"});
  EXPECT_EQ(c->config().ServerURL, "http://ca.example/scep");
  EXPECT_EQ(c->config().RequestTimeout, std::chrono::seconds(120));
  struct Case {
    std::string server, op, msg, want;
  } cases[] = {
      {"http://ca.example/scep", "GetCACert", "", "http://ca.example/scep?operation=GetCACert"},
      {"http://ca.example/scep?z=1&a=b+c", "GetCACert", "my CA",
       "http://ca.example/scep?a=b+c&message=my+CA&operation=GetCACert&z=1"},
      {"http://ca.example/scep?operation=old", "PKIOperation", "ab/+=",
       "http://ca.example/scep?message=ab%2F%2B%3D&operation=PKIOperation"},
  };
  for (const auto& tc : cases) {
    auto cl = MustClient({.ServerURL = tc.server});
    auto url = cl->buildURL(tc.op, tc.msg);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, tc.want);
  }
  auto bad = MustClient({.ServerURL = "ca.example/scep"});
  EXPECT_FALSE(bad->buildURL("GetCACaps", "").ok());
  EXPECT_EQ(base64Encode(std::string("\xfb\xff", 2)), "-_8=");
}

TEST(SCEPClient, CapabilitiesAndConnectionTest) {
  SCEPFake fake;
  fake.SetCaps("  POSTPKIOperation\r\n SHA-256 \nAES\n\n");
  auto c = MustClient({.ServerURL = fake.URL()});
  ASSERT_TRUE(c->TestConnection(lib::Background()).ok());
  EXPECT_EQ(c->GetCapabilities(), (std::vector<std::string>{"POSTPKIOperation", "SHA-256", "AES"}));
  EXPECT_TRUE(c->HasCapability("postpkioperation"));
  EXPECT_FALSE(c->HasCapability("DES3"));
  ASSERT_EQ(c->caCerts().size(), 2u);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(QueryOf(reqs[0].Target), "operation=GetCACaps");
  EXPECT_EQ(QueryOf(reqs[1].Target), "operation=GetCACert");  // no "message"

  fake.SetCaps(" \r\n \n");
  auto empty = MustClient({.ServerURL = fake.URL()});
  auto st = empty->TestConnection(lib::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no capabilities returned by server");

  auto missing = MustClient({.ServerURL = fake.URL() + "/nothing"});
  auto gone = missing->TestConnection(lib::Background());
  EXPECT_EQ(gone.message(), "failed to get CA capabilities: server returned status 404: server error");
  EXPECT_TRUE(lib::Is(gone, ErrServerError()));
}

TEST(SCEPClient, CACertificatesAndRecipient) {
  SCEPFake fake;
  auto c = MustClient({.ServerURL = fake.URL() + "?tenant=a b", .CAIdentifier = "ca-1"});
  auto certs = c->GetCACert(lib::Background());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(QueryOf(fake.Requests()[0].Target), "message=ca-1&operation=GetCACert&tenant=a+b");
  auto recipient = getRecipientCert(*certs);
  ASSERT_TRUE(recipient.ok());
  EXPECT_EQ(certificateCommonName(**recipient), "Kestova Test SCEP RA");

  fake.SetCAOnly(true);
  auto one = c->GetCACert(lib::Background());
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(certificateCommonName((*one)[0]), "Kestova Test SCEP CA");
  EXPECT_EQ(c->caCerts().size(), 1u);
  EXPECT_EQ(getRecipientCert({}).error().message(), "no recipient certificate available");

  struct Case {
    std::string type, body, want;
  } cases[] = {
      {"application/x-x509-ca-cert", "junk", "failed to parse CA certificate: not a DER certificate"},
      {"application/x-x509-ca-ra-cert", "junk", "failed to parse CA/RA certificates: not a PKCS #7 signed-data structure"},
      {"text/plain", "junk", "failed to parse certificates: not a PKCS #7 signed-data structure"},
  };
  for (const auto& tc : cases) {
    auto res = parseCACertBody(tc.type, tc.body);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), tc.want);
  }
}

TEST(SCEPClient, TheConfiguredCAIsPinned) {
  SCEPFake fake;
  auto pinned = MustClient({.ServerURL = fake.URL(), .CACerts = fake.CA()});
  auto ok = pinned->RequestCertificate(lib::Background(), {.CommonName = "host"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();

  auto other = enrol::testing::MakeTestCA("Other CA");
  std::vector<X509Certificate> wrong;
  wrong.push_back(std::move(other.Cert));
  auto c = MustClient({.ServerURL = fake.URL(), .CACerts = std::move(wrong)});
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "failed to get CA certificate: CA certificate does not match the configured CA");
  EXPECT_TRUE(c->caCerts().empty());

  auto log = testutil::CapturedLogger::New();
  auto unpinned = MustClient({.ServerURL = fake.URL(), .Log = log.logger.get()});
  ASSERT_TRUE(unpinned->GetCACert(lib::Background()).ok());
  EXPECT_THAT(log.text(), HasSubstr("SCEP CA is not pinned on a plain HTTP connection"));
}

TEST(SCEPClient, EnrolsByPostAndByGet) {
  SCEPFake fake;
  struct Case {
    std::string caps, method;
  } cases[] = {
      {"postpkioperation\nSHA-256\n", "POST"},
      {"SCEPStandard\n", "POST"},
      {"SHA-256\nDES3\n", "GET"},
  };
  for (const auto& tc : cases) {
    fake.SetCaps(tc.caps);
    auto c = MustClient({.ServerURL = fake.URL(), .ChallengePassword = "pw"});
    auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host.example",
                                                         .Country = "CZ",
                                                         .DNSNames = {"host.example"},
                                                         .IPAddresses = {"10.0.0.1", "bogus"}});
    ASSERT_TRUE(res.ok()) << tc.caps << ": " << res.error().message();
    auto cert = parseCertificatePEM(res->Certificate);
    auto key = parsePrivateKeyPEM(res->PrivateKey);
    ASSERT_TRUE(cert.ok() && key.ok());
    EXPECT_TRUE(certificateMatchesKey(*cert, *key));
    EXPECT_THAT(res->PrivateKey, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(certificateCommonName(*cert), "host.example");
    auto seen = fake.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Method, tc.method);
    EXPECT_EQ(seen.back().MessageType, "19");
    EXPECT_EQ(seen.back().TransactionID, res->TransactionID);
    auto last = fake.Requests().back();
    if (tc.method == "GET") {
      EXPECT_THAT(last.Target, HasSubstr("message="));
      EXPECT_EQ(last.Target.find_first_of("+/", last.Target.find("message=")), std::string::npos);
    } else {
      EXPECT_EQ(last.Target, "/scep?operation=PKIOperation");
    }
    // The request: CN and C only, the challenge, one IP address.
    auto csr = ParseCSR(seen.back().CSR);
    ASSERT_TRUE(csr);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(csr.get())), 2);
    EXPECT_GE(X509_REQ_get_attr_by_NID(csr.get(), NID_pkcs9_challengePassword, -1), 0);
    EXPECT_EQ(std::count(res->CACerts.begin(), res->CACerts.end(), '-'), 4 * 10);  // two blocks
  }
}

TEST(SCEPClient, KeyAlgorithms) {
  SCEPFake fake;
  auto c = MustClient({.ServerURL = fake.URL()});
  auto ec = c->RequestCertificate(lib::Background(), {.CommonName = "h", .KeyAlgorithm = "ecdsa-p256"});
  EXPECT_EQ(ec.error().message(), "SCEP requires RSA keys (rsa-2048 or rsa-4096)");
  auto odd = c->RequestCertificate(lib::Background(), {.CommonName = "h", .KeyAlgorithm = "rsa-3072"});
  EXPECT_EQ(odd.error().message(), "failed to generate key: unsupported RSA key size: rsa-3072");
}

TEST(SCEPClient, PendingFailureAndBadAnswers) {
  SCEPFake fake;
  auto c = MustClient({.ServerURL = fake.URL()});

  fake.SetReply(Reply::kPending);
  PendingInfo pending;
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "host"}, &pending);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().SameAs(ErrCertificatePending()));
  EXPECT_EQ(res.error().message(), "certificate pending - manual approval required");
  ASSERT_FALSE(fake.Seen().empty());
  EXPECT_EQ(pending.TransactionID, fake.Seen().back().TransactionID);
  EXPECT_EQ(pending.SenderNonce.size(), 16u);
  EXPECT_TRUE(pending.PrivateKey);
  EXPECT_TRUE(pending.CSR);

  struct Case {
    Reply reply;
    std::string fail_info, want;
  } cases[] = {
      {Reply::kFailure, "0", "SCEP request failed: badAlg (0)"},
      {Reply::kFailure, "2", "SCEP request failed: badRequest (2)"},
      {Reply::kFailure, "4", "SCEP request failed: badCertID (4)"},
      {Reply::kFailure, "9", "SCEP request failed: unknown failInfo \"9\""},
      {Reply::kNotPKCS7, "", "failed to parse CertRep: not a PKCS #7 signed-data message"},
      {Reply::kBadSignature, "", "failed to parse CertRep: signature verification failed"},
      {Reply::kBrokenEnvelope, "", "failed to decrypt response: not a PKCS #7 structure"},
  };
  for (const auto& tc : cases) {
    fake.SetReply(tc.reply, tc.fail_info);
    auto r = c->RequestCertificate(lib::Background(), {.CommonName = "host"});
    ASSERT_FALSE(r.ok()) << tc.want;
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_EQ(lib::Is(r.error(), ErrRequestFailed()), tc.reply == Reply::kFailure);
  }
}

using testing::SCEPServer;

TEST(SCEPClientWithScepserver, EnrolsAndRefusesAWrongChallenge) {
  SCEPServer server;
  ASSERT_EQ(server.error(), "");
  // Both clients connect directly: a proxy of the environment is not used.
  testutil::HTTPFake proxy;
  setenv("http_proxy", proxy.URL("").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  auto c = MustClient({.ServerURL = server.URL(), .ChallengePassword = "s3cret"});
  ASSERT_TRUE(c->TestConnection(lib::Background()).ok());
  EXPECT_TRUE(c->HasCapability("POSTPKIOperation"));
  auto res = c->RequestCertificate(lib::Background(), {.CommonName = "scep-host", .Organization = "Kestova",
                                                       .Country = "CZ", .DNSNames = {"scep-host.example"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto cert = parseCertificatePEM(res->Certificate);
  auto key = parsePrivateKeyPEM(res->PrivateKey);
  ASSERT_TRUE(cert.ok() && key.ok());
  EXPECT_EQ(key->kind(), PrivateKey::Kind::kRSA);
  EXPECT_TRUE(certificateMatchesKey(*cert, *key));
  EXPECT_EQ(certificateCommonName(*cert), "scep-host");

  auto wrong = MustClient({.ServerURL = server.URL(), .ChallengePassword = "guess"});
  auto refused = wrong->RequestCertificate(lib::Background(), {.CommonName = "other-host"});
  unsetenv("http_proxy");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "SCEP request failed: badRequest (2)");
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace kestova::server::scep
