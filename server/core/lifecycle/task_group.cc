/*
 * Paces periodic loops: Wait sleeps until next_, then moves it past the current time, so a Wait at
 * 35 s with 10 s ticks leaves 40 s.
 */
#include "server/core/lifecycle/task_group.h"

namespace kestova::server {

// A zero or negative interval becomes one duration unit; otherwise Wait's catch-up loop would
// never end.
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
