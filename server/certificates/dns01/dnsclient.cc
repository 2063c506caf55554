/*
 * Speaks DNS through ldns: it looks up TXT and CNAME records, finds the zone that encloses a name,
 * and adds or removes one TXT record by a dynamic update. The lookups go through Query, which
 * builds a fresh resolver for each server it asks and takes the first answer; UpdateTXT talks to
 * one given server over TCP, and signs and verifies with TSIG when it has a key. Owner names are
 * compared in one form, absolute and lower case, which Absolute and NameText produce. ldns objects
 * sit in owning pointers, so a call that takes one over needs care.
 */
#include "server/certificates/dns01/dnsclient.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::server::acme {

namespace {

// The deep variants also free what the object holds, so nothing inside a resolver or a list may
// have a second owner.
struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RRListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
using ResolverPtr = std::unique_ptr<ldns_resolver, ResolverFree>;
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;
using RRListPtr = std::unique_ptr<ldns_rr_list, RRListFree>;

std::string Str(char* s) {
  // ldns returns text from malloc that the caller must free; a null becomes an empty string.
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

// A name in its absolute written form, lower case, with the trailing dot.
std::string NameText(const ldns_rdf* name) {
  std::string s = lib::AsciiLower(Str(ldns_rdf2str(name)));
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// Gives a caller's name the same form as NameText, so that the two compare with ==. "Example.com"
// becomes "example.com.", and an empty name becomes the root, ".".
std::string Absolute(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return lib::AsciiLower(name);
}

// The address of `host` as ldns wants it.
lib::Result<RdfPtr> Address(const std::string& host) {
  // Numeric addresses are tried first and need no lookup. Of a looked-up name only the first
  // address is used. The result can hold a null pointer when ldns rejects the text, which Resolver
  // tests for.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return RdfPtr(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, host.c_str()));
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return RdfPtr(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, host.c_str()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return lib::Errorf("cannot resolve %s: %s", host, gai_strerror(rc));
  }
  char text[INET6_ADDRSTRLEN] = {0};
  RdfPtr out;
  if (res->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    out.reset(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, text));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
    out.reset(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, text));
  }
  freeaddrinfo(res);
  return out;
}

lib::Status SockAddr(const HostPort& hp, sockaddr_storage& out, socklen_t& len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    return lib::Errorf("cannot resolve %s: %s", hp.host, gai_strerror(rc));
  }
  // Copied out because the list is freed below; sockaddr_storage has room for either address
  // family.
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);
  return {};
}

lib::Result<ResolverPtr> Resolver(const std::string& server, lib::Duration timeout) {
  auto hp = ParseHostPort(server);
  if (!hp.ok()) return hp.error();
  auto addr = Address(hp->host);
  if (!addr.ok()) return addr.error();
  if (*addr == nullptr) return lib::Errorf("invalid server address %s", hp->host);
  ResolverPtr r(ldns_resolver_new());
  if (r == nullptr) return lib::Error("out of memory");
  // ldns keeps its own copy of the address, so `addr` still frees the original.
  if (ldns_resolver_push_nameserver(r.get(), addr->get()) != LDNS_STATUS_OK) {
    return lib::Errorf("invalid server address %s", hp->host);
  }
  ldns_resolver_set_port(r.get(), static_cast<uint16_t>(hp->port));
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // timeval wants whole seconds and the rest apart: 2.5 s is 2500000 us, hence 2 and 500000.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ldns_resolver_set_timeout(r.get(), tv);
  // One try for each server; Query moves on to the next instead of repeating.
  ldns_resolver_set_retry(r.get(), 1);
  ldns_resolver_set_random(r.get(), false);
  ldns_resolver_set_recursive(r.get(), true);
  return r;
}

std::string RcodeText(ldns_pkt_rcode rc) {
  std::string s = Str(ldns_pkt_rcode2str(rc));
  return s.empty() ? lib::Sprintf("RCODE%d", static_cast<int>(rc)) : s;
}

// These numbers come from the error field of a TSIG record, not from the response code, where 16
// has another meaning (BADVERS), so RcodeText does not fit them.
std::string TSIGErrorText(std::uint16_t err) {
  switch (err) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    default: return lib::Sprintf("%d", err);
  }
}

// The text of one TXT character string as the server sent it.
std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // ldns writes text in zone-file form: a backslash before three digits is one byte in decimal,
    // before anything else it stands for that character itself. "\065" gives 0*100 + 6*10 + 5 =
    // 65, the letter A. A lone backslash at the end is kept.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[++i];
    }
  }
  return out;
}

// Asks the servers in order; the first answer counts, whatever its code.
lib::Result<PktPtr> Query(const std::vector<std::string>& servers, lib::Duration timeout, const std::string& name,
                          ldns_rr_type type) {
  RdfPtr qname(ldns_dname_new_frm_str(name.c_str()));
  if (qname == nullptr) return lib::Errorf("invalid name %q", name);
  std::string last = "no resolvers";
  for (const std::string& server : servers) {
    auto r = Resolver(server, timeout);
    if (!r.ok()) {
      last = lib::Sprintf("%s: %s", server, r.error().message());
      continue;
    }
    ldns_pkt* raw = nullptr;
    ldns_status st = ldns_resolver_send(&raw, r->get(), qname.get(), type, LDNS_RR_CLASS_IN, LDNS_RD);
    PktPtr pkt(raw);
    // SERVFAIL or REFUSED is an answer too and keeps the later servers from being asked; only a
    // server that yields no packet is passed over. Silent servers therefore cost their timeouts
    // one after the other.
    if (st == LDNS_STATUS_OK && pkt != nullptr) return pkt;
    last = lib::Sprintf("%s: %s", server, ldns_get_errorstr_by_id(st));
  }
  return lib::Errorf("DNS query for %s failed: %s", name, last);
}

}  // namespace

// Accepts "ns.example.com", "ns.example.com:5353", "[2001:db8::1]:53" and a bare "2001:db8::1",
// whose several colons rule out a port. Without a port, hp.port keeps the default of HostPort.
// "host:" fails for its empty port and ":53" for its empty host.
lib::Result<HostPort> ParseHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return lib::Errorf("invalid host and port %q", text);
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return lib::Errorf("invalid host and port %q", text);
      port = rest.substr(1);
      has_port = true;
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos && colon == text.rfind(':')) {
    hp.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    has_port = true;
  } else {
    hp.host = std::string(text);  // a bare name, or an IPv6 address without a port
  }
  if (hp.host.empty()) return lib::Errorf("invalid host and port %q", text);
  if (has_port) {
    int p = 0;
    // Five digits at most keep p at or below 99999, so it cannot overflow before the range test.
    if (port.empty() || port.size() > 5) return lib::Errorf("invalid port in %q", text);
    for (char c : port) {
      if (c < '0' || c > '9') return lib::Errorf("invalid port in %q", text);
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return lib::Errorf("invalid port in %q", text);
    hp.port = p;
  }
  return hp;
}

DNSClient::DNSClient(std::vector<std::string> servers, lib::Duration timeout)
    : servers_(std::move(servers)), timeout_(timeout) {}

// NXDOMAIN and an answer without matching records both give an empty list; an error means that the
// question stayed open. Callers can thus tell "not there" from "not known".
lib::Result<std::vector<std::string>> DNSClient::TXT(const std::string& name) const {
  auto pkt = Query(servers_, timeout_, name, LDNS_RR_TYPE_TXT);
  if (!pkt.ok()) return pkt.error();
  const ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt->get());
  if (rc == LDNS_RCODE_NXDOMAIN) return std::vector<std::string>{};
  if (rc != LDNS_RCODE_NOERROR) return lib::Errorf("DNS query for %s failed: %s", name, RcodeText(rc));
  std::vector<std::string> out;
  ldns_rr_list* answer = ldns_pkt_answer(pkt->get());
  const std::string want = Absolute(name);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answer, i);
    // An answer can follow an alias and bring the target's TXT records along; those have another
    // owner name and are left out.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT || NameText(ldns_rr_owner(rr)) != want) continue;
    std::string value;
    // One character string holds at most 255 bytes, so a longer value comes in pieces, joined here
    // without separators: 300 bytes may arrive as 255 and 45.
    for (std::size_t j = 0; j < ldns_rr_rd_count(rr); ++j) value += Unquote(Str(ldns_rdf2str(ldns_rr_rdf(rr, j))));
    out.push_back(std::move(value));
  }
  return out;
}

// Empty for NXDOMAIN and for a name without an alias. Only one step is followed; the target comes
// back absolute and in lower case.
lib::Result<std::optional<std::string>> DNSClient::CNAME(const std::string& name) const {
  auto pkt = Query(servers_, timeout_, name, LDNS_RR_TYPE_CNAME);
  if (!pkt.ok()) return pkt.error();
  const ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt->get());
  if (rc == LDNS_RCODE_NXDOMAIN) return std::optional<std::string>{};
  if (rc != LDNS_RCODE_NOERROR) return lib::Errorf("DNS query for %s failed: %s", name, RcodeText(rc));
  ldns_rr_list* answer = ldns_pkt_answer(pkt->get());
  const std::string want = Absolute(name);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answer, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || NameText(ldns_rr_owner(rr)) != want) continue;
    if (ldns_rr_rd_count(rr) < 1) continue;
    return std::optional<std::string>(NameText(ldns_rr_rdf(rr, 0)));
  }
  return std::optional<std::string>{};
}

lib::Result<std::string> DNSClient::FindZone(const std::string& name) const {
  const std::string fqdn = Absolute(name);
  std::string_view rest = fqdn;
  while (!rest.empty() && rest != ".") {
    const std::string candidate(rest);
    auto pkt = Query(servers_, timeout_, candidate, LDNS_RR_TYPE_SOA);
    if (!pkt.ok()) return lib::Errorf("could not find the zone of %s: %w", fqdn, pkt.error());
    const ldns_pkt_rcode rc = ldns_pkt_get_rcode(pkt->get());
    if (rc == LDNS_RCODE_NOERROR || rc == LDNS_RCODE_NXDOMAIN) {
      for (ldns_rr_list* section : {ldns_pkt_answer(pkt->get()), ldns_pkt_authority(pkt->get())}) {
        for (std::size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
          ldns_rr* rr = ldns_rr_list_rr(section, i);
          if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA) continue;
          // The dot put before the owner makes the match below end at a label: "example.com." does
          // not enclose "badexample.com.". The SOA of an alias's foreign target fails the test,
          // and so does the root, as no valid name ends in two dots.
          const std::string owner = NameText(ldns_rr_owner(rr));
          // The zone's SOA: the name itself, or (in a negative or empty
          // answer) an enclosing name.
          if (owner == candidate || (fqdn.size() > owner.size() && lib::EndsWith(fqdn, "." + owner))) {
            return owner;
          }
        }
      }
    }
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return lib::Errorf("could not find the zone of %s", fqdn);
}

lib::Status DNSClient::UpdateTXT(const std::string& server, const std::string& zone, const std::string& name,
                                 const std::string& value, int ttl, UpdateAction action,
                                 const std::optional<TSIGKey>& key, lib::Duration timeout) {
  // This resolver sends nothing; it carries the TSIG key for the signing below.
  auto r = Resolver(server, timeout);
  if (!r.ok()) return lib::Errorf("update at %s: %w", server, r.error());
  RdfPtr zone_rdf(ldns_dname_new_frm_str(zone.c_str()));
  if (zone_rdf == nullptr) return lib::Errorf("invalid zone %q", zone);
  // The value is Base64url text; anything else is quoted with escapes.
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // ldns parses this as a zone-file line, for instance _acme-challenge.example.com. 60 IN TXT
  // "abc".
  const std::string text = lib::Sprintf("%s %d IN TXT %s", Absolute(name), ttl, quoted);
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK || rr == nullptr) {
    return lib::Errorf("invalid record %q", name);
  }
  if (action == UpdateAction::kDelete) {  // class NONE, TTL 0: this one record
    // Other TXT values at the same name stay, so a second challenge pending there is not
    // disturbed.
    ldns_rr_set_class(rr, LDNS_RR_CLASS_NONE);
    ldns_rr_set_ttl(rr, 0);
  }
  RRListPtr updates(ldns_rr_list_new());
  ldns_rr_list_push_rr(updates.get(), rr);
  // The packet takes over the zone name, hence release(), but copies the update list, which
  // `updates` goes on to free together with rr.
  PktPtr pkt(ldns_update_pkt_new(zone_rdf.release(), LDNS_RR_CLASS_IN, nullptr, updates.get(), nullptr));
  if (pkt == nullptr) return lib::Error("building the update failed");
  if (key) {
    // TSIG algorithms are written as domain names: "HMAC-SHA256" becomes "hmac-sha256.". The dot
    // is added before the MD5 test, which expects it and puts the registered long name in place of
    // the short one.
    std::string alg = lib::AsciiLower(key->Algorithm.empty() ? std::string("hmac-sha256") : key->Algorithm);
    if (!alg.empty() && alg.back() != '.') alg += '.';
    if (alg == "hmac-md5.") alg = "hmac-md5.sig-alg.reg.int.";
    ldns_resolver_set_tsig_keyname(r->get(), Absolute(key->Name).c_str());
    ldns_resolver_set_tsig_keydata(r->get(), key->Secret.c_str());
    ldns_resolver_set_tsig_algorithm(r->get(), alg.c_str());
    // The signature covers the packet as it stands, so nothing in it may change after this.
    if (ldns_status st = ldns_update_pkt_tsig_add(pkt.get(), r->get()); st != LDNS_STATUS_OK) {
      return lib::Errorf("signing the update: %s", ldns_get_errorstr_by_id(st));
    }
  }
  // Sent by hand over TCP: a refused signed update comes back unsigned, and
  // its TSIG error is the explanation worth giving.
  auto hp = ParseHostPort(server);
  if (!hp.ok()) return hp.error();
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (lib::Status st = SockAddr(*hp, to, to_len); !st.ok()) return lib::Errorf("update at %s: %w", server, st.error());
  std::unique_ptr<ldns_buffer, void (*)(ldns_buffer*)> query(ldns_buffer_new(LDNS_MIN_BUFLEN), ldns_buffer_free);
  if (query == nullptr || ldns_pkt2buffer_wire(query.get(), pkt.get()) != LDNS_STATUS_OK) {
    return lib::Error("building the update failed");
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  uint8_t* wire = nullptr;
  size_t wire_len = 0;
  ldns_status st = ldns_tcp_send(&wire, query.get(), &to, to_len, tv, &wire_len);
  // Freed on every way out, but not earlier: the signature check at the end needs the raw bytes
  // besides the parsed packet.
  std::unique_ptr<uint8_t, void (*)(void*)> wire_owner(wire, std::free);
  if (st != LDNS_STATUS_OK || wire == nullptr) {
    return lib::Errorf("update at %s: %s", server, ldns_get_errorstr_by_id(st));
  }
  ldns_pkt* raw = nullptr;
  if (ldns_status ps = ldns_wire2pkt(&raw, wire, wire_len); ps != LDNS_STATUS_OK) {
    return lib::Errorf("update at %s: unreadable answer: %s", server, ldns_get_errorstr_by_id(ps));
  }
  PktPtr answer(raw);
  const ldns_pkt_rcode rc = ldns_pkt_get_rcode(answer.get());
  if (rc != LDNS_RCODE_NOERROR) {
    std::string why = RcodeText(rc);
    // Field 5 of a TSIG record is its error, so more than five fields must be there. The text then
    // reads like "NOTAUTH (TSIG error BADKEY)".
    if (ldns_rr* tsig = ldns_pkt_tsig(answer.get()); tsig != nullptr && ldns_rr_rd_count(tsig) > 5) {
      if (std::uint16_t err = ldns_rdf2native_int16(ldns_rr_rdf(tsig, 5)); err != 0) {
        why += " (TSIG error " + TSIGErrorText(err) + ")";
      }
    }
    return lib::Errorf("update of %s at %s refused: %s", Absolute(name), server, why);
  }
  if (key) {
    // The server's signature also covers the MAC of the request (field 3), so it is taken from the
    // packet sent. An answer that is unsigned or does not verify is an error although its code
    // says success; the server may have made the change all the same.
    ldns_rr* sent = ldns_pkt_tsig(pkt.get());
    const ldns_rdf* mac = sent != nullptr && ldns_rr_rd_count(sent) > 3 ? ldns_rr_rdf(sent, 3) : nullptr;
    if (ldns_pkt_tsig(answer.get()) == nullptr ||
        !ldns_pkt_tsig_verify(answer.get(), wire, wire_len, Absolute(key->Name).c_str(), key->Secret.c_str(), mac)) {
      return lib::Errorf("update at %s: the answer's TSIG signature does not verify", server);
    }
  }
  return {};
}

}  // namespace kestova::server::acme
