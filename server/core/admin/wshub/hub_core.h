// Inside the WebSocket hub: the loop's state and the hub's side of a page's
// connection. No Beast here; the connection side is in ws_handler.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "server/core/admin/wshub/wshub.h"

namespace kestova::server::wshub_internal {

using Text = std::shared_ptr<const std::string>;

// One page as the hub sees it: its send queue, its last sign of life and
// the calls that end it. Thread-safe.
class WSClient : public std::enable_shared_from_this<WSClient> {
 public:
  explicit WSClient(const lib::Clock& clock);
  virtual ~WSClient() = default;

  // Queues a notification without waiting; false when the queue is full.
  bool Offer(Text text);
  // No further notifications: the writer closes the connection (1000).
  void CloseSend();
  // Ends both of the page's tasks.
  void Cancel();
  // Closes the connection at once, without a closing handshake.
  virtual void CloseNow() = 0;
  // Lets the last reference go on the connection's own task.
  virtual void Release(std::shared_ptr<WSClient> self) = 0;

  lib::Time LastActivity() const;
  void Touch();

 protected:
  // Wakes the writer (from any thread).
  virtual void Wake() = 0;
  // For the writer: the next notification, or null.
  Text Pop();
  bool SendClosed() const;
  bool Cancelled() const { return cancelled_.load(); }

 private:
  const lib::Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::deque<Text> send_;
  bool send_closed_ = false;
  lib::Time last_activity_;
  std::atomic<bool> cancelled_{false};
};

using WSClientPtr = std::shared_ptr<WSClient>;

class HubCore : public std::enable_shared_from_this<HubCore> {
 public:
  explicit HubCore(WSHubOptions opts);

  void Start();
  void Stop();
  void Post(WSNotification n);
  // Hands a page to the loop and waits until it took it; false once the hub
  // has stopped.
  bool Register(const WSClientPtr& c);
  // Hands a page over for removal; with `wait`, until the loop took it or
  // the hub stopped.
  void Unregister(const WSClientPtr& c, bool wait = true);

  std::size_t Queued() const;
  std::size_t ClientCount() const;
  bool Stopped() const;

  const lib::Clock& clock() const { return *clock_; }
  logging::Logger* logger() const { return log_; }
  lib::Duration PingInterval() const;
  lib::Duration WriteDeadline() const;
  lib::Duration InactivityThreshold() const;

 private:
  struct Handover {
    WSClientPtr client;
    bool taken = false;  // guarded by mu_
  };

  void run();
  void Broadcast(const WSNotification& n);
  void Add(WSClientPtr c);
  void Remove(WSClientPtr c);
  void DropStale();
  void DisconnectAll();

  const WSHubOptions opts_;
  const lib::Clock* clock_;
  logging::Logger* log_;
  WSRateLimiter limiter_;

  mutable std::mutex mu_;  // guards the hand-over state below
  std::condition_variable cv_;
  std::deque<WSNotification> broadcast_;
  std::deque<std::shared_ptr<Handover>> register_;
  std::deque<std::shared_ptr<Handover>> unregister_;
  bool started_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::thread loop_;

  mutable std::shared_mutex clients_mu_;  // guards clients_
  std::set<WSClientPtr> clients_;
};

}  // namespace kestova::server::wshub_internal
