/*
 * Runs the server's port in cycles: each reads the configuration, opens a socket per address,
 * accepts until stopped, closes the sockets and starts again, so a reload is an early end of the
 * cycle. Accept loops are coroutines on the I/O pool, and Admit turns an accepted socket into a
 * tracked connection or closes it. Shutdown of a cycle's HTTPServer wakes its accept loops and
 * waits for its connections, while Run may already serve the next cycle. What outlives a cycle
 * sits in Shared, whose task list the destructor uses to close the rest.
 */
#include "server/core/transport/listener/serve_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/internal.h"
#include "server/core/transport/listener/io_pool.h"
#include "server/core/transport/listener/tls.h"

namespace kestova::server {
namespace listener_internal {
namespace {

// Stops the accept loops of one cycle: each registers how it is woken, and
// one registered after the stop is woken at once.
class CycleStop {
 public:
  // Covers a Shutdown that arrives before Serve has registered its listener: the late Add wakes
  // that loop at once. As in Stop, the callback runs without mu_ held.
  void Add(std::function<void()> wake) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      wake();
      return;
    }
    wakes_.push_back(std::move(wake));
  }
  void Stop() {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Swapping empties the list under the lock, so a second Stop finds nothing and no callback
      // runs twice.
      wakes.swap(wakes_);
    }
    for (auto& w : wakes) w();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;                       // guarded by mu_
  std::vector<std::function<void()>> wakes_;  // guarded by mu_
};

}  // namespace

Shared::Shared(NetworkStats* s, GRPCPeerAddresses* p, logging::Logger* l, lib::Duration interval)
    : stats(s), peers(p), logger(l), tracker(s, interval) {}

bool Shared::Closing() {
  std::lock_guard lock(tasks_mu);
  return closing;
}

void Shared::WarnRefused(const ConnectionTracker::Added& refused, const std::string& address) {
  const bool global = refused.refused == ConnectionTracker::Refused::kGlobal;
  {
    std::lock_guard lock(warn_mu_);
    auto& last = last_warn_[global ? 0 : 1];
    const SteadyTime now = std::chrono::steady_clock::now();
    // One warning a minute for each of the two kinds, so a flood of refusals does not flood the
    // log: of refusals at 0, 30 and 61 seconds, the first and third are logged.
    if (last && now - *last < std::chrono::minutes(1)) return;
    last = now;
  }
  if (logger == nullptr) return;
  if (global) {
    logger->Warnf("Connection limit reached (%d open): refusing connections from %s", refused.open, address);
  } else {
    logger->Warnf("Per-address connection limit reached (%d open from %s): refusing", refused.open, address);
  }
}

void Shared::NoteLoad(std::int64_t open, const ListenerConfig& cfg) {
  if (cfg.maxConnections <= 0 || cfg.overloadPercent <= 0) return;
  // Multiplied out to stay in integers. With maxConnections 1000 and overloadPercent 80, 800 open
  // compares 80000 with 80000 and is not over; 801 gives 80100 and is.
  const bool over = open * 100 > cfg.maxConnections * cfg.overloadPercent;
  if (!over) {
    overloaded_.store(false, std::memory_order_relaxed);
    return;
  }
  // The exchange lets just the call that turns the flag on walk the tasks; later time-outs come
  // shortened from IdleTimeout. Once the flag has been cleared, the next crossing walks them
  // again.
  if (!overloaded_.exchange(true, std::memory_order_relaxed)) {
    // The connections that wait already had the long time-out.
    std::vector<std::shared_ptr<ConnTaskHandle>> live;
    {
      std::lock_guard lock(tasks_mu);
      live.reserve(tasks.size());
      for (auto& [id, weak] : tasks)
        if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    for (auto& t : live) t->ShortenIdle(cfg.overloadIdleTimeout);
  }
  {
    std::lock_guard lock(warn_mu_);
    auto& last = last_warn_[2];
    const SteadyTime now = std::chrono::steady_clock::now();
    // Calls that find the flag already set also get here, so the warning can repeat each minute.
    // Slot 2 is separate from the two that WarnRefused uses.
    if (last && now - *last < std::chrono::minutes(1)) return;
    last = now;
  }
  if (logger != nullptr) {
    logger->Warnf(
        "Connections near the limit (%d of %d open): idle keep-alive connections close after %v, the oldest "
        "idle ones first when the limit is reached",
        open, cfg.maxConnections, lib::FormatDuration(cfg.overloadIdleTimeout));
  }
}

lib::Duration Shared::IdleTimeout(const ListenerConfig& cfg) const {
  // The minimum keeps an overload time-out longer than the normal one from extending it: 60 s and
  // 10 s give 10 s, 5 s and 10 s give 5 s.
  if (overloaded_.load(std::memory_order_relaxed)) return std::min(cfg.idleTimeout, cfg.overloadIdleTimeout);
  return cfg.idleTimeout;
}

bool Shared::ReclaimIdle() {
  // The references taken are dropped outside the lock: a task that ended
  // meanwhile takes the lock to unregister itself when its last one goes.
  std::vector<std::shared_ptr<ConnTaskHandle>> seen;
  bool reclaimed = false;
  {
    std::lock_guard lock(tasks_mu);
    // Ids grow with every accept: the map's order is the connections' age.
    for (auto& [id, weak] : tasks) {
      auto t = weak.lock();
      if (!t) continue;
      reclaimed = t->TryReclaim();
      seen.push_back(std::move(t));
      if (reclaimed) break;
    }
  }
  seen.clear();
  return reclaimed;
}

// Counts one more waiter for the address unless max are there already; with max 2 the third call
// returns false. A max of 0 or less sets no limit but still counts, so each true result needs one
// LeaveWaiting.
bool Shared::EnterWaiting(const std::string& address, std::int64_t max) {
  std::lock_guard lock(waiting_mu_);
  auto& n = waiting_[address];
  if (max > 0 && n >= max) {
    if (n == 0) waiting_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void Shared::LeaveWaiting(const std::string& address) {
  std::lock_guard lock(waiting_mu_);
  auto it = waiting_.find(address);
  if (it != waiting_.end() && --it->second <= 0) waiting_.erase(it);
}

void Shared::RegisterTask(std::uint64_t id, std::weak_ptr<ConnTaskHandle> task) {
  std::lock_guard lock(tasks_mu);
  tasks[id] = task;
  // The destructor sets closing and collects the tasks under this same lock, so a task is either
  // in its sweep or sees closing here. Without this check the destructor could wait for a
  // connection that nobody closes.
  if (closing) {
    if (auto t = task.lock()) t->ForceClose();
  }
}

void Shared::UnregisterTask(std::uint64_t id) {
  std::lock_guard lock(tasks_mu);
  tasks.erase(id);
}

void HTTPServer::SetStopListeners(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stop_listeners_ = std::move(stop);
}

void HTTPServer::AddConnection(std::uint64_t id, std::weak_ptr<ConnTaskHandle> task) {
  std::lock_guard lock(mu_);
  conns_[id] = std::move(task);
}

void HTTPServer::RemoveConnection(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  cv_.notify_all();
}

bool HTTPServer::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

// Sets the flag and copies the list in one step, stops accepting, then asks the connections to
// close if idle. The wait ends when RemoveConnection has taken out the last entry, or with
// ErrDeadlineExceeded; connections still busy then are not closed here. A negative timeout counts
// as zero.
lib::Status HTTPServer::Shutdown(lib::Duration timeout) {
  std::function<void()> stop;
  std::vector<std::shared_ptr<ConnTaskHandle>> conns;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    stop = stop_listeners_;
    for (auto& [id, weak] : conns_)
      if (auto t = weak.lock()) conns.push_back(std::move(t));
  }
  if (stop) stop();
  // Busy connections see the shutdown after their current answer and close.
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::max(timeout, lib::Duration::zero()), [&] { return conns_.empty(); })) {
    return lib::ErrDeadlineExceeded();
  }
  return {};
}

}  // namespace listener_internal

namespace asio = boost::asio;
using listener_internal::AcceptedConnection;
using listener_internal::CycleStop;
using listener_internal::HTTPServer;
using listener_internal::ListenSocket;
using listener_internal::SteadyTime;

struct ServeLoop::Impl {
  explicit Impl(ServeLoopOptions o)
      : opts(std::move(o)),
        clock(opts.clock ? opts.clock : &lib::SystemClock()),
        sh(opts.stats, opts.peers, opts.logger, opts.statsInterval) {
    sh.http.store(opts.http);
    sh.grpc = opts.grpc;
    if (opts.workers == nullptr) {
      own_workers = std::make_unique<lib::WorkerPool>(lib::WorkerPool::DefaultThreads(0), "kestova-http");
    }
    sh.workers = opts.workers ? opts.workers : own_workers.get();
    // A streamed upload's handler waits for its body's bytes: not on a
    // worker that other requests queue for. Each such wait ends with the
    // body's progress deadlines.
    streams = std::make_unique<lib::WorkerPool>(std::max<std::size_t>(4, sh.workers->threads() / 4), "kestova-stream");
    sh.streams = streams.get();
    io = std::make_unique<listener_internal::IOPool>(listener_internal::IOPool::ThreadsFor(opts.ioThreads));
    sh.io = io.get();
  }
  ~Impl();

  void Run(const lib::ContextPtr& exit);
  lib::Status Serve(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls, const ListenerConfig& cfg,
                    const std::shared_ptr<CycleStop>& stop);
  asio::awaitable<lib::Status> AcceptLoop(std::shared_ptr<HTTPServer> server, ListenSocket ls, ListenerConfig cfg,
                                          std::shared_ptr<listener_internal::TLSServerContext> tls,
                                          std::shared_ptr<asio::posix::stream_descriptor> sd,
                                          std::shared_ptr<bool> stopped);
  void Admit(int fd, const sockaddr_storage& ss, const std::shared_ptr<HTTPServer>& server,
             const std::shared_ptr<const ListenerConfig>& cfg,
             const std::shared_ptr<listener_internal::TLSServerContext>& tls);
  void scheduleServerReload();
  void shutdownHTTPServer();

  void setHTTPServer(std::shared_ptr<HTTPServer> s) {
    std::lock_guard lock(srv_mu);
    http_srv = std::move(s);
  }
  // Returns a shared copy, so a reload or shutdown can go on using the server after Run has ended
  // the cycle and cleared http_srv.
  std::shared_ptr<HTTPServer> getHTTPServer() {
    std::lock_guard lock(srv_mu);
    return http_srv;
  }

  logging::Logger* log() const { return opts.logger; }

  ServeLoopOptions opts;
  const lib::Clock* clock;
  listener_internal::Shared sh;
  std::unique_ptr<lib::WorkerPool> own_workers;  // when the options bring none
  std::unique_ptr<lib::WorkerPool> streams;
  // Declared last: stopped first, before what its connections refer to.
  std::unique_ptr<listener_internal::IOPool> io;

  std::mutex srv_mu;
  std::shared_ptr<HTTPServer> http_srv;  // guarded by srv_mu: the current cycle's server

  std::mutex exit_mu;
  lib::ContextPtr exit;  // guarded by exit_mu; set by Run

  std::mutex reload_mu;
  std::vector<std::thread> reloads;  // guarded by reload_mu
};

// Run must have returned before this starts. Tasks are force-closed first, and live must reach
// zero while the I/O threads still run to finish them; then the pool goes. The reload threads use
// this object, so they are joined before its members are destroyed.
ServeLoop::Impl::~Impl() {
  std::vector<std::shared_ptr<listener_internal::ConnTaskHandle>> open;
  {
    std::lock_guard lock(sh.tasks_mu);
    sh.closing = true;
    for (auto& [id, weak] : sh.tasks)
      if (auto t = weak.lock()) open.push_back(std::move(t));
  }
  // Closed and released outside the lock: a connection that ended meanwhile
  // is gone with the last of these references, and its task takes the lock
  // to unregister itself.
  for (auto& t : open) t->ForceClose();
  open.clear();
  {
    // Closed connections end once their handler (if one runs) has returned.
    std::unique_lock lock(sh.tasks_mu);
    sh.tasks_cv.wait(lock, [&] { return sh.live == 0; });
  }
  io.reset();
  std::vector<std::thread> pending;
  {
    std::lock_guard lock(reload_mu);
    pending.swap(reloads);
  }
  for (auto& t : pending) t.join();
}

void ServeLoop::Impl::Run(const lib::ContextPtr& exit_ctx) {
  {
    std::lock_guard lock(exit_mu);
    exit = exit_ctx;
  }
  // True means leave the loop. The pause of 3 seconds keeps a bad configuration or a port that
  // cannot be opened from turning into a busy loop.
  auto wait_or_exit = [&] { return exit_ctx == nullptr || exit_ctx->WaitFor(std::chrono::seconds(3)); };
  if (log()) log()->Info("Started main server loop");
  for (;;) {
    if (exit_ctx == nullptr || exit_ctx->Done()) {
      if (log()) log()->Info("serveLoop: termination signal received");
      break;
    }
    // Read anew in each cycle, which is how a reload's new addresses, port or certificates take
    // effect.
    ListenerConfig cfg = opts.config();
    if (cfg.addresses.empty()) {
      if (log()) log()->Error("No listening addresses configured");
      if (wait_or_exit()) break;
      continue;
    }
    const bool tls = !cfg.certificates.empty();
    {
      std::unique_lock lock(opts.stats->mu);
      opts.stats->ActiveListeners.clear();
      opts.stats->ListenerStartTime = clock->Now();
    }

    std::vector<ListenSocket> listeners;
    for (const auto& address : cfg.addresses) {
      auto ls = listener_internal::OpenListenSocket(address, cfg.port);
      if (!ls.ok()) {
        if (log())
          log()->Errorf("Failed to listen on address %s (%s): %v", ListenAddress(address, cfg.port),
                        NetworkName(NetworkOf(address)), ls.error());
        // One address that cannot be opened does not keep the others from being served.
        continue;
      }
      {
        std::unique_lock lock(opts.stats->mu);
        opts.stats->ActiveListeners.push_back(lib::Sprintf("%s (%s)", ls->bound, NetworkName(ls->network)));
      }
      if (log()) log()->Infof("Server listening on address %s (%s, TLS=%v)", ls->bound, NetworkName(ls->network), tls);
      listeners.push_back(*ls);
    }
    if (listeners.empty()) {
      if (log()) log()->Error("Failed to create any listener");
      if (wait_or_exit()) break;
      continue;
    }

    auto server = std::make_shared<HTTPServer>(tls, cfg.port, exit_ctx ? exit_ctx : lib::Background());
    auto stop = std::make_shared<CycleStop>();
    server->SetStopListeners([stop] { stop->Stop(); });
    // Set before the accept threads start, so a reload or shutdown can reach this cycle from here
    // on; CycleStop remembers a stop that comes before the listeners have registered.
    setHTTPServer(server);

    std::vector<lib::Status> results(listeners.size());
    std::vector<std::thread> serving;
    serving.reserve(listeners.size());
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      // Each thread writes its own slot and is joined before results is read, so no lock is
      // needed.
      serving.emplace_back([&, i] { results[i] = Serve(server, listeners[i], cfg, stop); });
    }
    for (auto& t : serving) t.join();

    bool failed = false;
    for (const auto& st : results) {
      if (!st.ok()) {
        if (log()) log()->Errorf("HTTP server error: %v", st.error());
        failed = true;
        break;
      }
    }
    // Serve leaves the descriptor open on success and on failure, so it is closed here, before the
    // next cycle binds its addresses.
    for (auto& ls : listeners) {
      if (close(ls.fd) != 0 && errno != EBADF && log()) log()->Errorf("Error closing listener: %v", std::strerror(errno));
    }
    setHTTPServer(nullptr);

    if (exit_ctx->Done()) break;
    // A cycle stopped by Shutdown goes straight on to the next, which keeps the gap in a reload
    // short; a failed one pauses first.
    if (failed && wait_or_exit()) break;
  }
}

// Serves one listening socket until it is stopped or fails, blocking the calling thread. The TLS
// context is loaded here, once per listener and cycle; if that fails, nothing is accepted on this
// socket.
lib::Status ServeLoop::Impl::Serve(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls,
                                   const ListenerConfig& cfg, const std::shared_ptr<CycleStop>& stop) {
  std::shared_ptr<listener_internal::TLSServerContext> tls;
  if (server->tls()) {
    auto loaded = listener_internal::TLSServerContext::Load(cfg, opts.certificates, log());
    if (!loaded.ok()) return loaded.error();
    tls = *loaded;
    if (log()) log()->Infof("Starting TLS server (with HTTP->HTTPS redirect) on %s...", ls.listen_address);
  } else {
    if (log()) log()->Infof("Starting HTTP server (h2c) on %s...", ls.listen_address);
  }
  // Accepting runs on one of the I/O threads; this thread waits for its end.
  fcntl(ls.fd, F_SETFL, fcntl(ls.fd, F_GETFL) | O_NONBLOCK);
  asio::io_context& ioc = io->Next();
  auto sd = std::make_shared<asio::posix::stream_descriptor>(ioc);
  boost::system::error_code ec;
  sd->assign(ls.fd, ec);
  if (ec) return lib::Errorf("accept %s %s: %s", NetworkName(ls.network), ls.bound, ec.message());
  // A plain bool: the accept loop reads it on ioc, and the stop callback below posts its write
  // there too.
  auto stopped = std::make_shared<bool>(false);
  std::promise<lib::Status> done;
  asio::co_spawn(ioc, AcceptLoop(server, ls, cfg, tls, sd, stopped),
                 [&done](std::exception_ptr e, lib::Status st) {
                   done.set_value(e ? lib::Error("accept loop failed") : std::move(st));
                 });
  // Both steps are needed: cancel ends a wait that is under way, and the flag makes the loop leave
  // instead of waiting again. The callback shares ownership of sd and stopped, so a stop after the
  // loop's end still finds them.
  stop->Add([&ioc, sd, stopped] {
    asio::post(ioc, [sd, stopped] {
      *stopped = true;
      boost::system::error_code ignored;
      sd->cancel(ignored);
    });
  });
  lib::Status st = done.get_future().get();
  // The listening descriptor is the serve loop's to close.
  sd->release();
  return st;
}

asio::awaitable<lib::Status> ServeLoop::Impl::AcceptLoop(std::shared_ptr<HTTPServer> server, ListenSocket ls,
                                                         ListenerConfig cfg,
                                                         std::shared_ptr<listener_internal::TLSServerContext> tls,
                                                         std::shared_ptr<asio::posix::stream_descriptor> sd,
                                                         std::shared_ptr<bool> stopped) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(sd->get_executor());
  // Successive pauses are 5, 10, 20 and so on up to 640, then 1000 ms; an accepted connection sets
  // the next one back to 5.
  int delay_ms = 0;
  // One copy for all the connections of this listener.
  const auto shared_cfg = std::make_shared<const ListenerConfig>(std::move(cfg));
  while (!*stopped) {
    listener_internal::Readiness<asio::posix::stream_descriptor> ready(*sd, SteadyTime::max());
    // Empties the queue before waiting again. The socket is non-blocking, so an empty queue shows
    // as EAGAIN instead of holding up the I/O thread.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = accept4(ls.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        delay_ms = 0;
        Admit(fd, ss, server, shared_cfg, tls);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // An interrupted call or a connection that died in the queue says nothing about the
      // listening socket, so the next accept follows at once.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: retry with a growing pause.
        delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000);
        if (log()) log()->Warnf("Accept error on %s: %s; retrying in %dms", ls.bound, std::strerror(err), delay_ms);
        pause.expires_after(std::chrono::milliseconds(delay_ms));
        co_await pause.async_wait(kTuple);
        // The stop callback cancels sd and not this timer, so a stop during the pause is noticed
        // only here, up to a second later.
        if (*stopped) break;
        continue;
      }
      // Other errors end this listener for the cycle. Cancelling first leaves no wait outstanding
      // on sd when Serve releases the descriptor.
      boost::system::error_code ignored;
      sd->cancel(ignored);
      co_return lib::Errorf("accept %s %s: %s", NetworkName(ls.network), ls.bound, std::strerror(err));
    }
    if (*stopped) break;
    co_await ready.Wait();
  }
  boost::system::error_code ignored;
  sd->cancel(ignored);
  co_return lib::Status{};
}

// Takes over fd: it is closed on refusal, otherwise it goes to StartConnection inside ac. An id of
// 0 from the tracker means refused.
void ServeLoop::Impl::Admit(int fd, const sockaddr_storage& ss, const std::shared_ptr<HTTPServer>& server,
                            const std::shared_ptr<const ListenerConfig>& shared_cfg,
                            const std::shared_ptr<listener_internal::TLSServerContext>& tls) {
  const ListenerConfig& cfg = *shared_cfg;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string peer = listener_internal::SocketAddressText(reinterpret_cast<const sockaddr*>(&ss));
  std::string address = HostWithoutPort(peer);
  auto added = sh.tracker.Admit(fd, address, {cfg.maxConnections, cfg.maxConnectionsPerAddress});
  // Reclaiming is tried only for the global limit. The second try leaves that limit out, since the
  // reclaimed connection may still be counted: with 1000 allowed, the newcomer can briefly be the
  // 1001st. The per-address limit can still refuse it.
  if (added.id == 0 && added.refused == listener_internal::ConnectionTracker::Refused::kGlobal && sh.ReclaimIdle()) {
    // The reclaimed connection is on its way out: its place is this one's.
    added = sh.tracker.Admit(fd, address, {0, cfg.maxConnectionsPerAddress});
  }
  if (added.id != 0) sh.NoteLoad(added.open, cfg);
  if (added.id == 0) {
    close(fd);
    sh.WarnRefused(added, address);
    return;
  }
  AcceptedConnection ac;
  ac.fd = fd;
  ac.id = added.id;
  ac.peer = std::move(peer);
  ac.server = server;
  ac.tls = tls;
  ac.cfg = shared_cfg;
  ac.accepted = std::chrono::steady_clock::now();
  listener_internal::StartConnection(sh, std::move(ac));
}

// Shuts the current server down on a thread of its own, so the caller does not wait for busy
// connections; Run starts a new cycle once the accept loops have ended. Between cycles no server
// is set and the call just logs a warning.
void ServeLoop::Impl::scheduleServerReload() {
  lib::ContextPtr ex;
  {
    std::lock_guard lock(exit_mu);
    ex = exit;
  }
  if (ex == nullptr || ex->Done()) {
    if (log()) log()->Warn("scheduleServerReload: server not available or terminating");
    return;
  }
  auto server = getHTTPServer();
  if (server == nullptr) {
    if (log()) log()->Warn("scheduleServerReload: HTTP server not set");
    return;
  }
  if (log()) log()->Info("Scheduled server restart due to configuration change");
  lib::Duration timeout = opts.config().shutdownTimeout;
  std::lock_guard lock(reload_mu);
  // The captured server stays alive after Run drops it, and the destructor joins the thread, which
  // keeps this valid for it.
  reloads.emplace_back([this, server, timeout] {
    auto st = server->Shutdown(timeout);
    if (!st.ok()) {
      if (log()) log()->Errorf("Error restarting HTTP server: %v", st.error());
    } else {
      if (log()) log()->Info("Server successfully restarted");
    }
  });
}

// Waits on the calling thread, up to shutdownTimeout. To end the loop for good, exit has to be
// done first; otherwise Run takes the end of the accept loops for a reload and opens the port
// again.
void ServeLoop::Impl::shutdownHTTPServer() {
  auto server = getHTTPServer();
  if (server == nullptr) return;
  if (log()) log()->Info("Stopping HTTP server...");
  auto st = server->Shutdown(opts.config().shutdownTimeout);
  if (!st.ok()) {
    if (log()) log()->Errorf("Error stopping HTTP server: %v", st.error());
  } else {
    if (log()) log()->Info("HTTP server successfully stopped");
  }
}

ServeLoop::ServeLoop(ServeLoopOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ServeLoop::~ServeLoop() = default;

void ServeLoop::Run(const lib::ContextPtr& exit) { impl_->Run(exit); }
void ServeLoop::scheduleServerReload() { impl_->scheduleServerReload(); }
void ServeLoop::shutdownHTTPServer() { impl_->shutdownHTTPServer(); }
void ServeLoop::SetHTTPHandler(HTTPHandler* handler) { impl_->sh.http.store(handler); }

void ServeLoop::SetGRPCServer(grpc::Server* server) {
  // Waits for any holder of grpc_mu, so the pointer does not change while one is using it.
  std::unique_lock lock(impl_->sh.grpc_mu);
  impl_->sh.grpc = server;
}

void ServeLoop::RefreshStats() { impl_->sh.tracker.Refresh(); }

}  // namespace kestova::server
