// The address routes behind the real router and serve loop, with a login
// stub, over a real manager with the Czech source downloading from a
// loopback fake of the cadastral office, and a recording source for what
// the handlers pass on.
#include "server/addressdb/api/routes.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/worker_pool.h"
#include "server/addressdb/api/progress.h"
#include "server/addressdb/manager/manager.h"
#include "server/addressdb/sources/ruian/ruian.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestova::testing::RoutedReply;
using namespace std::chrono_literals;

// The cookie value the fixture's session stub accepts. Send and StreamClient attach it; tests of a
// missing login call served_->Send without it.
constexpr char kCookie[] = "login=test-admin";
// These replies are compared as whole strings, so key order and spacing belong to what the tests
// hold fixed.
constexpr char kInternal[] = R"({"status":"error","error":"Internal server error"})";
constexpr char kBusy[] = R"({"status":"error","error":"operation already in progress"})";
constexpr char kClearBusy[] = R"({"status":"error","error":"operation in progress, cannot clear data"})";
// What a time that was never set looks like in a reply: the field is written, not left out.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";
// The fake clock's start. The file dates in the tests follow from this day: 20250307 is today's
// file and 20250306 the one of the day before.
const lib::Time kNow = lib::Time::DateLocal(2025, 3, 7, 12, 0, 0);

// An exchange document with a single address, enough for an update to import something and end
// without an error.
std::string RuianDoc() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<vf:VymennyFormat xmlns:vf=\"urn:cz:isvs:ruian:schemas:VymennyFormatTypy:v1\" "
         "xmlns:a=\"urn:cz:isvs:ruian:schemas:VymennyFormatAdresTypy:v1\"><vf:Data><vf:AdresniMista>"
         "<a:Adresa><a:OkresNazev>Hlavní město Praha</a:OkresNazev><a:ObecNazev>Praha</a:ObecNazev>"
         "<a:CastObceNazev>Nové Město</a:CastObceNazev><a:UliceNazev>Vodičkova</a:UliceNazev>"
         "<a:CisloDomovni>681</a:CisloDomovni><a:CisloOrientacni>12</a:CisloOrientacni>"
         "<a:PostaKod>11000</a:PostaKod><a:AdresniMistoKod>21001</a:AdresniMistoKod></a:Adresa>"
         "</vf:AdresniMista></vf:Data></vf:VymennyFormat>";
}

// A source that records what the routes pass on and answers from fixed values.
class RecordingSource final : public source::AddressSource {
 public:
  explicit RecordingSource(std::string id) : id_(std::move(id)) {}

  lib::Result<source::UpdateInfo> CheckForUpdates(const lib::ContextPtr&) override { return source::UpdateInfo{}; }
  lib::Status ClearData() override { return {}; }
  lib::Status CloseDB() override { return {}; }
  std::string Country() const override { return "XXX"; }
  std::string Description() const override { return "recording"; }
  lib::Status Download(const lib::ContextPtr&, const source::ProgressFunc&) override { return {}; }
  AutoUpdateConfig GetAutoUpdateConfig() const override { return {}; }
  // Having no database is what the browse test relies on to get its "database not initialized"
  // error from this source.
  SharedDatabase GetDB() const override { return nullptr; }
  lib::Result<std::int64_t> GetDatabaseSize() const override { return 0; }
  lib::Result<std::int64_t> GetRecordCount() const override { return 0; }
  lib::Result<source::SourceStatus> GetStatus() const override {
    source::SourceStatus s;
    s.ID = id_;
    s.Name = "Recording";
    return s;
  }
  std::string ID() const override { return id_; }
  lib::Status Import(const lib::ContextPtr&, const source::ProgressFunc&) override { return {}; }
  lib::Status InitDB(const std::string&) override { return {}; }
  std::string Name() const override { return "Recording"; }
  // Runs on the server's side while the test thread may read, hence the lock. The one fixed result
  // lets the search test compare the reply's count, score and match type as text.
  lib::Result<SearchResults> Search(const lib::ContextPtr&, std::string_view query, const SearchOptions& opts) override {
    std::lock_guard lock(mu_);
    queries_.push_back(std::string(query));
    options_.push_back(opts);
    SearchResult r;
    r.Address.Street = "Vodičkova";
    r.Address.Municipality = "Praha";
    r.Source = id_;
    r.Score = 0.5;
    r.MatchType = "fts";
    return SearchResults{r};
  }
  lib::Status SetAutoUpdate(bool, int) override { return {}; }

  // Returns a copy made under the lock, so a later search that grows the vector cannot disturb the
  // caller. Before the first search the answer is a default SearchOptions.
  SearchOptions lastOptions() const {
    std::lock_guard lock(mu_);
    return options_.empty() ? SearchOptions{} : options_.back();
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::vector<std::string> queries_;     // guarded by mu_
  std::vector<SearchOptions> options_;  // guarded by mu_
};

// An open progress stream on a socket of its own.
class StreamClient {
 public:
  // The source address can be chosen so that many streams can come from different loopback
  // addresses. A failed send is not reported here; it shows later as a ReadUntil that returns
  // false. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // test program.
  explicit StreamClient(int port, const std::string& source = "127.0.0.1") {
    fd_ = kestova::testing::ConnectTCPFrom(source, "127.0.0.1", port);
    const std::string req = std::string("GET /api/v1/addresses/progress/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ") +
                            kCookie + "\r\n\r\n";
    if (fd_ >= 0) (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Reads until `done` holds for what arrived, the peer closes or 20 s pass.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    // Real time, not the fixture's fake clock, which stands still unless a test advances it.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The condition sees all text since the connection opened and is tested before any read. Text
    // that came in during an earlier call therefore counts, and waiting twice for the same text
    // returns at once the second time.
    while (!done(got_)) {
      if (closed_ || std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop check its 20 s limit even when the peer sends
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error; both end the stream. Going on
      // instead of returning lets the condition run once more, which is how ReadUntilClosed gets
      // to see closed_.
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool ReadUntilContains(const std::string& text) {
    return ReadUntil([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // The condition ignores the text and looks at the flag ReadUntil sets, so everything sent before
  // the close is collected in got_ on the way. False means the time ran out with the connection
  // still open.
  bool ReadUntilClosed() {
    ReadUntil([this](const std::string&) { return closed_; });
    return closed_;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

// Starts the routes on a free port over a real manager with two sources: "ruian", which downloads
// from fake_, and "recording". Handlers and route table both get the manager through Served(), so
// a test can take it away while the server runs. The members are built in the order of their
// declaration, and logger_ and out_ take their values from cap_, so cap_ has to stay before them.
class AddressRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment must not catch the requests to the loopback fake. Both
    // spellings are set because HTTP clients differ in which one they read.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The progress table belongs to the process, not to the fixture, so entries of an earlier test
    // would still be in it.
    resetProgress();
    auto m = manager::NewManager(dir_.path(), *logger_, clock_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = *m;
    ASSERT_TRUE(manager_->RegisterSource(ruian::New({.Host = fake_.URL(""), .Clock = &clock_})).ok());
    // The fixture keeps its own pointer to read back what the handlers passed on.
    recording_ = std::make_shared<RecordingSource>("recording");
    ASSERT_TRUE(manager_->RegisterSource(recording_).ok());
    served_manager_ = manager_;

    RoutesOptions o;
    // Asked anew through the function, so Withdraw() takes effect without restarting the server.
    o.manager = [this] { return Served(); };
    o.logger = logger_;
    o.clock = &clock_;
    server::HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, AddressHandlers(std::move(o)));
    server::RouterOptions ro;
    ro.archivePath = dir_.Path("none.tgz");
    ro.env.appLog = logger_.get();
    // Returning without touching the response lets the request go on. Otherwise the stub writes
    // the 401 itself and Abort keeps the handler from running.
    ro.checkSession = [](server::Request& req, server::Response& res) {
      if (req.Cookie("login") == "test-admin") return;
      res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
      req.Abort();
    };
    // Uses the same pointer as o.manager, so the route table's check and the handlers agree on
    // whether there is a manager.
    ro.hasAddressDBManager = [this] { return Served() != nullptr; };
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  void TearDown() override {
    // Updates still running end before the fake goes.
    if (manager_) {
      EXPECT_TRUE(testutil::WaitUntil([&] { return !manager_->IsBusy("ruian"); }));
    }
    // The server goes first, so no request can reach a manager that is being closed. manager_ is
    // null when a test has let go of it or SetUp stopped early.
    served_.reset();
    if (manager_) (void)manager_->Close();
  }

  // Hands out a shared pointer of its own, so a request that already has the manager keeps it
  // alive when Withdraw() clears the member.
  std::shared_ptr<server::AddressDatabaseManager> Served() {
    std::lock_guard lock(mu_);
    return served_manager_;
  }
  // Drops the served pointer alone; manager_ still holds the manager until the test resets that
  // too.
  void Withdraw() {
    std::lock_guard lock(mu_);
    served_manager_.reset();
  }

  // Adds the route prefix and the login cookie, so callers give just the part after
  // /api/v1/addresses.
  RoutedReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return served_->Send(method, "/api/v1/addresses" + path, body, "application/json", kCookie);
  }
  // A body that is no JSON fails the test; a reply without "data", such as an error, gives a null
  // value with no failure of its own. The value is copied out because the parsed document ends
  // with this call.
  static json::Value Data(const RoutedReply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v.ok() || v->Find("data") == nullptr) return {};
    return *v->Find("data");
  }
  // A missing entry reads as a default ProgressInfo and cannot be told from one. Tests that need
  // to know that no entry exists look at progressSnapshot() itself.
  ProgressInfo Entry(const std::string& id) {
    ProgressTable t = progressSnapshot();
    auto it = t.find(id);
    return it == t.end() ? ProgressInfo{} : it->second;
  }
  // Waits for both the finished entry and the released source. With the entry alone, a following
  // update or clearing could still meet the held source and be refused as busy.
  bool WaitDone(const std::string& id) {
    return static_cast<bool>(testutil::WaitUntil([&] { return Entry(id).Done && !manager_->IsBusy(id); }));
  }
  static std::string FilePath(std::string_view day) {
    return lib::Sprintf("%s%s%s", ruian::kFilePath, day, ruian::kFileSuffix);
  }
  // Publishes today's file; its download waits until `release` is set.
  void PublishHeld(std::shared_future<void> release) {
    const std::string zip = zipfile_testing::MakeZip({{"20250307_ST_UADS.xml", RuianDoc()}});
    // The handler outlives this call, so it holds copies of the archive and of the shared future.
    // Only GET waits; a request with another method is answered at once, so the file can be found
    // while its download is held back.
    fake_.Handle(FilePath("20250307"), [zip, release](const testutil::RecordedRequest& r) {
      if (r.Method == "GET") release.wait();
      return testutil::FakeAnswer{.Body = zip};
    });
  }
  std::string log() const { return out_->text(); }

  testutil::TempDir dir_;
  testutil::CapturedLogger cap_ = testutil::CapturedLogger::New();
  std::shared_ptr<logging::Logger> logger_{std::move(cap_.logger)};
  std::shared_ptr<testutil::CaptureWriter> out_{cap_.out};
  lib::FakeClock clock_{kNow};
  testutil::HTTPFake fake_;
  std::shared_ptr<server::AddressDatabaseManager> manager_;
  std::shared_ptr<RecordingSource> recording_;
  std::mutex mu_;
  std::shared_ptr<server::AddressDatabaseManager> served_manager_;  // guarded by mu_
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(AddressRoutesTest, WithoutTheCookieTheLoginCheckAnswers) {
  RoutedReply r = served_->Send("GET", "/api/v1/addresses/sources");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"status":"error","error":"unauthorized"})");
}

// Clearing does not answer 404 like the others: the manager's own "unknown source" error comes
// back as an internal error. The reply hides the cause and the log carries it, which is why both
// are checked.
TEST_F(AddressRoutesTest, UnknownSourcesAnswerNotFoundButClearingAnswersInternalError) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::string notFound = R"({"status":"error","error":"source not found"})";
  const std::vector<Case> cases = {
      {"GET", "/sources/xx", 404, notFound},
      {"POST", "/sources/xx/update", 404, notFound},
      {"PUT", "/sources/xx/auto-update", 404, notFound},
      {"GET", "/sources/xx/check-update", 404, notFound},
      {"GET", "/sources/xx/browse", 404, notFound},
      {"DELETE", "/sources/xx/data", 500, kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The PUT gets a valid body so that a 404 can only come from the unknown source, not from the
    // request's format.
    RoutedReply r = Send(c.method, c.path, c.method == "PUT" ? R"({"enabled":true})" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_THAT(log(), HasSubstr("Not Found [GET /api/v1/addresses/sources/xx]: source not found"));
  EXPECT_THAT(log(), HasSubstr("Internal Error [DELETE /api/v1/addresses/sources/xx/data]: unknown source: xx"));
  EXPECT_TRUE(progressSnapshot().empty());
}

TEST_F(AddressRoutesTest, SourcesAreListedWithZeroTimesWritten) {
  RoutedReply list = Send("GET", "/sources");
  ASSERT_EQ(list.status, 200) << list.body;
  json::Value d = Data(list);
  ASSERT_TRUE(d.is_array()) << list.body;
  EXPECT_EQ(d.as_array().size(), 2u);
  RoutedReply one = Send("GET", "/sources/ruian");
  ASSERT_EQ(one.status, 200) << one.body;
  json::Value s = Data(one);
  EXPECT_EQ(s.Find("id")->as_string(), "ruian") << one.body;
  EXPECT_EQ(s.Find("lastImport")->as_string(), kZeroTime) << one.body;
  RoutedReply stats = Send("GET", "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_THAT(stats.body, HasSubstr(R"("totalRecords":0)"));
}

TEST_F(AddressRoutesTest, ASecondUpdateAndAClearingAreRefusedWhileTheFirstRuns) {
  std::promise<void> release;
  // The held download keeps the source busy until release is set, so the next two requests are
  // sure to arrive while the first update runs.
  PublishHeld(release.get_future().share());
  RoutedReply first = Send("POST", "/sources/ruian/update");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"status":"success","data":{"message":"update started","sourceId":"ruian"}})");
  RoutedReply second = Send("POST", "/sources/ruian/update");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, kBusy);
  RoutedReply clear = Send("DELETE", "/sources/ruian/data");
  EXPECT_EQ(clear.status, 400);
  EXPECT_EQ(clear.body, kClearBusy);
  EXPECT_TRUE(manager_->IsBusy("ruian"));
  release.set_value();

  ASSERT_TRUE(WaitDone("ruian")) << log();
  ProgressInfo e = Entry("ruian");
  EXPECT_EQ(e.Percent, 100);
  EXPECT_EQ(e.Message, "Dokončeno");
  EXPECT_EQ(e.Error, "");
  EXPECT_THAT(log(), HasSubstr("Address update completed: source=ruian"));
  StreamClient stream(served_->port());
  // The header block ends in CR LF CR LF, which contains no two line feeds in a row, so this match
  // is the end of the first event. A stream opened after the update ended still shows the finished
  // entry.
  ASSERT_TRUE(stream.ReadUntilContains("\n\n")) << stream.got();
  EXPECT_THAT(stream.got(), HasSubstr(R"("done":true)"));
  EXPECT_THAT(stream.got(), HasSubstr(R"("percent":100,"message":"Dokončeno")"));

  RoutedReply after = Send("DELETE", "/sources/ruian/data");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, R"({"status":"success","data":{"message":"data cleared","sourceId":"ruian"}})");
  EXPECT_THAT(log(), HasSubstr("Address data cleared: source=ruian"));
  EXPECT_EQ(*manager_->GetSource("ruian")->GetRecordCount(), 0);
}

TEST_F(AddressRoutesTest, AnOperationHoldingTheSourceRefusesTheRoutes) {
  // Takes the source without making a progress entry, so the refusals below must come from the
  // lease and not from the table.
  auto lease = manager_->TryAcquire("ruian");  // as an automatic update holds it
  ASSERT_TRUE(lease.ok());
  RoutedReply update = Send("POST", "/sources/ruian/update");
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(update.body, kBusy);
  EXPECT_TRUE(progressSnapshot().empty());
  RoutedReply clear = Send("DELETE", "/sources/ruian/data");
  EXPECT_EQ(clear.status, 400);
  EXPECT_EQ(clear.body, kClearBusy);
  // Given back here because TearDown waits until "ruian" is no longer busy.
  lease->Release();
}

TEST_F(AddressRoutesTest, AnUpdateOutlivesTheClosedManagerAndEndsWithAnError) {
  // Should an assertion leave the test early, destroying the promise also makes the future ready,
  // so the held download ends either way.
  std::promise<void> release;
  PublishHeld(release.get_future().share());
  ASSERT_EQ(Send("POST", "/sources/ruian/update").status, 200);
  // Waits for the GET so that the update is in the middle of its download when the manager is
  // closed.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const auto& r : fake_.Requests()) {
      if (r.Method == "GET") return true;
    }
    return false;
  }));
  ASSERT_TRUE(manager_->Close().ok());
  // Watches the manager's lifetime without holding it. Once Withdraw() and the reset have dropped
  // the fixture's two pointers, only another owner can keep it alive.
  std::weak_ptr<server::AddressDatabaseManager> weak = manager_;
  Withdraw();
  manager_.reset();
  EXPECT_FALSE(weak.expired());  // the update holds it
  release.set_value();
  // Waits on the entry alone, since WaitDone would ask manager_, which is null by now.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Entry("ruian").Done; }));
  EXPECT_FALSE(Entry("ruian").Error.empty());
  // The entry is finished before the task lets go of the manager, so its end has to be waited for
  // as well.
  EXPECT_TRUE(testutil::WaitUntil([&] { return weak.expired(); }));
  EXPECT_THAT(log(), HasSubstr("Address update failed: source=ruian error="));
}

TEST_F(AddressRoutesTest, AFailedDownloadShowsItsErrorAndKeepsThePercent) {
  RoutedReply r = Send("POST", "/sources/ruian/update");  // nothing published
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitDone("ruian")) << log();
  ProgressInfo e = Entry("ruian");
  EXPECT_THAT(e.Error, StartsWith("download failed: "));
  EXPECT_EQ(e.Message, "Chyba: " + e.Error);
  EXPECT_EQ(e.Percent, 0);  // the last report, of the search for the file
  EXPECT_THAT(log(), HasSubstr("Address update failed: source=ruian error=download failed: "));
  // A new update replaces the finished entry at once.
  std::promise<void> release;
  // The held download ensures that the checks below see the new entry while it is still running.
  PublishHeld(release.get_future().share());
  ASSERT_EQ(Send("POST", "/sources/ruian/update").status, 200);
  EXPECT_FALSE(Entry("ruian").Done);
  EXPECT_EQ(Entry("ruian").Error, "");
  release.set_value();
  ASSERT_TRUE(WaitDone("ruian"));
}

TEST_F(AddressRoutesTest, TheStreamSendsTheTableAndEndsAtShutdownWithoutALastEvent) {
  StreamClient stream(served_->port());
  // An empty table is sent as an event too, so a client hears something before any update has
  // started.
  ASSERT_TRUE(stream.ReadUntilContains("data: {}\n\n")) << stream.got();
  const std::string& got = stream.got();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: keep-alive\r\n", "X-Accel-Buffering: no\r\n"}) {
    EXPECT_THAT(got, HasSubstr(h));
  }
  // The test writes the table directly, with no update running; the open stream must pick the
  // change up on a later tick.
  initProgress("ruian", "update", clock_);
  updateProgress("ruian", 30, "Stahování: x");
  ASSERT_TRUE(stream.ReadUntilContains(R"("percent":30)")) << stream.got();
  EXPECT_THAT(stream.got(), HasSubstr(R"(data: {"ruian":{"sourceId":"ruian","operation":"update","percent":30,)"
                                      R"("message":"Stahování: x","startedAt":")"));

  server::closeSSEShutdown();
  // In the ending checked below, the first two line feeds close the event, the next CR LF closes
  // its chunk, and "0" with two CR LF is the empty chunk that ends a chunked body.
  ASSERT_TRUE(stream.ReadUntilClosed());
  // The body ends after a whole event, with the end of the chunked body.
  EXPECT_THAT(stream.got(), ::testing::EndsWith("\n\n\r\n0\r\n\r\n"));
}

TEST_F(AddressRoutesTest, OpenStreamsHoldNoWorker) {
  // Four more streams than the default number of worker threads. If each open stream kept a
  // worker, none would be left to answer the /stats request.
  const std::size_t n = lib::WorkerPool::DefaultThreads(0) + 4;
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (std::size_t i = 0; i < n; ++i) {
    streams.push_back(std::make_unique<StreamClient>(served_->port(), lib::Sprintf("127.0.%d.%d", 1 + i / 200, 1 + i % 200)));
    ASSERT_TRUE(streams.back()->connected());
  }
  // Each stream must have received an event first, so that all are being served when /stats is
  // asked.
  for (auto& s : streams) ASSERT_TRUE(s->ReadUntilContains("data: ")) << s->got();
  RoutedReply stats = Send("GET", "/stats");
  EXPECT_EQ(stats.status, 200) << stats.body;
}

TEST_F(AddressRoutesTest, SearchReadsItsParameters) {
  EXPECT_EQ(Send("GET", "/search").body, R"({"status":"error","error":"query parameter 'q' is required"})");
  EXPECT_EQ(Send("GET", "/search?q=").status, 400);
  struct Case {
    std::string query;
    int limit;
    bool smart;
  };
  // A limit above 100 falls back to 20 and is not cut to 100. "%20%2B7x" decodes to " +7x" and
  // reads as 7. 4294967303 is 2^32 + 7 and would become 7 if cut to 32 bits; the expected 20 shows
  // that it is refused. Only the exact lower-case "false" turns smart search off.
  const std::vector<Case> cases = {
      {"&limit=500", 20, true},       {"&limit=0", 20, true},          {"&limit=abc", 20, true},
      {"&limit=100", 100, true},      {"&limit=%20%2B7x", 7, true},    {"&limit=-5", 20, true},
      {"&limit=4294967303", 20, true}, {"&smart=FALSE", 20, true},      {"&smart=false", 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RoutedReply r = Send("GET", "/search?q=Praha&source=recording&country=CZE" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    SearchOptions o = recording_->lastOptions();
    EXPECT_EQ(o.Limit, c.limit);
    EXPECT_EQ(o.SmartSearch, c.smart);
    EXPECT_EQ(o.MinResults, 5);
    EXPECT_EQ(o.Source, "recording");
    EXPECT_EQ(o.Country, "CZE");
  }
  RoutedReply r = Send("GET", "/search?q=Praha&source=recording");
  EXPECT_THAT(r.body, StartsWith(R"({"status":"success","data":{"count":1,"parsedQuery":{)"));
  EXPECT_THAT(r.body, HasSubstr(R"("query":"Praha","results":[{"Address":{)"));
  EXPECT_THAT(r.body, HasSubstr(R"("Source":"recording","Score":0.5,"MatchType":"fts"}]}})"));
  // An unknown source in a search is an internal error, not the 404 of the routes that name the
  // source in their path.
  EXPECT_EQ(Send("GET", "/search?q=Praha&source=nowhere").body, kInternal);
}

TEST_F(AddressRoutesTest, BrowsingBoundsItsLimit) {
  struct Case {
    std::string query;
    int limit;
  };
  // Unlike the search limit, a value that is too large is cut to the maximum: 5000 gives 1000.
  // Zero, negative and unreadable values give 100.
  const std::vector<Case> cases = {{"?limit=5000", 1000}, {"?limit=0", 100}, {"?limit=-3", 100},
                                   {"?limit=abc", 100},   {"?limit=250", 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RoutedReply r = Send("GET", "/sources/ruian/browse" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Data(r).Find("limit")->as_double(), c.limit) << r.body;
  }
  RoutedReply none = Send("GET", "/sources/recording/browse");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, kInternal);
  EXPECT_THAT(log(), HasSubstr("database not initialized for source: recording"));
}

TEST_F(AddressRoutesTest, AutoUpdateKeepsTheIntervalWhenOnlyTheSwitchIsSent) {
  RoutedReply r = Send("PUT", "/sources/ruian/auto-update", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"success","data":{"message":"auto-update configured"}})");
  auto cfg = manager_->GetSource("ruian")->GetAutoUpdateConfig();
  EXPECT_TRUE(cfg.Enabled);
  // The request named no interval, so the source keeps the 720 hours it had. The log line below
  // shows the request's own value, hence 0h.
  EXPECT_EQ(cfg.Interval, 720);
  EXPECT_THAT(log(), HasSubstr("Address auto-update configured: source=ruian enabled=true interval=0h"));

  // An empty body, JSON that breaks off, and a value of the wrong type all get the same answer.
  for (const std::string body : {"", "{", R"({"enabled":"yes"})"}) {
    SCOPED_TRACE(body);
    RoutedReply bad = Send("PUT", "/sources/ruian/auto-update", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"status":"error","error":"invalid request format"})");
  }
  ASSERT_TRUE(Send("PUT", "/sources/ruian/auto-update", R"({"enabled":false,"intervalHours":24})").status == 200);
  cfg = manager_->GetSource("ruian")->GetAutoUpdateConfig();
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_EQ(cfg.Interval, 24);
}

TEST_F(AddressRoutesTest, TheUpdateCheckAsksThePublisher) {
  // Only the file of the day before the clock's date is published, so the check has to find an
  // update although today's file is missing.
  fake_.Answer(FilePath("20250306"), {.ContentLength = 1234});
  RoutedReply r = Send("GET", "/sources/ruian/check-update");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value d = Data(r);
  EXPECT_TRUE(d.Find("available")->as_bool()) << r.body;
  EXPECT_EQ(d.Find("currentDate")->as_string(), kZeroTime) << r.body;
}

TEST_F(AddressRoutesTest, WithoutTheManagerEveryRouteAnswersInternalError) {
  Withdraw();
  // The PUT carries no body and still gets 500, not 400, because the manager is checked before the
  // handler reads the request. The stream route also gives an ordinary reply here and does not
  // take the connection over.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/sources"}, {"GET", "/sources/ruian"}, {"POST", "/sources/ruian/update"},
           {"DELETE", "/sources/ruian/data"}, {"GET", "/progress/stream"}, {"PUT", "/sources/ruian/auto-update"},
           {"GET", "/sources/ruian/check-update"}, {"GET", "/stats"}, {"GET", "/search?q=x"},
           {"GET", "/sources/ruian/browse"}}) {
    SCOPED_TRACE(method + " " + path);
    RoutedReply r = Send(method, path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternal);
  }
  EXPECT_THAT(log(), HasSubstr("address database manager not initialized"));
  // Without the cookie the answer is 401 even with no manager, so the login check comes first.
  EXPECT_EQ(served_->Send("GET", "/api/v1/addresses/stats").status, 401);
}

TEST(ProgressTableTest, CleanupRemovesFinishedEntriesByTheirStart) {
  resetProgress();
  // Measured from the start: a 20-minute update leaves at the next pass,
  // a 1-minute one only once 5 minutes have passed since its start.
  lib::FakeClock c(kNow);
  // Counted from this start, "twenty" ends at minute 20, when the other two begin. The first pass
  // at minute 21 sees it 21 minutes old and removes it, while "one" is 1 minute old and stays.
  initProgress("twenty", "update", c);
  c.Advance(20min);
  finishProgress("twenty", "");
  initProgress("one", "update", c);
  initProgress("running", "update", c);
  c.Advance(1min);
  finishProgress("one", "boom");
  cleanupFinishedProgress(c.Now());
  ProgressTable t = progressSnapshot();
  EXPECT_EQ(t.count("twenty"), 0u);
  EXPECT_EQ(t.count("one"), 1u);
  EXPECT_EQ(t.count("running"), 1u);
  EXPECT_EQ(t["one"].Message, "Chyba: boom");
  c.Advance(4min);
  cleanupFinishedProgress(c.Now());
  EXPECT_EQ(progressSnapshot().count("one"), 1u);  // exactly 300 s: not yet
  // Now "one" is 301 s old and goes. "running" has the same age but is not finished, so it stays
  // whatever its age.
  c.Advance(1s);
  cleanupFinishedProgress(c.Now());
  EXPECT_EQ(progressSnapshot().count("one"), 0u);
  EXPECT_EQ(progressSnapshot().count("running"), 1u);
  EXPECT_EQ(encodeProgress({}), "{}");
  resetProgress();
}

TEST(ProgressTableTest, TheCleanupRunsEveryMinuteUntilTheShutdownSignal) {
  resetProgress();
  lib::FakeClock clock(kNow);
  initProgress("ruian", "update", clock);
  finishProgress("ruian", "");
  // Puts the entry past the five-minute age beforehand, so the first pass must remove it.
  clock.Advance(6min);
  testutil::TempDir dir;
  server::RouterOptions ro;
  ro.archivePath = dir.Path("none.tgz");
  // Has to come before the cleanup thread starts, since that thread ends on the signal made here.
  ASSERT_TRUE(server::setupHTTPRouter(ro, {}).ok());  // makes the shutdown signal
  std::thread cleanup([&] { startProgressCleanup(lib::Background(), clock); });
  // The clock may be advanced only once the thread sleeps on it; an earlier advance would pass
  // unnoticed and the sleep would begin from the later time. The entry still there shows that the
  // cleanup sleeps before its first pass.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(progressSnapshot().size(), 1u);
  clock.Advance(kProgressCleanupInterval);
  EXPECT_TRUE(testutil::WaitUntil([] { return progressSnapshot().empty(); }));
  // Waits until the thread sleeps again. The clock is not advanced after this, so it must be the
  // signal that wakes the thread and lets join return.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  server::closeSSEShutdown();
  cleanup.join();
}

TEST(QueryIntTest, ReadsLikeAScanOfADecimal) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // The cases at the edge of the range: 2147483647 is the largest value read and 2147483648 gives
  // none. The smallest is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus is applied. "+-1" gives none, as just one sign is allowed.
  const std::vector<Case> cases = {
      {"20", 20},   {"  7", 7},      {"+5", 5},         {"-3", -3},     {"12abc", 12},
      {"abc", {}},  {"", {}},        {" ", {}},         {"-", {}},      {"+-1", {}},
      {"2147483647", 2147483647},    {"2147483648", {}}, {"-2147483648", static_cast<int>(-2147483647 - 1)},
      {"99999999999999999999", {}},  {"\t9", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readQueryInt(c.text), c.want);
  }
}

}  // namespace
}  // namespace kestova::addressdb::api
