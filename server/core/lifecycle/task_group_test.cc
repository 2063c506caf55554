#include "server/core/lifecycle/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kestova::server {
namespace {

using std::chrono::seconds;

const lib::Time kT0 = lib::Time::DateLocal(2025, 3, 1, 12, 0, 0);

// Runs one Wait on another thread and reports whether and when it returned.
std::future<bool> WaitAsync(Ticker& ticker, const lib::Context& ctx) {
  return std::async(std::launch::async, [&ticker, &ctx] { return ticker.Wait(ctx); });
}

TEST(TickerTest, TicksAtWholeIntervalsFromCreation) {
  lib::FakeClock clock(kT0);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  Ticker ticker(clock, seconds(10));

  auto first = WaitAsync(ticker, *ctx);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(4));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // still waiting: the tick is at +10 s
  clock.Advance(seconds(6));
  EXPECT_TRUE(first.get());

  auto second = WaitAsync(ticker, *ctx);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(10));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(clock.Now(), kT0.Add(seconds(20)));
}

TEST(TickerTest, KeepsOneTickWhileBusyAndDropsTheRest) {
  lib::FakeClock clock(kT0);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  Ticker ticker(clock, seconds(10));

  // The owner was busy for 3.5 intervals: one tick is served at once...
  clock.Advance(seconds(35));
  EXPECT_TRUE(ticker.Wait(*ctx));
  EXPECT_EQ(clock.Sleepers(), 0);

  // ...and the next one falls on the next whole interval (+40 s), not later
  // ticks of the busy time.
  auto next = WaitAsync(ticker, *ctx);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(4));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(next.get());
}

TEST(TickerTest, EndsWithItsContext) {
  lib::FakeClock clock(kT0);
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  Ticker ticker(clock, seconds(10));
  auto waiting = WaitAsync(ticker, *ctx);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  EXPECT_FALSE(waiting.get());
  // A due tick is not served once the context has ended.
  clock.Advance(seconds(30));
  EXPECT_FALSE(ticker.Wait(*ctx));
}

TEST(TaskGroupTest, WaitJoinsEveryTask) {
  std::atomic<int> done{0};
  TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    group.Go([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  group.Wait();
  EXPECT_EQ(done.load(), 4);
  group.Wait();  // nothing left: returns at once
}

}  // namespace
}  // namespace kestova::server
