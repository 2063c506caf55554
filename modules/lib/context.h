// Cancellation for background work: a Context ends when it is cancelled,
// when its deadline passes or when its parent ends.
//
//   auto [ctx, cancel] = lib::WithCancel(lib::Background());
//   std::thread worker([ctx = ctx] {
//     while (!ctx->WaitFor(std::chrono::seconds(30))) Cleanup();   // every 30 s until cancelled
//   });
//   cancel();   // wakes the worker at once
//
//   auto [run, stop] = lib::WithTimeout(ctx, std::chrono::minutes(10));
//   if (run->Done()) ... run->Err().message() == "context deadline exceeded"
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/error.h"

namespace kestova::lib {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

// The errors of an ended context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  ~Context();

  bool Done() const;
  // When the context ends by itself at the latest: its own deadline or a
  // parent's, whichever comes first; none for contexts without one.
  std::optional<SteadyTime> Deadline() const { return deadline_; }
  // ok while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Status Err() const;
  // Waits until the context ends or `d` has passed; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  void Wait() const;
  // Runs `fn` once when the context ends (at once when it already has).
  // Returns an id for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  Context() = default;
  void End(const Error& why) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool done_ = false;                      // guarded by mu_
  mutable const Error* why_ = nullptr;             // guarded by mu_
  mutable std::uint64_t next_id_ = 1;              // guarded by mu_
  mutable std::map<std::uint64_t, std::function<void()>> on_done_;  // guarded by mu_
  ContextPtr parent_;
  std::uint64_t parent_hook_ = 0;
  // Set while the context is made, before anyone else holds it.
  mutable std::optional<SteadyTime> deadline_;
};

// A context that never ends.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Context::SteadyTime deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d);

}  // namespace kestova::lib
