/*
 * Implements contexts that end once, by cancel, deadline or parent. Each exit path leads to End,
 * which records the reason, wakes waiters and runs the registered callbacks. A child registers
 * such a callback on its parent, so an ending travels down the tree but not up. Deadlines sit in
 * one process-wide queue served by a detached thread, which holds contexts only weakly.
 */
#include "lib/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace kestova::lib {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

namespace {

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Context::SteadyTime when, std::weak_ptr<const Context> ctx, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{when, std::move(ctx), std::move(fire)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::SteadyTime when;
    std::weak_ptr<const Context> ctx;
    std::function<void()> fire;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Both waits return to the top of the loop, so a spurious wake or a newly added earlier
      // deadline only makes the thread look at the queue again.
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      // Firing runs the context's callbacks on this thread. One that creates a timed context calls
      // Add, which would deadlock if mu_ were still held.
      lock.unlock();
      if (!e.ctx.expired()) e.fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater puts the earliest deadline on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;  // guarded by mu_
};

}  // namespace

Context::~Context() {
  // Hook id 0 means nothing is registered, either for want of a parent or because the parent had
  // already ended.
  if (parent_ && parent_hook_ != 0) parent_->RemoveOnDone(parent_hook_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Status Context::Err() const {
  std::lock_guard lock(mu_);
  if (!done_) return {};
  return *why_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lock(mu_);
  if (done_) {
    // The lock is released first so that fn may call methods of this context.
    lock.unlock();
    fn();
    return 0;
  }
  std::uint64_t id = next_id_++;
  on_done_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  on_done_.erase(id);
}

// The first call decides the reason and later ones return early. Only the address of why is kept,
// so it must outlive the context; the callers here pass function-local statics.
void Context::End(const Error& why) const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    why_ = &why;
    // Taking the callbacks in the same locked step that sets done_ means each runs once: a later
    // OnDone sees done_ and runs its own.
    callbacks.swap(on_done_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

ContextPtr Background() {
  static const ContextPtr background(new Context());
  return background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  std::shared_ptr<Context> ctx(new Context());
  std::weak_ptr<const Context> weak = ctx;
  if (parent) {
    ctx->parent_ = parent;
    ctx->deadline_ = parent->deadline_;
    // The hook holds the child weakly, so a parent does not keep its children alive. parent_ is
    // set beforehand because OnDone runs the hook at once if the parent has ended.
    ctx->parent_hook_ = parent->OnDone([weak] {
      if (auto c = weak.lock()) {
        Status why = c->parent_->Err();
        c->End(Is(why, ErrDeadlineExceeded()) ? ErrDeadlineExceeded() : ErrCanceled());
      }
    });
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled());
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Context::SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // With a parent due at 10:00, a deadline of 10:05 leaves 10:00 in place. The 10:05 timer is
  // still queued, but its End does nothing on an ended context.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) ctx->deadline_ = deadline;
  std::weak_ptr<const Context> weak = ctx;
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx->End(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, weak, [weak] {
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded());
    });
  }
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace kestova::lib
