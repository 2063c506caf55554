#include "testutil/port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace kestova::testutil {
namespace {

// Whether a socket of this family and type can be bound to the port on the
// wildcard address without SO_REUSEADDR, so that a connection of an earlier
// server on the port, lingering in TIME_WAIT, keeps it from being picked: a
// test that binds without that option (as one standing for another program
// on the port does) would find it taken. A family the machine lacks holds
// nothing.
bool Bindable(int family, int type, int port) {
  const int fd = ::socket(family, type, 0);
  if (fd < 0) return true;
  const int on = 1;
  bool ok;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

// The ports to pick from: those below the ephemeral range (Linux's default
// is 32768-60999), or above it when it starts too low to leave room.
std::pair<int, int> PickRange() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;
  if (low > 12000) return {10000, low - 1};
  if (high < 63000) return {high + 1, 65535};
  return {1024, 65535};
}

}  // namespace

bool PortFree(int port) {
  return Bindable(AF_INET, SOCK_STREAM, port) && Bindable(AF_INET6, SOCK_STREAM, port) &&
         Bindable(AF_INET, SOCK_DGRAM, port);
}

int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}() ^
                          static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const std::pair<int, int> range = PickRange();
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(range.first, range.second);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(rng);
    if (given.count(port) != 0) continue;
    if (PortFree(port)) {
      given.insert(port);
      return port;
    }
  }
  return 0;
}

}  // namespace kestova::testutil
