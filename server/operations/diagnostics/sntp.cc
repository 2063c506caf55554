/*
 * Measures how far a server's clock is from the local one with a single UDP exchange. List entries
 * are parsed into hosts and ports, and a bad entry keeps its error until a query on it returns
 * that error. A query stamps the local time, sends it and waits for a datagram that echoes the
 * stamp; the four times then give offset and delay. Time stamps stay 64-bit fixed point until
 * their differences are turned into nanoseconds.
 */
#include "server/operations/diagnostics/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::server::diagnostics {

namespace {

constexpr std::int64_t kNTPToUnix = 2208988800;  // seconds from 1900 to 1970
constexpr lib::Duration kMaxRootDistance = std::chrono::seconds(16);

// Reads big-endian; the caller makes sure that 8 bytes follow `at`. Without the unsigned cast, a
// byte of 0x80 or more would sign-extend and overwrite the higher bits.
std::uint64_t Get64(std::string_view p, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[at + i]);
  return v;
}

std::uint32_t Get32(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[at + i]);
  return v;
}

// A difference of two time stamps (wrapping, so across eras) in nanoseconds.
__int128 DiffNanos(std::uint64_t a, std::uint64_t b) {
  // The signed view of the wrapped difference is right while the times lie within 2^31 seconds: 1
  // s after a rollover less 1 s before it gives +2 s.
  const auto d = static_cast<std::int64_t>(a - b);
  const __int128 scaled = static_cast<__int128>(d) * 1000000000;
  // Division truncates toward zero, so half a unit is added away from zero to round to nearest: 3
  // units (0.70 ns) give 1, and -3 give -1.
  const __int128 half = static_cast<__int128>(1) << 31;
  return (scaled + (scaled < 0 ? -half : half)) / (static_cast<__int128>(1) << 32);
}

// NTP short format (16.16 seconds) in nanoseconds.
lib::Duration ShortNanos(std::uint32_t v) {
  // 0x00018000 is 1.5 s, so 1500000000 ns.
  return lib::Duration(static_cast<std::int64_t>(static_cast<__int128>(v) * 1000000000 / 65536));
}

lib::Result<int> Port(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the `end` test is what rejects
  // "123x".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return lib::Errorf("invalid port %q", text);
  }
  return port;
}

NTPServer ParseEntry(std::string_view entry) {
  NTPServer s;
  s.name = std::string(entry);
  std::string_view host = entry;
  std::string_view port;
  bool has_port = false;
  if (lib::StartsWith(entry, "[")) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      s.error = "missing ']' in address";
      return s;
    }
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        s.error = "unexpected text after address";
        return s;
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon splits host from port. "::1" has more, so it stays whole as the host with
    // the default port.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    has_port = true;
  }
  s.host = std::string(host);
  if (s.host.empty()) s.error = "missing host";
  // A colon with nothing after it still counts as a port, so "host:" is an error and does not fall
  // back to the default.
  if (has_port) {
    if (auto p = Port(port); p.ok()) {
      s.port = *p;
    } else if (s.error.empty()) {
      // The first error wins: ":99999" reports the missing host, not the port.
      s.error = p.error().message();
    }
  }
  return s;
}

// Closes the descriptor when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::string AddressText(const NTPServer& s) {
  return s.host.find(':') != std::string::npos ? lib::Sprintf("[%s]:%d", s.host, s.port)
                                              : lib::Sprintf("%s:%d", s.host, s.port);
}

}  // namespace

std::vector<NTPServer> ParseNTPServers(std::string_view list) {
  std::vector<NTPServer> out;
  for (const std::string& part : lib::Split(list, ",")) {
    std::string_view entry = lib::TrimSpace(part);
    if (!entry.empty()) out.push_back(ParseEntry(entry));
  }
  return out;
}

std::uint64_t ToNTPTime(const lib::Time& t) {
  const auto sec = static_cast<std::uint64_t>(t.Unix() + kNTPToUnix);
  // Rounded to nearest. Even 999999999 ns gives 4294967292, below 2^32, so the fraction cannot
  // spill into the seconds.
  const std::uint64_t frac = ((static_cast<std::uint64_t>(t.Nanosecond()) << 32) + 500000000) / 1000000000;
  return sec << 32 | frac;
}

std::string SNTPQuery(std::uint64_t transmit) {
  std::string p(kSNTPPacketSize, '\0');
  p[0] = static_cast<char>(0 << 6 | 4 << 3 | 3);  // no leap warning, version 4, client
  // Big-endian into bytes 40 to 47, the transmit field; the server returns the value as the origin
  // in bytes 24 to 31.
  for (int i = 0; i < 8; ++i) p[40 + i] = static_cast<char>(transmit >> (56 - 8 * i));
  return p;
}

lib::Result<SNTPAnswer> ParseSNTPAnswer(std::string_view p, std::uint64_t sent, std::uint64_t received) {
  // Comes first because the reads below use fixed offsets up to byte 47. Extra bytes are ignored.
  if (p.size() < kSNTPPacketSize) return lib::Errorf("answer too short: %d bytes", p.size());
  const int leap = static_cast<unsigned char>(p[0]) >> 6;
  const int version = static_cast<unsigned char>(p[0]) >> 3 & 7;
  const int mode = static_cast<unsigned char>(p[0]) & 7;
  const int stratum = static_cast<unsigned char>(p[1]);
  if (mode != 4) return lib::Errorf("not a server answer (mode %d)", mode);
  if (version < 1 || version > 4) return lib::Errorf("invalid protocol version %d", version);
  // Tested before the leap bits so that the server's code is reported even when it also claims an
  // unsynchronized clock. Unprintable bytes are left out of the text.
  if (stratum == 0) {
    std::string code;
    for (std::size_t i = 12; i < 16; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 0x20 && c < 0x7f) code.push_back(static_cast<char>(c));
    }
    return lib::Errorf("kiss of death: %s", code);
  }
  if (stratum > 15) return lib::Errorf("invalid stratum %d", stratum);
  if (leap == 3) return lib::Error("server clock not synchronized");
  const std::uint64_t origin = Get64(p, 24);
  const std::uint64_t receive = Get64(p, 32);
  const std::uint64_t transmit = Get64(p, 40);
  // QuerySNTP compares this message word for word to keep waiting, so both places must change
  // together.
  if (origin != sent) return lib::Error("answer does not match the query");
  if (transmit == 0) return lib::Error("invalid transmit time");
  if (receive == 0) return lib::Error("invalid receive time");
  const lib::Duration root_delay = ShortNanos(Get32(p, 4));
  const lib::Duration root_dispersion = ShortNanos(Get32(p, 8));
  // A root delay of 4 s and a dispersion of 15 s make 17 s and are refused; exactly 16 s passes.
  if (const lib::Duration distance = root_delay / 2 + root_dispersion; distance > kMaxRootDistance) {
    return lib::Errorf("root distance too large: %v", distance);
  }
  // offset = ((T2 - T1) + (T3 - T4)) / 2, delay = (T4 - T1) - (T3 - T2)
  const __int128 offset = (DiffNanos(receive, sent) + DiffNanos(transmit, received)) / 2;
  // With T1 = 100.0, T2 = 103.1, T3 = 103.2 and T4 = 100.3, the offset is (3.1 + 2.9) / 2 = 3.0 s
  // and the delay 0.3 - 0.1 = 0.2 s.
  __int128 delay = DiffNanos(received, sent) - DiffNanos(transmit, receive);
  // Clocks of different rate or resolution can make the server's own time exceed the round trip.
  if (delay < 0) delay = 0;
  SNTPAnswer a;
  a.offset = lib::Duration(static_cast<std::int64_t>(offset));
  a.delay = lib::Duration(static_cast<std::int64_t>(delay));
  a.stratum = stratum;
  return a;
}

lib::Result<SNTPAnswer> QuerySNTP(const NTPServer& server, lib::Duration timeout, const lib::Clock& clock) {
  if (!server.error.empty()) return lib::Error(server.error);
  // Taken before the lookup so that its time counts too. The steady clock is unaffected by wall
  // clock changes; `clock` supplies only the time stamps.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return lib::Errorf("lookup %s: %s", server.host, ::gai_strerror(rc));
  }
  Socket sock;
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sock.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock.fd < 0) {
      err = errno;
      continue;
    }
    // Connecting a UDP socket sends nothing: it fixes the peer, so that only that peer's datagrams
    // are received. Success does not mean that a server is there.
    if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    err = errno;
    ::close(sock.fd);
    // Marks the attempt as failed and keeps the destructor from closing the descriptor again.
    sock.fd = -1;
  }
  ::freeaddrinfo(found);
  const std::string address = AddressText(server);
  if (sock.fd < 0) return lib::Errorf("dial udp %s: %s", address, lib::ErrnoText(err));

  // Stamped after lookup and connect, so that neither counts as network delay.
  const std::uint64_t sent = ToNTPTime(clock.Now());
  const std::string query = SNTPQuery(sent);
  if (::send(sock.fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
    return lib::Errorf("write udp %s: %s", address, lib::ErrnoText(errno));
  }
  char buf[512];
  for (;;) {
    // Recomputed each round, so interruptions and stray datagrams cannot extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lib::Errorf("read udp %s: no answer within %v", address, timeout);
    pollfd pfd{sock.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return lib::Errorf("read udp %s: %s", address, lib::ErrnoText(errno));
    // The next round finds no time left and returns the timeout error.
    if (ready == 0) continue;
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Errorf("read udp %s: %s", address, lib::ErrnoText(errno));
    // Stamped before parsing, which would otherwise add to the delay.
    const std::uint64_t received = ToNTPTime(clock.Now());
    auto answer = ParseSNTPAnswer(std::string_view(buf, static_cast<std::size_t>(n)), sent, received);
    // A stray datagram that answers another query is no answer to this one.
    if (!answer.ok() && answer.error().message() == "answer does not match the query") continue;
    // Every other parse error ends the query at once, without a second try.
    return answer;
  }
}

}  // namespace kestova::server::diagnostics
