// The request function and HTTP client of the eDoklady package against the
// fake API and real `openssl s_server` peers: TLS 1.3 only, session
// resumption per client certificate, headers, time-outs and cancellation.
#include "server/identity/edoklady/client.h"

#include <thread>

#include "lib/context.h"
#include "lib/text.h"
#include "server/identity/edoklady/testing/fixture.h"
#include "testutil/openssl_server.h"
#include "testutil/wait.h"

namespace kestova::server::edoklady {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class ClientTest : public testing::EDokladyTest {};

// The values of header `name` in a recorded request, in order.
std::vector<std::string> HeaderValues(const testutil::RecordedRequest& r, std::string_view name) {
  // Keeps repeated headers in the order received, so a test can tell one value from two. An absent
  // header gives an empty list.
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// The peer uses the fixture's server certificate and the client is given the fixture's CA as root,
// which leaves the protocol version as the point of failure. The "API call failed" line shows that
// the call got past building the client and failed while sending.
TEST_F(ClientTest, ATLS12OnlyPeerFailsTheCallAtTheHandshake) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("srv.pem"), server_.certPEM);
  testutil::WriteFile(dir.Path("srv.key"), server_.keyPEM);
  testutil::OpenSSLServer peer(dir.path(), {"-tls1_2", "-cert", dir.Path("srv.pem"), "-key", dir.Path("srv.key")});
  // Without this check a peer that never started would fail the call too, but for the wrong
  // reason.
  ASSERT_TRUE(peer.ready());
  SetSettings({.Endpoint = peer.URL(""), .RootsPEM = ca_.certPEM});
  auto res = apiCall(ctx_, "/integration/virtualServiceCounters", "size=100", "GET", std::nullopt, signer());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("SSL"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "API call failed")) << LogText();
}

// Two calls use the fixture's identity and two a newly issued one with the same common name. The
// session key is a hash of the certificate, so the third call finds no session and the fourth
// resumes the one made by the third.
TEST_F(ClientTest, TheNextCallResumesAndARenewedLeafMakesAFullHandshake) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ListVirtualServices(ctx_, signer()).ok());
  const testing::Issued renewed = testing::Issue("counter-client", testing::Role::kClient, &ca_);
  const auto renewedSigner = testing::SignerOf(renewed, ca_);
  ASSERT_TRUE(ListVirtualServices(ctx_, renewedSigner.signer).ok());
  ASSERT_TRUE(ListVirtualServices(ctx_, renewedSigner.signer).ok());
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[1].Resumed);
  EXPECT_FALSE(reqs[2].Resumed);  // the renewed certificate: a full handshake
  EXPECT_TRUE(reqs[3].Resumed);
  // The name is the same in all four requests, so the full handshake of the third comes from the
  // new certificate and not from a new name.
  for (const auto& r : reqs) EXPECT_EQ(r.PeerCommonName, "counter-client");
  // The signer is asked once per call, before connecting.
  EXPECT_EQ(signer_.calls->load(), 2);
  EXPECT_EQ(renewedSigner.calls->load(), 2);
}

// Goes through the public operations rather than apiCall, to cover each pairing of method and body
// that they produce.
TEST_F(ClientTest, HeadersOfEveryCall) {
  auto made = CreateVirtualService(ctx_, "KST-PC042", signer());  // POST with a body
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(made->RenewQRCode(ctx_, signer()).ok());           // POST without one
  ASSERT_TRUE(made->Get(ctx_, signer()).ok());                   // GET
  ASSERT_TRUE(made->Rename(ctx_, "KST-PC043", signer()).ok());   // PUT with a body
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Null means the header must be absent altogether, not present and empty. The second entry is
  // the POST without a body.
  const char* want_type[] = {"application/json", nullptr, nullptr, "application/json"};
  const char* want_method[] = {"POST", "POST", "GET", "PUT"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].Method + " " + reqs[i].Target);
    EXPECT_EQ(reqs[i].Method, want_method[i]);
    EXPECT_THAT(HeaderValues(reqs[i], "Accept-Language"), ElementsAre("en-US", "en"));
    EXPECT_THAT(HeaderValues(reqs[i], "Connection"), ElementsAre("close"));
    EXPECT_THAT(HeaderValues(reqs[i], "Accept"), ElementsAre("application/json"));
    EXPECT_THAT(HeaderValues(reqs[i], "User-Agent"), ElementsAre("Kestova-eDoklady (Quorvant s.r.o.)"));
    if (want_type[i] == nullptr) {
      EXPECT_THAT(HeaderValues(reqs[i], "Content-Type"), IsEmpty());
    } else {
      EXPECT_THAT(HeaderValues(reqs[i], "Content-Type"), ElementsAre(want_type[i]));
    }
  }
  EXPECT_EQ(reqs[0].Target, "/integration/virtualServiceCounters?size=100");
  EXPECT_EQ(reqs[0].Body, "{\"name\":\"KST-PC042\"}");
  EXPECT_EQ(reqs[1].Body, "");
  EXPECT_EQ(reqs[3].Body, "{\"name\":\"KST-PC043\"}");
}

// The first half lets a short time-out expire. The second sets ten minutes, so that only the
// cancellation can plausibly end the call.
TEST_F(ClientTest, ASilentPeerTimesOutAndACancelledContextEndsTheCallAtOnce) {
  SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM, .Timeout = 400ms});
  api_.Silence();
  auto timed = apiCall(ctx_, "/integration/virtualServiceCounters", "size=100", "GET", std::nullopt, signer());
  ASSERT_FALSE(timed.ok());
  EXPECT_THAT(timed.error().message(), HasSubstr("timed out after 400ms"));

  SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM, .Timeout = 10min});
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  std::optional<lib::Result<APIResponse>> got;
  // The thread holds its own copy of the context, while the result is written through a reference
  // and read only after join().
  std::thread call([&, ctx = ctx] { got.emplace(apiCall(ctx, "/x", "", "GET", std::nullopt, signer())); });
  // The timed-out request is the first on record, so a count of two means this one has reached the
  // server. Cancelling earlier could end the call before it was sent.
  ASSERT_TRUE(testutil::WaitUntil([&] { return api_.Requests().size() == 2; }));
  cancel();
  call.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(lib::Is(got->error(), lib::ErrCanceled())) << got->error().message();
  api_.ReleaseStalls();
}

TEST_F(ClientTest, NoEndpointOrNoCertificateFailsBeforeConnecting) {
  // Default settings have an empty endpoint, which gets its own message, distinct from that of a
  // malformed one.
  SetSettings({});
  auto none = apiCall(ctx_, "/integration/virtualServiceCounters", "", "GET", std::nullopt, signer());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "eDoklady endpoint is not configured");
  // In turn: the wrong scheme, a scheme without a host, a path after the host, and no scheme at
  // all.
  for (const char* bad : {"http://127.0.0.1:1", "https://", "https://host/path", "host"}) {
    SetSettings({.Endpoint = bad});
    auto res = apiCall(ctx_, "/x", "", "GET", std::nullopt, signer());
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_THAT(res.error().message(), HasSubstr("invalid eDoklady endpoint")) << bad;
  }
  // A valid endpoint is put back so that the next failure can come only from the signer.
  SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM});
  TLSCertificateSigner failing = [](const CertificateRequestInfo&) -> lib::Result<std::shared_ptr<TLSClientIdentity>> {
    return lib::Error("certificate \"x\" has no material");
  };
  auto refused = apiCall(ctx_, "/x", "", "GET", std::nullopt, failing);
  ASSERT_FALSE(refused.ok());
  // Matched as a part because clientIdentity puts "client certificate: " before the signer's own
  // message.
  EXPECT_THAT(refused.error().message(), HasSubstr("has no material"));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "Failed to create HTTP client"));
  EXPECT_TRUE(api_.Requests().empty());
}

// The stranger has the usual common name but was issued by another CA, so a name check alone would
// let it in. The client accepts this identity, as clientIdentity looks only for a chain and a key;
// the refusal is the server's. Under TLS 1.3 the client may learn of it only after its own side of
// the handshake is done, so the test checks for failure and not for a message.
TEST_F(ClientTest, AServerThatRefusesTheCertificateFailsTheCall) {
  const testing::Issued other = testing::Issue("Another CA", testing::Role::kCA, nullptr);
  const auto stranger = testing::SignerOf(testing::Issue("counter-client", testing::Role::kClient, &other), other);
  auto res = apiCall(ctx_, "/integration/virtualServiceCounters", "", "GET", std::nullopt, stranger.signer);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace
}  // namespace kestova::server::edoklady
