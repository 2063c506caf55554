// One request of a flow under a deadline of its own, derived from the
// processor's context, and how it ended: the flows tell their own deadline
// (the service is slow: retry) from the processor's stop (end quietly).
#pragma once

#include <utility>

#include "lib/context.h"
#include "lib/time.h"
#include "server/transactions/processor.h"

namespace kestova::server::flows {

struct BoundedCall {
  bool ownDeadline = false;  // the request's own deadline passed
  bool stopped = false;      // the processor's context ended
};

// Runs `fn(ctx)` with ctx = the processor's context bounded by `timeout`.
template <class Fn>
auto CallWithDeadline(TransactionProcessor& p, lib::Duration timeout, BoundedCall& how, Fn&& fn) {
  lib::ContextPtr parent = p.context();
  if (parent == nullptr) parent = lib::Background();
  auto [ctx, cancel] = lib::WithTimeout(parent, timeout);
  auto result = std::forward<Fn>(fn)(ctx);
  how.stopped = parent->Done();
  how.ownDeadline = ctx->Done() && !how.stopped && lib::Is(ctx->Err(), lib::ErrDeadlineExceeded());
  cancel();
  return result;
}

}  // namespace kestova::server::flows
