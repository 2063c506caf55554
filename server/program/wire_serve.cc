#include "server/program/wire_serve.h"

#include <memory>
#include <optional>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/grpc/grpc_server.h"
#include "server/core/listener/listener_config.h"
#include "server/core/listener/serve_loop.h"
#include "server/core/program/globals.h"
#include "server/core/program/program.h"
#include "server/core/program/server.h"
#include "server/core/router/router.h"

namespace kestova::server {

// The running serve loop, handed between the serve hook, the shutdown and
// the reloads through program::httpServer().
class HTTPServer {
 public:
  explicit HTTPServer(ServeLoopOptions opts) : loop(std::move(opts)) {}
  ServeLoop loop;
};

namespace {

// The PEM pair of a stored certificate, opened from its sealed form.
CertificateSource StoredCertificates(Server& srv) {
  tSystemDatabase* db = srv.DB.get();
  logging::Logger* log = srv.Logger.get();
  const lib::Clock* clock = &srv.clock();
  return [db, log, clock](const std::string& uuid) -> lib::Result<std::optional<ServerCertificate>> {
    SystemCertificateDatabase certs(*db);
    CertificateStore store(certs, *clock, log);
    auto view = store.getCertificate(uuid);
    if (!view) return std::optional<ServerCertificate>();
    auto material = view->decodedMaterial();
    if (!material.ok()) return material.error();
    if (material->cert.empty()) return std::optional<ServerCertificate>();
    return std::optional<ServerCertificate>(ServerCertificate{material->cert, material->key});
  };
}

}  // namespace

void WireServe(ServerComponents& c) {
  c.http.Serve = [](program& p) {
    Server& srv = *p.server();
    ServeLoopOptions o;
    tConfig* cfg = &p.config();
    o.config = [cfg] { return ReadListenerConfig(*cfg); };
    o.certificates = StoredCertificates(srv);
    o.stats = srv.NetStats.get();
    o.peers = srv.GRPCPeers.get();
    if (auto grpc = p.grpcServer()) {
      o.grpc = grpc->Start();
      if (o.grpc == nullptr) srv.Logger->Error("Failed to start gRPC server; gRPC connections are refused");
    }
    std::shared_ptr<HTTPRouter> router = p.router();
    o.http = router.get();
    o.logger = srv.Logger.get();
    o.clock = &srv.clock();
    auto http = std::make_shared<HTTPServer>(std::move(o));
    p.setHTTPServer(http);
    http->loop.Run(p.exitSignal());
    // The loop has ended; the router and the gRPC server outlive it.
    http->loop.SetGRPCServer(nullptr);
  };
  // The serve loop stops handing connections over before the gRPC server
  // goes away.
  c.grpc.Stop = [](GRPCServer& g) {
    if (program* p = CurrentProgram()) {
      if (auto http = p->httpServer()) http->loop.SetGRPCServer(nullptr);
    }
    g.Stop();
  };
  c.http.ShutdownHTTPServer = [](program& p) {
    if (auto http = p.httpServer()) {
      http->loop.SetGRPCServer(nullptr);
      http->loop.shutdownHTTPServer();
    }
  };
  c.http.ScheduleServerReload = [](program& p) {
    if (auto http = p.httpServer()) http->loop.scheduleServerReload();
  };
}

}  // namespace kestova::server
