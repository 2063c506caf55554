// The TLS settings of one listener of a TLS cycle (internal to the listener).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/transport/listener/serve_loop.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::listener_internal {

class TLSServerContext {
 public:
  // Loads the configured certificates in order, logging each one, and
  // applies the configured TLS versions. Errors: "missing TLS certificate
  // names", "no valid TLS certificate".
  static lib::Result<std::shared_ptr<TLSServerContext>> Load(const ListenerConfig& cfg,
                                                             const CertificateSource& certificates,
                                                             logging::Logger* logger);
  ~TLSServerContext();

  boost::asio::ssl::context& context() { return ssl_; }

 private:
  struct KeyPair {
    std::string uuid;
    X509* leaf = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
  };

  TLSServerContext() = default;
  static int OnClientHello(SSL* ssl, int* alert, void* arg);
  static int OnALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg);
  // The first pair whose certificate matches the requested server name and
  // suits the client's signature algorithms, else the first pair.
  const KeyPair& Choose(SSL* ssl) const;

  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  std::vector<KeyPair> pairs_;
};

// Parses a PEM certificate (chain) and PEM private key into a checked pair.
// Exposed for tests.
lib::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem);

}  // namespace kestova::server::listener_internal
