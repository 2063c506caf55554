/*
 * Copies the listener's settings out of the shared configuration and interprets the address and
 * TLS entries in them. ReadListenerConfig returns a snapshot that needs no lock afterwards. The
 * other functions are pure: they depend on their arguments alone and can be called in any order
 * from any thread.
 */
#include "server/core/transport/listener/listener_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <shared_mutex>

#include "lib/format.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

ListenerConfig ReadListenerConfig(const tConfig& cfg) {
  ListenerConfig c;
  {
    // The lock ends with this block, because a thread that already holds a shared_mutex must not
    // lock it again, as the getters below do.
    std::shared_lock lock(cfg.lock);
    c.addresses = cfg.grpcServerAddress;
    c.port = cfg.grpcServerPort;
    c.certificates = cfg.grpcServerCerts;
    c.tlsVersions = cfg.grpcServerTlsVersions;
  }
  // The getters take the read lock themselves.
  c.idleTimeout = cfg.GetHTTPIdleTimeout();
  c.shutdownTimeout = cfg.GetHTTPShutdownTimeout();
  // Header, handshake and overload settings are not read here and keep the defaults of
  // ListenerConfig.
  const CapacitySettings capacity = cfg.GetCapacity();
  c.maxConnections = capacity.maxConnections;
  c.maxConnectionsPerAddress = capacity.maxConnectionsPerAddress;
  c.maxWaitingPerAddress = capacity.maxWaitingRequestsPerAddress;
  c.bodyStall = capacity.bodyStall;
  c.bodyMinBytesPerSecond = capacity.bodyMinBytesPerSecond;
  c.bodyMinRateWindow = capacity.bodyMinRateWindow;
  return c;
}

std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.back() == ']') return std::string(host);
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // In "[::1]x" the last colon is at 2 and the bracket at 4, so the colon belongs to the address.
  // In "[::1]:80" it is at 5 and starts the port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return std::string(host);
  }
  return std::string(host.substr(0, colon));
}

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::kTCP4: return "tcp4";
    case Network::kTCP6: return "tcp6";
    case Network::kTCP: break;
  }
  return "tcp";
}

Network NetworkOf(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return Network::kTCP4;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_V4MAPPED(&v6) ? Network::kTCP4 : Network::kTCP6;
  }
  return Network::kTCP;
}

std::string ListenAddress(std::string_view address, std::int64_t port) {
  if (address.find(':') != std::string_view::npos) return lib::Sprintf("[%s]:%d", address, port);
  return lib::Sprintf("%s:%d", address, port);
}

TLSVersionChoice ChooseTLSVersions(const std::vector<std::string>& entries) {
  TLSVersionChoice c;
  bool has12 = false, has13 = false;
  // An empty list ends as kOnly13, while a list of unknown entries alone ends as kDefault13; both
  // allow just 1.3.
  if (entries.empty()) has13 = true;
  for (const auto& e : entries) {
    if (e == "1.2") {
      has12 = true;
    } else if (e == "1.3") {
      has13 = true;
    } else {
      c.unknown.push_back(e);
    }
  }
  using K = TLSVersionChoice::Kind;
  if (has12 && has13) {
    c.kind = K::kBoth;
  } else if (has12) {
    c.kind = K::kOnly12;
  } else if (has13) {
    c.kind = K::kOnly13;
  } else {
    c.kind = K::kDefault13;
  }
  c.allow12 = has12;
  // {"1.2", "1.1"} gives kOnly12, so 1.3 is off although one entry was unknown.
  c.allow13 = c.kind != K::kOnly12;
  return c;
}

}  // namespace kestova::server
