// The manual stoplist routes behind the real router and serve loop, with a
// login session, over real list files; imports from a loopback web server.
#include "server/checks/manual/routes.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <tuple>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "lib/uuid.h"
#include "server/checks/manual/importer.h"
#include "server/checks/manual/manual.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::manual {
namespace {

using ::testing::HasSubstr;
using kestova::testing::RoutedReply;

// Must match the login that checkSession in SetUp lets through.
constexpr char kCookie[] = "login=test-admin";
// This reply hides the cause, so tests that expect it look for the cause in the log.
constexpr char kInternal[] = R"({"status":"error","error":"Internal server error"})";
constexpr char kBadURL[] = R"({"status":"error","error":"importURL must be an http or https address with a host"})";
// Well formed, so it passes the check of the path and reaches the handlers, where no list is found
// under it unless a test stores one.
constexpr char kUnknown[] = "0b7d6a1c-0000-4000-8000-0000000000aa";
// Where the fake clock starts; time stands still until a test advances it.
const lib::Time kNow = lib::Time::DateLocal(2025, 6, 2, 10, 0, 0);

// Runs the real manager and importer over a temporary directory behind the real router. Requests
// reach them through Served(), which Withdraw can empty, while manager_ stays with the test to
// look into the store directly and compare it with the replies.
class ManualRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewManualStoplistManager(dir_.path(), {.Log = logger_, .Clock = &clock_});
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = *m;
    // No proxy, because the addresses imported here belong to a web server on the loopback
    // interface.
    importer_ = std::make_shared<ManualStoplistImporter>(
        manager_, ImporterOptions{.Proxy = httpclient::ProxyMode::kNone, .Log = logger_, .Clock = &clock_});
    served_manager_ = manager_;
    served_importer_ = importer_;

    // The options get no logger and no stop signal, so the handlers log through the request's
    // logger, set in ro.env below, and imports run under the background context.
    RoutesOptions o;
    o.manager = [this]() -> std::shared_ptr<server::ManualStoplistManager> { return Served().first; };
    o.importer = [this]() -> std::shared_ptr<server::ManualStoplistImporter> { return Served().second; };
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, ManualStoplistHandlers(std::move(o)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("none.tgz");
    ro.env.appLog = logger_.get();
    // Abort is what stops the request; returning without it lets the handler run.
    ro.checkSession = [](Request& req, Response& res) {
      if (req.Cookie("login") == "test-admin") return;
      res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
      req.Abort();
    };
    // Asks the same source as the handlers, so after Withdraw the route table and the handlers
    // agree that the manager is gone.
    ro.hasManualStoplistManager = [this] { return Served().first != nullptr; };
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // What the handlers are given; the test may take either away.
  std::pair<std::shared_ptr<ManualStoplistManager>, std::shared_ptr<ManualStoplistImporter>> Served() {
    // Called from the server while the test may be in Withdraw, hence the lock. The pointers are
    // copied out under it, so a request already running keeps its objects.
    std::lock_guard lock(mu_);
    return {served_manager_, served_importer_};
  }
  void Withdraw(bool manager, bool importer) {
    std::lock_guard lock(mu_);
    if (manager) served_manager_.reset();
    if (importer) served_importer_.reset();
  }

  RoutedReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    // Each request sent this way is logged in and typed as JSON; tests of a missing login or
    // another content type must call served_ directly.
    return served_->Send(method, "/api/v1/manual-stoplists" + path, body, "application/json", kCookie);
  }

  // The "data" of a success reply.
  static json::Value Data(const RoutedReply& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    // An error reply has no "data" and gives an empty value.
    if (!v.ok() || v->Find("data") == nullptr) return {};
    EXPECT_EQ(v->Find("status")->as_string(), "success") << r.body;
    return *v->Find("data");
  }

  std::string Create(const std::string& body) {
    RoutedReply r = Send("POST", "", body);
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value d = Data(r);
    // Returns the new list's uuid, or an empty string when the reply holds none.
    return d.Find("uuid") ? d.Find("uuid")->as_string() : "";
  }

  std::int64_t CatalogueSize() {
    auto lists = manager_->ListStoplists();
    // -1 keeps a failed read from passing for an empty catalogue.
    return lists.ok() ? static_cast<std::int64_t>(lists->size()) : -1;
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger cap_ = testutil::CapturedLogger::New();
  // Takes the logger out of cap_ but leaves the writer there. log_ keeps a plain pointer to that
  // writer, so cap_ must be declared before both and outlive them.
  std::shared_ptr<logging::Logger> logger_{std::move(cap_.logger)};
  struct {
    testutil::CaptureWriter* out;
    std::string text() const { return out->text(); }
  } log_{cap_.out.get()};
  lib::FakeClock clock_{kNow};
  testutil::HTTPFake fake_;
  std::shared_ptr<ManualStoplistManager> manager_;
  std::shared_ptr<ManualStoplistImporter> importer_;
  std::mutex mu_;
  std::shared_ptr<ManualStoplistManager> served_manager_;    // guarded by mu_
  std::shared_ptr<ManualStoplistImporter> served_importer_;  // guarded by mu_
  // Declared last and so destroyed first, before the mutex, the managers and the logger that its
  // callbacks reach through this.
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(ManualRoutesTest, ListsAreCreatedReadAndDeleted) {
  RoutedReply empty = Send("GET", "");
  // No lists is an empty array, not null, so a client can loop over the reply without a special
  // case.
  EXPECT_EQ(empty.body, R"({"status":"success","data":[]})");

  // The body claims seven records and a disabled list, and gives no interval, record type or
  // creator.
  RoutedReply created =
      Send("POST", "", R"({"name":"Dovoz","type":"manual-imported","importURL":"https://lists.example/x.json",
                          "recordCount":7,"enabled":false})");
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value list = Data(created);
  const std::string uuid = list.Find("uuid")->as_string();
  EXPECT_TRUE(lib::isValidUUID(uuid));
  // The interval was not sent and is filled in. Below, recordCount 0 and enabled true show that
  // creation overrides what the body said about them.
  EXPECT_EQ(list.Find("importInterval")->as_number().i, 86400);
  EXPECT_EQ(list.Find("recordType")->as_string(), "mixed");
  EXPECT_EQ(list.Find("createdBy")->as_string(), "system");
  EXPECT_EQ(list.Find("recordCount")->as_number().i, 0);
  EXPECT_TRUE(list.Find("enabled")->as_bool());
  EXPECT_THAT(log_.text(), HasSubstr("Manual stoplist created: name=Dovoz type=manual-imported by=system"));

  RoutedReply got = Send("GET", "/" + uuid);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Data(got).Find("name")->as_string(), "Dovoz");
  RoutedReply all = Send("GET", "");
  EXPECT_EQ(Data(all).as_array().size(), 1u);

  RoutedReply unknown = Send("GET", std::string("/") + kUnknown);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"status":"error","error":"stoplist not found"})");

  RoutedReply deleted = Send("DELETE", "/" + uuid);
  EXPECT_EQ(deleted.body, R"({"status":"success","data":{"message":"Stoplist deleted successfully"}})");
  EXPECT_THAT(log_.text(), HasSubstr("Manual stoplist deleted: uuid=" + uuid + " name=Dovoz"));
  // No list has this uuid. DeleteDELETE logs the failed lookup as a warning and goes on, and the
  // deletion still counts as done, so the client sees the same reply as for a real one.
  RoutedReply again = Send("DELETE", std::string("/") + kUnknown);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"status":"success","data":{"message":"Stoplist deleted successfully"}})");
  EXPECT_EQ(CatalogueSize(), 0);
}

TEST_F(ManualRoutesTest, RefusalsOfTheRoutes) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The refusals come from different places: the store's checks of a list, the reading of the
  // body, the check of uuids in the path, and lookups that find nothing. The three bad addresses
  // fail for a wrong scheme, a missing host and a missing scheme, yet share one text. Whole bodies
  // are compared, so a changed wording fails here too.
  const std::vector<Case> cases = {
      {"POST", "", R"({"name":"","type":"manual-local"})", 400,
       R"({"status":"error","error":"stoplist name is required"})"},
      {"POST", "", R"({"name":"A","type":"other"})", 400, R"({"status":"error","error":"invalid stoplist type"})"},
      {"POST", "", R"({"name":"A","type":"manual-imported"})", 400,
       R"({"status":"error","error":"import URL required for imported type"})"},
      {"POST", "", R"({"name":"A","type":"manual-imported","importURL":"ftp://x.example/l.json"})", 400, kBadURL},
      {"POST", "", R"({"name":"A","type":"manual-imported","importURL":"https:///l.json"})", 400, kBadURL},
      {"POST", "", R"({"name":"A","type":"manual-imported","importURL":"l.json"})", 400, kBadURL},
      {"POST", "", R"({"name":"A","recordCount":"many"})", 400,
       R"({"status":"error","error":"invalid request format"})"},
      {"POST", "", "not json", 400, R"({"status":"error","error":"invalid request format"})"},
      {"GET", "/x1", "", 400, R"({"status":"error","error":"invalid format uuid"})"},
      {"GET", std::string("/") + kUnknown + "/records/x2", "", 400,
       R"({"status":"error","error":"invalid format recordUuid"})"},
      {"PUT", std::string("/") + kUnknown, R"({"name":"A","type":"manual-local"})", 404,
       R"({"status":"error","error":"stoplist not found"})"},
      {"GET", std::string("/") + kUnknown + "/records/" + kUnknown, "", 404,
       R"({"status":"error","error":"stoplist not found"})"},
      {"POST", std::string("/") + kUnknown + "/records", R"({"lastName":"Novák"})", 404,
       R"({"status":"error","error":"stoplist not found"})"},
      {"DELETE", std::string("/") + kUnknown + "/records/" + kUnknown, "", 404,
       R"({"status":"error","error":"stoplist not found"})"},
  };
  for (const Case& c : cases) {
    RoutedReply r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  // None of the refused creations may leave an entry behind.
  EXPECT_EQ(CatalogueSize(), 0);
  EXPECT_THAT(log_.text(), HasSubstr("WARN"));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to create manual stoplist: stoplist name is required"));
  // A client's mistake must be logged as a warning. An ERROR line here would mean that IsRefusal
  // missed one of the error kinds above.
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("ERROR")));

  // Without the JSON content type and without login.
  RoutedReply plain = served_->Send("POST", "/api/v1/manual-stoplists", R"({"name":"A"})", "text/plain", kCookie);
  EXPECT_EQ(plain.body, R"({"status":"error","error":"Content-Type must be application/json"})");
  // Sent without the cookie, which Send would add, so checkSession has to stop it.
  RoutedReply anonymous = served_->Send("GET", "/api/v1/manual-stoplists");
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(ManualRoutesTest, UpdateKeepsWhatTheServerOwns) {
  const std::string uuid = Create(R"({"name":"Ruční","type":"manual-local","createdBy":"eva"})");
  // One record makes the stored count 1, which a count taken from the body, where it is not given,
  // could not produce.
  ASSERT_EQ(Send("POST", "/" + uuid + "/records", R"({"lastName":"Novák"})").status, 200);
  ManualStoplist before = *manager_->GetStoplist(uuid);
  // Moves time on, so that a changed UpdatedAt can be told from a CreatedAt that must stay.
  clock_.Advance(std::chrono::minutes(3));

  // The body changes what it may (name, type, address) and also tries what it may not: the uuid,
  // the creator and the import status.
  RoutedReply r = Send("PUT", "/" + uuid,
                       R"({"uuid":")" + std::string(kUnknown) +
                           R"(","name":"Dovoz","type":"manual-imported","importURL":"https://x.example/l.json",
                              "createdBy":"mallory","importStatus":"success","enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  ManualStoplist after = *manager_->GetStoplist(uuid);
  // The list is still found under the path's uuid; the one in the body was ignored, and the check
  // of kUnknown below shows that no second entry arose under it.
  EXPECT_EQ(after.UUID, uuid);
  EXPECT_EQ(after.Name, "Dovoz");
  EXPECT_EQ(after.CreatedBy, "eva");
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.RecordCount, 1);
  EXPECT_EQ(after.ImportStatus, "");
  // The list was local and the body gives no interval, so the default is filled in by the update
  // itself.
  EXPECT_EQ(after.ImportInterval, 86400);
  EXPECT_EQ(after.UpdatedAt, clock_.Now());
  EXPECT_EQ(Data(r).Find("recordCount")->as_number().i, 1);
  EXPECT_THAT(log_.text(), HasSubstr("Manual stoplist updated: uuid=" + uuid + " name=Dovoz"));
  EXPECT_FALSE(manager_->GetStoplist(kUnknown).ok());

  // Checked as at creation.
  RoutedReply bad = Send("PUT", "/" + uuid, R"({"name":"Dovoz","type":"manual-imported"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"status":"error","error":"import URL required for imported type"})");
  // The address of the earlier, accepted update is still stored, so the refused one wrote nothing.
  EXPECT_EQ(manager_->GetStoplist(uuid)->ImportURL, "https://x.example/l.json");
  EXPECT_THAT(log_.text(),
              HasSubstr("Failed to update manual stoplist " + uuid + ": import URL required for imported type"));
}

TEST_F(ManualRoutesTest, RecordsAreAddedPagedChangedAndDeleted) {
  const std::string uuid = Create(R"({"name":"Ruční","type":"manual-local"})");
  // Sends a uuid of its own, "mine", which must be replaced by a valid one, and a date of birth
  // from which the reply's birthYear 1980 is taken.
  RoutedReply added = Send("POST", "/" + uuid + "/records", R"({"documentNumber":"AB 1","issuingCountry":"CZE",
                                                                "dateOfBirth":"1980-05-17","uuid":"mine"})");
  ASSERT_EQ(added.status, 200) << added.body;
  json::Value rec = Data(added);
  const std::string recordUUID = rec.Find("uuid")->as_string();
  EXPECT_TRUE(lib::isValidUUID(recordUUID));
  EXPECT_EQ(rec.Find("addedBy")->as_string(), "system");
  EXPECT_EQ(rec.Find("birthYear")->as_string(), "1980");
  EXPECT_THAT(log_.text(), HasSubstr("Record added to manual stoplist " + uuid + " by system"));
  // Added through the manager to save requests. With the record above this makes 105, more than
  // the default page of 100, so a cut page can be told from a full one.
  for (int i = 0; i < 104; ++i) {
    StoplistRecord r{.LastName = "Osoba " + std::to_string(i)};
    ASSERT_TRUE(manager_->AddRecord(uuid, r).ok());
  }
  struct Page {
    std::string query;
    std::size_t count;
  };
  // 5000, 0 and x are no valid limits and give the default 100, while 1000 is allowed and returns
  // all 105. Offset 100 leaves 105 - 100 = 5, offset 104 leaves one although three are asked for,
  // and offset -3 counts as 0, so limit 2 gives two.
  for (const Page& p : std::vector<Page>{{"", 100}, {"?limit=5000", 100}, {"?limit=0", 100}, {"?limit=x", 100},
                                          {"?limit=1000", 105}, {"?offset=100", 5}, {"?offset=-3&limit=2", 2},
                                          {"?offset=104&limit=3", 1}}) {
    RoutedReply r = Send("GET", "/" + uuid + "/records" + p.query);
    ASSERT_EQ(r.status, 200) << p.query;
    EXPECT_EQ(Data(r).as_array().size(), p.count) << p.query;
  }
  // Counts do not show where a page begins; equal bodies prove that offset -3 starts at the first
  // record.
  RoutedReply first = Send("GET", "/" + uuid + "/records?offset=-3&limit=1");
  RoutedReply zero = Send("GET", "/" + uuid + "/records?limit=1");
  EXPECT_EQ(first.body, zero.body);

  // Unlike the creator of a list, addedBy may be changed by the body: it was "system" and becomes
  // "eva". The uuid is not sent and comes from the path.
  RoutedReply changed = Send("PUT", "/" + uuid + "/records/" + recordUUID,
                             R"({"documentNumber":"CD 2","issuingCountry":"CZE","addedBy":"eva"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Data(changed).Find("uuid")->as_string(), recordUUID);
  EXPECT_EQ(manager_->GetRecord(uuid, recordUUID)->DocumentNumber, "CD 2");
  EXPECT_EQ(Data(Send("GET", "/" + uuid + "/records/" + recordUUID)).Find("addedBy")->as_string(), "eva");

  RoutedReply gone = Send("DELETE", "/" + uuid + "/records/" + recordUUID);
  EXPECT_EQ(gone.body, R"({"status":"success","data":{"message":"Record deleted successfully"}})");
  EXPECT_EQ(Send("GET", "/" + uuid + "/records/" + recordUUID).status, 404);
  // 105 records less the deleted one; the count kept in the list entry must follow the deletion.
  EXPECT_EQ(manager_->GetStoplist(uuid)->RecordCount, 104);

  // A refused record is a 400 naming its field that stores nothing, on
  // addition and on change alike.
  const std::string longNumber(5000, '7');
  struct Refusal {
    std::string body, error;
  };
  // Each body breaks one rule. 1970-02-29 has the right form but names a day that does not exist,
  // as 1970 was no leap year. The 5000 digits are far above the 511 bytes allowed, whichever field
  // carries them.
  const std::vector<Refusal> refusals = {
      {R"({"firstName":"Jen"})", "either document number or person name is required"},
      {R"({"lastName":"Malá","dateOfBirth":"1970-13-45"})", "dateOfBirth must be a date (YYYY-MM-DD)"},
      {R"({"lastName":"Malá","dateOfBirth":"abc"})", "dateOfBirth must be a date (YYYY-MM-DD)"},
      {R"({"lastName":"Malá","dateOfBirth":"1970-02-29"})", "dateOfBirth must be a date (YYYY-MM-DD)"},
      {R"({"documentNumber":")" + longNumber + R"(","issuingCountry":"CZE"})",
       "documentNumber is too long (max 511 bytes)"},
      {R"({"lastName":")" + longNumber + R"("})", "lastName is too long (max 511 bytes)"},
      {R"({"wholeName":")" + longNumber + R"("})", "wholeName is too long (max 511 bytes)"},
      {R"({"lastName":"Malá","birthYear":")" + longNumber + R"("})", "birthYear is too long (max 511 bytes)"},
  };
  // The target of the refused changes: a stored record whose name still has to begin with "Osoba"
  // after all of them.
  const std::string keep = manager_->ListRecords(uuid, 0, 1)->front().UUID;
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::string want = R"({"status":"error","error":")" + c.error + R"("})";
    RoutedReply added = Send("POST", "/" + uuid + "/records", c.body);
    EXPECT_EQ(added.status, 400);
    EXPECT_EQ(added.body, want);
    if (c.error.rfind("either", 0) == 0) continue;  // a change need not name anyone
    RoutedReply put = Send("PUT", "/" + uuid + "/records/" + keep, c.body);
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, want);
  }
  EXPECT_EQ(manager_->GetStoplist(uuid)->RecordCount, 104);
  // rfind from position 0 can match only at the start, so 0 means that the name begins with
  // "Osoba" and not with the refused "Malá".
  EXPECT_EQ(manager_->GetRecord(uuid, keep)->LastName.rfind("Osoba", 0), 0u);
  // Exactly at the store's limit the number is kept.
  const std::string atLimit(kMaxKeyBytes - 4, '8');
  EXPECT_EQ(Send("POST", "/" + uuid + "/records", R"({"documentNumber":")" + atLimit + R"(","issuingCountry":"CZE"})")
                .status,
            200);
  // 104 + 1: the record at the limit was counted, and none of the refused ones before it.
  EXPECT_EQ(manager_->GetStoplist(uuid)->RecordCount, 105);
}

TEST_F(ManualRoutesTest, RecordRoutesOfAListWithoutFileFail) {
  // A list entry without its file (left by an earlier version's update).
  ManualStoplist orphan{.UUID = kUnknown, .Name = "Sirotek", .Type = "manual-local", .Enabled = true};
  // Calling the manager directly goes past the lookup in UpdatePUT, which would answer 404 for an
  // unknown uuid. The result is a list entry whose data file was never made.
  ASSERT_TRUE(manager_->UpdateStoplist(orphan).ok());
  // Where the data file would lie, for the check that no request creates it.
  const std::string file = *manager_->DataPath(kUnknown);
  // Adding, listing, changing and deleting must all report the missing file, not a missing list or
  // record.
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/records", R"({"lastName":"Novák"})"},
           {"GET", "/records", ""},
           {"PUT", std::string("/records/") + kUnknown, R"({"lastName":"Novák"})"},
           {"DELETE", std::string("/records/") + kUnknown, ""}}) {
    RoutedReply r = Send(method, std::string("/") + kUnknown + path, body);
    EXPECT_EQ(r.status, 404) << method << path;
    EXPECT_EQ(r.body, R"({"status":"error","error":"stoplist data file not found"})") << method << path;
    // Opening the store must not create the file on the way; an empty one would turn the next
    // request's 404 into a success or another error.
    EXPECT_FALSE(std::filesystem::exists(file)) << method << path;
  }
}

TEST_F(ManualRoutesTest, ImportRoute) {
  // One record is known by its document and one by its name, so both ways to identify a person
  // pass the import.
  fake_.Answer("/l.json", {.Body = R"({"records":[{"documentNumber":"X1","issuingCountry":"CZE"},{"lastName":"B"}]})"});
  const std::string uuid =
      Create(R"({"name":"Dovoz","type":"manual-imported","importURL":")" + fake_.URL("/l.json") + R"("})");
  RoutedReply r = Send("POST", "/" + uuid + "/import");
  EXPECT_EQ(r.body, R"({"status":"success","data":{"message":"Import completed successfully"}})");
  EXPECT_EQ(manager_->GetStoplist(uuid)->RecordCount, 2);
  EXPECT_THAT(log_.text(), HasSubstr("Manual import triggered for stoplist " + uuid));
  EXPECT_THAT(log_.text(), HasSubstr("Manual import completed successfully for stoplist " + uuid));

  // A local list: 400 and unchanged.
  const std::string local = Create(R"({"name":"Ruční","type":"manual-local"})");
  // This record must survive the refused import: the count is still 1 below.
  ASSERT_EQ(Send("POST", "/" + local + "/records", R"({"lastName":"Novák"})").status, 200);
  RoutedReply refused = Send("POST", "/" + local + "/import");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"status":"error","error":"stoplist is not of imported type"})");
  RoutedReply missing = Send("POST", std::string("/") + kUnknown + "/import");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"status":"error","error":"stoplist not found"})");
  ManualStoplist after = *manager_->GetStoplist(local);
  EXPECT_EQ(after.RecordCount, 1);
  // Empty means that the refusal came before the import was marked in the list; a failure during
  // an import would be another case.
  EXPECT_EQ(after.ImportStatus, "");
  EXPECT_THAT(log_.text(), HasSubstr("Failed to import stoplist " + local + ": stoplist is not of imported type"));

  // A second import while one runs: 500, logged, status left alone.
  fake_.Answer("/l.json", {.Stall = true});
  // Send waits for the reply, and that comes when the import ends, so the stalled request needs a
  // thread of its own.
  auto first = std::async(std::launch::async, [&] { return Send("POST", "/" + uuid + "/import"); });
  // One request came from the successful import above and the second from the stalled one. Waiting
  // for it makes sure that the first import is running before the next is sent; otherwise either
  // could be the one refused.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.Requests().size() == 2; }));
  RoutedReply second = Send("POST", "/" + uuid + "/import");
  EXPECT_EQ(second.status, 500);
  // The cause itself and not the general text, since ImportPOST answers failures of the import
  // with their message.
  EXPECT_EQ(second.body, R"({"status":"error","error":"import already running"})");
  EXPECT_THAT(log_.text(), HasSubstr("Failed to import stoplist " + uuid + ": import already running"));
  // Still the result of the first, completed import: the refused one must not write its own
  // failure over it.
  EXPECT_EQ(manager_->GetStoplist(uuid)->ImportStatus, "success");
  fake_.ReleaseStalls();
  // The released download gives no usable list, so this import fails. get() also waits for the
  // thread before the test goes on.
  EXPECT_EQ(first.get().status, 500);
  // The failed import leaves the two records of the earlier one in place.
  EXPECT_EQ(manager_->GetStoplist(uuid)->RecordCount, 2);

  // Without an importer.
  Withdraw(false, true);
  // The manager is still there, so the request gets as far as ImportPOST and its own check for the
  // importer.
  EXPECT_EQ(Send("POST", "/" + uuid + "/import").body, kInternal);
  EXPECT_THAT(log_.text(), HasSubstr("manual stoplist importer not initialized"));
}

TEST_F(ManualRoutesTest, WithoutTheManagerEveryRouteFails) {
  // The fixture's manager_ lives on; the server merely no longer gets it, as in a server whose
  // manager does not exist.
  Withdraw(true, false);
  RoutedReply r = Send("GET", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  // The reply holds the general text alone, so the log is where the cause can be found.
  EXPECT_THAT(log_.text(), HasSubstr("manual stoplist manager not initialized"));
}

}  // namespace
}  // namespace kestova::server::manual
