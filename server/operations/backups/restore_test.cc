// The restore of a backup over a real data folder and database: the entry
// checks with made archives (the data folder stays as it was), the swap and
// what follows it.
#include "server/operations/backups/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/operations/backups/backups_test_util.h"

namespace kestova::server::backups {
namespace {

using ::testing::HasSubstr;
using testing::BackupsTest;
using testing::MadeEntry;
using testing::MakeZip;

// Sets no groups, so the groups the successful restore finds in cfg_ afterwards did not come from
// the archive.
constexpr char kConfigAfter[] = R"({"user": "restored", "logLevel": "DEBUG"})";

class RestoreTest : public BackupsTest {
 protected:
  // The data folder's two files and what else lies there.
  std::string FolderState() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      // These two are left out of the comparison. A left-over work folder would still show, as the
      // extra text "temp_restore/;" in the list of names.
      if (name == "logs" || name == "system.db-lock") continue;
      out += name + (e.is_directory() ? "/" : "") + ";";
    }
    // The configuration is compared by its bytes, the database by the records db_ reads, so db_
    // has to be open when this is called.
    return out + testutil::ReadFile(data_ + "/config.json") + "|" + testing::Records(*db_, kDevicesBucket);
  }

  // A database file holding one device record, as a backup carries it.
  std::string DatabaseWith(const std::string& id) {
    // Each id gets a folder of its own, so two made databases never share a system.db.
    const std::string dir = dir_.Path("made-" + id);
    ::mkdir(dir.c_str(), 0700);
    {
      tSystemDatabase made(dir + "/system.db", SystemDatabaseOptions{.DataDir = dir});
      EXPECT_TRUE(made.Open(std::chrono::seconds(1)).ok());
      testing::PutRecord(made, kDevicesBucket, id, "{\"deviceId\":\"" + id + "\"}");
      // Closed for good before the file is read below, so the bytes come from a database nobody is
      // still writing to.
      made.CloseFinal();
    }
    return testutil::ReadFile(dir + "/system.db");
  }

  // The route takes only the name of a backup, so the archive has to lie under that name before
  // the request goes out.
  kestova::testing::RoutedReply Restore(const std::string& name, const std::string& archive) {
    testutil::WriteFile(backupPath(name), archive);
    return Send("POST", "/api/v1/backups/restore/" + name);
  }
};

// The cases run one after another against the same server and data folder. A refusal that left a
// file behind or the database closed would therefore fail its own checks and disturb the cases
// after it.
TEST_F(RestoreTest, RefusedArchivesLeaveTheDataFolderAsItWas) {
  const std::string db = DatabaseWith("W2");
  const std::string config = kConfigAfter;
  struct Case {
    std::string what;
    std::string archive;
    // An archive whose entries are refused gives 400; one that cannot be opened or unpacked gives
    // 500.
    int status;
    std::string body;
  };
  // The third value of an entry is the size it declares. 2147483649 is 2 * 1024^3 + 1 and 10485761
  // is 10 * 1024^2 + 1, each one byte over its limit. The entry of 12 << 20 = 12582912 spaces
  // declares only 100 bytes, so its declared size passes and the bytes that come out must be
  // counted. The damaged one declares 10 bytes for a text of 41; no limit is passed, so it ends as
  // a failed extraction.
  const Case cases[] = {
      {"letter case", MakeZip({{"Config.json", config}, {"system.db", db}}), 400,
       R"({"error":"backup does not contain config.json"})"},
      {"sub-folder", MakeZip({{"sub/config.json", config}, {"system.db", db}}), 400,
       R"({"error":"backup does not contain config.json"})"},
      {"parent", MakeZip({{"../config.json", config}, {"system.db", db}}), 400,
       R"({"error":"backup does not contain config.json"})"},
      {"backslash", MakeZip({{"config.json", config}, {"x\\system.db", db}}), 400,
       R"({"error":"backup does not contain system.db"})"},
      {"declared 2 GiB + 1", MakeZip({{"config.json", config}, {"system.db", db, 2147483649u}}), 400,
       R"({"error":"file system.db exceeds maximum allowed size"})"},
      {"config of 10485761 bytes", MakeZip({{"config.json", std::string(10485761, ' ')}, {"system.db", db}}), 400,
       R"({"error":"file config.json exceeds maximum allowed size"})"},
      {"inflates past its declared size", MakeZip({{"config.json", std::string(12 << 20, ' '), 100u}, {"system.db", db}}),
       400, R"({"error":"file config.json exceeds maximum allowed size"})"},
      {"damaged", MakeZip({{"config.json", config, 10u}, {"system.db", db}}), 500,
       R"({"error":"failed to extract file config.json"})"},
      {"no database", MakeZip({{"config.json", config}}), 400, R"({"error":"backup does not contain system.db"})"},
      {"no ZIP", "not a zip file at all", 500, R"({"error":"failed to open backup"})"},
  };
  const std::string before = FolderState();
  int n = 0;
  for (const Case& c : cases) {
    // Gives case1.zip to case10.zip, so no case meets the archive of an earlier one.
    auto r = Restore("case" + std::to_string(++n) + ".zip", c.archive);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(FolderState(), before) << c.what;
    EXPECT_TRUE(db_->IsAvailable()) << c.what;
  }
  // The log gathers the lines of all cases, so it is searched once after the loop.
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups suspicious file in backup: sub/config.json"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups unknown file in backup: Config.json"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups file system.db exceeds size limit: 2147483649 > 2147483648"));
  // The entry inflates to 12582912 bytes, yet the line names 10485761: unpacking stops one byte
  // past the limit instead of running to the end.
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups file config.json actual size exceeds limit: 10485761 > 10485760"));
  EXPECT_EQ(sessionsDeleted(), 0);
}

TEST_F(RestoreTest, ARestoreSwapsLoadsReopensAndDeletesTheSessions) {
  // A config.json of exactly its limit is taken, and extra entries are skipped.
  std::string config = kConfigAfter;
  // JSON allows white space after the value, so the padding changes the size but not the settings.
  // One byte more is refused in the test above.
  config.resize(10485760, ' ');
  auto r = Restore("full.zip", MakeZip({{"notes.txt", "x"}, {"config.json", config}, {"system.db", DatabaseWith("W2")}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"status":"success","message":"backup was successfully restored and configuration loaded",)"
            R"("requireLogout":true})");
  EXPECT_TRUE(db_->IsAvailable());
  // The fixture's own record W1 is gone: the database is replaced as a whole, not merged.
  EXPECT_EQ(testing::Records(*db_, kDevicesBucket), R"(W2={"deviceId":"W2"};)");
  {
    // The server shares cfg_, so it is read under its lock.
    std::shared_lock lock(cfg_.lock);
    EXPECT_EQ(cfg_.user, "restored");
    EXPECT_FALSE(cfg_.groups.empty());  // completed by the load
  }
  EXPECT_EQ(sessionsDeleted(), 1);
  // FileMode gives -1 where nothing exists. The safety copies go only after a restore that ran to
  // its end; the next test shows them staying.
  for (const char* left : {"temp_restore", "config.json.before_restore", "system.db.before_restore"}) {
    EXPECT_EQ(testutil::FileMode(data_ + "/" + left), -1) << left;
  }
  EXPECT_EQ(testutil::FileMode(data_ + "/system.db"), 0600);
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups unknown file in backup: notes.txt"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups backup full.zip successfully restored"));
}

// The made system.db has the right name and a small size, so it passes the entry checks and fails
// only when it is opened, after both files have been swapped.
TEST_F(RestoreTest, ADatabaseThatDoesNotOpenKeepsBothSafetyCopies) {
  const std::string config_before = testutil::ReadFile(data_ + "/config.json");
  auto r = Restore("bad.zip", MakeZip({{"config.json", kConfigAfter}, {"system.db", "no database here"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"status":"warning","message":"backup was restored, but failed to open database. Restart the application."})");
  EXPECT_FALSE(db_->IsAvailable());
  // With the restored database unusable, the two copies are all that is left of the earlier state,
  // so they have to outlive the request.
  EXPECT_EQ(testutil::ReadFile(data_ + "/config.json.before_restore"), config_before);
  EXPECT_NE(testutil::FileMode(data_ + "/system.db.before_restore"), -1);
  EXPECT_EQ(testutil::FileMode(data_ + "/temp_restore"), -1);
  // The sessions stay when the restore ends in this warning; they are deleted on the successful
  // path.
  EXPECT_EQ(sessionsDeleted(), 0);

  // The next start completes nothing while the restored database cannot be
  // used, and rolls nothing back: both files are there.
  recoverInterruptedRestore(data_, logs_.logger.get());
  // The restore still counts as pending, so a later start can take it up again.
  EXPECT_TRUE(interruptedRestorePending(data_));
  EXPECT_EQ(testutil::ReadFile(data_ + "/system.db"), "no database here");
}

// A safety copy that cannot be made stops the restore: what was moved goes
// back and the database opens again.
TEST_F(RestoreTest, AFailedSafetyCopyPutsEverythingBack) {
  ::mkdir((data_ + "/system.db.before_restore").c_str(), 0700);
  // A file cannot be renamed onto a folder, which makes the safety copy of system.db fail. The
  // file inside also keeps a plain remove from clearing the folder away.
  testutil::WriteFile(data_ + "/system.db.before_restore/in-the-way", "x");
  const std::string before = testutil::ReadFile(data_ + "/config.json");
  auto r = Restore("ok.zip", MakeZip({{"config.json", kConfigAfter}, {"system.db", DatabaseWith("W2")}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to back up current files"})");
  EXPECT_EQ(testutil::ReadFile(data_ + "/config.json"), before);
  // Nothing is left under this name because config.json, which had been set aside first, was moved
  // back.
  EXPECT_EQ(testutil::FileMode(data_ + "/config.json.before_restore"), -1);
  EXPECT_TRUE(db_->IsAvailable());
  // W1 is the fixture's record, so the database that opened again is the old one and not the W2 of
  // the archive.
  EXPECT_EQ(testing::Records(*db_, kDevicesBucket), R"(W1={"deviceId":"W1"};)");
  EXPECT_THAT(logs_.text(), HasSubstr("API-Backups error backing up current system.db: rename "));
}

// What a kill leaves at each step of the swap, and what the next start
// makes of it: both files from before, or both from the backup.
TEST_F(RestoreTest, AnInterruptedSwapIsUndoneOrCompletedAtStart) {
  const std::string config_before = testutil::ReadFile(data_ + "/config.json");
  // Closed so that the file can be read whole. The rest of the test works on copies in folders of
  // its own.
  db_->CloseFinal();
  const std::string db_before = testutil::ReadFile(data_ + "/system.db");
  const std::string config_after = kConfigAfter;
  const std::string db_after = DatabaseWith("W2");
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    bool after;
  };
  // The cases follow the order of the swap: config.json aside, system.db aside, new config.json
  // in, new system.db in. Until the last step a new file is missing and the old pair must come
  // back. In "config placed" that means overwriting the new config.json, or it would stand beside
  // the old database.
  const Case cases[] = {
      {"config set aside", {{"config.json.before_restore", config_before}, {"system.db", db_before}}, false},
      {"both set aside",
       {{"config.json.before_restore", config_before}, {"system.db.before_restore", db_before}}, false},
      {"config placed",
       {{"config.json", config_after}, {"config.json.before_restore", config_before},
        {"system.db.before_restore", db_before}},
       false},
      {"both placed",
       {{"config.json", config_after}, {"system.db", db_after}, {"config.json.before_restore", config_before},
        {"system.db.before_restore", db_before}},
       true},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array is the index of the case, giving kill-0 to kill-3.
    const std::string dir = dir_.Path("kill-" + std::to_string(&c - cases));
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/temp_restore").c_str(), 0700);
    for (const auto& [name, content] : c.files) testutil::WriteFile(dir + "/" + name, content);
    recoverInterruptedRestore(dir, logs_.logger.get());
    EXPECT_EQ(testutil::ReadFile(dir + "/config.json"), c.after ? config_after : config_before) << c.what;
    EXPECT_EQ(testutil::ReadFile(dir + "/system.db"), c.after ? db_after : db_before) << c.what;
    // After an undone swap nothing is pending. A completed one stays pending, as this call has not
    // yet seen the restored database open.
    EXPECT_EQ(interruptedRestorePending(dir), c.after) << c.what;
    EXPECT_EQ(testutil::FileMode(dir + "/temp_restore"), -1) << c.what;
  }
  EXPECT_THAT(logs_.text(), HasSubstr("Recovered config.json from interrupted restore"));
  EXPECT_THAT(logs_.text(), HasSubstr("Recovered system.db from interrupted restore"));
}

}  // namespace
}  // namespace kestova::server::backups
