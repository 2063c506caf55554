// A fixed number of places for work that is heavy enough to be rationed
// (a password hash of 64 MiB): callers take a place in the order they came,
// waiting at most a given time, and give it back when done.
//
//   static lib::Slots slots(2);
//   std::optional<lib::Slots::Held> held = slots.Take(std::chrono::seconds(30));
//   if (!held) return Busy();       // every place stayed taken for 30 s
//   DeriveKey(...);                 // at most two at a time
//   // the place is given back when `held` goes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kestova::lib {

class Slots {
 public:
  // A place taken; gives it back when destroyed.
  class Held {
   public:
    explicit Held(Slots* slots) : slots_(slots) {}
    Held(Held&& o) noexcept : slots_(o.slots_) { o.slots_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() {
      if (slots_ != nullptr) slots_->Give();
    }

   private:
    Slots* slots_;
  };

  // `places` of at least 1.
  explicit Slots(std::size_t places);
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A place once one is free and every earlier caller has had theirs;
  // nothing when none came within `wait`.
  std::optional<Held> Take(std::chrono::nanoseconds wait);

  std::size_t places() const { return places_; }
  // Places taken now.
  std::size_t taken() const;
  // Callers waiting for a place now.
  std::size_t waiting() const;

 private:
  void Give();

  const std::size_t places_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t taken_ = 0;             // guarded by mu_
  std::deque<std::uint64_t> queue_;  // guarded by mu_: the tickets of the waiting callers, oldest first
  std::uint64_t next_ticket_ = 0;    // guarded by mu_
};

}  // namespace kestova::lib
