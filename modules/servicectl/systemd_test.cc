#include "servicectl/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace kestova::servicectl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SystemdUnitTextTest, WritesOnlyWhatTheDefinitionAsks) {
  ServiceDefinition plain;
  plain.Name = "KestovaDriver";
  plain.DisplayName = "Pellion Kestova Desktop Driver";
  plain.Description = "Kestova Desktop Driver - peripheral device control (Signotec, eInk)";
  plain.Executable = "/opt/driver/Kestova-Desktop-Driver";
  plain.User = "root";
  auto text = SystemdUnitText(plain);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "# Pellion Kestova Desktop Driver\n"
            "[Unit]\n"
            "Description=Kestova Desktop Driver - peripheral device control (Signotec, eInk)\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/driver/Kestova-Desktop-Driver\"\n"
            "User=root\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");

  ServiceDefinition restarted = plain;
  restarted.User.clear();
  restarted.Arguments = {"-conlog"};
  restarted.AfterNetwork = true;
  restarted.Restart = RestartPolicy{.Restart = "on-failure", .RestartSec = 5, .StartLimitIntervalSec = 10};
  restarted.LimitNOFILE = 1024;
  text = SystemdUnitText(restarted);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("After=network-online.target\nWants=network-online.target\nStartLimitIntervalSec=10\n"));
  EXPECT_THAT(*text, HasSubstr("ExecStart=\"/opt/driver/Kestova-Desktop-Driver\" \"-conlog\"\n"));
  EXPECT_THAT(*text, HasSubstr("Restart=on-failure\nRestartSec=5\nLimitNOFILE=1024\n"));
  EXPECT_THAT(*text, Not(HasSubstr("User=")));

  restarted.Arguments = {"a\nb"};
  EXPECT_FALSE(SystemdUnitText(restarted).ok());
}

TEST(RunningExecutableTest, IsTheRealPathOfThisProgram) {
  auto exe = RunningExecutable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  EXPECT_THAT(*exe, HasSubstr("servicectl_test"));
}

TEST(StopSignalTest, WaitReturnsTheSignalThatArrived) {
  const sigset_t stop = BlockStopSignals();
  std::thread sender([] { ::kill(::getpid(), SIGTERM); });
  EXPECT_EQ(WaitForStopSignal(stop), SIGTERM);
  sender.join();
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

// A thread that ran before the block (as a library's thread does, started
// while it loads) is the only one that can take the signal while the waiter
// is not waiting yet: it must not end the process, and the signal must
// still reach the wait.
TEST(StopSignalTest, ASignalOnAThreadStartedBeforeTheBlockReachesTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sigset_t open;
        sigemptyset(&open);
        sigaddset(&open, SIGINT);
        sigaddset(&open, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
        std::promise<void> took;
        std::thread early([&] {
          // Running, not asleep, so that the signal comes to it at once; it
          // has taken the signal when it blocks the stop signals.
          for (;;) {
            sigset_t now;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
            if (sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1) break;
            std::this_thread::yield();
          }
          took.set_value();
        });
        const sigset_t stop = BlockStopSignals();
        ::kill(::getpid(), SIGTERM);  // every other thread blocks it
        took.get_future().wait();
        const int sig = WaitForStopSignal(stop);
        early.join();
        std::exit(sig == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestova::servicectl
