// Local name servers for the DNS-01 tests, each in its own temporary folder
// on 127.0.0.1 at free ports, stopped at destruction:
//
//   testing::KnotServer knot({.OpenZoneRecords = "a CNAME b"});
//   ASSERT_TRUE(knot.ok()) << knot.error();
//   knot.Address();                       // "127.0.0.1:<port>"
//   knot.Dig("_acme-challenge.x.example.test.", "TXT");   // dig +short lines
//
// KnotServer serves "example.test" (updates signed with the TSIG key
// `KeyName()` / `Secret()`, hmac-sha256) and "open.test" (unsigned updates
// from 127.0.0.1). PowerDNSServer runs pdns_server on SQLite with its HTTP
// interface and a zone made through it. A missing program fails ok() with
// the Debian package that brings it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testutil/port.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::server::acme::testing {

using testutil::FreePort;

// The lines that `dig +short` prints for `name` and `type` at the server.
std::vector<std::string> Dig(const std::string& address, int port, const std::string& name, const std::string& type);

class KnotServer {
 public:
  struct Options {
    // Extra zone-file lines of "open.test" (relative names).
    std::string OpenZoneRecords;
  };
  KnotServer() : KnotServer(Options{}) {}
  explicit KnotServer(Options opts);
  ~KnotServer();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& KeyName() const { return key_name_; }
  const std::string& Secret() const { return secret_; }
  std::vector<std::string> Dig(const std::string& name, const std::string& type) const;
  // What knotd has logged so far (its updates and zone events).
  std::string Log() const;

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
  int port_ = 0;
  std::string key_name_ = "upd";
  std::string secret_;
  std::string error_;
};

class PowerDNSServer {
 public:
  // Serves `zone` (with its trailing dot), made through the HTTP interface.
  explicit PowerDNSServer(const std::string& zone = "pdns.test.");
  ~PowerDNSServer();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int dns_port() const { return dns_port_; }
  // "http://127.0.0.1:<port>"
  std::string APIURL() const { return "http://127.0.0.1:" + std::to_string(web_port_); }
  const std::string& APIKey() const { return api_key_; }
  std::vector<std::string> Dig(const std::string& name, const std::string& type) const;

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
  int dns_port_ = 0;
  int web_port_ = 0;
  std::string api_key_ = "test-api-key";
  std::string error_;
};

}  // namespace kestova::server::acme::testing
