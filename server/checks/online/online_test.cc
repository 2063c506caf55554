// The three online checks against loopback fakes of their pages.
#include "server/checks/online/online.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::server::online {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Header = std::pair<std::string, std::string>;

// Both spellings are listed because environment names are case-sensitive. A variable left set on
// the test machine would send the Slovak requests, which follow the environment's proxy, away from
// the loopback fake.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Gives each test one fake web server and one captured log. The loggers and the proxy variables
// are process-wide, so SetUp puts them in a known state and TearDown resets them for whichever
// test runs next.
class OnlineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) unsetenv(v);
    auto captured = testutil::CapturedLogger::New();
    log_ = captured.out;
    // All three modules share this one logger, so log_ gathers the lines of every service and a
    // test can search one text for them.
    std::shared_ptr<logging::Logger> logger(std::move(captured.logger));
    sk::SetLogger(logger);
    si::SetLogger(logger);
    ua::SetLogger(logger);
  }
  void TearDown() override {
    for (const char* v : kProxyVars) unsetenv(v);
    // The module slots outlive the fixture. Without the reset they would keep this test's logger
    // alive and later tests would go on writing to it.
    sk::SetLogger(nullptr);
    si::SetLogger(nullptr);
    ua::SetLogger(nullptr);
  }

  // Passes no configuration, so the service falls back to 30 s; the tests name their own time-out
  // in each call to keep a hanging request short.
  std::shared_ptr<sk::Service> Slovak(const std::string& base) {
    return sk::NewService(std::nullopt, PageURL(base, sk::kPagePath));
  }

  // A base address on which nothing listens.
  static std::string ClosedBase() {
    // The fake takes a port and gives it up when it is destroyed on return. The address string is
    // made before that, so the caller gets a well-formed address that refuses connections.
    testutil::HTTPFake gone;
    return gone.URL("");
  }

  testutil::HTTPFake fake_;
  std::shared_ptr<testutil::CaptureWriter> log_;
};

// Holds the "lost" sentence and the "not registered" sentence together. The expected verdict is
// INVALID, so a match for a lost document has to win over the reassuring sentence.
constexpr char kLostPage[] =
    "<html lang=\"sk\"><body><h2>Výsledok vyhľadávania</h2><p>Doklad je stratený.</p>"
    "<p>Doklad nie je evidovaný ako stratený alebo odcudzený.</p></body></html>";
constexpr char kStolenPage[] = "<html><body><p class=\"chyba\">Doklad je odcudzený.</p></body></html>";
// The words "stratený" and "odcudzený" occur here as well, so a search for the single words would
// take this page for a hit. Only the whole sentences tell the pages apart.
constexpr char kCleanPage[] =
    "<html><body><p>Doklad nie je evidovaný ako stratený alebo odcudzený.</p></body></html>";

TEST_F(OnlineCheckTest, SlovakFormCarriesSeriesNumberAndKindWithTheBrowserHeaders) {
  struct Case {
    std::string type, number, body;
  };
  const std::vector<Case> cases = {
      {"ID", "AB123456", "cisIo=123456&cislo=123456&druh=1&seria=AB"},
      {"PASSPORT", "123456", "cisIo=123456&cislo=123456&druh=2&seria="},
      {"ID", "AB", "cisIo=&cislo=&druh=1&seria=AB"},
      {"PASSPORT", "12 3&4", "cisIo=12+3%264&cislo=12+3%264&druh=2&seria="},
  };
  // The answer is registered for the path alone and also serves the request whose target carries
  // the query.
  fake_.Answer("/", {.Header = {{"Content-Type", "text/html; charset=utf-8"}}, .Body = kCleanPage});
  auto svc = Slovak(fake_.URL(""));
  const std::string page = fake_.URL("/?stratene-a-odcudzene-doklady");
  EXPECT_EQ(svc->url(), page);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].number);
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = cases[i].number, .DocumentType = cases[i].type}, 5);
    ASSERT_TRUE(o.Error.ok()) << o.Error.error().message();
    auto reqs = fake_.Requests();
    // The fake keeps the requests of earlier cases, so after case i there are i + 1 of them and
    // the newest is last. This also shows that one check sends exactly one request.
    ASSERT_EQ(reqs.size(), i + 1);
    const testutil::RecordedRequest& r = reqs.back();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/?stratene-a-odcudzene-doklady");
    EXPECT_EQ(r.Body, cases[i].body);
    EXPECT_THAT(r.Header, Contains(Header("User-Agent",
                                          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                          "Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0")));
    EXPECT_THAT(r.Header,
                Contains(Header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")));
    EXPECT_THAT(r.Header, Contains(Header("Accept-Language", "sk-SK,sk;q=0.9,cs;q=0.8,en;q=0.7")));
    EXPECT_THAT(r.Header, Contains(Header("Content-Type", "application/x-www-form-urlencoded")));
    // The form names its own page as the referring one, query included, as a browser does when a
    // page posts to itself.
    EXPECT_THAT(r.Header, Contains(Header("Referer", page)));
  }
}

TEST_F(OnlineCheckTest, SlovakRefusalsSendNothingAndGiveNoResult) {
  struct Case {
    std::string type, number, error;
  };
  // The type is compared exactly, so an empty one is refused like an unknown one. "A" and "" are
  // below the two characters the series needs; "AB" in the test above is the first length that
  // passes.
  for (const Case& c : {Case{"DRIVING_LICENSE", "AB123456", "invalid document type: DRIVING_LICENSE"},
                        Case{"", "AB123456", "invalid document type: "},
                        Case{"ID", "A", "invalid document number length"},
                        Case{"ID", "", "invalid document number length"}}) {
    SCOPED_TRACE(c.type + "/" + c.number);
    auto svc = Slovak(fake_.URL(""));
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = c.number, .DocumentType = c.type}, 5);
    EXPECT_FALSE(o.Result.has_value());
    ASSERT_FALSE(o.Error.ok());
    EXPECT_EQ(o.Error.error().message(), c.error);
    // The engine's entry point must pass the refusal on in the same form, an error without a
    // result, so that the engine cannot take it for a verdict.
    onlinecheck::CheckAnswer a = svc->Check({.DocumentNumber = c.number, .DocumentType = c.type}, 5);
    EXPECT_FALSE(a.Result.has_value());
    EXPECT_FALSE(a.Error.ok());
  }
  // Looked at after all the cases: eight calls, two for each case, have left the fake without a
  // single request.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(OnlineCheckTest, SlovakVerdictComesFromThePageWhateverItsStatus) {
  struct Case {
    const char* name;
    int status;
    std::string page;
    bool valid, found;
    std::string state, details, error;
  };
  // The sentences decide, not the HTTP status: a 503 page that says "stolen" is INVALID, while a
  // 500 page without a known sentence is UNKNOWN. In the last case only the closing full stop is
  // missing, which is enough for UNKNOWN. UNKNOWN comes with Valid false and a text in
  // ErrorMessage, yet the outcome's Error stays ok because the request itself succeeded.
  const std::vector<Case> cases = {
      {"both sentences", 200, kLostPage, false, true, "INVALID",
       "Doklad bol nájdený v databáze stratených a odcudzených dokladov MINV SR", ""},
      {"stolen", 200, kStolenPage, false, true, "INVALID",
       "Doklad bol nájdený v databáze stratených a odcudzených dokladov MINV SR", ""},
      {"not registered", 200, kCleanPage, true, false, "VALID",
       "Doklad nebol nájdený v databáze stratených a odcudzených dokladov MINV SR", ""},
      {"error page with a verdict", 503, kStolenPage, false, true, "INVALID",
       "Doklad bol nájdený v databáze stratených a odcudzených dokladov MINV SR", ""},
      {"server error", 500, "<html><body>Služba je dočasne nedostupná</body></html>", false, false, "UNKNOWN",
       "Nepodarilo sa určiť, či je doklad platný", "Could not parse response from MINV SK service"},
      {"sentence without its full stop", 200, "<p>Doklad je stratený</p>", false, false, "UNKNOWN",
       "Nepodarilo sa určiť, či je doklad platný", "Could not parse response from MINV SK service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the answer for the same path anew in every case, so the page and status of the case
    // before do not carry over.
    fake_.Answer("/", {.Status = c.status, .Body = c.page});
    auto svc = Slovak(fake_.URL(""));
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 5);
    ASSERT_TRUE(o.Error.ok()) << o.Error.error().message();
    ASSERT_TRUE(o.Result.has_value());
    const CheckResult& r = *o.Result;
    EXPECT_EQ(r.ServiceName, "MINV_SK_STRATENE_DOKLADY");
    EXPECT_EQ(r.ServiceURL, fake_.URL("/?stratene-a-odcudzene-doklady"));
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.DocumentFound, c.found);
    EXPECT_EQ(r.Status, c.state);
    EXPECT_EQ(r.Details, c.details);
    EXPECT_EQ(r.ErrorMessage, c.error);
    // The Slovak service leaves these two fields empty even for the 503 and 500 pages. The
    // Slovenian and Ukrainian services fill them.
    EXPECT_EQ(r.ResponseCode, "");
    EXPECT_EQ(r.ResponseData, "");
    EXPECT_TRUE(r.AutomatedCheck);
    EXPECT_GE(r.DurationMs, 0);
    onlinecheck::CheckAnswer a = svc->Check({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 5);
    ASSERT_TRUE(a.Error.ok());
    ASSERT_TRUE(a.Result.has_value());
    EXPECT_EQ(a.Result->Status, c.state);
    EXPECT_EQ(a.Result->Valid, c.valid);
    EXPECT_EQ(a.Result->DocumentFound, c.found);
    EXPECT_EQ(a.Result->Details, c.details);
    EXPECT_EQ(a.Result->ResponseCode, "");
  }
}

TEST_F(OnlineCheckTest, SlovenianAndUkrainianFetchThePageAndAskForAManualCheck) {
  struct Case {
    const char* name;
    // The two modules have separate NewService functions with the same signature and result, so a
    // function per case lets a single loop body test both.
    std::function<std::shared_ptr<PageService>(const std::string&)> make;
    std::string path, serviceName, language, details;
    int status;
    std::string page;
  };
  // The Slovenian case answers 404 on purpose: a status that is no success is still recorded and
  // gives neither an error nor a different verdict.
  const std::vector<Case> cases = {
      {"slovenian 404", [](const std::string& b) { return si::NewService({}, PageURL(b, si::kPagePath)); },
       "/si/podrocja/osebni-dokumenti", "EUPRAVA_SI_ODTUJENI_DOKUMENTI", "sl-SI,sl;q=0.9,en;q=0.8",
       "e-Uprava SI služba vyžaduje manuální kontrolu přes webové rozhraní", 404,
       "<html><body>Stran ni bila najdena. Osebni dokumenti</body></html>"},
      {"ukrainian 200", [](const std::string& b) { return ua::NewService({}, PageURL(b, ua::kPagePath)); },
       "/services/nd.html", "DMSU_UA_NEVALIDNI_DOKLADY", "uk-UA,uk;q=0.9,en;q=0.8",
       "DMSU UA služba vyžaduje manuální kontrolu přes webové rozhraní", 200,
       "<html><body>Перевірка недійсних документів</body></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::HTTPFake page;
    page.Answer(c.path, {.Status = c.status, .Header = {{"Content-Type", "text/html; charset=utf-8"}}, .Body = c.page});
    auto svc = c.make(page.URL(""));
    // Personal fields are filled in so that the checks below can show that none of them leaves the
    // process.
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID", .IssuingCountry = "SVN",
                                         .DateOfBirth = "1980-01-02", .Surname = "NOVAK"},
                                        5);
    ASSERT_TRUE(o.Error.ok()) << o.Error.error().message();
    ASSERT_TRUE(o.Result.has_value());
    const CheckResult& r = *o.Result;
    EXPECT_EQ(r.ServiceName, c.serviceName);
    EXPECT_EQ(r.ServiceURL, page.URL(c.path));
    EXPECT_TRUE(r.Valid);
    EXPECT_FALSE(r.DocumentFound);
    EXPECT_EQ(r.Status, "MANUAL_CHECK_REQUIRED");
    EXPECT_EQ(r.Details, c.details);
    EXPECT_EQ(r.ResponseCode, std::to_string(c.status));
    // The body is kept byte for byte, Cyrillic text included, and unlike in the Slovak check no
    // verdict is read from it.
    EXPECT_EQ(r.ResponseData, c.page);
    EXPECT_EQ(r.ErrorMessage, "");
    EXPECT_FALSE(r.AutomatedCheck);

    // Taken before the Check call further down, which sends a second request and would make the
    // count 2.
    auto reqs = page.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Target, c.path);
    EXPECT_EQ(reqs[0].Body, "");
    EXPECT_THAT(reqs[0].Header, Contains(Header("User-Agent", "Kestova-OnlineCheck (Quorvant s.r.o.)")));
    EXPECT_THAT(reqs[0].Header,
                Contains(Header("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")));
    EXPECT_THAT(reqs[0].Header, Contains(Header("Accept-Language", c.language)));
    // The method, target and body are compared exactly above, which leaves the headers as the
    // place where the number or the surname could still slip through. Only the digits are searched
    // for, so the number is also found without its series.
    for (const auto& [k, v] : reqs[0].Header) {
      EXPECT_THAT(v, Not(HasSubstr("123456"))) << k;
      EXPECT_THAT(v, Not(HasSubstr("NOVAK"))) << k;
    }

    onlinecheck::CheckAnswer a = svc->Check({.DocumentNumber = "AB123456"}, 5);
    ASSERT_TRUE(a.Error.ok());
    ASSERT_TRUE(a.Result.has_value());
    EXPECT_EQ(a.Result->Status, "MANUAL_CHECK_REQUIRED");
    EXPECT_EQ(a.Result->ResponseCode, std::to_string(c.status));
    EXPECT_TRUE(a.Result->Valid);
  }
}

// A failure after the input checks gives both halves of an outcome: the error, and a result with
// the same text in ErrorMessage. The refusals of type and length give the error alone.
TEST_F(OnlineCheckTest, AFailedRequestGivesTheResultWithItsError) {
  const std::string closed = ClosedBase();
  {
    auto svc = si::NewService({}, PageURL(closed, si::kPagePath));
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = "AB123456"}, 5);
    ASSERT_FALSE(o.Error.ok());
    EXPECT_THAT(o.Error.error().message(), StartsWith("HTTP request failed: "));
    ASSERT_TRUE(o.Result.has_value());
    // For this service Valid is true even when the page was not reached, so a caller has to look
    // at Error before it relies on Valid.
    EXPECT_TRUE(o.Result->Valid);
    EXPECT_EQ(o.Result->ErrorMessage, o.Error.error().message());
    EXPECT_EQ(o.Result->ServiceName, "EUPRAVA_SI_ODTUJENI_DOKUMENTI");
    EXPECT_EQ(o.Result->ResponseCode, "");
    onlinecheck::CheckAnswer a = svc->Check({.DocumentNumber = "AB123456"}, 5);
    EXPECT_FALSE(a.Error.ok());
    ASSERT_TRUE(a.Result.has_value());
    EXPECT_TRUE(a.Result->Valid);
  }
  {
    CheckOutcome o = Slovak(closed)->CheckDocument({.DocumentNumber = "123456", .DocumentType = "PASSPORT"}, 5);
    ASSERT_FALSE(o.Error.ok());
    EXPECT_THAT(o.Error.error().message(), StartsWith("HTTP request failed: "));
    ASSERT_TRUE(o.Result.has_value());
    EXPECT_EQ(o.Result->ErrorMessage, o.Error.error().message());
    // No page was read, so there is no verdict at all: Status stays empty and is not "UNKNOWN",
    // which stands for a page that was read but not understood.
    EXPECT_EQ(o.Result->Status, "");
  }
  // An address that is no web address cannot become a request.
  for (const std::string& url : {std::string(""), std::string("ftp://host/x"), std::string("https://")}) {
    SCOPED_TRACE(url);
    CheckOutcome o = ua::NewService({}, url)->CheckDocument({.DocumentNumber = "AB123456"}, 5);
    ASSERT_FALSE(o.Error.ok());
    EXPECT_THAT(o.Error.error().message(), StartsWith("failed to create HTTP request: "));
    ASSERT_TRUE(o.Result.has_value());
    EXPECT_TRUE(o.Result->Valid);
  }
}

TEST_F(OnlineCheckTest, APageAboveTenMebibytesIsNotRead) {
  // One byte above the cap: 10 << 20 is 10485760, so the page has 10485761 bytes.
  const std::string big(static_cast<std::size_t>(kMaxPageBytes) + 1, 'x');
  // A declared length can be refused before the body is read, while a chunked body shows its size
  // only as it arrives. Both ways have to end in the same error.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    testutil::HTTPFake page;
    page.Answer("/", {.Body = big, .Chunked = chunked});
    page.Answer("/si/podrocja/osebni-dokumenti", {.Body = big, .Chunked = chunked});
    CheckOutcome sk = Slovak(page.URL(""))->CheckDocument({.DocumentNumber = "123456", .DocumentType = "PASSPORT"}, 10);
    ASSERT_FALSE(sk.Error.ok());
    EXPECT_EQ(sk.Error.error().message(), "failed to read response body: response too large");
    // A name before "::" is looked up among namespaces, types and templates only, so the local
    // variable si does not hide the namespace si in its own initializer.
    CheckOutcome si = si::NewService({}, PageURL(page.URL(""), si::kPagePath))->CheckDocument({}, 10);
    ASSERT_FALSE(si.Error.ok());
    EXPECT_EQ(si.Error.error().message(), "failed to read response body: response too large");
    ASSERT_TRUE(si.Result.has_value());
    // The part that arrived before the cap was passed is dropped, so a cut page cannot be taken
    // for a whole one.
    EXPECT_EQ(si.Result->ResponseData, "");
  }
  // Exactly the cap is read.
  testutil::HTTPFake page;
  // The cap is inclusive: a body of exactly 10485760 bytes passes and is returned in full.
  page.Answer("/services/nd.html", {.Body = std::string(static_cast<std::size_t>(kMaxPageBytes), 'y')});
  CheckOutcome ok = ua::NewService({}, PageURL(page.URL(""), ua::kPagePath))->CheckDocument({}, 10);
  ASSERT_TRUE(ok.Error.ok()) << ok.Error.error().message();
  EXPECT_EQ(ok.Result->ResponseData.size(), kMaxPageBytes);
}

TEST_F(OnlineCheckTest, DocumentNumbersAreMaskedInTheLog) {
  struct Case {
    std::string number, masked;
  };
  // Four characters still give only "****"; from five on, the first and last two are shown, so
  // "12345" hides just the 3. The last case counts characters, not bytes: its letters with a caron
  // take two bytes each.
  for (const Case& c : {Case{"AB123456", "AB****56"}, Case{"1234", "****"}, Case{"12345", "12****45"},
                        Case{"", "****"}, Case{"ČŠ1Ž99", "ČŠ****99"}}) {
    EXPECT_EQ(maskDocumentNumber(c.number), c.masked) << c.number;
  }
  fake_.Answer("/", {.Body = kCleanPage});
  fake_.Answer("/services/nd.html", {.Body = "ok"});
  // The log has to show both forms of the mask, so one check uses a long number and the other one
  // of four characters. They also run different service classes, so the log lines of both are
  // covered.
  ASSERT_TRUE(Slovak(fake_.URL(""))->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 5).Error.ok());
  ASSERT_TRUE(ua::NewService({}, PageURL(fake_.URL(""), ua::kPagePath))->CheckDocument({.DocumentNumber = "1234"}, 5)
                  .Error.ok());
  const std::string text = log_->text();
  EXPECT_THAT(text, HasSubstr("Service.Check: starting check"));
  EXPECT_THAT(text, HasSubstr("AB****56"));
  EXPECT_THAT(text, HasSubstr("documentNumber=****"));
  EXPECT_THAT(text, Not(HasSubstr("AB123456")));
  // The space limits the match to digits that end a word, so a longer number that merely begins
  // with 1234 does not fail the test.
  EXPECT_THAT(text, Not(HasSubstr("1234 ")));
  EXPECT_THAT(text, HasSubstr("Service.Check: sending HTTP request"));
  EXPECT_THAT(text, HasSubstr("Service.Check: received response"));
  // The two bytes are the Ukrainian fake's body "ok"; the log gives the size of a page.
  EXPECT_THAT(text, HasSubstr("bodySize=2"));
  EXPECT_THAT(text, HasSubstr("Service.Check: check completed"));

  // A module without logger writes nothing.
  sk::SetLogger(nullptr);
  const std::size_t before = log_->text().size();
  ASSERT_TRUE(Slovak(fake_.URL(""))->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 5).Error.ok());
  EXPECT_EQ(log_->text().size(), before);
}

// The host names end in .invalid, a domain reserved never to resolve. A call to one of them can
// therefore succeed only through the proxy, which makes success or failure show the route taken.
TEST_F(OnlineCheckTest, OnlyTheSlovakRequestGoesThroughTheEnvironmentsProxy) {
  testutil::HTTPFake proxy;
  proxy.Answer("http://sk.invalid/", {.Body = kStolenPage});
  // The proxy is ready to answer for these two pages as well. If a request did go through it, the
  // call would succeed and the error expected below would be missing.
  proxy.Answer("http://si.invalid/si/podrocja/osebni-dokumenti", {.Body = "proxied"});
  proxy.Answer("http://ua.invalid/services/nd.html", {.Body = "proxied"});
  setenv("http_proxy", proxy.URL("").c_str(), 1);
  // Empty exception lists, so that no host is exempt and the Slovak request has to take the proxy.
  setenv("NO_PROXY", "", 1);
  setenv("no_proxy", "", 1);

  CheckOutcome skO = Slovak("http://sk.invalid")->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 5);
  ASSERT_TRUE(skO.Error.ok()) << skO.Error.error().message();
  EXPECT_EQ(skO.Result->Status, "INVALID");

  // Unknown hosts cannot be reached directly, and the proxy never sees them.
  for (auto svc : {si::NewService({}, PageURL("http://si.invalid", si::kPagePath)),
                   ua::NewService({}, PageURL("http://ua.invalid", ua::kPagePath))}) {
    CheckOutcome o = svc->CheckDocument({.DocumentNumber = "AB123456"}, 5);
    ASSERT_FALSE(o.Error.ok());
    EXPECT_THAT(o.Error.error().message(), StartsWith("HTTP request failed: "));
  }
  // A reachable page is fetched directly although libcurl would send even
  // loopback requests through the proxy.
  fake_.Answer("/si/podrocja/osebni-dokumenti", {.Body = "direct"});
  // Also shows that a request without a document number is accepted here; the page services need
  // the number only for their log line.
  CheckOutcome direct = si::NewService({}, PageURL(fake_.URL(""), si::kPagePath))->CheckDocument({}, 5);
  ASSERT_TRUE(direct.Error.ok()) << direct.Error.error().message();
  EXPECT_EQ(direct.Result->ResponseData, "direct");

  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  // A client sends a proxy the absolute address in the request line, while the direct requests in
  // the other tests show only path and query.
  EXPECT_EQ(seen[0].Target, "http://sk.invalid/?stratene-a-odcudzene-doklady");
  EXPECT_EQ(seen[0].Body, "cisIo=123456&cislo=123456&druh=1&seria=AB");
  // The one request is the direct Slovenian fetch; the Slovak post went to the proxy and never
  // reached this fake.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// One shared service, two callers with their own time-outs, a page that
// never answers: each call ends with its own time-out.
TEST_F(OnlineCheckTest, ConcurrentCallsKeepTheirOwnTimeouts) {
  fake_.Answer("/", {.Stall = true});
  fake_.Answer("/si/podrocja/osebni-dokumenti", {.Stall = true});
  auto slovak = Slovak(fake_.URL(""));
  auto slovenian = si::NewService({}, PageURL(fake_.URL(""), si::kPagePath));
  // The services are tested one after the other, each with two calls at once, so the test takes
  // about 3 s for each. The plain pointers are good because slovak and slovenian own the services
  // until the test ends.
  for (onlinecheck::Service* svc : std::vector<onlinecheck::Service*>{slovak.get(), slovenian.get()}) {
    std::atomic<int> order{0};
    struct Call {
      int timeout;
      onlinecheck::CheckAnswer answer;
      int finished = 0;
    };
    // The longer call is started first. If the calls waited for each other or shared one time-out,
    // the 1 s call could not finish ahead of it with its own limit in the message.
    Call calls[2] = {{3, {}}, {1, {}}};
    std::vector<std::thread> threads;
    for (Call& c : calls) {
      // Each thread writes only to its own Call, and the shared counter is atomic. The results are
      // read after both joins, so they need no lock.
      threads.emplace_back([&, svc] {
        c.answer = svc->Check({.DocumentNumber = "123456", .DocumentType = "PASSPORT"}, c.timeout);
        c.finished = ++order;
      });
    }
    for (auto& t : threads) t.join();
    for (const Call& c : calls) {
      SCOPED_TRACE(c.timeout);
      ASSERT_FALSE(c.answer.Error.ok());
      EXPECT_THAT(c.answer.Error.error().message(), StartsWith("HTTP request failed: "));
      EXPECT_THAT(c.answer.Error.error().message(), HasSubstr("timed out after " + std::to_string(c.timeout) + "s"));
      ASSERT_TRUE(c.answer.Result.has_value());
    }
    // calls[1] is the 1 s call; it draws 1 from the counter when it ends first, and the 3 s call
    // then draws 2.
    EXPECT_EQ(calls[1].finished, 1) << "the 1 s call ended after the 3 s call";
  }
  // Lets go of the requests the fake is still holding before the fixture destroys it.
  fake_.ReleaseStalls();
}

// Works without the fixture and sends nothing: it only reads the settings the services derive, so
// made-up hosts and even an empty address will do.
TEST(OnlineCheckSettingsTest, ClientSettingsFollowTheCall) {
  auto svc = sk::NewService(std::nullopt, "https://sk.example/?stratene-a-odcudzene-doklady");
  EXPECT_EQ(svc->config().Timeout, 30);
  httpclient::ClientOptions o = svc->initHTTPClient(7);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(7));
  EXPECT_EQ(o.ConnectTimeout, std::chrono::seconds(7));
  EXPECT_EQ(o.Proxy, httpclient::ProxyMode::kEnvironment);
  EXPECT_EQ(o.MinTLS, httpclient::TLSVersion::k1_2);
  EXPECT_EQ(o.MaxTLS, httpclient::TLSVersion::k1_3);
  EXPECT_EQ(o.Version, httpclient::HTTPVersion::kTryHTTP2);
  EXPECT_EQ(o.KeepAliveInterval, std::chrono::seconds(30));
  EXPECT_EQ(o.MaxBodyBytes, kMaxPageBytes);
  // A call time-out of 0 falls back to the configured one: 30 s for a service made without a
  // configuration, 12 s for one set to 12.
  EXPECT_EQ(svc->initHTTPClient(0).Timeout, std::chrono::seconds(30));
  EXPECT_EQ(sk::NewService(ServiceConfig{.Timeout = 12}, "")->initHTTPClient(0).Timeout, std::chrono::seconds(12));

  auto page = si::NewService({.Timeout = 30}, "https://si.example/si/podrocja/osebni-dokumenti");
  httpclient::ClientOptions p = page->HTTPClientOptions(4);
  EXPECT_EQ(p.Timeout, std::chrono::seconds(4));
  // Zero means that this client sets no connect limit of its own, so connecting counts against the
  // overall 4 s. The Slovak client sets both limits to the call's time-out.
  EXPECT_EQ(p.ConnectTimeout, lib::Duration{});
  EXPECT_EQ(p.Proxy, httpclient::ProxyMode::kNone);
  EXPECT_EQ(p.MinTLS, httpclient::TLSVersion::k1_2);
  EXPECT_EQ(p.MaxTLS, httpclient::TLSVersion::kAny);
  ASSERT_TRUE(p.Pool);
  // Each service has its own pool, so the idle limits differ: 10 connections here against 100 for
  // the Slovak service.
  EXPECT_EQ(p.Pool->options().MaxIdle, 10);
  EXPECT_EQ(o.Pool->options().MaxIdle, 100);

  EXPECT_EQ(PageURL("www.minv.sk", sk::kPagePath), "https://www.minv.sk/?stratene-a-odcudzene-doklady");
  // An address with a scheme keeps it, http included. Its closing slash is dropped before the path
  // is added, since the path brings its own.
  EXPECT_EQ(PageURL("http://127.0.0.1:8080/", ua::kPagePath), "http://127.0.0.1:8080/services/nd.html");
  // A blank base gives an empty address and not the bare path, so a later call fails with the
  // "failed to create HTTP request" error.
  EXPECT_EQ(PageURL(" ", si::kPagePath), "");
}

}  // namespace
}  // namespace kestova::server::online
