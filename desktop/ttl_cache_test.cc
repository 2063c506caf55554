// The value with a lifetime: presence, expiry, clearing and GetOrSet.
#include "desktop/ttl_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;

// The cache reads the time through a pointer to clock_, so clock_ is declared first: it is built
// before the cache and destroyed after it.
class TTLCacheTest : public ::testing::Test {
 protected:
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  TTLCache<std::string> cache_{5min, &clock_};
};

// Checks the border to the nanosecond: one short of five minutes is present, exactly five minutes
// is expired.
TEST_F(TTLCacheTest, AValueIsPresentForLessThanItsLifetime) {
  EXPECT_FALSE(cache_.IsValid());
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string(), false));
  cache_.Set("a");
  clock_.Advance(5min - 1ns);
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string("a"), true));
  clock_.Advance(1ns);
  EXPECT_FALSE(cache_.IsValid());
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string(), false));
  // The next store replaces the expired value and restarts its lifetime.
  cache_.Set("b");
  // Nine minutes after "a" was stored but four after "b", so the value is present just because Set
  // renewed the time.
  clock_.Advance(4min);
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string("b"), true));
  cache_.Clear();
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string(), false));
}

// The counter shows when a producer ran, and the error text shows which one.
TEST_F(TTLCacheTest, GetOrSetKeepsAPresentValueAndAFailingProducerChangesNothing) {
  int calls = 0;
  auto failing = [&]() -> lib::Result<std::string> {
    ++calls;
    return lib::Error("producer failed");
  };
  auto giving = [&]() -> lib::Result<std::string> {
    ++calls;
    return std::string("made");
  };
  auto r = cache_.GetOrSet(failing);
  EXPECT_EQ(r.error().message(), "producer failed");
  EXPECT_FALSE(cache_.IsValid());

  cache_.Set("kept");
  clock_.Advance(1min);
  EXPECT_EQ(*cache_.GetOrSet(giving), "kept");
  EXPECT_EQ(calls, 1);  // a present value needs no producer

  clock_.Advance(4min);  // expired
  // "kept" is now exactly five minutes old, so the producer is asked; its failure must not bring
  // the expired value back.
  EXPECT_EQ(cache_.GetOrSet(failing).error().message(), "producer failed");
  EXPECT_FALSE(cache_.IsValid());
  EXPECT_EQ(*cache_.GetOrSet(giving), "made");
  clock_.Advance(4min);
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string("made"), true));  // stored at the producer's time
  cache_.Set("present");
  EXPECT_EQ(cache_.GetOrSet(failing).value(), "present");
  EXPECT_EQ(cache_.Get(), std::make_pair(std::string("present"), true));
}

}  // namespace
}  // namespace kestova::desktop
