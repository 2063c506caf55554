// The loopback API through its real listeners, with curl and openssl
// s_client as the clients, certificates made with the openssl command, the
// server link's calls recorded, and the last export on a fake clock.
#include "desktop/api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/export.h"
#include "desktop/testing/fixture.h"
#include "desktop/testing/plain_log.h"
#include "lib/format.h"
#include "testutil/process.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake data source MRZ lists this id as its default dataset. kLegacyDefault is listed by no
// source and reaches the server only through the configuration, so a start carrying it shows that
// the configured value was used.
constexpr const char* kMRZDefault = "0b7d6a1c-0000-4000-8000-0000000000aa";
constexpr const char* kLegacyDefault = "0b7d6a1c-0000-4000-8000-0000000000bb";

// `rc` is curl's exit code and `status` the HTTP status. They are separate because a refused
// connection gives rc 7 and no reply at all, which leaves the status at 0.
struct CurlResult {
  int rc = -1;
  int status = 0;
  std::string headers;
  std::string body;
};

// Certificates made once for the program: a CA, a client certificate of
// it, and server certificates for a.test and b.test (both for 127.0.0.1).
struct Certs {
  // `dir` is kept so that tests can name the files made there, such as dir + "/ca.pem" for curl's
  // --cacert.
  std::string dir;
  // The fields differ in kind: ca, a, aKey, b and bKey hold PEM text, as the server configuration
  // takes it, while client and clientKey hold file paths, as curl's --cert and --key take them.
  std::string ca, caKey, client, clientKey, a, aKey, b, bKey, otherCA;
};

bool Openssl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::Process p(argv, {}, dir + "/openssl");
  return p.ok() && p.Wait() == 0;
}

// The function-local statics run the openssl commands at the first call only, and later tests
// share the result. `tmp` must come before `certs`, whose initializer reads its path. Neither is
// deleted, so the returned reference stays valid until the program ends.
const Certs& TestCerts() {
  static testutil::TempDir* tmp = new testutil::TempDir();
  static Certs* certs = [] {
    auto* c = new Certs;
    const std::string d = tmp->path();
    c->dir = d;
    auto path = [&](const char* n) { return d + "/" + n; };
    // Makes a self-signed certificate and its key as <name>.pem and <name>.key. The key has no
    // passphrase (-nodes), so no command or server stops to ask for one.
    auto self = [&](const char* name, const char* cn) {
      return Openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", path((std::string(name) + ".key").c_str()), "-out",
                         path((std::string(name) + ".pem").c_str()), "-days", "2", "-subj",
                         std::string("/CN=") + cn});
    };
    // Makes a certificate in two steps: a key with a signing request, then the CA's signature over
    // that request. The extensions go to the second step in a file, because that step decides what
    // the certificate contains. It reads ca.pem and ca.key, so the CA must exist first.
    auto leaf = [&](const char* name, const char* cn, const std::string& ext) {
      const std::string key = path((std::string(name) + ".key").c_str());
      const std::string csr = path((std::string(name) + ".csr").c_str());
      const std::string extFile = path((std::string(name) + ".ext").c_str());
      testutil::WriteFile(extFile, ext);
      return Openssl(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         key, "-out", csr, "-subj", std::string("/CN=") + cn}) &&
             Openssl(d, {"x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                         "-CAcreateserial", "-out", path((std::string(name) + ".pem").c_str()), "-days", "2",
                         "-extfile", extFile});
    };
    // The order matters: && runs the calls from left to right, so "ca" is written before the
    // leaves that it signs, and the first failure skips the rest.
    const bool ok = self("ca", "Test CA") && self("other", "Other CA") &&
                    leaf("client", "client", "extendedKeyUsage=clientAuth\n") &&
                    leaf("a", "a.test", "subjectAltName=DNS:a.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
                    leaf("b", "b.test", "subjectAltName=DNS:b.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // After a failure the record goes back with only `dir` set. The TLS tests notice this by
    // asserting that certs.a is not empty before they start a server.
    if (!ok) return c;
    c->ca = testutil::ReadFile(path("ca.pem"));
    c->client = path("client.pem");
    c->clientKey = path("client.key");
    c->a = testutil::ReadFile(path("a.pem"));
    c->aKey = testutil::ReadFile(path("a.key"));
    c->b = testutil::ReadFile(path("b.pem"));
    c->bKey = testutil::ReadFile(path("b.key"));
    c->otherCA = testutil::ReadFile(path("other.pem"));
    return c;
  }();
  return *certs;
}

// Holds a loopback port (with a listener) until destroyed.
class PortHolder {
 public:
  // Binds one loopback address of one family, so a test can make the server's IPv4 or IPv6
  // listener fail while the other address stays free. A failure isn't thrown; callers must check
  // ok().
  PortHolder(bool v6, int port) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The port counts as held only when both bind and listen succeeded; a failed bind skips the
    // listen.
    ok_ = ok_ && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port, so the end of the holder's scope is the point from which
  // the server can bind it.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The API gets fakes for all its dependencies: they log each server-link call into calls_ and
// answer from members that a test may change. The fakes run on the server's threads while the test
// thread waits for curl or moves the clock, hence mu_ and the atomic counter.
class APIServerTest : public testing::DesktopFixture {
 protected:
  APIServerTest() {
    APIServerDeps d;
    d.startOnlineTransaction = [this](const std::string& ds, const std::string& id, const std::string& ts) {
      std::lock_guard g(mu_);
      // Empty arguments still leave their separating spaces. A start with neither trigger id nor
      // timestamp is recorded as "start <uuid>  " with two trailing spaces, and the expected
      // strings must keep them.
      calls_.push_back(lib::Sprintf("start %s %s %s", ds, id, ts));
      return startError_.empty() ? lib::Status() : lib::Status(lib::Error(startError_));
    };
    d.cancelTransaction = [this] {
      std::lock_guard g(mu_);
      calls_.push_back("cancel");
      return cancelError_.empty() ? lib::Status() : lib::Status(lib::Error(cancelError_));
    };
    d.getDataSources = [this]() -> lib::Result<std::vector<Datasource>> {
      std::lock_guard g(mu_);
      calls_.push_back("datasources");
      Datasource mrz;
      mrz.ID = "MRZ";
      Dataset other, def;
      other.UUID = "0b7d6a1c-0000-4000-8000-000000000001";
      def.UUID = kMRZDefault;
      def.IsDefault = true;
      // The default dataset comes second, so code that just took the first entry would start the
      // wrong id and be noticed.
      mrz.Datasets = {other, def};
      // A source without datasets: it is found by name but has no default to offer, which leads to
      // "dataset not found" rather than "datasource not found".
      Datasource empty;
      empty.ID = "CZ_EDOKLADY";
      return std::vector<Datasource>{mrz, empty};
    };
    d.exportCacheGet = [this] {
      // Counts every read, with or without a cached text. Poll() watches this number to learn that
      // the handler has woken.
      ++cacheReads_;
      auto [text, ok] = export_.Get();
      // A cached empty text must stay different from nothing cached: the first answers
      // "completed", the second "no_data".
      return ok ? std::optional<std::string>(text) : std::nullopt;
    };
    d.clearExportCache = [this] {
      {
        // The lock covers only the record in calls_ and is released before the cache is cleared,
        // so mu_ is not held during the call into export_.
        std::lock_guard g(mu_);
        calls_.push_back("clear");
      }
      export_.Clear();
    };
    api_ = std::make_unique<APIServer>(app_, std::move(d));
    port_ = testing::FreePort();
  }
  // The server must go before the members that its callbacks use through `this`. Without the
  // reset, members are destroyed in reverse order of declaration, so calls_ and mu_ would be gone
  // while api_ could still call into them.
  ~APIServerTest() override { api_.reset(); }

  clientconfig::JSONAPIServerConfig Config() const {
    clientconfig::JSONAPIServerConfig c;
    c.Enabled = true;
    c.Port = port_;
    return c;
  }
  clientconfig::JSONAPIServerConfig TLSConfig() const {
    const Certs& certs = TestCerts();
    clientconfig::JSONAPIServerConfig c = Config();
    // The order is part of the tests: a.test at index 0 is served to clients that send no name,
    // and the index appears in messages such as "failed to parse certificate 1".
    c.Certificates = std::vector<clientconfig::JSONCertificate>{{certs.a, certs.aKey}, {certs.b, certs.bKey}};
    c.TLSVersions = std::vector<std::string>{"1.2", "1.3"};
    return c;
  }
  // The assertion ends only this helper, not the calling test, which goes on after a failed start.
  // Tests that expect no start call apiServerHandler directly.
  void Start(const clientconfig::JSONAPIServerConfig& c) {
    api_->apiServerHandler(c);
    ASSERT_TRUE(api_->running()) << log_.text();
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

  // Runs one curl process to its end. The body and headers go to files, so that standard output
  // carries only the status code from -w. The numbered file names keep calls apart, but curls_ has
  // no lock, so two threads must not call this at once. The 60 second limit is real time, not the
  // fake clock's.
  CurlResult Curl(std::vector<std::string> args, const std::string& host = "127.0.0.1", bool https = false,
                  const std::string& path = "/api/v1/transaction") {
    const std::string out = tmp_.Path(lib::Sprintf("curl%d", ++curls_));
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--max-time", "60", "-D", out + ".headers", "-o",
                                  out + ".body", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(lib::Sprintf("%s://%s:%d%s", https ? "https" : "http", host, port_, path));
    testutil::Process p(argv, {}, out);
    CurlResult r;
    r.rc = p.Wait();
    // Without an HTTP reply curl prints 000, which becomes status 0; look at rc to tell why.
    r.status = std::atoi(p.out().c_str());
    r.headers = testutil::ReadFile(out + ".headers");
    r.body = testutil::ReadFile(out + ".body");
    return r;
  }
  CurlResult Call(const std::string& method, const std::string& query = "",
                  const std::string& path = "/api/v1/transaction", std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-X", method};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(args, "127.0.0.1", false, path + query);
  }

  // Lets one legacy poll run: each poll reads the cache once.
  ::testing::AssertionResult Poll() {
    // The count is taken before the clock moves, so that the read caused by this step is the one
    // waited for. The handler must already be asleep on the clock: a sleep begun after the advance
    // would not be ended by it.
    const int before = cacheReads_.load();
    if (!clock_.WaitForSleepers(1)) return ::testing::AssertionFailure() << "no poll waits";
    clock_.Advance(lib::Duration(500ms));
    return testutil::WaitUntil([&] { return cacheReads_.load() > before; }) << " waiting for a poll";
  }

  TTLCache<std::string> export_{kExportCacheTTL, &clock_};  // the export cache the API reads
  std::atomic<int> cacheReads_{0};
  std::unique_ptr<APIServer> api_;
  int port_ = 0;
  int curls_ = 0;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::string startError_;          // guarded by mu_
  std::string cancelError_;         // guarded by mu_
};

// One request and its whole reply. The body is compared exactly, including the newline at its end.
struct RestCase {
  const char* name;
  const char* method;
  const char* query;
  int status;
  const char* body;
  const char* call;  // the server-link call made, "" for none
};

class APIServerRestTest : public APIServerTest, public ::testing::WithParamInterface<RestCase> {};

TEST_P(APIServerRestTest, AnswersWithTheFixedReply) {
  const RestCase& c = GetParam();
  Start(Config());
  CurlResult r = Call(c.method, c.query);
  ASSERT_EQ(r.rc, 0) << r.body;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_THAT(r.headers, HasSubstr("Content-Type: application/json"));
  std::vector<std::string> calls = Calls();
  // A POST clears the cache before anything else is decided, so "clear" says nothing about a row
  // and is dropped. "datasources" may remain, which is why the rows look for one entry instead of
  // comparing the list.
  calls.erase(std::remove(calls.begin(), calls.end(), "clear"), calls.end());
  if (c.call[0] == '\0') {
    EXPECT_THAT(calls, Not(::testing::Contains(::testing::StartsWith("start"))));
  } else {
    EXPECT_THAT(calls, ::testing::Contains(std::string(c.call)));
  }
}

// The rows also fix precedence. With datasource=MRZ the dataset=x beside it is ignored and the
// source's default starts. A well-formed UUID that no source lists is passed on as it is, and of
// two dataset values the first counts. Source names and REST methods are case-sensitive: "mrz" and
// "get" are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, APIServerRestTest,
    ::testing::Values(
        RestCase{"NoParameters", "POST", "", 400,
                 "{\"status\":\"error\",\"message\":\"no dataset specified and no default dataset configured\"}\n", ""},
        RestCase{"UpperCaseUUID", "POST", "?dataset=0B7D6A1C-0000-4000-8000-0000000000AA", 400,
                 "{\"status\":\"error\",\"message\":\"invalid dataset\"}\n", ""},
        RestCase{"SourceDefault", "POST", "?datasource=MRZ&dataset=x&trigger_id=T-1&start_transaction=2024", 202,
                 "{\"status\":\"started\",\"message\":\"Transaction started\"}\n",
                 "start 0b7d6a1c-0000-4000-8000-0000000000aa T-1 2024"},
        RestCase{"UUIDWithoutCheck", "POST", "?dataset=0b7d6a1c-0000-4000-8000-0000000000cc&dataset=x", 202,
                 "{\"status\":\"started\",\"message\":\"Transaction started\"}\n",
                 "start 0b7d6a1c-0000-4000-8000-0000000000cc  "},
        RestCase{"SourceWithoutDefault", "POST", "?datasource=CZ_EDOKLADY", 400,
                 "{\"status\":\"error\",\"message\":\"dataset not found\"}\n", ""},
        RestCase{"UnknownSource", "POST", "?datasource=mrz", 400,
                 "{\"status\":\"error\",\"message\":\"datasource not found\"}\n", ""},
        RestCase{"Put", "PUT", "", 405,
                 "{\"status\":\"error\",\"message\":\"Method PUT not allowed. Use GET, POST, or DELETE.\"}\n", ""},
        RestCase{"LowerCaseGet", "get", "", 405,
                 "{\"status\":\"error\",\"message\":\"Method get not allowed. Use GET, POST, or DELETE.\"}\n", ""},
        RestCase{"GetBeforeExport", "GET", "", 200,
                 "{\"status\":\"no_data\",\"message\":\"No transaction data available\"}\n", ""},
        RestCase{"DeleteWithoutWindow", "DELETE", "", 200,
                 "{\"status\":\"canceled\",\"message\":\"Transaction canceled\"}\n", "cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(APIServerTest, GetAnswersTheLastExportForFiveMinutes) {
  Start(Config());
  export_.Set("");
  CurlResult r = Call("GET");
  EXPECT_EQ(r.body,
            "{\"status\":\"completed\",\"message\":\"Transaction completed, but no API output template configured\"}\n");
  export_.Set("{\"id\":\"T-1\"}");
  EXPECT_EQ(Call("GET").body, "{\"id\":\"T-1\"}");
  EXPECT_EQ(Call("GET").body, "{\"id\":\"T-1\"}");  // GET leaves it
  // Six minutes on the fake clock pass the cache's lifetime without any real waiting.
  clock_.Advance(lib::Duration(6min));
  r = Call("GET");
  EXPECT_EQ(r.body, "{\"status\":\"no_data\",\"message\":\"No transaction data available\"}\n");
  export_.Set("x");
  // The POST itself fails for want of a dataset, yet "x" is gone afterwards, as the two GETs show.
  EXPECT_EQ(Call("POST").status, 400);  // a POST clears it whatever follows
  EXPECT_EQ(Call("GET").status, 200);
  EXPECT_THAT(Call("GET").body, HasSubstr("no_data"));
}

TEST_F(APIServerTest, FailuresOfTheServerLinkAnswer500) {
  Start(Config());
  {
    std::lock_guard g(mu_);
    startError_ = "StartOnlineTransaction call failed: unavailable";
    cancelError_ = "CancelOnlineTransaction call failed: unavailable";
  }
  // The data source is needed to get past the dataset checks; without it the answer would be 400
  // and the link would not be called.
  CurlResult r = Call("POST", "?datasource=MRZ");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"failed to start online transaction\"}\n");
  r = Call("DELETE");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"failed to cancel transaction\"}\n");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Failed to cancel transaction"));
  // With the window open the window's close cancels instead.
  shell_.SetWindow(true);
  // cancelError_ is still set, so a 200 here shows that the cancel went through the window and not
  // through the failing link call.
  r = Call("DELETE");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(shell_.transactionCloses(), 1);
  EXPECT_EQ(Call("GET", "", "/api/v1/other").status, 404);
}

TEST_F(APIServerTest, AuthenticationGuardsBothStyles) {
  // Both rounds use one server object; the second Start replaces the running REST configuration
  // with the legacy one on the same port.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "rest");
    clientconfig::JSONAPIServerConfig c = Config();
    c.LegacyMode = legacy;
    c.RequireAuth = true;
    c.AuthUsername = "app";
    c.AuthPassword = "s3cret";
    Start(c);
    const std::string path = legacy ? "/api/v1/cancelnewdocument" : "/api/v1/transaction";
    const std::string method = legacy ? "GET" : "DELETE";
    // A wrong password, a wrong user, and a password with a colon: only the first colon separates,
    // so the last one is compared as "s3cret:x" and fails.
    for (const char* creds : {"app:wrong", "other:s3cret", "app:s3cret:x"}) {
      CurlResult r = Call(method, "", path, {"-u", creds});
      EXPECT_EQ(r.status, 401) << creds;
      EXPECT_THAT(r.headers, HasSubstr("WWW-Authenticate: Basic realm=\"API Server\"\r\n"));
      EXPECT_EQ(r.body, "Unauthorized\n");
    }
    EXPECT_EQ(Call(method, "", path).status, 401);
    EXPECT_EQ(Call(method, "", path, {"-H", "Authorization: Bearer abc"}).status, 401);
    EXPECT_EQ(Call(method, "", path, {"-u", "app:s3cret"}).status, 200);
    EXPECT_EQ(Call(method, "", path, {"-H", "Authorization: basic YXBwOnMzY3JldA=="}).status, 200);
    if (legacy) {
      CurlResult put = Call("PUT", "", path);  // before the authentication
      EXPECT_EQ(put.status, 405);
      EXPECT_EQ(put.body, "{\"status\":\"error\",\"message\":\"Method PUT not allowed\"}\n");
      // Legacy mode accepts a lower-case method, while the REST style answers 405 to "get".
      EXPECT_EQ(Call("post", "", path, {"-u", "app:s3cret"}).status, 200);
    } else {
      // The REST style checks in the other order: the missing credentials are reported before the
      // unsupported method.
      EXPECT_EQ(Call("PUT", "", path).status, 401);
    }
  }
}

TEST_F(APIServerTest, EmptyCredentialsAreRefusedAtStartAndNoAuthIsWarned) {
  clientconfig::JSONAPIServerConfig c = Config();
  c.RequireAuth = true;
  api_->apiServerHandler(c);
  EXPECT_FALSE(api_->running());
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Failed to start"));
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("requireAuth is set but authUsername and authPassword are empty"));
  // Exit code 7 is curl's failure to connect, so the refused configuration left no open port
  // behind.
  EXPECT_EQ(Call("GET").rc, 7);  // nothing listens
  Start(Config());
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: running without authentication"));
}

TEST_F(APIServerTest, LegacyWithoutDatasetOpensTheChoiceAndTheWindowsCloseAnswers) {
  clientconfig::JSONAPIServerConfig c = Config();
  c.LegacyMode = true;
  Start(c);
  CurlResult r;
  // The legacy call holds its reply until the transaction ends, so curl needs its own thread while
  // this one moves the clock. `r` belongs to that thread until the join.
  std::thread client([&] { r = Call("GET", "", "/api/v1/triggernewdocument"); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return !shell_.views().empty(); })) << log_.text();
  EXPECT_THAT(shell_.views(), ElementsAre("datasource"));
  EXPECT_EQ(app_.startInfo.Get().Status, "WAITING_FOR_DATASET_SELECTION");
  ASSERT_TRUE(Poll());  // the choice is still open
  // The handler must be asleep again before the start info is cleared, so that the cleared state
  // is what its next poll finds.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  app_.startInfo.Clear();  // the window's close hook
  clock_.Advance(lib::Duration(500ms));  // the next poll answers
  client.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"transaction was canceled\"}\n");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Transaction was canceled by user"));
  EXPECT_THAT(Calls(), Not(::testing::Contains(::testing::StartsWith("start"))));
}

TEST_F(APIServerTest, LegacyWithTheDefaultDatasetAnswersTheExportAndALateStartIsNoCancel) {
  clientconfig::JSONAPIServerConfig c = Config();
  c.LegacyMode = true;
  c.LegacyDefaultDatasetUUID = kLegacyDefault;
  Start(c);
  CurlResult r;
  std::thread client([&] { r = Call("POST", "?trigger_id=T-9", "/api/v1/triggernewdocument"); });
  // The server's start has not arrived at the first polls.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Poll());
  document::StartTransactionData start;
  start.Status = "WAITING_FOR_MRZ";
  app_.startInfo.Set(start, app_.log);
  ASSERT_TRUE(Poll());
  export_.Set("T-9 done");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(lib::Duration(500ms));
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "T-9 done");
  EXPECT_TRUE(shell_.views().empty());
  // The configured default is used directly: no "datasources" look-up is recorded and no choice
  // window opens. The old export is cleared before the start, so it cannot be taken for this
  // transaction's result.
  EXPECT_THAT(Calls(), ElementsAre("clear", lib::Sprintf("start %s T-9 ", kLegacyDefault)));
}

TEST_F(APIServerTest, LegacyEndsAfterFourMinutesWithACancel) {
  clientconfig::JSONAPIServerConfig c = Config();
  c.LegacyMode = true;
  Start(c);
  CurlResult r;
  std::thread client(
      [&] { r = Call("GET", "?dataset=0b7d6a1c-0000-4000-8000-0000000000cc", "/api/v1/triggernewdocument"); });
  // 479 polls of 500 ms make 239.5 s, and the request must still be waiting. The advance after the
  // loop reaches 240 s, the four minutes. It is done without Poll(), since here the reply marks
  // the end, not another cache read.
  for (int i = 0; i < 479; ++i) ASSERT_TRUE(Poll()) << i;
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(lib::Duration(500ms));
  client.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"Timeout (4min) waiting for transaction export data\"}\n");
  // The timeout cancels the transaction at the server and then clears the cache a second time, so
  // no late export is left for the next request.
  EXPECT_THAT(Calls(), ElementsAre("clear", "start 0b7d6a1c-0000-4000-8000-0000000000cc  ", "cancel", "clear"));
}

TEST_F(APIServerTest, ListenersOnBothLoopbacksAndTheirFailures) {
  {
    // IPv4 is required: with its port taken the server does not start at all, and the check on
    // [::1] below shows that no IPv6 listener stays open alone.
    PortHolder v4(false, port_);
    ASSERT_TRUE(v4.ok());
    api_->apiServerHandler(Config());
    EXPECT_FALSE(api_->running());
    EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Failed to start"));
    EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("failed to create IPv4 listener: "));
  }
  EXPECT_EQ(Curl({}, "[::1]").rc, 7);  // no IPv6 listener either
  {
    // IPv6 is optional: with its port taken the server logs that and serves IPv4 only.
    PortHolder v6(true, port_);
    ASSERT_TRUE(v6.ok());
    Start(Config());
    EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: IPv6 listener not available"));
    EXPECT_EQ(Call("GET").status, 200);
  }
  // Handing over a configuration while running restarts the listeners, even when it is unchanged.
  // The IPv6 port is free by now, so both addresses answer.
  api_->apiServerHandler(Config());
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Restarting to apply configuration changes"));
  EXPECT_TRUE(api_->running());
  EXPECT_EQ(Curl({}, "[::1]").status, 200);
  EXPECT_EQ(Curl({}, "127.0.0.1").status, 200);
  clientconfig::JSONAPIServerConfig off = Config();
  off.Enabled = false;
  api_->apiServerHandler(off);
  EXPECT_FALSE(api_->running());
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Stopped"));
  EXPECT_EQ(Call("GET").rc, 7);
}

TEST_F(APIServerTest, TLSServesBothVersionsAndChoosesTheCertificateByName) {
  const Certs& certs = TestCerts();
  ASSERT_FALSE(certs.a.empty());
  Start(TLSConfig());
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: TLS/HTTPS enabled"));
  const std::string ca = certs.dir + "/ca.pem";
  for (const char* v : {"--tls-max", "--tlsv1.3"}) {
    std::vector<std::string> args{"--cacert", ca};
    // The loop value "--tls-max" only selects this branch, where minimum and maximum are both 1.2,
    // so the connection cannot move up to 1.3. The comparison goes through std::string because ==
    // on two char pointers would compare addresses.
    if (std::string(v) == "--tls-max") {
      args.insert(args.end(), {"--tlsv1.2", "--tls-max", "1.2"});
    } else {
      args.push_back(v);
    }
    CurlResult r = Curl(args, "127.0.0.1", true);
    EXPECT_EQ(r.rc, 0) << v;
    EXPECT_EQ(r.status, 200) << v;
  }
  // The client hello's server name picks b.test's certificate; none gives the first.
  for (const auto& [name, want] : {std::pair{"b.test", "CN = b.test"}, std::pair{"", "CN = a.test"}}) {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", lib::Sprintf("127.0.0.1:%d", port_)};
    if (*name) argv.insert(argv.end(), {"-servername", name});
    else argv.push_back("-noservername");
    const std::string out = tmp_.Path(lib::Sprintf("sclient_%s", *name ? name : "none"));
    // The shell takes "openssl" as $0 and the rest as $@, then replaces itself with that command.
    // Input from /dev/null makes s_client end after the handshake instead of waiting for typed
    // data.
    std::vector<std::string> full{"sh", "-c", "exec \"$0\" \"$@\" < /dev/null"};
    full.insert(full.end(), argv.begin(), argv.end());
    testutil::Process sc(full, {}, out);
    sc.Wait();
    EXPECT_THAT(sc.out(), HasSubstr(std::string("subject=") + want)) << sc.out() << sc.err();
  }
}

TEST_F(APIServerTest, ClientCertificatesAreRequiredWhenConfigured) {
  const Certs& certs = TestCerts();
  ASSERT_FALSE(certs.a.empty());
  clientconfig::JSONAPIServerConfig c = TLSConfig();
  c.RequireClientCert = true;
  c.ClientCertCaPem = certs.ca;
  Start(c);
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("API Server: Client certificate authentication enabled"));
  const std::string ca = certs.dir + "/ca.pem";
  CurlResult without = Curl({"--cacert", ca, "--tlsv1.3"}, "127.0.0.1", true);
  // In TLS 1.3 the client finishes its side of the handshake before the server rejects the missing
  // certificate. Curl therefore fails while receiving (56) and not while connecting, so the
  // version is pinned for this check.
  EXPECT_EQ(without.rc, 56);
  CurlResult with = Curl({"--cacert", ca, "--cert", certs.client, "--key", certs.clientKey}, "127.0.0.1", true);
  EXPECT_EQ(with.rc, 0);
  EXPECT_EQ(with.status, 200);
  // A server certificate of the same CA is no client certificate.
  CurlResult server = Curl({"--cacert", ca, "--tlsv1.2", "--tls-max", "1.2", "--cert", certs.dir + "/a.pem", "--key",
                            certs.dir + "/a.key"},
                           "127.0.0.1", true);
  // a.pem is signed by the accepted CA, so what rules it out is its extendedKeyUsage=serverAuth.
  // Only a failure is asserted, not a particular exit code.
  EXPECT_NE(server.rc, 0);
}

// `change` spoils one thing in a fresh, valid TLS configuration, and `error` is a part of the log
// text expected for it.
struct NoStartCase {
  const char* name;
  std::function<void(clientconfig::JSONAPIServerConfig&)> change;
  const char* error;
};

TEST_F(APIServerTest, TLSSettingsThatDoNotStart) {
  const Certs& certs = TestCerts();
  ASSERT_FALSE(certs.a.empty());
  const std::vector<NoStartCase> cases = {
      {"no CA text",
       [](auto& c) { c.RequireClientCert = true; },
       "failed to build TLS config: client certificate authentication enabled but no CA certificate provided"},
      {"CA text without certificate",
       [](auto& c) {
         c.RequireClientCert = true;
         c.ClientCertCaPem = "not a pem";
       },
       "failed to build TLS config: failed to parse CA certificate for client authentication"},
      {"no certificates",
       [](auto& c) {
         c.RequireClientCert = true;
         c.ClientCertCaPem = TestCerts().ca;
         // The CA text is valid here, so the start can fail only for the absent server
         // certificates.
         c.Certificates.reset();
       },
       "requireClientCert is set but no server certificates are configured"},
      {"key of another certificate",
       [](auto& c) { (*c.Certificates)[1].Key = TestCerts().aKey; },
       "failed to build TLS config: failed to parse certificate 1: "},
      {"certificate text that does not parse",
       [](auto& c) { (*c.Certificates)[0].PEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; },
       "failed to build TLS config: failed to parse certificate 0: "},
  };
  for (const NoStartCase& k : cases) {
    SCOPED_TRACE(k.name);
    clientconfig::JSONAPIServerConfig c = TLSConfig();
    k.change(c);
    // The log grows over all cases, so the failure is checked as one more than before. The error
    // text is searched in the whole log, so each case needs a text that no earlier one has logged.
    const int before = Count("API Server: Failed to start");
    api_->apiServerHandler(c);
    EXPECT_FALSE(api_->running());
    EXPECT_EQ(Count("API Server: Failed to start"), before + 1);
    EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr(k.error));
  }
}

TEST(APIRequestPartsTest, QueryAuthorizationAndUUID) {
  // One target with many rules: %20 and + become spaces, in names too; the first of two equal
  // names wins; a pair with a bad escape (%zz) or a semicolon is dropped without harming the
  // others; a name without = gets an empty value.
  APIRequestTarget t = parseRequestTarget("/api/v1/transaction?dataset=a%20b&dataset=c&x+y=1+2&bad=%zz&s;=1&flag");
  EXPECT_EQ(t.path, "/api/v1/transaction");
  EXPECT_EQ(t.query.at("dataset"), "a b");
  EXPECT_EQ(t.query.at("x y"), "1 2");
  EXPECT_EQ(t.query.at("flag"), "");
  EXPECT_EQ(t.query.count("bad"), 0u);
  EXPECT_EQ(t.query.count("s;"), 0u);
  EXPECT_EQ(parseRequestTarget("/p").query.size(), 0u);

  // The split is at the first colon, so the password keeps its own: "app" and "s3:cret".
  EXPECT_EQ(parseBasicAuth("Basic YXBwOnMzOmNyZXQ="), std::make_optional(std::pair<std::string, std::string>("app", "s3:cret")));
  // The scheme name matches in any case. An empty user with an empty password is still a parsed
  // result, different from the nullopt of a malformed header.
  EXPECT_EQ(parseBasicAuth("BASIC Og=="), std::make_optional(std::pair<std::string, std::string>("", "")));
  for (const char* bad : {"", "Basic", "Basic ", "Bearer YXBwOng=", "Basic YXBw", "Basic !!!", "BasicXYXBwOng="}) {
    EXPECT_FALSE(parseBasicAuth(bad)) << bad;
  }
  EXPECT_TRUE(isLowerCaseUUID("0b7d6a1c-0000-4000-8000-0000000000aa"));
  EXPECT_FALSE(isLowerCaseUUID("0B7D6A1C-0000-4000-8000-0000000000AA"));
  // One digit short at the end. The next value keeps the full 36 characters but has a 0 where the
  // first hyphen belongs, so checking the length alone would not be enough.
  EXPECT_FALSE(isLowerCaseUUID("0b7d6a1c-0000-4000-8000-0000000000a"));
  EXPECT_FALSE(isLowerCaseUUID("0b7d6a1c00000-4000-8000-0000000000aa"));
}

}  // namespace
}  // namespace kestova::desktop
