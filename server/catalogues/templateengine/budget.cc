/*
 * Keeps track of the render running on the current thread and throws RenderLimitExceeded when it
 * passes a limit. RenderScope installs an account and restores the previous one at its end, so
 * scopes may nest as long as they close in reverse order. CheckRender and ChargeValue look that
 * account up and do nothing when there is none.
 */
#include "server/catalogues/templateengine/budget.h"

#include <utility>

#include "server/catalogues/templateengine/render_account.h"

namespace kestova::templateengine {

namespace internal {

namespace {

RenderAccountPtr& Current() {
  thread_local RenderAccountPtr current;
  return current;
}

}  // namespace

bool RenderAccount::OverTime() const {
  const lib::Duration elapsed =
      clock != nullptr ? clock->Now().Sub(clock_start)
                       : std::chrono::duration_cast<lib::Duration>(std::chrono::steady_clock::now() - steady_start);
  return elapsed > max_run;
}

const RenderAccountPtr& CurrentRender() { return Current(); }

RenderScope::RenderScope(RenderAccountPtr account) : previous_(std::exchange(Current(), std::move(account))) {}

RenderScope::~RenderScope() { Current() = std::move(previous_); }

RenderAccountPtr ChargeValue(std::size_t bytes) {
  const RenderAccountPtr& account = Current();
  if (!account) return nullptr;
  // Tested before the charge is added, so a refused value leaves the total untouched.
  if (!account->Fits(bytes)) throw RenderLimitExceeded{true};
  account->values.fetch_add(bytes, std::memory_order_relaxed);
  return account;
}

}  // namespace internal

void CheckRender(std::size_t more) {
  const internal::RenderAccountPtr& account = internal::Current();
  if (!account) return;
  if (!account->Fits(more)) throw internal::RenderLimitExceeded{true};
  // The flag tells the limits apart: true for memory, false for run time.
  if (account->OverTime()) throw internal::RenderLimitExceeded{false};
}

}  // namespace kestova::templateengine
