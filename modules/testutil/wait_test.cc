// The wait that every test uses for what other threads bring about.
#include "testutil/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestova::testutil {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntilTest, ACheckThatHoldsReturnsAtOnce) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return ++calls > 0; }, 1h));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WaitUntilTest, WaitsForAnotherThreadAndReturnsSoonAfter) {
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);  // the other side is slow
    set = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  setter.join();
}

TEST(WaitUntilTest, ACheckThatNeverHoldsFailsAtTheLimitSayingHowLongItWaited) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  ::testing::AssertionResult r = WaitUntil([&] { return ++calls < 0; }, 30ms);
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_GE(calls, 2) << "checks at the start and once more at the limit";
  EXPECT_EQ(std::string(r.message()), "still false after 30 ms");
  EXPECT_EQ(std::string(WaitUntil([] { return false; }, 1s).message()), "still false after 1 s");
}

// However late a loaded machine wakes it, the wait checks again between its
// start and its limit: a check that holds only at its third call is seen.
TEST(WaitUntilTest, ChecksAgainBeforeTheLimit) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, 20s));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kestova::testutil
