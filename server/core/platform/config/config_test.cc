/*
 * Exercises the configuration record against real files in a temporary directory: first start,
 * upgrades, corrections, saving and the file watcher. Time, UUIDs, host name and machine
 * identifier come from a shared test environment, so results can be compared exactly. The first
 * group of tests calls the record directly and then reads the file or the captured log. The second
 * group starts a real watcher, whose events arrive on another thread, so those tests wait for log
 * lines or values and move the fake clock past the own-save window before an edit that should
 * count.
 */
#include "server/core/platform/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/fs.h"
#include "lib/text.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Events of the watcher arrive on its own thread.
using testutil::WaitUntil;

// Holds one environment that the records made by Fresh share, so a second record in a test behaves
// like the next start of the same server.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<ConfigEnvironment>();
    env_->data_dir = dir_.path();
    env_->logger = log_.logger.get();
    env_->clock = &clock_;
    env_->initial_password_hash = "$2b$10$initialhashinitialhashinitialhashinitialhashinitial";
    env_->host_name = [] { return std::string("counter-7"); };
    // A running number makes each UUID different and predictable. The letters in the fixed part
    // matter to the lookup test, where the upper-case form has to differ from the original.
    env_->new_uuid = [this]() -> lib::Result<std::string> {
      return lib::Sprintf("abcdef00-0000-4000-8000-%012d", ++uuids_);
    };
    // Reads guid_ at the time of the call, so a test can begin without a machine identifier and
    // provide one later.
    env_->machine_guid = [this] { return guid_; };
    // Keeps the event type and drops the data. In the watcher tests this runs on the watch thread.
    env_->notify = [this](const std::string& type, json::Value) { notified_.push_back(type); };
  }

  std::string ConfigText() { return testutil::ReadFile(dir_.Path("config.json")); }
  void WriteConfig(std::string_view text) { testutil::WriteFile(dir_.Path("config.json"), text); }

  // Gives a blank record with nothing loaded. Two of them work on the same file, and their saves
  // wait for each other through the shared environment.
  tConfig Fresh() {
    tConfig cfg;
    cfg.env = env_;
    return cfg;
  }

  testutil::TempDir dir_;
  // The logger and the clock are declared before env_, which keeps plain pointers to them, so they
  // are destroyed after it.
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // Stands still until a test advances it, which is why time stamps can be compared with Now() for
  // equality.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 1, 31, 14, 5, 9)};
  ConfigEnvironmentPtr env_;
  int uuids_ = 0;
  std::string guid_;
  std::vector<std::string> notified_;
};

TEST_F(ConfigTest, FirstLoadWritesTheDefaults) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok()) << log_.text();
  // The message shows that a file that does not exist is logged as a warning with its cause while
  // the load itself succeeds.
  EXPECT_THAT(log_.text(), HasSubstr("Failed to open configuration file open " + dir_.Path("config.json") +
                                     ": no such file or directory - using default values."));
  EXPECT_EQ(testutil::FileMode(dir_.Path("config.json")), 0600);
  std::string text = ConfigText();
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with these lines, key order and indentation included.
  EXPECT_EQ(text.rfind(R"({
  "grpcServerAddress": [
    "0.0.0.0",
    "::0"
  ],
  "grpcServerPort": 51201,
  "grpcServerCerts": [],
  "grpcServerTlsVersions": [],
  "user": "admin",
  "pwdHash": "$2b$10$initialhashinitialhashinitialhashinitialhashinitial",
  "logLevel": "INFO",
  "transactionMaxIdleTime": 15,
  "timeouts": {
    "databaseOpenSeconds": 5,)",
                      0),
            0u)
      << text;
  EXPECT_THAT(text, HasSubstr(R"("uploadSizes": {
      "certificateMB": 10,)"));
  EXPECT_THAT(text, HasSubstr(R"("certificateSettings": {},)"));
  EXPECT_THAT(text, HasSubstr(R"("stoplists": {
    "czPassportsAutoUpdate": true,
    "czIdCardsAutoUpdate": true,
    "euSanctionsAutoUpdate": true
  },)"));
  EXPECT_THAT(text, HasSubstr(R"("name": "Default",)"));
  EXPECT_THAT(text, HasSubstr(R"("serverUrl": "http://counter-7:51201",)"));
  // The plain group is written without a change stamp, so the file shows the zero time.
  EXPECT_THAT(text, HasSubstr(R"("modifiedAt": "0001-01-01T00:00:00Z",)"));
  EXPECT_EQ(text.back(), '}');
  ASSERT_EQ(cfg.groups.size(), 1u);

  // The next start adds the default shortcuts to that plain group and saves.
  tConfig again = Fresh();
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(again.groups[0].desktop.windowsHotkey, "Alt+Shift+G");
  EXPECT_TRUE(again.groups[0].desktop.macOsHotkeyEnabled);
  EXPECT_THAT(ConfigText(), HasSubstr(R"("windowsHotkey": "Alt+Shift+G")"));
  // The same UUID in both records shows that the second load took the group from the file; a newly
  // created group would carry a later number.
  EXPECT_EQ(again.groups[0].uuid, cfg.groups[0].uuid);
}

TEST_F(ConfigTest, CapacitySettingsAreWrittenOnlyWhenSetAndDefaultPerKey) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  EXPECT_THAT(ConfigText(), Not(HasSubstr("capacity")));
  // With no capacity key in the file, the getter supplies the defaults by itself. That is why the
  // file can stay without them.
  CapacitySettings d = cfg.GetCapacity();
  EXPECT_EQ(d.maxConnections, 10000);
  EXPECT_EQ(d.maxConnectionsPerAddress, 512);
  EXPECT_EQ(d.ioThreads, 0);
  EXPECT_EQ(d.workerThreads, 0);
  // 64 shifted left by 30 bits is 64 GiB, written as long long because the value does not fit in
  // 32 bits.
  EXPECT_EQ(d.systemDatabaseMaxBytes, 64ll << 30);
  EXPECT_EQ(d.maxWaitingRequestsPerAddress, 64);
  EXPECT_EQ(d.bodyStall, std::chrono::seconds(10));
  EXPECT_EQ(d.bodyMinBytesPerSecond, 1024);
  EXPECT_EQ(d.bodyMinRateWindow, std::chrono::seconds(30));

  // An administrator sets two keys; the others keep their defaults and the
  // file keeps what was set.
  std::string text = ConfigText();
  const std::string key = R"("bufferSizes": {)";
  auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  // Inserted just before the bufferSizes key with a trailing comma, so the text stays valid JSON
  // without knowing what surrounds it.
  text.insert(at, R"("capacity": {"maxConnectionsPerAddress": 64, "systemDatabaseMaxMB": 1024, "bodyStallSeconds": 4}, )");
  WriteConfig(text);
  tConfig set = Fresh();
  ASSERT_TRUE(set.Load().ok()) << log_.text();
  CapacitySettings c = set.GetCapacity();
  EXPECT_EQ(c.maxConnections, 10000);
  EXPECT_EQ(c.maxConnectionsPerAddress, 64);
  // The file gives 1024 in megabytes and the getter returns bytes: 1024 times 1024 times 1024,
  // which is 1 shifted left by 30.
  EXPECT_EQ(c.systemDatabaseMaxBytes, 1ll << 30);
  EXPECT_EQ(c.bodyStall, std::chrono::seconds(4));
  EXPECT_EQ(c.bodyMinRateWindow, std::chrono::seconds(30));
  ASSERT_TRUE(set.Save().ok());
  EXPECT_THAT(ConfigText(), HasSubstr(R"("maxConnectionsPerAddress": 64,)"));
  // The closing quote is part of the search text, so maxConnectionsPerAddress, which is in the
  // file, does not match. It shows that a key left unset is not written with its default.
  EXPECT_THAT(ConfigText(), Not(HasSubstr("maxConnections\"")));
}

TEST_F(ConfigTest, GettersApplyUnitsAndFallbacks) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  EXPECT_EQ(cfg.GetHTTPIdleTimeout(), 120s);
  EXPECT_EQ(cfg.GetCrashReportRetention(), std::chrono::hours(365 * 24));
  EXPECT_EQ(cfg.GetSchedulerTaskTimeout(), std::chrono::minutes(10));
  EXPECT_EQ(cfg.GetCertificateNotBefore(), -std::chrono::hours(1));
  EXPECT_EQ(cfg.GetRSAKeyBits(), 2048);
  // 52428800 is 50 times 1024 times 1024, so the crash report limit is 50 MB; the image limit
  // below is 10 MB.
  EXPECT_EQ(cfg.GetUploadSizeBytes("crash_report"), 52428800);
  EXPECT_EQ(cfg.GetUploadSizeBytes("image"), 10485760);
  // transactionMaxAgeHours has no default: its getter falls back.
  EXPECT_EQ(cfg.ttl.transactionMaxAgeHours, 0);
  EXPECT_EQ(cfg.GetTransactionMaxAge(), std::chrono::hours(24));

  // A negative interval gives the default of 60 minutes instead of a negative wait, and the zero
  // below gives 3 seconds.
  cfg.intervals.sessionCleanupMinutes = -5;
  EXPECT_EQ(cfg.GetSessionCleanupInterval(), std::chrono::minutes(60));
  cfg.intervals.databaseWatcherSeconds = 0;
  EXPECT_EQ(cfg.GetDatabaseWatcherInterval(), 3s);
  // For this delay zero is a real setting that means at once, so a negative value becomes 0 and
  // not some default.
  cfg.intervals.stoplistImportInitialMinutes = -1;
  EXPECT_EQ(cfg.GetStoplistImportInitialDelay(), 0s);
  cfg.intervals.stoplistImportInitialMinutes = 0;
  EXPECT_EQ(cfg.GetStoplistImportInitialDelay(), 0s);
  cfg.timeouts.databaseOpenSeconds = -2;  // no fallback
  EXPECT_EQ(cfg.GetDatabaseOpenTimeout(), -2s);
}

TEST_F(ConfigTest, LoadingUpgradesAndCorrects) {
  // One file triggers several corrections: an unknown log level, a zero idle time, the three
  // stoplist switches off, a group without UUID or shortcuts, and a reader with no LED or buzzer
  // settings.
  WriteConfig(R"({"logLevel":"verbose","transactionMaxIdleTime":0,
    "stoplists":{"czPassportsAutoUpdate":false,"czIdCardsAutoUpdate":false,"euSanctionsAutoUpdate":false},
    "groups":[{"name":"Branch","datasourceCzEdoklady":{"certificate":"  abc\t","serverUrl":" x "},
               "datasourceMrz":{"quendra":true}}]})");
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok()) << log_.text();
  EXPECT_EQ(cfg.logLevel, "INFO");
  EXPECT_THAT(log_.text(), HasSubstr("Invalid log level 'verbose', setting default value 'INFO'"));
  // The file turns all three switches off, and this load is expected to turn them on again.
  // StoplistSwitches below turns off a single one.
  EXPECT_TRUE(cfg.IsCZPassportsAutoUpdateEnabled() && cfg.IsCZIDCardsAutoUpdateEnabled() &&
              cfg.IsEUSanctionsAutoUpdateEnabled());
  EXPECT_EQ(cfg.transactionMaxIdleTime, 15);
  ASSERT_EQ(cfg.groups.size(), 1u);
  const tConfigGroup& g = cfg.groups[0];
  EXPECT_FALSE(g.uuid.empty());
  EXPECT_THAT(log_.text(), HasSubstr("Added UUID for group 'Branch': " + g.uuid));
  EXPECT_EQ(g.datasourceCzEdoklady.certificate, "abc");
  // Only the certificate reference is trimmed; the server URL keeps its spaces.
  EXPECT_EQ(g.datasourceCzEdoklady.serverUrl, " x ");
  EXPECT_EQ(g.datasourceMrz.quendraLedIdle.color, "#00FF00");
  EXPECT_EQ(g.datasourceMrz.quendraBuzzerError.frequency, 800);
  EXPECT_THAT(log_.text(), HasSubstr("Added default Quendra LED/Buzzer configuration for group 'Branch'"));
  EXPECT_EQ(g.modifiedAt, clock_.Now());
  // Everything reached the file.
  tConfig reread = Fresh();
  // Decodes the text directly instead of calling Load, which would repair the record again and
  // hide a correction that had not been saved.
  ASSERT_TRUE(lib::FromJSON(ConfigText(), reread).ok());
  EXPECT_EQ(reread.groups[0].uuid, g.uuid);
  EXPECT_EQ(reread.logLevel, "INFO");
}

TEST_F(ConfigTest, LogLevelsThatAreKept) {
  for (const char* level : {"debug", "Warning", "warn", "ERROR"}) {
    WriteConfig(lib::Sprintf(R"({"logLevel":"%s","transactionMaxIdleTime":15})", level));
    tConfig cfg = Fresh();
    ASSERT_TRUE(cfg.Load().ok());
    // The accepted level keeps the spelling from the file, upper and lower case included.
    EXPECT_EQ(cfg.logLevel, level);
  }
  // getLogLevel ignores surrounding spaces and case, and an unknown word such as "trace" falls
  // back to info.
  EXPECT_EQ(getLogLevel(" Warning "), logging::kWarn);
  EXPECT_EQ(getLogLevel("warn"), logging::kWarn);
  EXPECT_EQ(getLogLevel("trace"), logging::kInfo);
  EXPECT_EQ(getLogLevel("DEBUG"), logging::kDebug);
  // Debug mode overrides the configured level, even "error". It is switched off again so that it
  // does not carry over into later checks.
  SetDebugMode(true);
  EXPECT_EQ(getLogLevel("error"), logging::kDebug);
  SetDebugMode(false);
}

TEST_F(ConfigTest, AnEmptyGroupListGetsTheBuiltInDefaultGroup) {
  // The list is present but empty, which replaces the plain group set before decoding. That is
  // what leads to the built-in Default group with its dataset.
  WriteConfig(R"({"groups":[],"transactionMaxIdleTime":15,"logLevel":"INFO","pwdHash":"h"})");
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  ASSERT_EQ(cfg.groups.size(), 1u);
  const tConfigGroup& g = cfg.groups[0];
  EXPECT_EQ(g.name, "Default");
  ASSERT_EQ(g.datasourceFullpageScanner.datasets.size(), 1u);
  EXPECT_EQ(g.datasourceFullpageScanner.datasets[0].name, "Sken dokladu");
  // The group is saved at once, so the next start finds the same UUID.
  EXPECT_THAT(ConfigText(), HasSubstr("Sken dokladu"));
  tConfig again = Fresh();
  ASSERT_TRUE(again.Load().ok());
  // The UUID counter has moved on by now, so an equal value can only have come from the file.
  EXPECT_EQ(again.groups[0].uuid, g.uuid);
}

TEST_F(ConfigTest, DecodeAndOpenFailures) {
  WriteConfig("{not json");
  tConfig cfg = Fresh();
  lib::Status st = cfg.Load();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to decode config: "));
  // Valid JSON with the wrong type: a port given as text is refused and not converted.
  WriteConfig(R"({"grpcServerPort":"51201"})");
  EXPECT_THAT(Fresh().Load().message(), ::testing::StartsWith("failed to decode config: "));
  // An existing file that cannot be read is never replaced by defaults.
  std::filesystem::remove(dir_.Path("config.json"));
  // A directory in place of the file makes reading fail with something other than "not found".
  // Unlike removed permissions, this also works when the tests run as root.
  std::filesystem::create_directory(dir_.Path("config.json"));
  st = Fresh().Load();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to open config: "));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("config.json")));
}

TEST_F(ConfigTest, ServerAddressTextBecomesAList) {
  WriteConfig(R"({"user":"root","grpcServerAddress":"10.0.0.1","grpcServerPort":6000})");
  ASSERT_TRUE(applicationUpgrade(dir_.path(), log_.logger.get()).ok());
  // The input has user first, while the result is alphabetical, since the upgrade writes a
  // free-form object. The port passes through as a number.
  EXPECT_EQ(ConfigText(), R"({
  "grpcServerAddress": [
    "10.0.0.1"
  ],
  "grpcServerPort": 6000,
  "user": "root"
})");
  EXPECT_THAT(log_.text(), HasSubstr("Config server address upgraded successfully"));
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  EXPECT_EQ(cfg.grpcServerAddress, std::vector<std::string>{"10.0.0.1"});
  // The list form is left alone.
  std::string saved = ConfigText();
  // The comparison text was taken after Load, which had rewritten the file, so it shows that a
  // second upgrade leaves even the layout alone.
  ASSERT_TRUE(applicationUpgrade(dir_.path(), log_.logger.get()).ok());
  EXPECT_EQ(ConfigText(), saved);
  EXPECT_THAT(log_.text(), HasSubstr("Config server address already in new format, skipping upgrade"));
}

// A save killed between writing its temporary file and the rename leaves
// ".config.json.tmp-XXXXXX" behind; the next start removes it and nothing
// else.
TEST_F(ConfigTest, LeftoversOfAKilledSaveAreRemovedAtStart) {
  WriteConfig(R"({"user":"root","grpcServerAddress":["10.0.0.1"]})");
  const std::string kept = ConfigText();
  // The save's own temporary file, from a process that ends before the rename.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = lib::AtomicFile::Create(dir_.Path("config.json"), 0600);
    // The text is cut off on purpose, as a killed save would leave it. Commit is not called, so
    // config.json keeps its contents.
    if (!file.ok() || !file->Write(R"({"user":"half)").ok()) ::_exit(1);
    ::_exit(0);  // no destructor runs, as under a kill
  }
  int status = 0;
  // Waiting for the child makes sure that the temporary file exists before the directory is
  // listed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> leftovers;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (lib::StartsWith(e.path().filename().string(), ".config.json.tmp-")) leftovers.push_back(e.path().string());
  }
  // Checks the real name chosen by AtomicFile against the prefix the clean-up looks for; if the
  // two drifted apart, the count would be 0.
  ASSERT_EQ(leftovers.size(), 1u);
  // Names that only look alike stay.
  testutil::WriteFile(dir_.Path("config.json.tmp-1"), "x");
  testutil::WriteFile(dir_.Path(".other.json.tmp-1"), "x");
  // Has the right prefix but is a directory, so the check for regular files has to spare it.
  std::filesystem::create_directory(dir_.Path(".config.json.tmp-folder"));

  ASSERT_TRUE(applicationUpgrade(dir_.path(), log_.logger.get()).ok());
  EXPECT_FALSE(std::filesystem::exists(leftovers[0]));
  EXPECT_EQ(ConfigText(), kept);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("config.json.tmp-1")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path(".other.json.tmp-1")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path(".config.json.tmp-folder")));
  EXPECT_THAT(log_.text(), HasSubstr("Removed leftover of an interrupted configuration save: " + leftovers[0]));
}

TEST_F(ConfigTest, StoplistSwitches) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  ASSERT_TRUE(cfg.SetStoplistAutoUpdate("eu-sanctions", false).ok());
  EXPECT_FALSE(cfg.IsEUSanctionsAutoUpdateEnabled());
  // The setter saves by itself, with no call to Save here.
  EXPECT_THAT(ConfigText(), HasSubstr(R"("euSanctionsAutoUpdate": false)"));
  std::string before = ConfigText();
  // An unknown ID is refused before anything is written; the comparison below confirms that the
  // file is the same.
  lib::Status st = cfg.SetStoplistAutoUpdate("eu-sanctions-2", true);
  EXPECT_EQ(st.message(), "unknown stoplist ID: eu-sanctions-2");
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ConfigTest, GroupLookupIsExact) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  std::string uuid = cfg.groups[0].uuid;
  EXPECT_TRUE(cfg.getGroupByUUID(uuid).ok());
  // The upper-case form names the same UUID to a human reader but is not found, as the lookup
  // compares the text exactly.
  auto upper = cfg.getGroupByUUID(lib::AsciiUpper(uuid));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message(), "group with UUID \"" + lib::AsciiUpper(uuid) + "\" not found");
}

TEST_F(ConfigTest, MojeIDRelayAutoConfiguration) {
  env_->mojeid_relay_endpoint = "https://relay.example";
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  // The source has to be enabled as well as the relay switch, or the group does not count as using
  // the relay.
  cfg.groups[0].dataSourceEnabled = {"CZ_MOJEID"};
  cfg.groups[0].datasourceCzMojeId.useRelayServer = true;
  // Without a machine id nothing changes.
  cfg.autoConfigureMojeIDRelay();
  EXPECT_TRUE(cfg.InstallationID.empty());
  EXPECT_THAT(log_.text(), HasSubstr("mojeID relay server enabled but HW identifier not available"));
  guid_ = "5e3a1f9c-0a1b-4c2d-8e3f-112233445566";
  // The values are filled in by the save itself, without a separate call to the
  // auto-configuration.
  ASSERT_TRUE(cfg.Save().ok());
  EXPECT_EQ(cfg.InstallationID, guid_);
  EXPECT_EQ(cfg.MojeIDRelayURL, "https://relay.example");
  EXPECT_EQ(cfg.groups[0].datasourceCzMojeId.redirectUrl, "https://relay.example/api/v1/callback/" + guid_);
  // The installation id and the relay URL never reach the file.
  EXPECT_THAT(ConfigText(), ::testing::Not(HasSubstr("\"" + guid_ + "\",")));
  EXPECT_THAT(ConfigText(), HasSubstr("\"redirectUrl\": \"https://relay.example/api/v1/callback/" + guid_));
  // No group uses the relay: both are cleared.
  cfg.groups[0].datasourceCzMojeId.useRelayServer = false;
  // Called directly, without the record lock, which is fine here because no other thread uses this
  // record.
  cfg.autoConfigureMojeIDRelay();
  EXPECT_TRUE(cfg.InstallationID.empty());
  EXPECT_TRUE(cfg.MojeIDRelayURL.empty());

  // An installation without a relay endpoint changes nothing.
  env_->mojeid_relay_endpoint.clear();
  cfg.groups[0].datasourceCzMojeId.useRelayServer = true;
  cfg.groups[0].datasourceCzMojeId.redirectUrl = "kept";
  cfg.autoConfigureMojeIDRelay();
  EXPECT_EQ(cfg.groups[0].datasourceCzMojeId.redirectUrl, "kept");
}

// Four threads make ten saves each, 40 in all, on one record. Whichever comes last, the file must
// be complete and no temporary file may remain.
TEST_F(ConfigTest, SavesAreSerialisedAndAtomic) {
  tConfig cfg = Fresh();
  ASSERT_TRUE(cfg.Load().ok());
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&cfg, i] {
      for (int k = 0; k < 10; ++k) {
        {
          // The lock covers just the assignment and is released at the closing brace; Save takes
          // it again, so holding it longer would block the thread.
          std::unique_lock lock(cfg.lock);
          cfg.updateChannel = lib::Sprintf("c%d", i);
        }
        ASSERT_TRUE(cfg.Save().ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  tConfig reread = Fresh();
  // A file with mixed or cut-off text would fail to decode here.
  ASSERT_TRUE(lib::FromJSON(ConfigText(), reread).ok());
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

// Adds a running watcher to the fixture. The first load finishes before the watcher starts, so
// creating the file leaves no own-save mark behind and the tests begin with a clean state.
class ConfigWatcherTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg_ = Fresh();
    ASSERT_TRUE(cfg_.Load().ok());
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    root_ = ctx;
    cancel_ = cancel;
    auto w = startConfigWatcher(cfg_, root_);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    // Cancelled first, then destroyed. The destructor joins the watch thread, and a handler still
    // sleeping on the fake clock would not wake without the cancelled context.
    cancel_();
    watcher_.reset();
  }

  // Returns the current file text with the first match replaced and leaves the file alone; the
  // test writes it back as an outside program would. A text that is not found fails the test but
  // still returns the contents unchanged.
  std::string Edited(std::string_view from, std::string_view to) {
    std::string text = ConfigText();
    std::size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
  }

  tConfig cfg_;
  lib::ContextPtr root_;
  lib::CancelFunc cancel_;
  std::unique_ptr<tConfigWatcher> watcher_;
};

TEST_F(ConfigWatcherTest, OutsideEditsReloadAndOwnSavesDoNot) {
  ASSERT_THAT(log_.text(), HasSubstr("Started monitoring configuration file: " + dir_.Path("config.json")));
  // Our own save is recognised by its rename.
  ASSERT_TRUE(cfg_.Save().ok());
  // Waiting for this line makes sure that the mark of the save has been used up before the test
  // goes on.
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("Configuration file change ignored (own save)") != std::string::npos; }));

  // An edit within the own-save window is ignored.
  ASSERT_TRUE(cfg_.Save().ok());
  // The first and last match differ once the line has been logged twice, which means that the
  // second save's event has arrived too.
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("(own save)") != log_.text().rfind("(own save)"); }));
  // One second is still inside the own-save window. The save mark is already used, so only the
  // time check can reject the edit.
  clock_.Advance(1s);
  WriteConfig(Edited("\"httpIdleSeconds\": 120", "\"httpIdleSeconds\": 99"));
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("too soon after save: 1s") != std::string::npos; }));
  EXPECT_EQ(cfg_.GetHTTPIdleTimeout(), 120s);

  // Later, an outside edit is taken in.
  clock_.Advance(2s);
  WriteConfig(Edited("\"httpIdleSeconds\": 99", "\"httpIdleSeconds\": 77"));
  ASSERT_TRUE(WaitUntil([&] { return cfg_.GetHTTPIdleTimeout() == 77s; })) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("Configuration file was modified by external application - reloading..."));
  // The new value is visible before the reload has finished, so the test also waits for its last
  // log line before checking the notification.
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("Configuration reloaded successfully") != std::string::npos; }));
  // A single entry: neither the server's own saves nor the edit that came too early caused a
  // reload.
  EXPECT_EQ(notified_, std::vector<std::string>{"config_reloaded"});
  EXPECT_EQ(cfg_.groups[0].modifiedAt, clock_.Now());
}

TEST_F(ConfigWatcherTest, InvalidOutsideEditKeepsTheRunningConfiguration) {
  // Moves past the window that began when the watcher started; otherwise the broken file would be
  // ignored and not tried.
  clock_.Advance(5s);
  WriteConfig("{broken");
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("Server continues using previous configuration") != std::string::npos; }));
  EXPECT_EQ(cfg_.GetHTTPIdleTimeout(), 120s);
}

TEST_F(ConfigWatcherTest, ADeletedFileIsWrittenAgainFromTheRunningConfiguration) {
  {
    std::unique_lock lock(cfg_.lock);
    // A value that is not the default tells a rewrite from the running configuration apart from a
    // new default file.
    cfg_.updateChannel = "beta";
  }
  ASSERT_TRUE(cfg_.Save().ok());
  // Without this wait the save's mark could still be set and would swallow the event of the
  // removal.
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("(own save)") != std::string::npos; }));
  clock_.Advance(5s);
  std::filesystem::remove(dir_.Path("config.json"));
  // The watcher looks again one own-save window later.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_.Path("config.json")); }));
  // The file existing is not enough; its content has to come from memory.
  ASSERT_TRUE(WaitUntil([&] { return ConfigText().find("\"updateChannel\": \"beta\"") != std::string::npos; }));
  EXPECT_EQ(cfg_.updateChannel, "beta");
}

// While the server swaps the files itself (a backup restore), a missing
// file is not written again and an edit is not reloaded, nor within one
// own-save window after the hold ends.
TEST_F(ConfigWatcherTest, AHoldKeepsTheWatcherOffTheSwap) {
  clock_.Advance(5s);
  // Prepared before the hold, because Edited reads config.json, which is renamed away in the next
  // step.
  const std::string edited = Edited("\"httpIdleSeconds\": 120", "\"httpIdleSeconds\": 55");
  {
    ConfigWatchHold hold(cfg_);
    // Renaming the file away reaches the watcher as a removal. Without the hold it would wait and
    // then write the file again.
    std::filesystem::rename(dir_.Path("config.json"), dir_.Path("config.json.before_restore"));
    ASSERT_TRUE(WaitUntil([&] { return log_.text().find("(files replaced by the server)") != std::string::npos; }));
    WriteConfig(edited);
    // Waits for a second message of the same kind, which belongs to the write; the first came from
    // the rename.
    ASSERT_TRUE(WaitUntil([&] {
      const std::string t = log_.text();
      return t.find("(files replaced by the server)") != t.rfind("(files replaced by the server)");
    }));
  }
  EXPECT_EQ(cfg_.GetHTTPIdleTimeout(), 120s);
  EXPECT_EQ(log_.text().find("Configuration file was modified by external application"), std::string::npos);
  // After the window, edits are taken in again.
  clock_.Advance(3s);
  WriteConfig(Edited("\"httpIdleSeconds\": 55", "\"httpIdleSeconds\": 44"));
  ASSERT_TRUE(WaitUntil([&] { return cfg_.GetHTTPIdleTimeout() == 44s; })) << log_.text();
}

}  // namespace
}  // namespace kestova::server
