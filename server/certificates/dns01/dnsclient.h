// A small DNS client for the DNS-01 providers: TXT and CNAME look-ups at a
// list of resolvers, the zone of a name found by walking its SOA records,
// and RFC 2136 updates of one record, signed with TSIG when a key is given.
//
//   DNSClient dns({"127.0.0.1:53"}, std::chrono::seconds(10));
//   auto zone = dns.FindZone("_acme-challenge.www.example.test.");  // "example.test."
//   auto values = dns.TXT("_acme-challenge.www.example.test.");
//
// Each query goes to the servers in order until one answers. The client
// keeps no state between calls and may be used from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::server::acme {

// "host:port", "[v6]:port" or a bare host (port 53): the host as written and
// the port. A port outside 1..65535 or an empty host fails.
struct HostPort {
  std::string host;
  int port = 53;
};
lib::Result<HostPort> ParseHostPort(std::string_view text);

struct TSIGKey {
  std::string Name;
  std::string Secret;     // Base64
  std::string Algorithm;  // "hmac-sha256", "hmac-sha512", "hmac-md5", ...
};

enum class UpdateAction { kAdd, kDelete };

class DNSClient {
 public:
  DNSClient(std::vector<std::string> servers, lib::Duration timeout);

  // The strings of every TXT record of `name` (an absolute name with its
  // trailing dot), each record's strings joined; empty when the name has
  // none.
  lib::Result<std::vector<std::string>> TXT(const std::string& name) const;
  // The alias target of `name`, or nothing when it is not an alias.
  lib::Result<std::optional<std::string>> CNAME(const std::string& name) const;
  // The closest enclosing zone of `name` (with its trailing dot), by asking
  // for the SOA record of each of its suffixes, longest first.
  lib::Result<std::string> FindZone(const std::string& name) const;

  // Adds or deletes the one TXT record `name` `value` in `zone` at `server`
  // ("host:port"); a refusal names the server's answer code and, for a
  // signed update, the TSIG error.
  static lib::Status UpdateTXT(const std::string& server, const std::string& zone, const std::string& name,
                               const std::string& value, int ttl, UpdateAction action,
                               const std::optional<TSIGKey>& key, lib::Duration timeout);

 private:
  std::vector<std::string> servers_;
  lib::Duration timeout_;
};

}  // namespace kestova::server::acme
