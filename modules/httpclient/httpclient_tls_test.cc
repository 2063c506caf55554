// TLS settings of the client against a real `openssl s_server` on loopback:
// trusted roots, skipped checks and a client certificate from the hook.
// Also the per-request time-out, the certificate answer limit and the
// redacted URLs of messages.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/text.h"
#include "testutil/httpfake.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::httpclient {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A CA, a server certificate for 127.0.0.1 and a client certificate, made
// with the openssl program.
class Certs {
 public:
  Certs() {
    const std::string conf = dir_.Path("ext.cnf");
    testutil::WriteFile(conf, "[srv]\nsubjectAltName=IP:127.0.0.1\n[cli]\nextendedKeyUsage=clientAuth\n");
    // -nodes writes the key without a passphrase, so neither openssl nor the later loading of the
    // key asks for one.
    ok_ = Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               Path("ca.key"), "-out", Path("ca.pem"), "-subj", "/CN=Test CA", "-days", "2"}) &&
          Issue("srv", "/CN=127.0.0.1", conf) && Issue("cli", "/CN=client", conf) &&
          Issue("cli", "/CN=client", conf, "cli2");
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

 private:
  // Files <file>.key and <file>.pem with the extensions of section `name`.
  bool Issue(const std::string& name, const std::string& subject, const std::string& conf, std::string file = "") {
    // Without a file name the section's name serves for both, so Issue("srv", ...) writes srv.key
    // and srv.pem.
    if (file.empty()) file = name;
    // Two steps: a new key with its signing request, then the CA's signature. The extensions are
    // given in the second step, since openssl does not by default take them over from a request.
    // -CAcreateserial makes the CA's serial file on first use and later runs go on from it.
    return Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path(file + ".key"),
                "-out", Path(file + ".csr"), "-subj", subject}) &&
           Run({"x509", "-req", "-in", Path(file + ".csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                "-CAcreateserial", "-out", Path(file + ".pem"), "-days", "2", "-extfile", conf, "-extensions", name});
  }
  bool Run(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // The counter gives each run its own name in the directory, so one run does not write over the
    // output of another.
    testutil::Process p(args, {}, dir_.Path("openssl" + std::to_string(n_++)));
    return p.ok() && p.Wait() == 0;
  }
  testutil::TempDir dir_;
  bool ok_ = false;
  int n_ = 0;
};

// An openssl s_server process on a random loopback port. The port may be taken, so the constructor
// makes up to five attempts, each with a new port; a test has to check ready() before it uses
// URL().
class TLSServer {
 public:
  TLSServer(const Certs& certs, bool want_client_cert) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      // The remainder is 0 to 29999, so ports run from 20000 to 49999. It is taken while the value
      // is still unsigned; casting first could give a negative number.
      port_ = 20000 + static_cast<int>(std::random_device{}() % 30000);
      // With -www the server answers a request with a status page, which is where the 200 in the
      // tests comes from.
      std::vector<std::string> args = {"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                                       "-cert", certs.Path("srv.pem"), "-key", certs.Path("srv.key")};
      if (want_client_cert) {
        // The capital -Verify makes a client certificate compulsory; the lower-case form would
        // only ask for one. The 1 is the allowed chain depth.
        args.insert(args.end(), {"-Verify", "1", "-CAfile", certs.Path("ca.pem")});
      }
      proc_ = std::make_unique<testutil::Process>(args, std::vector<std::string>{}, dir_.Path("s_server"));
      // s_server prints ACCEPT once it listens. Waiting for it keeps the first request from
      // arriving too early, and a process that could not bind runs into the 10 seconds.
      ready_ = testutil::WaitUntil([&] { return proc_->out().find("ACCEPT") != std::string::npos; }, 10s);
      if (!ready_) {
        // The failed process is ended and waited for before proc_ is replaced by that of the next
        // attempt.
        proc_->Signal(SIGTERM);
        proc_->Wait();
      }
    }
  }
  ~TLSServer() {
    if (proc_) {
      // Waiting here means the process is gone before the members, among them its directory, are
      // destroyed.
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
  bool ready() const { return ready_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

class HTTPClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps loopback requests away from a proxy that the environment may name.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so the tests can rely on the
    // files being there.
    ASSERT_TRUE(certs_.ok()) << "openssl missing: install the Debian package openssl";
  }
  // Made anew for each test, at the cost of seven openssl runs: one for the CA and two for each of
  // the three certificates.
  Certs certs_;
};

TEST_F(HTTPClientTLSTest, TrustedRootsOrSkippedChecks) {
  TLSServer server(certs_, false);
  ASSERT_TRUE(server.ready());
  const std::string roots = testutil::ReadFile(certs_.Path("ca.pem"));
  auto trusted = Client({.RootsPEM = roots}).Do(lib::Background(), {.URL = server.URL()});
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->Status, 200);
  // The system's roots do not know the test CA.
  auto untrusted = Client().Do(lib::Background(), {.URL = server.URL()});
  ASSERT_FALSE(untrusted.ok());
  auto skipped = Client({.InsecureSkipVerify = true}).Do(lib::Background(), {.URL = server.URL()});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped->Status, 200);
  // Roots that do not hold the issuer fail as well.
  auto wrong = Client({.RootsPEM = testutil::ReadFile(certs_.Path("cli.pem"))}).Do(lib::Background(), {.URL = server.URL()});
  EXPECT_FALSE(wrong.ok());
}

TEST_F(HTTPClientTLSTest, TheHookInstallsAClientCertificate) {
  TLSServer server(certs_, true);
  ASSERT_TRUE(server.ready());
  const std::string roots = testutil::ReadFile(certs_.Path("ca.pem"));
  const std::string cert_file = certs_.Path("cli.pem"), key_file = certs_.Path("cli.key");
  int calls = 0;
  ClientOptions with;
  with.RootsPEM = roots;
  // Captures by reference, which holds because the clients using it are gone before the locals of
  // this test are.
  with.ConfigureTLS = [&](ssl_ctx_st* ctx) -> lib::Status {
    ++calls;
    // These OpenSSL calls return 1 on success. The certificate goes first, so that loading the key
    // also checks that the two belong together.
    if (SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return lib::Error("loading the client certificate failed");
    }
    return {};
  };
  // A new Client per round with the same options: the hook has to run again for the second
  // connection.
  for (int i = 0; i < 2; ++i) {
    auto res = Client(with).Do(lib::Background(), {.URL = server.URL()});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Status, 200);
  }
  EXPECT_EQ(calls, 2);  // once per request: no connection is reused

  // The roots are right, so the missing client certificate is the only reason left for the
  // failure.
  auto without = Client({.RootsPEM = roots}).Do(lib::Background(), {.URL = server.URL()});
  EXPECT_FALSE(without.ok());

  ClientOptions failing;
  failing.RootsPEM = roots;
  failing.ConfigureTLS = [](ssl_ctx_st*) -> lib::Status { return lib::Error("no key in the token"); };
  auto refused = Client(failing).Do(lib::Background(), {.URL = server.URL()});
  ASSERT_FALSE(refused.ok());
  // The hook's own text survives behind a prefix that tells where it failed.
  EXPECT_THAT(refused.error().message(), HasSubstr("TLS set-up: no key in the token"));
}

// The hook of a client certificate read from `<name>.pem` and `<name>.key`.
TLSContextHook ClientCertificate(const Certs& certs, const std::string& name) {
  const std::string cert_file = certs.Path(name + ".pem"), key_file = certs.Path(name + ".key");
  // The paths are captured by value, because the hook runs only when a connection is made, after
  // this function has returned.
  return [cert_file, key_file](ssl_ctx_st* ctx) -> lib::Status {
    if (SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return lib::Error("loading the client certificate failed");
    }
    return {};
  };
}

// Uses the HTTPFake with TLS instead of s_server, because the fake records for each request
// whether its session was resumed and which client certificate came with it.
class HTTPClientFakeTLSTest : public HTTPClientTLSTest {
 protected:
  // By default the fake speaks TLS 1.3 only; pass false for a test that does not depend on the
  // version.
  testutil::HTTPFakeTLS FakeTLS(bool only13 = true) const {
    return {.CertPEM = testutil::ReadFile(certs_.Path("srv.pem")),
            .KeyPEM = testutil::ReadFile(certs_.Path("srv.key")),
            .ClientCAPEM = testutil::ReadFile(certs_.Path("ca.pem")),
            .OnlyTLS13 = only13};
  }
  // Options for a client that presents `cert`. A null `sessions` means that no session is kept
  // between calls.
  ClientOptions With(const std::string& cert, std::shared_ptr<TLSSessionCache> sessions) const {
    ClientOptions o;
    o.RootsPEM = testutil::ReadFile(certs_.Path("ca.pem"));
    o.ConfigureTLS = ClientCertificate(certs_, cert);
    o.Sessions = std::move(sessions);
    // The file name stands in for the certificate's hash: the cache needs only a string that
    // differs from one certificate to the next.
    o.SessionIdentity = cert;
    return o;
  }
};

TEST_F(HTTPClientFakeTLSTest, SessionsResumeOnlyUnderTheSameIdentity) {
  testutil::HTTPFake fake(FakeTLS());
  fake.Answer("/", {.Body = "ok"});
  auto sessions = std::make_shared<TLSSessionCache>();
  // Every round makes a new Client, so the shared cache is all that can carry a session over. The
  // order gives full, resumed, full, resumed, resumed: the last "cli" finds its store again
  // because using "cli2" did not push it out.
  for (const char* cert : {"cli", "cli", "cli2", "cli2", "cli"}) {
    auto res = Client(With(cert, sessions)).Do(lib::Background(), {.URL = fake.URL("/"), .CaptureTLS = true});
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_TRUE(res->TLS.has_value());
    EXPECT_EQ(res->TLS->Version, 0x0304);
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // A first call per certificate makes a full handshake; the renewed
  // certificate never resumes the session of the old one.
  EXPECT_FALSE(reqs[0].Resumed);
  EXPECT_TRUE(reqs[1].Resumed);
  EXPECT_FALSE(reqs[2].Resumed);
  EXPECT_TRUE(reqs[3].Resumed);
  EXPECT_TRUE(reqs[4].Resumed);
  // Both certificates carry this same name, so it could not tell them apart; the separation comes
  // from the identity key alone. The name is known for resumed sessions too.
  for (const auto& r : reqs) EXPECT_EQ(r.PeerCommonName, "client");

  // Without a cache every call is a full handshake.
  auto plain = With("cli", nullptr);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Client(plain).Do(lib::Background(), {.URL = fake.URL("/")}).ok());
  reqs = fake.Requests();
  // The first five requests hold the indices 0 to 4, so the two calls without a cache are 5 and 6.
  EXPECT_FALSE(reqs[5].Resumed);
  EXPECT_FALSE(reqs[6].Resumed);
}

TEST(TLSSessionCache, KeepsTheIdentitiesUsedLast) {
  TLSSessionCache cache(64);  // 8 identities of 8 sessions
  // Holding this pointer keeps the store alive, so a store made later cannot have the same
  // address. Equal pointers below therefore mean the same store.
  auto first = cache.For("leaf-0");
  // leaf-1 to leaf-7 fill the cache to its 8 identities, with leaf-0 the oldest at this point.
  for (int i = 1; i < 8; ++i) (void)cache.For("leaf-" + std::to_string(i));
  // Looking an identity up also renews it, which leaves leaf-1 as the one used longest ago.
  EXPECT_EQ(cache.For("leaf-0"), first);  // now the most recent
  (void)cache.For("leaf-8");              // drops leaf-1
  EXPECT_EQ(cache.Identities(), 8u);
  EXPECT_EQ(cache.For("leaf-0"), first);
  // leaf-1 was dropped, so this makes a new store and pushes out the oldest one, by now leaf-2.
  // The count stays at 8.
  auto again = cache.For("leaf-1");
  EXPECT_EQ(cache.Identities(), 8u);
  EXPECT_NE(again, nullptr);
  // A capacity below 8 gives 4 / 8 = 0 in whole numbers; only the making of such a cache and its
  // empty start are checked here.
  EXPECT_EQ(TLSSessionCache(4).Identities(), 0u);
}

TEST_F(HTTPClientFakeTLSTest, ATLS13OnlyServerRefusesTLS12) {
  testutil::HTTPFake fake(FakeTLS());
  fake.Answer("/", {.Body = "ok"});
  ClientOptions o = With("cli", nullptr);
  // The client's upper bound lies below the one version the server speaks, so the handshake finds
  // no common version.
  o.MaxTLS = TLSVersion::k1_2;
  auto res = Client(o).Do(lib::Background(), {.URL = fake.URL("/")});
  ASSERT_FALSE(res.ok());
  // The failure came during the handshake, before any HTTP request was sent.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(HTTPClientFakeTLSTest, TheServersChainAndVerification) {
  testutil::HTTPFake fake(FakeTLS(false));
  fake.Answer("/", {.Body = "ok"});
  auto res = Client(With("cli", nullptr)).Do(lib::Background(), {.URL = fake.URL("/"), .CaptureTLS = true});
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_TRUE(res->TLS.has_value());
  EXPECT_TRUE(res->TLS->Verified);
  EXPECT_FALSE(res->TLS->Resumed);
  // rfind with position 0 tests for a prefix. IANA names begin with "TLS_", while OpenSSL's own
  // names for TLS 1.2 suites, such as ECDHE-RSA-AES128-GCM-SHA256, do not.
  EXPECT_EQ(res->TLS->CipherSuite.rfind("TLS_", 0), 0u) << res->TLS->CipherSuite;
  ASSERT_FALSE(res->TLS->PeerCertificates.empty());
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(res->TLS->PeerCertificates[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(res->TLS->PeerCertificates[0].size()));
  ASSERT_NE(leaf, nullptr);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof(cn));
  // The name has been copied into cn, so the certificate can be freed before the comparison.
  X509_free(leaf);
  EXPECT_STREQ(cn, "127.0.0.1");
  // Not asked for: none.
  auto quiet = Client(With("cli", nullptr)).Do(lib::Background(), {.URL = fake.URL("/")});
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->TLS.has_value());
}

// The DER form of the first certificate of a PEM file.
std::string DEROf(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to live until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Input that holds no readable certificate gives an empty string, which a caller can test for.
  if (cert == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself; it is then ours to release with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  return out;
}

TEST_F(HTTPClientFakeTLSTest, AcceptedLeavesAreTheOnlyCheck) {
  // No client CA is given, so the fake can be reached without a client certificate.
  testutil::HTTPFake fake(testutil::HTTPFakeTLS{.CertPEM = testutil::ReadFile(certs_.Path("srv.pem")),
                                                .KeyPEM = testutil::ReadFile(certs_.Path("srv.key"))});
  fake.Answer("/", {.Body = "ok"});
  const std::string leaf = DEROf(testutil::ReadFile(certs_.Path("srv.pem")));
  const std::string other = DEROf(testutil::ReadFile(certs_.Path("cli.pem")));
  ASSERT_FALSE(leaf.empty());
  // The name "localhost" is not in the certificate, and no root is trusted.
  std::string url = fake.URL("/");
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  struct Case {
    const char* name;
    std::vector<std::string> leaves;
    std::string url;
    bool ok;
  };
  // The first case lists the right leaf second, so the whole list has to be searched, and uses a
  // name the certificate lacks. The last case has an empty list, which brings back the usual chain
  // check; that fails because the given root did not sign the server's certificate.
  for (const Case& tc : {Case{"listed leaf, another name", {other, leaf}, url, true},
                         Case{"listed leaf", {leaf}, fake.URL("/"), true},
                         Case{"leaf not listed", {other}, fake.URL("/"), false},
                         Case{"no list: the chain check", {}, fake.URL("/"), false}}) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.Proxy = ProxyMode::kNone;
    o.AcceptedLeaves = tc.leaves;
    o.RootsPEM = testutil::ReadFile(certs_.Path("cli.pem"));  // a root that signed nothing here
    auto res = Client(o).Do(lib::Background(), {.URL = tc.url});
    EXPECT_EQ(res.ok(), tc.ok) << (res.ok() ? "" : res.error().message());
    if (res.ok()) {
      EXPECT_EQ(res->Body, "ok");
    }
  }
}

TEST_F(HTTPClientFakeTLSTest, SSLCertFileIsTheCAFileWithoutRoots) {
  testutil::HTTPFake fake(FakeTLS(false));
  fake.Answer("/", {.Body = "ok"});
  ClientOptions o = With("cli", nullptr);
  // RootsPEM goes before SSL_CERT_FILE, so it must be empty for the variable to count.
  o.RootsPEM.clear();
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied before setenv, which may invalidate the text that getenv returned. Afterwards `before`
  // is only compared with null.
  const std::string saved = before != nullptr ? before : "";
  setenv("SSL_CERT_FILE", certs_.Path("ca.pem").c_str(), 1);
  auto trusted = Client(o).Do(lib::Background(), {.URL = fake.URL("/")});
  setenv("SSL_CERT_FILE", certs_.Path("cli.pem").c_str(), 1);  // holds no issuer
  auto untrusted = Client(o).Do(lib::Background(), {.URL = fake.URL("/")});
  // The variable is put back before the assertions, so a failing ASSERT cannot leave later tests
  // with the wrong roots.
  if (before != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->Body, "ok");
  EXPECT_FALSE(untrusted.ok());
}

TEST(HTTPClientRequest, BodiesAndContentTypeByMethod) {
  // These tests have no fixture, so each one has to keep loopback requests off a proxy itself.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  fake.Answer("/x", {.Body = "ok"});
  struct Case {
    std::string method;
    std::string body;
    Headers header;
    std::string want_type;  // "" for none
  };
  // libcurl adds a form type to a body unless it is told otherwise. The rows with an empty
  // Content-Type check that the header is then left out entirely, for a GET with a body as well as
  // for an empty POST or PUT.
  const std::vector<Case> cases = {
      {"GET", "{\"q\":1}", {{"Content-Type", "application/json"}}, "application/json"},
      {"GET", "{\"q\":1}", {{"Content-Type", ""}}, ""},
      {"GET", "", {}, ""},
      {"POST", "", {{"Content-Type", ""}}, ""},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "application/json"},
      {"PUT", "{}", {{"Content-Type", "application/json"}}, "application/json"},
      {"PUT", "", {{"Content-Type", ""}}, ""},
  };
  for (const Case& tc : cases) {
    auto res = Client().Do(lib::Background(), {.Method = tc.method, .URL = fake.URL("/x"), .Header = tc.header, .Body = tc.body});
    ASSERT_TRUE(res.ok()) << res.error().message();
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), cases.size());
  // The calls were made one after the other, so request i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].body);
    EXPECT_EQ(reqs[i].Method, cases[i].method);
    EXPECT_EQ(reqs[i].Body, cases[i].body);
    // A marker instead of an empty string, so that a header sent with an empty value is not taken
    // for an absent one.
    std::string type = "<none>";
    for (const auto& [k, v] : reqs[i].Header) {
      if (lib::EqualFoldAscii(k, "Content-Type")) type = v;
    }
    EXPECT_EQ(type, cases[i].want_type.empty() ? "<none>" : cases[i].want_type);
  }
}

TEST(HTTPClientRequest, ARequestsOwnTimeoutReplacesTheClients) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  fake.Answer("/stall", {.Stall = true});
  fake.Answer("/ok", {.Body = "fine"});
  Client c({.Timeout = 60s});
  // The request's limit is the shorter one here; the second call below turns this round, with 1ms
  // for the client and 30s for the request. Together they show that the request's value replaces
  // the client's and that the smaller of the two is not simply taken.
  auto res = c.Do(lib::Background(), {.URL = fake.URL("/stall"), .Timeout = 300ms});
  fake.ReleaseStalls();
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("timed out after 300ms"));
  auto ok = Client({.Timeout = 1ms}).Do(lib::Background(), {.URL = fake.URL("/ok"), .Timeout = 30s});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Body, "fine");
}

TEST(HTTPClientRequest, CertificateAnswersUpToTheLimit) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testutil::HTTPFake fake;
  // Exactly 10 * 1024 * 1024 bytes, which still passes; one byte more fails, whether the length is
  // declared or has to be counted from chunks.
  fake.Answer("/limit", {.Body = std::string(kCertificateAnswerLimit, 'a')});
  fake.Answer("/over", {.Body = std::string(kCertificateAnswerLimit + 1, 'a')});
  fake.Answer("/over-chunked", {.Body = std::string(kCertificateAnswerLimit + 1, 'a'), .Chunked = true});
  Client c({.MaxBodyBytes = kCertificateAnswerLimit});
  auto at = c.Do(lib::Background(), {.URL = fake.URL("/limit")});
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->Body.size(), 10485760u);
  for (const char* path : {"/over", "/over-chunked"}) {
    auto over = c.Do(lib::Background(), {.URL = fake.URL(path)});
    ASSERT_FALSE(over.ok()) << path;
    EXPECT_TRUE(lib::Is(over.error(), ErrResponseTooLarge())) << over.error().message();
  }
}

TEST(RedactURL, UserAndPasswordAreLeftOut) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An @ counts as the end of a user part only before the path, query or fragment: the one in
  // "q=a@b" goes with the query, and the one in "/p@x" stays. Text without a scheme only loses its
  // query.
  for (const Case& tc : {Case{"http://u:pw@h:1/p?q=a@b", "http://h:1/p"}, Case{"https://h/p@x", "https://h/p@x"},
                         Case{"https://u@h#f", "https://h"}, Case{"https://h.example?k=v", "https://h.example"},
                         Case{"no scheme?q", "no scheme"}}) {
    EXPECT_EQ(RedactURL(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace kestova::httpclient
