// Pebble, the ACME test server of Debian's "pebble" package, on loopback
// with a TLS certificate of a test CA, checking DNS-01 records at the given
// name server.
//
//   testing::Pebble pebble(knot.port(), {});
//   ASSERT_TRUE(pebble.ok()) << pebble.error();
//   cfg.directoryURL = pebble.DirectoryURL();   // trust pebble.Roots()
#pragma once

#include <memory>
#include <string>

#include "lib/format.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace kestova::server::acme::testing {

class Pebble {
 public:
  struct Options {
    bool eab = false;
    std::string nonceReject;  // PEBBLE_WFE_NONCEREJECT; empty: Pebble's 5 %
    int validitySeconds = 0;  // of the certificates it issues; 0: Pebble's five years
  };
  Pebble(int dns_port, Options opts);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string DirectoryURL() const { return lib::Sprintf("https://127.0.0.1:%d/dir", port_); }
  const std::string& Roots() const { return roots_; }
  std::string Log() const { return proc_ ? proc_->out() + proc_->err() : ""; }
  // How many requests the log shows for "METHOD /path".
  int Count(const std::string& request) const {
    std::string log = Log();
    int n = 0;
    for (std::size_t p = log.find(request + " -> "); p != std::string::npos; p = log.find(request + " -> ", p + 1)) ++n;
    return n;
  }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::Process> proc_;
  std::string roots_;
  int port_ = 0;
  std::string error_;
};


}  // namespace kestova::server::acme::testing
