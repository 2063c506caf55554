/*
 * Configures the MojeID and mObywatel clients through their package-level setters in two separate
 * steps: the identity component gives both the logger, and IdentityHandlers sets their endpoints
 * during the router set-up.
 */
#include "server/program/wire_identity.h"

#include <memory>

#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/client.h"

namespace kestova::server {

namespace {

class WiredIdentity final : public IdentityComponent {
 public:
  void SetMojeIDLogger(logging::Logger* logger) override {
    mojeid::SetLogger(logger);
    mobywatel::SetLogger(logger);
  }
};

}  // namespace

void WireIdentity(Subsystems& subsystems) { subsystems.identity = std::make_shared<WiredIdentity>(); }

void IdentityHandlers(HandlerRegistry&, Server& srv) {
  // Both setters run even without an environment, replacing the values of an earlier set-up.
  mojeid::Settings s;
  if (srv.Config.env) s.Endpoint = srv.Config.env->mojeid_provider_endpoint;
  mojeid::SetSettings(std::move(s));
  mobywatel::SetDefaultBaseURL(srv.Config.env ? srv.Config.env->mobywatel_endpoint : std::string());
}

}  // namespace kestova::server
