/*
 * Runs each task on its own thread; Wait swaps the list out under the lock and joins with mu_
 * free.
 */
#include "lib/task_group.h"

#include <utility>

namespace kestova::lib {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace kestova::lib
