// The bookkeeping of a workstation link's stream managers: the stream that
// is current and the stop of the manager that runs it, and every manager's
// stop and stream, so that the link's end reaches managers that are still
// waiting in a stream the server never ends.
//
//   grpcclient::StreamManagers<EventsCall> events_;
//   if (!events_.Start([this](lib::ContextPtr stop) { manage(stop); })) log("already running");
//   ...                                   // in the manager, once a stream is open:
//   events_.Adopt(stream);  ...  events_.Release(stream);
//   if (auto stream = events_.Stop()) stream->CloseSend();
//   events_.EndAll();                     // the link's destructor
//
// `Call` needs only Cancel (BidiStream has it).
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/task_group.h"

namespace kestova::grpcclient {

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN" or "UNKNOWN".
const char* ConnectivityStateName(grpc_connectivity_state state);

template <class Call>
class StreamManagers {
 public:
  StreamManagers() = default;
  StreamManagers(const StreamManagers&) = delete;
  StreamManagers& operator=(const StreamManagers&) = delete;

  // Runs `manager` on a task of its own with a fresh stop, unless a stream
  // is current (false: nothing started).
  bool Start(std::function<void(lib::ContextPtr)> manager) {
    std::lock_guard g(mu_);
    if (current_) return false;
    auto [stop, fire] = lib::WithCancel(lib::Background());
    stop_ = stop;
    fireStop_ = fire;
    allStops_.push_back(fire);
    ++running_;
    tasks_.Go([this, stop = stop, manager = std::move(manager)] {
      manager(stop);
      --running_;
    });
    return true;
  }

  // Fires the stop of the last manager started and takes the current
  // stream (none when there is none) for the caller to end.
  std::shared_ptr<Call> Stop() {
    std::lock_guard g(mu_);
    if (stop_) {
      fireStop_();
      stop_.reset();
      fireStop_ = nullptr;
    }
    std::shared_ptr<Call> stream = std::move(current_);
    current_.reset();
    return stream;
  }

  // The stream a manager has opened becomes current; it is kept (weakly)
  // for EndAll.
  void Adopt(const std::shared_ptr<Call>& stream) {
    std::lock_guard g(mu_);
    current_ = stream;
    std::erase_if(allStreams_, [](const std::weak_ptr<Call>& w) { return w.expired(); });
    allStreams_.push_back(stream);
  }

  // A manager's stream has ended: it is no longer current if it was.
  void Release(const std::shared_ptr<Call>& stream) {
    std::lock_guard g(mu_);
    if (current_ == stream) current_.reset();
  }

  std::shared_ptr<Call> Current() const {
    std::lock_guard g(mu_);
    return current_;
  }
  bool Open() const { return Current() != nullptr; }
  // Managers whose task has not ended.
  int Running() const { return running_.load(); }

  // Fires every manager's stop, cancels every stream still alive, and
  // waits for the managers' tasks.
  void EndAll() {
    {
      std::lock_guard g(mu_);
      for (auto& stop : allStops_) stop();
      for (auto& weak : allStreams_) {
        if (auto stream = weak.lock()) stream->Cancel();
      }
    }
    tasks_.Wait();
  }

 private:
  mutable std::mutex mu_;  // the stream mutex
  std::shared_ptr<Call> current_;                 // guarded by mu_
  lib::ContextPtr stop_;                          // guarded by mu_: the last manager's
  lib::CancelFunc fireStop_;                      // guarded by mu_
  std::vector<lib::CancelFunc> allStops_;         // guarded by mu_: every manager's
  std::vector<std::weak_ptr<Call>> allStreams_;   // guarded by mu_: likewise
  std::atomic<int> running_{0};
  lib::TaskGroup tasks_;
};

}  // namespace kestova::grpcclient
