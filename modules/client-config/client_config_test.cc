/*
 * Tests the settings records and the workstation file rules through their public functions. One
 * test sends driver settings to JSON and back; the others feed small texts to DecodeConfig,
 * DriverConfigText and DeviceIDFromText and compare whole results.
 */
#include "client-config/client_config.h"

#include <gtest/gtest.h>

namespace kestova::clientconfig {
namespace {

TEST(JSONDriverConfigTest, EveryKeyIsWrittenInOrderAndReadBack) {
  JSONDriverConfig c;
  c.inputMrz.quendra.enabled = true;
  c.inputMrz.quendra.ledIdle = {"#0000FF", 20};
  c.fullpageScanner.acuant = {true, "localhost", 10300, 10301, false};
  auto text = lib::ToJSON(c);
  ASSERT_TRUE(text.ok());
  // Compares the entire text, so a renamed, missing or reordered key fails even if reading back
  // would still work.
  EXPECT_EQ(*text,
            R"({"inputMrz":{"desko":{"enabled":false,"autoTrigger":false},"quendra":{"enabled":true,)"
            R"("autoTrigger":false,"ledIdle":{"color":"#0000FF","brightness":20},"ledSuccess":{"color":"",)"
            R"("brightness":0},"ledError":{"color":"","brightness":0},"buzzerSuccess":{"frequency":0,"duration":0},)"
            R"("buzzerError":{"frequency":0,"duration":0}}},"fullpageScanner":{"acuant":{"enabled":true,)"
            R"("host":"localhost","httpPort":10300,"wsPort":10301,"autoTrigger":false}}})");
  // Starts from a default record, so the values checked below can only come from the text.
  JSONDriverConfig back;
  ASSERT_TRUE(lib::FromJSON(*text, back).ok());
  EXPECT_EQ(back.fullpageScanner.acuant.wsPort, 10301);
  EXPECT_EQ(back.inputMrz.quendra.ledIdle.color, "#0000FF");
}

TEST(WorkstationConfigTest, DecodesWithDefaultsAndTrimsTheAddress) {
  // In the second case the JSON escape \n turns into a line feed only on decoding, which shows
  // that the trim works on the decoded string.
  struct Case {
    std::string text;
    tConfig want;
  } cases[] = {
      {R"({"serverUrl": "http://h:1"})", {"http://h:1", false, ""}},
      {"{\"serverUrl\": \" http://h:1 \\n\", \"validateCert\": true}", {"http://h:1", true, ""}},
      {R"({"serverUrl": "https://s", "validateCert": false, "logLevel": "debug", "other": [1]})",
       {"https://s", false, "debug"}},
      {"{}", {}},
      // Only the first JSON value counts; what follows it is left alone.
      {"{\"serverUrl\": \"http://h:1\", \"validateCert\": true}\n}garbage", {"http://h:1", true, ""}},
      {R"({"serverUrl": "http://h:2"} {"serverUrl": "http://other:3"})", {"http://h:2", false, ""}},
  };
  for (const Case& c : cases) {
    // A new record for each case, because keys missing from the text leave the old values in
    // place.
    tConfig got;
    ASSERT_TRUE(DecodeConfig(c.text, got).ok()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The first two fail as JSON. The last two are valid JSON of the wrong type: a string for a
  // bool, and an array where an object is needed.
  for (const char* bad : {"{", "not json", R"({"validateCert": "yes"})", "[]"}) {
    tConfig got;
    EXPECT_FALSE(DecodeConfig(bad, got).ok()) << bad;
  }
}

TEST(WorkstationConfigTest, DriverWritesTwoKeysAndALineFeed) {
  // A default record still gives both keys, since neither is dropped for being empty or false.
  EXPECT_EQ(DriverConfigText({}), "{\n  \"serverUrl\": \"\",\n  \"validateCert\": false\n}\n");
  // The desktop program's level is never written by the driver.
  EXPECT_EQ(DriverConfigText({" https://s:51201\n", true, "debug"}),
            "{\n  \"serverUrl\": \"https://s:51201\",\n  \"validateCert\": true\n}\n");
}

TEST(WorkstationConfigTest, DeviceIDRule) {
  // Exactly 36 bytes, so it passes uncut and any suffix is removed in full.
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"abc", ""},                           // fewer than 4 bytes
      {"  abc \n", ""},                      // counted without white space
      {"", ""},
      {"abcd", "abcd"},
      {"\t" + guid + "\r\n", guid},
      {guid + "EXTRA", guid},                // 41 bytes: the first 36
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIDFromText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestova::clientconfig
