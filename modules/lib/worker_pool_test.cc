/*
 * Drives the pool through its public calls with real threads. Tasks that must block wait on a
 * shared_future, and the test opens that gate with release.set_value(), so it can look at the
 * counters while the workers are held. What happens on other threads is polled with
 * testutil::WaitUntil before it is checked.
 */
#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include "testutil/wait.h"

namespace kestova::lib {
namespace {

TEST(WorkerPoolTest, RunsPostedWorkOnItsFixedThreads) {
  WorkerPool pool(3, "test-pool");
  EXPECT_EQ(pool.threads(), 3u);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      // Counted after the inner scope has released mu, so a count of 200 means that each insert is
      // complete.
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() == 200; }));
  std::lock_guard lock(mu);
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPoolTest, BlockedWorkersHoldQueuedWorkUntilOneIsFree) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) pool.Post([gate, &done] { gate.wait(); done.fetch_add(1); });
  // Both blockers must have left the queue first; until then queued() could count them along with
  // the third task.
  ASSERT_TRUE(testutil::WaitUntil([&] { return pool.busy() == 2; }));
  pool.Post([&done] { done.fetch_add(1); });
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() == 3; }));
}

TEST(WorkerPoolTest, TryPostTakesWorkOnlyWhileAThreadIsFree) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  std::function<void()> wait = [gate, &done] {
    gate.wait();
    done.fetch_add(1);
  };
  for (int i = 0; i < 2; ++i) {
    // A fresh copy for each round, because a successful TryPost empties the function it is given.
    std::function<void()> fn = wait;
    ASSERT_TRUE(pool.TryPost(fn));
    EXPECT_FALSE(fn) << "the pool took it";
  }
  // Both threads are taken (running or about to): the next one stays with
  // the caller instead of queueing behind them.
  std::function<void()> third = [&done] { done.fetch_add(1); };
  EXPECT_FALSE(pool.TryPost(third));
  ASSERT_TRUE(third) << "a refused function is left to the caller";
  // An accepted task may still be queued or already be running, so only the sum is certain to be
  // 2.
  EXPECT_EQ(pool.queued() + pool.busy(), 2u);
  release.set_value();
  // The count rises inside the task, before its worker is free again; without the busy() check the
  // next TryPost could still be refused.
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() == 2 && pool.busy() == 0; }));
  EXPECT_TRUE(pool.TryPost(third));
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() == 3; }));
  pool.Stop();
  std::function<void()> late = [] {};
  EXPECT_FALSE(pool.TryPost(late));
  EXPECT_TRUE(late);
}

TEST(WorkerPoolTest, StopRunsWhatIsQueuedAndRefusesMore) {
  std::atomic<int> done{0};
  WorkerPool pool(1);
  std::promise<void> release;
  pool.Post([f = release.get_future().share()] { f.wait(); });
  for (int i = 0; i < 10; ++i) pool.Post([&] { done.fetch_add(1); });
  // Stop joins the worker, which is held by the gate, so it has to run on a thread of its own
  // while this one opens the gate.
  std::thread stopper([&] { pool.Stop(); });
  // Post turns false once Stop has begun. Empty tasks accepted before that only lengthen the queue
  // and do not touch the count.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !pool.Post([] {}); }));
  release.set_value();
  stopper.join();
  EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPoolTest, AThrowingTaskDoesNotEndItsThread) {
  // With a single thread, the second task can run only if that thread outlived the exception.
  WorkerPool pool(1);
  std::atomic<bool> ran{false};
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([&] { ran.store(true); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, DefaultSize) {
  EXPECT_EQ(WorkerPool::DefaultThreads(7), 7u);
  // Only the floor is checked, since four threads per core depends on the machine: 2 cores give
  // 16, 8 cores give 32.
  EXPECT_GE(WorkerPool::DefaultThreads(0), 16u);
  EXPECT_GE(WorkerPool::DefaultThreads(-1), 16u);
}

}  // namespace
}  // namespace kestova::lib
