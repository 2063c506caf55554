// Counting of accepted connections and of the bytes that cross their TCP
// sockets (internal to the listener).
//
// Every accepted socket is counted once, whoever ends up serving it: our
// HTTP/1.1 server, our TLS termination or the gRPC server that adopted the
// descriptor. The tracker keeps a duplicate of each socket and reads the
// kernel's TCP_INFO byte counts from it, periodically and when the
// connection ends, so TLS records count as they cross the wire and the
// socket-pair traffic between our TLS termination and gRPC never does.
//
//   std::uint64_t id = tracker.Add(fd);         // ActiveConnections + 1
//   ... serve ...; close(fd);
//   tracker.Finish(id);                          // final bytes, ActiveConnections - 1
//
//   tracker.Watch(id, fd, [&] { peers.Erase(fd, id); });  // after the hand-over to gRPC
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/time.h"
#include "server/core/transport/listener/network_stats.h"

namespace kestova::server::listener_internal {

class ConnectionTracker {
 public:
  ConnectionTracker(NetworkStats* stats, lib::Duration interval);
  ~ConnectionTracker();
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  // Counts a newly accepted socket. 0 when it cannot be tracked (no
  // descriptor left for the duplicate); the caller then closes it.
  std::uint64_t Add(int fd);
  // The owner has closed (or is about to close) its descriptor: the last
  // bytes are counted and ActiveConnections drops.
  void Finish(std::uint64_t id);
  // The socket now belongs to the gRPC server as `handed_fd`. The connection
  // ends when the socket is shut down or reset, or when gRPC has closed
  // `handed_fd`; then its last bytes are counted and `on_end` runs.
  void Watch(std::uint64_t id, int handed_fd, std::function<void()> on_end);
  // Adds what every live socket moved since the last reading.
  void Refresh();
  // Live connections.
  std::size_t size() const;

 private:
  struct Entry {
    int dup = -1;
    std::int64_t received = 0;  // counted so far
    std::int64_t sent = 0;
    bool watched = false;
    int handed_fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::function<void()> on_end;
  };

  void Loop();
  // Reads the counts of `e` and adds the growth to `rx`/`tx`; `final` also
  // settles the end-of-stream marker; a socket that cannot be read adds nothing.
  static void Measure(Entry& e, bool final, std::int64_t& rx, std::int64_t& tx);
  void AddToStats(std::int64_t rx, std::int64_t tx, int closed);
  // Removes `id` (lock held by the caller), counting its last bytes.
  std::function<void()> EndLocked(std::uint64_t id, std::int64_t& rx, std::int64_t& tx);

  NetworkStats* stats_;
  lib::Duration interval_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;               // guarded by mu_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestova::server::listener_internal
