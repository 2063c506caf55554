// What one serve-loop cycle needs of the configuration, and the rules that
// turn configured addresses and TLS versions into listeners and limits.
//
//   ListenerConfig c = ReadListenerConfig(cfg);       // read lock inside
//   Network n = NetworkOf("::0");                      // Network::kTCP6
//   ListenAddress("::1", 51201);                       // "[::1]:51201"
//   TLSVersionChoice v = ChooseTLSVersions({"1.2", "1.1"});  // 1.2 only, "1.1" unknown
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/time.h"

namespace kestova::server {

struct tConfig;

struct ListenerConfig {
  std::vector<std::string> addresses;     // "grpcServerAddress"
  std::int64_t port = 0;                  // "grpcServerPort"
  std::vector<std::string> certificates;  // "grpcServerCerts": UUIDs; empty means no TLS
  std::vector<std::string> tlsVersions;   // "grpcServerTlsVersions"
  // GetHTTPIdleTimeout: a keep-alive connection idle that long closes, and
  // so does one whose body read or reply write moves no byte for that long.
  lib::Duration idleTimeout = std::chrono::seconds(120);
  lib::Duration shutdownTimeout = std::chrono::seconds(10);  // GetHTTPShutdownTimeout
  // Fixed in the server; tests shorten them.
  lib::Duration headerTimeout = std::chrono::seconds(10);     // request header, and the sniff of a plain cycle
  lib::Duration firstByteTimeout = std::chrono::seconds(5);   // first byte of a connection in a TLS cycle
  lib::Duration handshakeTimeout = std::chrono::seconds(10);  // TLS handshake
  // Connection caps ("limits"."capacity"), checked at accept; 0: no cap.
  std::int64_t maxConnections = 10000;
  std::int64_t maxConnectionsPerAddress = 512;
  // Past `overloadPercent` % of maxConnections a keep-alive connection idles
  // at most `overloadIdleTimeout`, and a connection over the cap takes the
  // place of the oldest idle one. Fixed in the server; tests change them.
  std::int64_t overloadPercent = 80;
  lib::Duration overloadIdleTimeout = std::chrono::seconds(5);
  // Requests of one client address queued for a worker; 0: no bound.
  std::int64_t maxWaitingPerAddress = 64;
  // A request body longer than `bodyRateFreeBytes` must move a byte every
  // `bodyStall` and `bodyMinBytesPerSecond` on average over each
  // `bodyMinRateWindow`; a shorter one only has the idle time-out.
  std::int64_t bodyRateFreeBytes = 64 * 1024;
  lib::Duration bodyStall = std::chrono::seconds(10);
  std::int64_t bodyMinBytesPerSecond = 1024;
  lib::Duration bodyMinRateWindow = std::chrono::seconds(30);
};

// The listener settings of the configuration, lists read under its read lock.
ListenerConfig ReadListenerConfig(const tConfig& cfg);

enum class Network { kTCP4, kTCP6, kTCP };

// "tcp4", "tcp6" or "tcp".
std::string_view NetworkName(Network n);
// kTCP4 for an IPv4 literal (also in its IPv4-mapped IPv6 form), kTCP6 for
// any other IPv6 literal ("::0" and "::" included), kTCP for a host name.
Network NetworkOf(std::string_view address);
// The address, a colon and the port; an address holding a colon goes in
// square brackets first.
std::string ListenAddress(std::string_view address, std::int64_t port);

// The host of a Host header or request authority without its port: a host
// ending in "]" has none; otherwise ":<port>" goes after the last "]", or
// after the last ":" when there are no brackets. Brackets stay:
// "[::1]:51201" gives "[::1]", "server.example:80" gives "server.example".
std::string HostWithoutPort(std::string_view host);

// The TLS versions a cycle allows, decided from "grpcServerTlsVersions".
struct TLSVersionChoice {
  enum class Kind { kBoth, kOnly12, kOnly13, kDefault13 };
  Kind kind = Kind::kDefault13;
  bool allow12 = false;  // TLS 1.2 allowed (1.3 always is, unless kOnly12)
  bool allow13 = true;
  std::vector<std::string> unknown;  // entries that are neither "1.2" nor "1.3"
};

// An empty list counts as the single entry "1.3".
TLSVersionChoice ChooseTLSVersions(const std::vector<std::string>& entries);

}  // namespace kestova::server
