// Signers over a real certificate store (LMDB) and a configuration with
// groups, and one presented by libcurl to a real `openssl s_server` that
// demands a client certificate.
#include "server/certificates/signers/signer.h"

#include <openssl/x509.h>

#include <csignal>
#include <atomic>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/signers/signer_tls.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// SetUp stores three records: the first has a matching chain and key, the second no key, the third
// the CA's key beside the client's certificate.
constexpr char kCertUUID[] = "0a6b0b8e-1111-4111-8111-000000000001";
constexpr char kNoKeyUUID[] = "0a6b0b8e-1111-4111-8111-000000000002";
constexpr char kWrongKeyUUID[] = "0a6b0b8e-1111-4111-8111-000000000003";
// The first group names the good record; the second has no certificate configured.
constexpr char kGroupUUID[] = "6f1e2d3c-aaaa-4aaa-8aaa-000000000001";
constexpr char kOpsUUID[] = "6f1e2d3c-aaaa-4aaa-8aaa-000000000002";

// Held as PEM text, because the tests store it, write it to files and search for it in a page in
// that form.
struct Issued {
  std::string certPEM;
  std::string keyPEM;
};

// A certificate for `cn` signed by `issuer` (self-signed when null).
Issued Issue(const std::string& cn, bool ca, const Issued* issuer, bool server = false) {
  auto key = generateKeyPair("ecdsa-p256");
  EXPECT_TRUE(key.ok());
  CertificateTemplate t;
  t.serialNumber = *generateSerialNumber();
  t.subject.commonName = cn;
  const lib::Time now = lib::SystemClock().Now();
  // Starting an hour back keeps the certificate valid even if the checking side's clock reads
  // slightly earlier.
  t.notBefore = now.Add(-1h);
  t.notAfter = now.Add(48h);
  t.isCA = ca;
  t.keyUsage = ca ? (kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature) : kKeyUsageDigitalSignature;
  // Each side of the TLS test checks the other's purpose: the server expects a client certificate
  // and libcurl a server one.
  if (!ca) t.extKeyUsage = {server ? ExtKeyUsage::kServerAuth : ExtKeyUsage::kClientAuth};
  // The test connects by IP address, so the address has to be in the certificate for the host
  // check to pass.
  if (server) t.ipAddresses = {"127.0.0.1"};
  t.subjectKeyID = true;
  // A stand-by error value; both branches below replace it.
  lib::Result<X509Certificate> cert = lib::Error("unset");
  // Without an issuer the new key signs its own certificate, which is how the test CA is made.
  if (issuer == nullptr) {
    cert = createCertificate(t, *key, nullptr, *key);
  } else {
    auto issuer_cert = parseCertificatePEM(issuer->certPEM);
    auto issuer_key = parsePrivateKeyPEM(issuer->keyPEM);
    cert = createCertificate(t, *key, &*issuer_cert, *issuer_key);
  }
  // EXPECT and not ASSERT, since a fatal assertion cannot return from a function that has a
  // result.
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  return {*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key)};
}

// Builds the real stack from the bottom up: database, certificate database, store, signers. Each
// layer refers to the one before it, so the order in SetUp and the order of the members both
// matter.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the Store calls below, which encrypt their texts. TearDown clears it again so
    // that it does not carry over into the next test.
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
    certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
    store_ = std::make_unique<CertificateStore>(*certdb_, lib::SystemClock(), nullptr);
    log_ = testutil::CapturedLogger::New();
    // The signers keep a reference to cfg_, so the groups added at the end of SetUp are visible to
    // them.
    signers_ = std::make_unique<CertificateSigners>(*store_, cfg_, log_.logger.get());

    ca_ = Issue("Signer Test CA", true, nullptr);
    client_ = Issue("counter-client", false, &ca_);
    // The client certificate comes first and its CA second, since the key is checked against the
    // first one. The tests expect these two entries in this order.
    Store(kCertUUID, "eDoklady client", client_.certPEM + ca_.certPEM, client_.keyPEM);
    Store(kNoKeyUUID, "X", client_.certPEM, "");
    // The CA's key is well-formed and parses, so this record fails at the comparison of key and
    // certificate and not earlier.
    Store(kWrongKeyUUID, "Y", client_.certPEM, ca_.keyPEM);

    tConfigGroup main;
    main.uuid = kGroupUUID;
    main.name = "Counters";
    main.datasourceCzEdoklady.certificate = kCertUUID;
    tConfigGroup ops;
    ops.uuid = kOpsUUID;
    ops.name = "Ops";
    // The tests pick groups by position: index 0 has the certificate, index 1 has none.
    cfg_.groups = {main, ops};
  }
  void TearDown() override { ClearInstallationKeyMaterial(); }

  // Storing under a UUID that already exists replaces the record, which the renewal test relies
  // on. An empty key leaves the field unset, as in a record that never had one.
  void Store(const std::string& uuid, const std::string& name, const std::string& cert, const std::string& key) {
    tStoredCertificate r;
    r.UUID = uuid;
    r.Name = name;
    r.Cert = *encryptSecret(cert);
    if (!key.empty()) r.Key = *encryptSecret(key);
    ASSERT_TRUE(store_->setCertificate(r).ok());
  }

  static std::string DER(const std::string& pem) {
    auto cert = parseCertificatePEM(pem);
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    int n = i2d_X509(cert->get(), &out);
    std::string der(reinterpret_cast<char*>(out), n);
    OPENSSL_free(out);
    return der;
  }

  // Members are destroyed from the last to the first: the signers go before the store, the store
  // before the databases, and the directory with the database files goes last.
  testutil::TempDir dir_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::unique_ptr<CertificateStore> store_;
  tConfig cfg_;
  testutil::CapturedLogger log_;
  std::unique_ptr<CertificateSigners> signers_;
  Issued ca_, client_;
};

// Goes through the failures of all three ways to make a signer. The texts are compared in full
// where they are fixed; where a lower layer adds its cause, just the start is compared.
TEST_F(SignerTest, ErrorsBeforeASignerExists) {
  const tConfigGroup& main = cfg_.groups[0];
  const tConfigGroup& ops = cfg_.groups[1];
  // getSignerForClient takes a pointer, so the device texts are named variables that live until
  // the cases have run.
  const std::string none;
  const std::string unknown = "6f1e2d3c-aaaa-4aaa-8aaa-0000000000ff";
  const std::string main_uuid = kGroupUUID;
  struct Case {
    std::string name;
    std::function<lib::Result<TLSCertificateSigner>()> make;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"no uuid", [&] { return signers_->createTLSCertificateSigner(&main, ""); }, "certificate UUID not provided"},
      {"no group", [&] { return signers_->createTLSCertificateSigner(nullptr, kCertUUID); }, "group not provided"},
      {"unknown record", [&] { return signers_->createTLSCertificateSigner(&main, unknown); },
       "certificate with UUID \"" + unknown + "\" not found in database"},
      {"record without key", [&] { return signers_->createTLSCertificateSigner(&main, kNoKeyUUID); },
       "certificate \"X\" has no material"},
      {"key of another certificate", [&] { return signers_->createTLSCertificateSigner(&main, kWrongKeyUUID); },
       "certificate \"Y\" - failed to create TLS key pair: "},
      {"group without certificate", [&] { return signers_->createSignerForGroup(&ops); },
       "group \"Ops\" has no certificate configured"},
      {"group null", [&] { return signers_->createSignerForGroup(nullptr); }, "group not provided"},
      {"no device", [&] { return signers_->getSignerForClient(nullptr); }, "client not provided"},
      {"device without group", [&] { return signers_->getSignerForClient(&none); }, "client has no group"},
      {"device of a deleted group", [&] { return signers_->getSignerForClient(&unknown); },
       "getting group " + unknown + " for client signer: group with UUID \"" + unknown + "\" not found"},
  };
  for (const Case& c : cases) {
    auto got = c.make();
    ASSERT_FALSE(got.ok()) << c.name;
    // The size check comes first because size() - 2 would wrap around for a text of fewer than two
    // characters.
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.name;
      // A match on the start alone would also pass with nothing after the colon, so the message
      // must be longer than the expected text.
      EXPECT_GT(got.error().message().size(), c.error.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // The wrong key has to show in the log too, with the record's name and UUID.
  EXPECT_THAT(log_.text(), HasSubstr("Failed to load TLS key pair for \"Y\" (" + std::string(kWrongKeyUUID) + ")"));
  // The signer of the group's device is the group's.
  EXPECT_TRUE(signers_->getSignerForClient(&main_uuid).ok());
}

// Compares two results of one signer: equal chain bytes in different buffers, but the same key and
// leaf objects. Then it spoils one copy and asks again.
TEST_F(SignerTest, EveryCallGivesItsOwnCopyOfOneIdentity) {
  auto signer = signers_->createSignerForGroup(&cfg_.groups[0]);
  ASSERT_TRUE(signer.ok()) << signer.error().message();
  auto a = (*signer)({});
  auto b = (*signer)({});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ((*a)->Certificate.size(), 2u);
  EXPECT_EQ((*a)->Certificate, (*b)->Certificate);
  EXPECT_EQ((*a)->Certificate[0], DER(client_.certPEM));
  EXPECT_EQ((*a)->Certificate[1], DER(ca_.certPEM));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE((*a)->Certificate[i].data(), (*b)->Certificate[i].data()) << "chain bytes shared at " << i;
  }
  // Comparing shared pointers compares addresses, so this checks that the key is shared and not
  // merely equal.
  EXPECT_EQ((*a)->Key, (*b)->Key);
  // The leaf is parsed while the signer is made, so a null here would mean that step was skipped.
  ASSERT_NE((*a)->Leaf, nullptr);
  EXPECT_EQ((*a)->Leaf, (*b)->Leaf);
  EXPECT_EQ(certificateCommonName(*(*a)->Leaf), "counter-client");
  // A caller that changes its copy leaves the next one alone.
  (*a)->Certificate[0][0] ^= 0x7f;
  (*a)->Certificate.pop_back();
  // Compared with b, which was taken before the change to a: had that change reached the cached
  // identity, the two would differ.
  auto c = (*signer)({});
  EXPECT_EQ((*c)->Certificate, (*b)->Certificate);

  EXPECT_EQ(cloneTLSCertificate(nullptr), nullptr);
  // Identities loaded from PEM carry no staple or timestamps, so these are set by hand to cover
  // their copying.
  TLSClientIdentity with_extras = **b;
  with_extras.OCSPStaple = "staple";
  with_extras.SignedCertificateTimestamps = {"sct-1"};
  auto copy = cloneTLSCertificate(&with_extras);
  EXPECT_EQ(copy->OCSPStaple, "staple");
  EXPECT_NE(copy->OCSPStaple.data(), with_extras.OCSPStaple.data());
  EXPECT_EQ(copy->SignedCertificateTimestamps, with_extras.SignedCertificateTimestamps);
}

// A signer reads the store once, when it is made. After a renewal the old signer still presents
// the old certificate, and a newly made one presents the new.
TEST_F(SignerTest, ASignerKeepsTheCertificateItWasMadeWith) {
  auto before = signers_->createSignerForGroup(&cfg_.groups[0]);
  ASSERT_TRUE(before.ok());
  // Same name and issuer but a new key and serial number, so the DER differs from the first
  // certificate.
  const Issued renewed = Issue("counter-client", false, &ca_);
  Store(kCertUUID, "eDoklady client", renewed.certPEM + ca_.certPEM, renewed.keyPEM);
  auto after = signers_->createSignerForGroup(&cfg_.groups[0]);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*(*before)({}))->Certificate[0], DER(client_.certPEM));
  EXPECT_EQ((*(*after)({}))->Certificate[0], DER(renewed.certPEM));
}

// Eight threads share one signer and overwrite what they receive. If a copy shared bytes with the
// cached identity, a later call would return sixteen x's in place of the leaf and the count would
// fall short.
TEST_F(SignerTest, HandshakesAtOnceEachGetAnUntouchedCopy) {
  auto signer = signers_->createSignerForGroup(&cfg_.groups[0]);
  ASSERT_TRUE(signer.ok());
  const std::string leaf = DER(client_.certPEM);
  // Atomic, since all threads add to it.
  std::atomic<int> intact{0};
  std::vector<std::thread> handshakes;
  for (int t = 0; t < 8; ++t) {
    handshakes.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = (*signer)({});
        if (id.ok() && (*id)->Certificate.size() == 2 && (*id)->Certificate[0] == leaf) ++intact;
        // A TLS stack that scribbles over what it was given.
        if (id.ok()) (*id)->Certificate[0].assign(16, 'x');
      }
    });
  }
  // The threads use the test's locals by reference, so they must end before the count is read and
  // before those locals go.
  for (std::thread& t : handshakes) t.join();
  // 8 threads times 200 calls: all 1600 copies must be intact.
  EXPECT_EQ(intact.load(), 8 * 200);
}

// `openssl s_server` that demands a client certificate under `ca` and shows
// the one it got on its status page.
class ClientCertServer {
 public:
  // Writes the PEM files once, then tries up to five ports. Callers must check ready(), because a
  // server that never came up is reported in no other way.
  ClientCertServer(const testutil::TempDir& dir, const Issued& ca, const Issued& server) {
    testutil::WriteFile(dir.Path("ca.pem"), ca.certPEM);
    testutil::WriteFile(dir.Path("srv.pem"), server.certPEM);
    testutil::WriteFile(dir.Path("srv.key"), server.keyPEM);
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      // The remainder is 0 to 29999, so the port lies between 20000 and 49999. It may be in use,
      // in which case ACCEPT never appears and the next round draws another.
      port_ = 20000 + static_cast<int>(std::random_device{}() % 30000);
      // The capital -Verify makes a missing client certificate an error, while the lowercase
      // option would just ask for one. -www serves the status page that the test searches.
      proc_ = std::make_unique<testutil::Process>(
          std::vector<std::string>{"openssl", "s_server", "-tls1_3", "-www", "-Verify", "1", "-CAfile",
                                   dir.Path("ca.pem"), "-cert", dir.Path("srv.pem"), "-key", dir.Path("srv.key"),
                                   "-accept", "127.0.0.1:" + std::to_string(port_)},
          std::vector<std::string>{}, dir.Path("s_server" + std::to_string(attempt)));
      // s_server prints ACCEPT once it is listening, so no connection is tried before that.
      ready_ = testutil::WaitUntil([&] { return proc_->out().find("ACCEPT") != std::string::npos; }, 10s);
      if (!ready_) {
        // Stopped and waited for before the next round replaces proc_.
        proc_->Signal(SIGTERM);
        proc_->Wait();
      }
    }
  }
  ~ClientCertServer() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
  bool ready() const { return ready_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::unique_ptr<testutil::Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

// Runs the whole path: stored record, signer, TLS hook, libcurl, and a separate OpenSSL process
// that checks the certificate and shows it. A second client without the hook is the counter-check.
TEST_F(SignerTest, LibcurlPresentsTheStoredChainToARealServer) {
  // Keeps a proxy set in the environment from taking the loopback requests.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const Issued server = Issue("127.0.0.1", false, &ca_, /*server=*/true);
  ClientCertServer peer(dir_, ca_, server);
  ASSERT_TRUE(peer.ready());
  auto signer = signers_->createSignerForGroup(&cfg_.groups[0]);
  ASSERT_TRUE(signer.ok());

  httpclient::ClientOptions with;
  // The server's certificate comes from the test CA, which no system trust store knows.
  with.RootsPEM = ca_.certPEM;
  with.Timeout = 30s;
  with.ConfigureTLS = SignerTLSHook(*signer);
  httpclient::Client client(with);
  for (int i = 0; i < 2; ++i) {  // every new connection asks the signer again
    auto res = client.Do(lib::Background(), {.URL = peer.URL()});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Status, 200);
    EXPECT_THAT(res->Body, HasSubstr("Client certificate"));
    // The page must contain the very certificate that was stored. The final newline is cut off, so
    // what follows the PEM block in the page does not matter.
    EXPECT_THAT(res->Body, HasSubstr(client_.certPEM.substr(0, client_.certPEM.size() - 1)));
  }

  // Differs from the first client in the missing hook alone, so a refusal shows that the
  // certificate came from the hook.
  httpclient::ClientOptions without;
  without.RootsPEM = ca_.certPEM;
  without.Timeout = 30s;
  auto refused = httpclient::Client(without).Do(lib::Background(), {.URL = peer.URL()});
  EXPECT_TRUE(!refused.ok() || refused->Body.find("Client certificate") == std::string::npos);
  // In TLS 1.3 a client can finish its part of the handshake before the server rejects it, so the
  // refusal may surface as a failed read; it must still end as an error.
  EXPECT_FALSE(refused.ok()) << refused->Body;
}

}  // namespace
}  // namespace kestova::server
