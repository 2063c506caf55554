/*
 * Runs the start-up steps on the fixture's App and temporary folder, then checks the App's fields,
 * the returned error text and the captured log. Table cases share one App, so each pass first
 * resets what the last one left, such as "id.txt" or the log level. CLIENTNAME is changed through
 * the fixture's SetEnv.
 */
#include "desktop/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/testing/fixture.h"
#include "logging/logger.h"

namespace kestova::desktop {
namespace {

using ::testing::HasSubstr;

class DesktopConfigTest : public testing::DesktopFixture {};

TEST_F(DesktopConfigTest, TheDeviceIDFollowsIdTxt) {
  // A case with an error text expects the start to fail with exactly that text; otherwise `base`
  // is compared with both ids, which are equal as long as CLIENTNAME is unset.
  struct Case {
    std::optional<std::string> content;  // none: no id.txt
    std::string base;                    // empty: the start fails
    std::string error;
  } cases[] = {
      {std::nullopt, "3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", ""},
      {" abcd \n", "abcd", ""},
      {"abc", "", "id.txt is too short (min 4 chars):abc"},
      {"  ab \n", "", "id.txt is too short (min 4 chars):ab"},
      {std::string(40, 'w'), std::string(36, 'w'), ""},
  };
  for (const Case& c : cases) {
    ::unlink((tmp_.path() + "/id.txt").c_str());
    // Without content no file is written, so the expected id has to come from app_.machineGUID().
    if (c.content) testutil::WriteFile(tmp_.Path("id.txt"), *c.content);
    lib::Status st = initDeviceID(app_);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), c.error);
      // The ids are not compared after a failure: initDeviceID returns before assigning them, so
      // they still hold the values of an earlier case.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    std::lock_guard g(app_.idMu);
    EXPECT_EQ(app_.baseDeviceID, c.base);
    EXPECT_EQ(app_.effectiveDeviceID, c.base);
  }
}

TEST_F(DesktopConfigTest, AnUnreadableIdTxtEndsTheStart) {
  // A folder in place of the file exists but cannot be read as one, so the error is not "does not
  // exist" and the GUID fallback is not taken. Unlike a file without read permission, this also
  // works when the test runs as root.
  ASSERT_EQ(::mkdir(tmp_.Path("id.txt").c_str(), 0755), 0);
  lib::Status st = initDeviceID(app_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("read id.txt:"));
  EXPECT_THAT(log_.text(), HasSubstr("Failed to read id.txt"));
}

TEST_F(DesktopConfigTest, ATerminalServerSessionAppendsTheClientName) {
  testutil::WriteFile(tmp_.Path("id.txt"), "ws1234");
  SetEnv("CLIENTNAME", "pc-07");
  ASSERT_TRUE(initDeviceID(app_).ok());
  EXPECT_EQ(app_.deviceID(), "ws1234/PC-07");
  updateEffectiveDeviceID(app_);
  EXPECT_EQ(app_.deviceID(), "ws1234/PC-07");
  // The text is the common beginning of both warnings, so a count of zero rules out either of
  // them.
  EXPECT_EQ(Count("CLIENTNAME changed"), 0);

  SetEnv("CLIENTNAME", "pc-08");
  updateEffectiveDeviceID(app_);
  EXPECT_EQ(app_.deviceID(), "ws1234/PC-08");
  EXPECT_EQ(Count("CLIENTNAME changed during runtime - updating effective device ID"), 1);

  // An empty value takes the same path as an unset variable, and the effective id falls back to
  // the base.
  SetEnv("CLIENTNAME", "");
  updateEffectiveDeviceID(app_);
  EXPECT_EQ(app_.deviceID(), "ws1234");
  EXPECT_EQ(Count("CLIENTNAME changed from set to unset during runtime - switching to desktop mode"), 1);
}

TEST_F(DesktopConfigTest, LoadReadsTheSharedFileAndRemembersTheLogLevel) {
  struct Case {
    const char* text;
    logging::Level level;
  } cases[] = {
      {R"({"serverUrl": " http://srv:51201 ", "logLevel": "DEBUG"})", logging::kInfo},
      {R"({"serverUrl": "http://srv:51201", "logLevel": "warn"})", logging::kWarn},
      {R"({"serverUrl": "http://srv:51201", "logLevel": "debug"})", logging::kDebug},
      // Only the first JSON value counts, as in the server's own file.
      {"{\"serverUrl\": \"http://srv:51201\", \"logLevel\": \"warn\"}\n}trailing", logging::kWarn},
      {R"({"SERVERURL": "http://srv:51201", "ValidateCert": true})", logging::kInfo},
  };
  for (const Case& c : cases) {
    // No case expects kError, so a matching level afterwards proves that Load wrote it. "DEBUG"
    // has to give Info, since level names match exactly, although keys match in any letter case.
    app_.logLevel = logging::kError;
    testutil::WriteFile(tmp_.Path("config.json"), c.text);
    ASSERT_TRUE(Load(app_).ok()) << c.text;
    EXPECT_EQ(app_.config.Get().ServerURL, "http://srv:51201") << c.text;
    EXPECT_EQ(app_.logLevel.load(), c.level) << c.text;
  }
  // Looks at the record left by the last case, the only one that sets the certificate key.
  EXPECT_TRUE(app_.config.Get().ValidateCert);
}

TEST_F(DesktopConfigTest, AMissingFileGivesTheEmptyRecordAndABrokenOneAnError) {
  // Starts from a filled record and a level other than Info, so the checks can tell a cleared
  // record and an untouched level from defaults.
  app_.config.Replace(WithServer("http://old:1", true));
  app_.logLevel = logging::kWarn;
  ASSERT_TRUE(Load(app_).ok());
  EXPECT_EQ(app_.config.Get(), clientconfig::tConfig{});
  EXPECT_EQ(app_.logLevel.load(), logging::kWarn);
  EXPECT_THAT(log_.text(), HasSubstr("Config file not found, using defaults"));

  // The text breaks off after the last colon, so decoding fails and Load returns before it reaches
  // the log level.
  testutil::WriteFile(tmp_.Path("config.json"), R"({"serverUrl": "http://srv:1", "validateCert": )");
  lib::Status st = Load(app_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("failed to decode config: "));
  EXPECT_EQ(app_.logLevel.load(), logging::kWarn);
}

TEST_F(DesktopConfigTest, TheFullLoggerAppendsToASharedFile) {
  // With this level the Info line has to be missing from the file and the Warn line present.
  app_.logLevel = logging::kWarn;
  auto logger = setLogger(app_);
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  EXPECT_EQ(app_.log, logger->get());
  app_.log->Info("below the level");
  app_.log->Warn("at the level");
  struct stat dir {}, file {};
  ASSERT_EQ(::stat(tmp_.Path("logs").c_str(), &dir), 0);
  ASSERT_EQ(::stat(tmp_.Path("logs/application.log").c_str(), &file), 0);
  // The comparison is exact, so a mode narrowed by a umask, such as 0755 under 022, would fail.
  // The wider mask here also catches set-id and sticky bits.
  EXPECT_EQ(dir.st_mode & 07777, 0777u);
  EXPECT_EQ(file.st_mode & 0777, 0666u);
  const std::string text = testutil::ReadFile(tmp_.Path("logs/application.log"));
  EXPECT_THAT(text, HasSubstr("at the level"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("below the level")));
  EXPECT_THAT(app_.userDataPath, ::testing::EndsWith("/Pellion"));
  // The new logger dies with this function, so app_.log has to point back at the fixture's logger
  // before the teardown can use it.
  app_.log = log_.logger.get();
}

}  // namespace
}  // namespace kestova::desktop
