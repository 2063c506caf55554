// The serve loop's I/O threads: one io_context per thread, so that a
// connection placed on one of them runs on that thread for its whole life
// and needs no strand (internal to the listener; brings Asio).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kestova::server::listener_internal {

using SteadyTime = std::chrono::steady_clock::time_point;

class IOPool {
 public:
  // `threads` of 0 means one per core.
  explicit IOPool(std::size_t threads);
  // Stops the contexts and joins their threads.
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  // The next context in turn, for a new connection.
  boost::asio::io_context& Next();
  std::size_t size() const { return contexts_.size(); }
  // The number of threads for a setting of `configured` (0: one per core).
  static std::size_t ThreadsFor(std::int64_t configured);

 private:
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Work> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// Waits for a descriptor to become readable. The wait is queued before the
// caller looks at the descriptor itself, so that what arrives after that
// look is never missed (the reactor reports each change once).
template <class Waitable>
class Readiness {
 public:
  Readiness(Waitable& w, SteadyTime until) : ev_(std::make_shared<Event>(w.get_executor())) {
    ev_->timer.expires_at(until);
    w.async_wait(Waitable::wait_read, [ev = ev_](boost::system::error_code ec) {
      ev->fired = true;
      ev->cancelled = ec == boost::asio::error::operation_aborted;
      ev->timer.cancel();
    });
  }
  enum class Woken { kReadable, kDeadline, kCancelled };
  // Whether the descriptor became readable, `until` came first, or its wait
  // was cancelled (the connection is being closed).
  boost::asio::awaitable<Woken> Wait() {
    if (!ev_->fired) co_await ev_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ev_->fired) co_return Woken::kDeadline;
    co_return ev_->cancelled ? Woken::kCancelled : Woken::kReadable;
  }

 private:
  struct Event {
    explicit Event(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool fired = false;
    bool cancelled = false;
  };
  std::shared_ptr<Event> ev_;
};

}  // namespace kestova::server::listener_internal
