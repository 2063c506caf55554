// A loopback SNTP answerer for tests: it answers every query with its own
// clock plus a set offset (RFC 4330 server answer), or stays silent, or
// answers with a packet the test supplies.
//
//   lib::FakeClock clock(...);
//   SNTPAnswerer a(clock, std::chrono::seconds(3));
//   NTPServer s{.name = a.address(), .host = "127.0.0.1", .port = a.port()};
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "lib/time.h"
#include "server/operations/diagnostics/sntp.h"

namespace kestova::server::diagnostics::testing {

class SNTPAnswerer {
 public:
  // Makes the answer to a query (its 48 bytes); none: the standard answer.
  using Maker = std::function<std::string(std::string_view query)>;

  SNTPAnswerer(const lib::Clock& clock, lib::Duration offset, bool silent = false, Maker maker = {})
      : clock_(clock), offset_(offset), silent_(silent), maker_(std::move(maker)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;  // the kernel's pick: no other process can hold it
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SNTPAnswerer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  SNTPAnswerer(const SNTPAnswerer&) = delete;
  SNTPAnswerer& operator=(const SNTPAnswerer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  NTPServer server() const { return NTPServer{address(), "127.0.0.1", port_, ""}; }
  int queries() const { return queries_.load(); }

  // The standard answer: stratum 2, the query's transmit time as origin,
  // receive and transmit time = the clock plus the offset.
  static std::string Answer(std::string_view query, std::uint64_t now) {
    std::string p(kSNTPPacketSize, '\0');
    p[0] = static_cast<char>(0 << 6 | 4 << 3 | 4);
    p[1] = 2;
    p[3] = static_cast<char>(-20);
    p[12] = 'T', p[13] = 'E', p[14] = 'S', p[15] = 'T';
    auto put = [&p](std::size_t at, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) p[at + i] = static_cast<char>(v >> (56 - 8 * i));
    };
    put(16, now - (std::uint64_t{16} << 32));
    for (int i = 0; i < 8; ++i) p[24 + i] = query.size() >= 48 ? query[40 + i] : 0;
    put(32, now);
    put(40, now);
    return p;
  }

 private:
  void Loop() {
    char buf[512];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      if (silent_) continue;
      const std::string_view query(buf, static_cast<std::size_t>(n));
      const std::string answer = maker_ ? maker_(query) : Answer(query, ToNTPTime(clock_.Now().Add(offset_)));
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const lib::Clock& clock_;
  lib::Duration offset_;
  bool silent_;
  Maker maker_;
  int fd_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace kestova::server::diagnostics::testing
