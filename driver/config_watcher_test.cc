/*
 * Drives a real file watcher over a temporary folder, with a fake clock and a recording link.
 * Start loads a first configuration and starts the watch; a test then moves the clock, saves the
 * file and waits for a log line that shows what the watch task did. File events arrive in real
 * time while the 2 s, 1 s and 500 ms rules follow the fake clock, so each test must wait for a
 * step to finish before it advances the clock again.
 */
#include "driver/config_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "driver/testing/driver_fixture.h"

namespace kestova::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A running watcher over a loaded "config.json" holding `initial`.
class ConfigWatcherTest : public testing::DriverFixture {
 protected:
  // The file is written and loaded before the watch begins, so the first save in a test is
  // compared with `initial`.
  void Start(const std::string& initial = R"({"serverUrl": "http://a:1", "validateCert": false})") {
    InitFolder();
    testutil::WriteFile(File("config.json"), initial);
    ASSERT_TRUE(Load(d_).ok());
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto w = startConfigWatcher(d_, ctx_);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    // Cancelling comes first because a reload may be asleep on the fake clock, which nobody
    // advances any more; the reset that follows waits for that task.
    if (cancel_) cancel_();
    watcher_.reset();
    // Reconnects run in d_.tasks and not on the watch task, so they need a wait of their own
    // before d_ goes away.
    d_.tasks.Wait();
  }
  // Waits until the reload that is running has ended (its end time counts
  // for the 1 s rule, so the clock moves on only after it).
  ::testing::AssertionResult WaitForReloadEnd() {
    // lastReload stays set from earlier reloads, so a caller first waits for the new reload's log
    // line, which is written while reloadInProgress is still true.
    return testutil::WaitUntil([&] {
      std::lock_guard g(d_.reloadMu);
      return !d_.reloadInProgress && d_.lastReload.has_value();
    });
  }
  // The configuration tool's save: a temporary file renamed over config.json.
  void ToolSave(const std::string& text) {
    testutil::WriteFile(File("config.json.tmp"), text);
    ASSERT_EQ(std::rename(File("config.json.tmp").c_str(), File("config.json").c_str()), 0);
  }

  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  std::unique_ptr<tConfigWatcher> watcher_;
};

TEST_F(ConfigWatcherTest, ANewAddressReconnectsAfterThePause) {
  Start();
  // Past the 2 s window that began when the watcher was started.
  clock_.Advance(3s);
  ToolSave(R"({"serverUrl": "https://b:51201", "validateCert": true, "logLevel": "debug"})");
  ASSERT_TRUE(WaitForLog("Server connection parameters changed, reconnecting..."));
  EXPECT_EQ(Count("Config file was modified externally, reloading..."), 1);
  EXPECT_THAT(log_.text(), HasSubstr("oldURL=http://a:1 newURL=https://b:51201 oldValidateCert=false "
                                     "newValidateCert=true"));
  // The link is dropped just after that line.
  EXPECT_TRUE(testutil::WaitUntil([&] { return link_->disconnects() == 1; })) << link_->disconnects();
  // The set-up waits for the 500 ms pause on the clock.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The reload is known to be asleep now, so an early connection would already show.
  EXPECT_TRUE(link_->inits().empty());
  clock_.Advance(kReconnectPause);
  ASSERT_TRUE(WaitForLog("Successfully reconnected after config change"));
  ASSERT_EQ(link_->inits().size(), 1u);
  EXPECT_EQ(link_->inits()[0].ServerURL, "https://b:51201");
  EXPECT_TRUE(link_->inits()[0].ValidateCert);
  EXPECT_EQ(link_->inits()[0].DeviceID, machine_guid_);
  ASSERT_TRUE(testutil::WaitUntil([&] { return link_->updates() == 1; }));  // the peripheral list, once
  EXPECT_TRUE(manager_->hasHandler());
}

TEST_F(ConfigWatcherTest, OnlyAChangedAddressOrCertificateSettingTouchesTheLink) {
  Start();
  // Each step is compared with what the step before it left behind, so the order matters. The
  // second has the same values with the keys swapped and spaces that the load trims; the third
  // differs in logLevel alone.
  struct Step {
    std::string text;
    bool reconnects;
  } steps[] = {
      {R"({"serverUrl": "http://a:1", "validateCert": true})", true},  // validateCert alone
      {R"({"validateCert": true, "serverUrl": " http://a:1 "})", false},  // the same values again
      {R"({"serverUrl": "http://a:1", "validateCert": true, "logLevel": "warn"})", false},
  };
  int reloads = 0, disconnects = 0;
  for (const Step& s : steps) {
    // 3 s clears both the 2 s window and the 1 s gap after the previous reload.
    clock_.Advance(3s);
    ToolSave(s.text);
    ASSERT_TRUE(WaitForLog("Configuration reloaded successfully", ++reloads)) << s.text;
    if (s.reconnects) {
      ++disconnects;
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(kReconnectPause);
      ASSERT_TRUE(WaitForLog("Successfully reconnected after config change", disconnects));
    }
    ASSERT_TRUE(WaitForReloadEnd());
    // The running total must not grow on a step that leaves the link alone.
    EXPECT_EQ(link_->disconnects(), disconnects) << s.text;
  }
  EXPECT_EQ(Count("Server connection parameters changed, reconnecting..."), 1);
}

TEST_F(ConfigWatcherTest, ASecondChangeWithinOneSecondOfAReloadIsSkipped) {
  Start();
  clock_.Advance(3s);
  // The values are unchanged, yet this counts as a reload and starts the 1 s gap.
  ToolSave(R"({"serverUrl": "http://a:1", "validateCert": false})");
  ASSERT_TRUE(WaitForLog("Configuration reloaded successfully"));
  ASSERT_TRUE(WaitForReloadEnd());
  // 999 ms is still below the 1 s limit, so the change is dropped and the address stays as it was.
  // A skipped change doesn't restart the gap.
  clock_.Advance(999ms);
  ToolSave(R"({"serverUrl": "http://c:3"})");
  ASSERT_TRUE(WaitForLog("Config reload skipped (debouncing)"));
  EXPECT_EQ(d_.config.Get().ServerURL, "http://a:1");
  // The next change after the second is taken in.
  clock_.Advance(1s);
  ToolSave(R"({"serverUrl": "http://a:1", "validateCert": false})");
  ASSERT_TRUE(WaitForLog("Configuration reloaded successfully", 2));
}

TEST_F(ConfigWatcherTest, EarlyChangesAndOtherNamesAreIgnored) {
  Start();
  // One millisecond short of the 2 s window after the start.
  clock_.Advance(1999ms);
  ToolSave(R"({"serverUrl": "http://early:1"})");
  ASSERT_TRUE(WaitForLog("Config watcher: change ignored (too soon after save)"));
  clock_.Advance(1s);
  // Differs from the watched name in the case of one letter and must not match.
  testutil::WriteFile(File("Config.json"), R"({"serverUrl": "http://case:1"})");
  testutil::WriteFile(File("other.json"), R"({"serverUrl": "http://other:1"})");
  // A change that counts comes after them: when it is in, they have been seen.
  ToolSave(R"({"serverUrl": "http://a:1", "validateCert": false})");
  ASSERT_TRUE(WaitForLog("Configuration reloaded successfully"));
  // One entry for three saves to other names or too early plus the one that counts.
  EXPECT_EQ(Count("Config file was modified externally, reloading..."), 1);
  EXPECT_EQ(d_.config.Get().ServerURL, "http://a:1");
  EXPECT_EQ(link_->disconnects(), 0);
}

TEST_F(ConfigWatcherTest, ARemovedFileIsWrittenAgainAsTheDriversOwnSave) {
  // Starts with the default values, so writing the defaults back changes no connection setting and
  // the link stays up.
  Start(R"({"serverUrl": "", "validateCert": false})");
  clock_.Advance(3s);
  ASSERT_EQ(::unlink(File("config.json").c_str()), 0);
  ASSERT_TRUE(WaitForLog("Configuration reloaded successfully"));
  EXPECT_EQ(testutil::ReadFile(File("config.json")), "{\n  \"serverUrl\": \"\",\n  \"validateCert\": false\n}\n");
  // Load's own write comes back as a file event and uses up the mark set for it; without the mark
  // it would be handled as a second outside change.
  ASSERT_TRUE(WaitForLog("Config watcher: change ignored (own save)"));
  EXPECT_EQ(Count("Config file was modified externally, reloading..."), 1);
  EXPECT_EQ(link_->disconnects(), 0);
}

TEST_F(ConfigWatcherTest, CancellingTheContextEndsTheWatch) {
  Start();
  cancel_();
  ASSERT_TRUE(WaitForLog("Config watcher: context cancelled, stopping"));
  watcher_.reset();
  // The watcher's destructor must take its pointer out of the driver.
  EXPECT_EQ(d_.watcher.load(), nullptr);
}

}  // namespace
}  // namespace kestova::driver
