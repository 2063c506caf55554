#include "server/certificates/acme/client.h"

#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/dns01/dnsclient.h"
#include "server/certificates/acme/testing/pebble.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::acme {
namespace {

using testing::Pebble;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

int CountCertificates(const std::string& pem) {
  int n = 0;
  for (std::size_t p = pem.find("BEGIN CERTIFICATE"); p != std::string::npos; p = pem.find("BEGIN CERTIFICATE", p + 1))
    ++n;
  return n;
}

constexpr const char* kEABKeyID = "kid-1";
constexpr const char* kEABKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

class ACMETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    knot_ = new testing::KnotServer();
    if (knot_->ok()) pebble_ = new Pebble(knot_->port(), {});
  }
  static void TearDownTestSuite() {
    delete pebble_;
    delete knot_;
    pebble_ = nullptr;
    knot_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(knot_->ok()) << knot_->error();
    ASSERT_TRUE(pebble_->ok()) << pebble_->error();
  }

  static ClientSettings Settings(const Pebble& p) {
    return {.Resolvers = {knot_->Address()}, .ExtraRootsPEM = p.Roots()};
  }
  static ClientConfig Config(const Pebble& p, const std::string& provider = "RFC2136") {
    ClientConfig c;
    c.directoryURL = p.DirectoryURL();
    c.email = "ops@example.test";
    c.dnsProvider = provider;
    c.dnsCredentials =
        lib::Sprintf(R"({"nameserver":"%s","tsigKeyName":"%s","tsigKey":"%s","tsigAlgorithm":"hmac-sha256"})",
                     knot_->Address(), knot_->KeyName(), knot_->Secret());
    c.dnsPropagation = 10;
    return c;
  }
  std::unique_ptr<Client> Initialized(const ClientConfig& cfg, const Pebble& p, std::vector<std::string>* keys) {
    auto c = NewClient(cfg, Settings(p));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    if (keys != nullptr) (*c)->SetAccountKeyCallback([keys](const std::string& pem) { keys->push_back(pem); });
    lib::Status st = (*c)->Initialize(lib::Background());
    EXPECT_TRUE(st.ok()) << st.message() << "\n" << p.Log();
    return st.ok() ? std::move(*c) : nullptr;
  }

  static testing::KnotServer* knot_;
  static Pebble* pebble_;
};
testing::KnotServer* ACMETest::knot_ = nullptr;
Pebble* ACMETest::pebble_ = nullptr;

TEST_F(ACMETest, IssuesRenewsAndReusesTheAccount) {
  std::vector<std::string> keys;
  auto c = Initialized(Config(*pebble_), *pebble_, &keys);
  ASSERT_NE(c, nullptr);
  ASSERT_THAT(keys, SizeIs(1));
  EXPECT_THAT(keys[0], StartsWith("-----BEGIN EC PRIVATE KEY-----"));

  auto res = c->RequestCertificate(lib::Background(), {.Domains = {"a.example.test", "b.example.test"}});
  ASSERT_TRUE(res.ok()) << res.error().message() << "\n" << pebble_->Log();
  EXPECT_THAT(res->PrivateKey, StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_GE(CountCertificates(res->Certificate), 2);
  EXPECT_GE(CountCertificates(res->IssuerCert), 1);
  EXPECT_NE(res->Certificate.find(res->IssuerCert), std::string::npos);
  EXPECT_EQ(res->Domains, (std::vector<std::string>{"a.example.test", "b.example.test"}));
  auto cert = parseCertificate(res->Certificate);
  ASSERT_TRUE(cert.ok());
  EXPECT_THAT(certificateDNSNames(*cert), UnorderedElementsAre("a.example.test", "b.example.test"));
  EXPECT_EQ(certificateCommonName(*cert), "a.example.test");
  EXPECT_TRUE(res->NotBefore < res->NotAfter);
  // The records are gone again.
  EXPECT_TRUE(knot_->Dig("_acme-challenge.a.example.test.", "TXT").empty());

  // The renewal keeps the key and gives the leaf alone.
  auto renewed = c->RenewCertificate(lib::Background(), res->Certificate, res->PrivateKey);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message() << "\n" << pebble_->Log();
  EXPECT_EQ(CountCertificates(renewed->Certificate), 1);
  EXPECT_EQ(renewed->PrivateKey, res->PrivateKey);
  auto rc = parseCertificate(renewed->Certificate);
  ASSERT_TRUE(rc.ok());
  auto key = parsePrivateKey(res->PrivateKey);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(certificateMatchesKey(*rc, *key));
  EXPECT_EQ(renewed->Domains, certificateDNSNames(*rc));
  EXPECT_THAT(renewed->Domains, UnorderedElementsAre("a.example.test", "b.example.test"));

  // A second client with that key: no new key, the same account.
  ClientConfig again = Config(*pebble_);
  again.accountKey = keys[0];
  std::vector<std::string> keys2;
  auto c2 = Initialized(again, *pebble_, &keys2);
  ASSERT_NE(c2, nullptr);
  EXPECT_TRUE(keys2.empty());
}

TEST_F(ACMETest, KeyAlgorithms) {
  auto c = Initialized(Config(*pebble_), *pebble_, nullptr);
  ASSERT_NE(c, nullptr);
  int orders = pebble_->Count("POST /order-plz");
  auto bad = c->RequestCertificate(lib::Background(), {.Domains = {"c.example.test"}, .KeyAlgorithm = "ed25519"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported key algorithm: ed25519");
  EXPECT_EQ(pebble_->Count("POST /order-plz"), orders);

  auto res = c->RequestCertificate(lib::Background(), {.Domains = {"c.example.test"}, .KeyAlgorithm = "rsa-4096"});
  ASSERT_TRUE(res.ok()) << res.error().message() << "\n" << pebble_->Log();
  EXPECT_THAT(res->PrivateKey, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  auto key = parsePrivateKey(res->PrivateKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 4096);
}

// The CA would ask an IP name for an http-01 or tls-alpn-01 proof, which
// this client never gives: the order is refused before it is placed.
TEST_F(ACMETest, IPNamesAreRefusedBeforeAnyOrder) {
  auto c = Initialized(Config(*pebble_), *pebble_, nullptr);
  ASSERT_NE(c, nullptr);
  const int orders = pebble_->Count("POST /order-plz");
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"ip.example.test", "127.0.0.1"}, std::vector<std::string>{"::1"}}) {
    SCOPED_TRACE(names.back());
    auto res = c->RequestCertificate(lib::Background(), {.Domains = names});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              "failed to obtain certificate: IP address " + names.back() +
                  " cannot be proven with a DNS-01 challenge: ask for DNS names only");
  }
  EXPECT_EQ(pebble_->Count("POST /order-plz"), orders) << pebble_->Log();
}

TEST_F(ACMETest, ManualOrderWaitsForTheOperatorAndContinues) {
  auto c = Initialized(Config(*pebble_, "MANUAL"), *pebble_, nullptr);
  ASSERT_NE(c, nullptr);
  lib::Time before = lib::SystemClock().Now();
  auto res = c->RequestCertificate(lib::Background(),
                                   {.Domains = {"m1.example.test", "m2.example.test"}, .ExternalCAUUID = "ca-1"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().SameAs(ErrManualDNSRequired())) << res.error().message();
  auto pending = c->GetAllPendingChallenges();
  ASSERT_THAT(pending, SizeIs(2));
  for (const auto& p : pending) {
    EXPECT_THAT(p.RequestID, StartsWith("MANUAL-" + p.Domain + "-"));
    std::int64_t ns = std::stoll(p.RequestID.substr(("MANUAL-" + p.Domain + "-").size()));
    EXPECT_GE(ns, before.UnixNano());
    EXPECT_EQ(p.RecordName, "_acme-challenge." + p.Domain + ".");
    EXPECT_EQ(p.ExpiresAt.UnixNano() - ns, std::int64_t{24} * 3600 * 1000000000);
    auto [got, found] = c->GetPendingChallenge(p.RequestID);
    EXPECT_TRUE(found);
    EXPECT_EQ(got.RecordValue, p.RecordValue);
    auto mo = FindManualOrder(p.RequestID);
    ASSERT_TRUE(mo.has_value());
    EXPECT_EQ(mo->ExternalCAUUID, "ca-1");
    EXPECT_THAT(mo->Challenges, SizeIs(2));
  }
  EXPECT_THAT((std::vector<std::string>{pending[0].Domain, pending[1].Domain}),
              UnorderedElementsAre("m1.example.test", "m2.example.test"));

  // Before the records exist nothing is answered.
  auto early = c->ContinueManualOrder(lib::Background(), pending[0].RequestID);
  ASSERT_FALSE(early.ok());
  EXPECT_THAT(early.error().message(), HasSubstr("not visible yet"));

  for (const auto& p : pending) {
    lib::Status st = DNSClient::UpdateTXT(knot_->Address(), "example.test.", p.RecordName, p.RecordValue, 60,
                                          UpdateAction::kAdd, TSIGKey{knot_->KeyName(), knot_->Secret(), "hmac-sha256"},
                                          5s);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  auto done = c->ContinueManualOrder(lib::Background(), pending[1].RequestID);
  ASSERT_TRUE(done.ok()) << done.error().message() << "\n" << pebble_->Log();
  auto cert = parseCertificate(done->Certificate);
  ASSERT_TRUE(cert.ok());
  EXPECT_THAT(certificateDNSNames(*cert), UnorderedElementsAre("m1.example.test", "m2.example.test"));
  EXPECT_THAT(done->PrivateKey, StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_FALSE(FindManualOrder(pending[0].RequestID).has_value());
  c->ClearPendingChallenge("unknown");
  c->ClearPendingChallenge(pending[0].RequestID);
  EXPECT_FALSE(c->GetPendingChallenge(pending[0].RequestID).second);
}

TEST_F(ACMETest, ThePendingTableIsReadWhileAManualOrderRuns) {
  auto c = Initialized(Config(*pebble_, "MANUAL"), *pebble_, nullptr);
  ASSERT_NE(c, nullptr);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto all = c->GetAllPendingChallenges();
        for (const auto& p : all) (void)c->GetPendingChallenge(p.RequestID);
        if (all.size() > most.load()) most.store(all.size());
      }
    });
  std::vector<lib::Result<CertificateResult>> results;
  for (const char* name : {"t1.example.test", "t2.example.test", "t3.example.test"})
    results.push_back(c->RequestCertificate(lib::Background(), {.Domains = {name}}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return most.load() == 3; }));
  done.store(true);
  for (auto& t : readers) t.join();
  for (const auto& r : results) EXPECT_TRUE(!r.ok() && r.error().SameAs(ErrManualDNSRequired()));
  EXPECT_THAT(c->GetAllPendingChallenges(), SizeIs(3));
}

TEST_F(ACMETest, ExternalAccountBinding) {
  Pebble eab(knot_->port(), {.eab = true});
  ASSERT_TRUE(eab.ok()) << eab.error();
  ClientConfig cfg = Config(eab);
  cfg.eabKeyID = kEABKeyID;
  cfg.eabHMACKey = kEABKey;
  EXPECT_NE(Initialized(cfg, eab, nullptr), nullptr);

  cfg.eabHMACKey = "";
  auto c = NewClient(cfg, Settings(eab));
  ASSERT_TRUE(c.ok());
  lib::Status st = (*c)->Initialize(lib::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to register account: "));
  EXPECT_THAT(st.message(), HasSubstr("externalAccountRequired"));
}

TEST_F(ACMETest, BadNonceIsResentFiveTimesThenReported) {
  Pebble rejecting(knot_->port(), {.nonceReject = "100"});
  ASSERT_TRUE(rejecting.ok()) << rejecting.error();
  auto c = NewClient(Config(rejecting), Settings(rejecting));
  ASSERT_TRUE(c.ok());
  lib::Status st = (*c)->Initialize(lib::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to register account: "));
  EXPECT_THAT(st.message(), HasSubstr("urn:ietf:params:acme:error:badNonce"));
  // The first try and five resends, then the problem.
  EXPECT_EQ(rejecting.Count("POST /sign-me-up"), 6) << rejecting.Log();
}

TEST(ACMEClientTest, SettingsAreCheckedWithoutNetwork) {
  struct Case {
    ClientConfig cfg;
    std::string want;
  };
  auto cert = generateSelfSignedCertificate({.subject = {.commonName = "x"}, .rsaBits = 2048, .now = lib::SystemClock().Now()});
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  for (const Case& c : std::vector<Case>{
           {{}, "directory URL is required"},
           {{.directoryURL = "https://x/dir"}, "email is required"},
           {{.directoryURL = "https://x/dir", .email = "a@b"}, "DNS provider is required"},
           {{.directoryURL = "https://x/dir", .email = "a@b", .dnsProvider = "MANUAL", .accountKey = "no pem here"},
            "failed to parse account key: failed to decode PEM block"},
           {{.directoryURL = "https://x/dir", .email = "a@b", .dnsProvider = "MANUAL", .accountKey = cert->pem},
            "failed to parse account key: unsupported private key type"},
       }) {
    auto r = NewClient(c.cfg);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (auto [given, want] : {std::pair{0, 120s}, std::pair{-5, 120s}, std::pair{30, 30s}}) {
    auto r = NewClient({.directoryURL = "https://x/dir", .email = "a@b", .dnsProvider = "MANUAL",
                        .dnsPropagation = given});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->dnsPropagation(), want) << given;
  }
  // Every stored key form is read.
  auto ec = generateKeyPair("ecdsa-p256");
  auto rsa = generateKeyPair("rsa-2048");
  for (const std::string& pem :
       {*encodePrivateKeyToPEM(*ec), *encodePrivateKeyToPKCS8PEM(*ec), *encodePrivateKeyToPEM(*rsa),
        *encodePrivateKeyToPKCS8PEM(*rsa)})
    EXPECT_TRUE(parsePrivateKey(pem).ok()) << pem.substr(0, 40);
  EXPECT_THAT(*encodePrivateKey(*rsa), StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(parseCertificate("nothing").error().message(), "failed to decode certificate PEM");
}

TEST(ACMEClientTest, UninitialisedAndUnreachable) {
  // A closed port on loopback: the key is handed over, then the directory fails.
  int port = testing::FreePort();
  auto c = NewClient({.directoryURL = lib::Sprintf("https://127.0.0.1:%d/dir", port), .email = "a@b",
                      .dnsProvider = "manual"});
  ASSERT_TRUE(c.ok());
  auto res = (*c)->RequestCertificate(lib::Background(), {.Domains = {"a.example.test"}});
  EXPECT_EQ(res.error().message(), "client not initialized, call Initialize() first");
  std::vector<std::string> keys;
  (*c)->SetAccountKeyCallback([&](const std::string& pem) { keys.push_back(pem); });
  lib::Status st = (*c)->Initialize(lib::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to create ACME client: "));
  ASSERT_THAT(keys, SizeIs(1));
  EXPECT_THAT(keys[0], StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ((*c)->RenewCertificate(lib::Background(), "", "").error().message(),
            "client not initialized, call Initialize() first");
}

TEST_F(ACMETest, ProviderErrorsAndEmptyRequests) {
  auto lower = NewClient(Config(*pebble_, "manual"), Settings(*pebble_));
  ASSERT_TRUE(lower.ok());
  lib::Status st = (*lower)->Initialize(lib::Background());
  EXPECT_EQ(st.message(), "failed to create DNS provider: unsupported DNS provider: manual");
  auto c = Initialized(Config(*pebble_), *pebble_, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->RequestCertificate(lib::Background(), {}).error().message(), "at least one domain is required");
}

}  // namespace
}  // namespace kestova::server::acme
