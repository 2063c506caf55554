// The specimen routes behind the real router and serve loop, asked with
// curl over loopback, on a real system database and a temporary data
// folder with small pictures made here.
#include "server/catalogues/specimens/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "images/images.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/uuid.h"
#include "server/catalogues/specimens/specimen.h"
#include "server/core/http/router/routes.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

// Lets the fixture build its database in a member initialiser, where the options have to be a
// single expression.
SystemDatabaseOptions DatabaseIn(const testutil::TempDir& dir) {
  SystemDatabaseOptions o;
  o.DataDir = dir.path();
  return o;
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one curl call brought back. The status stays 0 when the output could not be split, so a
// failed call does not pass for an HTTP answer.
struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
  json::Value json() const {
    auto v = json::Parse(body);
    // A body that is not JSON fails the test with the body shown, and an empty value is returned
    // in place of the parsed one.
    EXPECT_TRUE(v.ok()) << body;
    return v.ok() ? *v : json::Value();
  }
};

// A small picture of the given size in the given format ("png" or "jpeg").
std::string Picture(int w, int h, const char* format) {
  // The pixels depend on the coordinates alone, so two calls with the same arguments are expected
  // to give the same bytes. The tests rely on this when they make a picture again to compare it
  // with a reply.
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      // The pictures here are at most 9 pixels along a side, so the largest value is 8 * 3 = 24
      // and the cast cuts nothing off.
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = 128;
      p[3] = 255;
    }
  auto bytes = encodeImageToFormat(img, format, 85);
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

// Builds the expected text of a picture apart from the code under test, so a change in the prefix
// or the encoding there shows up as a failure.
std::string DataURL(const std::string& bytes) { return "data:image/png;base64," + lib::Base64Encode(bytes); }

// Returns null for a missing key and for a value that is not a string. The pointer refers into the
// given value, which must outlive it.
const std::string* Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// Runs each test against its own folder, database, clock and server. Requests travel through curl
// and the router, while some checks read the database directly to see what was really stored.
class SpecimenRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(std::chrono::seconds(1)).ok());
    // The handlers receive pointers to the fixture's members, so a test can move the clock or
    // close the database and the running server sees it at once.
    SpecimenRoutesOptions o{.db = &db_, .dataDir = dir_.path(), .clock = &clock_, .logger = log_.logger.get()};
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, SpecimenHandlers(std::move(o)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    ro.checkSession = [](Request&, Response&) {};  // every caller is logged in
        served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // Sends one request and splits curl's output into body and status. The headers take a way of
  // their own through a file, which the next call overwrites; Reply holds a copy.
  Reply Curl(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    // "--noproxy *" keeps a proxy set in the environment from catching the loopback request. "-w"
    // appends a line break and the status after the body.
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "-X", method, "-D", dir_.Path("headers"),
                                     "-o", "-", "-w", "\n%{http_code}"};
    for (auto& a : extra) argv.push_back(std::move(a));
    argv.push_back(lib::Sprintf("http://127.0.0.1:%d/api/v1%s", port_, path));
    auto r = kestova::testing::RunCommand(argv);
    Reply out;
    // Searches from the end, so line breaks inside the body do no harm: for output {"a":1}, a line
    // break and 200, the body is {"a":1} and the status 200.
    const std::size_t nl = r.output.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = r.output.substr(0, nl);
    out.status = std::atoi(r.output.substr(nl + 1).c_str());
    out.headers = testutil::ReadFile(dir_.Path("headers"));
    return out;
  }
  Reply SendJSON(const std::string& method, const std::string& path, const std::string& body) {
    // "--data-binary" sends the text unchanged. curl takes a value that begins with "@" as a file
    // name, which the JSON bodies here never do.
    return Curl(method, path, {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  // Posts the content as the form part "file". The data always lies in the same local file, and
  // "filename=" sets the name the server sees, so a test can choose the extension freely.
  Reply Upload(const std::string& filename, const std::string& content) {
    testutil::WriteFile(dir_.Path("upload"), content);
    return Curl("POST", "/specimen/import", {"-F", "file=@" + dir_.Path("upload") + ";filename=" + filename});
  }
  // mkdir makes one level only, so "faces" has to exist before "faces/sub.png". The ASSERT leaves
  // just this helper; the calling test goes on after a failure.
  void MakeFolder(const char* name) { ASSERT_EQ(mkdir(dir_.Path(name).c_str(), 0755), 0); }

  // The order of the members matters. The folder comes first because the database path is taken
  // from it, and the server comes last so that it is destroyed before the database, logger and
  // clock its handlers point to.
  testutil::TempDir dir_;
  // Stands still until a test advances it, which makes exact time stamps possible. It is set in
  // local time and the expected texts end in +02:00, so the tests need a local zone two hours
  // ahead of UTC in June.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 1, 12, 17, 23)};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  tSystemDatabase db_{dir_.Path("system.db"), DatabaseIn(dir_)};
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

// The smallest useful body, shared by several tests. It has no "documents", which is why the
// stored record, and later the export, has null there.
constexpr char kEva[] =
    R"({"name":"Eva","person":{"firstName":"Eva","lastName":"Němcová","dateOfBirth":"1995-06-01","sex":"F"},)"
    R"("enabled":true})";

// Follows one specimen through its whole life, so the steps depend on each other: the uuid from
// the create is used by the reads, the update and the deletes.
TEST_F(SpecimenRoutesTest, CreateListReadUpdateDelete) {
  // Before anything is stored the list is an empty array and not null.
  EXPECT_EQ(Curl("GET", "/specimen").body, R"({"status":"success","data":[]})");

  Reply created = SendJSON("POST", "/specimen", kEva);
  ASSERT_EQ(created.status, 200) << created.body;
  json::Value rec = *created.json().Find("data");
  const std::string uuid = *Str(rec, "uuid");
  EXPECT_TRUE(lib::isValidUUID(uuid));
  EXPECT_TRUE(rec.Find("documents")->is_null()) << "a create without documents stores null";
  EXPECT_EQ(*Str(rec, "createdAt"), "2025-06-01T12:17:23+02:00");

  Reply list = Curl("GET", "/specimen");
  // Comparing the full text pins the order of the keys and the omission of empty fields such as
  // the portrait and the description. It also shows that null documents become [] in a row and
  // that the sex is left out.
  EXPECT_EQ(list.body, R"({"status":"success","data":[{"uuid":")" + uuid +
                           R"(","name":"Eva","person":{"firstName":"Eva","lastName":"Němcová",)"
                           R"("dateOfBirth":"1995-06-01"},"documents":[],"createdAt":"2025-06-01T12:17:23+02:00",)"
                           R"("updatedAt":"2025-06-01T12:17:23+02:00","enabled":true}]})");
  EXPECT_THAT(Curl("GET", "/specimen/" + uuid).body, HasSubstr(R"("sex":"F")"));
  // A well-formed uuid that is not stored passes the router's check and gets the handler's own 404
  // text.
  EXPECT_EQ(Curl("GET", "/specimen/0b7d6a1c-0000-4000-8000-0000000000aa").body, R"({"error":"Specimen not found"})");

  // Without this step both times would be equal and the test could not tell that the update
  // changes one and keeps the other.
  clock_.Advance(std::chrono::minutes(1));
  // The body tries to set a uuid and gives a blank as the name. The first must have no effect, the
  // second must be kept as it is, and the two documents cover a missing and a present id.
  Reply updated = SendJSON("PUT", "/specimen/" + uuid,
                           R"({"uuid":"ignored","name":" ","person":{"firstName":"E","lastName":"N",)"
                           R"("dateOfBirth":"2001-02-03"},"documents":[{"type":"ID-CZ"},{"uuid":"keep","type":"Smart-ID"}]})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  json::Value u = *updated.json().Find("data");
  EXPECT_EQ(*Str(u, "uuid"), uuid);
  EXPECT_EQ(*Str(u, "name"), " ") << "no trimming";
  EXPECT_EQ(*Str(u, "createdAt"), "2025-06-01T12:17:23+02:00");
  EXPECT_EQ(*Str(u, "updatedAt"), "2025-06-01T12:18:23+02:00");
  EXPECT_FALSE(u.Find("enabled")->as_bool()) << "a body without enabled disables";
  const auto& docs = u.Find("documents")->as_array();
  ASSERT_EQ(docs.size(), 2u);
  // The document without an id has been given a valid one, while "keep", which is no uuid at all,
  // is left as sent.
  EXPECT_TRUE(lib::isValidUUID(*Str(docs[0], "uuid")));
  EXPECT_EQ(*Str(docs[1], "uuid"), "keep");
  EXPECT_EQ(SendJSON("PUT", "/specimen/0b7d6a1c-0000-4000-8000-0000000000aa", kEva).body,
            R"({"error":"Specimen not found"})");

  // The second round deletes what is already gone and must get the same answer.
  for (int i = 0; i < 2; ++i) {
    Reply del = Curl("DELETE", "/specimen/" + uuid);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"status":"success","message":"Specimen successfully deleted"})");
  }
  EXPECT_EQ(Curl("GET", "/specimen/" + uuid).status, 404);
}

// Each body breaks one rule or more and names the message expected first. The case without a name
// also has the birth date "c", which shows that the name is checked before the date.
TEST_F(SpecimenRoutesTest, CreateRefusals) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"person":{"firstName":"a","lastName":"b","dateOfBirth":"c"}})", "Name is required"},
      {R"({"name":"n","person":{"lastName":"b"}})", "First and last name are required"},
      {R"({"name":"n","person":{"firstName":"a"}})", "First and last name are required"},
      {R"({"name":"n","person":{"firstName":"a","lastName":"b"}})", "Date of birth is required"},
      {R"({"name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"1970-13-45"}})",
       "dateOfBirth must be a date (YYYY-MM-DD)"},
      {R"({"name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"abc"}})",
       "dateOfBirth must be a date (YYYY-MM-DD)"},
      {R"({"name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"1970-01-02"},)"
       R"("documents":[{"type":"ID-CZ","issueDate":"2020-02-30"}]})",
       "issueDate must be a date (YYYY-MM-DD)"},
      {R"({"name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"1970-01-02"},)"
       R"("documents":[{"type":"ID-CZ","issueDate":"2020-02-03","expiryDate":"03.02.2030"}]})",
       "expiryDate must be a date (YYYY-MM-DD)"},
  };
  for (const Case& c : cases) {
    Reply r = SendJSON("POST", "/specimen", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, lib::Sprintf(R"({"error":"%s"})", c.error));
  }
  // A change is held to the same dates.
  Reply made = SendJSON("POST", "/specimen", kEva);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string uuid = *Str(*made.json().Find("data"), "uuid");
  // This body fails on the date alone, so the refusal must come from the check that update shares
  // with create.
  Reply changed = SendJSON("PUT", "/specimen/" + uuid,
                           R"({"name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"1970-13-45"}})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.body, R"x({"error":"dateOfBirth must be a date (YYYY-MM-DD)"})x");
  // Read from the database and not through a route, to prove that the refused change left the
  // stored record as it was.
  EXPECT_EQ(GetSpecimen(db_, uuid)->Person.DateOfBirth, "1995-06-01");
  // These two replies carry "status":"error", unlike the handlers' bare error object: the first
  // comes from binding the body, the second from the uuid check that runs ahead of the handler.
  EXPECT_EQ(SendJSON("POST", "/specimen", "{").body, R"({"status":"error","error":"invalid request format"})");
  EXPECT_EQ(Curl("GET", "/specimen/not-a-uuid").body, R"({"status":"error","error":"invalid format uuid"})");
}

TEST_F(SpecimenRoutesTest, DatabaseDownAnswers503) {
  // Closed while the server keeps running, so the handlers find out through IsAvailable on each
  // request.
  db_.Close();
  const std::string down = R"({"error":"Specimen database is not available"})";
  for (auto [method, path] : {std::pair{"GET", "/specimen"},
                              {"DELETE", "/specimen/0b7d6a1c-0000-4000-8000-0000000000aa"},
                              {"GET", "/specimen/0b7d6a1c-0000-4000-8000-0000000000aa/export"}}) {
    Reply r = Curl(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, down) << path;
  }
  EXPECT_EQ(SendJSON("POST", "/specimen", kEva).body, down);
  // The picture lists read folders only, so they answer all the same.
  for (const char* path : {"/specimen/faces", "/specimen/signatures"}) {
    Reply r = Curl("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"status":"success","data":[]})") << path;
  }
  // An empty object would be refused for its missing nationality, and the upload below for its
  // missing version. Getting the 503 shows that the database is asked first.
  EXPECT_EQ(SendJSON("POST", "/specimen/generate", "{}").body, down);
  EXPECT_EQ(Upload("a.kstspecimen", "{}").body, down);
  // The import logs the request before it looks at the database, so the line is there although the
  // upload was turned away.
  EXPECT_THAT(log_.text(), HasSubstr("API-Specimen IMPORT requested"));
}

// Covers the refusals first and then one successful run. The first case is wrong in all three
// fields and must be told about the nationality; ages 0 and 121 lie just outside the accepted
// range.
TEST_F(SpecimenRoutesTest, GenerateChecksAndStores) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"nationality":"","sex":"x","age":0})", "Nationality is required"},
      {R"({"nationality":"CZE","sex":"m","age":30})", "Invalid gender (M/F)"},
      {R"({"nationality":"CZE","sex":"Male","age":30})", "Invalid gender (M/F)"},
      {R"({"nationality":"CZE","sex":"F","age":0})", "Invalid age (1-120)"},
      {R"({"nationality":"CZE","sex":"F","age":121})", "Invalid age (1-120)"},
  };
  for (const Case& c : cases) {
    Reply r = SendJSON("POST", "/specimen/generate", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, lib::Sprintf(R"({"error":"%s"})", c.error)) << c.body;
  }
  MakeFolder("faces");
  // All five files hold the same picture, so the portrait can be compared below whichever of them
  // ends up in the record.
  for (int n = 1; n <= 5; ++n) testutil::WriteFile(dir_.Path(lib::Sprintf("faces/specimen-%d-F.png", n)), Picture(7, 9, "png"));
  // Age 120 is the upper edge. With the clock at 2025-06-01 it leads to the birth date 1905-06-01.
  // Two of the three document flags are set, hence two documents.
  Reply r = SendJSON("POST", "/specimen/generate",
                     R"({"nationality":"CZE","sex":"F","age":120,"czEdoklady":true,"passport":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value s = *r.json().Find("data");
  EXPECT_EQ(*Str(s, "description"), "AI generated person");
  EXPECT_EQ(*Str(*s.Find("person"), "dateOfBirth"), "1905-06-01");
  EXPECT_EQ(*Str(*s.Find("person"), "portrait"), DataURL(Picture(7, 9, "png")));
  EXPECT_EQ(s.Find("documents")->as_array().size(), 2u);
  // The reply alone would not prove that the specimen was saved, so it is looked up under the uuid
  // the reply gave.
  auto stored = GetSpecimen(db_, *Str(s, "uuid"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, *Str(s, "name"));
}

// The exported file carries no uuid, so the import can find the specimen again only by its name.
// The test checks that this leads back to the same record.
TEST_F(SpecimenRoutesTest, ExportThenImportOverwritesInPlace) {
  json::Value rec = *SendJSON("POST", "/specimen", kEva).json().Find("data");
  const std::string uuid = *Str(rec, "uuid");

  Reply exported = Curl("GET", "/specimen/" + uuid + "/export");
  ASSERT_EQ(exported.status, 200);
  // The outer keys come in alphabetical order, while those of the person keep the order of the
  // record. The time is the moment of export, equal to the creation time here because the clock
  // has not moved.
  EXPECT_EQ(exported.body,
            R"({"description":"","documents":null,"enabled":true,"exported_at":"2025-06-01T12:17:23+02:00",)"
            R"("name":"Eva","person":{"firstName":"Eva","lastName":"Němcová","dateOfBirth":"1995-06-01",)"
            R"("sex":"F"},"version":"1.0"})");
  EXPECT_THAT(exported.headers, HasSubstr("Content-Type: application/json; charset=utf-8"));
  EXPECT_THAT(exported.headers, HasSubstr(R"(Content-Disposition: attachment; filename="Eva.kstspecimen")"));

  clock_.Advance(std::chrono::hours(1));
  // The upper-case extension checks in passing that the file name is compared without regard to
  // letter case.
  Reply imported = Upload("Eva.KSTSPECIMEN", exported.body);
  ASSERT_EQ(imported.status, 201) << imported.body;
  json::Value back = *imported.json().Find("data");
  EXPECT_EQ(*Str(back, "uuid"), uuid);
  EXPECT_EQ(*Str(back, "createdAt"), *Str(rec, "createdAt"));
  // One hour after the start, 12:17:23 has become 13:17:23, while the creation time is still that
  // of the first save.
  EXPECT_EQ(*Str(back, "updatedAt"), "2025-06-01T13:17:23+02:00");
  // One record proves that the import overwrote Eva instead of adding a second specimen.
  EXPECT_EQ(GetAllSpecimens(db_)->size(), 1u);
  EXPECT_THAT(log_.text(), HasSubstr("API-Specimen IMPORT success: Eva (UUID: " + uuid + ")"));

  // Another letter case matches; a blank at the end of the name does not.
  std::string shouted = exported.body;
  // The searched text is 12 characters long: 6 for the quoted key, 1 for the colon and 5 for the
  // quoted name. It starts with a quote and a small n, so it does not hit "firstName".
  shouted.replace(shouted.find(R"("name":"Eva")"), 12, R"("name":"EVA")");
  EXPECT_EQ(*Str(*Upload("a.kstspecimen", shouted).json().Find("data"), "uuid"), uuid);
  std::string blank = exported.body;
  // The replacement has one blank more than the text it takes the place of, which is all that sets
  // this file apart from the export.
  blank.replace(blank.find(R"("name":"Eva")"), 12, R"("name":"Eva ")");
  Reply fresh = Upload("a.kstspecimen", blank);
  ASSERT_EQ(fresh.status, 201);
  EXPECT_NE(*Str(*fresh.json().Find("data"), "uuid"), uuid);
  EXPECT_EQ(*Str(*fresh.json().Find("data"), "name"), "Eva");
}

// Goes through the refusals in roughly the order in which the handler makes its checks. The
// content of "a.json" would fail as well, but the extension is looked at first.
TEST_F(SpecimenRoutesTest, ImportRefusals) {
  struct Case {
    const char* filename;
    // A string and not a literal, because the last case is one byte over the limit. Its 10485761
    // bytes and the form around them stay below the body limit of 11010048, so the handler's size
    // check answers 400 and not 413.
    std::string content;
    int status;
    const char* error;
  } cases[] = {
      {"a.json", "{}", 400, "invalid file format, expected .kstspecimen"},
      {"a.kstspecimen", "", 400, "file is empty"},
      {"a.kstspecimen", "{not json", 400, "Error parsing import file"},
      {"a.kstspecimen", R"({"version":"2.0"})", 400, "unsupported format version: 2.0"},
      {"a.kstspecimen", R"({"version":"1.0","name":"  ","person":{}})", 400, "specimen name is required"},
      {"a.kstspecimen", R"({"version":"1.0","name":"n","person":{"firstName":" ","lastName":"b"}})", 400,
       "first and last name are required"},
      {"a.kstspecimen", R"({"version":"1.0","name":"n","person":{"firstName":"a","lastName":"b"}})", 400,
       "date of birth is required"},
      {"a.kstspecimen", R"({"version":"1.0","name":"n","person":{"firstName":"a","lastName":"b","dateOfBirth":"abc"}})",
       400, "dateOfBirth must be a date (YYYY-MM-DD)"},
      {"a.kstspecimen", std::string(kSpecimenFileLimit + 1, ' '), 400, "file is too large (max 10 MB)"},
  };
  for (const Case& c : cases) {
    Reply r = Upload(c.filename, c.content);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.body, lib::Sprintf(R"({"error":"%s"})", c.error));
  }
  // A readable form that has another field but no "file" part.
  Reply none = Curl("POST", "/specimen/import", {"-F", "other=1"});
  EXPECT_EQ(none.body, R"({"error":"file was not uploaded"})");
  // None of the refused uploads may have left a record behind.
  EXPECT_EQ(GetAllSpecimens(db_)->size(), 0u);
  // A refused file is the sender's mistake: a warning, never an error.
  for (const char* line : {"Specimen import parse error", "API-Specimen IMPORT file error: ", "API-Specimen IMPORT too large: "}) {
    EXPECT_TRUE(testutil::LoggedAt(log_.text(), "WARN", line)) << line << "\n" << log_.text();
    EXPECT_FALSE(testutil::LoggedAt(log_.text(), "ERROR", line)) << line;
  }
}

TEST_F(SpecimenRoutesTest, PictureLists) {
  // Neither folder exists yet, and both lists answer an empty array.
  EXPECT_EQ(Curl("GET", "/specimen/faces").body, R"({"status":"success","data":[]})");
  EXPECT_EQ(Curl("GET", "/specimen/signatures").body, R"({"status":"success","data":[]})");

  MakeFolder("signatures");
  testutil::WriteFile(dir_.Path("signatures/s.jpg"), Picture(8, 4, "jpeg"));
  // The folder now exists but holds a JPEG alone. For the signatures this is null, not an empty
  // array, so a client has to accept both forms.
  EXPECT_EQ(Curl("GET", "/specimen/signatures").body, R"({"status":"success","data":null})");
  // The upper-case extension must count as PNG, and the name must come back in its own spelling.
  testutil::WriteFile(dir_.Path("signatures/t.PNG"), Picture(8, 4, "png"));
  EXPECT_EQ(Curl("GET", "/specimen/signatures").body,
            R"({"status":"success","data":[{"name":"t.PNG","content":")" + DataURL(Picture(8, 4, "png")) + R"("}]})");

  MakeFolder("faces");
  // A folder whose name ends in ".png" passes the extension test but must not be read as a
  // picture. With nothing else inside, the faces answer [] where the signatures answered null.
  MakeFolder("faces/sub.png");
  EXPECT_EQ(Curl("GET", "/specimen/faces").body, R"({"status":"success","data":[]})");
  testutil::WriteFile(dir_.Path("faces/specimen-2-M.png"), Picture(7, 9, "png"));
  testutil::WriteFile(dir_.Path("faces/M.png"), Picture(3, 3, "png"));
  testutil::WriteFile(dir_.Path("faces/photo.jpg"), Picture(3, 3, "jpeg"));
  json::Value faces = *Curl("GET", "/specimen/faces").json().Find("data");
  // Of the four entries two remain: the subfolder and the JPEG are passed over.
  ASSERT_EQ(faces.as_array().size(), 2u);
  // "M.png" was written second but comes first, since m sorts before s; the list follows the names
  // and not the order of writing.
  EXPECT_EQ(*Str(faces.as_array()[0], "name"), "M.png");
  EXPECT_EQ(*Str(faces.as_array()[1], "name"), "specimen-2-M.png");
  EXPECT_EQ(*Str(faces.as_array()[1], "content"), DataURL(Picture(7, 9, "png")));
}

}  // namespace
}  // namespace kestova::server
