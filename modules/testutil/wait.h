// The wait that tests use for what other threads bring about:
//
//   ASSERT_TRUE(testutil::WaitUntil([&] { return hub.ClientCount() == 1; })) << log.text();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace kestova::testutil {

// How long WaitUntil waits unless told otherwise. It only keeps a broken
// build from hanging: a passing test never waits for it.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Checks `ready` (in real time, first every millisecond, then less often,
// at most every 20 ms) until it holds or `limit` has passed, and once more
// at the end. Fails with "still false after <limit>"; a caller adds what it
// waited for:
//   ASSERT_TRUE(testutil::WaitUntil([&] { return store.Count() == 2; })) << "the cleanup never ran";
// A negative check never waits here: it waits for an event that comes after
// the point where the unwanted thing would have happened, then asserts.
::testing::AssertionResult WaitUntil(const std::function<bool()>& ready,
                                     std::chrono::milliseconds limit = kWaitLimit);

}  // namespace kestova::testutil
