// The server's one port: gRPC (HTTP/2) and the administrator HTTP/1.1 API on
// every configured address, in clear text or TLS.
//
//   ServeLoopOptions opts;
//   opts.config = [&] { return ReadListenerConfig(cfg); };   // read at every cycle
//   opts.certificates = [&](const std::string& uuid) { ... PEM pair or nullopt ... };
//   opts.stats = &srv.NetStats;
//   opts.peers = &grpcPeers;
//   opts.grpc = grpcSrv.get();   // built with ApplyGRPCServerSettings, no listening port
//   opts.http = router;          // nullptr: 503 "HTTP router is not available"
//   opts.logger = appLogger;
//   opts.workers = srv.Workers.get();                      // handlers run here
//   opts.ioThreads = cfg.GetCapacity().ioThreads;          // 0: one per core
//   ServeLoop loop(std::move(opts));
//   std::thread serving([&] { loop.Run(exit); /* then close serveDone */ });
//   ...
//   loop.scheduleServerReload();        // after a change of addresses, port or TLS
//   ...                                 // stop sequence:
//   loop.SetGRPCServer(nullptr);        // before grpcSrv->Shutdown()
//   loop.shutdownHTTPServer();          // graceful, within the configured time-out
//
// Connections are served by a fixed pool of I/O threads (one io_context
// each); accepting, protocol detection, TLS and HTTP/1.1 run there as
// coroutines, and a connection stays on one thread for its life. Request
// handlers, which may block, run on the worker pool. The thread count does
// not grow with the connection count; the connection caps (global and per
// client address) refuse connections at accept, with one warning a minute.
//
// Every accepted connection is classified as its first bytes arrive. In a
// plain cycle (no certificates) an HTTP/2 connection preface goes to the
// gRPC server, anything else to the HTTP/1.1 server. In a TLS cycle a
// connection whose first byte is 0x16 is terminated here; after the
// handshake the ALPN protocol "h2" goes to gRPC through a relay and
// "http/1.1" (or none) to the HTTP/1.1 server. Other connections of a TLS
// cycle get the redirect to HTTPS at once, without their body, and an
// HTTP/2 preface there is closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/peer_addresses.h"

namespace grpc {
class Server;
}

namespace kestova::lib {
class WorkerPool;
}

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class HTTPHandler;

// The PEM texts of one stored server certificate: the certificate (its
// chain may follow) and the private key.
struct ServerCertificate {
  std::string certPEM;
  std::string keyPEM;
};

// Looks a configured certificate UUID up: nullopt when no certificate is
// stored under it, an error when its sealed material cannot be opened.
using CertificateSource = std::function<lib::Result<std::optional<ServerCertificate>>(const std::string& uuid)>;

struct ServeLoopOptions {
  // Required; read at the start of every cycle and by reloads, from more
  // than one thread (ReadListenerConfig takes the configuration's lock).
  std::function<ListenerConfig()> config;
  CertificateSource certificates;          // required for TLS cycles
  NetworkStats* stats = nullptr;           // required
  GRPCPeerAddresses* peers = nullptr;      // required
  grpc::Server* grpc = nullptr;            // may be set later with SetGRPCServer
  HTTPHandler* http = nullptr;             // may be set later with SetHTTPHandler
  logging::Logger* logger = nullptr;
  const lib::Clock* clock = nullptr;       // lib::SystemClock() when null
  // How often the byte counts of open connections are brought up to date.
  lib::Duration statsInterval = std::chrono::seconds(1);
  // Where request handlers run (they may block); nullptr: a pool of the
  // serve loop's own, of lib::WorkerPool::DefaultThreads(0) threads.
  lib::WorkerPool* workers = nullptr;
  // The I/O threads that serve every connection; 0: one per core.
  std::int64_t ioThreads = 0;
};

class ServeLoop {
 public:
  explicit ServeLoop(ServeLoopOptions options);
  // Closes every connection it still serves and waits for their tasks. A
  // connection taken over by Hijack ends when its HijackedConnection is
  // destroyed, so those must be released first.
  ~ServeLoop();
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // The serve loop: listens, serves and listens again after every reload,
  // until a cycle ends while `exit` is done (the stop sequence closes `exit`
  // and then calls shutdownHTTPServer). Blocks; run it on its own thread and
  // destroy the ServeLoop only after it has returned.
  void Run(const lib::ContextPtr& exit);

  // Asks the serve loop to listen again with the current configuration;
  // open connections are not cut. Returns at once.
  void scheduleServerReload();

  // Graceful stop of the current cycle: listeners closed at once, idle
  // connections closed, in-flight HTTP/1.1 requests waited for within the
  // configured shutdown time-out (WebSocket and gRPC connections are not
  // waited for).
  void shutdownHTTPServer();

  // The handler of HTTP/1.1 requests; nullptr answers 503 "HTTP router is not available".
  void SetHTTPHandler(HTTPHandler* handler);
  // The gRPC server that adopts HTTP/2 connections; nullptr closes them.
  // Returns only when no hand-over to the previous server is under way.
  void SetGRPCServer(grpc::Server* server);

  // Brings the byte counts of open connections up to date now.
  void RefreshStats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::server
