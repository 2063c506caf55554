/*
 * Spreads server notifications to connected administrator pages from one background thread.
 * Callers queue notifications and page hand-overs under mu_; run() takes them one at a time, and
 * Broadcast puts a single shared JSON text into the queue of every page in clients_. A rate
 * limiter per type stands before that fan-out, and a periodic check drops silent pages. Start
 * comes before Register, which waits for the loop to take the page. Stop ends the loop, which then
 * disconnects whatever is left.
 */
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "server/core/admin/wshub/hub_core.h"
#include "server/core/admin/wshub/wshub.h"

namespace kestova::server {

namespace {

constexpr auto kStopWait = std::chrono::seconds(5);

// Asks the getter anew on every call, so a changed setting counts from the next use; an empty
// std::function gives the fallback.
lib::Duration Setting(const std::function<lib::Duration()>& get, lib::Duration fallback) {
  return get ? get() : fallback;
}

}  // namespace

// The writer collects its errors, so one status check after EndObject covers the whole text; on
// failure the partial text is discarded.
lib::Result<std::string> WSNotification::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  if (!Data.is_null()) {
    w.Key("data");
    w.Write(Data);
  }
  w.EndObject();
  if (!w.status().ok()) return w.status().error();
  return out;
}

WSRateLimiter::WSRateLimiter(double rate, double burst, const lib::Clock& clock)
    : rate_(rate), burst_(burst), clock_(clock) {}

// Refills lazily from the time since the last call, then takes one token. At rate 5 and burst 10,
// an empty bucket holds 1.5 tokens after 0.3 s: the call passes and leaves 0.5. A refused call
// keeps its fraction, so frequent attempts lose no credit.
bool WSRateLimiter::checkAndIncrement(const std::string& type) {
  std::lock_guard lock(mu_);
  const lib::Time now = clock_.Now();
  auto it = tokens_.find(type);
  if (it == tokens_.end()) {
    // A type seen for the first time starts with a full bucket, and the refill below adds nothing
    // because its elapsed time is zero.
    it = tokens_.emplace(type, burst_).first;
    lastRefill_[type] = now;
  }
  lib::Time& last = lastRefill_[type];
  const double elapsed = std::chrono::duration<double>(now.Sub(last)).count();
  it->second = std::min(burst_, it->second + elapsed * rate_);
  last = now;
  if (it->second < 1) return false;
  it->second -= 1;
  return true;
}

namespace wshub_internal {

// WSClient ---------------------------------------------------------------------

WSClient::WSClient(const lib::Clock& clock) : clock_(clock), last_activity_(clock.Now()) {}

// Also returns false after CloseSend. Wake runs once mu_ is released, so an override may call back
// into this client without deadlock.
bool WSClient::Offer(Text text) {
  {
    std::lock_guard lock(mu_);
    if (send_closed_ || send_.size() >= WSHub::kClientQueueCapacity) return false;
    send_.push_back(std::move(text));
  }
  Wake();
  return true;
}

// Setting the flag and clearing the queue under one lock means no later Offer can leave a text
// behind; unsent texts are lost.
void WSClient::CloseSend() {
  {
    std::lock_guard lock(mu_);
    send_closed_ = true;
    send_.clear();
  }
  Wake();
}

void WSClient::Cancel() {
  cancelled_.store(true);
  Wake();
}

Text WSClient::Pop() {
  std::lock_guard lock(mu_);
  if (send_.empty()) return nullptr;
  Text t = std::move(send_.front());
  send_.pop_front();
  return t;
}

bool WSClient::SendClosed() const {
  std::lock_guard lock(mu_);
  return send_closed_;
}

lib::Time WSClient::LastActivity() const {
  std::lock_guard lock(mu_);
  return last_activity_;
}

void WSClient::Touch() {
  const lib::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  last_activity_ = now;
}

// HubCore ----------------------------------------------------------------------

HubCore::HubCore(WSHubOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &lib::SystemClock()),
      log_(opts_.logger),
      limiter_(WSHub::kRate, WSHub::kBurst, *clock_) {}

// A zero or negative period also becomes 30 s, since run() would otherwise find its tick due all
// the time.
lib::Duration HubCore::PingInterval() const {
  lib::Duration d = Setting(opts_.pingInterval, std::chrono::seconds(30));
  return d > lib::Duration::zero() ? d : std::chrono::seconds(30);
}
lib::Duration HubCore::WriteDeadline() const { return Setting(opts_.writeDeadline, std::chrono::seconds(10)); }
lib::Duration HubCore::InactivityThreshold() const {
  return Setting(opts_.inactivityThreshold, std::chrono::minutes(2));
}

// A stopped hub cannot be started again. The thread holds a shared reference, so the core lives
// until run() returns even if its owner has gone.
void HubCore::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stop_) return;
  started_ = true;
  loop_ = std::thread([self = shared_from_this()] { self->run(); });
}

void HubCore::Post(WSNotification n) {
  {
    std::lock_guard lock(mu_);
    if (broadcast_.size() < WSHub::kBroadcastCapacity) {
      broadcast_.push_back(std::move(n));
      cv_.notify_all();
      return;
    }
  }
  if (log_ != nullptr) log_->Warn("WebSocket broadcast channel full, notification dropped");
}

// True means the loop took the page, which may be shortly before Add puts it into clients_. Later
// queue items still find it there, because the loop finishes Add first.
bool HubCore::Register(const WSClientPtr& c) {
  std::unique_lock lock(mu_);
  if (stop_) return false;
  auto h = std::make_shared<Handover>();
  h->client = c;
  register_.push_back(h);
  cv_.notify_all();
  cv_.wait(lock, [&] { return h->taken || stop_; });
  return h->taken;
}

// The loop's own thread must pass wait=false, as Broadcast does: it would otherwise wait for
// itself.
void HubCore::Unregister(const WSClientPtr& c, bool wait) {
  std::unique_lock lock(mu_);
  if (stop_) return;
  auto h = std::make_shared<Handover>();
  h->client = c;
  unregister_.push_back(h);
  cv_.notify_all();
  if (wait) cv_.wait(lock, [&] { return h->taken || stop_; });
}

std::size_t HubCore::Queued() const {
  std::lock_guard lock(mu_);
  return broadcast_.size();
}

std::size_t HubCore::ClientCount() const {
  std::shared_lock lock(clients_mu_);
  return clients_.size();
}

bool HubCore::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}

// Handles one item per round and releases mu_ while working on it. Registrations go before
// removals, so a page queued for both is added and then removed; the reverse would leave it in the
// set. The stale check runs only when all three queues are empty.
void HubCore::run() {
  const lib::Duration interval = PingInterval();
  auto next_tick = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_until(lock, next_tick, [&] {
      return stop_ || !register_.empty() || !unregister_.empty() || !broadcast_.empty();
    });
    if (stop_) break;
    if (!register_.empty()) {
      std::shared_ptr<Handover> h = std::move(register_.front());
      register_.pop_front();
      WSClientPtr c = std::move(h->client);
      h->taken = true;
      cv_.notify_all();
      lock.unlock();
      Add(std::move(c));
    } else if (!unregister_.empty()) {
      std::shared_ptr<Handover> h = std::move(unregister_.front());
      unregister_.pop_front();
      WSClientPtr c = std::move(h->client);
      h->taken = true;
      cv_.notify_all();
      lock.unlock();
      // The hand-over's reference goes last, on the page's own task.
      Remove(std::move(c));
    } else if (!broadcast_.empty()) {
      WSNotification n = std::move(broadcast_.front());
      broadcast_.pop_front();
      lock.unlock();
      Broadcast(n);
    } else if (std::chrono::steady_clock::now() >= next_tick) {
      // Counts from the planned time, not from now, so a late round does not shift the schedule.
      next_tick += interval;
      lock.unlock();
      DropStale();
    } else {
      // The lock is still held here, so this must skip the lock.lock() below.
      continue;
    }
    lock.lock();
  }
  lock.unlock();
  DisconnectAll();
}

void HubCore::Add(WSClientPtr c) {
  std::size_t total;
  {
    std::unique_lock lock(clients_mu_);
    clients_.insert(std::move(c));
    total = clients_.size();
  }
  if (log_ != nullptr) log_->Infof("WebSocket client connected (total: %d)", total);
}

// A page that is already gone, such as one dropped as stale whose reader then unregisters, changes
// nothing and logs nothing; only its reference is released.
void HubCore::Remove(WSClientPtr c) {
  std::size_t total = 0;
  bool removed = false;
  {
    std::unique_lock lock(clients_mu_);
    if (auto it = clients_.find(c); it != clients_.end()) {
      clients_.erase(it);
      total = clients_.size();
      removed = true;
      c->CloseSend();
      c->Cancel();
    }
  }
  c->Release(std::move(c));
  if (removed && log_ != nullptr) log_->Infof("WebSocket client disconnected (total: %d)", total);
}

// The token is taken before the JSON is built, so a notification that fails to serialise still
// counts against its type.
void HubCore::Broadcast(const WSNotification& n) {
  if (!limiter_.checkAndIncrement(n.Type)) {
    if (log_ != nullptr) log_->Warnf("WebSocket rate limit exceeded for notification type: %s", n.Type);
    return;
  }
  auto text = n.ToJSON();
  if (!text.ok()) {
    if (log_ != nullptr) log_->Warnf("WebSocket notification dropped: %v", text.error());
    return;
  }
  Text shared = std::make_shared<const std::string>(std::move(*text));
  std::vector<WSClientPtr> slow;  // still in the set, so never the last references
  {
    std::shared_lock lock(clients_mu_);
    for (const WSClientPtr& c : clients_) {
      if (!c->Offer(shared)) slow.push_back(c);
    }
  }
  // A page that cannot keep up is disconnected; the others are not held up.
  for (const WSClientPtr& c : slow) Unregister(c, /*wait=*/false);
}

// The comparison is strict: with a threshold of 120 s, a page silent for exactly 120 s stays.
void HubCore::DropStale() {
  const lib::Duration threshold = InactivityThreshold();
  const lib::Time now = clock_->Now();
  std::unique_lock lock(clients_mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now.Sub((*it)->LastActivity()) > threshold) {
      if (log_ != nullptr) log_->Warn("Disconnecting stale WebSocket client");
      WSClientPtr held = *it;
      it = clients_.erase(it);
      held->CloseSend();
      held->Cancel();
      held->Release(std::move(held));
    } else {
      ++it;
    }
  }
}

// Runs on the loop's thread, or on Stop's caller when no loop was started. stop_ is already set,
// so no new hand-over can arrive after the swap. Waiting Register calls see taken still false and
// report failure.
void HubCore::DisconnectAll() {
  std::deque<std::shared_ptr<Handover>> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(unregister_);
    for (auto& h : register_) pending.push_back(std::move(h));
    register_.clear();
  }
  for (auto& h : pending) {
    if (h->client) h->client->Release(std::move(h->client));
  }
  {
    std::unique_lock lock(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      WSClientPtr held = *it;
      it = clients_.erase(it);
      held->CloseSend();
      held->Cancel();
      // Unlike Remove, this does not leave the closing to the page's writer: the socket is closed
      // at once.
      held->CloseNow();
      held->Release(std::move(held));
    }
  }
  if (log_ != nullptr) log_->Info("WebSocket hub stopped, all clients disconnected");
  {
    std::lock_guard lock(mu_);
    // Set last, so a Stop that sees it finds the set empty and the final line logged.
    done_ = true;
  }
  cv_.notify_all();
}

// Only the first call does the work. It moves the thread out under mu_, so that call alone joins
// or detaches it.
void HubCore::Stop() {
  std::thread loop;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    started = started_;
    loop = std::move(loop_);
  }
  cv_.notify_all();
  if (!started) {
    DisconnectAll();
    return;
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kStopWait, [&] { return done_; })) {
    lock.unlock();
    if (log_ != nullptr) log_->Warn("WebSocket hub stop timeout - forcing shutdown");
    loop.detach();  // it holds the core and ends on its own
    return;
  }
  lock.unlock();
  loop.join();
}

}  // namespace wshub_internal

// WSHub ------------------------------------------------------------------------

WSHub::WSHub(WSHubOptions opts) : core_(std::make_shared<wshub_internal::HubCore>(std::move(opts))) {}

WSHub::~WSHub() { core_->Stop(); }

void WSHub::Start() { core_->Start(); }
void WSHub::Stop() { core_->Stop(); }
void WSHub::Post(WSNotification n) { core_->Post(std::move(n)); }
std::size_t WSHub::Queued() const { return core_->Queued(); }
std::size_t WSHub::ClientCount() const { return core_->ClientCount(); }

std::shared_ptr<WSHub> initWebSocketHub(WSHubOptions opts) {
  auto hub = std::make_shared<WSHub>(std::move(opts));
  hub->Start();
  return hub;
}

}  // namespace kestova::server
