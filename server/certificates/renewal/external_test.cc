// Renewal through external CAs: the dispatch by the configuration entry,
// EST against the local EST service, SCEP against the local SCEP service and
// Debian's scepserver, ACME against pebble with knot for the DNS-01 records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "server/certificates/acme/client.h"
#include "server/certificates/acme/testing/pebble.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "server/certificates/enrol/enrol.h"
#include "server/certificates/est/testing/estfake.h"
#include "server/certificates/renewal/testing/renewal_fixture.h"
#include "server/certificates/scep/testing/scepfake.h"
#include "server/certificates/scep/testing/scepserver.h"
#include "testutil/httpfake.h"
#include "testutil/process.h"
#include "testutil/wait.h"

namespace kestova::server::testing_renewal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRecord[] = "2c000000-0000-4000-8000-000000000001";
constexpr char kEntry[] = "ec000000-0000-4000-8000-000000000001";
constexpr char kPinnedCA[] = "0a000000-0000-4000-8000-0000000000c1";

class ExternalRenewalTest : public RenewalFixture {
 protected:
  void SetUp() override {
    RenewalFixture::SetUp();
    issuer_ = Issue({.subject = {{NID_commonName, "Outside CA"}}, .notBefore = Now().Add(-24h),
                     .notAfter = Now().Add(3650 * 24h), .ca = true},
                    nullptr);
  }

  // A due record of the entry kEntry: 5 days left, with a subject and names.
  tStoredCertificate StoreExternal(const std::string& key_algorithm) {
    Issued leaf = Issue({.subject = {{NID_countryName, "CZ"},
                                     {NID_organizationName, "Kestova"},
                                     {NID_localityName, "Brno"},
                                     {NID_stateOrProvinceName, "JMK"},
                                     {NID_commonName, "counter.example.test"}},
                         .notBefore = Now().Add(-60 * 24h),
                         .notAfter = Now().Add(5 * 24h),
                         .dnsNames = {"counter.example.test"},
                         .ipAddresses = {"192.0.2.7"},
                         .emails = {"ops@example.test"}},
                        &issuer_);
    tStoredCertificate r;
    r.UUID = kRecord;
    r.Name = "outside";
    r.Cert = *encryptSecret(leaf.certPEM);
    r.Key = *encryptSecret(leaf.keyPEM);
    r.AutoRenew = true;
    r.ExternalCAUUID = kEntry;
    r.KeyAlgorithm = key_algorithm;
    EXPECT_TRUE(store_->setCertificate(r).ok());
    return *store_->GetCertificate(kRecord);
  }

  void SetEntry(tConfigExternalCA e) {
    e.uuid = kEntry;
    std::unique_lock lock(cfg_.lock);
    cfg_.externalCAs = {std::move(e)};
  }

  void StoreCARecord(const std::string& uuid, const std::string& pem) {
    tStoredCertificate r;
    r.UUID = uuid;
    r.Name = "pinned";
    r.Cert = *encryptSecret(pem);
    r.IsCA = true;
    ASSERT_TRUE(store_->setCertificate(r).ok());
  }

  std::string RunAndGetError() {
    EXPECT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
    return Stored(kRecord).RenewalError;
  }

  Issued issuer_;
};

TEST_F(ExternalRenewalTest, EntriesThatCannotRenew) {
  testutil::HTTPFake never;  // the ACME directory of the MANUAL entry
  struct Case {
    std::string name;
    std::function<void()> configure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deleted entry", [&] { std::unique_lock l(cfg_.lock); cfg_.externalCAs.clear(); },
       std::string("external CA not found: ") + kEntry},
      {"disabled", [&] { SetEntry({.type = "acme", .enabled = false, .acme = tConfigACME{}}); },
       "external CA is disabled"},
      {"unknown type", [&] { SetEntry({.type = "cmp", .enabled = true}); }, "unknown CA type: cmp"},
      {"acme without settings", [&] { SetEntry({.type = "acme", .enabled = true}); }, "ACME configuration is missing"},
      {"est without settings", [&] { SetEntry({.type = "est", .enabled = true}); }, "EST configuration is missing"},
      {"scep without settings", [&] { SetEntry({.type = "scep", .enabled = true}); },
       "SCEP configuration is missing"},
      {"manual dns",
       [&] {
         SetEntry({.type = "acme", .enabled = true,
                   .acme = tConfigACME{.directoryUrl = never.URL("/dir"), .email = "a@b.test", .dnsProvider = "MANUAL"}});
       },
       "cannot auto-renew with MANUAL DNS provider"},
      {"acme credentials not sealed",
       [&] {
         SetEntry({.type = "acme", .enabled = true,
                   .acme = tConfigACME{.directoryUrl = never.URL("/dir"), .email = "a@b.test", .dnsProvider = "RFC2136",
                                       .dnsCredentials = "plain"}});
       },
       "failed to decrypt DNS credentials: "},
      {"est client certificate missing",
       [&] {
         SetEntry({.type = "est", .enabled = true,
                   .est = tConfigEST{.serverUrl = "https://127.0.0.1:1/est", .authType = "certificate",
                                     .clientCertUuid = "0a000000-0000-4000-8000-0000000000ee"}});
       },
       "client certificate not found"},
      {"scep pinned ca missing",
       [&] {
         SetEntry({.type = "scep", .enabled = true,
                   .scep = tConfigSCEP{.serverUrl = never.URL("/scep"), .caCertUuid = "0a000000-0000-4000-8000-0000000000ee"}});
       },
       "CA certificate not found"},
      {"scep pinned ca unusable",
       [&] {
         StoreCARecord(kPinnedCA, "not a certificate");
         SetEntry({.type = "scep", .enabled = true, .scep = tConfigSCEP{.serverUrl = never.URL("/scep"), .caCertUuid = kPinnedCA}});
       },
       "failed to parse CA certificate: "},
  };
  for (const Case& c : cases) {
    const std::string old_text = StoreExternal("ecdsa-p256").Cert;
    c.configure();
    const std::string got = RunAndGetError();
    if (c.error.back() == ' ') {
      EXPECT_THAT(got, StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
    EXPECT_EQ(Stored(kRecord).Cert, old_text) << c.name;
  }
  EXPECT_TRUE(never.Requests().empty()) << "a failing set-up reached the network";
  EXPECT_EQ(hub_->Queued(), 0u);
}

TEST_F(ExternalRenewalTest, ESTEnrolsANewKeyWithTheCurrentSubject) {
  est::testing::ESTFake fake({.Username = "renewer", .Password = "pw-1"});
  StoreCARecord(kPinnedCA, *enrol::CertificatesPEM(fake.Roots()));
  SetEntry({.type = "est", .enabled = true,
            .est = tConfigEST{.serverUrl = fake.URL(), .authType = "basic", .username = "renewer",
                              .password = *encryptSecret("pw-1"), .caCertUuid = kPinnedCA}});
  const tStoredCertificate before = StoreExternal("");

  ASSERT_EQ(RunAndGetError(), "") << log_.text();
  const tStoredCertificate after = Stored(kRecord);
  EXPECT_EQ(after.LastRenewalAt, Now());
  EXPECT_EQ(after.KeyAlgorithm, "");
  EXPECT_NE(OpenKey(after), OpenKey(before));
  auto key = parsePrivateKeyPEM(OpenKey(after));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->kind(), PrivateKey::Kind::kECDSA);
  auto cert = parseCertificatePEM(OpenCert(after));
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(certificateMatchesKey(*cert, *key));

  ASSERT_EQ(fake.ReceivedCSRs().size(), 1u);
  const std::string der = fake.ReceivedCSRs()[0];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(req, nullptr);
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
  EXPECT_THAT(std::string(subject), HasSubstr("CN=counter.example.test"));
  EXPECT_THAT(std::string(subject), HasSubstr("O=Kestova"));
  EXPECT_THAT(std::string(subject), HasSubstr("C=CZ"));
  EXPECT_EQ(EVP_PKEY_base_id(X509_REQ_get0_pubkey(req)), EVP_PKEY_EC);
  X509_REQ_free(req);
  EXPECT_THAT(log_.text(), HasSubstr("Renewed: 1, Errors: 0"));
}

// The service trusts only its root and the client certificate comes from an
// intermediate: the renewal must present the chain stored with it.
TEST_F(ExternalRenewalTest, ESTPresentsTheClientCertificatesStoredChain) {
  est::testing::ESTFake fake({.RequireClientCert = true});
  enrol::ClientCertificate client = fake.IssueClientCertThroughIntermediate("renewing-client");
  constexpr char kClient[] = "0a000000-0000-4000-8000-0000000000c2";
  tStoredCertificate r;
  r.UUID = kClient;
  r.Name = "EST client";
  r.Cert = *encryptSecret(*encodeCertificatePEM(client.Certificate) + *encodeCertificatePEM(client.Chain[0]));
  r.Key = *encryptSecret(*encodePrivateKeyToPEM(client.Key));
  ASSERT_TRUE(store_->setCertificate(r).ok());
  StoreCARecord(kPinnedCA, *enrol::CertificatesPEM(fake.Roots()));
  SetEntry({.type = "est", .enabled = true,
            .est = tConfigEST{.serverUrl = fake.URL(), .authType = "certificate", .clientCertUuid = kClient,
                              .caCertUuid = kPinnedCA}});
  const tStoredCertificate before = StoreExternal("ecdsa-p256");

  ASSERT_EQ(RunAndGetError(), "") << log_.text();
  EXPECT_NE(Stored(kRecord).Cert, before.Cert);
  ASSERT_FALSE(fake.Requests().empty());
  EXPECT_EQ(fake.Requests().back().PeerCommonName, "renewing-client");
}

TEST_F(ExternalRenewalTest, ESTFallsBackToTheSystemRootsWhenItsCAIsMissing) {
  est::testing::ESTFake fake;
  SetEntry({.type = "est", .enabled = true,
            .est = tConfigEST{.serverUrl = fake.URL(), .authType = "basic",
                              .caCertUuid = "0a000000-0000-4000-8000-0000000000ee"}});
  StoreExternal("ecdsa-p256");
  // The fake's own CA is no system root, so the connection is refused.
  EXPECT_THAT(RunAndGetError(), StartsWith("failed to renew certificate: "));
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] EST CA certificate not found: 0a000000-0000-4000-8000-0000000000ee"));
}

TEST_F(ExternalRenewalTest, ASCEPRequestHeldForApprovalIsNotARenewal) {
  scep::testing::SCEPFake fake;
  fake.SetReply(scep::testing::Reply::kPending);
  SetEntry({.type = "scep", .enabled = true, .scep = tConfigSCEP{.serverUrl = fake.URL()}});
  const std::string old_text = StoreExternal("rsa-2048").Cert;
  EXPECT_EQ(RunAndGetError(), "SCEP renewal requires manual approval - cannot auto-renew");
  EXPECT_EQ(Stored(kRecord).Cert, old_text);
  EXPECT_TRUE(Stored(kRecord).LastRenewalAt.IsZero());
}


TEST_F(ExternalRenewalTest, SCEPEnrolsAnRSAKeyAndSaysSo) {
  // scepserver runs with "-allowrenew 0": a renewal enrols the same subject again.
  scep::testing::SCEPServer server;
  ASSERT_EQ(server.error(), "");
  SetEntry({.type = "scep", .enabled = true,
            .scep = tConfigSCEP{.serverUrl = server.URL(), .challengePassword = *encryptSecret("s3cret")}});
  StoreExternal("ecdsa-p256");
  ASSERT_EQ(RunAndGetError(), "") << log_.text();
  const tStoredCertificate after = Stored(kRecord);
  EXPECT_EQ(after.KeyAlgorithm, "rsa-2048");
  EXPECT_THAT(OpenKey(after), StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  auto key = parsePrivateKeyPEM(OpenKey(after));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  auto cert = parseCertificatePEM(OpenCert(after));
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(certificateMatchesKey(*cert, *key));
  EXPECT_EQ(certificateCommonName(*cert), "counter.example.test");
}


class ACMERenewalTest : public ExternalRenewalTest {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(knot_.ok()) << knot_.error();
    // Certificates of 30 days, so that each is due for renewal; no nonce refused.
    pebble_ = std::make_unique<acme::testing::Pebble>(
        knot_.port(), acme::testing::Pebble::Options{.nonceReject = "0", .validitySeconds = 2592000});
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
    ExternalRenewalTest::SetUp();
  }
  void Customise(CertRenewalOptions& o) override {
    o.acmeSettings = [this] {
      return acme::ClientSettings{.Resolvers = {knot_.Address()}, .ExtraRootsPEM = pebble_->Roots()};
    };
  }
  std::string Credentials() const {
    return lib::Sprintf(R"({"nameserver":"%s","tsigKeyName":"%s","tsigKey":"%s","tsigAlgorithm":"hmac-sha256"})",
                        knot_.Address(), knot_.KeyName(), knot_.Secret());
  }

  acme::testing::KnotServer knot_;
  std::unique_ptr<acme::testing::Pebble> pebble_;
};

TEST_F(ACMERenewalTest, RenewsForTheSameKeyAndStoresTheNewAccount) {
  // The certificate to renew comes from pebble itself, under an account of its own.
  auto first = acme::NewClient({.directoryURL = pebble_->DirectoryURL(), .email = "ops@example.test",
                                .dnsProvider = "RFC2136", .dnsCredentials = Credentials(), .dnsPropagation = 10},
                               {.Resolvers = {knot_.Address()}, .ExtraRootsPEM = pebble_->Roots()});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Initialize(lib::Background()).ok()) << pebble_->Log();
  auto issued = (*first)->RequestCertificate(lib::Background(), {.Domains = {"a.example.test", "b.example.test"}});
  ASSERT_TRUE(issued.ok()) << issued.error().message() << pebble_->Log();

  tStoredCertificate r;
  r.UUID = kRecord;
  r.Name = "acme one";
  r.Cert = *encryptSecret(issued->Certificate);
  r.Key = *encryptSecret(issued->PrivateKey);
  r.AutoRenew = true;
  r.ExternalCAUUID = kEntry;
  r.Domains = {"old.example.test"};
  ASSERT_TRUE(store_->setCertificate(r).ok());
  SetEntry({.type = "acme", .enabled = true,
            .acme = tConfigACME{.directoryUrl = pebble_->DirectoryURL(), .email = "ops@example.test",
                                .dnsProvider = "RFC2136", .dnsCredentials = *encryptSecret(Credentials()),
                                .dnsPropagation = 10}});

  ASSERT_EQ(RunAndGetError(), "") << log_.text() << pebble_->Log();
  const tStoredCertificate after = Stored(kRecord);
  EXPECT_EQ(OpenKey(after), issued->PrivateKey);
  EXPECT_EQ(after.LastRenewalAt, Now());
  EXPECT_THAT(after.Domains, ::testing::UnorderedElementsAre("a.example.test", "b.example.test"));
  const std::string text = OpenCert(after);
  auto leaf = parseCertificatePEM(text);
  ASSERT_TRUE(leaf.ok());
  EXPECT_NE(certificateSerialNumber(*leaf), certificateSerialNumber(*parseCertificatePEM(issued->Certificate)));
  EXPECT_TRUE(certificateMatchesKey(*leaf, *parsePrivateKeyPEM(issued->PrivateKey)));
  EXPECT_NE(text.find(issued->IssuerCert), std::string::npos) << "the chain follows the certificate";

  // The account made for the renewal is kept, sealed, in memory and on disk.
  std::string sealed;
  {
    std::shared_lock lock(cfg_.lock);
    sealed = cfg_.externalCAs[0].acme->accountKey;
  }
  ASSERT_FALSE(sealed.empty());
  EXPECT_THAT(*decryptSecret(sealed), StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_THAT(testutil::ReadFile(dir_.Path("config.json")), HasSubstr(sealed));
  EXPECT_THAT(testutil::ReadFile(dir_.Path("config.json")), ::testing::Not(HasSubstr("BEGIN EC PRIVATE KEY")));
}

}  // namespace
}  // namespace kestova::server::testing_renewal
