// The front door with real clients over loopback: grpc++ channels, curl,
// openssl s_client and raw sockets.
#include "server/core/transport/listener/serve_loop.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using kestova::testing::EchoMessage;
using kestova::testing::TestServer;
using kestova::testing::TestServerOptions;
namespace kt = kestova::testing;

// The exit code is dropped, so callers judge a request by its text alone. "--noproxy *" keeps
// proxy variables of the environment from diverting loopback requests, -S brings error messages
// back after -s has silenced curl, and --max-time bounds a server that never answers.
std::string Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "--noproxy", "*", "-s", "-S", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kt::RunCommand(argv);
  return r.output;
}

// gRPC clients accept replies of at most 4 MiB by default, so both limits are raised to 20 << 20 =
// 20,971,520 bytes. Without that the echo of a 15 MiB message would be refused by the client
// itself.
std::shared_ptr<grpc::Channel> PlainChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(20 << 20);
  args.SetMaxSendMessageSize(20 << 20);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// Trusts only the CA passed in. gRPC also checks the host part of `target` against the
// certificate, so a call succeeds only if the certificate covers the name or address dialled.
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& target, const std::string& ca) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ca;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(20 << 20);
  args.SetMaxSendMessageSize(20 << 20);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args);
}

// One echo call with a deadline. `echoed` may be null when only the status matters; after a failed
// call it receives the text of an unfilled reply. The channel must be owned by a shared_ptr,
// because the stub is built from shared_from_this().
grpc::Status Unary(grpc::Channel* ch, const std::string& text, std::string* echoed,
                   std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto stub = kt::Echo::NewStub(ch->shared_from_this());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  EchoMessage req, reply;
  req.set_text(text);
  grpc::Status st = stub->Unary(&ctx, req, &reply);
  if (echoed) *echoed = reply.text();
  return st;
}

// Opens a bidi stream and checks that three messages come back in order.
void ExpectBidiEcho(grpc::Channel* ch) {
  auto stub = kt::Echo::NewStub(ch->shared_from_this());
  grpc::ClientContext ctx;
  // The deadline covers the whole stream, so a lost message ends as a failed Read instead of a
  // test that hangs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->Bidi(&ctx);
  for (const char* text : {"one", "two", "three"}) {
    EchoMessage m;
    m.set_text(text);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(stream->Write(m));
    EchoMessage back;
    ASSERT_TRUE(stream->Read(&back));
    EXPECT_EQ(back.text(), text);
  }
  // The half-close must come before Finish: it tells the server's handler that no more messages
  // follow, so that it can return the status Finish waits for.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Calls a second service next to Echo. Callers expect its UNIMPLEMENTED answer, which shows that
// the call reached the server's own method table and not merely an open port.
grpc::Status CallGetQR(grpc::Channel* ch) {
  auto stub = ::DesktopDriver::NewStub(ch->shared_from_this());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::Empty req;
  ::GetQRResponse reply;
  return stub->GetQR(&ctx, req, &reply);
}

// No certificates are set, so this describes a plain cycle. The free port is chosen here, at the
// call; tests copy it out before they move the configuration into a server.
ListenerConfig PlainConfig(std::vector<std::string> addresses = {"127.0.0.1"}) {
  ListenerConfig c;
  c.addresses = std::move(addresses);
  c.port = kt::FreePort();
  c.shutdownTimeout = std::chrono::seconds(5);
  return c;
}

TEST(ServeLoopPlainTest, OnePortServesHTTPAndGRPCOnBothFamilies) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig({"0.0.0.0", "::0"});
  o.logger = log.logger.get();
  // Read before `o` is moved into the server, since the moved-from options are not to be relied on
  // afterwards.
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  // Two listeners, one for each address family; a client that connects earlier could be refused.
  ASSERT_TRUE(srv.WaitListening(2));
  // The snapshot shows the bound address, so the configured "::0" appears as [::]. The log line
  // checked at the end of this test keeps the configured spelling [::0].
  EXPECT_THAT(srv.stats().GetSnapshot().ActiveListeners,
              ElementsAre(lib::Sprintf("0.0.0.0:%d (tcp4)", port), lib::Sprintf("[::]:%d (tcp6)", port)));

  EXPECT_THAT(Curl({lib::Sprintf("http://127.0.0.1:%d/hello?x=1", port)}), StartsWith("GET /hello?x=1 tls=0 from 127.0.0.1:"));
  // -g turns off curl's URL globbing, which would otherwise read the brackets of the IPv6 literal
  // as a pattern.
  EXPECT_THAT(Curl({"-g", lib::Sprintf("http://[::1]:%d/v6", port)}), StartsWith("GET /v6 tls=0 from [::1]:"));
  // Only HTTP/2 reaches gRPC: an HTTP/1.1 request claiming gRPC goes to the handler.
  EXPECT_THAT(Curl({"-H", "Content-Type: application/grpc", "-d", "x", lib::Sprintf("http://127.0.0.1:%d/Echo", port)}),
              StartsWith("POST /Echo tls=0"));

  std::vector<std::string> peers;
  std::mutex mu;
  // Runs on the gRPC server's threads, hence the mutex. A peer that has no recorded address is
  // stored with an "unknown " prefix, so the StartsWith checks below fail and show what gRPC
  // reported.
  srv.echo().SetOnCall([&](grpc::ServerContext* ctx) {
    std::lock_guard lock(mu);
    peers.push_back(srv.peers().LookupPeer(ctx->peer()).value_or("unknown " + ctx->peer()));
 });
  // Each pass makes one unary and one bidi call on Echo, and both run the hook above. GetQR
  // belongs to another service and adds no entry.
  for (std::string target : {lib::Sprintf("127.0.0.1:%d", port), lib::Sprintf("[::1]:%d", port)}) {
    SCOPED_TRACE(target);
    auto ch = PlainChannel(target);
    std::string echoed;
    ASSERT_TRUE(Unary(ch.get(), "hi", &echoed).ok());
    EXPECT_EQ(echoed, "hi");
    ExpectBidiEcho(ch.get());
    grpc::Status st = CallGetQR(ch.get());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method GetQR not implemented");
  }
  std::lock_guard lock(mu);
  // Two targets with two Echo calls each give 4 entries: index 0 is the unary call over IPv4 and
  // index 3 the bidi call over IPv6.
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_THAT(peers[0], StartsWith("127.0.0.1:"));
  EXPECT_THAT(peers[3], StartsWith("[::1]:"));
  EXPECT_THAT(log.text(), AllOf(HasSubstr("Started main server loop"),
                                HasSubstr(lib::Sprintf("Server listening on address [::]:%d (tcp6, TLS=false)", port)),
                                HasSubstr(lib::Sprintf("Starting HTTP server (h2c) on [::0]:%d...", port))));
}


// Certificates by UUID as the certificate store would give them, with
// entries that fail the ways a stored certificate can fail.
CertificateSource CertificatesOf(std::map<std::string, kt::TestCertificates> certs) {
  // The map is moved into the closure, so the source stays valid after the caller's map is gone.
  // Two UUIDs are reserved and tested before the lookup: "sealed-broken" gives an error and
  // "empty" a certificate without any text. An unknown UUID gives an empty optional, which is a
  // success and not an error.
  return [certs = std::move(certs)](const std::string& uuid) -> lib::Result<std::optional<ServerCertificate>> {
    if (uuid == "sealed-broken") return lib::Error("cipher: message authentication failed");
    if (uuid == "empty") return std::optional<ServerCertificate>(ServerCertificate{});
    auto it = certs.find(uuid);
    if (it == certs.end()) return std::optional<ServerCertificate>();
    return std::optional<ServerCertificate>(ServerCertificate{it->second.certPEM, it->second.keyPEM});
  };
}

// A plain configuration with certificates named in it, which is what turns the cycle into a TLS
// one. The default name "srv" is the key under which the fixture's Start stores its certificate.
ListenerConfig TLSConfig(std::vector<std::string> certificates = {"srv"}) {
  ListenerConfig c = PlainConfig();
  c.certificates = std::move(certificates);
  c.tlsVersions = {"1.2", "1.3"};
  return c;
}

// Runs one TestServer in a TLS cycle. A test builds a ListenerConfig, calls Start, and then
// reaches the server through port_, URL() or Target(); srv_ is null until Start has run.
class ServeLoopTLSTest : public ::testing::Test {
 protected:
  // `extra` adds certificates to the store next to "srv"; emplace keeps an "srv" entry the caller
  // supplied. Only names listed in `cfg.certificates` are used by the server, so storing one here
  // does not load it.
  void Start(ListenerConfig cfg, std::map<std::string, kt::TestCertificates> extra = {}) {
    // Must be read before `cfg` is moved into the options below.
    port_ = static_cast<int>(cfg.port);
    extra.emplace("srv", certs_);
    TestServerOptions o;
    o.config = std::move(cfg);
    o.certificates = CertificatesOf(std::move(extra));
    o.logger = log_.logger.get();
    srv_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(srv_->WaitListening(1));
  }
  // Waits until the log holds `text` (the serving task logs after listening).
  ::testing::AssertionResult WaitLogged(const std::string& text) {
    // Rereads the whole log at every poll until the text appears or WaitUntil gives up. The text
    // in brackets is shown only when the assertion fails.
    return testutil::WaitUntil([&] { return log_.text().find(text) != std::string::npos; }) << " (no \"" << text
                                                                                         << "\" in the log)";
  }
  std::string URL(std::string_view scheme, std::string_view path) const {
    return lib::Sprintf("%s://127.0.0.1:%d%s", scheme, port_, path);
  }
  std::string Target() const { return lib::Sprintf("127.0.0.1:%d", port_); }

  kt::TestCertificates certs_ = kt::MakeTestCertificates();
  // Declared before srv_, so it is destroyed after it: the server holds a raw pointer to this
  // logger and may log until it has stopped.
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  std::unique_ptr<TestServer> srv_;
  int port_ = 0;
};

TEST_F(ServeLoopTLSTest, ServesHTTPSAndGRPCOverTLSAndRedirectsClearText) {
  Start(TLSConfig());
  // -k is needed because curl does not know the test's CA. -w prints the HTTP version after the
  // body, so "\n1.1" below proves that HTTP/1.1 was spoken over TLS.
  std::string out = Curl({"-k", "-w", "\n%{http_version}", URL("https", "/")});
  EXPECT_THAT(out, StartsWith("GET / tls=1 from 127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("\n1.1"));

  // curl does not follow redirects unless told to, so the 301 itself is returned, and -i adds its
  // header. The Location must keep the path, the query and the non-default port.
  std::string redirect = Curl({"-i", URL("http", "/a?b=1")});
  EXPECT_THAT(redirect, StartsWith("HTTP/1.1 301 Moved Permanently"));
  EXPECT_THAT(redirect, HasSubstr(lib::Sprintf("Location: https://127.0.0.1:%d/a?b=1\r\n", port_)));
  EXPECT_THAT(log_.text(), HasSubstr(lib::Sprintf("HTTP->HTTPS redirect: /a?b=1 -> https://127.0.0.1:%d/a?b=1", port_)));

  std::vector<std::string> peers;
  std::mutex mu;
  srv_->echo().SetOnCall([&](grpc::ServerContext* ctx) {
    std::lock_guard lock(mu);
    peers.push_back(srv_->peers().LookupPeer(ctx->peer()).value_or("unknown " + ctx->peer()));
 });
  // One certificate has to satisfy both spellings of the host, the IP address and the name, since
  // the client verifies whichever it dialled.
  for (std::string target : {Target(), lib::Sprintf("localhost:%d", port_)}) {
    SCOPED_TRACE(target);
    auto ch = TLSChannel(target, certs_.caPEM);
    std::string echoed;
    ASSERT_TRUE(Unary(ch.get(), "secure", &echoed).ok());
    EXPECT_EQ(echoed, "secure");
    ExpectBidiEcho(ch.get());
    EXPECT_EQ(CallGetQR(ch.get()).error_message(), "method GetQR not implemented");
  }
  {
    // gRPC sees the socket-pair end; the interceptors get the client's address.
    std::lock_guard lock(mu);
    // Two targets, each with one unary and one bidi call.
    ASSERT_EQ(peers.size(), 4u);
    for (const auto& p : peers) EXPECT_THAT(p, StartsWith("127.0.0.1:"));
  }

  // Clear-text gRPC exists only in plain cycles.
  auto plain = PlainChannel(Target());
  // A clear-text gRPC client opens with the HTTP/2 preface, whose first byte is 'P' and not 0x16,
  // so it never reaches the TLS handshake. The shorter deadline keeps this expected failure from
  // costing the usual 10 seconds.
  EXPECT_FALSE(Unary(plain.get(), "x", nullptr, std::chrono::seconds(3)).ok());
  int fd = kt::ConnectTCP("127.0.0.1", port_);
  // The same case on a raw socket: the preface followed by an empty SETTINGS frame, the opening
  // the protocol asks of a client. The empty read below shows that the server closes without
  // sending a byte, not even the redirect.
  std::string preface(kt::kHTTP2Preface);
  preface += kt::EncodeFrame(kt::kFrameSettings, 0, 0, "");
  ASSERT_EQ(send(fd, preface.data(), preface.size(), 0), static_cast<ssize_t>(preface.size()));
  EXPECT_EQ(kt::ReadUntilClosed(fd, std::chrono::seconds(10)), "");
  close(fd);
  EXPECT_THAT(log_.text(), AllOf(HasSubstr(lib::Sprintf("Server listening on address 127.0.0.1:%d (tcp4, TLS=true)", port_)),
                                 HasSubstr("Loaded TLS certificate: srv"), HasSubstr("Total loaded certificates 1: [srv]"),
                                 HasSubstr("Using TLS versions 1.2 and 1.3"),
                                 HasSubstr(lib::Sprintf("Starting TLS server (with HTTP->HTTPS redirect) on 127.0.0.1:%d...", port_))));
}

TEST_F(ServeLoopTLSTest, ALPNPrefersHTTP1AndGivesGRPCClientsH2) {
  Start(TLSConfig());
  // The server's preference decides, not the client's order: a client that offers h2 first and
  // http/1.1 second still gets http/1.1. h2 is chosen only where http/1.1 is not on offer. With no
  // ALPN at all nothing is negotiated and the connection is served as HTTP/1.1.
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  } cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},  // curl and browsers
      {{"grpc-exp", "h2"}, "h2"},        // gRPC clients
      {{"http/1.1"}, "http/1.1"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lib::FormatList(c.offered));
    std::string err;
    kt::TLSClient::Options opts;
    opts.alpn = c.offered;
    auto client = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
    ASSERT_NE(client, nullptr) << err;
    EXPECT_EQ(client->alpn(), c.chosen);
    // An h2 connection belongs to the gRPC server, so the HTTP/1.1 request is sent only in the
    // other cases. "Connection: close" makes the server end the connection, which is what
    // ReadUntilClosed waits for.
    if (c.chosen != "h2") {
      ASSERT_TRUE(client->Write("GET /alpn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      EXPECT_THAT(client->ReadUntilClosed(std::chrono::seconds(10)), HasSubstr("GET /alpn tls=1"));
    }
  }
}

TEST_F(ServeLoopTLSTest, ServerCertificateFollowsServerNameAndClientAlgorithms) {
  auto alpha = kt::MakeTestCertificates({"DNS:alpha.test"});
  auto local = kt::MakeTestCertificates({"DNS:localhost"});
  // This pair and the next carry the same name and differ only in key type, so for rsa.test the
  // client's signature algorithms alone decide between them.
  auto rsa = kt::MakeTestCertificates({"DNS:rsa.test"}, /*rsa=*/true);
  auto ec = kt::MakeTestCertificates({"DNS:rsa.test"});
  // The order of the list matters. "alpha" comes first and is therefore the answer when no name
  // matches; "rsa" stands before "ec", so a client that accepts both key types gets the RSA
  // certificate.
  Start(TLSConfig({"alpha", "local", "rsa", "ec"}), {{"alpha", alpha}, {"local", local}, {"rsa", rsa}, {"ec", ec}});
  struct Case {
    std::string server_name;
    std::string sigalgs;
    std::string expected;
  } cases[] = {
      {"localhost", "", local.certPEM},
      {"other.test", "", alpha.certPEM},  // nothing matches: the first
      {"", "", alpha.certPEM},
      {"rsa.test", "", rsa.certPEM},
      {"rsa.test", "ECDSA+SHA256", ec.certPEM},  // a client that cannot check RSA signatures
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + " " + c.sigalgs);
    kt::TLSClient::Options opts;
    opts.serverName = c.server_name;
    opts.sigalgs = c.sigalgs;
    std::string err;
    auto client = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
    ASSERT_NE(client, nullptr) << err;
    // Compares PEM texts, so this identifies the exact certificate that was presented and not just
    // a matching name.
    EXPECT_EQ(client->peerCertificate(), c.expected);
  }
}

TEST_F(ServeLoopTLSTest, UnusableCertificatesAreSkippedWithAWarning) {
  auto other = kt::MakeTestCertificates();
  // A valid certificate joined with the valid key of another pair. Each text parses on its own, so
  // the entry fails only when key and certificate are compared.
  kt::TestCertificates mismatch{other.caPEM, other.certPEM, certs_.keyPEM};
  // Of these six entries only the last is usable. It is written " srv " and yet logged as "srv",
  // so spaces around a name are dropped before the lookup.
  Start(TLSConfig({" ", "missing", "sealed-broken", "empty", "mismatch", " srv "}), {{"mismatch", mismatch}});
  ASSERT_TRUE(WaitLogged("Total loaded certificates"));
  EXPECT_THAT(log_.text(),
              AllOf(HasSubstr("TLS certificate 'missing' not found in database, skipping"),
                    HasSubstr("Failed to decode TLS certificate 'sealed-broken': cipher: message authentication failed, skipping"),
                    HasSubstr("TLS certificate 'empty' does not contain valid material, skipping"),
                    HasSubstr("Failed to create TLS certificate from 'mismatch': private key does not match public key, skipping"),
                    HasSubstr("Loaded TLS certificate: srv"), HasSubstr("Total loaded certificates 1: [srv]")));
  // One usable certificate is enough for the cycle to serve, whatever was skipped before it.
  EXPECT_THAT(Curl({"-k", URL("https", "/")}), StartsWith("GET / tls=1"));
}

TEST_F(ServeLoopTLSTest, NoUsableCertificateEndsTheCycleWithAnError) {
  // Start waits for an open listener and is expected to succeed even here: the certificates are
  // loaded after listening, so the error shows up only in the log.
  Start(TLSConfig({"missing"}));
  ASSERT_TRUE(WaitLogged("HTTP server error: no valid TLS certificate"));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to load any valid TLS certificate"));
}

// Only "1.2" and "1.3" are known; other entries are warned about and ignored. When nothing usable
// remains the server falls back to 1.3, with a different log line for an empty list than for a
// list of unknown versions, as the cases {} and {"1.0"} show.
TEST_F(ServeLoopTLSTest, TLSVersionsFollowTheConfiguredList) {
  struct Case {
    std::vector<std::string> versions;
    bool tls12;
    bool tls13;
    std::vector<std::string> lines;
  } cases[] = {
      {{"1.2", "1.1"}, true, false, {"Unknown TLS version '1.1', will be ignored", "Using only TLS version 1.2"}},
      {{}, false, true, {"Using only TLS version 1.3"}},
      {{"1.2", "1.3"}, true, true, {"Using TLS versions 1.2 and 1.3"}},
      {{"1.0"}, false, true, {"Unknown TLS version '1.0', will be ignored", "No valid TLS version selected, using default 1.3"}},
      {{"1.3"}, false, true, {"Using only TLS version 1.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lib::FormatList(c.versions));
    // The previous case's server has to go first, because it still points to the logger that the
    // next line replaces. The new log also keeps lines of an earlier case from satisfying this
    // one.
    srv_.reset();
    log_ = testutil::CapturedLogger::New();
    ListenerConfig cfg = TLSConfig();
    cfg.tlsVersions = c.versions;
    Start(cfg);
    for (auto [version, allowed] : {std::pair{TLS1_2_VERSION, c.tls12}, std::pair{TLS1_3_VERSION, c.tls13}}) {
      kt::TLSClient::Options opts;
      // Pinning both ends of the range to one version makes the handshake succeed only if the
      // server allows exactly that version. With {"1.2", "1.1"}, for example, the 1.2 attempt
      // connects and the 1.3 attempt returns null.
      opts.minVersion = opts.maxVersion = version;
      std::string err;
      auto client = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
      EXPECT_EQ(client != nullptr, allowed) << version << " " << err;
    }
    for (const auto& line : c.lines) EXPECT_THAT(log_.text(), HasSubstr(line));
  }
  // The same seen by openssl s_client, with ["1.3"] from the last case.
  auto s_client = [&](const char* flag) {
    // "Q" on standard input is s_client's command to quit; it ends the session after a successful
    // handshake.
    return kt::RunCommand({"openssl", "s_client", "-connect", Target(), flag}, "Q\n", std::chrono::seconds(20));
  };
  EXPECT_NE(s_client("-tls1_2").exitCode, 0);
  auto ok13 = s_client("-tls1_3");
  EXPECT_EQ(ok13.exitCode, 0) << ok13.output;
  EXPECT_THAT(ok13.output, HasSubstr("TLSv1.3"));
}

TEST_F(ServeLoopTLSTest, SilentClientIsClosedAfterTheFirstByteTimeoutWhileOthersAreServed) {
  ListenerConfig cfg = TLSConfig();
  // Short enough to wait for, yet long enough for the curl request below to run while the silent
  // client is still connected.
  cfg.firstByteTimeout = std::chrono::seconds(2);
  Start(cfg);
  // Starts from zero connections, so the count of 1 below can only be the silent client.
  ASSERT_TRUE(srv_->WaitActiveConnections(0));
  int silent = kt::ConnectTCP("127.0.0.1", port_);
  ASSERT_GE(silent, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The server's warning names the client by its address and port. The kernel chose that port at
  // connect, so it is read back here; sin_port is in network byte order, hence ntohs below.
  getsockname(silent, reinterpret_cast<sockaddr*>(&local), &len);
  ASSERT_TRUE(srv_->WaitActiveConnections(1));
  // Detection runs on the connection's own task: others are served meanwhile.
  EXPECT_THAT(Curl({"-k", URL("https", "/meanwhile")}), StartsWith("GET /meanwhile tls=1"));
  // The 20 seconds are only an upper bound for a slow machine; the server is expected to close
  // after about 2.
  EXPECT_TRUE(kt::WaitClosed(silent, std::chrono::seconds(20)));
  close(silent);
  EXPECT_TRUE(srv_->WaitActiveConnections(0));
  EXPECT_TRUE(WaitLogged(lib::Sprintf(
      "mixedListener: failed to read first byte for protocol detection from 127.0.0.1:%d: i/o timeout",
      ntohs(local.sin_port))));
}

TEST(ServeLoopPlainTest, SilentClientIsClosedByTheHeaderTimeoutWithoutWarning) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig();
  // In a plain cycle a connection that sends nothing is ended by the header time-out; the
  // first-byte time-out and its warning belong to TLS cycles.
  o.config.headerTimeout = std::chrono::seconds(1);
  o.logger = log.logger.get();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  int silent = kt::ConnectTCP("127.0.0.1", port);
  ASSERT_TRUE(srv.WaitActiveConnections(1));
  EXPECT_TRUE(kt::WaitClosed(silent, std::chrono::seconds(20)));
  close(silent);
  EXPECT_TRUE(srv.WaitActiveConnections(0));
  // A half-sent request header meets the same time-out.
  int slow = kt::ConnectTCP("127.0.0.1", port);
  // The 16 bytes are a complete request line, but the blank line that ends a header never follows.
  // The server therefore keeps waiting for the rest and finally closes without a response, so the
  // read below returns nothing.
  ASSERT_EQ(send(slow, "GET / HTTP/1.1\r\n", 16, 0), 16);
  EXPECT_EQ(kt::ReadUntilClosed(slow, std::chrono::seconds(20)), "");
  close(slow);
  EXPECT_THAT(log.text(), Not(HasSubstr("mixedListener")));
}

TEST(ServeLoopPlainTest, KeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  TestServerOptions o;
  o.config = PlainConfig();
  // Replaces the usual idle time-out, so that the final read of this test ends after about a
  // second of silence.
  o.config.idleTimeout = std::chrono::seconds(1);
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  int fd = kt::ConnectTCP("127.0.0.1", port);
  // Two requests on one connection, then silence until the server closes it.
  const std::string req = "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one send, so the second may already be in the server's buffer while
  // the first is answered. It must be served from there and not be lost.
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Returns only once the server has closed. Neither reply may announce "Connection: close", which
  // shows that the idle time-out ended the connection and not the way a request was answered.
  std::string got = kt::ReadUntilClosed(fd, std::chrono::seconds(20));
  EXPECT_THAT(got, AllOf(StartsWith("HTTP/1.1 200 OK"), HasSubstr("GET /one tls=0"), HasSubstr("GET /two tls=0"),
                         Not(HasSubstr("Connection: close"))));
  close(fd);
}

// Keeps a weak hold on the context of each request it answers.
class ContextWatchingHandler : public HTTPHandler {
 public:
  // Handlers run on worker threads while the test reads `contexts`, so both sides take the mutex.
  // Only weak pointers are kept: a strong one here would itself keep the context alive and defeat
  // the check.
  void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) override {
    std::lock_guard lock(mu);
    contexts.push_back(conn.Context());
    res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    // Echoes the target, so the test can tell which request a reply belongs to.
    res.body() = std::string(req.target());
  }
  std::mutex mu;
  std::vector<std::weak_ptr<const lib::Context>> contexts;  // guarded by mu
};

TEST(ServeLoopPlainTest, AnIdleKeepAliveConnectionLetsGoOfItsLastRequestsContext) {
  // Declared before the server, which keeps a raw pointer to it, so that it is destroyed later.
  ContextWatchingHandler handler;
  TestServerOptions o;
  o.config = PlainConfig();
  o.http = &handler;
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  int fd = kt::ConnectTCP("127.0.0.1", port);
  // One request at a time, unlike the pipelined pair above: each reply is read before the next
  // request is sent, so the connection is truly idle while its context is examined.
  for (const char* target : {"/one", "/two"}) {
    const std::string req = lib::Sprintf("GET %s HTTP/1.1\r\nHost: x\r\n\r\n", target);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_THAT(kt::ReadHTTPResponse(fd, std::chrono::seconds(20)),
                AllOf(StartsWith("HTTP/1.1 200 OK"), HasSubstr(target), Not(HasSubstr("Connection: close"))));
    // The connection stays open and waits for its next request without the
    // context of the one it answered.
    EXPECT_TRUE(testutil::WaitUntil([&] {
      // Takes the lock anew at each poll and never holds it between polls, so a handler is not
      // blocked. The last entry belongs to the request just answered; it expires when its last
      // strong owner lets go.
      std::lock_guard lock(handler.mu);
      return !handler.contexts.empty() && handler.contexts.back().expired();
    })) << target;
  }
  std::lock_guard lock(handler.mu);
  // Each request added exactly one context, though both came over the same connection.
  EXPECT_EQ(handler.contexts.size(), 2u);
  close(fd);
}

TEST(ServeLoopPlainTest, MessagesUpTo20MiBPassBothWays) {
  TestServerOptions o;
  o.config = PlainConfig();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  auto ch = PlainChannel(lib::Sprintf("127.0.0.1:%d", port));
  auto stub = kt::Echo::NewStub(ch);
  // 15 MiB lies above gRPC's default receive limit of 4 MiB and below the configured 20 MiB, so it
  // passes only if the raised limits are in force; 21 MiB is over the limit and must fail.
  for (auto [mib, ok] : {std::pair{15, true}, std::pair{21, false}}) {
    // Made afresh in each pass, because a ClientContext may be used for one call only.
    grpc::ClientContext ctx;
    EchoMessage req, reply;
    // Shifting by 20 turns MiB into bytes: 15 << 20 = 15,728,640.
    req.set_payload(std::string(static_cast<std::size_t>(mib) << 20, 'x'));
    grpc::Status st = stub->Unary(&ctx, req, &reply);
    EXPECT_EQ(st.ok(), ok) << mib << " MiB: " << st.error_message();
    if (ok) {
      EXPECT_EQ(reply.payload().size(), static_cast<std::size_t>(mib) << 20);
    }
  }
}


// Exactly the bytes that crossed each client's socket reach NetworkStats
// once the connection has closed, TLS records included, whichever side
// served it.
TEST_F(ServeLoopTLSTest, ByteAndConnectionCountsMatchTheClientsSockets) {
  struct Totals {
    std::int64_t received, sent, active;
  };
  auto totals = [&] {
    auto s = srv_->stats().GetSnapshot();
    return Totals{s.TotalBytesReceived, s.TotalBytesSent, s.ActiveConnections};
  };
  // Takes the client's own counts and expects the server's totals to have grown by the same
  // amounts, with the directions crossed: what the client sent is what the server received. The
  // 55-byte request of the redirect case, for example, must raise the received total by exactly
  // 55.
  auto expect_moved = [&](const Totals& before, std::int64_t client_sent, std::int64_t client_received) {
    // The totals must not be read before the connection has left the active count, since its last
    // bytes may still be uncounted until then.
    ASSERT_TRUE(srv_->WaitActiveConnections(before.active));
    Totals after = totals();
    EXPECT_EQ(after.received - before.received, client_sent);
    EXPECT_EQ(after.sent - before.sent, client_received);
  };
  Start(TLSConfig());
  // The totals below are compared as differences, so no earlier connection may still be adding to
  // them.
  ASSERT_TRUE(srv_->WaitActiveConnections(0));

  {
    SCOPED_TRACE("HTTP/1.1 over TLS");
    Totals before = totals();
    kt::TLSClient::Options opts;
    opts.alpn = {"http/1.1"};
    std::string err;
    auto c = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_TRUE(c->Write("GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(c->ReadUntilClosed(std::chrono::seconds(10)), HasSubstr("GET /count tls=1"));
    // The client's counts are read only after this, so whatever bytes the closing adds are
    // included in them.
    c->Shutdown();
    EXPECT_TRUE(kt::WaitClosed(c->fd(), std::chrono::seconds(10)));
    expect_moved(before, c->bytesWritten(), c->bytesRead());
  }
  {
    SCOPED_TRACE("gRPC (h2) over TLS");
    Totals before = totals();
    kt::TLSClient::Options opts;
    opts.alpn = {"h2"};
    std::string err;
    auto c = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
    ASSERT_NE(c, nullptr) << err;
    // Speaks just enough HTTP/2 by hand to make the gRPC server answer. A PING always carries 8
    // bytes, and its ACK returns the same 8, which gives the loop below a marker to look for.
    ASSERT_TRUE(c->Write(std::string(kt::kHTTP2Preface) + kt::EncodeFrame(kt::kFrameSettings, 0, 0, "") +
                         kt::EncodeFrame(kt::kFramePing, 0, 0, "12345678")));
    // The server's SETTINGS, its ACK of ours and the PING ACK.
    std::string got;
    // The marker may be split over several reads, so all parts are collected and searched
    // together. An empty part ends the test, since otherwise the loop would never finish.
    while (got.find("12345678") == std::string::npos) {
      std::string part = c->Read(std::chrono::seconds(10));
      ASSERT_FALSE(part.empty());
      got += part;
    }
    c->Shutdown();
    // Reads on to the end of the connection, because frames the server sends while closing are in
    // its count and must be in the client's too.
    c->ReadUntilClosed(std::chrono::seconds(10));
    expect_moved(before, c->bytesWritten(), c->bytesRead());
  }
  {
    SCOPED_TRACE("redirect of clear-text HTTP");
    Totals before = totals();
    int fd = kt::ConnectTCP("127.0.0.1", port_);
    const std::string req = "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // On a clear-text connection no TLS records are added, so the lengths of the request and of
    // the reply are the whole traffic.
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string reply = kt::ReadUntilClosed(fd, std::chrono::seconds(10));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 301"));
    close(fd);
    expect_moved(before, static_cast<std::int64_t>(req.size()), static_cast<std::int64_t>(reply.size()));
  }
}

TEST(ServeLoopPlainTest, ByteCountsOfHandedOverGRPCConnectionsMatchTheClient) {
  TestServerOptions o;
  o.config = PlainConfig();
  o.config.port = 0;  // the kernel's choice: a port picked first could be taken before the listener binds it
  // Twenty updates a second instead of one, so the periodic update runs even during this short
  // connection.
  o.statsInterval = std::chrono::milliseconds(50);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  ASSERT_TRUE(srv.WaitActiveConnections(0));
  // With port 0 the configuration does not tell where the server listens; the bound port is known
  // only after WaitListening has succeeded.
  const int port = srv.port();
  ASSERT_NE(port, 0);

  int fd = kt::ConnectTCP("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // Both descriptors refer to the same socket, so the kernel's counters stay readable through this
  // one after the channel has closed its own.
  int mine = dup(fd);  // the channel owns fd; this one reads the client's counts
  {
    auto ch = grpc::CreateInsecureChannelFromFd("counted", fd);
    // The payload alone is 100000 bytes, which gives the lower bound for the received total below;
    // framing and headers come on top.
    ASSERT_TRUE(Unary(ch.get(), std::string(100000, 'c'), nullptr).ok());
    ExpectBidiEcho(ch.get());
    // While it is open the counts are brought up to date periodically. The
    // client's counts are read after the server's: the channel may send a
    // frame of its own (a 17-byte PING) at any moment, and the server cannot
    // have received more than the client had sent by then.
    srv.loop().RefreshStats();
    auto s = srv.stats().GetSnapshot();
    kt::TCPCounts open_counts = kt::SocketCounts(mine);
    EXPECT_EQ(s.ActiveConnections, 1);
    EXPECT_GE(s.TotalBytesReceived, 100000);
    EXPECT_LE(s.TotalBytesReceived, open_counts.sent);
    // The peer address is held as long as the connection is open; its removal is the signal waited
    // for after the channel is gone.
    EXPECT_EQ(srv.peers().size(), 1u);
  }
  ASSERT_TRUE(kt::WaitClosed(mine, std::chrono::seconds(10)));
  // The end of the connection counts its last bytes and drops it from
  // ActiveConnections, then drops its peer address: once the address is
  // gone, the counts are final.
  ASSERT_TRUE(testutil::WaitUntil([&] { return srv.peers().size() == 0; })) << srv.peers().size();
  // Taken only after the peer address has gone. A snapshot made right after WaitClosed could miss
  // the last bytes.
  auto s = srv.stats().GetSnapshot();
  EXPECT_EQ(s.ActiveConnections, 0);
  // WaitClosed sees the end of the client's side, which the channel ends
  // first; the server's last frame may still be on its way to the client's
  // socket when the server has counted it (seen once under heavy load: 18
  // bytes short). And the server's farewell (a GOAWAY, 17 bytes) may be
  // queued in the very moment the client shuts its socket: the server counts
  // what it queued at a graceful close, the client never receives it (seen
  // under heavy load), or the frames gRPC writes at its close (18 bytes, seen
  // in 2 of 10 runs at load 5). Only such a closing tail, shorter than one
  // message of this test, may differ.
  constexpr std::int64_t kClosingTail = 64;
  // Declared outside the lambda because the last reading is still needed after the wait and after
  // `mine` is closed. The result of the wait is ignored: running out of time is allowed as long as
  // the difference stays within the tail.
  kt::TCPCounts c;
  (void)testutil::WaitUntil([&] {
    c = kt::SocketCounts(mine);
    return c.received >= s.TotalBytesSent;
  }, std::chrono::seconds(2));
  close(mine);
  // Exact in this direction; only what the server sent has a tolerance.
  EXPECT_EQ(s.TotalBytesReceived, c.sent);
  EXPECT_GE(s.TotalBytesSent, c.received);
  // With the check above this allows a surplus of 0 to 63 bytes: a lost 17-byte frame passes, a
  // missing message does not.
  EXPECT_LT(s.TotalBytesSent - c.received, kClosingTail)
      << "server counted " << s.TotalBytesSent << ", client received " << c.received;
}


TEST(ServeLoopReloadTest, ReloadListensOnTheNewPortAndKeepsOpenConnections) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig();
  o.logger = log.logger.get();
  // The port of the first cycle, needed again at the end to show that it has been given up.
  const int old_port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));

  // An open stream and an idle keep-alive HTTP connection on the old cycle.
  auto ch = PlainChannel(lib::Sprintf("127.0.0.1:%d", old_port));
  auto stub = kt::Echo::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->Bidi(&ctx);
  EchoMessage m, back;
  m.set_text("before");
  ASSERT_TRUE(stream->Write(m));
  // Waiting for the echo makes sure that the gRPC server has taken the connection over before the
  // reload begins; a stream that was merely started might not have got that far.
  ASSERT_TRUE(stream->Read(&back));
  int keep_alive = kt::ConnectTCP("127.0.0.1", old_port);
  const std::string req = "GET /ka HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(keep_alive, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  (void)testutil::WaitUntil([&] { return srv.http().served.load() != 0; });

  ListenerConfig next = srv.config();
  next.port = kt::FreePort();
  // The new configuration must be in place before the reload is scheduled, because the next cycle
  // reads it when it starts.
  srv.SetConfig(next);
  srv.loop().scheduleServerReload();
  const std::string want = lib::Sprintf("127.0.0.1:%d (tcp4)", static_cast<int>(next.port));
  // Asks for exactly one listener with the new address, so the old one must be gone as well as the
  // new one open.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto l = srv.stats().GetSnapshot().ActiveListeners;
    return l.size() == 1 && l[0] == want;
  })) << "the listener never moved to " << want;

  auto fresh = PlainChannel(lib::Sprintf("127.0.0.1:%d", static_cast<int>(next.port)));
  EXPECT_TRUE(Unary(fresh.get(), "after", nullptr).ok());
  m.set_text("still open");
  // Uses the stream opened before the reload, whose connection was made through a listener that no
  // longer exists.
  ASSERT_TRUE(stream->Write(m));
  ASSERT_TRUE(stream->Read(&back));
  EXPECT_EQ(back.text(), "still open");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  // The idle keep-alive connection of the old cycle is closed; the old port no longer accepts.
  EXPECT_THAT(kt::ReadUntilClosed(keep_alive, std::chrono::seconds(10)), HasSubstr("GET /ka tls=0"));
  close(keep_alive);
  EXPECT_EQ(kt::ConnectTCP("127.0.0.1", old_port), -1);
  (void)testutil::WaitUntil([&] { return log.text().find("Server successfully restarted") != std::string::npos; });
  EXPECT_THAT(log.text(), AllOf(HasSubstr("Scheduled server restart due to configuration change"),
                                HasSubstr("Server successfully restarted")));
}

TEST(ServeLoopReloadTest, ReloadOutsideACycleOnlyWarns) {
  auto log = testutil::CapturedLogger::New();
  ServeLoopOptions o;
  NetworkStats stats;
  GRPCPeerAddresses peers;
  // A default ListenerConfig has no addresses, so a cycle has nothing to listen on and never gets
  // as far as an HTTP server.
  o.config = [] { return ListenerConfig{}; };
  o.stats = &stats;
  o.peers = &peers;
  o.logger = log.logger.get();
  ServeLoop loop(std::move(o));
  // Run has not started yet, and this state has its own message. The second call, made while Run
  // is waiting to retry, is answered with "HTTP server not set".
  loop.scheduleServerReload();
  EXPECT_THAT(log.text(), HasSubstr("scheduleServerReload: server not available or terminating"));

  // No address: the loop retries every 3 s until exit, and a reload meanwhile finds no server.
  auto [exit, cancel] = lib::WithCancel(lib::Background());
  // The init-capture gives the thread its own copy of `exit`. A structured binding could not be
  // captured by its plain name before C++20.
  std::thread run([&, exit = exit] { loop.Run(exit); });
  (void)testutil::WaitUntil([&] { return log.text().find("No listening addresses configured") != std::string::npos; });
  loop.scheduleServerReload();
  // Must come before join: Run goes on retrying until `exit` is done, so the join would otherwise
  // never return.
  cancel();
  run.join();
  EXPECT_THAT(log.text(), AllOf(HasSubstr("No listening addresses configured"),
                                HasSubstr("scheduleServerReload: HTTP server not set")));
}

TEST(ServeLoopShutdownTest, WaitsForInFlightRequestsButNotForStreams) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig();
  o.logger = log.logger.get();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));

  auto ch = PlainChannel(lib::Sprintf("127.0.0.1:%d", port));
  auto stub = kt::Echo::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->Bidi(&ctx);
  EchoMessage m, back;
  m.set_text("open");
  ASSERT_TRUE(stream->Write(m));
  // The echoed message shows that the stream is established before the shutdown starts.
  ASSERT_TRUE(stream->Read(&back));

  std::string held;
  // The handler does not answer /hold until Release is called, so curl needs its own thread.
  // `held` is written there and read only after the join.
  std::thread client([&] { held = Curl({lib::Sprintf("http://127.0.0.1:%d/hold", port)}); });
  // Makes sure that the request is in flight. If the shutdown began earlier, there would be
  // nothing for it to wait for.
  ASSERT_TRUE(srv.http().WaitHeld(std::chrono::seconds(10)));
  std::atomic<bool> stopped{false};
  // Has to precede the shutdown: the loop leaves only if a cycle ends while `exit` is done, and
  // otherwise listens again.
  srv.CloseExit();
  // shutdownHTTPServer blocks until the held request is finished, so it runs on a thread of its
  // own and `stopped` tells when it has returned.
  std::thread stopper([&] {
    srv.loop().shutdownHTTPServer();
    stopped = true;
  });
  // New connections are refused at once while the request is still held.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    // A probe that succeeds is closed at once, so the attempts leave no connections behind;
    // ConnectTCP gives a negative value when it is refused.
    int fd = kt::ConnectTCP("127.0.0.1", port);
    if (fd >= 0) close(fd);
    return fd < 0;
  })) << "new connections are still accepted";
  // The listeners are closed by now but the request is still held, so the shutdown must still be
  // waiting. This needs the steps since CloseExit to take less than the 5-second time-out of
  // PlainConfig.
  EXPECT_FALSE(stopped.load());
  // Order matters from here on: the release lets the handler answer, the answer ends curl, and the
  // finished request ends the shutdown.
  srv.http().Release();
  client.join();
  stopper.join();
  EXPECT_THAT(held, StartsWith("GET /hold tls=0"));
  EXPECT_THAT(log.text(), AllOf(HasSubstr("Stopping HTTP server..."), HasSubstr("HTTP server successfully stopped")));
  // The gRPC stream was not waited for and still works.
  m.set_text("after stop");
  ASSERT_TRUE(stream->Write(m));
  ASSERT_TRUE(stream->Read(&back));
  EXPECT_EQ(back.text(), "after stop");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(ServeLoopShutdownTest, GivesUpAfterTheShutdownTimeout) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig();
  // Far shorter than the time the request is held, so the shutdown must run into its limit.
  o.config.shutdownTimeout = std::chrono::milliseconds(300);
  o.logger = log.logger.get();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(1));
  std::thread client([&] { Curl({lib::Sprintf("http://127.0.0.1:%d/hold", port)}); });
  ASSERT_TRUE(srv.http().WaitHeld(std::chrono::seconds(10)));
  srv.CloseExit();
  // Called directly and not on a thread, because it must return although the request has not been
  // released.
  srv.loop().shutdownHTTPServer();
  EXPECT_THAT(log.text(), HasSubstr("Error stopping HTTP server: context deadline exceeded"));
  // Released only after the time-out has been seen. Without it the handler would stay blocked in
  // the server. What curl receives this late is left open, so its output is not examined.
  srv.http().Release();
  client.join();
}


// A configuration as the first start writes it.
tConfig DefaultConfig(const testutil::TempDir& dir) {
  // Loads from an empty directory, so the defaults are what ends up in the configuration. Host
  // name and UUID come from fixed functions, which makes the result the same on every machine. The
  // caller's TempDir must outlive the configuration.
  tConfig cfg;
  auto env = std::make_shared<ConfigEnvironment>();
  env->data_dir = dir.path();
  env->initial_password_hash = "$2b$10$initialhashinitialhashinitialhashinitialhashinitial";
  env->host_name = [] { return std::string("counter-7"); };
  env->new_uuid = []() -> lib::Result<std::string> { return std::string("00000000-0000-4000-8000-000000000001"); };
  // Load uses the environment, so it has to be set first.
  cfg.env = env;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(cfg.Load().ok());
  return cfg;
}

TEST(ServeLoopDefaultsTest, DefaultConfigurationListensOnPort51201OfBothFamilies) {
  testutil::TempDir dir;
  tConfig cfg = DefaultConfig(dir);
  ListenerConfig lc = ReadListenerConfig(cfg);
  EXPECT_THAT(lc.addresses, ElementsAre("0.0.0.0", "::0"));
  EXPECT_EQ(lc.port, 51201);
  EXPECT_TRUE(lc.certificates.empty());
  EXPECT_EQ(lc.idleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(lc.shutdownTimeout, std::chrono::seconds(10));
  EXPECT_EQ(lc.headerTimeout, std::chrono::seconds(10));
  EXPECT_EQ(lc.firstByteTimeout, std::chrono::seconds(5));
  GRPCServerSettings gs = ReadGRPCServerSettings(cfg);
  EXPECT_EQ(gs.keepaliveMinTime, std::chrono::seconds(5));
  EXPECT_EQ(gs.keepalivePingInterval, std::chrono::seconds(20));
  EXPECT_EQ(gs.keepalivePingTimeout, std::chrono::seconds(60));
  EXPECT_EQ(gs.maxMessageBytes, 20 << 20);

  // The default port is fixed and may belong to another program. If something answers there, the
  // serving half is skipped; the checks of the default values above have already run by then.
  int probe = kt::ConnectTCP("127.0.0.1", 51201);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "port 51201 is in use on this machine";
  }
  TestServerOptions o;
  // From here on the same defaults that were checked above, listener and gRPC settings alike, are
  // put to use in a real server.
  o.config = lc;
  o.grpc = gs;
  TestServer srv(std::move(o));
  ASSERT_TRUE(srv.WaitListening(2));
  EXPECT_THAT(srv.stats().GetSnapshot().ActiveListeners, ElementsAre("0.0.0.0:51201 (tcp4)", "[::]:51201 (tcp6)"));
  EXPECT_THAT(Curl({"http://127.0.0.1:51201/status"}), StartsWith("GET /status tls=0"));
  auto ch = PlainChannel("127.0.0.1:51201");
  EXPECT_TRUE(Unary(ch.get(), "default", nullptr).ok());
  ExpectBidiEcho(ch.get());
  EXPECT_EQ(CallGetQR(ch.get()).error_message(), "method GetQR not implemented");
}


TEST(ServeLoopPlainTest, AnAddressThatCannotBeListenedOnLeavesTheOthersServing) {
  auto log = testutil::CapturedLogger::New();
  TestServerOptions o;
  o.config = PlainConfig({"203.0.113.7", "127.0.0.1"});  // the first is no address of this machine
  o.logger = log.logger.get();
  const int port = static_cast<int>(o.config.port);
  TestServer srv(std::move(o));
  // One of the two addresses is enough; waiting for two would never succeed here.
  ASSERT_TRUE(srv.WaitListening(1));
  // The port appears twice because the message names the address once itself and once inside the
  // wrapped bind error. The system's own reason after "bind: " is left out of the match.
  EXPECT_THAT(log.text(), HasSubstr(lib::Sprintf(
                              "Failed to listen on address 203.0.113.7:%d (tcp4): listen tcp4 203.0.113.7:%d: bind: ",
                              port, port)));
  EXPECT_THAT(Curl({lib::Sprintf("http://127.0.0.1:%d/", port)}), StartsWith("GET / tls=0"));

  // None at all: the loop says so and retries.
  ListenerConfig none = srv.config();
  none.addresses = {"203.0.113.7"};
  // Set before the reload is scheduled, so that the new cycle finds only the unusable address.
  srv.SetConfig(none);
  srv.loop().scheduleServerReload();
  (void)testutil::WaitUntil([&] { return log.text().find("Failed to create any listener") != std::string::npos; });
  EXPECT_THAT(log.text(), HasSubstr("Failed to create any listener"));
}

TEST(ServeLoopPlainTest, WithoutRouterAndGRPCServerRequestsAreRefused) {
  NetworkStats stats;
  GRPCPeerAddresses peers;
  ListenerConfig cfg = PlainConfig();
  ServeLoopOptions o;
  // Returns a copy of its own configuration each time, so the serve loop may call it from several
  // threads without a lock.
  o.config = [cfg] { return cfg; };
  o.stats = &stats;
  o.peers = &peers;
  ServeLoop loop(std::move(o));
  auto [exit, cancel] = lib::WithCancel(lib::Background());
  std::thread run([&, exit = exit] { loop.Run(exit); });
  (void)testutil::WaitUntil([&] { return !stats.GetSnapshot().ActiveListeners.empty(); });
  const int port = static_cast<int>(cfg.port);
  std::string reply = Curl({"-i", lib::Sprintf("http://127.0.0.1:%d/", port)});
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 503 Service Unavailable"));
  // Matching from the blank line onwards shows that the body is exactly this text and begins right
  // after the header.
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nHTTP router is not available\n"));
  // No gRPC server to hand HTTP/2 to: the connection is closed.
  auto ch = PlainChannel(lib::Sprintf("127.0.0.1:%d", port));
  // UNAVAILABLE rather than DEADLINE_EXCEEDED shows that the server closed the connection and did
  // not just leave the client waiting for 3 seconds.
  EXPECT_EQ(Unary(ch.get(), "x", nullptr, std::chrono::seconds(3)).error_code(), grpc::StatusCode::UNAVAILABLE);
  // First `exit`, then the shutdown, then the join: the shutdown ends the current cycle, and Run
  // returns instead of starting another only because `exit` is already done.
  cancel();
  loop.shutdownHTTPServer();
  run.join();
  // Read after Run has returned; the refused connections must have been taken off the count as
  // well.
  EXPECT_EQ(stats.GetSnapshot().ActiveConnections, 0);
}

}  // namespace
}  // namespace kestova::server
