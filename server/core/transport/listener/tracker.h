// Counting of accepted connections and of the bytes that cross their TCP
// sockets (internal to the listener).
//
// Every accepted socket is counted once, whoever ends up serving it: our
// HTTP/1.1 server, our TLS termination or the gRPC server that adopted the
// descriptor. The tracker reads the kernel's TCP_INFO byte counts of each
// socket, periodically and when the connection ends, so TLS records count as
// they cross the wire and the socket-pair traffic between our TLS
// termination and gRPC never does. A socket we serve ourselves is read
// through its own descriptor (its owner ends it before closing it); only a
// socket handed to gRPC gets a duplicate, which tells when gRPC let it go.
//
// The accept path also enforces the connection caps here, under the lock
// that counts the connections: at most `maxConnections` open, at most
// `maxPerAddress` from one client address.
//
//   auto added = tracker.Admit(fd, "192.0.2.7", caps);   // ActiveConnections + 1
//   if (added.id == 0) { close(fd); ... added.refused says which cap ... }
//   ... serve ...
//   tracker.Finish(id); close(fd);               // final bytes, ActiveConnections - 1
//
//   tracker.Watch(id, fd, [&] { peers.Erase(fd, id); });  // before the hand-over to gRPC
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

  // The connection caps checked at Add; 0 or less: no cap.
  struct Caps {
    std::int64_t maxConnections = 0;
    std::int64_t maxPerAddress = 0;
  };
  enum class Refused { kNone, kGlobal, kPerAddress };
  struct Added {
    std::uint64_t id = 0;  // 0: refused, the caller closes the socket
    Refused refused = Refused::kNone;
    // Admitted: connections open with this one; kGlobal: connections open;
    // kPerAddress: open from `address`.
    std::int64_t open = 0;
  };

  // Counts a newly accepted socket from `address` (the client's address
  // without its port), unless a cap is reached.
  Added Admit(int fd, const std::string& address, Caps caps);
  // Counts a socket with no cap; its id.
  std::uint64_t Add(int fd) { return Admit(fd, {}, {}).id; }
  // The owner is about to close its descriptor (or has closed it, when the
  // last bytes need not count): the last bytes are counted and
  // ActiveConnections drops.
  void Finish(std::uint64_t id);
  // The socket is about to belong to the gRPC server as `handed_fd`. The
  // connection ends when the socket is shut down or reset, or when gRPC has
  // closed `handed_fd`; then its last bytes are counted and `on_end` runs.
  // False (and the connection finished) when no descriptor is left for the
  // duplicate that watches it. A `handed_fd` of -1: the owner's number is
  // never looked at again (a taken-over stream that closes itself); the
  // connection ends when its socket is shut down or Finish is called.
  bool Watch(std::uint64_t id, int handed_fd, std::function<void()> on_end);
  // Adds what every live socket moved since the last reading.
  void Refresh();
  // Live connections.
  std::size_t size() const;

 private:
  // One connection. Its fields are guarded by its own lock `m`, so that a
  // reading of its counts never holds the tracker's lock.
  struct Entry {
    std::mutex m;
    int fd = -1;                // the owner's descriptor, or our duplicate once watched
    bool done = false;          // ended: fd is no longer ours to read
    std::int64_t received = 0;  // counted so far
    std::int64_t sent = 0;
    bool watched = false;
    int handed_fd = -1;
    dev_t dev = 0;              // the socket that fd names
    ino_t ino = 0;
    std::string address;
    std::function<void()> on_end;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  void Loop();
  // Reads the counts of `e` (its lock held) and adds the growth to
  // `rx`/`tx`; `final` also settles the end-of-stream marker; a socket that
  // cannot be read adds nothing.
  static void Measure(Entry& e, bool final, std::int64_t& rx, std::int64_t& tx);
  void AddToStats(std::int64_t rx, std::int64_t tx, int closed);
  // Removes `id` and its address count (mu_ held); null when unknown.
  EntryPtr TakeLocked(std::uint64_t id);
  // Counts the last bytes of a taken entry and lets its descriptor go.
  std::function<void()> End(Entry& e, std::int64_t& rx, std::int64_t& tx);

  NetworkStats* stats_;
  lib::Duration interval_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;                           // guarded by mu_
  std::map<std::uint64_t, EntryPtr> entries_;           // guarded by mu_
  std::map<std::string, std::int64_t> per_address_;     // guarded by mu_
  std::thread thread_;
};

}  // namespace kestova::server::listener_internal
