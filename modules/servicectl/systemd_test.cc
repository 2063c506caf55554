#include "servicectl/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kestova::servicectl
