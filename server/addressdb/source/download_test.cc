/*
 * Runs the download and the probe against a local fake HTTP server and a temporary folder. Tests
 * that reach a retry wait use a fake clock and run the download on a second thread, so that the
 * test thread can move the clock or cancel while the download sleeps. The others make a single
 * attempt and look at the stored file, the error text, the recorded requests and the progress
 * reports.
 */
#include "server/addressdb/source/download.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/text.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb::source {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A gzip stream of "hello hello hello hello".
const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\x01\xe3\x51"
                           "\x3d\x8d\x17\x00\x00\x00",
                           28);

// Progress reports in the order they came, from any thread.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> got;
  // The returned function keeps a pointer to this object, which must therefore outlive the
  // download.
  ProgressFunc Func() {
    return [this](int p, const std::string& m) {
      std::lock_guard lock(mu);
      got.emplace_back(p, m);
    };
  }
  // Hands out a copy made under the lock, so callers can walk it freely.
  std::vector<std::pair<int, std::string>> Get() {
    std::lock_guard lock(mu);
    return got;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client takes the environment's proxy; without this a proxy set on the machine could
    // receive the requests meant for the fake server. Both spellings are set because either may be
    // the one that is read.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  bool Exists(const std::string& p) { return std::filesystem::exists(p); }

  testutil::HTTPFake fake_;
  testutil::TempDir dir_;
  // Stands still until a test advances it, so no test sits through the real five seconds.
  lib::FakeClock clock_{lib::Time::DateUTC(2025, 3, 7, 10, 0, 0)};
};

TEST_F(DownloadTest, ThreeAttemptsFiveSecondsApartThenTheLastError) {
  std::mutex mu;
  std::vector<lib::Time> at;
  fake_.Handle("/f.zip", [&](const testutil::RecordedRequest&) {
    // The handler is called while the test body is running elsewhere, so the list is guarded.
    std::lock_guard lock(mu);
    at.push_back(clock_.Now());
    return testutil::FakeAnswer{.Status = 500, .Body = "broken"};
  });
  Reports reports;
  const std::string dest = dir_.Path("f.zip");
  // On its own thread, because the call blocks in its wait until this thread moves the clock.
  auto done = std::async(std::launch::async, [&] {
    return DownloadFile(lib::Background(), {.URL = fake_.URL("/f.zip"),
                                            .DestPath = dest,
                                            .Progress = reports.Func(),
                                            .MaxRetries = 3,
                                            .ProgressStart = 5,
                                            .ProgressEnd = 95,
                                            .Clock = &clock_});
  });
  // Three attempts have two waits between them, so two advances are enough; the third attempt ends
  // the call.
  for (std::size_t made = 1; made <= 2; ++made) {
    // The attempt came, then its wait began: only then may the clock move.
    ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.Requests().size() == made; }));
    // An advance made before the sleep began would be lost: the sleep would then count from the
    // later time and nothing would end it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kRetryWait);
  }
  // Once the result is here no more attempts are made, and the times can be compared.
  lib::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "HTTP 500: 500 Internal Server Error");
  ASSERT_EQ(at.size(), 3u);
  // Exact equality holds because the fake clock moves by the advances alone.
  EXPECT_EQ(at[1].Sub(at[0]), kRetryWait);
  EXPECT_EQ(at[2].Sub(at[1]), kRetryWait);
  // The first attempt reports nothing, and a 500 is refused before its body counts as progress.
  // What remains is one line for each retry, at the start percentage.
  EXPECT_THAT(reports.Get(), ElementsAre(std::pair(5, std::string("Pokus 2/3 po chybě: HTTP 500: 500 Internal Server Error")),
                                         std::pair(5, std::string("Pokus 3/3 po chybě: HTTP 500: 500 Internal Server Error"))));
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".tmp"));
}

TEST_F(DownloadTest, AShortBodyFailsAndKeepsTheDestination) {
  // Ten bytes are sent where 1000 are declared, which makes the body incomplete.
  fake_.Answer("/f.zip", {.Body = std::string(10, 'x'), .ContentLength = 1000});
  const std::string dest = dir_.Path("f.zip");
  testutil::WriteFile(dest, "previous");
  // MaxRetries is left at 0 and becomes one attempt, so the system clock is not waited on.
  lib::Status st = DownloadFile(lib::Background(), {.URL = fake_.URL("/f.zip"), .DestPath = dest});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "incomplete download: got 10 bytes, expected 1000");
  EXPECT_FALSE(Exists(dest + ".tmp"));
  // The short body went to the temporary file, so the older content is still whole.
  EXPECT_EQ(testutil::ReadFile(dest), "previous");
}

TEST_F(DownloadTest, ACancelInTheWaitEndsAtOnce) {
  fake_.Answer("/f.zip", {.Status = 503});
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // The thread gets its own copy of the context pointer; `cancel` stays with the test.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return DownloadFile(ctx, {.URL = fake_.URL("/f.zip"), .DestPath = dir_.Path("f.zip"), .MaxRetries = 3,
                              .Clock = &clock_});
  });
  // Cancelling once the sleep has begun makes sure that the wait is what gets interrupted, not the
  // request.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  lib::Status st = done.get();  // the clock never moves: only the cancel ends the wait
  EXPECT_EQ(st.message(), "context canceled");
  // One request shows that the cancel did not lead to another attempt.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(DownloadTest, TheBodyIsStoredAsSent) {
  // The answer is marked as gzip, so a client that decoded it would store the plain text and fail
  // the comparison.
  fake_.Answer("/f.gz", {.Header = {{"Content-Encoding", "gzip"}}, .Body = kGzipped});
  const std::string dest = dir_.Path("f.gz");
  ASSERT_TRUE(DownloadFile(lib::Background(), {.URL = fake_.URL("/f.gz"), .DestPath = dest}).ok());
  EXPECT_EQ(testutil::ReadFile(dest), kGzipped);
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared without regard to case, so no spelling of the header slips through.
  for (const auto& [k, v] : requests[0].Header) EXPECT_FALSE(lib::EqualFoldAscii(k, "Accept-Encoding"));
}

TEST_F(DownloadTest, ProgressGrowsWithAKnownLengthAndSitsMidwayWithout) {
  // Exactly 3 MiB, which the integer division in the message shows as 3 MB.
  const std::string body(3 << 20, 'a');
  fake_.Answer("/known", {.Body = body});
  fake_.Answer("/unknown", {.Body = body, .Chunked = true});
  Reports known;
  ASSERT_TRUE(DownloadFile(lib::Background(), {.URL = fake_.URL("/known"), .DestPath = dir_.Path("k"),
                                               .Progress = known.Func(), .ProgressStart = 10, .ProgressEnd = 20})
                  .ok());
  EXPECT_EQ(testutil::ReadFile(dir_.Path("k")), body);
  auto k = known.Get();
  ASSERT_FALSE(k.empty());
  // Strictly greater: a block that does not raise the whole percent adds no report.
  for (std::size_t i = 1; i < k.size(); ++i) EXPECT_GT(k[i].first, k[i - 1].first);
  // With all bytes in, the share is 1, so p = 10 + 10 = 20.
  EXPECT_EQ(k.back(), std::pair(20, std::string("3 MB / 3 MB")));
  // The last percentage starts out at 10, so the first report has to be above it.
  EXPECT_GT(k.front().first, 10);

  Reports unknown;
  // No range is given, so 0 and 0 become 5 to 95, whose midpoint is (5 + 95) / 2 = 50.
  ASSERT_TRUE(DownloadFile(lib::Background(), {.URL = fake_.URL("/unknown"), .DestPath = dir_.Path("u"),
                                               .Progress = unknown.Func()})
                  .ok());
  EXPECT_EQ(testutil::ReadFile(dir_.Path("u")), body);
  auto u = unknown.Get();
  ASSERT_FALSE(u.empty());
  for (const auto& [p, m] : u) EXPECT_EQ(p, 50);
  // The percentage stands still here, but the message still follows the bytes received.
  EXPECT_EQ(u.back().second, "3 MB");
}

TEST_F(DownloadTest, AnotherStatusMakesNoFileAndHeadersGoInCanonicalForm) {
  const std::string dest = dir_.Path("missing.zip");
  // The path has no answer set up in the fake, which gives a 404.
  lib::Status st = DownloadFile(lib::Background(), {.URL = fake_.URL("/missing.zip"), .DestPath = dest,
                                                    .Headers = {{"x-api-key", "k1"}}});
  EXPECT_EQ(st.message(), "HTTP 404: 404 Not Found");
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".tmp"));
  EXPECT_THAT(fake_.Requests().at(0).Header, ::testing::Contains(std::pair<std::string, std::string>("X-Api-Key", "k1")));
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // Each "-" asks for a capital after it, so a doubled one changes nothing.
  EXPECT_EQ(CanonicalHeaderKey("x--y"), "X--Y");
}

TEST_F(DownloadTest, AProbeFindsALargeFileAndReportsOtherStatuses) {
  // 300 MiB is declared but not sent: a HEAD answer has headers alone.
  const std::int64_t declared = std::int64_t{300} << 20;
  fake_.Answer("/large.zip", {.ContentLength = static_cast<std::uint64_t>(declared)});
  auto found = CheckURLAvailable(lib::Background(), fake_.URL("/large.zip"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(found->Available);
  EXPECT_EQ(found->Size, declared);
  EXPECT_EQ(fake_.Requests().at(0).Method, "HEAD");

  auto missing = CheckURLAvailable(lib::Background(), fake_.URL("/none.zip"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Available);
  // 0 means not available, as distinct from -1 for a 200 without a length.
  EXPECT_EQ(missing->Size, 0);

  // A scheme other than http or https gives no status to judge, so it comes back as an error
  // instead of "not available".
  auto bad = CheckURLAvailable(lib::Background(), "ftp://127.0.0.1/x");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kestova::addressdb::source
