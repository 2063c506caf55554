// Login, logout and the login checks over loopback HTTP, with the sessions
// in a real system database.
#include "server/core/admin/sessions/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

#include "server/core/admin/sessions/sessions_test_util.h"
#include "server/core/admin/supportlogin/supportlogin_test_util.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using sessions_testing::AdminServer;
using sessions_testing::CookieOf;
using sessions_testing::IdOf;
using sessions_testing::kInitialPassword;
using testing::Headers;
using testing::Reply;

// The JSON body of a 401 for a plain API request and for a logout without a session. "/ws" and
// WebSocket handshakes send an empty body instead, so those checks compare with "".
constexpr char kUnauthorized[] = R"({"status":"error","error":"unauthorized"})";
constexpr char kInvalidCredentials[] = R"({"message":"invalid credentials"})";
// The version digit is pinned to 4 and the variant digit to 8, 9, a or b, so an id of the right
// length that is not a version 4 UUID does not match.
constexpr char kUUIDv4[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The time is converted to UTC before formatting because the "GMT" suffix is only appended as
// text. The session clock's 2025-03-01 10:00:00 at +01:00 becomes "Sat, 01 Mar 2025 09:00:00 GMT".
std::string GMT(const lib::Time& t) { return lib::FormatLayout(t.UTC(), "Mon, 02 Jan 2006 15:04:05") + " GMT"; }

// The returned pointer points into holder, so holder must outlive it and must not be reused while
// the pointer is in use. A missing record or one that is not JSON gives null, which callers test
// before they read the value.
const json::Value* Field(const std::optional<std::string>& record, std::string_view key, json::Value& holder) {
  if (!record) return nullptr;
  auto v = json::Parse(*record);
  if (!v.ok()) return nullptr;
  holder = std::move(*v);
  return holder.Find(key);
}

// Gives "" when the record, the field or its string type is missing, so a comparison with an
// expected time fails as a normal test failure instead of reading through null.
std::string ExpiresAt(AdminServer& s, const std::string& id) {
  json::Value doc;
  const json::Value* v = Field(s.Stored(id), "expires_at", doc);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// Eight characters is the last length that is hidden completely, since four from each end would
// show all of it. From nine on, the first four and last four remain. An empty id stays empty, so
// it can be told from a short one.
TEST(MaskSessionIDTest, ShowsOnlyTheEnds) {
  EXPECT_EQ(maskSessionID(""), "");
  EXPECT_EQ(maskSessionID("abc"), "****");
  EXPECT_EQ(maskSessionID("12345678"), "****");
  EXPECT_EQ(maskSessionID("123456789"), "1234****6789");
  EXPECT_EQ(maskSessionID("3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"), "3f2c****89ab");
}

TEST(LoginTest, TheInitialPasswordLogsInAndAsksForAChange) {
  AdminServer s;
  // The test clock stands still unless a test moves it, so the time read before the login is
  // exactly the time the server uses and Expires can be compared to the second.
  const lib::Time now = s.clock.Now();
  Reply r = s.Login("admin", kInitialPassword);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","user":"admin","requirePasswordChange":true})");
  EXPECT_THAT(r.header("Set-Cookie"),
              MatchesRegex(std::string("login=") + kUUIDv4 + "; Path=/; Expires=" + GMT(now.Add(std::chrono::hours(168))) +
                           "; Max-Age=604800; HttpOnly; SameSite=Strict"));
  EXPECT_THAT(s.logs.appText(), HasSubstr("[WARNING] Admin logged in with default password - password change required"));

  // The stored record: key order, the session values, local times with fractions.
  const std::string id = IdOf(CookieOf(r));
  // The record's id field holds the hashed key, not the cookie's id. The expiry is the creation
  // time plus 604800 seconds, which is seven days, so 1 March becomes 8 March with the same
  // fraction and offset.
  EXPECT_EQ(s.Stored(id), R"({"id":")" + *SessionKey(id) +
                              R"(","data":{"user":"admin"},"created_at":"2025-03-01T10:00:00.123456789+01:00",)"
                              R"("expires_at":"2025-03-08T10:00:00.123456789+01:00"})");

  // After a password change the reply no longer asks for one.
  auto changed = HashPassword("a-new-password", 4);
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick. The new hash is put into the
  // running server's configuration, so the next login must read it from there and not from a copy
  // taken at the start.
  ASSERT_TRUE(changed.ok());
  s.cfg.pwdHash = *changed;
  Reply after = s.Login("admin", "a-new-password");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"status":"success","user":"admin"})");
  EXPECT_EQ(s.Login("admin", kInitialPassword).status, 400);
}

// In a comma-separated X-Forwarded-Proto the first entry decides, so "https, http" is secure and
// "http, https" is not. The scheme header is compared without regard to case or surrounding
// spaces, and of the two ports tried only 443 counts as HTTPS.
TEST(LoginTest, TheCookieIsSecureOnlyWhenTheBrowserUsedHTTPS) {
  AdminServer s;
  struct Case {
    Headers headers;
    bool secure;
  } cases[] = {
      {{}, false},
      {{{"X-Forwarded-Proto", "https, http"}}, true},
      {{{"X-Forwarded-Proto", "http, https"}}, false},
      {{{"X-Forwarded-Scheme", " HTTPS "}}, true},
      {{{"X-Forwarded-Scheme", "http"}}, false},
      {{{"X-Forwarded-Port", "443"}}, true},
      {{{"X-Forwarded-Port", "8443"}}, false},
  };
  for (const Case& c : cases) {
    Reply r = s.Login("admin", kInitialPassword, c.headers);
    ASSERT_EQ(r.status, 200);
    const std::string cookie = r.header("Set-Cookie");
    // Comparing the search result with the expected flag checks both directions: Secure must be
    // present in the right place for the secure cases, and this attribute sequence must be absent
    // for the others.
    EXPECT_EQ(cookie.find("; HttpOnly; Secure; SameSite=Strict") != std::string::npos, c.secure)
        << cookie << (c.headers.empty() ? "" : " with " + c.headers[0].first);
  }
  // An absolute https request URL.
  Reply absolute = s.Do("POST", "https://127.0.0.1/api/login", {{"Content-Type", "application/json"}},
                        sessions_testing::LoginBody("admin", kInitialPassword));
  EXPECT_EQ(absolute.status, 200);
  EXPECT_THAT(absolute.header("Set-Cookie"), HasSubstr("; Secure;"));

  // Here the connection itself is TLS and no forwarding header is sent, so the Secure attribute
  // can come only from the connection.
  AdminServer tls({.tls = true});
  Reply over_tls = tls.Login("admin", kInitialPassword);
  EXPECT_EQ(over_tls.status, 200);
  EXPECT_THAT(over_tls.header("Set-Cookie"), HasSubstr("; HttpOnly; Secure; SameSite=Strict"));
}

TEST(LoginTest, WrongCredentialsOverlongPasswordsAndTheRateLimit) {
  AdminServer s;
  // A password of exactly 72 bytes; bcrypt would accept it with anything appended.
  const std::string p72(72, 'k');
  // The hash is of the full 72 bytes, the most that bcrypt reads of a password. This makes the
  // 73-byte variant below a real test of the length check, as bcrypt alone would see the same 72
  // bytes in both.
  auto hash = HashPassword(p72, 4);
  ASSERT_TRUE(hash.ok());
  s.cfg.pwdHash = *hash;
  EXPECT_EQ(s.Login("admin", p72).status, 200);  // resets the address

  // Each pair fails for a different reason: an unknown name, a wrong password, a password of 73
  // bytes, and a name that differs only in case. All four must give the same status and body and
  // set no cookie, so the reply does not tell which reason it was.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"root", p72},
                                       {"admin", "wrong"},
                                       {"admin", p72 + "x"},
                                       {"Admin", p72}}) {
    Reply r = s.Login(user, password);
    EXPECT_EQ(r.status, 400) << user;
    EXPECT_EQ(r.body, kInvalidCredentials);
    EXPECT_EQ(CookieOf(r), "");
  }
  // This is the fifth counted attempt after the four in the loop. A body whose user has the wrong
  // type is refused with its own message, yet still uses up an attempt.
  Reply bad_json = s.Do("POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"user":1})");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(bad_json.body, R"({"status":"error","error":"invalid request format"})");
  // Five attempts counted, the overlong one among them: the sixth is refused unread.
  Reply limited = s.Login("admin", p72);
  EXPECT_EQ(limited.status, 429);

  // A second server is needed because the first one now answers this address with 429. With no
  // hash configured the reply says so, instead of reporting invalid credentials.
  AdminServer unset;
  unset.cfg.pwdHash = "";
  Reply r = unset.Login("admin", "anything");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"password not set"})");
}

// The reply's timing must not tell whether a user name exists: every
// refused administrator login runs exactly one bcrypt check, against the
// configured hash when the name is right and against a fixed one when it
// is not. Counted, not timed.
TEST(LoginTest, EveryRefusedLoginRunsOneBcryptCheck) {
  AdminServer s;
  struct Case {
    const char* what;
    std::string user, password;
    bool configured_hash;
  } cases[] = {
      {"a wrong password", "admin", "wrong-password", true},
      {"an unknown user", "root", "wrong-password", false},
      {"the user name in other letter case", "Admin", kInitialPassword, false},
      {"an empty user name", "", "x", false},
      {"an overlong password", "admin", std::string(73, 'k'), false},
      {"an unknown user with an overlong password", "root", std::string(200, 'k'), false},
  };
  for (const Case& c : cases) {
    // Five refused logins use up the allowance for the address, so without this reset the sixth
    // case would get 429 and run no bcrypt check at all.
    s.limiter.Reset("127.0.0.1");
    Reply r = s.Login(c.user, c.password);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, kInvalidCredentials) << c.what;
    // Taking the list also empties it, so each round sees only the checks of its own login and a
    // size of one means exactly one check.
    const std::vector<std::string> checked = s.TakeCheckedHashes();
    ASSERT_EQ(checked.size(), 1u) << c.what;
    // The configured hash is expected only when both the name and the length could succeed. The
    // right name with 73 bytes is checked against the decoy, because comparing a password that
    // bcrypt would cut to 72 bytes with the real hash could give a match.
    EXPECT_EQ(checked[0], c.configured_hash ? s.initial_hash : std::string(kDecoyPasswordHash)) << c.what;
  }
  // The fixed hash costs what a stored one costs (bcrypt, cost 10).
  EXPECT_THAT(std::string(kDecoyPasswordHash), MatchesRegex(R"(\$2b\$10\$[./A-Za-z0-9]{53})"));
  // An empty password is tried as well, since a decoy that matched it would turn a fixed cost into
  // a possible match.
  EXPECT_FALSE(CheckPassword(kDecoyPasswordHash, ""));

  s.limiter.Reset("127.0.0.1");
  EXPECT_EQ(s.Login("admin", kInitialPassword).status, 200);
  // A successful login also runs one check and not two, so success and refusal cost the same
  // number of bcrypt checks.
  EXPECT_EQ(s.TakeCheckedHashes(), std::vector<std::string>{s.initial_hash});
}

TEST(LoginTest, ALoginAlwaysStartsAFreshSession) {
  AdminServer s;
  const std::string first = s.AdminCookie();
  // The second login carries the cookie of the first, as a browser that is still logged in would.
  // The old record must be gone afterwards, and only the new cookie may pass the guard.
  Reply again = s.Login("admin", kInitialPassword, {{"Cookie", first}});
  ASSERT_EQ(again.status, 200);
  const std::string second = CookieOf(again);
  EXPECT_NE(second, first);
  EXPECT_FALSE(s.Stored(IdOf(first)).has_value());
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", first}}).status, 401);
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", second}}).status, 200);

  // An id planted in the browser is never the one that gets logged in.
  const std::string planted = "login=0badc0de-0000-4000-8000-000000000000";
  Reply fixed = s.Login("admin", kInitialPassword, {{"Cookie", planted}});
  ASSERT_EQ(fixed.status, 200);
  EXPECT_NE(CookieOf(fixed), planted);
  EXPECT_FALSE(s.Stored(IdOf(planted)).has_value());
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", planted}}).status, 401);
}

TEST(LoginTest, APIRequestsRefreshTheSessionAndLogoutEndsIt) {
  AdminServer s;
  const std::string cookie = s.AdminCookie();
  const std::string id = IdOf(cookie);
  // Kept from before any API request, to show below that the stored expiry really moved and was
  // not simply right from the start.
  const std::string first_expiry = ExpiresAt(s, id);

  s.clock.Advance(std::chrono::hours(1));
  Reply api = s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}});
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"([{"code":"CZE"}])");
  EXPECT_EQ(api.header("Set-Cookie"), cookie + "; Path=/; Expires=" + GMT(s.clock.Now().Add(std::chrono::hours(168))) +
                                          "; Max-Age=604800; HttpOnly; SameSite=Strict");
  // The login was at 10:00 and the request an hour later, so the new expiry is 11:00 seven days
  // on. The hour also exceeds the one-minute limit on rewriting a record, so this request does
  // write.
  EXPECT_EQ(ExpiresAt(s, id), "2025-03-08T11:00:00.123456789+01:00");
  EXPECT_NE(ExpiresAt(s, id), first_expiry);

  // "/ws" checks the session without refreshing it (no handler here: 501 once past the check).
  s.clock.Advance(std::chrono::hours(1));
  // The Connection header lists "close" before "Upgrade", so the handshake is recognised only if
  // the header is read as a list. Status 501 shows that the session check let the request through.
  Reply ws = s.Do("GET", "/ws", {{"Cookie", cookie}, {"Connection", "close, Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(ws.status, 501);
  EXPECT_FALSE(ws.has("Set-Cookie"));
  // The clock now stands at 12:00, so an expiry still based on 11:00 proves that the handshake did
  // not rewrite the record.
  EXPECT_EQ(ExpiresAt(s, id), "2025-03-08T11:00:00.123456789+01:00");

  // The logout reply sets no cookie. The browser keeps the old one, and it stops working only
  // because the record behind it is deleted, which the requests that follow confirm.
  Reply out = s.Do("POST", "/api/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"success"})");
  EXPECT_FALSE(out.has("Set-Cookie"));
  EXPECT_FALSE(s.Stored(id).has_value());

  Reply after = s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, kUnauthorized);
  Reply ws_after = s.Do("GET", "/ws", {{"Cookie", cookie}, {"Connection", "close, Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_EQ(ws_after.status, 401);
  EXPECT_EQ(ws_after.body, "");
  // With its record gone the cookie no longer names a session, so a second logout is answered as
  // unauthorized and not as a success.
  Reply out_again = s.Do("POST", "/api/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out_again.status, 401);
  EXPECT_EQ(out_again.body, kUnauthorized);

  // A WebSocket handshake under "/api/v1" gets a bare 401.
  Reply upgrade = s.Do("GET", "/api/v1/iso3166/countries", {{"Connection", "close, Upgrade"}, {"Upgrade", "WebSocket"}});
  EXPECT_EQ(upgrade.status, 401);
  EXPECT_EQ(upgrade.body, "");
}

// Times count from the first login: stale starts at 0 h and ends at 168 h, and fresh starts at 1 h
// and ends at 169 h. The later steps move the clock past these ends one after the other.
TEST(LoginTest, ExpiredAndDamagedRecordsNeverLogAnyoneIn) {
  AdminServer s;
  const std::string stale = s.AdminCookie();
  s.clock.Advance(std::chrono::hours(1));
  const std::string fresh = s.AdminCookie();
  // SessionSet hashes the id as a login would, so the cookie "garbage-session" does find this
  // record. The 401 therefore comes from a value that cannot be decoded, not from a missing one.
  ASSERT_TRUE(SessionSet(s.db(), "garbage-session", "{not json").ok());
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", "login=garbage-session"}}).status, 401);
  EXPECT_EQ(s.Do("GET", "/ws", {{"Cookie", "login=garbage-session"}}).status, 401);

  // Past the first session's seven days: 401 and its record goes at once.
  s.clock.Advance(std::chrono::hours(168) - std::chrono::minutes(30));
  // The order matters here: the handshake must come first, because the API request after it
  // deletes the expired record that the check in between still expects to find.
  EXPECT_EQ(s.Do("GET", "/ws", {{"Cookie", stale}}).status, 401);
  EXPECT_TRUE(s.Stored(IdOf(stale)).has_value());  // the WebSocket check only reads
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", stale}}).status, 401);
  EXPECT_FALSE(s.Stored(IdOf(stale)).has_value());

  // The clean-up removes expired and undecodable records and keeps the rest.
  const std::string expired = s.AdminCookie();
  // The clock moves from 168 h 30 min to 337 h 30 min, while the session opened just before ended
  // at 336 h 30 min. The clean-up therefore finds three records to delete: garbage, fresh and
  // expired. The stale one went earlier and is not counted.
  s.clock.Advance(std::chrono::hours(169));
  const std::string current = s.AdminCookie();
  ASSERT_TRUE(s.store->CleanupExpiredSessions().ok());
  EXPECT_THAT(s.logs.appText(), HasSubstr("[INFO] Deleting 3 expired sessions"));
  EXPECT_FALSE(s.Stored("garbage-session").has_value());
  EXPECT_FALSE(s.Stored(IdOf(expired)).has_value());
  EXPECT_FALSE(s.Stored(IdOf(fresh)).has_value());
  EXPECT_TRUE(s.Stored(IdOf(current)).has_value());

  ASSERT_TRUE(s.store->DeleteAllSessions().ok());
  EXPECT_FALSE(s.Stored(IdOf(current)).has_value());
  EXPECT_THAT(s.logs.appText(), HasSubstr("DeleteAllSessions: successfully deleted 1 sessions"));
  // The log only grows, so its length at this point marks where the next clean-up's lines begin.
  // Searching from there ignores the earlier "Deleting 3" line and shows that a clean-up with
  // nothing to delete logs no such line.
  const std::string before = s.logs.appText();
  ASSERT_TRUE(s.store->CleanupExpiredSessions().ok());
  EXPECT_EQ(s.logs.appText().find("[INFO] Deleting", before.size()), std::string::npos);
}

TEST(LoginTest, WithoutTheDatabaseNobodyIsLoggedIn) {
  AdminServer s;
  const std::string cookie = s.AdminCookie();
  // The session is opened first so that a valid cookie exists when the database closes. The
  // password is still accepted after that, and the login fails with 500 only when the new session
  // cannot be saved.
  s.db().Close();
  Reply login = s.Login("admin", kInitialPassword);
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, R"({"error":"failed to create session"})");
  EXPECT_THAT(s.logs.appText(), HasSubstr("Login session save error: "));
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}}).status, 401);
  // A store that cannot be read counts as having no session, so both guards answer 401 here and
  // not 500.
  EXPECT_EQ(s.Do("GET", "/ws", {{"Cookie", cookie}}).status, 401);
  EXPECT_FALSE(s.store->CleanupExpiredSessions().ok());
}

TEST(LoginTest, SupportLogsInWithThePasswordOfTheCurrentId) {
  AdminServer s;
  // Before an id is generated no support password can be right, and the reply is the same as for a
  // wrong one, so it does not tell whether an id exists.
  EXPECT_EQ(s.Login("support", "111111111111").body, kInvalidCredentials);  // no id yet

  Reply gen = s.Do("POST", "/api/support/generate-login-id");
  ASSERT_EQ(gen.status, 200);
  auto doc = json::Parse(gen.body);
  ASSERT_TRUE(doc.ok());
  const std::string id = doc->Find("data")->Find("supportLoginId")->as_string();
  EXPECT_THAT(id, MatchesRegex("[0-9]{3}-[0-9]{3}-[0-9]{3}"));
  // The expected password is worked out by a test helper from the id and the server's secret. The
  // login must arrive at the same 12 characters on its own.
  const std::string password = testing_util::PythonSupportPassword(id, s.secret);
  ASSERT_EQ(password.size(), 12u);

  // Drops the first character and appends one that differs from it, which keeps the length at 12.
  // The result can never equal the password: that would need all characters to be the same, and
  // the appended one is chosen to break this.
  Reply wrong = s.Login("support", password.substr(1) + (password[0] == 'z' ? "y" : "z"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, kInvalidCredentials);

  Reply r = s.Login("support", password);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","user":"support"})");
  json::Value rec;
  const json::Value* data = Field(s.Stored(IdOf(CookieOf(r))), "data", rec);
  ASSERT_NE(data, nullptr);
  // The session names "support" and not "admin", and the reply above carries no
  // requirePasswordChange, even though the administrator's initial password is still in place.
  EXPECT_EQ(*data->Find("user"), json::Value("support"));
  EXPECT_THAT(s.logs.appText(), HasSubstr("Support login successful using Support Login ID: " + id));
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", CookieOf(r)}}).status, 200);

  // The session outlives the id.
  s.clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(s.Login("support", password).status, 400);
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", CookieOf(r)}}).status, 200);
}

// ---- Sessions at rest -------------------------------------------------------

// Every key and value of the sessions bucket, read straight from the file.
std::vector<std::pair<std::string, std::string>> SessionsBucket(tSystemDatabase& db) {
  // Keys and values arrive as views inside the transaction and are copied into strings, so the
  // returned list can be used after it ends.
  std::vector<std::pair<std::string, std::string>> out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSessionsBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->ForEach([&](std::string_view k, std::string_view v) -> lib::Status {
      out.emplace_back(k, v);
      return {};
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Read-write transactions committed so far.
std::uint64_t Commits(tSystemDatabase& db) {
  // The difference between two readings counts the writes between them, since requests that only
  // read leave the number unchanged. A failed reading is reported as a test failure and gives 0.
  auto stats = db.GetDB()->Stats();
  EXPECT_TRUE(stats.ok());
  return stats.ok() ? stats->LastTxnID : 0;
}

TEST(SessionKeyTest, TheKeyIsTheSHA256OfTheIdAndPlainIdsAreRecognised) {
  // printf %s 3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab | sha256sum
  EXPECT_EQ(*SessionKey("3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab"),
            "4ac2799c7ff46d24766f2e1462a404a0304ce0678adfaa54a7fd13699518c5c7");
  // A plain id has 36 characters with dashes at 8, 13, 18 and 23 and hex digits of either case
  // elsewhere. A stored key has 64 hex digits and must not pass, because the store drops whatever
  // passes when it starts.
  struct Case {
    std::string key;
    bool plain;
  } cases[] = {
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab", true},
      {"3F2C1E0A-9B8D-4C7E-A6F5-0123456789AB", true},
      {"4ac2799c7ff46d24766f2e1462a404a0304ce0678adfaa54a7fd13699518c5c7", false},  // a key
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789a", false},                                // 35 characters
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789abc", false},                              // 37
      {"3f2c1e0a_9b8d-4c7e-a6f5-0123456789ab", false},
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789ag", false},
      {"garbage-session", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainSessionID(c.key), c.plain) << c.key;
}

TEST(SessionsAtRestTest, TheFileHoldsTheHashOfTheIdAndOnlyTheCookieHoldsTheId) {
  AdminServer s;
  const std::string cookie = s.AdminCookie();
  const std::string id = IdOf(cookie);
  EXPECT_THAT(id, MatchesRegex(kUUIDv4));

  auto entries = SessionsBucket(s.db());
  ASSERT_EQ(entries.size(), 1u);
  const auto& [key, value] = entries[0];
  EXPECT_EQ(key, *SessionKey(id));
  EXPECT_THAT(key, MatchesRegex("[0-9a-f]{64}"));
  auto rec = json::Parse(value);
  ASSERT_TRUE(rec.ok());
  // The record repeats its own key, so the value too holds the hash and not the id.
  EXPECT_EQ(rec->Find("id")->as_string(), key);

  // The id is nowhere in the file, and the key is no cookie.
  s.db().Close();
  // The database is closed before its file is read as raw bytes and must be opened again
  // afterwards, or the 401 replies below would prove nothing. The last request, with the real
  // cookie, shows that the store works again.
  EXPECT_EQ(testutil::ReadFile(s.dir() + "/system.db").find(id), std::string::npos);
  ASSERT_TRUE(s.db().Open(std::chrono::seconds(5)).ok());
  // A key sent as a cookie is hashed once more and so looks up a different key, which holds no
  // record.
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", "login=" + key}}).status, 401);
  EXPECT_EQ(s.Do("GET", "/ws", {{"Cookie", "login=" + key}}).status, 401);
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}}).status, 200);
}

TEST(SessionsAtRestTest, SessionsUnderPlainIdsAreDroppedWhenTheStoreStarts) {
  AdminServer s;
  const std::string kept = s.AdminCookie();
  const std::string old_id = "0badc0de-0000-4000-8000-000000000000";
  const std::string old_upper = "0BADC0DE-1111-4000-8000-00000000000A";
  // The records are put into the bucket directly because SessionSet would hash the ids. The third
  // key has no UUID form and must survive, which shows that the drop goes by the form of the key
  // and not by whether it is a valid hash.
  lib::Status st = s.db().updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSessionsBucket);
    if (!bucket.ok()) return bucket.error();
    const std::string record = R"({"id":")" + old_id +
                               R"(","data":{"user":"admin"},"created_at":"2025-03-01T10:00:00+01:00",)"
                               R"("expires_at":"2025-03-08T10:00:00+01:00"})";
    for (const std::string& k : {old_id, old_upper, std::string("not-a-session-id")}) {
      if (auto put = bucket->Put(k, record); !put.ok()) return put;
    }
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.message();
  // The old id no longer names a session, stored or not.
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", "login=" + old_id}}).status, 401);

  constexpr char kLine[] = "[INFO] Dropped 2 sessions stored under their plain ids; they log in again";
  // Creating a second store on the same database stands for a restart. It drops the lower-case and
  // the upper-case id, hence the count of 2, and leaves the hashed session alone.
  auto restarted = NewBoltSessionStore(s.db(), 604800, {.clock = &s.clock, .logger = s.logs.app.get()});
  std::vector<std::string> keys;
  for (const auto& [k, v] : SessionsBucket(s.db())) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(*SessionKey(IdOf(kept)), "not-a-session-id"));
  EXPECT_THAT(s.logs.appText(), HasSubstr(kLine));

  // Nothing left to drop: no second line.
  auto again = NewBoltSessionStore(s.db(), 604800, {.clock = &s.clock, .logger = s.logs.app.get()});
  const std::string text = s.logs.appText();
  // The first and the last occurrence are at the same place, so the line was logged once. The
  // check above has already shown that it is there.
  EXPECT_EQ(text.find(kLine), text.rfind(kLine));
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", kept}}).status, 200);
}

// The minute runs from the last write, not from the last request. After the write at 60 s,
// requests at 61 s and 119 s write nothing, as 119 - 60 = 59, while 200 s does.
TEST(SessionRefreshTest, LoggedInRequestsRewriteTheRecordAtMostOncePerMinute) {
  AdminServer s;
  const std::string cookie = s.AdminCookie();
  const std::string id = IdOf(cookie);
  const lib::Time login = s.clock.Now();

  // Requests after the login: the time since it, whether the record is
  // written again, and when it was last written after the request.
  struct Step {
    std::chrono::seconds at;
    bool writes;
    std::chrono::seconds written;
  } steps[] = {
      {std::chrono::seconds(0), false, std::chrono::seconds(0)},
      {std::chrono::seconds(10), false, std::chrono::seconds(0)},
      {std::chrono::seconds(59), false, std::chrono::seconds(0)},
      {std::chrono::seconds(60), true, std::chrono::seconds(60)},   // a minute after the last write
      {std::chrono::seconds(61), false, std::chrono::seconds(60)},
      {std::chrono::seconds(119), false, std::chrono::seconds(60)},
      {std::chrono::seconds(200), true, std::chrono::seconds(200)},
      {std::chrono::seconds(150), true, std::chrono::seconds(150)},  // the clock went back
      {std::chrono::seconds(160), false, std::chrono::seconds(150)},
  };
  for (const Step& step : steps) {
    // Sets the time from the login instead of advancing it, because one step goes back from 200 s
    // to 150 s. A clock behind the last write causes a rewrite, and the minute then runs from 150
    // s, so 160 s writes nothing.
    s.clock.Set(login.Add(step.at));
    // Both readings are taken before the request: the number of commits shows whether it wrote at
    // all, and the old record shows that a request without a write left every byte as it was.
    const std::uint64_t before = Commits(s.db());
    const std::optional<std::string> record = s.Stored(id);
    Reply r = s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}});
    ASSERT_EQ(r.status, 200) << step.at.count();
    // The cookie goes out every time, with the maximum age from now.
    EXPECT_EQ(r.header("Set-Cookie"), cookie + "; Path=/; Expires=" + GMT(s.clock.Now().Add(std::chrono::hours(168))) +
                                          "; Max-Age=604800; HttpOnly; SameSite=Strict")
        << step.at.count();
    EXPECT_EQ(Commits(s.db()) - before, step.writes ? 1u : 0u) << step.at.count();
    if (!step.writes) { EXPECT_EQ(s.Stored(id), record) << step.at.count(); }
    const lib::Time written = login.Add(step.written);
    json::Value doc;
    const json::Value* created = Field(s.Stored(id), "created_at", doc);
    ASSERT_NE(created, nullptr);
    // created_at moves with every rewrite, so it tells when the record was last written and not
    // when the user logged in. The stored expiry is seven days from that write and can lag behind
    // the cookie's by up to a minute.
    EXPECT_EQ(created->as_string(), lib::FormatRFC3339Nano(written)) << step.at.count();
    EXPECT_EQ(ExpiresAt(s, id), lib::FormatRFC3339Nano(written.Add(std::chrono::hours(168)))) << step.at.count();
  }

  // A logout within the minute deletes the record at once.
  s.clock.Advance(std::chrono::seconds(1));
  const std::uint64_t before = Commits(s.db());
  EXPECT_EQ(s.Do("POST", "/api/logout", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(Commits(s.db()) - before, 1u);
  EXPECT_FALSE(s.Stored(id).has_value());
  EXPECT_EQ(s.Do("GET", "/api/v1/iso3166/countries", {{"Cookie", cookie}}).status, 401);
}

}  // namespace
}  // namespace kestova::server
