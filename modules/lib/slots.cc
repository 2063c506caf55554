/*
 * Hands out a limited number of places in order of arrival, by queueing a ticket for each caller
 * and letting only the front one proceed.
 */
#include "lib/slots.h"

#include <algorithm>

namespace kestova::lib {

Slots::Slots(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

std::optional<Slots::Held> Slots::Take(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto mine = [&] { return taken_ < places_ && queue_.front() == ticket; };
  if (!cv_.wait_for(lock, wait, mine)) {
    // A ticket left behind would reach the front and block everyone after it.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The caller behind may be first now.
    cv_.notify_all();
    return std::nullopt;
  }
  queue_.pop_front();
  ++taken_;
  // The next caller may find a second free place.
  cv_.notify_all();
  return Held(this);
}

void Slots::Give() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  // Wakes all waiters, since a single wake-up could reach one that is not first.
  cv_.notify_all();
}

std::size_t Slots::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::size_t Slots::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace kestova::lib
