/*
 * Runs a fixed set of threads, one io_context to a thread, and deals new connections out to them
 * in rotation. The constructor builds the contexts before it starts the first thread, and work
 * guards keep idle ones running. The destructor stops the contexts without waiting for queued
 * work, then joins the threads, which still use them through raw pointers.
 */
#include "server/core/transport/listener/io_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace kestova::server::listener_internal {

std::size_t IOPool::ThreadsFor(std::int64_t configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

IOPool::IOPool(std::size_t threads) {
  if (threads == 0) threads = ThreadsFor(0);
  contexts_.reserve(threads);
  work_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([ioc = contexts_[i].get(), i] {
      char name[16];
      // Linux takes thread names of at most 15 characters; the prefix uses 11, so indexes up to
      // 9999 fit.
      std::snprintf(name, sizeof name, "kestova-io-%zu", i);
      pthread_setname_np(pthread_self(), name);
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception&) {
          // A handler that throws must not end the thread of every
          // connection placed on it.
        }
      }
    });
  }
}

IOPool::~IOPool() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IOPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace kestova::server::listener_internal
