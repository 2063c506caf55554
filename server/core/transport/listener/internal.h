// Pieces shared by the serve loop and the connection tasks (internal to the
// listener; no Beast or gRPC headers here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/transport/listener/net.h"
#include "server/core/transport/listener/serve_loop.h"
#include "server/core/transport/listener/tracker.h"

namespace grpc {
class Server;
}

namespace kestova::lib {
class WorkerPool;
}

namespace kestova::server::listener_internal {

class TLSServerContext;
class IOPool;

// What the serve loop can ask of a connection's task from another thread.
class ConnTaskHandle {
 public:
  virtual ~ConnTaskHandle() = default;
  // Closes the connection when it is waiting for its next request.
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void ForceClose() = 0;
  // Closes the connection when it waits for a request (its first or a
  // kept-alive next one) and no one else has claimed it; true when this
  // call claimed it.
  virtual bool TryReclaim() = 0;
  // A kept-alive connection waiting for its next request closes no later
  // than `idle` after its wait began.
  virtual void ShortenIdle(lib::Duration idle) = 0;
};

// The HTTP/1.1 server of one serve-loop cycle: the connections it serves
// and their graceful shutdown.
class HTTPServer {
 public:
  // Its requests' contexts end with `base` (the serve loop's exit signal).
  HTTPServer(bool tls, std::int64_t port, lib::ContextPtr base = lib::Background())
      : tls_(tls), port_(port), base_(std::move(base)) {}

  bool tls() const { return tls_; }
  std::int64_t port() const { return port_; }
  const lib::ContextPtr& base() const { return base_; }

  // Called when the listeners must stop accepting.
  void SetStopListeners(std::function<void()> stop);
  void AddConnection(std::uint64_t id, std::weak_ptr<ConnTaskHandle> task);
  void RemoveConnection(std::uint64_t id);
  bool ShuttingDown() const;
  // Stops the listeners at once, closes idle connections and waits until
  // every other connection has answered its request and closed, or until
  // `timeout` has passed ("context deadline exceeded"). May be called again.
  lib::Status Shutdown(lib::Duration timeout);

 private:
  const bool tls_;
  const std::int64_t port_;
  const lib::ContextPtr base_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;                                  // guarded by mu_
  std::function<void()> stop_listeners_;                        // guarded by mu_
  std::map<std::uint64_t, std::weak_ptr<ConnTaskHandle>> conns_;  // guarded by mu_
};

// State of one ServeLoop that every connection task uses.
struct Shared {
  Shared(NetworkStats* stats, GRPCPeerAddresses* peers, logging::Logger* logger, lib::Duration interval);

  NetworkStats* stats;
  GRPCPeerAddresses* peers;
  logging::Logger* logger;
  ConnectionTracker tracker;
  std::atomic<HTTPHandler*> http{nullptr};
  IOPool* io = nullptr;               // the connections' threads
  lib::WorkerPool* workers = nullptr;  // where handlers run
  lib::WorkerPool* streams = nullptr;  // where handlers that read a body still on its way run

  std::shared_mutex grpc_mu;
  grpc::Server* grpc = nullptr;  // guarded by grpc_mu; held shared during a hand-over

  // Connection tasks: how many are alive and handles to close them.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int live = 0;                                                   // guarded by tasks_mu
  std::map<std::uint64_t, std::weak_ptr<ConnTaskHandle>> tasks;  // guarded by tasks_mu
  bool closing = false;                                           // guarded by tasks_mu

  void RegisterTask(std::uint64_t id, std::weak_ptr<ConnTaskHandle> task);
  void UnregisterTask(std::uint64_t id);
  bool Closing();

  // The warning of a refused connection, at most once a minute per cap.
  void WarnRefused(const ConnectionTracker::Added& refused, const std::string& address);

  // Near the connection cap: `open` connections after an accept. Past the
  // overload mark the idle time-out shortens (for the connections waiting
  // already too), with one warning a minute; below it, it is back.
  void NoteLoad(std::int64_t open, const ListenerConfig& cfg);
  // The keep-alive idle time-out now.
  lib::Duration IdleTimeout(const ListenerConfig& cfg) const;
  // Closes the oldest connection that waits for a request; false when
  // none does.
  bool ReclaimIdle();

  // A request of `address` about to wait for a worker; false when that
  // address has `max` waiting already (0: no bound).
  bool EnterWaiting(const std::string& address, std::int64_t max);
  void LeaveWaiting(const std::string& address);

 private:
  std::mutex warn_mu_;
  std::optional<SteadyTime> last_warn_[3];  // guarded by warn_mu_: global, per address, overload
  std::atomic<bool> overloaded_{false};
  std::mutex waiting_mu_;
  std::map<std::string, std::int64_t> waiting_;  // guarded by waiting_mu_
};

// One accepted connection on its way to the code that serves it.
struct AcceptedConnection {
  int fd = -1;  // owned until handed over
  std::uint64_t id = 0;
  std::string peer;
  std::shared_ptr<HTTPServer> server;
  std::shared_ptr<TLSServerContext> tls;  // set in TLS cycles
  std::shared_ptr<const ListenerConfig> cfg;  // the listener's, shared by its connections
  SteadyTime accepted{};
};

// Gives `fd` to the gRPC server (grpc_mu held shared by the caller). The
// peer map entry and the byte counting are the caller's.
void HandOverToGRPC(grpc::Server* server, int fd);

// Serves an accepted connection on one of the I/O threads, from protocol
// detection to its close; returns at once.
void StartConnection(Shared& sh, AcceptedConnection ac);

using server::HostWithoutPort;

}  // namespace kestova::server::listener_internal
