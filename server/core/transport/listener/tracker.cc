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
  std::vector<EntryPtr> taken;
  {
    std::lock_guard lock(mu_);
    while (!entries_.empty()) taken.push_back(TakeLocked(entries_.begin()->first));
  }
  for (auto& e : taken) {
    ends.push_back(End(*e, rx, tx));
    ++closed;
  }
  AddToStats(rx, tx, closed);
  for (auto& f : ends)
    if (f) f();
  close(wake_fd_);
  close(epoll_fd_);
}

ConnectionTracker::Added ConnectionTracker::Admit(int fd, const std::string& address, Caps caps) {
  Added out;
  {
    std::lock_guard lock(mu_);
    const auto open = static_cast<std::int64_t>(entries_.size());
    if (caps.maxConnections > 0 && open >= caps.maxConnections) {
      out.refused = Refused::kGlobal;
      out.open = open;
      return out;
    }
    if (caps.maxPerAddress > 0) {
      auto it = per_address_.find(address);
      const std::int64_t from = it == per_address_.end() ? 0 : it->second;
      if (from >= caps.maxPerAddress) {
        out.refused = Refused::kPerAddress;
        out.open = from;
        return out;
      }
    }
    out.id = next_id_++;
    auto e = std::make_shared<Entry>();
    e->fd = fd;
    struct stat st{};
    if (fstat(fd, &st) == 0) {
      e->dev = st.st_dev;
      e->ino = st.st_ino;
    }
    e->address = address;
    ++per_address_[address];
    entries_.emplace(out.id, std::move(e));
    out.open = open + 1;
  }
  std::unique_lock stats_lock(stats_->mu);
  ++stats_->ActiveConnections;
  return out;
}

void ConnectionTracker::Measure(Entry& e, bool final, std::int64_t& rx, std::int64_t& tx) {
  if (e.done || e.fd < 0) return;
  // The owner's descriptor may already be closed (a taken-over stream closes
  // itself) and its number reused: never read another socket's counts.
  if (!e.watched && !HandedDescriptorStillNames(e.fd, e.dev, e.ino)) return;
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(e.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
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
        getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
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

ConnectionTracker::EntryPtr ConnectionTracker::TakeLocked(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  EntryPtr e = std::move(it->second);
  entries_.erase(it);
  auto at = per_address_.find(e->address);
  if (at != per_address_.end() && --at->second <= 0) per_address_.erase(at);
  return e;
}

std::function<void()> ConnectionTracker::End(Entry& e, std::int64_t& rx, std::int64_t& tx) {
  // A reading under way elsewhere finishes before the descriptor goes.
  std::lock_guard lock(e.m);
  Measure(e, /*final=*/true, rx, tx);
  if (e.watched && e.fd >= 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.fd, nullptr);
    close(e.fd);
  }
  e.done = true;
  e.fd = -1;
  return std::move(e.on_end);
}

void ConnectionTracker::Finish(std::uint64_t id) {
  EntryPtr e;
  {
    std::lock_guard lock(mu_);
    e = TakeLocked(id);
  }
  if (e == nullptr) return;
  std::int64_t rx = 0, tx = 0;
  auto on_end = End(*e, rx, tx);
  AddToStats(rx, tx, 1);
  if (on_end) on_end();
}

bool ConnectionTracker::Watch(std::uint64_t id, int handed_fd, std::function<void()> on_end) {
  EntryPtr e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  {
    std::lock_guard lock(e->m);
    int dup_fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd >= 0) {
      struct stat st{};
      if (fstat(dup_fd, &st) == 0) {
        e->dev = st.st_dev;
        e->ino = st.st_ino;
      }
      e->fd = dup_fd;
      e->watched = true;
      e->handed_fd = handed_fd;
      e->on_end = std::move(on_end);
      // No event bits: only hang-up and error are reported, so the data that
      // gRPC reads and writes never wakes this thread.
      epoll_event ev{};
      ev.events = 0;
      ev.data.u64 = id;
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, dup_fd, &ev);
      return true;
    }
  }
  Finish(id);
  return false;
}

void ConnectionTracker::Refresh() {
  std::int64_t rx = 0, tx = 0;
  std::vector<std::pair<std::uint64_t, EntryPtr>> live;
  {
    // Only the list is copied under the lock that accept and close take;
    // the sockets are read outside it.
    std::lock_guard lock(mu_);
    live.reserve(entries_.size());
    for (auto& [id, e] : entries_) live.emplace_back(id, e);
  }
  std::vector<std::uint64_t> gone;
  for (auto& [id, e] : live) {
    std::lock_guard lock(e->m);
    if (e->done) continue;
    if (e->watched && e->handed_fd >= 0) {
      // gRPC closed its descriptor (the number may already serve another
      // socket) without shutting the socket down: our duplicate is all
      // that keeps it open.
      if (!HandedDescriptorStillNames(e->handed_fd, e->dev, e->ino)) {
        gone.push_back(id);
        continue;
      }
    }
    Measure(*e, /*final=*/false, rx, tx);
  }
  AddToStats(rx, tx, 0);
  for (auto id : gone) Finish(id);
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
