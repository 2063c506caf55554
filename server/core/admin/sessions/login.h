// The login routes and the login checks of the administrator API.
//
//   auto store = server::NewBoltSessionStore(*srv.DB, 604800, {.logger = srv.Logger.get()});
//   server::RouterOptions opts;
//   opts.sessionMiddleware = server::SessionMiddleware(store);      // every route but "/ws"
//   opts.checkSession = server::checkSessionMiddleware(store);      // "/api/v1"
//   opts.websocketAuth = server::websocketAuthMiddleware(store);    // "/ws"
//   handlers.Register("apiLoginPOST", server::apiLoginPOST(store, {.config = &srv.Config, .support = support}));
//   handlers.Register("apiLogoutPOST", server::apiLogoutPOST(store));
//
// A login always starts a new session: the record of the id that the
// request brought is deleted and the reply's cookie names a fresh id, so an
// old or planted id never stays logged in.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/core/admin/sessions/session_store.h"

namespace kestova::server {

struct tConfig;
class ipRateLimiter;
class SupportLogin;
class Request;
class Response;
using HandlerFunc = std::function<void(Request&, Response&)>;

struct LoginOptions {
  // The administrator account ("user", "pwdHash") and, through its
  // environment, the initial administrator password's hash.
  tConfig* config = nullptr;
  // The user "support" logs in only when set.
  std::shared_ptr<SupportLogin> support{};
  // The limiter of the login route's rate guard; loginRateLimiter() when null.
  ipRateLimiter* limiter = nullptr;
  // The bcrypt check of a password against a hash; CheckPassword when empty.
  std::function<bool(std::string_view hash, std::string_view password)> checkPassword{};
};

// A bcrypt hash (cost 10) that no password typed at the login matches. A
// login that cannot succeed on its user name or length alone is checked
// against it, so that every refused administrator login costs one bcrypt
// check and the reply's timing tells no user name.
extern const std::string_view kDecoyPasswordHash;

// Attaches the request's login session (loaded on first use).
HandlerFunc SessionMiddleware(SessionStorePtr store);
// The guard of "/api/v1": refreshes a logged-in session; 401 otherwise.
HandlerFunc checkSessionMiddleware(SessionStorePtr store);
// The guard of "/ws": reads the store itself and never refreshes; a bare
// 401 without a valid session, a bare 500 without a store.
HandlerFunc websocketAuthMiddleware(SessionStorePtr store);

HandlerFunc apiLoginPOST(SessionStorePtr store, LoginOptions opts);
HandlerFunc apiLogoutPOST(SessionStorePtr store);

}  // namespace kestova::server
