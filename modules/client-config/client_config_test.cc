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
  EXPECT_EQ(*text,
            R"({"inputMrz":{"desko":{"enabled":false,"autoTrigger":false},"quendra":{"enabled":true,)"
            R"("autoTrigger":false,"ledIdle":{"color":"#0000FF","brightness":20},"ledSuccess":{"color":"",)"
            R"("brightness":0},"ledError":{"color":"","brightness":0},"buzzerSuccess":{"frequency":0,"duration":0},)"
            R"("buzzerError":{"frequency":0,"duration":0}}},"fullpageScanner":{"acuant":{"enabled":true,)"
            R"("host":"localhost","httpPort":10300,"wsPort":10301,"autoTrigger":false}}})");
  JSONDriverConfig back;
  ASSERT_TRUE(lib::FromJSON(*text, back).ok());
  EXPECT_EQ(back.fullpageScanner.acuant.wsPort, 10301);
  EXPECT_EQ(back.inputMrz.quendra.ledIdle.color, "#0000FF");
}

}  // namespace
}  // namespace kestova::clientconfig
