/*
 * Polls a condition against the steady clock, sleeping between checks, until it holds or time is
 * up.
 */
#include "testutil/wait.h"

#include <algorithm>
#include <thread>

namespace kestova::testutil {

::testing::AssertionResult WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  std::chrono::milliseconds step(1);
  while (Clock::now() < deadline) {
    if (ready()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(step);
    // The sleeps last 1, 2, 4, 8, 16 and then 20 ms.
    step = std::min<std::chrono::milliseconds>(step * 2, std::chrono::milliseconds(20));
  }
  // The last sleep may overrun the deadline, and a zero limit skips the loop, so this check
  // decides.
  if (ready()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failed = ::testing::AssertionFailure();
  if (limit.count() % 1000 == 0) {
    failed << "still false after " << limit.count() / 1000 << " s";
  } else {
    failed << "still false after " << limit.count() << " ms";
  }
  return failed;
}

}  // namespace kestova::testutil
