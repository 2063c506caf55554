/*
 * Runs Client against a fake server on loopback and checks both ends of an exchange: the result
 * the caller gets and the requests the fake recorded. A test registers answers by path, makes its
 * calls and then reads the records, which stand in call order when the calls follow each other.
 * The fixture gives a test its own fake and temporary directory, so request counts start at zero.
 * Time-outs and cancellation are provoked with answers that stall and with a listener that does
 * not accept. The status-text tests at the end need no server.
 */
#include "httpclient/httpclient.h"
#include "httpclient/status_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class HTTPClientTest : public ::testing::Test {
 protected:
  // no_proxy may stay as it is: it can only take hosts away from a proxy, not add one.
  void SetUp() override {
    // Loopback requests must not meet a proxy of the machine's environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      // This changes the whole process and is not undone afterwards. A test that wants a proxy
      // sets the variable itself and removes it again.
      unsetenv(v);
    }
  }
  // GoogleTest builds a new fixture object for each test, so Requests() holds only what the
  // running test sent.
  testutil::HTTPFake fake_;
  testutil::TempDir dir_;
};

TEST_F(HTTPClientTest, GetsTheBodyAndSendsTheRequestAsGiven) {
  fake_.Answer("/file", {.Status = 200, .Header = {{"Content-Disposition", "attachment; filename=OP.zip"}},
                         .Body = "hello"});
  Client c;
  // The answer is registered as "/file" and still matches this address with a query, while the
  // recorded Target keeps the query.
  auto res = c.Do(lib::Background(), {.URL = fake_.URL("/file?typ_dokladu=0"), .Header = {{"X-Probe", "1"}}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello");
  // Asked for in lower case on purpose: Get has to find the header whatever its case.
  EXPECT_EQ(res->Get("content-disposition"), "attachment; filename=OP.zip");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/file?typ_dokladu=0");
  EXPECT_THAT(reqs[0].Header, ::testing::Contains(std::pair<std::string, std::string>("X-Probe", "1")));
}

// Nothing is registered for this path, so the fake answers 404. ok() speaks only of the transfer:
// an HTTP error status still comes as a successful result.
TEST_F(HTTPClientTest, StatusIsTheCallersToJudge) {
  Client c;
  auto res = c.Do(lib::Background(), {.URL = fake_.URL("/missing")});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Status, 404);
}

TEST_F(HTTPClientTest, DownloadStreamsIntoTheFile) {
  // Sent chunked, the body declares no length, so BodyBytes can only come from counting what
  // arrives.
  std::string body(100000, 'z');
  fake_.Answer("/big", {.Body = body, .Chunked = true});
  Client c;
  const std::string path = dir_.Path("out.bin");
  auto res = c.Download(lib::Background(), {.URL = fake_.URL("/big")}, path);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->BodyBytes, body.size());
  EXPECT_TRUE(res->Body.empty());
  EXPECT_EQ(testutil::ReadFile(path), body);
  EXPECT_EQ(testutil::FileMode(path), 0644);
}

TEST_F(HTTPClientTest, BodyAboveTheCapFailsAndLeavesNoFile) {
  struct Case {
    const char* name;
    bool chunked;
    // Part of the expected message. With a declared length the size is known from the header (1001
    // against a cap of 1000); for a chunked body the count depends on how the pieces arrive, so
    // that case names no number.
    std::string want;
  };
  for (const Case& tc : {Case{"declared", false, "response too large: 1001 bytes"},
                         Case{"chunked", true, "response too large: "}}) {
    SCOPED_TRACE(tc.name);
    fake_.Answer("/f", {.Body = std::string(1001, 'a'), .Chunked = tc.chunked});
    Client c({.MaxBodyBytes = 1000});
    const std::string path = dir_.Path("f.bin");
    auto res = c.Download(lib::Background(), {.URL = fake_.URL("/f")}, path);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(lib::Is(res.error(), ErrResponseTooLarge()));
    EXPECT_THAT(res.error().message(), HasSubstr(tc.want));
    // A chunked body is found too long only while it is arriving, when a part may already be on
    // disk, so the failure has to take the file away too.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The in-memory path keeps the same cap.
    EXPECT_FALSE(c.Do(lib::Background(), {.URL = fake_.URL("/f")}).ok());
  }
}

TEST_F(HTTPClientTest, OverTheCapTheStatusWhenAskedFor) {
  struct Case {
    const char* name;
    bool chunked;
  };
  // The two cases reach the cap by different ways: 5000 declared bytes can be refused from the
  // header, while the chunked ones must be counted until they pass 1000.
  for (const Case& tc : {Case{"declared", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(tc.name);
    fake_.Answer("/big", {.Status = 202, .Header = {{"X-Kind", "big"}}, .Body = std::string(5000, 'a'),
                          .Chunked = tc.chunked});
    // Exactly as long as the cap. The limit is inclusive, so this answer arrives whole and without
    // the flag.
    fake_.Answer("/fits", {.Status = 201, .Body = std::string(1000, 'b')});
    Client c({.MaxBodyBytes = 1000});
    auto big = c.Do(lib::Background(), {.URL = fake_.URL("/big"), .StatusWhenTooLarge = true});
    ASSERT_TRUE(big.ok()) << big.error().message();
    EXPECT_EQ(big->Status, 202);
    EXPECT_TRUE(big->BodyTooLarge);
    EXPECT_EQ(big->Get("X-Kind"), "big");
    // Pieces that came in before the count passed the cap are dropped too; the caller does not get
    // a truncated body.
    EXPECT_TRUE(big->Body.empty());
    auto fits = c.Do(lib::Background(), {.URL = fake_.URL("/fits"), .StatusWhenTooLarge = true});
    ASSERT_TRUE(fits.ok()) << fits.error().message();
    EXPECT_EQ(fits->Status, 201);
    EXPECT_FALSE(fits->BodyTooLarge);
    EXPECT_EQ(fits->Body.size(), 1000u);
  }
}

TEST_F(HTTPClientTest, RedirectsFollowedUnlessSwitchedOff) {
  fake_.Answer("/from", {.Status = 301, .Header = {{"Location", "/to"}}, .Body = "moved"});
  fake_.Answer("/to", {.Status = 200, .Body = "here"});
  auto followed = Client().Do(lib::Background(), {.Method = "GET", .URL = fake_.URL("/from")});
  ASSERT_TRUE(followed.ok()) << followed.error().message();
  EXPECT_EQ(followed->Status, 200);
  // The 301 had a body of its own ("moved"), which must not end up in front of the final one.
  EXPECT_EQ(followed->Body, "here");
  // A POST is used because libcurl, when it follows a 301, would by default repeat it as a GET;
  // the record below shows that a single POST went out.
  auto kept = Client({.FollowRedirects = false}).Do(lib::Background(), {.Method = "POST", .URL = fake_.URL("/from"), .Body = "x"});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->Status, 301);
  EXPECT_EQ(kept->Get("Location"), "/to");
  EXPECT_EQ(kept->Body, "moved");
  const auto reqs = fake_.Requests();
  // Two requests from the followed call (/from, then /to) and one from the call that kept its
  // redirect, so the last has index 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Method, "POST");
  EXPECT_EQ(reqs[2].Target, "/from");
}

TEST_F(HTTPClientTest, AGetCarriesItsBody) {
  // In libcurl, setting a body switches the request to POST unless the method is named separately,
  // hence the check of the method on the server's side.
  auto res = Client().Do(lib::Background(), {.Method = "GET", .URL = fake_.URL("/q"), .Body = "{\"a\":1}"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Body, "{\"a\":1}");
}

// A loopback port whose connections the kernel takes and nobody serves:
// a TLS handshake there never ends.
class SilentListener {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from the function, which GoogleTest
  // does not allow in a constructor.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a backlog the kernel completes TCP connections by itself, although accept is not
    // called.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Overwrites the same structure with the bound address, which now holds the port the kernel
    // chose, in network byte order.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HTTPClientTest, ATimeoutNamesTheTimeoutThatApplied) {
  // The connection never comes up: the connect time-out ends it.
  SilentListener silent;
  // The two limits lie far apart, so the message shows which one fired: 200ms must be named, and
  // the 60s limit, which would print as "1m0s", must not.
  Client connecting({.Timeout = 60s, .ConnectTimeout = 200ms});
  // It has to be https: TCP connects at once here, so only the TLS handshake keeps the connect
  // phase open.
  auto res = connecting.Do(lib::Background(), {.URL = lib::Sprintf("https://127.0.0.1:%d/dir", silent.port())});
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("connecting to https://127.0.0.1:"));
  EXPECT_THAT(res.error().message(), HasSubstr("timed out after 200ms"));
  EXPECT_THAT(res.error().message(), ::testing::Not(HasSubstr("1m0s")));

  // Connected, the answer stalls: the request's time-out ends it.
  fake_.Answer("/stall", {.Stall = true});
  // Here the connect limit is the shorter one, but connecting to loopback is over before it
  // matters. A message naming 200ms would mean that it was applied to the wait for the answer.
  Client answering({.Timeout = 300ms, .ConnectTimeout = 200ms});
  res = answering.Do(lib::Background(), {.URL = fake_.URL("/stall")});
  // Released before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  fake_.ReleaseStalls();
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("request to "));
  EXPECT_THAT(res.error().message(), HasSubstr("timed out after 300ms"));
}

TEST_F(HTTPClientTest, StalledAnswerEndsAtTheTimeoutOrTheContext) {
  fake_.Answer("/stall", {.Stall = true});
  {
    Client c({.Timeout = 200ms});
    auto res = c.Do(lib::Background(), {.URL = fake_.URL("/stall")});
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().message(), HasSubstr("timed out after"));
  }
  {
    // Long enough that only the cancellation can end the call in reasonable time.
    Client c({.Timeout = 60s});
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    // Waits until the fake has seen two requests, the first being that of the block above. The
    // cancellation therefore hits a transfer under way and not a context that was already
    // cancelled at the start.
    std::thread canceller([&, cancel = cancel] {
      while (fake_.Requests().size() < 2) std::this_thread::sleep_for(5ms);
      cancel();
    });
    auto res = c.Do(ctx, {.URL = fake_.URL("/stall")});
    // Joined before any ASSERT: an early return would destroy a thread that is still joinable,
    // which terminates the program.
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(lib::Is(res.error(), lib::ErrCanceled())) << res.error().message();
  }
  fake_.ReleaseStalls();
}

TEST_F(HTTPClientTest, OnlyHTTPAndHTTPS) {
  Client c;
  // libcurl can read file addresses itself, so the refusal has to come from the client's limit on
  // schemes.
  auto res = c.Do(lib::Background(), {.URL = "file:///etc/passwd"});
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("file:///etc/passwd"));
}

TEST_F(HTTPClientTest, EnvironmentProxyOrNone) {
  // A plain http request through a proxy carries the full address as its target, so the answer is
  // registered under the whole URL and not under a path.
  fake_.Answer("http://list.invalid/x", {.Body = "via proxy"});
  // The fake plays the proxy. The names under .invalid are reserved and do not resolve, so a
  // request that goes direct can only fail.
  setenv("http_proxy", fake_.URL("").c_str(), 1);
  auto via = Client({.Proxy = ProxyMode::kEnvironment}).Do(lib::Background(), {.URL = "http://list.invalid/x"});
  auto direct = Client({.Proxy = ProxyMode::kNone}).Do(lib::Background(), {.URL = "http://list.invalid/x"});
  // Removed before the assertions, so a failing ASSERT cannot leave the proxy set for later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->Body, "via proxy");
  EXPECT_FALSE(direct.ok());
  // One request only: the direct call must not have reached the fake.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].Target, "http://list.invalid/x");
}

TEST_F(HTTPClientTest, ConnectionSettingsAndASharedPoolAcrossThreads) {
  fake_.Answer("/page", {.Body = "page"});
  // Each call below makes its own Client from a copy of the options. The copies share this one
  // pool through the pointer, which is how connections can outlive a Client.
  auto pool = std::make_shared<ConnectionPool>(ConnectionPool::Options{.MaxIdle = 4, .IdleTimeout = 5s});
  ClientOptions o;
  o.Timeout = 10s;
  o.ConnectTimeout = 5s;
  o.MinTLS = TLSVersion::k1_2;
  o.MaxTLS = TLSVersion::k1_3;
  o.Version = HTTPVersion::kTryHTTP2;
  o.KeepAliveInterval = 30s;
  o.ExpectContinueTimeout = 1s;
  o.Pool = pool;
  std::vector<std::thread> threads;
  // Four threads count into this, so it is atomic. With 5 calls each, 4 * 5 = 20 successes are
  // expected.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto res = Client(o).Do(lib::Background(), {.URL = fake_.URL("/page"), .Header = {{"User-Agent", "Probe/1"}}});
        if (res.ok() && res->Status == 200 && res->Body == "page") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 20u);
  // A header of the request replaces the client's own of that name.
  int agents = 0;
  for (const auto& [k, v] : reqs[0].Header) {
    if (lib::EqualFoldAscii(k, "User-Agent")) {
      ++agents;
      EXPECT_EQ(v, "Probe/1");
    }
  }
  EXPECT_EQ(agents, 1);
}

TEST_F(HTTPClientTest, AStreamedBodyGoesChunkedAndFollowsNoRedirect) {
  fake_.Answer("/up", {.Status = 307, .Header = {{"Location", "/elsewhere"}}, .Body = "moved"});
  fake_.Answer("/elsewhere", {.Status = 200, .Body = "ok"});
  const std::string body(200000, 'z');
  // The read position lives outside the reader, so the body can be read once only. That is why a
  // 307, which asks for the same body again, has to be handed back.
  std::size_t off = 0;
  Request req{.Method = "POST", .URL = fake_.URL("/up")};
  // Hands out the next piece until nothing is left; then min(cap, 0) gives 0, which ends the body.
  // With a cap of 65536, for example, the calls return 65536 three times, then 3392, then 0.
  req.Stream = [&](char* buf, std::size_t cap) -> lib::Result<std::size_t> {
    const std::size_t n = std::min(cap, body.size() - off);
    std::copy_n(body.data() + off, n, buf);
    off += n;
    return n;
  };
  auto res = Client().Do(lib::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Status, 307);
  EXPECT_EQ(res->Reason, "Temporary Redirect");
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, body);
  bool chunked = false;
  for (const auto& [k, v] : reqs[0].Header) chunked = chunked || (lib::EqualFoldAscii(k, "Transfer-Encoding") && v == "chunked");
  EXPECT_TRUE(chunked);

  // The message names the address without its query, which may hold a key.
  Request failing{.Method = "POST", .URL = fake_.URL("/elsewhere?key=secret")};
  failing.Stream = [](char*, std::size_t) -> lib::Result<std::size_t> { return lib::Error("source broke"); };
  auto broken = Client().Do(lib::Background(), failing);
  ASSERT_FALSE(broken.ok());
  // The colon straight after the path shows that the query was cut off, and the reader's own error
  // text is kept at the end.
  EXPECT_THAT(broken.error().message(), HasSubstr("/elsewhere: reading the body: source broke"));
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("secret")));
}

// A gzip stream of "hello hello hello hello".
const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\x01\xe3\x51"
                           "\x3d\x8d\x17\x00\x00\x00",
                           28);

// Ignores the case of the name. A header that is present with an empty value counts as found.
bool HasHeader(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) return true;
  }
  return false;
}

TEST_F(HTTPClientTest, StreamGivesTheHeadFirstThenBlocksOfAtMost64KiB) {
  std::string body(300000, 'x');
  // The alphabet repeats every 26 bytes, and 65536 is not a multiple of 26 (16 remain), so a full
  // block lost or doubled would shift the pattern and fail the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  fake_.Answer("/big", {.Body = body});
  std::vector<std::string> events;
  std::string got;
  std::size_t largest = 0;
  BodySink sink{.Begin = [&](const Response& head) -> lib::Status {
                  events.push_back(lib::Sprintf("begin %d %s", head.Status, head.Get("Content-Length")));
                  return {};
                },
                .Block = [&](std::string_view block) -> lib::Status {
                  // Consecutive blocks are folded into one entry, because their number depends on
                  // the network. back() needs an earlier entry, which Begin has to supply by
                  // running first.
                  if (events.back() != "block") events.push_back("block");
                  largest = std::max(largest, block.size());
                  got.append(block);
                  return {};
                }};
  auto res = Client().Stream(lib::Background(), {.URL = fake_.URL("/big")}, sink);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // A second Begin, or one between blocks, would add an entry here.
  EXPECT_EQ(events, (std::vector<std::string>{"begin 200 300000", "block"}));
  EXPECT_EQ(got, body);
  EXPECT_TRUE(res->Body.empty());
  EXPECT_LE(largest, kStreamBlockBytes);

  // A Begin that refuses the answer ends it with its error, before any block.
  fake_.Answer("/fail", {.Status = 500, .Body = "server broke"});
  int blocks = 0;
  BodySink refuse{.Begin = [](const Response& head) -> lib::Status { return lib::Errorf("HTTP %d", head.Status); },
                  .Block = [&](std::string_view) -> lib::Status {
                    ++blocks;
                    return {};
                  }};
  auto refused = Client().Stream(lib::Background(), {.URL = fake_.URL("/fail")}, refuse);
  ASSERT_FALSE(refused.ok());
  // Compared as a whole: the sink's error comes back as it was, with no address or prefix added.
  EXPECT_EQ(refused.error().message(), "HTTP 500");
  EXPECT_EQ(blocks, 0);

  // An answer without a body still meets Begin.
  fake_.Answer("/empty", {.Status = 404});
  // The sink is used again, so the events of the first call have to go first.
  events.clear();
  ASSERT_TRUE(Client().Stream(lib::Background(), {.URL = fake_.URL("/empty")}, sink).ok());
  EXPECT_EQ(events, std::vector<std::string>{"begin 404 0"});
}

TEST_F(HTTPClientTest, WithoutDecodingNoAcceptEncodingAndTheBodyAsSent) {
  // The fake sends these bytes whatever the request accepts, so both calls get the same 28 bytes;
  // decoded they become 23 characters.
  fake_.Answer("/gz", {.Header = {{"Content-Encoding", "gzip"}}, .Body = kGzipped});
  auto decoded = Client().Do(lib::Background(), {.URL = fake_.URL("/gz")});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->Body, "hello hello hello hello");
  auto raw = Client({.DecodeContent = false}).Do(lib::Background(), {.URL = fake_.URL("/gz")});
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw->Body, kGzipped);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(HasHeader(reqs[0], "Accept-Encoding"));
  EXPECT_FALSE(HasHeader(reqs[1], "Accept-Encoding"));
}

TEST_F(HTTPClientTest, ABodyShortOfItsLengthHasItsOwnCause) {
  // Declares 1000 bytes but sends 10.
  fake_.Answer("/short", {.Body = std::string(10, 'x'), .ContentLength = 1000});
  auto res = Client().Do(lib::Background(), {.URL = fake_.URL("/short")});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(lib::Is(res.error(), ErrIncompleteBody())) << res.error().message();
  EXPECT_THAT(res.error().message(), HasSubstr("incomplete body: got 10 bytes, expected 1000"));
}

TEST_F(HTTPClientTest, AHeadAnswerMayDeclareAnyLength) {
  // 300 << 20 is 314572800 bytes, far above the cap of 1 << 20 (1048576) used below. A HEAD answer
  // has no body, so the cap has nothing to act on.
  const std::uint64_t declared = std::uint64_t{300} << 20;
  fake_.Answer("/large.zip", {.ContentLength = declared});
  Client c({.MaxBodyBytes = 1 << 20});
  auto head = c.Do(lib::Background(), {.Method = "HEAD", .URL = fake_.URL("/large.zip")});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Get("Content-Length"), std::to_string(declared));
  // A GET of it still meets the limit.
  auto get = c.Do(lib::Background(), {.URL = fake_.URL("/large.zip")});
  ASSERT_FALSE(get.ok());
  // The fake has no body for this path, yet the cause is the size and not an incomplete body: the
  // declared length is judged first.
  EXPECT_TRUE(lib::Is(get.error(), ErrResponseTooLarge()));
}

TEST(HTTPStatusText, CodeAndPhrase) {
  EXPECT_EQ(StatusCodeText(404), "404 Not Found");
  EXPECT_EQ(StatusCodeText(500), "500 Internal Server Error");
  // A code without a known phrase gives the bare number, with no space after it.
  EXPECT_EQ(StatusCodeText(299), "299");
}

TEST(HTTPStatusText, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(202), "Accepted");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(299), "");
  // 0 is the value of Response::Status before an answer came; like other unknown codes it gives an
  // empty phrase.
  EXPECT_EQ(StatusText(0), "");
}

}  // namespace
}  // namespace kestova::httpclient
