#include "server/core/transport/listener/serve_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/transport/listener/http_handler.h"
#include "server/core/transport/listener/internal.h"
#include "server/core/transport/listener/tls.h"

namespace kestova::server {
namespace listener_internal {
namespace {

// An eventfd that wakes the accept loops of one cycle; shared so that a late
// Shutdown of an old cycle never writes to a reused descriptor number.
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

Shared::Shared(NetworkStats* s, GRPCPeerAddresses* p, logging::Logger* l, lib::Duration interval)
    : stats(s), peers(p), logger(l), tracker(s, interval) {
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Shared::~Shared() {
  if (stop_fd >= 0) close(stop_fd);
}

void Shared::RegisterTask(std::uint64_t id, std::weak_ptr<ConnTaskHandle> task) {
  std::lock_guard lock(tasks_mu);
  tasks[id] = task;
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

using listener_internal::AcceptedConnection;
using listener_internal::HTTPServer;
using listener_internal::ListenSocket;
using listener_internal::SteadyTime;
using listener_internal::Sniffed;
using listener_internal::WakeFd;

struct ServeLoop::Impl {
  explicit Impl(ServeLoopOptions o)
      : opts(std::move(o)),
        clock(opts.clock ? opts.clock : &lib::SystemClock()),
        sh(opts.stats, opts.peers, opts.logger, opts.statsInterval) {
    sh.http.store(opts.http);
    sh.grpc = opts.grpc;
  }
  ~Impl();

  void Run(const lib::ContextPtr& exit);
  lib::Status Serve(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls, const ListenerConfig& cfg,
                    const std::shared_ptr<WakeFd>& wake);
  lib::Status AcceptLoop(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls,
                         const ListenerConfig& cfg, const std::shared_ptr<listener_internal::TLSServerContext>& tls,
                         const std::shared_ptr<WakeFd>& wake);
  void StartConnection(AcceptedConnection ac);
  void ConnectionMain(AcceptedConnection ac, SteadyTime accepted);
  bool HandOver(AcceptedConnection& ac);
  void scheduleServerReload();
  void shutdownHTTPServer();

  void setHTTPServer(std::shared_ptr<HTTPServer> s) {
    std::lock_guard lock(srv_mu);
    http_srv = std::move(s);
  }
  std::shared_ptr<HTTPServer> getHTTPServer() {
    std::lock_guard lock(srv_mu);
    return http_srv;
  }

  logging::Logger* log() const { return opts.logger; }

  ServeLoopOptions opts;
  const lib::Clock* clock;
  listener_internal::Shared sh;

  std::mutex srv_mu;
  std::shared_ptr<HTTPServer> http_srv;  // guarded by srv_mu: the current cycle's server

  std::mutex exit_mu;
  lib::ContextPtr exit;  // guarded by exit_mu; set by Run

  std::mutex reload_mu;
  std::vector<std::thread> reloads;  // guarded by reload_mu
};

ServeLoop::Impl::~Impl() {
  {
    std::lock_guard lock(sh.tasks_mu);
    sh.closing = true;
    for (auto& [id, weak] : sh.tasks)
      if (auto t = weak.lock()) t->ForceClose();
  }
  std::uint64_t one = 1;
  (void)!write(sh.stop_fd, &one, sizeof one);
  {
    std::unique_lock lock(sh.tasks_mu);
    sh.tasks_cv.wait(lock, [&] { return sh.threads == 0; });
  }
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
  auto wait_or_exit = [&] { return exit_ctx == nullptr || exit_ctx->WaitFor(std::chrono::seconds(3)); };
  if (log()) log()->Info("Started main server loop");
  for (;;) {
    if (exit_ctx == nullptr || exit_ctx->Done()) {
      if (log()) log()->Info("serveLoop: termination signal received");
      break;
    }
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

    auto server = std::make_shared<HTTPServer>(tls, cfg.port);
    auto wake = std::make_shared<WakeFd>();
    server->SetStopListeners([wake] { wake->Signal(); });
    setHTTPServer(server);

    std::vector<lib::Status> results(listeners.size());
    std::vector<std::thread> serving;
    serving.reserve(listeners.size());
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      serving.emplace_back([&, i] { results[i] = Serve(server, listeners[i], cfg, wake); });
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
    for (auto& ls : listeners) {
      if (close(ls.fd) != 0 && errno != EBADF && log()) log()->Errorf("Error closing listener: %v", std::strerror(errno));
    }
    setHTTPServer(nullptr);

    if (exit_ctx->Done()) break;
    if (failed && wait_or_exit()) break;
  }
}

lib::Status ServeLoop::Impl::Serve(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls,
                                   const ListenerConfig& cfg, const std::shared_ptr<WakeFd>& wake) {
  std::shared_ptr<listener_internal::TLSServerContext> tls;
  if (server->tls()) {
    auto loaded = listener_internal::TLSServerContext::Load(cfg, opts.certificates, log());
    if (!loaded.ok()) return loaded.error();
    tls = *loaded;
    if (log()) log()->Infof("Starting TLS server (with HTTP->HTTPS redirect) on %s...", ls.listen_address);
  } else {
    if (log()) log()->Infof("Starting HTTP server (h2c) on %s...", ls.listen_address);
  }
  return AcceptLoop(server, ls, cfg, tls, wake);
}

lib::Status ServeLoop::Impl::AcceptLoop(const std::shared_ptr<HTTPServer>& server, const ListenSocket& ls,
                                        const ListenerConfig& cfg,
                                        const std::shared_ptr<listener_internal::TLSServerContext>& tls,
                                        const std::shared_ptr<WakeFd>& wake) {
  fcntl(ls.fd, F_SETFL, fcntl(ls.fd, F_GETFL) | O_NONBLOCK);
  int delay_ms = 0;
  for (;;) {
    pollfd p[2] = {{ls.fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return lib::Errorf("accept %s %s: poll: %s", NetworkName(ls.network), ls.bound, std::strerror(errno));
    }
    if (p[1].revents != 0) return {};  // the server was shut down
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(ls.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: retry with a growing pause.
        delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000);
        if (log()) log()->Warnf("Accept error on %s: %s; retrying in %dms", ls.bound, std::strerror(err), delay_ms);
        pollfd w{wake->fd(), POLLIN, 0};
        poll(&w, 1, delay_ms);
        continue;
      }
      return lib::Errorf("accept %s %s: %s", NetworkName(ls.network), ls.bound, std::strerror(err));
    }
    delay_ms = 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id = sh.tracker.Add(fd);
    if (id == 0) {
      close(fd);
      continue;
    }
    AcceptedConnection ac;
    ac.fd = fd;
    ac.id = id;
    ac.peer = listener_internal::SocketAddressText(reinterpret_cast<sockaddr*>(&ss));
    ac.server = server;
    ac.tls = tls;
    ac.cfg = cfg;
    StartConnection(std::move(ac));
  }
}

void ServeLoop::Impl::StartConnection(AcceptedConnection ac) {
  SteadyTime accepted = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(sh.tasks_mu);
    ++sh.threads;
  }
  int fd = ac.fd;
  std::uint64_t id = ac.id;
  try {
    std::thread([this, ac = std::move(ac), accepted]() mutable { ConnectionMain(std::move(ac), accepted); }).detach();
  } catch (const std::system_error&) {
    close(fd);
    sh.tracker.Finish(id);
    std::lock_guard lock(sh.tasks_mu);
    --sh.threads;
    sh.tasks_cv.notify_all();
  }
}

bool ServeLoop::Impl::HandOver(AcceptedConnection& ac) {
  std::shared_lock lock(sh.grpc_mu);
  if (sh.grpc == nullptr) return false;
  // gRPC's poller expects a non-blocking socket.
  fcntl(ac.fd, F_SETFL, fcntl(ac.fd, F_GETFL) | O_NONBLOCK);
  GRPCPeerAddresses* peers = sh.peers;
  int fd = ac.fd;
  std::uint64_t id = ac.id;
  peers->Register(fd, id, ac.peer);
  sh.tracker.Watch(id, fd, [peers, fd, id] { peers->Erase(fd, id); });
  listener_internal::HandOverToGRPC(sh.grpc, fd);
  ac.fd = -1;
  return true;
}

void ServeLoop::Impl::ConnectionMain(AcceptedConnection ac, SteadyTime accepted) {
  const bool tls_cycle = ac.tls != nullptr;
  SteadyTime first_byte = accepted + (tls_cycle ? ac.cfg.firstByteTimeout : ac.cfg.headerTimeout);
  SteadyTime whole = tls_cycle ? first_byte + ac.cfg.headerTimeout : first_byte;
  auto sniffed = listener_internal::Sniff(ac.fd, sh.stop_fd, tls_cycle, first_byte, whole);
  bool handed_over = false;
  switch (sniffed.kind) {
    case Sniffed::kFailed:
      // In a plain cycle this is the header time-out of the HTTP server,
      // which closes without a word.
      if (tls_cycle && !sniffed.got_first_byte && log()) {
        log()->Warnf("mixedListener: failed to read first byte for protocol detection from %s: %v", ac.peer,
                     sniffed.error);
      }
      break;
    case Sniffed::kStopped:
      break;
    case Sniffed::kHTTP2:
      // Clear-text gRPC exists only in plain cycles.
      if (!tls_cycle) handed_over = HandOver(ac);
      break;
    case Sniffed::kTLS:
      listener_internal::ServeTLSConnection(sh, ac);
      break;
    case Sniffed::kHTTP1:
      listener_internal::ServePlainHTTPConnection(
          sh, ac, tls_cycle ? std::chrono::steady_clock::now() + ac.cfg.headerTimeout : accepted + ac.cfg.headerTimeout);
      break;
  }
  if (!handed_over) {
    if (ac.fd >= 0) close(ac.fd);
    sh.tracker.Finish(ac.id);
  }
  std::lock_guard lock(sh.tasks_mu);
  --sh.threads;
  sh.tasks_cv.notify_all();
}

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
  reloads.emplace_back([this, server, timeout] {
    auto st = server->Shutdown(timeout);
    if (!st.ok()) {
      if (log()) log()->Errorf("Error restarting HTTP server: %v", st.error());
    } else {
      if (log()) log()->Info("Server successfully restarted");
    }
  });
}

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
  std::unique_lock lock(impl_->sh.grpc_mu);
  impl_->sh.grpc = server;
}

void ServeLoop::RefreshStats() { impl_->sh.tracker.Refresh(); }

}  // namespace kestova::server
