#include "lib/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace kestova::lib {

WorkerPool::WorkerPool(std::size_t threads, std::string name) {
  threads = std::max<std::size_t>(threads, 1);
  name.resize(std::min<std::size_t>(name.size(), 15));
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Loop(); });
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  // Under the lock: once the task has run, its caller may destroy the pool,
  // and a notification after the unlock would touch a destroyed condition.
  cv_.notify_one();
  return true;
}

bool WorkerPool::TryPost(std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // Each queued function has an idle thread of its own while this holds.
  if (stopping_ || queue_.size() + busy_ >= threads_.size()) return false;
  queue_.push_back(std::move(fn));
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) return;  // a worker stopping its own pool: the others join it later
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

std::size_t WorkerPool::DefaultThreads(std::int64_t configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(16, 4 * cores);
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and nothing left
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it captured goes before the count drops
    lock.lock();
    --busy_;
  }
}

}  // namespace kestova::lib
