// Test support for the backups: a data folder with a real "config.json" and
// a real system database, the backups' routes behind the real router and
// serve loop, and ZIP archives made for the restore's entry checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashhandler/zip_writer.h"
#include "lib/fs.h"
#include "lib/time.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/operations/backups/backups.h"
#include "testutil/testutil.h"

namespace kestova::server::backups::testing {

// SetUp writes this text as config.json and then loads it, so it has to stay JSON that tConfig
// accepts.
inline constexpr char kConfigBefore[] = R"({"user": "admin", "logLevel": "INFO"})";

// One entry of a made archive; `declared` replaces the uncompressed size
// that its central directory records.
struct MadeEntry {
  std::string name;
  std::string content;
  // Left empty, the size recorded by the ZIP writer stays as it is.
  std::optional<std::uint32_t> declared;
};

// Streams the entries through the real ZIP writer into a string, then patches the finished bytes.
// Only central directory headers are altered, so an entry can declare one size and hold another.
// Failed expectations mark the test but do not stop it, and whatever was built is still returned.
inline std::string MakeZip(const std::vector<MadeEntry>& entries) {
  std::string out;
  const crashhandler::Writer sink = [&out](std::string_view b) -> lib::Status {
    out.append(b);
    return {};
  };
  crashhandler::ZipStreamWriter zip(sink);
  for (const MadeEntry& e : entries) {
    EXPECT_TRUE(zip.CreateEntry(e.name).ok());
    EXPECT_TRUE(zip.Write(e.content).ok());
  }
  // Close has to come before the search below, because the central directory follows the entries
  // in a ZIP file.
  EXPECT_TRUE(zip.Close().ok());
  // The central directory headers: the declared size at offset 24.
  for (std::size_t at = out.find("PK\x01\x02"); at != std::string::npos; at = out.find("PK\x01\x02", at + 4)) {
    // The name length is two bytes, low byte first: 9, 0 gives 9 for "system.db", and 44, 1 gives
    // 44 | 256 = 300. The casts keep bytes above 127 from turning negative.
    const std::size_t name_len = static_cast<unsigned char>(out[at + 28]) | static_cast<unsigned char>(out[at + 29]) << 8;
    const std::string name = out.substr(at + 46, name_len);
    for (const MadeEntry& e : entries) {
      // Headers are matched by name, not by position. With two entries of one name declaring 5 and
      // 7, both headers end up with 7, since the last match writes last.
      if (e.name != name || !e.declared) continue;
      // Stored low byte first: 70000 is 0x00011170 and becomes 70 11 01 00.
      for (int i = 0; i < 4; ++i) out[at + 24 + i] = static_cast<char>((*e.declared >> (8 * i)) & 0xff);
    }
  }
  return out;
}

// Flattens a bucket into "key=value;" pieces in the order ForEach visits them, so a test can
// compare the whole content with one string. A bucket that cannot be read fails the test, and the
// result is then empty.
inline std::string Records(tSystemDatabase& db, std::string_view bucket) {
  std::string out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, bucket);
    if (!b.ok()) return b.error();
    return b->ForEach([&](std::string_view k, std::string_view v) -> lib::Status {
      out += std::string(k) + "=" + std::string(v) + ";";
      return {};
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// The ASSERT returns from this helper only; the calling test runs on after a failure.
inline void PutRecord(tSystemDatabase& db, std::string_view bucket, std::string_view key, std::string_view value) {
  lib::Status st = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, bucket);
    if (!b.ok()) return b.error();
    return b->Put(key, value);
  });
  ASSERT_TRUE(st.ok()) << st.message();
}

// Sets a file's modification time.
inline void SetModTime(const std::string& path, const lib::Time& t) {
  // The first element is the access time, the second the modification time; both get whole
  // seconds, so any fraction in `t` is dropped.
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets its own folder, configuration, database and running server. Members are destroyed
// in reverse order of declaration, so dir_ stays first to outlive the open database inside it.
class BackupsTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before anything is written into it, config.json
  // before Load reads it, and the database must be open before PutRecord and Serve use it.
  void SetUp() override {
    data_ = dir_.Path("data");
    ::mkdir(data_.c_str(), 0700);
    ASSERT_TRUE(initBackupsDir(data_).ok());
    testutil::WriteFile(data_ + "/config.json", kConfigBefore);
    cfg_.env = kestova::testing::TestConfigEnvironment(data_, &clock_, logs_.logger.get());
    ASSERT_TRUE(cfg_.Load().ok());
    db_ = std::make_unique<tSystemDatabase>(data_ + "/system.db", SystemDatabaseOptions{.DataDir = data_});
    ASSERT_TRUE(db_->Open(std::chrono::seconds(5)).ok());
    // A known record to recognise the database by: with nothing else in the bucket, Records gives
    // W1={"deviceId":"W1"}; for it.
    PutRecord(*db_, kDevicesBucket, "W1", R"({"deviceId":"W1"})");
    Serve();
  }

  // The server goes first because its handlers come from backups_. Leaving this to the destructors
  // would destroy mu_ and notified_, declared later, while the server and its callbacks still
  // exist.
  void TearDown() override {
    served_.reset();
    backups_.reset();
  }

  // (Re)builds the backups and their routes over the data folder.
  void Serve(const std::function<void(Options&)>& edit = {}) {
    // The old server is stopped before backups_ is replaced further down, so no request runs
    // across the change.
    served_.reset();
    Options o;
    o.dataDir = data_;
    o.backupsDir = BackupsDir();
    o.db = db_.get();
    o.config = &cfg_;
    o.clock = &clock_;
    o.logger = logs_.logger.get();
    // Both callbacks can run while the server handles a request, apart from the test's own thread,
    // hence the lock here and in the getters.
    o.notify = [this](const std::string& type) {
      std::lock_guard lock(mu_);
      notified_.push_back(type);
    };
    o.deleteAllSessions = [this]() -> lib::Status {
      std::lock_guard lock(mu_);
      ++sessions_deleted_;
      return {};
    };
    // Runs after the defaults are set and before they are moved into Backups, so a test can
    // override any of them, such as clearing deleteAllSessions to reach the restore's branch
    // without a session store.
    if (edit) edit(o);
    backups_ = std::make_shared<Backups>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, backups_->Handlers());
    RouterOptions ro;
    ro.archivePath = dir_.Path("missing.tgz");
    ro.checkSession = [](Request&, Response&) {};  // every caller is logged in
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, kestova::testing::FreePort());
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  kestova::testing::RoutedReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                                     const std::string& type = "application/json") {
    return served_->Send(method, target, body, type);
  }

  // Returns a copy made under the lock, so the caller can inspect it while requests still add to
  // the list.
  std::vector<std::string> notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }
  int sessionsDeleted() {
    std::lock_guard lock(mu_);
    return sessions_deleted_;
  }
  std::string backupPath(const std::string& name) const { return data_ + "/backup/" + name; }

  testutil::TempDir dir_;
  std::string data_;
  testutil::CapturedLogger logs_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 8, 30, 0)};
  tConfig cfg_;
  std::unique_ptr<tSystemDatabase> db_;
  std::shared_ptr<Backups> backups_;
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
  std::mutex mu_;
  std::vector<std::string> notified_;  // guarded by mu_
  int sessions_deleted_ = 0;           // guarded by mu_
};

}  // namespace kestova::server::backups::testing
