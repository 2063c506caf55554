// The output-template routes behind the real router and serve loop, spoken
// to over loopback, on a real system database.
#include "server/catalogues/templates/template_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "server/catalogues/templates/field_tree.h"
#include "server/catalogues/templates/template_store.h"
#include "server/catalogues/translations/testing/route_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/sanitizers.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::server {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests send HTTP requests to the template routes and check the status, the reply body, the
// stored templates and the posted notifications. The fixture opens a database in a temporary
// directory and gives the handlers pointers to that database, a configuration, a log file and a
// fake clock, then starts the server. A test seeds rows with Store or through requests, and reads
// the outcome back from the database instead of relying on the reply alone. Handlers see later
// changes to the fixture's members through those pointers, so a test can fill the configuration or
// close the database after the server has started.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Gives "<absent>" both for a missing key and for a value that is not a string, so a check against
// "" passes only when the field is really there and empty.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string("<absent>");
}

// The raw pointers handed to the routes point at this fixture's own members, so the order in which
// the members are declared is part of its correctness.
class TemplateRoutesTest : public ::testing::Test {
 protected:
  // The database has to be open and the log created before the server is built from them. A failed
  // ASSERT here ends the set-up, and the test body is then not run.
  void SetUp() override {
    ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
    log_ = testutil::FileLogger(dir_.path(), "application.log");
    TemplateRoutesOptions o;
    o.db = &db_;
    o.config = &cfg_;
    o.logger = log_.get();
    o.clock = &clock_;
    // The lock lets a handler append from a server thread while the test reads the list through
    // Notified.
    o.notify = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      notified_.push_back(type);
    };
    server_ = std::make_unique<testing::RouteServer>(TemplateHandlers(std::move(o)), log_.get());
    ASSERT_TRUE(server_->ready());
  }

  // Callers give the path below "/api/v1"; uploads do not pass through here and spell the prefix
  // out.
  testing::RouteReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->Send(method, "/api/v1" + path, body);
  }

  // Stores a template directly and gives its id.
  std::string Store(const std::string& name, const std::string& content) {
    // Saves through the store and not through a route, so seeding adds nothing to notified_ and
    // the notification checks count requests only. The format is "xml" so that it differs from the
    // "json" which POST fills in by itself.
    tTemplate t{.ID = *lib::generateUUID(), .Name = name, .Format = "xml", .Content = content,
                .CreatedAt = clock_.Now()};
    EXPECT_TRUE(saveTemplate(db_, t, clock_).ok());
    return t.ID;
  }

  // A failed read is recorded as a test failure and yields an empty list, so a check for "nothing
  // stored" cannot quietly pass on a broken database.
  std::vector<tTemplateMetadata> Stored() {
    auto list = TemplateList(db_);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<tTemplateMetadata>{};
  }

  // Declared before db_, whose initializer takes its path from this directory; it is also
  // destroyed after it.
  testutil::TempDir dir_;
  tSystemDatabase db_{dir_.Path("system.db")};
  // A fixed local time, which makes the rendered timestamp and the export's "exported_at"
  // predictable in whatever time zone the test runs.
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 4, 5, 6, 7)};
  tConfig cfg_;
  logging::LoggerPtr log_;
  // Returns a copy made under the lock, so matchers can inspect it without holding mu_.
  std::vector<std::string> Notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

  std::mutex mu_;
  std::vector<std::string> notified_;  // guarded by mu_
  // Declared last and therefore destroyed first: the handlers hold pointers to db_, cfg_ and
  // clock_, and the callback uses mu_ and notified_, all of which must outlive the server.
  std::unique_ptr<testing::RouteServer> server_;
};

TEST_F(TemplateRoutesTest, PostCreatesByTrimmedNameAndUpdatesTheSameNameIgnoringCase) {
  testing::RouteReply r = Send("POST", "/templates", R"({"name":" Invoice "})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Copies the object out within the same statement, because the parsed reply is a temporary and a
  // pointer kept from Find would dangle afterwards.
  json::Value created = *Parse(r.body).Find("template");
  EXPECT_EQ(Str(created, "name"), "Invoice");
  EXPECT_EQ(Str(created, "format"), "json");
  EXPECT_EQ(Str(created, "content"), "");
  EXPECT_TRUE(lib::isValidUUID(Str(created, "id")));

  // The fake clock has to be moved by hand, or the update would carry the same time as the
  // creation and the updatedAt comparison below could not tell them apart.
  clock_.Advance(std::chrono::minutes(1));
  r = Send("POST", "/templates", R"({"name":"invoice","format":"","content":"{{.TransactionInfo.ID}}"})");
  // 200 tells an update from the 201 of a creation. The match ignores case, yet the stored name
  // takes the new spelling "invoice", and an empty format becomes "json" again.
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value updated = *Parse(r.body).Find("template");
  EXPECT_EQ(Str(updated, "id"), Str(created, "id"));
  EXPECT_EQ(Str(updated, "createdAt"), Str(created, "createdAt"));
  EXPECT_NE(Str(updated, "updatedAt"), Str(created, "updatedAt"));
  EXPECT_EQ(Str(updated, "name"), "invoice");
  EXPECT_EQ(Str(updated, "format"), "json");
  EXPECT_EQ(Stored().size(), 1u);

  // A base template's content, when none is sent; an unknown base gives none.
  r = Send("POST", "/templates", R"({"name":"Copy","baseTemplateId":")" + Str(created, "id") + R"("})");
  EXPECT_EQ(Str(*Parse(r.body).Find("template"), "content"), "{{.TransactionInfo.ID}}");
  r = Send("POST", "/templates", R"({"name":"Empty","baseTemplateId":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(Str(*Parse(r.body).Find("template"), "content"), "");
  // One entry for each accepted POST: the creation, the update and the two further creations.
  EXPECT_THAT(Notified(), ElementsAre("badge_refresh", "badge_refresh", "badge_refresh", "badge_refresh"));
}

TEST_F(TemplateRoutesTest, PostRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // In turn a name that is blank after trimming, a name of the wrong type, and a body that is not
  // an object. Only the first gets past decoding, hence its own message.
  const Case cases[] = {
      {R"({"name":"   "})", 400, R"({"error":"Name is required"})"},
      {R"({"name":1})", 400, R"({"error":"Invalid request"})"},
      {R"([1])", 400, R"({"error":"Invalid request"})"},
  };
  for (const Case& c : cases) {
    testing::RouteReply r = Send("POST", "/templates", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The first text is an unclosed action, the second calls an unknown function; both are refused
  // before anything is stored. They go into the JSON unescaped, which works because neither holds
  // a quote or a backslash.
  for (const char* content : {"{{.A", "{{nosuchfunction .A}}"}) {
    testing::RouteReply r = Send("POST", "/templates", R"({"name":"Broken","content":")" + std::string(content) + "\"}");
    EXPECT_EQ(r.status, 400);
    json::Value v = Parse(r.body);
    EXPECT_EQ(Str(v, "error"), "Template syntax error");
    EXPECT_THAT(Str(v, "message"), StartsWith("template: validation:1:"));
  }
  // Checked after all refusals together: none may leave a row or post a notification.
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(Notified().empty());
}

TEST_F(TemplateRoutesTest, PutTestsWithoutStoringOnlyWhenSaveIsExactlyFalse) {
  const std::string id = Store("Letter", "old");
  const std::string path = "/templates/" + id;
  testing::RouteReply r = Send("PUT", path + "?save=false", R"({"name":"Letter","content":"{{.FamilyName}}"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","result":"Novak"})");
  // The timestamp is the fixture's clock, and a field that the sample data lacks renders as "<no
  // value>" without failing the render.
  r = Send("PUT", path + "?save=false", R"({"content":"{{.Timestamp}} {{.AgeOver60}} [{{.Missing}}]"})");
  EXPECT_EQ(Str(Parse(r.body), "result"), "2026-03-04 05:06:07 false [<no value>]");
  // This parses but fails when run, since len does not accept a number, so the message is the
  // rendering one and not "Template syntax error".
  r = Send("PUT", path + "?save=false", R"({"content":"{{len 3}}"})");
  EXPECT_EQ(Str(Parse(r.body), "status"), "error");
  EXPECT_EQ(Str(Parse(r.body), "message"), "Error rendering template");
  r = Send("PUT", path + "?save=false", R"({"content":"  "})");
  EXPECT_EQ(r.body, R"({"status":"success","result":""})");
  // A syntax error is a 200 whatever "save" says.
  r = Send("PUT", path, R"({"content":"{{if}}"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Str(Parse(r.body), "status"), "error");
  EXPECT_EQ(Str(Parse(r.body), "message"), "Template syntax error");
  EXPECT_THAT(Str(Parse(r.body), "error"), StartsWith("template: test:1:"));
  // Holds for all requests so far, including the last one, which had no "save" parameter and was
  // stopped by its syntax error before storing.
  EXPECT_EQ(TemplateGet(db_, id)->Content, "old");
  EXPECT_TRUE(Notified().empty());

  // "False" with a capital is not the exact word "false", so this request does store. The name is
  // trimmed on the way, as in POST.
  r = Send("PUT", path + "?save=False", R"({"name":" Letter 2 ","content":"{{.FamilyName}}"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(Parse(r.body), "status"), "success");
  auto stored = TemplateGet(db_, id);
  EXPECT_EQ(stored->Content, "{{.FamilyName}}");
  EXPECT_EQ(stored->Name, "Letter 2");
  EXPECT_EQ(stored->Format, "");  // not sent: stored empty
  EXPECT_THAT(Notified(), ElementsAre("badge_refresh"));

  // PUT does not create: an unknown id gives 404 even though the content is valid.
  r = Send("PUT", "/templates/00000000-0000-4000-8000-000000000000", R"({"content":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Template not found"})");
}

// The peak resident size of this process since the last reset, in bytes.
std::size_t PeakRSS() {
  // The line reads like "VmHWM:   1234 kB". Cutting 6 characters leaves the blanks and the number;
  // stoull skips the blanks and stops at the unit, and 1024 turns kB into bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // Reached when the file cannot be read or has no such line.
  return 0;
}

// Starts a new peak at the present resident size (Linux 4.0 and later).
bool ResetPeakRSS() {
  // Writing "5" to this file resets the peak. The flush forces the write to happen now, so that
  // the stream's state tells whether the kernel took it; on false the caller leaves out its memory
  // check.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A text doubled with replace on every round would take a GiB and more;
// the render stops at its memory budget with the engine's error, and the
// server's memory stays far below what the text would need. The server
// runs in this process, so its peak is this process's peak.
TEST_F(TemplateRoutesTest, ADoublingTemplateStopsAtItsBudget) {
  const std::string id = Store("Doubling", "x");
  // The text starts with 2 bytes and doubles each round, so after n rounds it has 2^(n+1) bytes:
  // 2^26, the size of the whole memory budget, after 25 rounds, and 2^41 if all 40 could run.
  const std::string doubling =
      R"({"content":"{{$s := \"aa\"}}{{range 40}}{{$s = replace $s \"a\" \"aa\"}}{{end}}{{len $s}}"})";
  // The reset comes directly before the request and the peak is read directly after the reply, so
  // earlier tests in the same process do not count towards it.
  const bool measured = ResetPeakRSS();
  const auto start = std::chrono::steady_clock::now();
  testing::RouteReply r = Send("PUT", "/templates/" + id + "?save=false", doubling);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::size_t peak = PeakRSS();
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value reply = Parse(r.body);
  EXPECT_EQ(Str(reply, "status"), "error");
  EXPECT_EQ(Str(reply, "message"), "Error rendering template");
  // Whichever budget is met first ends it: on a loaded machine, or under the
  // sanitizers' runtime, the rounds before the memory budget is reached can
  // take longer than the render's time limit.
  const std::string overBudget =
      "template: test:1:33: executing \"test\" at <replace>: exceeded maximum memory (67108864 bytes)";
  // Column 33 is where "replace" begins, counted from 0: 14 characters for the first action, 12
  // for the range and 7 for "{{$s = ". Changing the template text above moves it.
  const std::string overTime = "template: test:1:33: executing \"test\" at <replace>: exceeded maximum run time (10s)";
  EXPECT_THAT(Str(reply, "error"), AnyOf(overBudget, overTime));
  std::printf("doubling template: refused after %lld ms, peak RSS %zu MiB\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              peak >> 20);
  // The sanitizers keep freed memory and shadow bytes of their own.
  if (measured && !testutil::kSanitized) {
    // The bound of 200 MiB covers the whole process, test and server together, and so leaves room
    // above the render's own budget of 64 MiB.
    EXPECT_LT(peak, std::size_t{200} << 20);
  }

  // The server goes on, and a render within the budget still runs.
  r = Send("PUT", "/templates/" + id + "?save=false",
           R"({"content":"{{$s := \"aa\"}}{{range 20}}{{$s = replace $s \"a\" \"aa\"}}{{end}}{{len $s}}"})");
  // 20 rounds from 2 bytes give 2^21 = 2097152, far enough below the budget to finish.
  EXPECT_EQ(r.body, R"({"status":"success","result":"2097152"})");
  EXPECT_EQ(TemplateGet(db_, id)->Content, "x");
}

// Every field the editor's tree inserts into an output template renders in
// a test render, from the same sample person as the flat texts.
TEST_F(TemplateRoutesTest, PutTestRendersTheFieldsTheEditorInserts) {
  const std::string id = Store("Letter", "old");
  const std::string path = "/templates/" + id + "?save=false";
  // The keys are copied as strings, so they stay valid after the temporary tree passed to walk is
  // gone.
  std::vector<std::string> leaves;
  std::function<void(const std::vector<TemplateField>&)> walk = [&](const std::vector<TemplateField>& nodes) {
    for (const TemplateField& f : nodes) {
      // The continue also skips the call to walk below, which leaves out the whole subtree
      // whatever its children's keys are.
      if (f.Key.rfind("QRReport", 0) == 0) continue;  // the print report's data, not a transaction's
      if (f.Children.empty()) leaves.push_back(f.Key);
      walk(f.Children);
    }
  };
  walk(buildTemplateFieldTree());
  // Without this an empty or broken tree would make the loops below pass with nothing checked.
  ASSERT_GT(leaves.size(), 20u);
  std::string content;
  // One line per field, such as "TransactionInfo.Status={{.TransactionInfo.Status}}", so that each
  // line of the result can be matched to its key by position.
  for (const std::string& key : leaves) content += key + "={{." + key + "}}\n";
  testing::RouteReply r = Send("PUT", path, R"({"content":)" + lib::Quote(content) + "}");
  ASSERT_EQ(Str(Parse(r.body), "status"), "success") << r.body;
  const std::vector<std::string> lines = lib::Split(Str(Parse(r.body), "result"), "\n");
  // The newline after the last field gives one more, empty, piece in the split. The count also
  // shows that no rendered value contains a line break, which would shift the lines that follow.
  ASSERT_EQ(lines.size(), leaves.size() + 1);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(leaves[i] + "=", 0), 0u) << lines[i];
    // An unknown key does not fail the render, so the success status alone would miss it; the
    // placeholder in the text is what gives it away.
    EXPECT_THAT(lines[i], Not(HasSubstr("<no value>"))) << lines[i];
  }

  struct Case {
    std::string content, want;
  };
  // Most of these put the nested path next to its flat name, for example the document number or
  // the city, to show that both are filled from the same person.
  const std::vector<Case> cases = {
      {"{{.Document.PersonalData.Surname}} {{.Document.PersonalData.GivenNames}}", "Novak Jan"},
      {"{{.FamilyName}} {{.GivenName}} {{.Title}}", "Novak Jan Ing."},
      {R"({{formatDate .Document.PersonalData.DateOfBirth "02.01.2006"}} {{.BirthDate}})", "01.01.1990 01.01.1990"},
      {"{{.Document.DocumentDetails.DocumentNumber}} {{.DocumentNumber}}", "123456789 123456789"},
      {"{{.Document.PersonalData.Address.City}}|{{.ResidentAddressLine2}}", "Prague 1|Prague 1"},
      {"{{.Document.PostProcessing.AgeOver18}} {{.AgeOver18}}", "true true"},
      {"{{.Document.ValidationResults.TrustScore.Score}}", "80"},
      {"{{.TransactionInfo.Status}}", "COMPLETED"},
  };
  for (const Case& c : cases) {
    testing::RouteReply one = Send("PUT", path, R"({"content":)" + lib::Quote(c.content) + "}");
    EXPECT_EQ(Str(Parse(one.body), "result"), c.want) << c.content << " " << one.body;
  }
  EXPECT_EQ(TemplateGet(db_, id)->Content, "old");
}

// The two ids reach a count of 2 in different ways: `used` through two settings of one group,
// `other` through two settings of the second group, while the first group's disabled client adds
// nothing.
TEST_F(TemplateRoutesTest, UsageCountsEverySettingAndBlocksDelete) {
  const std::string used = Store("Used", "u");
  const std::string other = Store("Other", "o");
  const std::string unused = Store("Unused", "n");
  tConfigGroup a;
  a.name = "Přepážka";
  a.dataOutputFile.enabled = true;
  a.dataOutputFile.templateId = used;
  a.dataOutputApiServer.enabled = true;
  a.dataOutputApiServer.responseTemplateId = used;
  a.dataOutputApiClient.templateId = other;  // disabled: not counted
  tConfigGroup b;
  b.name = "B";
  // Counted although the test switches nothing on for it, unlike the API client, where the enabled
  // flag decides.
  b.datasourceCzEdoklady.qrPrintTemplateId = other;
  b.dataOutputApiClient.enabled = true;
  b.dataOutputApiClient.templateId = other;
  // The handlers hold a pointer to cfg_, so groups set after the server started are seen. This is
  // done before the first request, while no handler is reading them.
  cfg_.groups = {a, b};

  testing::RouteReply r = Send("GET", "/templates");
  ASSERT_EQ(r.status, 200);
  json::Value v = Parse(r.body);
  EXPECT_EQ(Str(v, "status"), "success");
  std::map<std::string, std::string> usage;
  for (const json::Value& t : v.Find("templates")->as_array()) {
    // The list must not carry the content; a client gets it from the detail route.
    EXPECT_EQ(t.Find("content"), nullptr);
    std::string details;
    for (const json::Value& d : t.Find("usageDetails")->as_array()) details += d.as_string() + ";";
    usage[Str(t, "name")] = std::to_string(t.Find("usageCount")->as_number().i) + " " + details;
  }
  // The details come in a fixed order of settings, not the order in which the test assigned them:
  // for group B the API client is listed before the QR print, though it was set after it.
  EXPECT_EQ(usage["Used"], "2 Skupina: Přepážka → Výstup do souboru;Skupina: Přepážka → API Server: Response;");
  EXPECT_EQ(usage["Other"], "2 Skupina: B → API Client;Skupina: B → eDoklady-CZ: QR tisk;");
  EXPECT_EQ(usage["Unused"], "0 ");

  // A refused delete must leave the row in place, which the count of 3 after the loop confirms.
  for (const std::string& id : {used, other}) {
    r = Send("DELETE", "/templates/" + id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Template is in use","message":"Cannot delete template because it is used in 2 )"
                      R"(configuration groups"})");
  }
  EXPECT_EQ(Stored().size(), 3u);
  // Deleting is repeatable: the second round finds no row but gets the same reply, and posts its
  // notification too, which accounts for the two entries at the end. The refused deletes posted
  // none.
  for (int i = 0; i < 2; ++i) {
    r = Send("DELETE", "/templates/" + unused);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success","message":"Template deleted"})");
  }
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(getTemplateUsageCount(cfg_, ""), 0);
  EXPECT_THAT(Notified(), ElementsAre("badge_refresh", "badge_refresh"));
}

TEST_F(TemplateRoutesTest, ExportAndImportTemplateFiles) {
  // The name holds a colon and a space on purpose; the download's file name is built from the id,
  // so they do not reach it.
  const std::string id = Store("Faktura: 2026", "{{.A}}");
  testing::RouteReply r = Send("GET", "/templates/" + id + "/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(r.header("Content-Disposition"), HasSubstr("template-" + id + ".ksttemplate"));
  // Compared as raw text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(r.body, R"({"version":"1.0","name":"Faktura: 2026","description":"","format":"xml","content":"{{.A}}",)"
                    R"("exported_at":")" + lib::FormatRFC3339(clock_.Now()) + R"("})");
  EXPECT_EQ(Send("GET", "/templates/00000000-0000-4000-8000-000000000000/export").status, 404);

  struct Case {
    std::string filename;
    std::string content;
    int status;
    std::string reply;
  };
  // Each row breaks one rule and is otherwise acceptable, so the reply shows which check refused
  // it. Blank names and formats count as missing, and an empty file is told apart from one that
  // cannot be parsed.
  const Case refused[] = {
      {"x.json", R"({"version":"1.0","name":"A","format":"json"})", 400,
       R"({"error":"invalid file format, expected .ksttemplate"})"},
      {"a.ksttemplate", R"({"version":"1.1","name":"A","format":"json"})", 400,
       R"({"error":"unsupported format version: 1.1"})"},
      {"a.ksttemplate", R"({"version":"1.0","name":"  ","format":"json"})", 400,
       R"({"error":"template name is required"})"},
      {"a.ksttemplate", R"({"version":"1.0","name":"A","format":" "})", 400,
       R"({"error":"template format is required"})"},
      {"a.ksttemplate", "not json", 400, R"({"error":"Error parsing import file"})"},
      {"a.ksttemplate", "", 400, R"({"error":"file is empty"})"},
  };
  for (const Case& c : refused) {
    r = server_->Upload("/api/v1/templates/import", c.filename, c.content);
    EXPECT_EQ(r.status, c.status) << c.filename << " " << c.content;
    EXPECT_EQ(r.body, c.reply) << c.filename << " " << c.content;
  }
  // Only the template stored at the start is there; no refused import left a row.
  EXPECT_EQ(Stored().size(), 1u);
  // A refused file is the sender's mistake: a warning, never an error.
  const std::string log = testutil::ReadFile(dir_.Path("logs/application.log"));
  EXPECT_THAT(log, HasSubstr("[WARNING] Template import parse error"));
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));

  // The name in other letter case overwrites; the content is not checked.
  r = server_->Upload("/api/v1/templates/import", "B.KSTTEMPLATE",
                      R"({"version":"1.0","name":" faktura: 2026 ","format":"txt","description":" d ",)"
                      R"("content":"{{.Broken","exported_at":42})");
  // An import that overwrites still answers 201, unlike POST, which answers 200 for an update. The
  // upper-case extension is accepted, and the numeric "exported_at" does no harm.
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value t = *Parse(r.body).Find("template");
  // The existing row keeps its id, so settings of the groups that name it go on working after an
  // import.
  EXPECT_EQ(Str(t, "id"), id);
  EXPECT_EQ(Str(t, "name"), "faktura: 2026");
  EXPECT_EQ(Str(t, "format"), "txt");
  EXPECT_EQ(Str(t, "description"), "d");
  EXPECT_EQ(Str(t, "content"), "{{.Broken");
  r = server_->Upload("/api/v1/templates/import", "new.ksttemplate",
                      R"({"version":"1.0","name":"New","format":"json","content":"x"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Stored().size(), 2u);
  // Import posts no "badge_refresh", neither when it overwrites nor when it creates.
  EXPECT_TRUE(Notified().empty());
}

TEST_F(TemplateRoutesTest, DetailAndAnUnavailableDatabase) {
  const std::string id = Store("D", "c");
  testing::RouteReply r = Send("GET", "/templates/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Str(*Parse(r.body).Find("template"), "content"), "c");
  // The server keeps running on the closed database. The detail route then gives the same text as
  // for an unknown id, while the list and POST answer with 500.
  db_.Close();
  EXPECT_EQ(Send("GET", "/templates/" + id).body, R"({"error":"Template not found"})");
  r = Send("GET", "/templates");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Failed to load templates"})");
  r = Send("POST", "/templates", R"({"name":"x"})");
  EXPECT_EQ(r.status, 500);
}

TEST_F(TemplateRoutesTest, TemplateHelperMatchesTheGoldenTree) {
  testing::RouteReply r = Send("GET", "/template-helper");
  ASSERT_EQ(r.status, 200);
  const std::string golden = testutil::ReadFile(testutil::SourcePath(KESTOVA_TEMPLATE_HELPER_GOLDEN));
  // Both sides are parsed first, so the layout of the golden file does not matter; the next check
  // compares raw text to show that repeated requests give the same bytes.
  EXPECT_EQ(Parse(r.body), Parse(golden));
  EXPECT_EQ(Send("GET", "/template-helper").body, r.body);

  // What the editor relies on, read from the tree itself.
  std::map<std::string, const TemplateField*> byKey;
  std::function<void(const std::vector<TemplateField>&)> walk = [&](const std::vector<TemplateField>& nodes) {
    for (const TemplateField& f : nodes) {
      byKey[f.Key] = &f;
      walk(f.Children);
    }
  };
  // Kept in a named variable because byKey stores addresses of its nodes, which must stay valid
  // until the end of the test.
  const std::vector<TemplateField> tree = buildTemplateFieldTree();
  walk(tree);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].Key, "Document");
  EXPECT_EQ(tree[1].Key, "TransactionInfo");
  EXPECT_EQ(tree[2].Key, "QRReport");
  EXPECT_EQ(tree[0].HelpText, "Data z dokladu (osobní údaje, detaily dokladu, biometrická data, postprocessing)");
  const TemplateField* surname = byKey["Document.PersonalData.Surname"];
  // Looking up a missing key with [] inserts a null pointer instead of failing, so the pointer is
  // checked before it is used.
  ASSERT_NE(surname, nullptr);
  EXPECT_EQ(surname->Label, "Příjmení");
  EXPECT_EQ(surname->Type, "string");
  EXPECT_TRUE(surname->Children.empty());
  for (const char* address : {"Document.PersonalData.Address", "Document.ValidationResults.AddressValidation.OriginalAddress",
                              "Document.ValidationResults.AddressValidation.ValidatedAddress"}) {
    ASSERT_NE(byKey[address], nullptr) << address;
    // The address is expanded in full at each of its three places in the tree, not only at the
    // first.
    EXPECT_EQ(byKey[address]->Children.size(), 13u) << address;
  }
  EXPECT_EQ(byKey["Document.ValidationResults"]->Type, "ptr");
  const TemplateField* sanctions = byKey["Document.ValidationResults.SanctionsCheck"];
  ASSERT_NE(sanctions, nullptr);
  ASSERT_EQ(sanctions->Children.size(), 3u);
  // A node's key is the full dotted path from the root, which is what can be placed in a template
  // as it stands.
  EXPECT_EQ(sanctions->Children[2].Key, "Document.ValidationResults.SanctionsCheck.Matches");
  EXPECT_EQ(sanctions->Children[2].Type, "slice");
  // The tree does not go into the elements of a slice, so such a field is a leaf.
  EXPECT_TRUE(sanctions->Children[2].Children.empty());
  ASSERT_NE(byKey["QRCodeValidTo"], nullptr);
  EXPECT_EQ(byKey["QRCodeValidTo"]->Type, "struct");
  // This one is a struct, yet it is offered as a single value without children.
  EXPECT_TRUE(byKey["QRCodeValidTo"]->Children.empty());
  EXPECT_EQ(byKey["Document.DocumentDetails.IssuingCountry"]->HelpText,
            "Kód země, která doklad vydala (ISO 3166-1 alpha-3).");
}

}  // namespace
}  // namespace kestova::server
