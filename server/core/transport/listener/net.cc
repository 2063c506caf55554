#include "server/core/transport/listener/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/format.h"

namespace kestova::server::listener_internal {
namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kPrefaceLen = sizeof kPreface - 1;

std::string SysError(int err) { return std::strerror(err); }

}  // namespace

std::string SocketAddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return lib::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return lib::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

std::string PeerAddressText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  return SocketAddressText(reinterpret_cast<sockaddr*>(&ss));
}

lib::Result<ListenSocket> OpenListenSocket(const std::string& address, std::int64_t port) {
  ListenSocket ls;
  ls.network = NetworkOf(address);
  ls.listen_address = ListenAddress(address, port);
  auto fail = [&](std::string_view op, const std::string& why) {
    if (ls.fd >= 0) close(ls.fd);
    return lib::Error(lib::Sprintf("listen %s %s: %s%s", NetworkName(ls.network), ls.listen_address, op, why));
  };
  if (port < 0 || port > 65535) return fail("", "invalid port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ls.network == Network::kTCP4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
      in6_addr v6{};
      inet_pton(AF_INET6, address.c_str(), &v6);
      std::memcpy(&in->sin_addr, &v6.s6_addr[12], 4);  // IPv4-mapped form
    }
    len = sizeof(sockaddr_in);
  } else if (ls.network == Network::kTCP6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      return fail("", lib::Sprintf("lookup %s: %s", address, rc == EAI_SYSTEM ? SysError(errno) : gai_strerror(rc)));
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
  }

  ls.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls.fd < 0) return fail("socket: ", SysError(errno));
  int one = 1;
  if (setsockopt(ls.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt: ", SysError(errno));
  if (ss.ss_family == AF_INET6 && setsockopt(ls.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail("setsockopt: ", SysError(errno));
  if (bind(ls.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind: ", SysError(errno));
  if (listen(ls.fd, SOMAXCONN) != 0) return fail("listen: ", SysError(errno));

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(ls.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  ls.bound = SocketAddressText(reinterpret_cast<sockaddr*>(&bound));
  return ls;
}

SniffResult Sniff(int fd, int stop_fd, bool tls_cycle, SteadyTime first_byte_deadline, SteadyTime deadline) {
  SniffResult r;
  unsigned char buf[kPrefaceLen];
  std::size_t have = 0;
  int lowat = 1;
  auto restore = [&] {
    if (lowat != 1) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  };
  for (;;) {
    SteadyTime until = r.got_first_byte ? deadline : std::min(first_byte_deadline, deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = "i/o timeout";
      break;
    }
    pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = SysError(errno);
      break;
    }
    if (p[1].revents != 0) {
      r.kind = Sniffed::kStopped;
      break;
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    ssize_t got = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
      r.error = "EOF";
      break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      r.error = SysError(errno);
      break;
    }
    r.got_first_byte = true;
    auto size = static_cast<std::size_t>(got);
    if (tls_cycle && buf[0] == 0x16) {
      r.kind = Sniffed::kTLS;
      break;
    }
    if (std::memcmp(buf, kPreface, size) != 0) {
      r.kind = Sniffed::kHTTP1;
      break;
    }
    if (size == kPrefaceLen) {
      r.kind = Sniffed::kHTTP2;
      break;
    }
    if (size == have && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      r.error = "EOF";  // the client stopped in the middle of a preface
      break;
    }
    have = size;
    // Peeked bytes stay readable; wake again only once more have arrived.
    lowat = static_cast<int>(have) + 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  }
  restore();
  return r;
}

}  // namespace kestova::server::listener_internal
