/*
 * Checks the server's flag table through its public functions. Two tests run tables of argument
 * lists through ParseCommandLine, one comparing the fields of the result and the other the exact
 * error text; the last looks for each flag's entry in the usage text.
 */
#include "server/core/lifecycle/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

TEST(CommandLineTest, AcceptsTheFlagForms) {
  struct Case {
    std::vector<std::string> args;
    // Filled in field order: service, conlog, debug, firstrun. So {"", true, false, true} expects
    // conlog and firstrun on, debug off.
    CommandLine want;
  } cases[] = {
      {{}, {}},
      {{"-service", "install"}, {"install", false, false, false}},
      {{"-service=pause"}, {"pause", false, false, false}},
      {{"--service", "stop", "--debug"}, {"stop", false, true, false}},
      {{"-conlog", "-debug", "-firstrun"}, {"", true, true, true}},
      {{"-debug=false", "-conlog=1", "-firstrun=T"}, {"", true, false, true}},
      {{"-service="}, {"", false, false, false}},
      // Flags end at the first plain argument, at "-" and after "--".
      {{"-conlog", "extra", "-debug"}, {"", true, false, false}},
      {{"-debug", "-", "-conlog"}, {"", false, true, false}},
      {{"--", "-debug"}, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseCommandLine(c.args);
    // Must be an ASSERT, since the lines below read the value. The message is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->service, c.want.service);
    EXPECT_EQ(got->conlog, c.want.conlog);
    EXPECT_EQ(got->debug, c.want.debug);
    EXPECT_EQ(got->firstrun, c.want.firstrun);
  }
}

TEST(CommandLineTest, RefusesWhatIsNoDefinedFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-service"}, "flag needs an argument: -service"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    auto got = ParseCommandLine(c.args);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Help also arrives as an error, but is told apart by identity with ErrHelp and not by its text.
  for (const char* help : {"-h", "-help", "--help"}) {
    auto got = ParseCommandLine({help});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(lib::Is(got.error(), ErrHelp())) << help;
  }
}

TEST(CommandLineTest, UsageListsEveryFlagWithItsText) {
  const std::string usage = UsageText("Kestova-Server");
  EXPECT_THAT(usage, HasSubstr("Usage of Kestova-Server:\n"));
  // A text flag has the word "string" after its name; the switches below have none.
  EXPECT_THAT(usage, HasSubstr("  -service string\n    \tSystem service control (install, uninstall, start, stop, "
                               "restart, pause, continue)\n"));
  EXPECT_THAT(usage, HasSubstr("  -conlog\n    \tEnable colorful console log output\n"));
  EXPECT_THAT(usage, HasSubstr("  -debug\n    \tTemporarily force debug log level regardless of configuration\n"));
  EXPECT_THAT(usage, HasSubstr("  -firstrun\n    \tForce first-time initialization (regenerate certificates and "
                               "configuration)\n"));
}

}  // namespace
}  // namespace kestova::server
