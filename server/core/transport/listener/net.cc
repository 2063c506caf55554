/*
 * Opens listening sockets, renders socket addresses as text and tells which protocol a new
 * connection speaks. OpenListenSocket turns the configured address into a sockaddr, takes a socket
 * through its options, bind and listen, then reads back the address actually bound. Sniff is a
 * coroutine that loops over peek, classify and wait until it has a verdict, an error or a
 * cancellation, and it leaves the bytes unread for the code that serves the connection.
 */
#include "server/core/transport/listener/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "lib/format.h"
#include "server/core/transport/listener/io_pool.h"

namespace kestova::server::listener_internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Woken = Readiness<tcp::socket>::Woken;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Drops the terminating NUL of the literal, which leaves the 24 bytes a client sends.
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

// Gives "unknown" when getpeername fails, for instance because the peer has already gone.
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
  // Closes the descriptor on each failure after socket(). Callers build the errno text as an
  // argument, so it is taken before close can change errno.
  auto fail = [&](std::string_view op, const std::string& why) {
    if (ls.fd >= 0) close(ls.fd);
    return lib::Error(lib::Sprintf("listen %s %s: %s%s", NetworkName(ls.network), ls.listen_address, op, why));
  };
  // Checked before the 16-bit casts below, where 70000 would wrap to 4464. Port 0 passes and lets
  // the kernel choose.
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
    // Copied out because freeaddrinfo releases the list that owns the address.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
  }

  ls.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls.fd < 0) return fail("socket: ", SysError(errno));
  int one = 1;
  if (setsockopt(ls.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt: ", SysError(errno));
  // Must be set before bind. It keeps an IPv6 wildcard socket off IPv4, so a separate IPv4 socket
  // can hold the same port.
  if (ss.ss_family == AF_INET6 && setsockopt(ls.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return fail("setsockopt: ", SysError(errno));
  if (bind(ls.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind: ", SysError(errno));
  if (listen(ls.fd, SOMAXCONN) != 0) return fail("listen: ", SysError(errno));

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With port 0 this is where the chosen port becomes known.
  getsockname(ls.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  ls.bound = SocketAddressText(reinterpret_cast<sockaddr*>(&bound));
  return ls;
}

// Looks at the first bytes without consuming them: they stay in the socket
// for whoever serves it (gRPC reads the preface itself). `first_byte`
// bounds the wait for the first byte, `whole` the whole look. While a
// prefix of the preface is in, the socket reports readable only once more
// than that has arrived (SO_RCVLOWAT), so no wake-up is wasted.
asio::awaitable<SniffResult> Sniff(tcp::socket& sock, bool tls_cycle, SteadyTime first_byte, SteadyTime whole) {
  SniffResult r;
  const int fd = sock.native_handle();
  unsigned char buf[kPrefaceLen];
  std::size_t have = 0;
  int lowat = 1;
  for (;;) {
    // Until a byte arrives the earlier of the two deadlines applies; after that only the whole
    // one.
    SteadyTime until = r.got_first_byte ? whole : std::min(first_byte, whole);
    if (std::chrono::steady_clock::now() >= until) {
      r.error = "i/o timeout";
      break;
    }
    Readiness<tcp::socket> ready(sock, until);
    ssize_t got = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
      r.error = "EOF";
      break;
    }
    // EAGAIN and EINTR are no failure: they fall through to the wait below.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      r.error = std::strerror(errno);
      break;
    }
    if (got > 0) {
      r.got_first_byte = true;
      auto size = static_cast<std::size_t>(got);
      if (tls_cycle && buf[0] == 0x16) {
        r.kind = Sniffed::kTLS;
        break;
      }
      // Compares only what has arrived: "PRI" still matches and waits for more, while "POST"
      // differs at its second byte and is HTTP/1. Without a TLS cycle a 0x16 byte ends here too.
      if (std::memcmp(buf, kPreface, size) != 0) {
        r.kind = Sniffed::kHTTP1;
        break;
      }
      if (size == kPrefaceLen) {
        r.kind = Sniffed::kHTTP2;
        break;
      }
      if (size == have) {
        // Woken with nothing new: has the client ended in the middle of a preface?
        pollfd p{fd, POLLRDHUP, 0};
        // The unread prefix keeps recv from returning 0, so the client's end shows only in the
        // poll flags.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          r.error = "EOF";
          break;
        }
      } else {
        have = size;
        // Peeked bytes stay readable; wake again only once more have arrived.
        lowat = static_cast<int>(have) + 1;
        // With 3 bytes in, the mark becomes 4.
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
      }
    }
    const auto woken = co_await ready.Wait();
    if (woken == Woken::kCancelled) {
      r.kind = Sniffed::kStopped;
      break;
    }
    if (woken == Woken::kDeadline) {
      r.error = "i/o timeout";
      break;
    }
  }
  boost::system::error_code ec;
  sock.cancel(ec);
  // Put back for the next reader, which could otherwise wait for bytes that a short message never
  // brings.
  if (lowat != 1) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  co_return r;
}

}  // namespace kestova::server::listener_internal
