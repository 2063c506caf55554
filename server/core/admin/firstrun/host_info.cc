/*
 * Gathers the names and addresses that describe this machine. detectHostInfo starts from the fixed
 * localhost record, adds the host name, resolves that name to an address and back to find the
 * fully qualified name, and then appends the addresses of usable interfaces. It reaches the
 * machine only through the HostSystem it is given, which MachineHost implements with the POSIX
 * resolver and interface calls. A missing host name fails the detection, while resolver and
 * interface failures only leave a shorter record.
 */
#include "server/core/admin/firstrun/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::server {

namespace {

// The standard text form of a socket address; IPv4-mapped IPv6 addresses
// are written as IPv4. "" for other families.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return "";
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, buf, sizeof buf) == nullptr) return "";
      return buf;
    }
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return "";
    return buf;
  }
  return "";
}

class MachineHost final : public HostSystem {
 public:
  lib::Result<std::string> Hostname() const override {
    char buf[256] = {};
    // One byte of the zeroed buffer is held back, so the text ends in NUL even if a long name is
    // cut off.
    if (::gethostname(buf, sizeof buf - 1) != 0) return lib::Error(std::strerror(errno));
    return std::string(buf);
  }

  std::vector<std::string> LookupHost(const std::string& host) const override {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      std::string text = AddressText(ai->ai_addr);
      // The resolver's order is kept, because detectHostInfo goes on with the first entry.
      if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    ::freeaddrinfo(res);
    return out;
  }

  std::vector<std::string> LookupAddr(const std::string& address) const override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Both pointers view the same zeroed storage. The form of the text decides the family, and len
    // has to match it for getnameinfo.
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      return {};
    }
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD turns a missing name into a failure. Otherwise the numeric address would come
    // back as text and end up among the DNS names.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
      return {};
    }
    return {host};
  }

  lib::Result<std::vector<NetworkInterface>> Interfaces() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return lib::Errorf("route ip+net: %s", std::strerror(errno));
    // getifaddrs lists all IPv4 addresses before all IPv6 ones; group them
    // by interface, in the order of the interface index.
    std::map<unsigned, NetworkInterface> by_index;
    // Remembers the key chosen for each base name, so that all entries of an interface meet in one
    // record even when the system gives no index for it.
    std::map<std::string, unsigned> index_of;
    // Interfaces without an index get keys counted up from 1073741824, which sorts them after
    // those with ordinary, small indexes.
    unsigned next_unknown = 1u << 30;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      if (ifa->ifa_name == nullptr) continue;
      std::string name = ifa->ifa_name;
      // An IPv4 alias ("eth0:1") belongs to its interface.
      std::string base = name.substr(0, name.find(':'));
      unsigned index;
      if (auto it = index_of.find(base); it != index_of.end()) {
        index = it->second;
      } else {
        index = ::if_nametoindex(base.c_str());
        if (index == 0) index = next_unknown++;
        index_of[base] = index;
      }
      NetworkInterface& iface = by_index[index];
      if (iface.name.empty()) iface.name = base;
      // Only entries under the interface's own name set the flags; an alias such as "eth0:1"
      // contributes just its addresses.
      if (name == base) {
        iface.up = iface.up || (ifa->ifa_flags & IFF_UP) != 0;
        iface.loopback = iface.loopback || (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      }
      // An entry may carry no address. The interface is already recorded by now, so it still
      // appears in the result.
      if (ifa->ifa_addr == nullptr) continue;
      std::string text = AddressText(ifa->ifa_addr);
      if (!text.empty()) iface.addresses.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    std::vector<NetworkInterface> out;
    out.reserve(by_index.size());
    for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
    return out;
  }
};

}  // namespace

HostInfo StartingHostInfo() {
  HostInfo h;
  h.IPAddresses = {"127.0.0.1", "::1"};
  h.IPsForSAN = h.IPAddresses;
  h.DNSNames = {"localhost", "localhost.localdomain"};
  return h;
}

const HostSystem& SystemHost() {
  static const MachineHost host;
  return host;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

lib::Result<HostInfo> detectHostInfo(const HostSystem& sys, logging::Logger* logger) {
  HostInfo info = StartingHostInfo();

  auto hostname = sys.Hostname();
  if (!hostname.ok()) return lib::Errorf("failed to get hostname: %w", hostname.error());
  info.Hostname = *hostname;
  if (!info.Hostname.empty() && info.Hostname != "localhost") info.DNSNames.push_back(info.Hostname);

  // Failures of the look-ups only leave the fully qualified name unknown.
  const std::vector<std::string> addresses = sys.LookupHost(info.Hostname);
  if (!addresses.empty()) {
    const std::vector<std::string> names = sys.LookupAddr(addresses.front());
    if (!names.empty()) {
      std::string fqdn = names.front();
      // A resolver may write the root dot: "counter-7.example.org." becomes
      // "counter-7.example.org".
      if (!fqdn.empty() && fqdn.back() == '.') fqdn.pop_back();
      info.FQDN = fqdn;
      if (!fqdn.empty() && fqdn != info.Hostname && fqdn != "localhost") info.DNSNames.push_back(fqdn);
    }
  }
  // This also covers a reverse name of just ".", which is empty once its dot is gone.
  if (info.FQDN.empty()) info.FQDN = info.Hostname;

  auto interfaces = sys.Interfaces();
  if (!interfaces.ok()) {
    if (logger) logger->Warnf("[Init] Failed to get network interfaces: %v", interfaces.error());
    return info;
  }
  for (const NetworkInterface& iface : *interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const std::string& address : iface.addresses) {
      if (IsLoopbackAddress(address)) continue;
      // Text comparison is enough here because AddressText gives an address one standard spelling.
      // Both lists grow together below, which keeps them equal.
      if (std::find(info.IPAddresses.begin(), info.IPAddresses.end(), address) != info.IPAddresses.end()) continue;
      info.IPAddresses.push_back(address);
      info.IPsForSAN.push_back(address);
    }
  }
  return info;
}

}  // namespace kestova::server
