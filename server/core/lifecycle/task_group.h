// Background tasks that someone must wait for, and the ticker of the
// server's periodic loops.
//
//   server::TaskGroup tasks;
//   tasks.Go([ctx] { while (ticker.Wait(*ctx)) Cleanup(); });
//   cancel();
//   tasks.Wait();          // joins every task started so far
//
//   server::Ticker ticker(clock, std::chrono::seconds(30));
//   while (ticker.Wait(*exit)) Tick();   // false once `exit` has ended
#pragma once

#include "lib/context.h"
#include "lib/task_group.h"
#include "lib/time.h"

namespace kestova::server {

// A wait group of threads (modules/lib).
using lib::TaskGroup;

// Ticks at whole intervals counted from its creation. A tick that falls
// while the owner is busy is kept (one at most) and served at the next
// Wait; further ticks of that time are dropped.
class Ticker {
 public:
  Ticker(const lib::Clock& clock, lib::Duration interval);

  // Waits for the next tick; false when `ctx` has ended.
  bool Wait(const lib::Context& ctx);

 private:
  const lib::Clock& clock_;
  lib::Duration interval_;
  lib::Time next_;
};

}  // namespace kestova::server
