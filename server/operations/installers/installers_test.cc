// The installer store over a real install folder: uploads, the list, the
// download with its ranges and the deletion, and the index on disk after
// each change.
#include "server/operations/installers/installers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server/operations/installers/installers_test_util.h"
#include "testutil/testutil.h"

namespace kestova::server::installers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Uploading setup.exe a second time must overwrite its entry where it stands, so it still comes
// before tool.deb, and the reply, the list, the stored file and the index must agree afterwards.
TEST_F(InstallersTest, AnUploadIsStoredListedAndReplacedInItsPlace) {
  // The index exists with no entries before the first request, because SetUp ran
  // initInstallersDir.
  EXPECT_EQ(testutil::ReadFile(index_), kEmptyIndex);
  const std::string v12 = MakeFile("v12", 12, "first-bytes!");
  const std::string other = MakeFile("other", 3, "abc");
  const std::string v13 = MakeFile("v13", 20, "second-bytes-longer!");

  // No status and no arch are sent: the reply gives the status as Release and has no arch key, and
  // the size is the 12 bytes of the file.
  CurlReply r = Upload(v12, "setup.exe", {"version=1.2.0", "os=Windows"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"status":"success","installer":{"filename":"setup.exe","version":"1.2.0","os":"Windows",)"
                    R"("status":"Release","size":12}})");
  EXPECT_EQ(testutil::FileMode(install_ + "/setup.exe"), 0644);
  r = Upload(other, "tool.deb", {"version=2", "os=Linux", "arch=amd64", "status=Beta"});
  EXPECT_EQ(r.status, 201);
  r = Upload(v13, "setup.exe", {"version=1.3.0", "os=Windows", "status=ReleaseCandidate"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"status":"success","installer":{"filename":"setup.exe","version":"1.3.0","os":"Windows",)"
                    R"("status":"ReleaseCandidate","size":20}})");

  const std::string entries =
      R"([{"filename":"setup.exe","version":"1.3.0","os":"Windows","status":"ReleaseCandidate","size":20},)"
      R"({"filename":"tool.deb","version":"2","os":"Linux","arch":"amd64","status":"Beta","size":3}])";
  auto list = Send("GET", "/api/v1/installer");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"status":"success","installers":)" + entries + "}");
  EXPECT_EQ(testutil::ReadFile(install_ + "/setup.exe"), "second-bytes-longer!");
  // The text is compared whole, which pins the key order, the indentation and the lack of a
  // newline at the end.
  EXPECT_EQ(testutil::ReadFile(index_),
            "{\n  \"installers\": [\n    {\n      \"filename\": \"setup.exe\",\n      \"version\": \"1.3.0\",\n"
            "      \"os\": \"Windows\",\n      \"status\": \"ReleaseCandidate\",\n      \"size\": 20\n    },\n"
            "    {\n      \"filename\": \"tool.deb\",\n      \"version\": \"2\",\n      \"os\": \"Linux\",\n"
            "      \"arch\": \"amd64\",\n      \"status\": \"Beta\",\n      \"size\": 3\n    }\n  ]\n}");
  EXPECT_EQ(testutil::FileMode(index_), 0644);
  // Stored() lists temporary files too, so the exact match also shows that the three uploads left
  // none behind.
  EXPECT_THAT(Stored(), ElementsAre("index.json", "setup.exe", "tool.deb"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Installer uploaded new installer: setup.exe (OS: Windows, Version: 1.3.0)"));
}

// A good upload comes first, so that a refused one has an entry and a file it could spoil; both
// must come through unchanged.
TEST_F(InstallersTest, RefusalsChangeNothingOnDisk) {
  const std::string file = MakeFile("f", 5, "hello");
  const std::string empty = MakeFile("e", 0);
  ASSERT_EQ(Upload(file, "setup.exe", {"version=1", "os=Windows"}).status, 201);
  const std::string before = testutil::ReadFile(index_);
  struct Case {
    std::string file, name;
    std::vector<std::string> fields;
    int status;
    std::string body;
  };
  // The operating system is matched by case, so windows is refused, and CON is a device name
  // reserved by Windows. The empty path in the last row makes Upload leave out the file part
  // altogether.
  const Case cases[] = {
      {file, "setup.exe", {"version=2", "os=windows"}, 400,
       R"j({"error":"invalid operating system (must be Windows, Linux or macOS)"})j"},
      {file, "setup.exe", {"version=2", "os=Windows", "status=RC"}, 400,
       R"j({"error":"invalid status (must be Release, ReleaseCandidate or Beta)"})j"},
      {file, "setup.exe", {"os=Windows"}, 400, R"({"error":"version is required"})"},
      {file, "setup.exe", {"version=2"}, 400, R"({"error":"operating system is required"})"},
      {file, "CON", {"version=2", "os=Windows"}, 400, R"({"error":"Invalid filename"})"},
      {empty, "setup.exe", {"version=2", "os=Windows"}, 400, R"({"error":"file is empty"})"},
      {"", "", {"version=2", "os=Windows"}, 400, R"({"error":"file is required"})"},
  };
  for (const Case& c : cases) {
    CurlReply r = Upload(c.file, c.name, c.fields);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  auto json = admin_->served.Send("POST", "/api/v1/installer", "{}", "application/json");
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, R"({"status":"error","error":"Content-Type must be multipart/form-data"})");
  EXPECT_EQ(testutil::ReadFile(index_), before);
  EXPECT_EQ(testutil::ReadFile(install_ + "/setup.exe"), "hello");
  EXPECT_THAT(Stored(), ElementsAre("index.json", "setup.exe"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Installer invalid filename 'CON'"));
}

// Setup.exe and setup.exe are two installers here, so the test needs a file system that tells
// upper from lower case.
TEST_F(InstallersTest, NamesAreMatchedExactlyAndMissingFilesAreTold) {
  const std::string a = MakeFile("a", 4, "AAAA");
  const std::string b = MakeFile("b", 4, "BBBB");
  ASSERT_EQ(Upload(a, "Setup.exe", {"version=1", "os=Windows"}).status, 201);
  ASSERT_EQ(Upload(b, "setup.exe", {"version=2", "os=Windows"}).status, 201);
  auto list = Send("GET", "/api/v1/installer");
  EXPECT_THAT(list.body, HasSubstr(R"("filename":"Setup.exe")"));
  EXPECT_THAT(list.body, HasSubstr(R"("filename":"setup.exe")"));

  auto got = Send("GET", "/api/v1/installer/download/Setup.exe");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "AAAA");
  EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename=\"Setup.exe\"");
  EXPECT_FALSE(got.header("Last-Modified").empty());

  // A download needs both an index entry and a file. stray.exe has a file without an entry and
  // gives "installer not found"; setup.exe, once unlinked, has an entry without a file and gives
  // "file not found".
  testutil::WriteFile(install_ + "/stray.exe", "x");
  auto stray = Send("GET", "/api/v1/installer/download/stray.exe");
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.body, R"({"error":"installer not found"})");
  ASSERT_EQ(::unlink((install_ + "/setup.exe").c_str()), 0);
  auto gone = Send("GET", "/api/v1/installer/download/setup.exe");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"file not found"})");
  auto bad = Send("GET", "/api/v1/installer/download/CON");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid filename"})");

  // The file is already gone, yet the deletion succeeds: the failed remove is just logged and the
  // entry is dropped, so an entry without a file can still be got rid of.
  auto del = Send("DELETE", "/api/v1/installer/setup.exe");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"status":"success","message":"installer was deleted"})");
  EXPECT_THAT(logs_.text(), HasSubstr("API-Installer error deleting file: remove"));
  auto again = Send("DELETE", "/api/v1/installer/setup.exe");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"installer not found"})");
  // Deleting the last entry leaves an empty list in the index rather than no index, and stray.exe,
  // which has no entry, stays in the folder.
  EXPECT_EQ(Send("DELETE", "/api/v1/installer/Setup.exe").status, 200);
  EXPECT_EQ(testutil::ReadFile(index_), kEmptyIndex);
  EXPECT_THAT(Stored(), ElementsAre("index.json", "stray.exe"));
}

TEST_F(InstallersTest, TheDownloadAnswersRangesAndNamesOtherScriptsEscaped) {
  const std::string f = MakeFile("f", 10, "0123456789");
  ASSERT_EQ(Upload(f, "Instalátor 1.msi", {"version=1", "os=Windows"}).status, 201);
  // The path is percent-decoded to find the file, while the header escapes the name as a query
  // value: the space arrives as %20 and is sent back as a plus sign.
  auto part = admin_->served.Send("GET", "/api/v1/installer/download/Instal%C3%A1tor%201.msi", "", "");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.header("Content-Disposition"), "attachment; filename*=UTF-8''Instal%C3%A1tor+1.msi");
  // Range ends are inclusive, so 2-4 of 0123456789 is the three bytes 234 with status 206. The
  // doubled percent signs give single ones after Sprintf, and -w puts the status on its own line
  // after the body.
  auto r = kestova::testing::RunCommand(
      {"curl", "-s", "--noproxy", "*", "-r", "2-4",
       lib::Sprintf("http://127.0.0.1:%d/api/v1/installer/download/Instal%%C3%%A1tor%%201.msi", admin_->served.port()),
       "-w", "\n%{http_code}"});
  EXPECT_EQ(r.output, "234\n206");
}

TEST(InstallerDispositionTest, QuotesAsciiNamesAndEscapesOthers) {
  EXPECT_EQ(InstallerDisposition("setup.exe"), "attachment; filename=\"setup.exe\"");
  EXPECT_EQ(InstallerDisposition(R"(a"b\c.exe)"), R"(attachment; filename="a\"b\\c.exe")");
  EXPECT_EQ(InstallerDisposition("a b.exe"), "attachment; filename=\"a b.exe\"");
  // One letter outside ASCII switches the whole name to the escaped form. The letter is escaped by
  // its UTF-8 bytes, ř as %C5%99, and the literal plus becomes %2B because a plus stands for the
  // space.
  EXPECT_EQ(InstallerDisposition("Příručka a+b.pdf"), "attachment; filename*=UTF-8''P%C5%99%C3%ADru%C4%8Dka+a%2Bb.pdf");
}

TEST_F(InstallersTest, ADamagedIndexIsMovedAsideAndAnUploadRestoresItsEntry) {
  const std::string f = MakeFile("f", 4, "data");
  ASSERT_EQ(Upload(f, "setup.exe", {"version=1", "os=Windows"}).status, 201);
  testutil::WriteFile(index_, "{\"installers\": [{\"filename\": \"setu");  // cut short by a crash
  // Reading the list is enough to trigger the repair, and the caller gets a plain empty list
  // instead of an error.
  auto list = Send("GET", "/api/v1/installer");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"status":"success","installers":[]})");
  // The stamp in the name comes from the fixture's fixed clock, and the damaged bytes are kept as
  // they were.
  EXPECT_EQ(testutil::ReadFile(install_ + "/index.json.damaged-2025-06-02_08-30-00"),
            "{\"installers\": [{\"filename\": \"setu");
  EXPECT_THAT(logs_.text(), HasSubstr("API-Installer damaged installers index moved to"));
  EXPECT_EQ(testutil::ReadFile(install_ + "/setup.exe"), "data");
  EXPECT_EQ(testutil::ReadFile(index_), kEmptyIndex);
  EXPECT_THAT(Stored(), ElementsAre("index.json", "index.json.damaged-2025-06-02_08-30-00", "setup.exe"));
  ASSERT_EQ(Upload(f, "setup.exe", {"version=1", "os=Windows"}).status, 201);
  EXPECT_THAT(Send("GET", "/api/v1/installer").body, HasSubstr(R"("filename":"setup.exe")"));

  // A missing index is no damage: it stays a failure.
  ASSERT_EQ(::unlink(index_.c_str()), 0);
  list = Send("GET", "/api/v1/installer");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, R"({"error":"failed to load installer list"})");
}

// Each upload reads the index, changes it and saves it. Were that not done under one exclusive
// lock, two could start from the same index and the later save would drop the other's entry.
TEST_F(InstallersTest, ConcurrentUploadsLoseNoEntry) {
  std::vector<std::thread> threads;
  std::vector<int> statuses(6);
  for (int i = 0; i < 6; ++i) {
    const std::string f = MakeFile("c" + std::to_string(i), 1000 + i, "x");
    // The number and the path are captured by value because they end with the loop step. statuses
    // is shared, but it has its full size already and each thread writes its own element.
    threads.emplace_back([this, i, f, &statuses] {
      statuses[i] = Upload(f, "tool" + std::to_string(i) + ".bin", {"version=1", "os=Linux"}).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(statuses, ::testing::Each(201));
  // loadInstallersIndex takes no lock, so it is called after the joins, when no upload is running.
  auto index = store_->loadInstallersIndex();
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->Installers.size(), 6u);
}

}  // namespace
}  // namespace kestova::server::installers
