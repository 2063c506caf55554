/*
 * Plugs administrator sessions, support login and the WebSocket hub into the program's slots, and
 * gives the router the handlers and login checks that work on those same objects. The support
 * secret passes through one process-wide state: ProvisionSupportSecret stores it,
 * InitSupportLoginSystem builds the support login from it, and SessionHandlers hands that login to
 * the routes. The steps must run in this order, because handlers take the support login once, at
 * registration. The hub is looked up through the current program instead, so it may appear later.
 */
#include "server/program/wire_sessions.h"

#include <memory>
#include <mutex>
#include <optional>

#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/http/router/routes.h"
#include "server/core/admin/sessions/login.h"
#include "server/core/admin/sessions/session_store.h"
#include "server/core/admin/supportlogin/secret.h"
#include "server/core/admin/supportlogin/supportlogin.h"
#include "server/core/admin/wshub/wshub.h"

namespace kestova::server {

namespace {

// What the start-up hands from one step to a later one: the provisioned
// secret to the support login system, which the router then serves.
struct SupportState {
  std::mutex mu;  // guards the fields below
  // Stays set after the support login is built, so another Server in the same process can build
  // its own from it.
  std::optional<SupportSecret> secret;
  // Null until InitSupportLoginSystem succeeds; each later success replaces it.
  std::shared_ptr<SupportLogin> support;
};

// A function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
SupportState& Support() {
  static SupportState state;
  return state;
}

// Returns a copy of the pointer taken under the lock, so the caller's object stays alive even if a
// later initialization replaces the stored one. Null means no support login has been built.
std::shared_ptr<SupportLogin> CurrentSupportLogin() {
  std::lock_guard lock(Support().mu);
  return Support().support;
}

// The database-backed session store.
class WiredSessions final : public SessionsComponent {
 public:
  lib::Result<std::shared_ptr<SessionStore>> NewStore(Server& srv, lib::Duration max_age) override {
    // The cast drops fractions of a second: a maximum age of 1500 ms becomes 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max_age).count();
    return NewBoltSessionStore(*srv.DB, seconds, {.clock = &srv.clock(), .logger = srv.Logger.get()});
  }
  lib::Status CleanupExpiredSessions(Server& srv) override { return srv.SessionStore->CleanupExpiredSessions(); }
  lib::Status DeleteAllSessions(Server& srv) override {
    // A Server without a store gives an error status here instead of a null dereference.
    if (!srv.SessionStore) return lib::Error("session store is not available");
    return srv.SessionStore->DeleteAllSessions();
  }
};

// The support secret, provisioned before the program runs, and the support
// login over it.
class WiredSupportLogin final : public SupportLoginComponent {
 public:
  lib::Status ProvisionSupportSecret(InstallationSettings& settings, logging::Logger* log) override {
    // The server:: prefix is needed: inside this method the plain name finds the member itself,
    // which hides the free function. The secret is obtained before the lock is taken, and on
    // failure the stored one stays as it was.
    auto secret = server::ProvisionSupportSecret(settings, SupportSecretFromEnvironment(), log);
    if (!secret.ok()) return secret.error();
    std::lock_guard lock(Support().mu);
    Support().secret = secret->value;
    return {};
  }
  void InitSupportLoginSystem(program&, Server& srv) override {
    std::shared_ptr<SupportLogin> support;
    {
      // The lock covers the check, the construction and the publication, and ends before the
      // clean-up is started. The mutex is not recursive, so code called under it must not come
      // back through CurrentSupportLogin.
      std::lock_guard lock(Support().mu);
      if (!Support().secret) {
        srv.Logger->Warn("Support login is unavailable: no support secret was provisioned");
        return;
      }
      // One per Server: it logs to the Server's logger and reads its configuration.
      tConfig& cfg = srv.Config;
      SupportLoginOptions opts;
      opts.clock = &srv.clock();
      opts.logger = srv.Logger.get();
      // A callback rather than a number, so each call reads the lifetime from the configuration as
      // it then stands. It holds a reference, so the Server must outlive its use.
      opts.validity = [&cfg] { return cfg.GetSupportLoginTTL(); };
      support = std::make_shared<SupportLogin>(*Support().secret, std::move(opts));
      Support().support = support;
    }
    // The clean-up ends with the Server's context, before its logger closes.
    support->initSupportLoginSystem(srv.Config.GetSupportLoginCleanupInterval(), srv.Context(),
                                    [&srv](std::function<void()> task) { srv.wg().Go(std::move(task)); });
  }
};

// Keeps no hub of its own: Init returns it, and the caller passes it back to Stop and Post.
class WiredHub final : public HubComponent {
 public:
  std::shared_ptr<WSHub> Init(Server& srv) override {
    tConfig& cfg = srv.Config;
    WSHubOptions opts;
    opts.pingInterval = [&cfg] { return cfg.GetWebSocketPingInterval(); };
    opts.inactivityThreshold = [&cfg] { return cfg.GetWebSocketClientInactivityThreshold(); };
    opts.writeDeadline = [&cfg] { return cfg.GetWebSocketWriteDeadline(); };
    opts.clock = &srv.clock();
    opts.logger = srv.Logger.get();
    return initWebSocketHub(std::move(opts));
  }
  void Stop(const std::shared_ptr<WSHub>& hub) override { hub->Stop(); }
  void Post(const std::shared_ptr<WSHub>& hub, const std::string& type, json::Value data) override {
    hub->Post({type, std::move(data)});
  }
};

}  // namespace

// Only creates the components; no store, secret or hub exists until their methods are called. The
// other slots are left alone, so this combines with the other Wire functions in either order.
void WireSessions(Subsystems& subsystems) {
  subsystems.sessions = std::make_shared<WiredSessions>();
  subsystems.supportLogin = std::make_shared<WiredSupportLogin>();
  subsystems.hub = std::make_shared<WiredHub>();
}

void SessionHandlers(HandlerRegistry& handlers, Server& srv) {
  if (SessionStorePtr store = srv.SessionStore) {
    // The support login may be null here, in which case login is still registered, without one.
    handlers.Register("apiLoginPOST", apiLoginPOST(store, {.config = &srv.Config, .support = CurrentSupportLogin()}));
    handlers.Register("apiLogoutPOST", apiLogoutPOST(store));
  }
  if (std::shared_ptr<SupportLogin> support = CurrentSupportLogin()) {
    handlers.Register("apiSupportLoginGeneratePOST", apiSupportLoginGeneratePOST(support));
  }
  // The hub is fetched when the callback runs, not at registration, so this route is registered
  // even while no program or hub exists; the callback then returns null.
  handlers.Register("apiWebSocketGET", apiWebSocketGET([]() -> std::shared_ptr<WSHub> {
                      program* p = CurrentProgram();
                      return p != nullptr ? p->hub() : nullptr;
                    }));
}

void SessionRouterOptions(RouterOptions& opts, Server& srv) {
  SessionStorePtr store = srv.SessionStore;
  // Without a store the options stay as the caller passed them.
  if (!store) return;
  opts.sessionMiddleware = SessionMiddleware(store);
  opts.checkSession = checkSessionMiddleware(store);
  opts.websocketAuth = websocketAuthMiddleware(store);
}

}  // namespace kestova::server
