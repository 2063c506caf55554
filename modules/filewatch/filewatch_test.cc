#include "filewatch/filewatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::filewatch {
namespace {

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    Handlers h;
    h.OnChange = [this](Change c) {
      std::lock_guard g(mu_);
      changes_.push_back(c);
    };
    h.OnStopped = [this] {
      std::lock_guard g(mu_);
      stopped_ = true;
    };
    auto w = FileWatcher::Start(dir_.path(), "config.json", std::move(h), ctx_);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(*w);
  }
  std::vector<Change> changes() {
    std::lock_guard g(mu_);
    return changes_;
  }
  // Waits until `want` changes have been reported.
  ::testing::AssertionResult Settle(int want) {
    return testutil::WaitUntil([&] { return static_cast<int>(changes().size()) >= want; });
  }

  testutil::TempDir dir_;
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  std::unique_ptr<FileWatcher> watcher_;
  std::mutex mu_;
  std::vector<Change> changes_;  // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
};

TEST_F(FileWatcherTest, ReportsWritesAndRemovalsOfItsNameOnly) {
  const std::string file = dir_.Path("config.json");
  // Other names and other letter case: nothing.
  testutil::WriteFile(dir_.Path("Config.json"), "{}");
  testutil::WriteFile(dir_.Path("other.json"), "{}");
  // A created file written and closed: one write (creation and modification are not reported).
  testutil::WriteFile(file, "{}");
  ASSERT_TRUE(Settle(1));
  // An attribute change: nothing; a rename onto the name: a write.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  testutil::WriteFile(dir_.Path("config.json.tmp"), "{\"a\":1}");
  ASSERT_EQ(std::rename(dir_.Path("config.json.tmp").c_str(), file.c_str()), 0);
  ASSERT_TRUE(Settle(2));
  // A rename away and a deletion: removals.
  ASSERT_EQ(std::rename(file.c_str(), dir_.Path("moved.json").c_str()), 0);
  ASSERT_TRUE(Settle(3));
  testutil::WriteFile(file, "{}");
  ASSERT_TRUE(Settle(4));
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(Settle(5));
  EXPECT_EQ(changes(), (std::vector<Change>{Change::kWrite, Change::kWrite, Change::kRemoval, Change::kWrite,
                                            Change::kRemoval}));
}

TEST_F(FileWatcherTest, EndsWithItsContext) {
  cancel_();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard g(mu_);
    return stopped_;
  }));
  testutil::WriteFile(dir_.Path("config.json"), "{}");
  watcher_.reset();  // joins the ended thread
  EXPECT_TRUE(changes().empty());
}

TEST(FileWatcherStartTest, AMissingFolderIsAnError) {
  testutil::TempDir dir;
  auto w = FileWatcher::Start(dir.Path("missing"), "config.json", {}, lib::Background());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("failed to watch directory " + dir.Path("missing") + ": ", 0), 0u)
      << w.error().message();
}

}  // namespace
}  // namespace kestova::filewatch
