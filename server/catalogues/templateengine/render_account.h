// The engine's side of the render budget (budget.h): the account of one
// render, made current on its thread while it runs, and the failure that
// ends it. Not for functions: they use CheckRender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/time.h"

namespace kestova::templateengine::internal {

// Thrown through the executor and the functions when a render passes a
// limit; the executor turns it into its execution error.
struct RenderLimitExceeded {
  bool memory;  // else the run time
};

struct RenderAccount {
  std::size_t max_memory = 0;
  lib::Duration max_run{};
  const lib::Clock* clock = nullptr;  // null: the process's monotonic clock
  lib::Time clock_start;
  std::chrono::steady_clock::time_point steady_start;

  // Bytes of the values the render built that are still alive; a value can
  // be freed after its render ended, so this is shared with their deleters.
  std::atomic<std::size_t> values{0};
  std::size_t output = 0;  // bytes the render appended to its output

  std::size_t Held() const { return values.load(std::memory_order_relaxed) + output; }
  bool Fits(std::size_t more) const { return more <= max_memory && Held() <= max_memory - more; }
  bool OverTime() const;
};
using RenderAccountPtr = std::shared_ptr<RenderAccount>;

// The account of the render running on this thread, or null.
const RenderAccountPtr& CurrentRender();

// Makes an account current for its lifetime (renders may nest).
class RenderScope {
 public:
  explicit RenderScope(RenderAccountPtr account);
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  RenderAccountPtr previous_;
};

// Counts `bytes` of a new value against the current render, throwing when
// they do not fit; gives the account to release them to (null outside a
// render).
RenderAccountPtr ChargeValue(std::size_t bytes);

}  // namespace kestova::templateengine::internal
