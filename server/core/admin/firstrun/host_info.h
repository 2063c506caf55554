// The names and addresses of this machine that go into the server
// certificate, and the system facilities they are read from.
//
//   auto host = server::detectHostInfo(server::SystemHost(), logger);
//   if (!host.ok()) ... "failed to get hostname: ..."
//   host->DNSNames;     // "localhost", "localhost.localdomain", "counter-7", "counter-7.example.org"
//   host->IPsForSAN;    // "127.0.0.1", "::1", then the up, non-loopback interfaces' addresses
//
// HostSystem is the seam to the machine (host name, resolver, network
// interfaces); SystemHost() is the machine itself.
#pragma once

#include <string>
#include <vector>

#include "lib/error.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct HostInfo {
  std::string Hostname;
  std::string FQDN;                      // the fully qualified name, else the host name
  std::vector<std::string> IPAddresses;  // text forms
  std::vector<std::string> DNSNames;     // for the server certificate
  std::vector<std::string> IPsForSAN;    // for the server certificate; in step with IPAddresses
};

// The record before detection, and the one used when detection fails:
// localhost names and the two loopback addresses.
HostInfo StartingHostInfo();

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Standard text forms (dotted IPv4, compressed IPv6), in the system's order.
  std::vector<std::string> addresses;
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;
  virtual lib::Result<std::string> Hostname() const = 0;
  // The addresses of a host name; empty when it does not resolve.
  virtual std::vector<std::string> LookupHost(const std::string& host) const = 0;
  // The names of an address (reverse look-up); empty when there are none.
  virtual std::vector<std::string> LookupAddr(const std::string& address) const = 0;
  // The interfaces in the order of their index, each with its addresses.
  virtual lib::Result<std::vector<NetworkInterface>> Interfaces() const = 0;
};

// The machine this process runs on.
const HostSystem& SystemHost();

// The host name, its fully qualified name and the addresses of the
// interfaces that are up and not loopback. Error: "failed to get hostname: %w".
lib::Result<HostInfo> detectHostInfo(const HostSystem& sys, logging::Logger* logger);

// Whether a textual IP address is a loopback address (127/8, ::1, or 127/8
// written as IPv4-mapped IPv6).
bool IsLoopbackAddress(const std::string& address);

}  // namespace kestova::server
