/*
 * Turns a request's cookie into a session and writes changed sessions back. AttachSession leaves a
 * SessionHandle on the request; its first use goes through SessionStore::Get to New, which looks
 * up the cookie's id in the database, and later uses find the same Session among the request's
 * values. Changes live in that object until Save writes the record and sends the cookie, so the
 * handle must be attached before a handler asks for it. The sweeps over the whole bucket work on
 * stored keys instead of ids: one read walk gathers them, then one batch deletes them.
 */
#include "server/core/admin/sessions/session_store.h"

#include <any>
#include <utility>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/http/router/http.h"
#include "server/core/admin/sessions/session_db.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

const lib::RecordInfo& sessionData::Describe() {
  using Self = sessionData;
  // Built once, on the first call. The quoted names are the JSON keys of records already in the
  // database, so changing one changes what FromJSON looks for in them.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("sessionData")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Data, "data", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "created_at", kAlways)
                                          .KESTOVA_FIELD(ExpiresAt, "expires_at", kAlways)
                                          .Build();
  return info;
}

namespace {

constexpr std::string_view kRequestSessionKey = "kestova.session.login";

// The sessions loaded during one request, by name.
struct LoadedSessions {
  struct Entry {
    Session session;
    // Kept beside the session because New runs once per name and request: a later Get still has to
    // report why the load failed.
    lib::Status error;
  };
  // std::less<> allows a lookup by string_view without building a string. Map nodes stay put when
  // other names are added, so the references Get hands out remain valid.
  std::map<std::string, Entry, std::less<>> byName;
};
using LoadedSessionsPtr = std::shared_ptr<LoadedSessions>;

// Must differ from kRequestSessionKey: both live among the same request's values but hold
// different types.
constexpr std::string_view kLoadedSessionsKey = "kestova.sessions.loaded";

// Arguments are evaluated even without a logger, so callers pass ids through maskSessionID in
// either case.
template <class... A>
void Trace(logging::Logger* log, const char* text, const A&... args) {
  if (log != nullptr) log->Debug(text, args...);
}

}  // namespace

SessionStore::SessionStore(tSystemDatabase& db, std::int64_t max_age_seconds, SessionStoreOptions opts)
    : db_(db), clock_(opts.clock != nullptr ? opts.clock : &lib::SystemClock()), log_(opts.logger) {
  // Only the maximum age is set here; path, HttpOnly and SameSite keep the defaults of
  // CookieOptions.
  options_.MaxAge = max_age_seconds;
}

SessionStorePtr NewBoltSessionStore(tSystemDatabase& db, std::int64_t max_age_seconds, SessionStoreOptions opts) {
  auto store = std::make_shared<SessionStore>(db, max_age_seconds, opts);
  if (auto dropped = store->DropSessionsUnderPlainIDs(); !dropped.ok() && opts.logger != nullptr) {
    opts.logger->Warnf("Failed to drop the sessions stored under plain ids: %v", dropped.error());
  }
  return store;
}

// MaxAge is replaced too, and Save derives a record's expiry from it. Its default is 0, which
// would let a record expire as soon as the clock moves on, so callers must fill it in.
void SessionStore::Options(CookieOptions opts) { options_ = std::move(opts); }

// The reference points into the LoadedSessions that the request's value owns, so it must not be
// used after the request is gone or that value is replaced.
Session& SessionStore::Get(Request& req, std::string_view name, lib::Status* load_error) {
  LoadedSessionsPtr loaded;
  const std::string key(kLoadedSessionsKey);
  if (const std::any* v = req.GetValue(key)) {
    // The pointer form of any_cast gives null for another type instead of throwing; the value is
    // then replaced by a fresh set.
    if (const auto* p = std::any_cast<LoadedSessionsPtr>(v)) loaded = *p;
  }
  if (!loaded) {
    loaded = std::make_shared<LoadedSessions>();
    req.SetValue(key, loaded);
  }
  auto it = loaded->byName.find(name);
  if (it == loaded->byName.end()) {
    Trace(log_, "Get: retrieving session", "name", name);
    LoadedSessions::Entry entry;
    entry.session = New(req, name, entry.error);
    it = loaded->byName.emplace(std::string(name), std::move(entry)).first;
  }
  // Written on success as well, so an error left in the caller's variable from before is cleared.
  if (load_error != nullptr) *load_error = it->second.error;
  return it->second.session;
}

// IsNew turns false only at the very end, so each early return gives a new session with an empty
// ID. An id from a cookie without a usable record is therefore not adopted: the next Save makes a
// fresh one.
Session SessionStore::New(Request& req, std::string_view name, lib::Status& load_error) {
  load_error = {};
  Session s;
  s.Options = options_;
  s.Name = std::string(name);
  const std::string cookie = req.Cookie(name);
  if (cookie.empty()) {
    Trace(log_, "New: creating new session");
    return s;
  }
  auto stored = SessionGet(db_, cookie);
  if (!stored.ok()) {
    Trace(log_, "New: failed to load session", "sessionID", maskSessionID(cookie), "error", stored.error().message());
    load_error = stored.error();
    return s;
  }
  if (!stored->has_value()) {
    Trace(log_, "New: session not found, creating new session", "sessionID", maskSessionID(cookie));
    return s;
  }
  sessionData rec;
  if (lib::Status st = lib::FromJSON(**stored, rec); !st.ok()) {
    Trace(log_, "New: failed to decode session", "sessionID", maskSessionID(cookie));
    load_error = st;
    return s;
  }
  // A record is still good at the exact instant of ExpiresAt; CleanupExpiredSessions draws the
  // line at the same point.
  if (clock_->Now() > rec.ExpiresAt) {
    Trace(log_, "New: session expired", "sessionID", maskSessionID(cookie));
    (void)Delete(cookie);
    return s;
  }
  s.ID = cookie;  // the record holds its key only
  s.SavedAt = rec.CreatedAt;
  for (auto& [k, v] : rec.Data) {
    // Null values are dropped, so a key stored as null reads as missing in the next request.
    if (!v.is_null()) s.Values.emplace(k, std::move(v));
  }
  s.IsNew = false;
  Trace(log_, "New: loaded existing session", "sessionID", maskSessionID(s.ID));
  return s;
}

lib::Status SessionStore::Save(Request& req, Response& res, Session& session) {
  Trace(log_, "Save: saving session", "sessionID", maskSessionID(session.ID));
  // An emptied session that was loaded from the database is a logout. A new one goes on and is
  // stored even without values.
  if (session.Values.empty() && !session.IsNew) return Delete(session.ID);
  if (session.ID.empty()) {
    auto id = lib::generateUUID();
    if (!id.ok()) return lib::Errorf("failed to generate session id: %w", id.error());
    session.ID = std::move(*id);
  }
  // Computed here only for the record's "id" field; SessionSet below takes the session id itself.
  auto key = SessionKey(session.ID);
  if (!key.ok()) return key.error();
  // One reading of the clock serves the record, SavedAt and the cookie, so their times agree. With
  // a maximum age of 604800 the record expires exactly seven days after this instant.
  const lib::Time now = clock_->Now();
  sessionData rec;
  rec.ID = *std::move(key);
  rec.Data = session.Values;
  rec.CreatedAt = now;
  rec.ExpiresAt = now.Add(std::chrono::seconds(options_.MaxAge));
  auto text = lib::ToJSON(rec);
  if (!text.ok()) return lib::Errorf("encoding session: %w", text.error());
  // The write comes before SavedAt and the cookie: when it fails, the browser is not sent an id
  // that has no record, and Refresh does not take the session for recently written.
  if (lib::Status st = SessionSet(db_, session.ID, *text); !st.ok()) return st;
  session.SavedAt = now;
  SendCookie(req, res, session, now);
  return {};
}

lib::Status SessionStore::Refresh(Request& req, Response& res, Session& session) {
  const lib::Time now = clock_->Now();
  // False for a session that has no record yet, which therefore goes to Save.
  const bool written = !session.IsNew && !session.SavedAt.IsZero();
  // A record written under a clock that has since gone back is rewritten.
  if (written && !(now < session.SavedAt) && now.Sub(session.SavedAt) < kSessionRewriteInterval) {
    // For a record saved at 10:00:00, a request at 10:00:59 ends here and one at 10:01:00 saves
    // again. Here the cookie's expiry moves forward while the record's stays.
    Trace(log_, "Refresh: session written recently, cookie only", "sessionID", maskSessionID(session.ID));
    SendCookie(req, res, session, now);
    return {};
  }
  return Save(req, res, session);
}

void SessionStore::SendCookie(Request& req, Response& res, const Session& session, const lib::Time& now) const {
  res.AddHeader("Set-Cookie", SessionCookieText(session.Name, session.ID, options_, now, isHTTPSRequest(req)));
}

// Takes a session id, not a stored key; a key from SessionForEach belongs in SessionBatchDelete.
lib::Status SessionStore::Delete(std::string_view id) {
  if (id.empty()) return {};
  Trace(log_, "delete: deleting session", "sessionID", maskSessionID(id));
  lib::Status st = SessionDelete(db_, id);
  if (!st.ok()) Trace(log_, "delete: failed to delete session", "sessionID", maskSessionID(id), "error", st.message());
  return st;
}

lib::Status SessionStore::CleanupExpiredSessions() {
  const lib::Time now = clock_->Now();
  // Deletion waits until the walk is over because SessionForEach runs inside a read transaction.
  // The vector holds copies, so it does not depend on the views passed to the callback.
  std::vector<std::string> doomed;
  lib::Status st = SessionForEach(db_, [&](std::string_view key, std::string_view bytes) -> lib::Status {
    sessionData rec;
    // An undecodable record does not stop the walk: the callback marks it and returns success,
    // since an error would end the sweep early.
    if (!lib::FromJSON(bytes, rec).ok()) {
      Trace(log_, "CleanupExpiredSessions: invalid session data, marking for deletion", "sessionID",
            maskSessionID(key));
      doomed.emplace_back(key);
    } else if (rec.ExpiresAt < now) {
      Trace(log_, "CleanupExpiredSessions: session expired, marking for deletion", "sessionID", maskSessionID(key));
      doomed.emplace_back(key);
    }
    return {};
  });
  if (!st.ok()) {
    Trace(log_, "CleanupExpiredSessions: error iterating sessions", "error", st.message());
    return st;
  }
  if (doomed.empty()) {
    Trace(log_, "CleanupExpiredSessions: no expired sessions found");
    return {};
  }
  if (log_ != nullptr) log_->Infof("Deleting %d expired sessions", doomed.size());
  return SessionBatchDelete(db_, doomed);
}

lib::Status SessionStore::DeleteAllSessions() {
  if (log_ != nullptr) log_->Info("DeleteAllSessions: deleting all sessions");
  std::vector<std::string> ids;
  lib::Status st = SessionForEach(db_, [&](std::string_view key, std::string_view) -> lib::Status {
    ids.emplace_back(key);
    return {};
  });
  if (!st.ok()) {
    if (log_ != nullptr) log_->Errorf("DeleteAllSessions: error iterating sessions: %v", st);
    return st;
  }
  if (log_ != nullptr) log_->Infof("DeleteAllSessions: found %d sessions to delete", ids.size());
  if (ids.empty()) return {};
  if (lib::Status del = SessionBatchDelete(db_, ids); !del.ok()) {
    if (log_ != nullptr) log_->Errorf("DeleteAllSessions: error deleting sessions: %v", del);
    return del;
  }
  if (log_ != nullptr) log_->Infof("DeleteAllSessions: successfully deleted %d sessions", ids.size());
  return {};
}

// The batch is all or none, so a failure leaves the old records in place and the next start tries
// again.
lib::Result<std::size_t> SessionStore::DropSessionsUnderPlainIDs() {
  std::vector<std::string> plain;
  lib::Status st = SessionForEach(db_, [&](std::string_view key, std::string_view) -> lib::Status {
    if (IsPlainSessionID(key)) plain.emplace_back(key);
    return {};
  });
  if (!st.ok()) return st.error();
  if (plain.empty()) return std::size_t{0};
  if (lib::Status del = SessionBatchDelete(db_, plain); !del.ok()) return del.error();
  if (log_ != nullptr) {
    log_->Infof("Dropped %d sessions stored under their plain ids; they log in again", plain.size());
  }
  return plain.size();
}

// SessionHandle ---------------------------------------------------------------

SessionHandle::SessionHandle(SessionStore& store, Request& req, std::string name)
    : store_(store), req_(req), name_(std::move(name)) {}

// Asks the store each time instead of keeping a pointer; after the first call this is a lookup in
// the request's values, not a database read.
Session& SessionHandle::session() { return store_.Get(req_, name_); }

lib::Status SessionHandle::loadError() {
  lib::Status err;
  (void)store_.Get(req_, name_, &err);
  return err;
}

// The pointer leads into the session's own map: Clear invalidates it, and Set on the same key
// changes what it points to.
const json::Value* SessionHandle::Get(std::string_view key) {
  Session& s = session();
  auto it = s.Values.find(std::string(key));
  return it == s.Values.end() ? nullptr : &it->second;
}

void SessionHandle::Set(std::string key, json::Value value) {
  session().Values[std::move(key)] = std::move(value);
  changed_ = true;
}

void SessionHandle::Clear() {
  session().Values.clear();
  changed_ = true;
}

lib::Status SessionHandle::Save(Response& res) {
  if (!changed_) return {};
  lib::Status st = store_.Save(req_, res, session());
  // The mark survives a failed save, so calling Save again retries the write.
  if (st.ok()) changed_ = false;
  return st;
}

lib::Status SessionHandle::Refresh(Response& res) {
  // The 60-second rule must not hold back a change, so a changed session skips it.
  if (changed_) return Save(res);
  return store_.Refresh(req_, res, session());
}

SessionHandle* RequestSession(Request& req) {
  const std::any* v = req.GetValue(std::string(kRequestSessionKey));
  if (v == nullptr) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<SessionHandle>>(v);
  // The request's value keeps ownership through the shared_ptr; callers must not delete the handle
  // or keep it beyond the request.
  return p != nullptr ? p->get() : nullptr;
}

void AttachSession(Request& req, SessionStore& store) {
  // Reads nothing from the database. The handle keeps references to both the request and the
  // store, so the store must outlive the request.
  req.SetValue(std::string(kRequestSessionKey), std::make_shared<SessionHandle>(store, req, std::string(kSessionName)));
}

std::string maskSessionID(std::string_view id) {
  if (id.empty()) return "";
  // "abcdefghi" becomes "abcd****fghi", while the eight characters "abcdefgh" become "****",
  // because four from each end would show the whole id.
  if (id.size() > 8) return std::string(id.substr(0, 4)) + "****" + std::string(id.substr(id.size() - 4));
  return "****";
}

}  // namespace kestova::server
