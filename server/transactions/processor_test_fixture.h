// The engine's tests around a real processor: a live record store, the
// real system database in a temporary folder, a fake clock and the
// recording notifier in place of the event streams.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/processor.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"

namespace kestova::server::testing_util {

// The category of a log line "<time> | <category> | <text>".
inline std::string Category(const std::string& line) {
  auto parts = lib::Split(line, " | ");
  return parts.size() >= 2 ? parts[1] : "";
}

class ProcessorFixture : public ::testing::Test {
 protected:
  explicit ProcessorFixture(lib::Time start) : clock{start} {}

  // The processor's parts that every test shares; a test adds its hooks.
  TransactionProcessorDeps BaseDeps() {
    TransactionProcessorDeps d;
    d.Config = &cfg;
    d.Store = &store;
    d.DB = &db;
    d.Logger = log.logger.get();
    d.Clock = &clock;
    d.Notifier = &notifier;
    d.DataDir = dir.path();
    return d;
  }

  document::Transaction Snap(const TransactionPtr& tx) { return store.Snapshot(tx); }
  std::vector<std::string> Categories(const TransactionPtr& tx) {
    std::vector<std::string> out;
    for (const auto& line : Snap(tx).TransactionInfo.Log) out.push_back(Category(line));
    return out;
  }

  testutil::TempDir dir;
  testutil::CapturedLogger log = testutil::CapturedLogger::New();
  lib::FakeClock clock;
  tConfig cfg;
  tSystemDatabase db{dir.Path("system.db"), DatabaseIn(dir)};
  TransactionStore store{clock};
  RecordingNotifier notifier;

 private:
  static SystemDatabaseOptions DatabaseIn(const testutil::TempDir& d) {
    SystemDatabaseOptions o;
    o.DataDir = d.path();
    return o;
  }
};

// A flow run end to end: the placeholder portraits in the data folder and
// the database copy the flow leaves.
class FlowFixture : public ProcessorFixture {
 protected:
  using ProcessorFixture::ProcessorFixture;

  // Writes faces/M.png, faces/F.png and faces/X.png with these bytes.
  void WritePlaceholders(const std::array<std::string, 3>& bytes) {
    ASSERT_EQ(mkdir(dir.Path("faces").c_str(), 0755), 0);
    const char* names[] = {"M.png", "F.png", "X.png"};
    for (std::size_t i = 0; i < bytes.size(); ++i)
      testutil::WriteFile(dir.Path(std::string("faces/") + names[i]), bytes[i]);
  }

  // Runs the flow as the driver's call does and waits for all its tasks.
  void Run(TransactionProcessor& p, const TransactionPtr& tx) {
    p.ProcessTransaction(tx);
    p.Wait();
  }

  // The status of the database copy, "<none>" when there is none.
  std::string StoredStatus(const std::string& id) {
    auto rec = TransactionGet(db, id);
    if (!rec.ok()) return "<none>";
    document::Transaction t;
    EXPECT_TRUE(lib::FromJSON(rec->DocumentJSON, t).ok());
    return t.TransactionInfo.Status;
  }
};

}  // namespace kestova::server::testing_util
