// A fixed set of threads for work that may block (password hashing, database
// writes, file I/O, outbound calls), so that threads which must never block
// (the network's I/O threads, gRPC's completion threads) hand it over and
// carry on. Work runs in the order it was posted; the number of threads is
// fixed at construction, so the thread count of the process does not grow
// with its load.
//
//   lib::WorkerPool workers(lib::WorkerPool::DefaultThreads(0), "kestova-work");
//   workers.Post([req] { HashPassword(req); ... });   // never blocks the caller
//   if (!workers.TryPost(wait)) std::thread(std::move(wait)).detach();
//   ...
//   workers.Stop();   // runs what is queued, then joins (the destructor does too)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestova::lib {

class WorkerPool {
 public:
  // `threads` of at least 1; `name` names the threads (at most 15
  // characters are kept) in ps and in debuggers.
  explicit WorkerPool(std::size_t threads, std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`; false (and `fn` dropped unrun) once Stop has begun. A
  // function that throws is caught and the exception dropped: the thread
  // goes on with the next one.
  bool Post(std::function<void()> fn);
  // Queues `fn` only when a thread is free to start it at once, and takes
  // it then; false, with `fn` left to the caller, when every thread is
  // taken or Stop has begun. For work that may wait long (a thread of its
  // own is the caller's fall-back), so that it never queues behind other
  // waiting work.
  bool TryPost(std::function<void()>& fn);

  // Refuses new work, runs what is queued and joins the threads. Called
  // from one of the pool's own threads it only refuses new work.
  void Stop();

  std::size_t threads() const { return threads_.size(); }
  // Work posted and not yet started.
  std::size_t queued() const;
  // Work running now.
  std::size_t busy() const;

  // The default size of the blocking-work pool: `configured` when above 0,
  // else four threads per core, at least 16.
  static std::size_t DefaultThreads(std::int64_t configured);

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t busy_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace kestova::lib
