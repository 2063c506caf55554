// Background tasks that someone must wait for.
//
//   lib::TaskGroup tasks;
//   tasks.Go([ctx] { while (!ctx->WaitFor(std::chrono::seconds(30))) Cleanup(); });
//   cancel();
//   tasks.Wait();          // joins every task started so far
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestova::lib {

// A wait group of threads: every task runs on a thread of its own.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for the tasks still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> task);
  // Joins every task started before the call; must not be called from one
  // of the group's own tasks.
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace kestova::lib
