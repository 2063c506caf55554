// The backup routes and the automatic backup over a real data folder and
// database, asked over loopback through the real router and serve loop;
// the archives checked with Debian's zipinfo and unzip.
#include "server/operations/backups/backups.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/format.h"
#include "lib/json.h"
#include "server/operations/backups/backups_test_util.h"
#include "testutil/process.h"
#include "testutil/wait.h"

namespace kestova::server::backups {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::BackupsTest;
using testing::SetModTime;

// Gives "" for text that isn't JSON and for replies without "backup", so an error reply fails the
// comparison with the expected name and doesn't crash the test.
std::string Name(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok() || v->Find("backup") == nullptr) return "";
  return v->Find("backup")->Find("filename")->as_string();
}

// Keeps the order of the reply, so ElementsAre on the result also checks the sorting. The body
// must have a "backups" array; only text that doesn't parse is handled.
std::vector<std::string> Listed(const std::string& body) {
  std::vector<std::string> out;
  auto v = json::Parse(body);
  EXPECT_TRUE(v.ok()) << body;
  if (!v.ok()) return out;
  for (const json::Value& b : v->Find("backups")->as_array()) out.push_back(b.Find("filename")->as_string());
  return out;
}

TEST_F(BackupsTest, ManualBackupNames) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the file name made, or the whole reply
  };
  // The cases run in this order against one folder, and later ones depend on earlier ones: the
  // second "weekly" gets "_1" because the first took the plain name, and the empty name at the end
  // collides with the stamp that the case before it used.
  const Case cases[] = {
      {R"({"name":"weekly"})", 201, "weekly.zip"},
      {R"({"name":"weekly"})", 201, "weekly_1.zip"},
      {R"({"name":"weekly"})", 201, "weekly_2.zip"},
      {R"({"name":"x.zip"})", 201, "x.zip.zip"},
      {R"({"name":"x.zip"})", 201, "x.zip_1.zip"},
      {R"({"name":"Auto_Test"})", 400,
       R"({"error":"Backup name cannot start with 'auto_' - this prefix is reserved for automatic backups"})"},
      {R"({"name":"my auto_x"})", 201, "my auto_x.zip"},
      {R"({"name":"a/b"})", 201, "b.zip"},
      {R"({"name":" lead"})", 400, R"({"error":"Invalid backup filename"})"},
      {R"({"name":"con"})", 400, R"({"error":"Invalid backup filename"})"},
      {"", 400, R"({"status":"error","error":"invalid request format"})"},
      {"[1]", 400, R"({"status":"error","error":"invalid request format"})"},
      {R"({"other":1})", 201, "backup_2025-06-02_08-30-00.zip"},
      {R"({"name":""})", 201, "backup_2025-06-02_08-30-00_1.zip"},
  };
  for (const Case& c : cases) {
    auto r = Send("POST", "/api/v1/backups", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(Name(r.body), c.reply) << c.body;
      // Checks the disk and not just the reply: the archive exists under the promised name and is
      // readable by its owner alone.
      EXPECT_EQ(testutil::FileMode(backupPath(c.reply)), 0600) << c.reply;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // A backslash separates too; the free name follows the taken one.
  auto r = Send("POST", "/api/v1/backups", R"({"name":"a\\b"})");
  // Inside the raw string the two backslashes are a JSON escape for one. The name is cleaned to
  // "b", and "b.zip" exists since the "a/b" case, hence "b_1.zip".
  EXPECT_EQ(Name(r.body), "b_1.zip") << r.body;
  // The exact reason for a refusal is found in the log, while the reply has just the general text.
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups invalid backup name: filename contains leading/trailing spaces"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups auto-renamed backup to: weekly_1.zip"));
  // Every create posted "badge_refresh"; the refusals did not.
  EXPECT_EQ(notified().size(), 10u);
}

TEST_F(BackupsTest, TheArchiveHoldsBothFilesWithTheirTimesAndModes) {
  // A mode other than the archive's own 0600, so the listing shows whether the entry took its mode
  // from the source file.
  ASSERT_EQ(::chmod((data_ + "/config.json").c_str(), 0640), 0);
  const lib::Time config_time = lib::Time::DateUTC(2025, 5, 30, 10, 20, 30);
  // Two hours before midnight would not do: at 23:59:58 UTC the local time is already 01:59:58 on
  // the next day, so the expected "20250602.015958" also proves the change of date. The even
  // seconds fit the two-second steps of a ZIP's DOS time.
  const lib::Time db_time = lib::Time::DateUTC(2025, 6, 1, 23, 59, 58);
  SetModTime(data_ + "/config.json", config_time);
  // The database is open, so its entry comes from a snapshot made later. This time can appear in
  // the listing only if the header is taken from the original file.
  SetModTime(data_ + "/system.db", db_time);

  auto r = Send("POST", "/api/v1/backups", R"({"name":"content"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string archive = backupPath("content.zip");
  EXPECT_THAT(r.body, HasSubstr(R"("isAutomatic":false)"));
  // The reported size must be that of the finished file, central directory included.
  EXPECT_THAT(r.body, HasSubstr(lib::Sprintf(R"("size":%d)", std::filesystem::file_size(archive))));

  // Times in the test zone (Central European Summer Time here).
  const std::string listing = testutil::RunOutput({"/usr/bin/zipinfo", "-T", archive}, dir_.Path("zipinfo"));
  const std::string config_size = std::to_string(std::filesystem::file_size(data_ + "/config.json"));
  // The configuration's size is pinned, while the database's is left open because a snapshot need
  // not be as large as the live file. "defX" is zipinfo's mark for deflate at maximum compression,
  // matching level 9.
  EXPECT_THAT(listing, ::testing::ContainsRegex("\n-rw-r-----  2\\.0 unx +" + config_size +
                                                " bX defX 20250530\\.122030 config\\.json\n"
                                                "-rw-------  2\\.0 unx +[0-9]+ bX defX 20250602\\.015958 system\\.db\n"))
      << listing;
  EXPECT_THAT(listing, HasSubstr("2 files"));
  // Lets a separate program read the archive and check the CRC of its entries.
  testutil::Process unzip({"/usr/bin/unzip", "-t", archive}, {}, dir_.Path("unzip"));
  EXPECT_EQ(unzip.Wait(), 0) << unzip.out();

  // The entries extract to the files as they were.
  ::mkdir(dir_.Path("out").c_str(), 0700);
  testutil::Process extract({"/usr/bin/unzip", "-q", archive, "-d", dir_.Path("out")}, {}, dir_.Path("extract"));
  ASSERT_EQ(extract.Wait(), 0);
  EXPECT_EQ(testutil::ReadFile(dir_.Path("out/config.json")), testutil::ReadFile(data_ + "/config.json"));
  // The snapshot is checked by opening it as a database and reading its records, since its bytes
  // may differ from those of the live file; the configuration is compared byte for byte.
  tSystemDatabase copy(dir_.Path("out/system.db"), SystemDatabaseOptions{.DataDir = dir_.Path("out")});
  ASSERT_TRUE(copy.Open(std::chrono::seconds(1)).ok());
  EXPECT_EQ(testing::Records(copy, kDevicesBucket), R"(W1={"deviceId":"W1"};)");
  copy.CloseFinal();
  // No snapshot is left beside the data folder's files.
  for (const auto& e : std::filesystem::directory_iterator(data_)) {
    EXPECT_FALSE(lib::StartsWith(e.path().filename().string(), ".backup-snapshot-")) << e.path();
  }
}

// Writers change two records together all the time; the snapshot holds a
// state one transaction left, never half of one.
TEST_F(BackupsTest, TheDatabaseEntryIsAConsistentSnapshotWhileWritersRun) {
  // Shared between the writer and the test thread, hence atomic: `stop` ends the loop, and
  // `rounds` shows that transactions are really being committed.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Differs in every round because the round number is appended: round 27 writes 4096 times
      // "b" and then "27". The length makes each transaction change more than a few bytes, and a
      // snapshot mixing two rounds would show two different values.
      const std::string v = std::string(4096, 'a' + i % 26) + std::to_string(i);
      lib::Status st = db_->updateOperation([&](WriteTxn& txn) -> lib::Status {
        auto b = getBucket(txn, kTemplatesBucket);
        if (!b.ok()) return b.error();
        if (auto put = b->Put("first", v); !put.ok()) return put;
        return b->Put("second", v);
      });
      // A failed write ends the thread; if that happens early, the wait below runs into its time
      // limit and the test fails.
      if (!st.ok()) break;
      rounds.fetch_add(1);
    }
  });
  // Makes sure both records exist and the writer is busy before the first backup starts; otherwise
  // the snapshots could be taken of an idle database.
  ASSERT_TRUE(testutil::WaitUntil([&] { return rounds.load() > 10; }, std::chrono::seconds(20)));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto made = backups_->CreateAutomaticBackup();
    ASSERT_TRUE(made.ok()) << made.error().message();
    // Two automatic backups in the same second share a name: move on.
    std::filesystem::rename(backupPath(*made), backupPath("run" + std::to_string(i) + ".zip"));
    names.push_back("run" + std::to_string(i) + ".zip");
  }
  // The archives are finished by now, so the writer can stop before they are unpacked and opened.
  stop = true;
  writer.join();
  for (const std::string& name : names) {
    const std::string out = dir_.Path("out-" + name);
    ::mkdir(out.c_str(), 0700);
    testutil::Process extract({"/usr/bin/unzip", "-q", backupPath(name), "-d", out}, {}, out + "-log");
    ASSERT_EQ(extract.Wait(), 0);
    tSystemDatabase copy(out + "/system.db", SystemDatabaseOptions{.DataDir = out});
    ASSERT_TRUE(copy.Open(std::chrono::seconds(1)).ok()) << name;
    std::string a, b;
    ASSERT_TRUE(copy.viewOperation([&](ReadTxn& txn) -> lib::Status {
      auto bucket = getBucket(txn, kTemplatesBucket);
      if (!bucket.ok()) return bucket.error();
      a = bucket->Get("first")->value_or("");
      b = bucket->Get("second")->value_or("");
      return {};
    }).ok());
    // Needed beside the comparison: if both records were missing, both values would be "" and
    // count as equal.
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, b) << name;
    copy.CloseFinal();
  }
}

TEST_F(BackupsTest, DeleteAndDownloadChecks) {
  // Not a real ZIP, which is enough because these routes judge by the name. The upper-case
  // extension checks that case is ignored, and the text is exactly 20 bytes long for the length
  // and range checks below.
  testutil::WriteFile(backupPath("BACKUP.ZIP"), "zip bytes 0123456789");
  testutil::WriteFile(backupPath("x.txt"), "text");
  SetModTime(backupPath("BACKUP.ZIP"), lib::Time::DateUTC(2025, 1, 2, 3, 4, 5));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The cases also fix the order of the checks. "con.zip" doesn't exist, yet it gets 400 and not
  // 404, because the name is judged first; "x.txt" does exist, so its 400 comes from the
  // extension. In the last case "%2F" decodes to a slash, the part before it is dropped, and the
  // file inside the backup folder is served.
  const Case cases[] = {
      {"DELETE", "/api/v1/backups/con.zip", 400, R"({"error":"Invalid filename"})"},
      {"GET", "/api/v1/backups/download/con.zip", 400, R"({"error":"Invalid filename"})"},
      {"DELETE", "/api/v1/backups/x.txt", 400, R"({"error":"can only delete ZIP files"})"},
      {"GET", "/api/v1/backups/download/x.txt", 400, R"({"error":"can only download ZIP files"})"},
      {"POST", "/api/v1/backups/restore/x.txt", 400, R"({"error":"can only restore ZIP files"})"},
      {"DELETE", "/api/v1/backups/missing.zip", 404, R"({"error":"backup not found"})"},
      {"GET", "/api/v1/backups/download/missing.zip", 404, R"({"error":"backup not found"})"},
      {"POST", "/api/v1/backups/restore/missing.zip", 404, R"({"error":"backup not found"})"},
      {"GET", "/api/v1/backups/download/..%2FBACKUP.ZIP", 200, "zip bytes 0123456789"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto whole = Send("GET", "/api/v1/backups/download/BACKUP.ZIP");
  EXPECT_EQ(whole.header("content-type"), "application/zip");
  EXPECT_EQ(whole.header("content-disposition"), R"(attachment; filename="BACKUP.ZIP")");
  EXPECT_EQ(whole.header("last-modified"), "Thu, 02 Jan 2025 03:04:05 GMT");
  EXPECT_EQ(whole.header("content-length"), "20");
  // Written by hand so that the Range header can be sent. Both ends of a range count, so bytes 4
  // to 9 are the six bytes "bytes ", with the space at the end.
  const std::string part = kestova::testing::ExchangeRaw(
      served_->port(),
      "GET /api/v1/backups/download/BACKUP.ZIP HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=4-9\r\n"
      "Connection: close\r\n\r\n",
      std::chrono::seconds(20));
  EXPECT_THAT(part, ::testing::StartsWith("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_THAT(part, HasSubstr("Content-Range: bytes 4-9/20\r\n"));
  EXPECT_THAT(part, ::testing::EndsWith("\r\n\r\nbytes "));
  // Nothing has changed so far: downloads and refused requests post no notification.
  EXPECT_THAT(notified(), IsEmpty());

  auto deleted = Send("DELETE", "/api/v1/backups/BACKUP.ZIP");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"status":"success","message":"backup was deleted"})");
  // FileMode gives -1 when there is no such file.
  EXPECT_EQ(testutil::FileMode(backupPath("BACKUP.ZIP")), -1);
  EXPECT_THAT(notified(), ElementsAre("badge_refresh"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups DELETE invalid file name 'con.zip': filename is a Windows reserved name: con"));
}

TEST_F(BackupsTest, TheListIsNewestFirstAndHoldsOnlyArchives) {
  auto empty = Send("GET", "/api/v1/backups");
  EXPECT_EQ(empty.status, 200);
  // An empty folder must give an empty array and not null, together with the absolute path of the
  // folder.
  EXPECT_EQ(empty.body, R"({"status":"success","backups":[],"directory":")" + data_ + R"(/backup"})");

  // Each file holds its own name as content, so the size of "new.ZIP" is the 7 expected further
  // down.
  for (const char* name : {"old.zip", "auto_2025-01-01_00-01-00.zip", "new.ZIP", "notes.txt"}) {
    testutil::WriteFile(backupPath(name), name);
  }
  ::mkdir(backupPath("folder.zip").c_str(), 0700);
  // The times put the files in an order that is neither the one they were created in nor the
  // alphabetical one, so just sorting by time gives the expected list.
  SetModTime(backupPath("old.zip"), lib::Time::DateUTC(2024, 1, 1));
  SetModTime(backupPath("auto_2025-01-01_00-01-00.zip"), lib::Time::DateUTC(2025, 1, 1));
  SetModTime(backupPath("new.ZIP"), lib::Time::DateUTC(2025, 3, 1, 12, 0, 0));
  auto r = Send("GET", "/api/v1/backups");
  // "notes.txt" is missing for its extension and "folder.zip" because it is a folder, although its
  // name would pass.
  EXPECT_THAT(Listed(r.body), ElementsAre("new.ZIP", "auto_2025-01-01_00-01-00.zip", "old.zip"));
  // In March the test zone is one hour ahead of UTC, so 12:00 UTC is shown as 13:00 with the
  // offset "+01:00".
  EXPECT_THAT(r.body, HasSubstr(R"({"filename":"new.ZIP","size":7,"created":"2025-03-01T13:00:00+01:00","isAutomatic":false})"));
  EXPECT_THAT(r.body, HasSubstr(R"("isAutomatic":true)"));
}

TEST_F(BackupsTest, TheDailyRunDeletesAutomaticBackupsOlderThanThirtyDays) {
  const lib::Time now = clock_.Now();
  // The ages lie one day on either side of the 30-day limit. The two oldest files stay because
  // their names don't qualify: one lacks the prefix, the other the extension.
  const struct {
    std::string name;
    int days;
    bool stays;
  } files[] = {
      {"auto_old.zip", 31, false}, {"AUTO_upper.zip", 31, false}, {"auto_recent.zip", 29, true},
      {"manual.zip", 400, true},   {"auto_notes.txt", 60, true},
  };
  for (const auto& f : files) {
    testutil::WriteFile(backupPath(f.name), "x");
    // Measured from the test's clock, which the clean-up uses as well, so the result doesn't
    // depend on the day the test runs.
    SetModTime(backupPath(f.name), now.Add(-std::chrono::hours(24 * f.days)));
  }
  ASSERT_TRUE(backups_->AutomaticBackupTask().ok());
  for (const auto& f : files) EXPECT_EQ(testutil::FileMode(backupPath(f.name)) != -1, f.stays) << f.name;
  EXPECT_EQ(testutil::FileMode(backupPath("auto_2025-06-02_08-30-00.zip")), 0600);
  // One notification for the whole run, not one for each deleted file.
  EXPECT_THAT(notified(), ElementsAre("badge_refresh"));
  EXPECT_THAT(logs_.text(), HasSubstr("[AutoBackup] Cleaned up 2 old automatic backup(s)"));
  EXPECT_THAT(logs_.text(), HasSubstr("[AutoBackup] Successfully created automatic backup: auto_2025-06-02_08-30-00.zip"));
  // 31 days before 2025-06-02 is 2025-05-02; the log gives the file's modification date, not a
  // date read from its name.
  EXPECT_THAT(logs_.text(), HasSubstr("[AutoBackup] Deleted old automatic backup: auto_old.zip (created: 2025-05-02)"));
}

// A database larger than a restore takes is never archived; nothing of the
// attempt is left in the backup folder, and nothing is announced.
TEST_F(BackupsTest, ADatabaseAboveTheRestoreLimitIsRefused) {
  // With the database closed, AddDatabase measures the file itself. An open one would be copied
  // first, and the enlarged file would not be what is checked.
  db_->Close();
  // One byte above the limit, the smallest size that is refused.
  ASSERT_EQ(::truncate((data_ + "/system.db").c_str(), static_cast<off_t>(kDatabaseLimit + 1)), 0);  // sparse
  auto r = Send("POST", "/api/v1/backups", R"({"name":"big"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to add database to backup"})");
  auto automatic = backups_->AutomaticBackupTask();
  ASSERT_FALSE(automatic.ok());
  // The task's error carries the step as its prefix and both sizes in bytes, while the route above
  // gives just its fixed text. The configuration was added before this failure, so a partly
  // written archive had to be discarded.
  EXPECT_EQ(automatic.message(), "adding system.db: system.db of 2147483649 bytes exceeds the restore limit of 2147483648 bytes");
  // Counts hidden entries too, so a temporary file left behind would be noticed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_ + "/backup"), {}), 0);
  EXPECT_THAT(notified(), IsEmpty());
}

// A closed database is archived as its file is.
TEST_F(BackupsTest, AClosedDatabaseIsCopiedAsItIs) {
  db_->Close();
  auto made = backups_->CreateAutomaticBackup();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string out = dir_.Path("out");
  ::mkdir(out.c_str(), 0700);
  testutil::Process extract({"/usr/bin/unzip", "-q", backupPath(*made), "-d", out}, {}, out + "-log");
  ASSERT_EQ(extract.Wait(), 0);
  // Without a snapshot in between, the entry must equal the file byte for byte, a stricter check
  // than is possible for an open database.
  EXPECT_EQ(testutil::ReadFile(out + "/system.db"), testutil::ReadFile(data_ + "/system.db"));
}

// A start removes what a process killed in the middle of a backup left.
TEST_F(BackupsTest, TheStartRemovesHalfWrittenArchivesAndSnapshots) {
  // Imitates the temporary name of an archive whose process died before the rename.
  testutil::WriteFile(backupPath(".weekly.zip.tmp-a1B2c3"), "half");
  testutil::WriteFile(backupPath("kept.zip"), "whole");
  ::mkdir((data_ + "/.backup-snapshot-x1y2z3").c_str(), 0700);
  testutil::WriteFile(data_ + "/.backup-snapshot-x1y2z3/system.db", "copy");
  // This call and the next are repeated here on a folder that is already in use, since the
  // leftovers were planted after the set-up. Between them they must clear both kinds.
  ASSERT_TRUE(initBackupsDir(data_).ok());
  recoverInterruptedRestore(data_, nullptr);
  EXPECT_EQ(testutil::FileMode(backupPath(".weekly.zip.tmp-a1B2c3")), -1);
  // The counterpart to the removals: a finished archive in the same folder must survive the
  // clean-up.
  EXPECT_NE(testutil::FileMode(backupPath("kept.zip")), -1);
  EXPECT_EQ(testutil::FileMode(data_ + "/.backup-snapshot-x1y2z3"), -1);
  EXPECT_THAT(Listed(Send("GET", "/api/v1/backups").body), ElementsAre("kept.zip"));
}

}  // namespace
}  // namespace kestova::server::backups
