/*
 * Checks how a driver sets up its data directory, how Load fills d_.config from config.json and
 * how loadMachineGUID picks the device ID. Every test calls InitFolder first, so that d_.dataDir
 * exists before files are placed in it. The tests then prepare a file, run the function on d_ and
 * compare the stored values, the file on disk and the log text.
 */
#include "driver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "datadir/datadir.h"
#include "driver/testing/driver_fixture.h"

namespace kestova::driver {
namespace {

using ::testing::HasSubstr;
using testing::DriverFixture;

// Compared byte for byte with the written file, so indentation, key order and the final newline
// count. There is no "logLevel" key, though the record has that field.
constexpr char kDefaultText[] = "{\n  \"serverUrl\": \"\",\n  \"validateCert\": false\n}\n";

class ConfigTest : public DriverFixture {};

TEST_F(ConfigTest, RootSharesTheWorkstationFolderOthersKeepTheirOwn) {
  InitFolder();
  EXPECT_EQ(d_.dataDir, tmp_.Path("Kestova-Desktop"));
  EXPECT_TRUE(d_.shared);
  EXPECT_EQ(testutil::FileMode(d_.dataDir), 0755);
  for (const std::string& sub : datadir::SharedSubDirs()) EXPECT_EQ(testutil::FileMode(File(sub)), 0777) << sub;
  EXPECT_THAT(log_.text(), HasSubstr("Data directory (shared with Desktop)"));

  // A second driver with uid 1000 and a home of its own; its root names a path that must still be
  // absent afterwards, which FileMode reports as -1.
  Driver user;
  user.log = d_.log;
  user.folder = {.root = tmp_.Path("unused"), .uid = 1000, .home = tmp_.Path("home/anna")};
  ASSERT_TRUE(initDataDir(user).ok());
  EXPECT_EQ(user.dataDir, tmp_.Path("home/anna/.kestova-desktop"));
  EXPECT_FALSE(user.shared);
  EXPECT_EQ(testutil::FileMode(user.dataDir), 0755);
  EXPECT_EQ(testutil::FileMode(user.dataDir + "/logs"), -1);  // nothing shared
  EXPECT_EQ(testutil::FileMode(tmp_.Path("unused")), -1);
}

TEST_F(ConfigTest, AMissingFileIsWrittenWithTheDefaults) {
  InitFolder();
  // Values that differ from the defaults, so the later comparison shows that Load replaced them.
  d_.config.Replace({"https://old", true, ""});
  ASSERT_TRUE(Load(d_).ok()) << log_.text();
  EXPECT_EQ(testutil::ReadFile(File("config.json")), kDefaultText);
  EXPECT_EQ(testutil::FileMode(File("config.json")), 0644);
  EXPECT_EQ(d_.config.Get(), clientconfig::tConfig{});
  EXPECT_THAT(log_.text(), HasSubstr("Config file not found, creating with defaults"));
  EXPECT_THAT(log_.text(), HasSubstr("Configuration saved successfully"));
}

TEST_F(ConfigTest, LoadReadsWhatIsThereAndLeavesTheFileAlone) {
  InitFolder();
  struct Case {
    std::string text;
    clientconfig::tConfig want;
  } cases[] = {
      {R"({"serverUrl": "http://h:1"})", {"http://h:1", false, ""}},
      {"{\"serverUrl\": \" http://h:1 \\n\", \"validateCert\": true}", {"http://h:1", true, ""}},
      // "logLevel" is the desktop program's: read into the record, never used by the driver.
      {R"({"serverUrl": "https://s:51201", "logLevel": "debug"})", {"https://s:51201", false, "debug"}},
      // Only the first JSON value counts, as in the server's own file.
      {"{\"serverUrl\": \"http://h:2\", \"validateCert\": true}\n}\n", {"http://h:2", true, ""}},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(File("config.json"), c.text);
    ASSERT_TRUE(Load(d_).ok()) << c.text;
    EXPECT_EQ(d_.config.Get(), c.want) << c.text;
    // Load must not rewrite a readable file, not even to trim a value or add a missing key.
    EXPECT_EQ(testutil::ReadFile(File("config.json")), c.text);
  }
}

TEST_F(ConfigTest, InvalidJSONFailsAndLeavesTheDefaults) {
  InitFolder();
  d_.config.Replace({"https://old", true, ""});
  testutil::WriteFile(File("config.json"), "{\"serverUrl\": ");
  lib::Status st = Load(d_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches at the start alone, so this tests for a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(st.message().rfind("failed to decode config: ", 0), 0u) << st.message();
  EXPECT_EQ(d_.config.Get(), clientconfig::tConfig{});
  EXPECT_EQ(testutil::ReadFile(File("config.json")), "{\"serverUrl\": ");
  EXPECT_THAT(log_.text(), HasSubstr("Failed to decode config file"));
}

TEST_F(ConfigTest, DeviceIDFromIdTxtThenTheMachineThenNone) {
  InitFolder();
  const std::string forty = "0123456789abcdef0123456789abcdef01234567";
  // The text is trimmed before it is judged: "abc" with 3 characters is passed over for the
  // machine's ID, "WS-0042" with 7 is taken, and 40 characters are cut to the first 36.
  struct Case {
    const char* id_txt;  // nullptr: no file
    std::string machine;
    std::string want;
  } cases[] = {
      {"abc", machine_guid_, machine_guid_},
      {"  abc  \n", machine_guid_, machine_guid_},
      {forty.c_str(), machine_guid_, forty.substr(0, 36)},
      {" WS-0042\r\n", machine_guid_, "WS-0042"},
      {"", machine_guid_, machine_guid_},
      {nullptr, machine_guid_, machine_guid_},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    ::unlink(File("id.txt").c_str());
    if (c.id_txt != nullptr) testutil::WriteFile(File("id.txt"), c.id_txt);
    // The rows above hold copies of the fixture's ID, so changing it here doesn't alter them.
    machine_guid_ = c.machine;
    EXPECT_EQ(loadMachineGUID(d_), c.want) << (c.id_txt ? c.id_txt : "(no file)");
  }
  // The log gathers over all rows; each of the three outcomes must have been reported at least
  // once.
  EXPECT_THAT(log_.text(), HasSubstr("Machine GUID loaded from id.txt"));
  EXPECT_THAT(log_.text(), HasSubstr("Machine GUID loaded from system"));
  EXPECT_THAT(log_.text(), HasSubstr("Could not load machine GUID from id.txt or system"));
}

}  // namespace
}  // namespace kestova::driver
