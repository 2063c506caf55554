/*
 * Exercises contexts and the clocks that sleep on them. The context tests check how an ending
 * spreads from parent to child, which reason it carries and which deadline is reported. The clock
 * tests run sleepers on other threads, with a fake clock moved by hand and briefly with the real
 * one, and tell a full sleep (true) from a cancelled one (false).
 */
#include "lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/time.h"

namespace kestova::lib {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesWaitersAndChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(child->Err().ok());
  std::atomic<bool> woke{false};
  // The waiter holds its own copy of the child pointer and writes woke from another thread, hence
  // the atomic.
  std::thread waiter([&, c = child] {
    c->Wait();
    woke = true;
  });
  // A plain int is enough here, since cancel() runs the child's callbacks on the calling thread
  // before it returns.
  int callbacks = 0;
  child->OnDone([&] { ++callbacks; });
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(child->Err().message(), "context canceled");
  EXPECT_TRUE(Is(child->Err(), ErrCanceled()));
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(callbacks, 1);
  // A callback registered after the end runs at once.
  child->OnDone([&] { ++callbacks; });
  EXPECT_EQ(callbacks, 2);
  EXPECT_FALSE(Background()->Done());
}

TEST(Context, DeadlinesEndContextsAndTheirChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, child_cancel] = WithCancel(ctx);
  // The child has no timer of its own. It ends through the hook on its parent, which also passes
  // on the deadline reason.
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
  // A deadline already in the past ends the context inside WithTimeout, without the timer thread.
  auto [past, c2] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(past->Done());
  // Cancelling a child leaves its parent running.
  auto [p, pc] = WithCancel(Background());
  auto [k, kc] = WithCancel(p);
  kc();
  EXPECT_TRUE(k->Done());
  EXPECT_FALSE(p->Done());
}

// A context's deadline is the earliest of its own and its parents'.
TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  // One hour ahead, so that no context ends while the test compares deadlines.
  const Context::SteadyTime t0 = std::chrono::steady_clock::now() + 1h;
  EXPECT_FALSE(Background()->Deadline().has_value());
  auto [outer, oc] = WithDeadline(Background(), t0);
  auto [plain, pc] = WithCancel(outer);
  auto [later, lc] = WithDeadline(outer, t0 + 1min);
  // Its parent reports t0, inherited from outer, and its own t0 - 1min is earlier.
  auto [sooner, sc] = WithDeadline(later, t0 - 1min);
  const struct {
    const char* name;
    ContextPtr ctx;
    Context::SteadyTime want;
  } cases[] = {
      {"own", outer, t0},
      {"inherited", plain, t0},
      {"parent's is earlier", later, t0},
      {"own is earlier", sooner, t0 - 1min},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.ctx->Deadline().has_value()) << c.name;
    EXPECT_EQ(*c.ctx->Deadline(), c.want) << c.name;
  }
}

TEST(FakeClock, SleepersWakeAtTheirDeadlineOrOnCancel) {
  FakeClock clock(Time::DateUTC(2025, 1, 1));
  auto [ctx, cancel] = WithCancel(Background());
  // -1 stands for a sleep that has not returned, 1 for a full sleep and 0 for a cancelled one.
  std::atomic<int> result{-1};
  std::thread sleeper([&, c = ctx] { result = clock.SleepFor(std::chrono::hours(1), *c) ? 1 : 0; });
  // The clock may move only once the sleeper is registered; otherwise its hour could start from an
  // already advanced time.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::minutes(59));
  EXPECT_EQ(result, -1);
  // 59 + 1 minutes reach the one-hour deadline exactly, which is enough to wake the sleeper.
  clock.Advance(std::chrono::minutes(1));
  sleeper.join();
  EXPECT_EQ(result, 1);

  std::thread cancelled([&, c = ctx] { result = clock.SleepFor(std::chrono::hours(1), *c) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  cancelled.join();
  // The value was 1 after the first sleep, so 0 must come from the cancelled one.
  EXPECT_EQ(result, 0);
}

TEST(FakeClock, RunningFreeWakesPresentAndLaterSleepersAtTheirDeadlines) {
  const Time start = Time::DateUTC(2025, 1, 1);
  FakeClock clock(start);
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = clock.SleepFor(std::chrono::hours(1), *Background()) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.RunFree();
  waiting.join();
  EXPECT_EQ(result, 1);
  // The free-running clock stops at the sleeper's deadline, one hour after the start.
  EXPECT_EQ(clock.Now(), start.Add(std::chrono::hours(1)));

  // A later sleep returns at once and moves the clock on; one whose deadline
  // has passed leaves it where it is.
  EXPECT_TRUE(clock.SleepFor(std::chrono::milliseconds(50), *Background()));
  EXPECT_EQ(clock.Now(), start.Add(std::chrono::hours(1) + std::chrono::milliseconds(50)));
  // start already lies an hour and 50 ms in the past of this clock.
  EXPECT_TRUE(clock.SleepUntil(start, *Background()));
  EXPECT_EQ(clock.Now(), start.Add(std::chrono::hours(1) + std::chrono::milliseconds(50)));

  // A cancelled context still says so.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), *ctx));
  EXPECT_EQ(clock.Now(), start.Add(std::chrono::hours(1) + std::chrono::milliseconds(50)));
}

TEST(SystemClock, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Returning false after about 20 ms, instead of an hour, shows that the cancel from the other
  // thread cut the sleep short.
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), *ctx));
  t.join();
  auto [ok_ctx, c2] = WithCancel(Background());
  EXPECT_TRUE(SystemClock().SleepFor(5ms, *ok_ctx));
}

}  // namespace
}  // namespace kestova::lib
