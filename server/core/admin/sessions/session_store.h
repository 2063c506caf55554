// Administrator login sessions kept in the system database and named in
// the browser by the cookie "login", which carries the session id alone.
//
//   auto store = server::NewBoltSessionStore(db, 604800, {.clock = &clock, .logger = log});
//   router options: sessionMiddleware = SessionMiddleware(*store) ... (see login.h)
//
//   // In a handler behind the session middleware:
//   SessionHandle* s = RequestSession(req);
//   if (const json::Value* user = s->Get("user")) ...
//   s->Set("user", "admin");
//   if (auto st = s->Save(res); !st.ok()) ...      // writes the record, sends the cookie
//
// A stored record is compact JSON {"id","data","created_at","expires_at"}
// under the SHA-256 of the session id (SessionKey), and its "id" holds that
// key too: only the cookie carries the id. Every save rewrites the record
// with "created_at" now and "expires_at" now plus the store's maximum age.
// The refresh of each logged-in request (Refresh) saves at most once per
// kSessionRewriteInterval, so a session may expire up to that much earlier
// than its last request plus the maximum age. A record that has expired or
// cannot be decoded never logs anyone in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;
class Request;
class Response;

// The name of the session cookie and of the request's session.
inline constexpr std::string_view kSessionName = "login";
// The refresh of a logged-in request leaves a record alone that was written
// less than this long ago.
inline constexpr auto kSessionRewriteInterval = std::chrono::seconds(60);

// One stored session, the value under SessionKey of its id in the "sessions" bucket.
struct sessionData {
  std::string ID;                            // "id": the record's key, SessionKey of the session id
  std::map<std::string, json::Value> Data;   // "data": the session values
  lib::Time CreatedAt;                       // "created_at": the last save
  lib::Time ExpiresAt;                       // "expires_at": last save plus the maximum age
  static const lib::RecordInfo& Describe();
};

struct CookieOptions {
  std::string Path = "/";
  std::string Domain;
  std::int64_t MaxAge = 0;  // seconds
  bool Secure = true;       // the cookie sent decides per request (isHTTPSRequest)
  bool HttpOnly = true;
  bool Partitioned = false;
  std::string SameSite = "Strict";
};

// The session of one request under one name.
struct Session {
  std::string ID;  // empty until first saved
  std::map<std::string, json::Value> Values;
  bool IsNew = true;
  lib::Time SavedAt;  // when its record was last written; zero until then
  CookieOptions Options;
  std::string Name;
};

struct SessionStoreOptions {
  const lib::Clock* clock = nullptr;   // the system clock when null; must outlive the store
  logging::Logger* logger = nullptr;   // debug traces and clean-up lines; may be null
};

class SessionStore {
 public:
  SessionStore(tSystemDatabase& db, std::int64_t max_age_seconds, SessionStoreOptions opts = {});

  // The request's session of this name: the first call of a request loads it
  // (New), later calls give the same session and the same load error.
  Session& Get(Request& req, std::string_view name, lib::Status* load_error = nullptr);
  // A session for the request's cookie of that name: the stored one when it
  // exists and has not expired (an expired record is deleted), else a new
  // one; a read or decoding failure gives a new session and the error.
  Session New(Request& req, std::string_view name, lib::Status& load_error);
  // Stores a session holding values (or a new one) under its id, making the
  // id on the first save, and sends the cookie; an empty session that is not
  // new is deleted instead and no cookie is sent.
  lib::Status Save(Request& req, Response& res, Session& session);
  // The refresh of a request that found the session logged in: sends the
  // cookie, and saves only when the record was written
  // kSessionRewriteInterval ago or longer (or the clock went back since).
  lib::Status Refresh(Request& req, Response& res, Session& session);
  // Replaces the cookie options wholesale.
  void Options(CookieOptions opts);

  // Removes one stored session; an empty id is skipped.
  lib::Status Delete(std::string_view id);
  // Removes every stored session (after a backup restore).
  lib::Status DeleteAllSessions();
  // Removes stored sessions that have expired or cannot be decoded.
  lib::Status CleanupExpiredSessions();
  // Removes the sessions stored under their plain ids (IsPlainSessionID), as
  // they were before they were keyed by SessionKey, and logs how many; gives
  // that count. NewBoltSessionStore runs it.
  lib::Result<std::size_t> DropSessionsUnderPlainIDs();

  tSystemDatabase& db() const { return db_; }
  const lib::Clock& clock() const { return *clock_; }
  logging::Logger* logger() const { return log_; }
  std::int64_t maxAge() const { return options_.MaxAge; }

 private:
  void SendCookie(Request& req, Response& res, const Session& session, const lib::Time& now) const;

  tSystemDatabase& db_;
  CookieOptions options_;
  const lib::Clock* clock_;
  logging::Logger* log_;
};

using SessionStorePtr = std::shared_ptr<SessionStore>;

// The store with the cookie options of the login session: path "/",
// HttpOnly, SameSite=Strict and this maximum age. Drops the sessions stored
// under plain ids first (a failure is logged as a warning: such records log
// nobody in either way).
SessionStorePtr NewBoltSessionStore(tSystemDatabase& db, std::int64_t max_age_seconds,
                                    SessionStoreOptions opts = {});

// The login session of a request, loaded on first use. Set and Clear mark it
// changed; Save writes only a changed session.
class SessionHandle {
 public:
  SessionHandle(SessionStore& store, Request& req, std::string name);

  const json::Value* Get(std::string_view key);
  void Set(std::string key, json::Value value);
  void Clear();
  lib::Status Save(Response& res);
  // The per-request refresh: a changed session is saved, an unchanged one
  // goes through SessionStore::Refresh.
  lib::Status Refresh(Response& res);

  // The loaded session and its load error.
  Session& session();
  lib::Status loadError();
  SessionStore& store() const { return store_; }

 private:
  SessionStore& store_;
  Request& req_;
  std::string name_;
  bool changed_ = false;
};

// The handle that the session middleware left on the request, or null.
SessionHandle* RequestSession(Request& req);
// Makes the handle of the request's login session (the session middleware).
void AttachSession(Request& req, SessionStore& store);

// "" for "", the first four characters, "****" and the last four for an id
// longer than 8 characters, "****" otherwise.
std::string maskSessionID(std::string_view id);

// Whether the browser reached the server over HTTPS: a TLS connection, an
// "https" request URL, or the forwarding headers X-Forwarded-Proto (first
// item), X-Forwarded-Scheme or X-Forwarded-Port "443".
bool isHTTPSRequest(Request& req);

// The Set-Cookie value "<name>=<id>; Path=/; Expires=<GMT>; Max-Age=N;
// HttpOnly; Secure; SameSite=Strict", Secure only when `secure`.
std::string SessionCookieText(std::string_view name, std::string_view id, const CookieOptions& opts,
                              const lib::Time& now, bool secure);

}  // namespace kestova::server
