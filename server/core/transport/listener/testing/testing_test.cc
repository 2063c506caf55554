// The child-process helper that many tests run curl and other peers with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/core/transport/listener/testing/testing.h"

namespace kestova::testing {
namespace {

using namespace std::chrono_literals;

// Each row gives a command, its standard input, and the exit code and merged output expected back.
// A name that cannot be found yields 127 with empty output, which keeps it apart from the -1 of a
// killed child.
TEST(RunCommandTest, ExitCodesOutputAndInput) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    int exitCode;
    std::string output;
  } cases[] = {
      {"exit code", {"sh", "-c", "exit 3"}, "", 3, ""},
      {"output and error in one", {"sh", "-c", "echo out; echo err >&2"}, "", 0, "out\nerr\n"},
      {"input", {"cat"}, "hello\n", 0, "hello\n"},
      {"no such command", {"kestova-no-such-command"}, "", 127, ""},
      {"found on the path", {"true"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand(c.argv, c.input, 60s);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST(RunCommandTest, ACommandPastItsTimeIsKilled) {
  // The sleep far outlasts the one-second limit, so the call can return early only by ending the
  // child.
  CommandResult r = RunCommand({"sleep", "600"}, "", 1s);
  EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
}  // namespace kestova::testing
