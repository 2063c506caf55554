/*
 * Checks parsing, usage text and exit codes against one small table with a text flag and two
 * switches. Parse errors are made by ParseFlags itself and handed to ReportFlagError, so the
 * messages are tested as a user would see them on standard error.
 */
#include "servicectl/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kestova::servicectl {
namespace {

using ::testing::HasSubstr;

// Listed out of name order: the usage sorts them.
constexpr FlagSpec kTable[] = {
    {"service", "System service control (install, uninstall, start, stop, restart)", FlagKind::kText},
    {"debug", "Temporarily force debug log level regardless of configuration", FlagKind::kSwitch},
    {"conlog", "Enable colorful console log output", FlagKind::kSwitch},
};

// The three arguments cover one dash with a value, two dashes without one, and a switch turned off
// explicitly.
TEST(ParseFlagsTest, ReadsTheTableFlagsOnly) {
  auto got = ParseFlags(kTable, {"-service=stop", "--debug", "-conlog=false"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Text("service"), "stop");
  EXPECT_TRUE(got->Switch("debug"));
  EXPECT_FALSE(got->Switch("conlog"));
  EXPECT_EQ(got->switches.count("conlog"), 1u);  // given, and off
  EXPECT_EQ(got->Text("other"), "");

  // A flag of another program's table is unknown here.
  auto other = ParseFlags(kTable, {"-firstrun"});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "flag provided but not defined: -firstrun");
}

TEST(ParseFlagsTest, UsageListsTheFlagsInNameOrder) {
  // Compares the whole text, so spacing counts too; only the text flag gets the word "string"
  // after its name.
  EXPECT_EQ(UsageText("Kestova-Desktop-Driver", kTable),
            "Usage of Kestova-Desktop-Driver:\n"
            "  -conlog\n    \tEnable colorful console log output\n"
            "  -debug\n    \tTemporarily force debug log level regardless of configuration\n"
            "  -service string\n    \tSystem service control (install, uninstall, start, stop, restart)\n");
}

TEST(ParseFlagsTest, ReportFlagErrorGivesTheExitCode) {
  testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-service"}, 2, "flag needs an argument: -service\n"},
      {{"-h"}, 0, "Usage of prog:\n"},
      {{"-help"}, 0, "Usage of prog:\n"},
  };
  for (const Case& c : cases) {
    auto got = ParseFlags(kTable, c.args);
    ASSERT_FALSE(got.ok());
    // Made anew for each case, after parsing, because the check below looks at how that case's own
    // output begins.
    testutil::StderrCapture err(dir.Path("stderr"));
    EXPECT_EQ(ReportFlagError("prog", kTable, got.error()), c.code) << c.args[0];
    const std::string text = err.Take();
    // For "-h" and "-help" the output must begin with the usage itself, which shows that no error
    // line came first.
    EXPECT_EQ(text.substr(0, c.first_line.size()), c.first_line);
    EXPECT_THAT(text, HasSubstr("  -service string\n"));
  }
}

}  // namespace
}  // namespace kestova::servicectl
