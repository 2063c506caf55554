// A test's child process: whether it still runs, and its code once ended.
#include "testutil/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::testutil {
namespace {

TEST(ProcessTest, RunningTurnsFalseWhenItEndsAndWaitKeepsItsCode) {
  TempDir dir;
  struct Case {
    const char* script;
    bool kill;
    int code;
  } cases[] = {
      {"exit 3", false, 3},
      {"exec sleep 600", true, -1},  // ended by a signal
  };
  for (const Case& c : cases) {
    Process p({"sh", "-c", c.script}, {}, dir.Path("run"));
    ASSERT_TRUE(p.ok()) << c.script;
    if (c.kill) {
      EXPECT_TRUE(p.Running()) << c.script;
      p.Signal(SIGKILL);
    }
    EXPECT_TRUE(WaitUntil([&] { return !p.Running(); })) << c.script;
    EXPECT_EQ(p.Wait(), c.code) << c.script;
    EXPECT_FALSE(p.Running()) << c.script;
  }
}

}  // namespace
}  // namespace kestova::testutil
