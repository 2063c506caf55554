#include "server/core/lifecycle/task_group.h"

#include <utility>

namespace kestova::server {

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

Ticker::Ticker(const lib::Clock& clock, lib::Duration interval)
    : clock_(clock), interval_(interval > lib::Duration::zero() ? interval : lib::Duration(1)),
      next_(clock.Now().Add(interval_)) {}

bool Ticker::Wait(const lib::Context& ctx) {
  if (ctx.Done()) return false;
  if (clock_.Now() < next_ && !clock_.SleepUntil(next_, ctx)) return false;
  if (ctx.Done()) return false;
  // Serve this tick; ticks that fell meanwhile are dropped.
  const lib::Time now = clock_.Now();
  while (!(now < next_)) next_ = next_.Add(interval_);
  return true;
}

}  // namespace kestova::server
