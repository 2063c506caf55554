/*
 * Handles login and logout and guards the routes that need a logged-in user. The mark of a login
 * is a non-null "user" value in the session: apiLoginPOST sets it after checking the credentials,
 * the two guards look for it, and apiLogoutPOST clears it. Most handlers work on the session
 * attached to the request, while websocketAuthMiddleware reads the stored record by the cookie's
 * id. Each handler shares ownership of the session store, and the login reads the credentials from
 * the configuration under its lock.
 */
#include "server/core/admin/sessions/login.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/routes.h"
#include "server/core/admin/sessions/session_db.h"
#include "server/core/admin/supportlogin/supportlogin.h"

namespace kestova::server {

namespace {

struct loginRequest {
  std::string User;
  std::string Password;
  static const lib::RecordInfo& Describe() {
    using Self = loginRequest;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("loginRequest")
                                            .KESTOVA_FIELD(User, "user", kAlways)
                                            .KESTOVA_FIELD(Password, "password", kAlways)
                                            .Build();
    return info;
  }
};

// Sent alike for a wrong user name, a wrong or overlong password and a failed support login, so
// the reply does not tell which it was.
constexpr char kInvalidCredentials[] = R"({"message":"invalid credentials"})";

// Returns the session attached earlier in the request, or attaches one now, so a handler also
// works where SessionMiddleware did not run. It relies on AttachSession leaving a session that
// RequestSession can find.
SessionHandle& HandleOf(Request& req, SessionStore& store) {
  if (SessionHandle* h = RequestSession(req)) return *h;
  AttachSession(req, store);
  return *RequestSession(req);
}

void Unauthorized(Response& res) { respondJSON(res, 401, APIResponse{.Status = "error", .Error = "unauthorized"}); }

// Refuses a request with a status and no JSON body, and aborts it.
void BareStatus(Request& req, Response& res, int status) {
  res.SetStatus(status);
  req.Abort();
}

// Whether the administrator logged in with the installation's initial password.
bool IsInitialPassword(const std::string& pwd_hash, const std::string& initial_hash, std::string_view password) {
  if (initial_hash.empty()) return false;
  if (pwd_hash == initial_hash) return true;  // the password was just checked against this very hash
  // bcrypt hashes are salted, so the same password can have two different hashes; only a check
  // against the initial hash can tell.
  return CheckPassword(initial_hash, password);
}

std::string LoginReply(std::string_view user, bool require_password_change) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("user");
  w.String(user);
  // The key is written only when a change is required, so a client has to read its absence as no.
  if (require_password_change) {
    w.Key("requirePasswordChange");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

// The password as bcrypt reads it: at most 72 bytes, up to a NUL byte.
std::string_view BcryptInput(std::string_view password) {
  // The cut at the NUL byte comes first, then the length limit: "ab", NUL, "cd" gives "ab", and 80
  // bytes without a NUL give the first 72.
  password = password.substr(0, password.find('\0'));
  return password.substr(0, std::min(password.size(), kBcryptMaxPasswordBytes));
}

}  // namespace

// Checked, with the result thrown away, when the real hash is not consulted, so that such a
// refusal also costs a bcrypt run. The times are alike only if the stored hashes have the same
// cost as this one, 10.
const std::string_view kDecoyPasswordHash = "$2b$10$Wmog.c/ftZnQYKr9mR3s4.5zgQ4Yfd58Wisj19QRiJBD/LplEYXNi";

HandlerFunc SessionMiddleware(SessionStorePtr store) {
  return [store = std::move(store)](Request& req, Response&) { AttachSession(req, *store); };
}

HandlerFunc checkSessionMiddleware(SessionStorePtr store) {
  return [store = std::move(store)](Request& req, Response& res) {
    SessionHandle& session = HandleOf(req, *store);
    // A missing value and a JSON null both count as not logged in.
    const json::Value* user = session.Get("user");
    const bool websocket = IsWebSocketRequest(req);
    const bool ws_path = req.Path() == "/ws";
    if (ws_path && store->logger() != nullptr) {
      store->logger()->Debugf("WebSocket request: isWebsocket=%v, Upgrade=%q, Connection=%q", websocket,
                              req.Header("Upgrade"), req.Header("Connection"));
    }
    if (user != nullptr && !user->is_null()) {
      // A failed refresh is ignored, since the login itself is still valid and the request can go
      // on.
      if (!websocket && !ws_path) (void)session.Refresh(res);
      return;
    }
    // The path alone is enough for the bare reply, even when the upgrade headers are missing;
    // other requests get the JSON error.
    if (websocket || ws_path) {
      BareStatus(req, res, 401);
      return;
    }
    Unauthorized(res);
    req.Abort();
  };
}

HandlerFunc websocketAuthMiddleware(SessionStorePtr store) {
  return [store = std::move(store)](Request& req, Response& res) {
    // This has to come before the store's logger is fetched, which would dereference the null
    // pointer.
    if (!store) {
      if (auto* log = req.appLog()) log->Warn("websocketAuthMiddleware: failed to cast session store");
      BareStatus(req, res, 500);
      return;
    }
    logging::Logger* log = store->logger();
    auto debug = [log](const char* text, const std::string& id = "") {
      if (log == nullptr) return;
      if (id.empty()) {
        log->Debug(text);
      } else {
        // The id is masked because whoever holds a full session id could use the session.
        log->Debug(text, "sessionID", maskSessionID(id));
      }
    };
    const std::string id = req.Cookie(kSessionName);
    if (id.empty()) {
      debug("websocketAuthMiddleware: no session cookie found");
      BareStatus(req, res, 401);
      return;
    }
    // A database error and an unknown id are answered alike: without a readable record there is no
    // proof of a login.
    auto stored = SessionGet(store->db(), id);
    if (!stored.ok() || !stored->has_value()) {
      debug("websocketAuthMiddleware: session not found in database", id);
      BareStatus(req, res, 401);
      return;
    }
    sessionData rec;
    if (!lib::FromJSON(**stored, rec).ok()) {
      debug("websocketAuthMiddleware: failed to unmarshal session", id);
      BareStatus(req, res, 401);
      return;
    }
    // The comparison is strict, so a session is still accepted at the exact moment of its expiry.
    if (store->clock().Now() > rec.ExpiresAt) {
      debug("websocketAuthMiddleware: session expired", id);
      BareStatus(req, res, 401);
      return;
    }
    auto user = rec.Data.find("user");
    if (user == rec.Data.end() || user->second.is_null()) {
      debug("websocketAuthMiddleware: no user in session", id);
      BareStatus(req, res, 401);
      return;
    }
    // Nothing is written to the response here, which leaves it to the handler that follows.
    debug("websocketAuthMiddleware: session valid", id);
  };
}

HandlerFunc apiLoginPOST(SessionStorePtr store, LoginOptions opts) {
  return [store = std::move(store), opts = std::move(opts)](Request& req, Response& res) {
    const auto check = [&opts](std::string_view hash, std::string_view password) {
      return opts.checkPassword ? opts.checkPassword(hash, password) : CheckPassword(hash, password);
    };
    loginRequest body;
    // The handler returns without a reply of its own, so it relies on bindJSON having answered a
    // body it could not read.
    if (!bindJSON(req, res, body)) return;
    logging::Logger* log = req.appLog();

    std::string user;
    bool require_password_change = false;
    // The name is reserved: it is compared before the configured one, so an administrator called
    // "support" could not log in with the configured password.
    if (body.User == "support") {
      std::optional<std::string> id;
      // Only a text of the derived password's length is worth deriving for.
      if (opts.support && body.Password.size() == kSupportPasswordLength) {
        id = opts.support->verifySupportLoginByDerivedPassword(body.Password);
      }
      if (!id) {
        res.JSONText(400, kInvalidCredentials);
        return;
      }
      if (log != nullptr) log->Infof("Support login successful using Support Login ID: %s", *id);
      user = "support";
    } else {
      std::string configured_user, pwd_hash, initial_hash;
      {
        // The values are copied so that the slow bcrypt check runs without the lock and does not
        // hold up a change of the configuration.
        std::shared_lock lock(opts.config->lock);
        configured_user = opts.config->user;
        pwd_hash = opts.config->pwdHash;
        if (opts.config->env) initial_hash = opts.config->env->initial_password_hash;
      }
      if (body.User != configured_user) {
        (void)check(kDecoyPasswordHash, BcryptInput(body.Password));
        res.JSONText(400, kInvalidCredentials);
        return;
      }
      // Reached only with the right user name; with no hash stored there is nothing to check a
      // password against.
      if (pwd_hash.empty()) {
        res.JSONText(400, R"({"message":"password not set"})");
        return;
      }
      // bcrypt reads 72 bytes at most: a longer password is refused rather
      // than matched on its first 72 bytes, after as long a check.
      if (body.Password.size() > kBcryptMaxPasswordBytes) {
        (void)check(kDecoyPasswordHash, BcryptInput(body.Password));
        res.JSONText(400, kInvalidCredentials);
        return;
      }
      if (!check(pwd_hash, body.Password)) {
        res.JSONText(400, kInvalidCredentials);
        return;
      }
      // The session gets "admin" whatever the configured name is. A configured user "boss" is
      // answered with "admin" too, and is not asked to change the password, because that test
      // looks at the name typed in.
      user = "admin";
      require_password_change =
          body.User == "admin" && IsInitialPassword(pwd_hash, initial_hash, body.Password);
    }

    // A fresh session for every login: neither the id of the request's
    // session nor the id its cookie names stays stored.
    SessionHandle& handle = HandleOf(req, *store);
    Session& session = handle.session();
    // The list holds copies of both ids, so later changes to the session do not affect the loop.
    // If a deletion fails the login is given up, since an old id would otherwise stay usable.
    for (const std::string& old : {session.ID, req.Cookie(kSessionName)}) {
      if (lib::Status st = store->Delete(old); !st.ok()) {
        if (log != nullptr) log->Errorf("Login session save error: %v", st);
        res.JSONText(500, R"({"error":"failed to create session"})");
        return;
      }
    }
    // The values go as well as the id, so nothing from the earlier session carries over into the
    // new login.
    session.ID.clear();
    session.IsNew = true;
    session.Values.clear();
    handle.Set("user", json::Value(user));
    // The rate limiter is reset only after the save has succeeded, so a login that could not be
    // stored does not clear the client's count.
    if (lib::Status st = handle.Save(res); !st.ok()) {
      if (log != nullptr) log->Errorf("Login session save error: %v", st);
      res.JSONText(500, R"({"error":"failed to create session"})");
      return;
    }
    (opts.limiter != nullptr ? *opts.limiter : loginRateLimiter()).Reset(req.ClientIP());
    if (require_password_change && log != nullptr) {
      log->Warn("Admin logged in with default password - password change required");
    }
    res.JSONText(200, LoginReply(user, require_password_change));
  };
}

HandlerFunc apiLogoutPOST(SessionStorePtr store) {
  return [store = std::move(store)](Request& req, Response& res) {
    SessionHandle& session = HandleOf(req, *store);
    const json::Value* user = session.Get("user");
    // Logging out without a login is refused and leaves the session as it is.
    if (user == nullptr || user->is_null()) {
      Unauthorized(res);
      return;
    }
    // Clearing changes the session in memory first; the save then has to succeed before the client
    // is told that the logout worked.
    session.Clear();
    if (lib::Status st = session.Save(res); !st.ok()) {
      if (auto* log = req.appLog()) log->Errorf("Logout session save error: %v", st);
      respondJSON(res, 500, APIResponse{.Status = "error", .Error = "failed to destroy session"});
      return;
    }
    respondJSON(res, 200, APIResponse{.Status = "success"});
  };
}

}  // namespace kestova::server
