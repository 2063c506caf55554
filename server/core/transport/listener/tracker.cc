#include "server/core/transport/listener/tracker.h"

// <linux/tcp.h> has the TCP_INFO layout of the running kernel; glibc's
// <netinet/tcp.h> stops at older fields and must not be mixed with it.
#include <linux/tcp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace kestova::server::listener_internal {
namespace {

// Kernel TCP states (include/net/tcp_states.h).
enum : int {
  kEstablished = 1,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kTimeWait = 6,
  kClose = 7,
  kCloseWait = 8,
  kLastAck = 9,
  kClosing = 11,
};

// Whether the descriptor number `fd` still names the socket (dev, ino). Its
// owner may have closed the number, and another thread may have reused it,
// at any moment: this probe reads a descriptor other threads own by design
// (ThreadSanitizer reports it; tools/sanitizers/tsan.supp names this function).
[[gnu::noinline]] bool HandedDescriptorStillNames(int fd, dev_t dev, ino_t ino) {
  struct stat st{};
  return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

ConnectionTracker::ConnectionTracker(NetworkStats* stats, lib::Duration interval)
    : stats_(stats), interval_(interval) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = std::thread([this] { Loop(); });
}

ConnectionTracker::~ConnectionTracker() {
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  std::vector<std::function<void()>> ends;
  std::int64_t rx = 0, tx = 0;
  int closed = 0;
  {
    std::lock_guard lock(mu_);
    while (!entries_.empty()) {
      ends.push_back(EndLocked(entries_.begin()->first, rx, tx));
      ++closed;
    }
  }
  AddToStats(rx, tx, closed);
  for (auto& f : ends)
    if (f) f();
  close(wake_fd_);
  close(epoll_fd_);
}

std::uint64_t ConnectionTracker::Add(int fd) {
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return 0;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    Entry e;
    e.dup = dup_fd;
    entries_.emplace(id, std::move(e));
  }
  std::unique_lock stats_lock(stats_->mu);
  ++stats_->ActiveConnections;
  return id;
}

void ConnectionTracker::Measure(Entry& e, bool final, std::int64_t& rx, std::int64_t& tx) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(e.dup, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof ti.tcpi_bytes_retrans) {
    return;
  }
  // The peer's FIN advances the received sequence by one without being a
  // byte of data. While it is uncertain whether it came, a periodic reading
  // leaves that byte out; the final one decides.
  bool fin = false;
  switch (ti.tcpi_state) {
    case kEstablished:
    case kFinWait1:
    case kFinWait2:
      break;
    case kCloseWait:
    case kLastAck:
    case kClosing:
    case kTimeWait:
      fin = true;
      break;
    case kClose:
      if (final) {
        // A graceful end (LAST_ACK acknowledged) leaves no error; a reset
        // after the FIN is reported as EPIPE, any other reset as ECONNRESET.
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(e.dup, SOL_SOCKET, SO_ERROR, &err, &elen);
        fin = err == 0 || err == EPIPE;
      } else {
        fin = ti.tcpi_bytes_received > 0;
      }
      break;
    default:
      fin = !final && ti.tcpi_bytes_received > 0;
      break;
  }
  auto received = static_cast<std::int64_t>(ti.tcpi_bytes_received) - (fin ? 1 : 0);
  // Bytes the server wrote: those transmitted once and, at the end, those
  // still queued (the kernel goes on sending them after a graceful close).
  // A periodic reading leaves the queued ones out: a reset drops them, and a
  // count never goes back.
  auto sent = static_cast<std::int64_t>(ti.tcpi_bytes_sent - ti.tcpi_bytes_retrans) +
              (final ? static_cast<std::int64_t>(ti.tcpi_notsent_bytes) : 0);
  if (received > e.received) {
    rx += received - e.received;
    e.received = received;
  }
  if (sent > e.sent) {
    tx += sent - e.sent;
    e.sent = sent;
  }
}

void ConnectionTracker::AddToStats(std::int64_t rx, std::int64_t tx, int closed) {
  if (rx == 0 && tx == 0 && closed == 0) return;
  std::unique_lock lock(stats_->mu);
  stats_->TotalBytesReceived += rx;
  stats_->TotalBytesSent += tx;
  stats_->ActiveConnections -= closed;
}

std::function<void()> ConnectionTracker::EndLocked(std::uint64_t id, std::int64_t& rx, std::int64_t& tx) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  Measure(e, /*final=*/true, rx, tx);
  if (e.watched) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.dup, nullptr);
  close(e.dup);
  auto on_end = std::move(e.on_end);
  entries_.erase(it);
  return on_end;
}

void ConnectionTracker::Finish(std::uint64_t id) {
  std::int64_t rx = 0, tx = 0;
  std::function<void()> on_end;
  bool found;
  {
    std::lock_guard lock(mu_);
    found = entries_.count(id) > 0;
    on_end = EndLocked(id, rx, tx);
  }
  if (!found) return;
  AddToStats(rx, tx, 1);
  if (on_end) on_end();
}

void ConnectionTracker::Watch(std::uint64_t id, int handed_fd, std::function<void()> on_end) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  struct stat st{};
  if (fstat(e.dup, &st) == 0) {
    e.dev = st.st_dev;
    e.ino = st.st_ino;
  }
  e.watched = true;
  e.handed_fd = handed_fd;
  e.on_end = std::move(on_end);
  // No event bits: only hang-up and error are reported, so the data that
  // gRPC reads and writes never wakes this thread.
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = id;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, e.dup, &ev);
}

void ConnectionTracker::Refresh() {
  std::int64_t rx = 0, tx = 0;
  int closed = 0;
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> gone;
    for (auto& [id, e] : entries_) {
      if (e.watched) {
        // gRPC closed its descriptor (the number may already serve another
        // socket) without shutting the socket down: our duplicate is all
        // that keeps it open.
        if (!HandedDescriptorStillNames(e.handed_fd, e.dev, e.ino)) {
          gone.push_back(id);
          continue;
        }
      }
      Measure(e, /*final=*/false, rx, tx);
    }
    for (auto id : gone) {
      ends.push_back(EndLocked(id, rx, tx));
      ++closed;
    }
  }
  AddToStats(rx, tx, closed);
  for (auto& f : ends)
    if (f) f();
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ConnectionTracker::Loop() {
  auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count();
  if (interval_ms < 1) interval_ms = 1;
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
  epoll_event events[64];
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
    int n = epoll_wait(epoll_fd_, events, 64, wait > 0 ? static_cast<int>(wait) : 0);
    if (n < 0 && errno != EINTR) return;
    std::vector<std::uint64_t> hung_up;
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: its data member is read by value, never bound
      // to a reference (a misaligned reference is undefined).
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) return;  // stop
      hung_up.push_back(id);
    }
    for (auto id : hung_up) Finish(id);
    if (std::chrono::steady_clock::now() >= next) {
      Refresh();
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
    }
  }
}

}  // namespace kestova::server::listener_internal
