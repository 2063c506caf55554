// One value with a lifetime, guarded by a read-write lock. A value counts as
// present while less than the lifetime has passed since it was stored; an
// expired value is not removed, only no longer returned, and the next store
// replaces it. Readers get a copy of the whole value.
//
//   desktop::TTLCache<exportCacheData> cache(std::chrono::minutes(5), &clock);
//   cache.Set(data);
//   if (auto [v, ok] = cache.Get(); ok) ...
//   auto r = cache.GetOrSet([&]() -> lib::Result<exportCacheData> { return fetch(); });
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::desktop {

template <class T>
class TTLCache {
 public:
  TTLCache(lib::Duration ttl, const lib::Clock* clock) : ttl_(ttl), clock_(clock) {}

  // The value and true when present; else the zero value and false.
  std::pair<T, bool> Get() const {
    std::shared_lock g(mu_);
    if (!presentLocked()) return {T{}, false};
    return {data_, true};
  }

  void Set(T value) {
    std::unique_lock g(mu_);
    setLocked(std::move(value));
  }

  void Clear() {
    std::unique_lock g(mu_);
    valid_ = false;
    data_ = T{};
  }

  bool IsValid() const {
    std::shared_lock g(mu_);
    return presentLocked();
  }

  // The present value, or the producer's, stored. The producer runs under
  // the write lock; when it fails, its error is returned and the cache stays
  // as it was.
  lib::Result<T> GetOrSet(const std::function<lib::Result<T>()>& producer) {
    if (auto [v, ok] = Get(); ok) return v;
    std::unique_lock g(mu_);
    if (presentLocked()) return data_;  // stored meanwhile
    lib::Result<T> made = producer();
    if (!made.ok()) return made.error();
    setLocked(*made);
    return made;
  }

  lib::Duration ttl() const { return ttl_; }

 private:
  bool presentLocked() const { return valid_ && clock_->Now().Sub(cachedAt_) < ttl_; }
  void setLocked(T value) {
    data_ = std::move(value);
    cachedAt_ = clock_->Now();
    valid_ = true;
  }

  const lib::Duration ttl_;
  const lib::Clock* clock_;
  mutable std::shared_mutex mu_;
  T data_{};           // guarded by mu_
  lib::Time cachedAt_;  // guarded by mu_
  bool valid_ = false;  // guarded by mu_
};

}  // namespace kestova::desktop
