// The official list routes behind the real router and serve loop, with a
// login session, over real list files; the lists are downloaded from a
// loopback web server standing in for the ministry and the EU file service.
#include "server/checks/officiallists/routes.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "server/checks/czlists/czlists.h"
#include "zipfile/testing/zip_maker.h"
#include "server/checks/sanctions/sanctions.h"
#include "server/checks/sanctions/testing/list_maker.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/sysdb/liststore.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::officiallists {
namespace {

using ::testing::HasSubstr;
using kestova::testing::RoutedReply;

// Send puts this cookie on its requests, and the session check in SetUp compares its value with
// the literal "test-admin", so the two have to change together.
constexpr char kCookie[] = "login=test-admin";
// The reply when the cause goes only to the log; tests that expect it also look for the cause in
// the captured log. A failed download is different: its reply carries the error text itself.
constexpr char kInternal[] = R"({"status":"error","error":"Internal server error"})";
// The fake web server answers by path, so both paths must equal the ones the handlers ask for; the
// host part comes from the options.
constexpr char kEUPath[] = "/fsd/fsf/public/files/xmlFullSanctionsList_1_1/content";
constexpr char kCZPath[] = "/neplatne-doklady/ViewFile.aspx";

// The strings go into the XML as they are, so a caller must escape them itself, as EUList does
// with "&amp;". The id becomes the logicalId, under which searches return the person, and the
// reference, e.g. 9 gives "EU.9".
std::string Person(int id, const std::string& programme, const std::string& whole, const std::string& last) {
  return "<sanctionEntity euReferenceNumber=\"EU." + std::to_string(id) + "\" logicalId=\"" + std::to_string(id) +
         "\">\n  <regulation numberTitle=\"2022/427\" programme=\"" + programme +
         "\" logicalId=\"1\"/>\n  <subjectType code=\"person\" classificationCode=\"P\"/>\n"
         "  <nameAlias firstName=\"Ivan\" lastName=\"" + last + "\" wholeName=\"" + whole +
         "\" regulationLanguage=\"EN\"/>\n  <birthdate birthdate=\"1970-05-03\" year=\"1970\"/>\n"
         "  <citizenship countryIso2Code=\"CN\"/>\n</sanctionEntity>\n";
}

// Persons 9 (CHINA), 10 (XYZ) and 11, whose name holds "&".
std::string EUList() {
  // The ids are chosen so that text order differs from number order: a search returns 10, 11, 9.
  // CHINA has a Czech programme name while XYZ has none and is shown unchanged.
  return sanctions_testing::ListHead() + Person(9, "CHINA", "Ivan Petrov", "Petrov") +
         Person(10, "XYZ", "Ivan Orlov", "Orlov") + Person(11, "RUS", "Orlov &amp; Sons", "Orlov") +
         sanctions_testing::kListTail;
}

// One table for both Czech lists: 150 numbers N000..N149 besides AB1234 and XAB12.
std::string CZList() {
  std::string csv;
  // Padding to three digits makes text order equal number order, so the tests can work out which
  // key stands at an offset. 150 rows also exceed the default page of 100.
  for (int i = 0; i < 150; ++i) csv += "N" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ";N\n";
  // AB1234 begins with "ab12" and XAB12 only contains it, so a search for "ab12" that finds both
  // proves a substring match. The second column comes back as invalidDate.
  csv += "AB1234;N\nXAB12;O\n";
  return zipfile_testing::MakeZip({{"OP.csv", csv}});
}

// Plays the part of the server around the handlers: it owns the configuration and the two
// checkers, which start as null and are filled only through the set callbacks when an update makes
// them. Requests go through the router, so the session check and the route table's checks are part
// of what is tested.
class OfficialListRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), nullptr, logger_.get());
    // One flag starts as true, so the overview has a set flag to show and the auto-update test has
    // one to turn off.
    cfg_.stoplists.czIdCardsAutoUpdate = true;
    // Short waits let the test with a locked list file fail after about a second; the concurrent
    // test raises them.
    cfg_.timeouts.stoplistDbSeconds = 1;
    cfg_.timeouts.databaseReadOnlySeconds = 1;
    cfg_.timeouts.blacklistDownloadSeconds = 10;

    RoutesOptions o;
    o.dataDir = dir_.path();
    // The handlers keep this pointer, so a test that changes cfg_ later changes what they read,
    // and a flag saved by a handler is visible in cfg_.
    o.config = &cfg_;
    // Called while a request is served, on a thread other than the test's, hence the way through
    // CZ() and its lock.
    o.stoplistChecker = [this]() -> std::shared_ptr<server::StoplistChecker> { return CZ(); };
    o.setStoplistChecker = [this](std::shared_ptr<server::StoplistChecker> c) {
      std::lock_guard lock(mu_);
      // The handlers know only the base class, while the tests call look-ups of the concrete one.
      // A checker of another class would be stored as null.
      cz_ = std::dynamic_pointer_cast<czlists::StoplistChecker>(c);
    };
    o.sanctionsChecker = [this]() -> std::shared_ptr<server::SanctionsChecker> { return EU(); };
    o.setSanctionsChecker = [this](std::shared_ptr<server::SanctionsChecker> c) {
      std::lock_guard lock(mu_);
      eu_ = std::dynamic_pointer_cast<sanctions::SanctionsChecker>(c);
    };
    // The virtual call reaches a derived fixture's override because the test framework calls SetUp
    // after construction is complete.
    if (WithListAddresses()) {
      o.czInvalidDocsHost = fake_.URL("");
      o.euSanctionsHost = fake_.URL("");
    }
    o.euSanctionsToken = "tok";
    // A proxy set in the environment of the test machine would otherwise receive the loopback
    // downloads.
    o.proxy = httpclient::ProxyMode::kNone;
    o.logger = logger_.get();
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, OfficialListHandlers(std::move(o)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("none.tgz");
    ro.env.appLog = logger_.get();
    // Returning with nothing written lets the request go on to its handler; without the right
    // cookie the check writes the 401 and aborts the request.
    ro.checkSession = [](Request& req, Response& res) {
      if (req.Cookie("login") == "test-admin") return;
      res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
      req.Abort();
    };
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  virtual bool WithListAddresses() const { return true; }

  // Returns its own reference, taken under the lock. The checker therefore stays alive during a
  // look-up even if an update publishes another one, and the lock is not held while the look-up
  // runs.
  std::shared_ptr<czlists::StoplistChecker> CZ() {
    std::lock_guard lock(mu_);
    return cz_;
  }
  std::shared_ptr<sanctions::SanctionsChecker> EU() {
    std::lock_guard lock(mu_);
    return eu_;
  }

  // Not part of SetUp, so that a test can begin with nothing to download. A later Answer for the
  // same path takes the place of these, which is how tests turn a good download into a failing
  // one.
  void ServeLists() {
    fake_.Answer(kEUPath, {.Body = EUList()});
    fake_.Answer(kCZPath, {.Header = {{"Content-Disposition", "attachment; filename=\"OP.zip\""}}, .Body = CZList()});
  }

  // Adds the route prefix and the login cookie; a test of a request without a login calls
  // served_->Send directly.
  RoutedReply Send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& type = "application/json") {
    return served_->Send(method, "/api/v1/blacklists" + path, body, type, kCookie);
  }

  // Returns a copy because the parsed tree ends with this call. The checks are EXPECT since the
  // fatal ASSERT forms cannot be used in a function that returns a value.
  static json::Value Data(const RoutedReply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v.ok() || v->Find("data") == nullptr) return {};
    return *v->Find("data");
  }

  // The overview record of `id`.
  json::Value Info(const std::string& id) {
    // Asks for the overview anew on each call, so the figures are those after the latest step. The
    // local keeps the array alive while the loop refers to its elements.
    json::Value d = Data(Send("GET", ""));
    for (const json::Value& b : d.as_array()) {
      if (b.Find("id")->as_string() == id) return b;
    }
    ADD_FAILURE() << "no list " << id;
    return {};
  }

  std::string CZDb(const std::string& name) { return dir_.Path("stop-list/cz-invalid-docs/" + name); }

  testutil::TempDir dir_;
  testutil::CapturedLogger cap_ = testutil::CapturedLogger::New();
  // Takes the logger out of cap_, so cap_ must be declared first: members are initialised in order
  // of declaration. The captured text is still read through cap_.out.
  std::shared_ptr<logging::Logger> logger_{std::move(cap_.logger)};
  tConfig cfg_;
  testutil::HTTPFake fake_;
  std::mutex mu_;
  std::shared_ptr<czlists::StoplistChecker> cz_;      // guarded by mu_
  std::shared_ptr<sanctions::SanctionsChecker> eu_;   // guarded by mu_
  // Declared last and so destroyed first, while the configuration, the lock and the checkers that
  // its handlers reach still exist.
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(OfficialListRoutesTest, FreshOverviewListsTheThreeLists) {
  RoutedReply r = Send("GET", "");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value d = Data(r);
  // Fatal, because the loop below indexes the array by the number of expected lists.
  ASSERT_EQ(d.as_array().size(), 3u);
  struct Want {
    std::string id, name, type, description;
  };
  const std::vector<Want> want = {
      {"eu-sanctions", "EU sankční seznamy", "eu-sanctions", "Evropská unie - sankční seznamy osob a organizací"},
      {"cz-invalid-docs-cz-passport", "Neplatné české pasy", "cz-passport",
       "MV ČR - databáze ztracených, odcizených a zneplatněných cestovních pasů"},
      {"cz-invalid-docs-cz-op", "Neplatné české občanské průkazy", "cz-op",
       "MV ČR - databáze ztracených, odcizených a zneplatněných občanských průkazů"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json::Value& b = d.as_array()[i];
    EXPECT_EQ(b.Find("id")->as_string(), want[i].id);
    EXPECT_EQ(b.Find("name")->as_string(), want[i].name);
    EXPECT_EQ(b.Find("type")->as_string(), want[i].type);
    EXPECT_EQ(b.Find("description")->as_string(), want[i].description);
    EXPECT_EQ(b.Find("recordCount")->as_number().i, 0);
    EXPECT_EQ(b.Find("databaseSize")->as_number().i, 0);
    // The zero time stands for "not yet" in both time fields.
    EXPECT_EQ(b.Find("lastUpdate")->as_string(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(b.Find("lastParsed")->as_string(), "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(d.as_array()[2].Find("autoUpdate")->as_bool(), true);
  // Looks at the raw text because a look-up by name in the parsed value would not show the order
  // of the fields.
  EXPECT_THAT(r.body, HasSubstr(R"("id":"eu-sanctions","name":)"));
  EXPECT_THAT(d.as_array()[0].Find("sourceUrl")->as_string(), HasSubstr(std::string(kEUPath) + "?token=tok"));

  // Identifiers are compared with regard to case, so the capital form is unknown.
  RoutedReply unknown = Send("POST", "/EU-SANCTIONS/update");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"status":"error","error":"Unknown blacklist ID"})");
  // Sent without the cookie, so the session check answers before the handler does.
  EXPECT_EQ(served_->Send("GET", "/api/v1/blacklists").status, 401);
}

TEST_F(OfficialListRoutesTest, UpdatesIndexTheListsAndMakeMissingCheckers) {
  ServeLists();
  RoutedReply eu = Send("POST", "/eu-sanctions/update");
  EXPECT_EQ(eu.body, R"({"status":"success","data":{"message":"EU sanctions updated successfully"}})");
  RoutedReply op = Send("POST", "/cz-invalid-docs-cz-op/update");
  EXPECT_EQ(op.body, R"({"status":"success","data":{"message":"Blacklist updated successfully"}})");
  EXPECT_THAT(cap_.out->text(), HasSubstr("CZ invalid ID cards blacklist updated successfully"));

  // Both checkers were made by the updates and answer at once.
  ASSERT_NE(EU(), nullptr);
  auto hits = EU()->Check({.LastName = "Petrov", .FirstName = "Ivan"});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_TRUE(hits->Found);
  ASSERT_NE(CZ(), nullptr);
  auto card = CZ()->CheckIDCard("AB1234");
  ASSERT_TRUE(card.ok()) << card.error().message();
  EXPECT_TRUE(card->Found);
  // The number is in the served table, yet the passport look-up fails: updating the identity cards
  // fills only their own file.
  EXPECT_FALSE(CZ()->CheckPassport("AB1234").ok());  // not downloaded yet

  json::Value info = Info("cz-invalid-docs-cz-op");
  // 150 generated numbers plus AB1234 and XAB12.
  EXPECT_EQ(info.Find("recordCount")->as_number().i, 152);
  EXPECT_EQ(info.Find("databaseSize")->as_number().i,
            static_cast<std::int64_t>(std::filesystem::file_size(CZDb("id-cards.db"))));
  EXPECT_NE(info.Find("lastUpdate")->as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(info.Find("lastUpdate")->as_string(), info.Find("lastParsed")->as_string());
  // For a Czech list this is the directory both lists share, whereas databaseSize above is the
  // size of the list's own file.
  EXPECT_EQ(info.Find("filePath")->as_string(), dir_.Path("stop-list/cz-invalid-docs"));
  json::Value euInfo = Info("eu-sanctions");
  EXPECT_EQ(euInfo.Find("recordCount")->as_number().i, 3);
  EXPECT_EQ(euInfo.Find("databaseSize")->as_number().i,
            static_cast<std::int64_t>(std::filesystem::file_size(sanctions::DatabasePath(dir_.path()))));
  EXPECT_EQ(Info("cz-invalid-docs-cz-passport").Find("recordCount")->as_number().i, 0);
}

// Builds good indexes first, then fails the updates at different stages: a refused download, an
// unusable file and a stalled download. The look-ups at the end must still find the first data.
TEST_F(OfficialListRoutesTest, FailedUpdatesLeaveTheListsAnsweringFromTheirOldIndex) {
  ServeLists();
  ASSERT_EQ(Send("POST", "/update-all").body,
            R"({"status":"success","data":{"message":"All blacklists updated successfully"}})");
  ASSERT_NE(CZ(), nullptr);
  ASSERT_NE(EU(), nullptr);

  fake_.Answer(kEUPath, {.Status = 500});
  fake_.Answer(kCZPath, {.Status = 500});
  RoutedReply all = Send("POST", "/update-all");
  EXPECT_EQ(all.status, 500);
  // All three names show that a failure does not stop the remaining lists from being tried. The
  // order is that of the updates, with identity cards before passports, unlike the overview.
  EXPECT_EQ(all.body, R"({"status":"error","error":"Blacklist update failed: eu-sanctions, )"
                      R"(cz-invalid-docs-cz-op, cz-invalid-docs-cz-passport"})");
  RoutedReply one = Send("POST", "/cz-invalid-docs-cz-op/update");
  EXPECT_EQ(one.status, 500);
  EXPECT_THAT(one.body, HasSubstr(R"({"status":"error","error":"HTTP 500)")) << one.body;
  EXPECT_THAT(cap_.out->text(), HasSubstr("Failed to update CZ invalid ID cards: "));

  // A rebuild that fails (a ZIP without a table) reopens the old index too.
  fake_.Answer(kCZPath, {.Body = zipfile_testing::MakeZip({{"readme.txt", "x"}})});
  EXPECT_EQ(Send("POST", "/cz-invalid-docs-cz-passport/update").status, 500);
  // Cut-off XML arrives with a good status, so the failure comes from reading the list and not
  // from the download.
  fake_.Answer(kEUPath, {.Body = "<export"});
  EXPECT_EQ(Send("POST", "/eu-sanctions/update").status, 500);

  // While a download is under way both lists go on answering.
  fake_.Answer(kCZPath, {.Stall = true});
  // Taken before the thread starts; counted later, the stalled request might already be included
  // and the wait would look for one more that never comes.
  const std::size_t asked = fake_.Requests().size();
  std::thread stalled([this] { EXPECT_EQ(Send("POST", "/cz-invalid-docs-cz-op/update").status, 500); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.Requests().size() > asked; }));
  auto during = CZ()->CheckIDCard("XAB12");
  EXPECT_TRUE(during.ok() && during->Found);
  // Has to come before the join, which would otherwise wait on the stalled download.
  fake_.ReleaseStalls();
  stalled.join();

  auto hits = EU()->Check({.LastName = "Petrov", .FirstName = "Ivan"});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_TRUE(hits->Found);
  // Both look-ups have the same signature, so one loop covers the identity cards and the
  // passports, whose failed updates took different ways.
  for (auto look : {&czlists::StoplistChecker::CheckIDCard, &czlists::StoplistChecker::CheckPassport}) {
    auto r = ((*CZ()).*look)("XAB12");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->Found);
  }
}

TEST_F(OfficialListRoutesTest, SearchOfAListNotDownloadedYetIsEmpty) {
  for (const char* id : {"eu-sanctions", "cz-invalid-docs-cz-passport", "cz-invalid-docs-cz-op"}) {
    SCOPED_TRACE(id);
    RoutedReply r = Send("GET", std::string("/") + id + "/search?q=ab");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success","data":{"results":[],"totalResults":0,"offset":0,"limit":100}})");
  }
  // A missing file is an ordinary empty result and must not leave a failure line in the log.
  EXPECT_THAT(cap_.out->text(), ::testing::Not(HasSubstr("Database search failed")));
}

// Runs the same set-up with both download hosts left unset.
class OfficialListRoutesWithoutAddressesTest : public OfficialListRoutesTest {
 protected:
  bool WithListAddresses() const override { return false; }
};

TEST_F(OfficialListRoutesWithoutAddressesTest, UpdatesSayWhichSettingIsMissing) {
  struct Case {
    std::string id, setting;
  };
  // The two Czech lists share one host setting, so both replies name it.
  const std::vector<Case> cases = {
      {"eu-sanctions", "euSanctionsHost"},
      {"cz-invalid-docs-cz-passport", "czInvalidDocsHost"},
      {"cz-invalid-docs-cz-op", "czInvalidDocsHost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RoutedReply r = Send("POST", "/" + c.id + "/update");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(R"({"status":"error","error":")"));
    EXPECT_THAT(r.body, HasSubstr("no address of the"));
    EXPECT_THAT(r.body, HasSubstr(c.setting));
  }
  // The updates are refused before any request goes out.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(OfficialListRoutesTest, ClearRemovesOnlyThatListsFile) {
  ServeLists();
  ASSERT_EQ(Send("POST", "/update-all").status, 200);
  // Makes sure the lock file exists beforehand, so that its absence later is the work of the
  // removal.
  ASSERT_TRUE(std::filesystem::exists(CZDb("passports.db-lock")));

  RoutedReply r = Send("DELETE", "/cz-invalid-docs-cz-passport/clear");
  EXPECT_EQ(r.body, R"({"status":"success","data":{"message":"Blacklist data cleared successfully"}})");
  EXPECT_FALSE(std::filesystem::exists(CZDb("passports.db")));
  EXPECT_FALSE(std::filesystem::exists(CZDb("passports.db-lock")));
  EXPECT_TRUE(std::filesystem::exists(CZDb("id-cards.db")));
  // The other Czech list stays open in the checker and goes on answering.
  EXPECT_TRUE(CZ()->CheckIDCard("AB1234").ok());
  auto pass = CZ()->CheckPassport("AB1234");
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().message(), "passports database not initialized");
  EXPECT_EQ(Info("cz-invalid-docs-cz-passport").Find("databaseSize")->as_number().i, 0);

  // A cleared list can be filled again, after which its look-ups work as before.
  ASSERT_EQ(Send("POST", "/cz-invalid-docs-cz-passport/update").status, 200);
  EXPECT_TRUE(CZ()->CheckPassport("AB1234").ok());

  EXPECT_EQ(Send("DELETE", "/eu-sanctions/clear").status, 200);
  // The checker object remains after the removal and reports an error; it does not become null.
  EXPECT_FALSE(EU()->Check({.LastName = "Petrov", .FirstName = "Ivan"}).ok());
  EXPECT_EQ(Send("DELETE", "/eu-sanctions/clear").status, 200);  // already gone
  EXPECT_EQ(Send("DELETE", "/other/clear").body, R"({"status":"error","error":"Unknown blacklist ID"})");
}

TEST_F(OfficialListRoutesTest, AutoUpdateFlagIsSavedInTheConfiguration) {
  // A body without the field counts as false. The flag was true from SetUp, so the change can be
  // seen.
  RoutedReply r = Send("POST", "/cz-invalid-docs-cz-op/auto-update", "{}");
  EXPECT_EQ(r.body, R"({"status":"success","data":{"message":"Auto-update setting saved"}})");
  EXPECT_FALSE(cfg_.IsCZIDCardsAutoUpdateEnabled());
  EXPECT_THAT(testutil::ReadFile(dir_.Path("config.json")), HasSubstr(R"("czIdCardsAutoUpdate": false)"));
  // The field name is matched without regard to case.
  EXPECT_EQ(Send("POST", "/eu-sanctions/auto-update", R"({"AUTOUPDATE":true})").status, 200);
  EXPECT_TRUE(cfg_.IsEUSanctionsAutoUpdateEnabled());
  EXPECT_TRUE(Info("eu-sanctions").Find("autoUpdate")->as_bool());

  // The beginning of a valid identifier is not enough, and this route repeats the unknown one in
  // its reply.
  RoutedReply unknown = Send("POST", "/cz-invalid-docs/auto-update", R"({"autoUpdate":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"status":"error","error":"Unknown blacklist ID: cz-invalid-docs"})");
  RoutedReply plain = Send("POST", "/eu-sanctions/auto-update", "{}", "text/plain");
  EXPECT_EQ(plain.body, R"({"status":"error","error":"Content-Type must be application/json"})");
  RoutedReply bad = Send("POST", "/eu-sanctions/auto-update", R"({"autoUpdate":"yes"})");
  EXPECT_EQ(bad.body, R"({"status":"error","error":"invalid request format"})");

  // A configuration that cannot be written: the shared 500 after the warning.
  std::filesystem::remove(dir_.Path("config.json"));
  // A directory in place of the file makes the write fail for every user, even one whom file
  // permissions would not stop. The file must be removed first, or the directory could not be
  // created.
  std::filesystem::create_directory(dir_.Path("config.json"));
  RoutedReply unsaved = Send("POST", "/cz-invalid-docs-cz-passport/auto-update", R"({"autoUpdate":true})");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body, kInternal);
  EXPECT_THAT(cap_.out->text(), HasSubstr("Failed to save auto-update setting for cz-invalid-docs-cz-passport: "));
}

TEST_F(OfficialListRoutesTest, SearchPagesAndMatches) {
  ServeLists();
  ASSERT_EQ(Send("POST", "/update-all").status, 200);
  struct Case {
    std::string query;
    std::int64_t total, offset, limit;
    std::vector<std::string> keys;  // the page's first keys
  };
  // Unusable numbers fall back to offset 0 and limit 100; 1001 also gives 100, not the nearest
  // allowed value. "%20%2B3z" decodes to " +3z" and is read as 3, and after AB1234, N000 and N001
  // the fourth key is N002. "NAME" finds all three persons because the match covers the stored
  // text with its field names. "%26" is "&" and finds nothing, although person 11 has one in the
  // name.
  const std::vector<Case> cases = {
      {"/cz-invalid-docs-cz-op/search?offset=abc", 152, 0, 100, {"AB1234", "N000"}},
      {"/cz-invalid-docs-cz-op/search?offset=-5&limit=0", 152, 0, 100, {"AB1234"}},
      {"/cz-invalid-docs-cz-op/search?limit=1001", 152, 0, 100, {}},
      {"/cz-invalid-docs-cz-op/search?limit=x&offset=%20%2B3z", 152, 3, 100, {"N002"}},
      {"/cz-invalid-docs-cz-passport/search?q=n&offset=200", 150, 200, 100, {}},
      {"/cz-invalid-docs-cz-passport/search?q=ab12", 2, 0, 100, {"AB1234", "XAB12"}},
      {"/eu-sanctions/search", 3, 0, 100, {"10", "11", "9"}},
      {"/eu-sanctions/search?q=NAME&limit=1&offset=1", 3, 1, 1, {"11"}},
      {"/eu-sanctions/search?q=%26", 0, 0, 100, {}},
      {"/eu-sanctions/search?q=orlov", 2, 0, 100, {"10", "11"}},
  };
  for (const Case& c : cases) {
    RoutedReply r = Send("GET", c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    json::Value d = Data(r);
    EXPECT_EQ(d.Find("totalResults")->as_number().i, c.total) << c.query;
    EXPECT_EQ(d.Find("offset")->as_number().i, c.offset) << c.query;
    EXPECT_EQ(d.Find("limit")->as_number().i, c.limit) << c.query;
    const auto& results = d.Find("results")->as_array();
    // The expected page size, e.g. 152 matches from offset 3 give min(100, 149) = 100, and 150
    // from offset 200 give 0. The inner maximum keeps a negative difference from becoming a huge
    // unsigned number.
    EXPECT_EQ(results.size(), static_cast<std::size_t>(std::min<std::int64_t>(
                                  c.limit, std::max<std::int64_t>(0, c.total - c.offset))))
        << c.query;
    for (std::size_t i = 0; i < c.keys.size() && i < results.size(); ++i) {
      // Czech hits are identified by documentNumber and EU hits by entityId; an empty field is
      // left out of the reply, so the missing one reads as null.
      const json::Value* key = results[i].Find("documentNumber");
      if (key == nullptr) key = results[i].Find("entityId");
      ASSERT_NE(key, nullptr) << c.query;
      EXPECT_EQ(key->as_string(), c.keys[i]) << c.query;
    }
  }

  RoutedReply cz = Send("GET", "/cz-invalid-docs-cz-op/search?q=xab");
  EXPECT_EQ(cz.body, R"({"status":"success","data":{"results":[{"documentNumber":"XAB12","invalidDate":"O"}],)"
                     R"("totalResults":1,"offset":0,"limit":100}})");
  // Kept in a local because the references below point into it.
  json::Value eu = Data(Send("GET", "/eu-sanctions/search"));
  const json::Value& ten = eu.Find("results")->as_array()[0];
  EXPECT_EQ(ten.Find("programme")->as_string(), "XYZ");
  EXPECT_EQ(ten.Find("programmeName")->as_string(), "XYZ");
  const json::Value& nine = eu.Find("results")->as_array()[2];
  EXPECT_EQ(nine.Find("programme")->as_string(), "CHINA");
  EXPECT_EQ(nine.Find("programmeName")->as_string(), "Čína");
  EXPECT_EQ(nine.Find("wholeName")->as_string(), "Ivan Petrov");
  EXPECT_EQ(nine.Find("euReferenceNumber")->as_string(), "EU.9");
  // Left out of the hit, although the XML from Person has a regulation and a first name.
  EXPECT_EQ(nine.Find("regulation"), nullptr);
  EXPECT_EQ(nine.Find("firstName"), nullptr);

  // The length of q in characters, tested before the identifier.
  std::string sixty;
  // Two bytes each in UTF-8, so the query has 120 bytes but 60 characters, which is within the
  // limit of 100.
  for (int i = 0; i < 60; ++i) sixty += "%C5%A1";  // š
  EXPECT_EQ(Send("GET", "/eu-sanctions/search?q=" + sixty).status, 200);
  const std::string long101(101, 'a');
  // 101 is the first length over the limit. The list name is unknown too, so the reply shows which
  // of the two checks comes first.
  RoutedReply tooLong = Send("GET", "/nothing/search?q=" + long101);
  EXPECT_EQ(tooLong.status, 400);
  // The text itself contains a bracket followed by a quote, which would end a raw string without
  // the x delimiter.
  EXPECT_EQ(tooLong.body, R"x({"status":"error","error":"Search query too long (max 100 characters)"})x");
  EXPECT_EQ(Send("GET", "/nothing/search").body, R"({"status":"error","error":"Unknown blacklist ID"})");
}

TEST_F(OfficialListRoutesTest, SearchWaitsForARebuildThenFails) {
  ServeLists();
  ASSERT_EQ(Send("POST", "/cz-invalid-docs-cz-op/update").status, 200);
  // The checker holds the list open, so it must let go before the test can take the file for
  // itself.
  ASSERT_TRUE(CZ()->Close(czlists::List::kIDCards).ok());
  // A rebuild holds the file alone.
  auto rebuild = OpenListStore(CZDb("id-cards.db"), ListAccess::kReadWrite, std::chrono::seconds(5));
  ASSERT_TRUE(rebuild.ok()) << rebuild.error().message();
  RoutedReply r = Send("GET", "/cz-invalid-docs-cz-op/search?q=AB");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  EXPECT_THAT(cap_.out->text(), HasSubstr("Database search failed for cz-invalid-docs-cz-op: failed to open database: "));
  // The overview keeps size and time of a file it cannot open in time.
  json::Value info = Info("cz-invalid-docs-cz-op");
  // Counting needs the file opened, so it falls back to 0, while the size does not depend on
  // opening it.
  EXPECT_EQ(info.Find("recordCount")->as_number().i, 0);
  EXPECT_GT(info.Find("databaseSize")->as_number().i, 0);
  // Resets the pointer inside the result, which closes the store and frees the file. The search
  // then works although the checker's list is still closed, since it opens the file itself.
  rebuild->reset();
  EXPECT_EQ(Data(Send("GET", "/cz-invalid-docs-cz-op/search?q=AB")).Find("totalResults")->as_number().i, 2);
}

// Updates, searches, overviews and look-ups at once: every search and
// overview answers, and the lists end on the new index.
TEST_F(OfficialListRoutesTest, ConcurrentUpdatesSearchesAndLookups) {
  // Long enough for readers to wait out a rebuild; with the one second of SetUp a slow rebuild
  // could fail them. Set before the threads start, as the handlers read these values.
  cfg_.timeouts.stoplistDbSeconds = 30;
  cfg_.timeouts.databaseReadOnlySeconds = 30;
  ServeLists();
  // Makes both checkers, so the readers can use CZ() and EU() without a test for null.
  ASSERT_EQ(Send("POST", "/update-all").status, 200);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    readers.emplace_back([&, t] {
      while (!done.load()) {
        RoutedReply r = t == 0   ? Send("GET", "")
                        : t == 1 ? Send("GET", "/cz-invalid-docs-cz-op/search?q=ab")
                                 : Send("GET", "/eu-sanctions/search?q=ivan");
        // Only the routes must answer every time. The results of the look-ups below are dropped,
        // since a list is closed for the time of its rebuild.
        if (r.status != 200) failures++;
        (void)CZ()->CheckIDCard("AB1234");
        (void)EU()->Check({.LastName = "Petrov", .FirstName = "Ivan"});
      }
    });
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("POST", "/update-all").status, 200);
  EXPECT_EQ(Send("POST", "/cz-invalid-docs-cz-passport/update").status, 200);
  // Must precede the joins, as the readers loop until they see it.
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(CZ()->CheckIDCard("AB1234")->Found);
  EXPECT_TRUE(CZ()->CheckPassport("AB1234")->Found);
  EXPECT_TRUE(EU()->Check({.LastName = "Petrov", .FirstName = "Ivan"})->Found);
}

TEST(OfficialListHelpersTest, IntegersFieldsAndProgrammes) {
  struct IntCase {
    std::string text;
    bool ok;
    std::int64_t value;
  };
  // Reading stops at the first character that is not a digit, so "+7x" gives 7 and "3.9" gives 3.
  // Spaces may stand before the sign but not after it, which makes "- 3" invalid.
  for (const IntCase& c : std::vector<IntCase>{{"12", true, 12},   {"  -5", true, -5}, {"+7x", true, 7},
                                               {"abc", false, 0},  {"", false, 0},     {"- 3", false, 0},
                                               {"3.9", true, 3}}) {
    auto v = parseIntParam(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (v.ok()) { EXPECT_EQ(*v, c.value) << c.text; }
  }
  // In the raw string the backslashes are part of the stored text. The scan for the closing quote
  // does not interpret them, so the name ends at the quote before Wei.
  DatabaseEntry e = extractEUSanctionsFields(
      R"({"LogicalID":"5","NameAliases":[{"WholeName":"Li \"Wei\" Co","LatinName":"Li"}],"Programme":"ISIL"})");
  EXPECT_EQ(e.EntityID, "5");
  EXPECT_EQ(e.WholeName, "Li \\");  // cut at the escaped quote, the backslash kept
  EXPECT_EQ(e.ProgrammeName, "Islámský stát (ISIL/Da'esh)");
  // A field missing from the record stays empty and is no error.
  EXPECT_EQ(e.BirthYear, "");
  // Codes are compared with regard to case: the small form is no known code and comes back
  // unchanged.
  EXPECT_EQ(getSanctionProgrammeName("china"), "china");
  EXPECT_EQ(getSanctionProgrammeName(""), "");
  EXPECT_EQ(getSanctionProgrammeName("GUINEABISS"), "Guinea-Bissau");
}

}  // namespace
}  // namespace kestova::server::officiallists
