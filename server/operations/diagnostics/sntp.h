// The SNTP client of the server time check (RFC 4330 over UDP): one query,
// one answer checked against it, and the clock offset and round-trip delay
// computed from the four time stamps of the exchange.
//
//   NTPServer s = ParseNTPServers("time.example.org,127.0.0.1:12300")[1];
//   auto answer = QuerySNTP(s, std::chrono::seconds(30), lib::SystemClock());
//   if (answer.ok()) ... answer->offset  // server clock minus local clock
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::server::diagnostics {

inline constexpr std::size_t kSNTPPacketSize = 48;
inline constexpr int kNTPPort = 123;

// One entry of the server list.
struct NTPServer {
  std::string name;  // the entry as written, shown in texts
  std::string host;
  int port = kNTPPort;
  std::string error;  // why the entry cannot be used; "" when it can
};

// "host[:port]" entries separated by commas; blanks around an entry and
// empty entries are dropped. An IPv6 address takes its port in the form
// "[::1]:123"; a bare one has port 123.
std::vector<NTPServer> ParseNTPServers(std::string_view list);

// NTP time stamps: seconds since 1900 in the high 32 bits, the fraction in
// the low 32 bits (the era a time stamp belongs to follows from the
// differences, which wrap).
std::uint64_t ToNTPTime(const lib::Time& t);

// The client query of protocol version 4 carrying `transmit`.
std::string SNTPQuery(std::uint64_t transmit);

struct SNTPAnswer {
  lib::Duration offset;  // server clock minus local clock
  lib::Duration delay;   // round trip less the server's own time
  int stratum = 0;
};

// Checks an answer to the query sent at `sent` (its transmit time stamp)
// and received at `received`, and computes offset and delay. Errors:
// "answer too short: %d bytes", "not a server answer (mode %d)", "invalid
// protocol version %d", "kiss of death: %s", "invalid stratum %d", "server
// clock not synchronized", "answer does not match the query", "invalid
// transmit time", "invalid receive time", "root distance too large: %v".
lib::Result<SNTPAnswer> ParseSNTPAnswer(std::string_view packet, std::uint64_t sent, std::uint64_t received);

// One query to the server within `timeout` (name resolution included),
// with local times from `clock`.
lib::Result<SNTPAnswer> QuerySNTP(const NTPServer& server, lib::Duration timeout, const lib::Clock& clock);

}  // namespace kestova::server::diagnostics
