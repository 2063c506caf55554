// `openssl s_server` (Debian's openssl) on a loopback port as a TLS peer of
// client tests: its own TLS versions and client-certificate demands.
//
//   testutil::OpenSSLServer peer(dir, {"-tls1_2", "-cert", srv, "-key", key});
//   ASSERT_TRUE(peer.ready());
//   client.Do(ctx, {.URL = peer.URL("/")});
//
// It answers HTTP requests with its status page (-www).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testutil/process.h"

namespace kestova::testutil {

class OpenSSLServer {
 public:
  // `args` follow "openssl s_server -www -accept 127.0.0.1:<port>"; its
  // output goes to files under `dir`.
  OpenSSLServer(const std::string& dir, std::vector<std::string> args);
  ~OpenSSLServer();
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  bool ready() const { return ready_; }
  // "https://127.0.0.1:<port>" followed by `target`.
  std::string URL(const std::string& target) const;

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace kestova::testutil
