// The translation-table routes behind the real router and serve loop,
// spoken to over loopback, on a real system database; and the three file
// formats on their own.
#include "server/catalogues/translations/translation_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "lib/record.h"
#include "server/catalogues/translations/testing/route_server.h"
#include "server/catalogues/translations/translation_files.h"
#include "server/catalogues/translations/translations.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

// Text that is not JSON is recorded as a failure along with the text itself. The default value
// returned then lets the test go on to its next checks instead of reading a failed result.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The table of a {"status":"success","data":{"table":…}} reply.
TranslationTable TableOf(const std::string& body) {
  TranslationTable t;
  json::Value v = Parse(body);
  const json::Value* data = v.Find("data");
  EXPECT_NE(data, nullptr) << body;
  // A reply without a table, such as a refusal, yields a default table, so the caller's own
  // comparisons fail rather than a null pointer being followed. A missing "data" has already
  // failed the test above.
  if (data == nullptr || data->Find("table") == nullptr) return t;
  json::Value table = *data->Find("table");
  EXPECT_TRUE(lib::FromValue(table, t).ok());
  return t;
}

// Each test gets its own folder, database, log and running server. The handlers are given plain
// pointers to db_, clock_ and the logger, so those must outlive server_. Members are destroyed in
// reverse order of declaration, which ends the server first and the folder last; keep server_ at
// the bottom.
class TranslationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
    log_ = testutil::FileLogger(dir_.path(), "application.log");
    server_ = std::make_unique<testing::RouteServer>(
        TranslationHandlers({.db = &db_, .logger = log_.get(), .clock = &clock_}), log_.get());
    ASSERT_TRUE(server_->ready());
  }

  testing::RouteReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_->Send(method, "/api/v1" + path, body);
  }

  // Reads the database directly, past the routes, so that a test can compare what was stored with
  // what a reply says.
  std::vector<TranslationTable> Stored() {
    auto list = TranslationTableList(db_, nullptr);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<TranslationTable>{};
  }

  testutil::TempDir dir_;
  tSystemDatabase db_{dir_.Path("system.db")};
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 4, 5, 6, 7)};
  logging::LoggerPtr log_;
  std::unique_ptr<testing::RouteServer> server_;
};

// Follows one table through a create and a merging second POST, then checks the listing and the
// two kinds of refusal.
TEST_F(TranslationRoutesTest, PostMergesByNameIgnoringCase) {
  testing::RouteReply r = Send("POST", "/translations",
                               R"({"name":"Země","uuid":"x","entries":[{"key":"cz","value":"Česko"},{"key":"sk","value":"Slovensko"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const TranslationTable first = TableOf(r.body);
  // The UUID in the body is ignored for a new table: the route assigns its own.
  EXPECT_NE(first.UUID, "x");
  EXPECT_EQ(first.Entries.size(), 2u);

  // Puts a minute between the two writes, since the check below needs UpdatedAt to differ while
  // CreatedAt stays the same.
  clock_.Advance(std::chrono::minutes(1));
  // The name matches after trimming and after folding letters beyond ASCII: " ZEMĚ " finds "Země".
  // The new spelling is the one kept, and the single entry "pl" replaces both old entries instead
  // of joining them.
  r = Send("POST", "/translations", R"({"name":" ZEMĚ ","entries":[{"key":"pl","value":"Polsko"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const TranslationTable second = TableOf(r.body);
  EXPECT_EQ(second.UUID, first.UUID);
  EXPECT_EQ(second.Name, "ZEMĚ");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_NE(second.UpdatedAt, first.UpdatedAt);
  ASSERT_EQ(second.Entries.size(), 1u);
  EXPECT_EQ(second.Entries[0].Key, "pl");
  EXPECT_EQ(Stored().size(), 1u);

  r = Send("GET", "/translations");
  // The listing gives the number of entries, not the entries themselves, and takes its times from
  // both replies: creation from the first, update from the second.
  EXPECT_EQ(r.body, R"({"status":"success","data":{"tables":[{"uuid":")" + first.UUID +
                        R"(","name":"ZEMĚ","description":"","entryCount":1,"createdAt":")" +
                        lib::FormatRFC3339Nano(first.CreatedAt) + R"(","updatedAt":")" +
                        lib::FormatRFC3339Nano(second.UpdatedAt) + R"("}]}})");

  // Both problems come back in one reply, the name first. The key of one space counts as missing.
  r = Send("POST", "/translations", R"({"name":"","entries":[{"key":" ","value":"x"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"errors":[{"field":"name","message":"name is required"},)"
                    R"({"field":"entries[0].key","message":"key is required"}]})");
  // A value of the wrong type fails while the body is decoded, before validation, so the reply has
  // the plain error form and no "errors" list.
  r = Send("POST", "/translations", R"({"name":5})");
  EXPECT_EQ(r.body, R"({"status":"error","error":"invalid request format"})");
}

// A PUT addresses one table by UUID but may carry the name of another. The table that already
// holds the name survives with its UUID and creation time, takes the new content, and the
// addressed table disappears.
TEST_F(TranslationRoutesTest, PutOntoAnotherTablesNameMergesInOneStep) {
  TranslationTable a = TableOf(Send("POST", "/translations", R"({"name":"A","entries":[{"key":"a","value":"1"}]})").body);
  TranslationTable b = TableOf(Send("POST", "/translations", R"({"name":"B","entries":[{"key":"b","value":"2"}]})").body);
  // Its own name in other letter case only renames.
  testing::RouteReply r = Send("PUT", "/translations/" + a.UUID, R"({"name":"a","entries":[{"key":"a","value":"1"}]})");
  EXPECT_EQ(TableOf(r.body).UUID, a.UUID);
  EXPECT_EQ(TableOf(r.body).Name, "a");

  // "b" matches the stored "B", so the content sent to a's UUID ends up under b's, and one table
  // is left of two.
  r = Send("PUT", "/translations/" + a.UUID, R"({"name":"b","entries":[{"key":"x","value":"9"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  TranslationTable merged = TableOf(r.body);
  EXPECT_EQ(merged.UUID, b.UUID);
  EXPECT_EQ(merged.CreatedAt, b.CreatedAt);
  ASSERT_EQ(merged.Entries.size(), 1u);
  EXPECT_EQ(merged.Entries[0].Key, "x");
  std::vector<TranslationTable> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UUID, b.UUID);

  // An unknown UUID is answered with 404: a PUT does not create the table.
  r = Send("PUT", "/translations/00000000-0000-4000-8000-000000000000", R"({"name":"c"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"status":"error","error":"Translation table not found"})");
}

// Checks the rollback beneath the merging PUT: the delete of "a" succeeds inside the transaction,
// the write after it fails, and "a" must still be there.
TEST_F(TranslationRoutesTest, ReplaceKeepsTheRemovedTableWhenTheWriteFails) {
  TranslationTable a;
  a.UUID = "a";
  a.Name = "A";
  ASSERT_TRUE(TranslationTableSave(db_, a).ok());
  // UUID is left empty here, and it is the UUID that serves as the item's key.
  TranslationTable bad;  // an empty key cannot be written
  bad.Name = "B";
  EXPECT_FALSE(TranslationTableReplace(db_, "a", bad).ok());
  EXPECT_TRUE(TranslationTableGet(db_, "a").ok());
}

TEST_F(TranslationRoutesTest, DetailDeleteAndExport) {
  TranslationTable t = TableOf(Send("POST", "/translations",
                                    R"({"name":"Stavy","description":"d","entries":[{"key":"ok","value":" v, \"q\""}]})")
                                   .body);
  EXPECT_EQ(TableOf(Send("GET", "/translations/" + t.UUID).body).Name, "Stavy");

  struct Case {
    std::string query;
    int status;
    std::string type;
    std::string body;
  };
  // The value holds a leading space, a comma and quotes, so each format has to quote it. In CSV
  // the field is wrapped in quotes and each inner quote doubled. No format means JSON, and the
  // format name is case-sensitive, so "CSV" is refused.
  const Case cases[] = {
      {"?format=csv", 200, "text/csv; charset=utf-8", "Key,Value\nok,\" v, \"\"q\"\"\"\n"},
      {"", 200, "application/json; charset=utf-8", *lib::ToJSON(*TranslationTableGet(db_, t.UUID))},
      {"?format=yaml", 200, "application/x-yaml; charset=utf-8",
       "uuid: " + t.UUID + "\nname: Stavy\ndescription: d\nentries:\n    -   key: ok\n        value: \" v, \\\"q\\\"\"\n" +
           "createdat: " + lib::FormatRFC3339Nano(t.CreatedAt) + "\nupdatedat: " + lib::FormatRFC3339Nano(t.UpdatedAt) +
           "\n"},
      {"?format=CSV", 400, "application/json; charset=utf-8",
       R"j({"status":"error","error":"invalid export format (allowed: csv, json, yaml)"})j"},
  };
  for (const Case& c : cases) {
    testing::RouteReply r = Send("GET", "/translations/" + t.UUID + "/export" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    // Only a served export names a download file, and that name is built from the table's name.
    if (c.status == 200) { EXPECT_THAT(r.header("Content-Disposition"), HasSubstr("Stavy.")) << c.query; }
  }

  // The first DELETE succeeds and the second gets 404, although TranslationTableDelete itself
  // accepts a UUID that is not stored.
  testing::RouteReply r = Send("DELETE", "/translations/" + t.UUID);
  EXPECT_EQ(r.body, R"({"status":"success","message":"translation table has been deleted"})");
  EXPECT_EQ(Send("DELETE", "/translations/" + t.UUID).status, 404);
  EXPECT_EQ(Send("GET", "/translations/" + t.UUID).status, 404);
  EXPECT_EQ(Send("GET", "/translations").body, R"({"status":"success","data":{"tables":[]}})");
}

// Imports go by the format in the query rather than by the file name: "t.txt" is read as CSV.
// Header names match in any letter case, a third column is ignored, and " Česko " is stored
// trimmed.
TEST_F(TranslationRoutesTest, ImportParsesEachFormatAndMergesByName) {
  testing::RouteReply r =
      server_->Upload("/api/v1/translations/import?format=csv", "t.txt", "KEY,VALUE,NOTE\ncz, Česko ,x\n");
  ASSERT_EQ(r.status, 200) << r.body;
  TranslationTable csv = TableOf(r.body);
  EXPECT_EQ(csv.Name, "Imported from CSV (1 entries)");
  EXPECT_EQ(csv.Description, "Imported from CSV file");
  ASSERT_EQ(csv.Entries.size(), 1u);
  EXPECT_EQ(csv.Entries[0].Key, "cz");
  EXPECT_EQ(csv.Entries[0].Value, "Česko");
  r = server_->Upload("/api/v1/translations/import?format=csv", "t.csv", "Key,Value\n\nsk,Slovensko\n");
  // The name of a CSV import is made from its entry count. Both files hold one entry, so both are
  // called "Imported from CSV (1 entries)" and the second replaces the first. The blank line after
  // the header is skipped.
  EXPECT_EQ(TableOf(r.body).UUID, csv.UUID);
  EXPECT_EQ(TableOf(r.body).Entries[0].Key, "sk");

  // No format is given here and the file is read as JSON. Only the first document counts, the text
  // after it is ignored, and the file's UUID is not taken over.
  r = server_->Upload("/api/v1/translations/import", "t.json",
                      R"({"uuid":"keep-me-not","name":"Json","entries":[{"key":"a","value":"b"}]} {"ignored":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(TableOf(r.body).UUID, "keep-me-not");
  r = server_->Upload("/api/v1/translations/import?format=yaml", "t.yaml",
                      "name: Yaml\ndescription: ' d '\nentries:\n    - key: a\n      value: b\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TableOf(r.body).Description, " d ");  // a new table keeps the file's texts
  // One table from the two CSV files, one from JSON and one from YAML.
  EXPECT_EQ(Stored().size(), 3u);

  struct Case {
    std::string query;
    std::string content;
    int status;
    std::string body;
  };
  // In order: a byte order mark before the header, a row longer than the header, a header without
  // rows, an unclosed quote, broken JSON, YAML keys in the wrong letter case (so the name reads as
  // missing), broken YAML, an unknown format and an empty file.
  const Case refused[] = {
      {"?format=csv", "\xEF\xBB\xBFKey,Value\na,b\n", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=csv", "Key,Value\na,b,c\n", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=csv", "Key,Value\n", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=csv", "Key,\"Value\na,b\n", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=json", "{", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=yaml", "Name: X\nEntries:\n    - Key: a\n", 400,
       R"({"errors":[{"field":"name","message":"name is required"}]})"},
      {"?format=yaml", "name: [", 400, R"({"status":"error","error":"error parsing file"})"},
      {"?format=xml", "x", 400, R"j({"status":"error","error":"invalid import format (allowed: csv, json, yaml)"})j"},
      {"?format=csv", "", 400, R"({"status":"error","error":"file is empty"})"},
  };
  for (const Case& c : refused) {
    r = server_->Upload("/api/v1/translations/import" + c.query, "f", c.content);
    EXPECT_EQ(r.status, c.status) << c.content;
    EXPECT_EQ(r.body, c.body) << c.content;
  }
  // Still the three tables from before: none of the refused files left anything behind.
  EXPECT_EQ(Stored().size(), 3u);
  // A refused file is the sender's mistake: a warning, never an error.
  const std::string log = testutil::ReadFile(dir_.Path("logs/application.log"));
  EXPECT_THAT(log, HasSubstr("[WARNING] API-Translation IMPORT parse error: "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[ERROR]")));
}

TEST(TranslationFilesTest, CSVQuotingRoundTrips) {
  // One row for each reason to quote: leading space, comma, quote and line break. The plain and
  // the empty value stay bare.
  const std::vector<std::vector<std::string>> rows = {
      {"Key", "Value"}, {"a", "plain"}, {"b", " lead"}, {"c", "x,y"}, {"d", "say \"hi\""}, {"e", "two\nlines"}, {"f", ""}};
  const std::string text = WriteCSV(rows);
  EXPECT_EQ(text, "Key,Value\na,plain\nb,\" lead\"\nc,\"x,y\"\nd,\"say \"\"hi\"\"\"\ne,\"two\nlines\"\nf,\n");
  auto back = ReadCSV(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, rows);
  // CRLF ends a row just as LF does, and inside a quoted field it is read as a single LF.
  auto crlf = ReadCSV("Key,Value\r\na,\"b\r\nc\"\r\n");
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ((*crlf)[1][1], "b\nc");
  // A quote inside a bare field and text after a closing quote are both errors; neither is taken
  // literally.
  EXPECT_FALSE(ReadCSV("a,b\"c\n").ok());
  EXPECT_FALSE(ReadCSV("\"a\"b\n").ok());
}

}  // namespace
}  // namespace kestova::server
