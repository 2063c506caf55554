/*
 * Checks the limit on places, the refusal after a timeout and the order of service, using real
 * threads for the last.
 */
#include "lib/slots.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace kestova::lib {
namespace {

using namespace std::chrono_literals;

TEST(Slots, AtMostThePlacesAndARefusalWhenNoneFreesInTime) {
  Slots slots(2);
  auto a = slots.Take(0s);
  auto b = slots.Take(0s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.taken(), 2u);
  EXPECT_FALSE(slots.Take(1ms));
  // The refused caller must have taken its ticket out of the queue.
  EXPECT_EQ(slots.waiting(), 0u);
  a.reset();
  EXPECT_EQ(slots.taken(), 1u);
  EXPECT_TRUE(slots.Take(0s));
  EXPECT_EQ(slots.taken(), 1u);  // the place taken above went with its holder
}

TEST(Slots, WaitingCallersTakeTheirTurnInOrder) {
  Slots slots(1);
  auto first = slots.Take(0s);
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      auto held = slots.Take(60s);
      ASSERT_TRUE(held);
      std::lock_guard g(mu);
      // Recorded while the only place is still held, so the pushes follow the order of taking.
      order.push_back(i);
    });
    // Each caller queues before the next one starts.
    ASSERT_TRUE(testutil::WaitUntil([&] { return slots.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Released only once all three are queued, so the order cannot depend on thread start-up.
  first.reset();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slots.taken(), 0u);
}

}  // namespace
}  // namespace kestova::lib
