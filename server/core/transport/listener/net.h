// Listening sockets, peer address texts and protocol detection (internal to
// the listener).
#pragma once

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/error.h"
#include "server/core/transport/listener/listener_config.h"

namespace kestova::server::listener_internal {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ListenSocket {
  int fd = -1;
  Network network = Network::kTCP;
  std::string listen_address;  // as configured: "0.0.0.0:51201", "[::0]:51201"
  std::string bound;           // as bound: "0.0.0.0:51201", "[::]:51201"
};

// Opens, binds and listens: SO_REUSEADDR always, IPV6_V6ONLY on IPv6
// sockets, a host name on its first resolved address. The error reads like
// "listen tcp4 0.0.0.0:51201: bind: Address already in use".
lib::Result<ListenSocket> OpenListenSocket(const std::string& address, std::int64_t port);

// "ip:port" or "[v6]:port".
std::string SocketAddressText(const sockaddr* sa);
std::string PeerAddressText(int fd);

enum class Sniffed {
  kTLS,       // first byte 0x16 (TLS cycles only)
  kHTTP2,     // the HTTP/2 client connection preface
  kHTTP1,     // anything else
  kFailed,    // closed, timed out or failed before the kind was known
  kStopped,   // the wait was cancelled: the connection is being closed
};

struct SniffResult {
  Sniffed kind = Sniffed::kFailed;
  bool got_first_byte = false;
  std::string error;  // kFailed: "i/o timeout", "EOF" or the system's text
};

// Looks at the first bytes without consuming them: they stay in the socket
// for whoever serves it (gRPC reads the preface itself). Runs on the
// socket's context and waits asynchronously: `first_byte_deadline` bounds
// the wait for the first byte, `deadline` the whole look. While a prefix of
// the preface is in, the socket reports readable only once more than that
// has arrived (SO_RCVLOWAT), so no wake-up is wasted. Cancelling the
// socket's operations ends it with kStopped.
boost::asio::awaitable<SniffResult> Sniff(boost::asio::ip::tcp::socket& sock, bool tls_cycle,
                                          SteadyTime first_byte_deadline, SteadyTime deadline);

}  // namespace kestova::server::listener_internal
