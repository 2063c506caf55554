/*
 * Answers the routes that list, change and test external CAs and that order certificates from
 * them. Reading routes copy what they need under the configuration's shared lock and write the
 * reply after releasing it; changing routes edit the list inside ChangeExternalCAs and post an
 * event once the save has succeeded. A certificate request works on a copy of the CA: it checks
 * the body, builds a client, runs the exchange under a time limit and leaves sealing, storing and
 * replying to storeIssued. SCEP and ACME requests can also end as "PENDING"; the continue route
 * finishes the ACME ones.
 */
#include "server/certificates/externalca/routes.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <shared_mutex>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/time.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/dns01/provider.h"
#include "server/certificates/externalca/api.h"
#include "server/certificates/externalca/client_setup.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/external_cas.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server::externalca {

namespace {

using namespace std::chrono_literals;

// {"status": status, "message": message, ...extra}.
void Reply(Response& res, int code, std::string_view status, std::string_view message,
           const std::function<void(json::Writer&)>& extra = {}) {
  // The text is built whole before the response is touched, so a writer failure gives a plain 500
  // instead of half a body. `extra` runs while the object is open and must write complete key and
  // value pairs.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String(status);
  w.Key("message");
  w.String(message);
  if (extra) extra(w);
  w.EndObject();
  if (!w.status().ok()) {
    res.JSONText(500, R"({"status":"error","message":"failed to write the reply"})");
    return;
  }
  res.JSONText(code, std::move(out));
}

// Returns void, which lets the handlers send an error and leave in one statement: `return
// Error(...)`.
void Error(Response& res, int code, std::string_view message) { Reply(res, code, "error", message); }

// 200 {"status": "ok", ...data}: the replies of the reading routes.
void Data(Response& res, const std::function<void(json::Writer&)>& data) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("ok");
  data(w);
  w.EndObject();
  if (!w.status().ok()) {
    res.JSONText(500, R"({"status":"error","message":"failed to write the reply"})");
    return;
  }
  res.JSONText(200, std::move(out));
}

// An empty vector is written as [], so the key is present in the reply even when there is nothing
// to list.
template <class R>
void WriteList(json::Writer& w, std::string_view key, const std::vector<R>& items) {
  w.Key(key);
  w.BeginArray();
  for (const R& item : items) lib::WriteJSON(item, w);
  w.EndArray();
}

// A copy of the CA with exactly this uuid, taken under the read lock.
std::optional<tConfigExternalCA> FindCA(const tConfig& cfg, const std::string& uuid) {
  // Callers go on to network exchanges that can take minutes, and the copy lets them do so without
  // holding the lock. Changes made to the CA in the meantime do not show in the copy.
  std::shared_lock lock(cfg.lock);
  for (const tConfigExternalCA& ca : cfg.externalCAs) {
    if (ca.uuid == uuid) return ca;
  }
  return std::nullopt;
}

// Seals `plain` into `to` when it is not empty; the failure's reply text.
std::optional<std::string> SealInto(const std::string& plain, std::string& to, const char* failure) {
  // Merge relies on an empty value leaving `to` alone: that is how an update without a password
  // keeps the stored one. On create, `to` simply stays empty.
  if (plain.empty()) return std::nullopt;
  auto sealed = encryptSecret(plain);
  if (!sealed.ok()) return lib::Sprintf(failure, sealed.error());
  // Assigned after sealing has succeeded, so a failure does not destroy the value already there.
  to = std::move(*sealed);
  return std::nullopt;
}

constexpr const char* kPasswordFailure = "failed to encrypt password: %v";
constexpr const char* kCredentialsFailure = "failed to encrypt credentials: %v";
constexpr const char* kEABFailure = "failed to encrypt EAB HMAC key: %v";
constexpr const char* kChallengeFailure = "failed to encrypt challenge password: %v";

// The scheme, host and port of an address, lower-cased, with the scheme's
// port when none is given: what a stored secret is bound to.
std::string Origin(std::string_view url) {
  std::string text = lib::AsciiLower(lib::TrimSpace(url));
  std::string scheme;
  if (auto at = text.find("://"); at != std::string::npos) {
    scheme = text.substr(0, at);
    text.erase(0, at + 3);
  }
  // The path and query go first, so that an '@' or ':' in them is not taken for the end of the
  // user part or the start of a port.
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  // The colons of an IPv6 address are not port marks. In "[::1]" the last colon is before the
  // bracket, so a port is added; in "[::1]:8443" it comes after, and the given port stays.
  const std::size_t close = text.rfind(']');
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    text += scheme == "http" ? ":80" : ":443";
  }
  return scheme + "://" + text;
}

// The fields that an empty value would otherwise leave as stored, which an
// update body empties by giving them as "" (dnsPropagation as 0); an omitted
// key still keeps the stored value.
struct Emptied {
  bool username = false;        // EST
  bool dnsPropagation = false;  // ACME
  bool eabKeyId = false;        // ACME
  bool caIdentifier = false;    // SCEP
};

// Reads the body a second time as plain JSON, because in the decoded record a key given as ""
// looks the same as a key left out.
Emptied EmptiedFields(std::string_view text) {
  Emptied out;
  auto body = json::Parse(text);
  // Nothing counts as emptied when the text is no JSON object. That covers the empty body, which
  // the update route accepts as an object without keys.
  if (!body.ok() || !body->is_object()) return out;
  auto given_empty = [&](std::string_view section, std::string_view key) {
    const json::Value* s = body->Find(section);
    const json::Value* v = s != nullptr && s->is_object() ? s->Find(key) : nullptr;
    if (v == nullptr) return false;
    if (v->is_string()) return v->as_string().empty();
    // {"acme":{"dnsPropagation":0}} counts as emptied, and so does a negative number. A null or a
    // boolean does not.
    return v->is_number() && v->as_double() <= 0;
  };
  out.username = given_empty("est", "username");
  out.dnsPropagation = given_empty("acme", "dnsPropagation");
  out.eabKeyId = given_empty("acme", "eabKeyId");
  out.caIdentifier = given_empty("scep", "caIdentifier");
  return out;
}

// The merge of an update body into a stored record, in the order of its
// rules; the first sealing failure's text. A secret was given for one
// server: a new address drops it unless the same update gives it again, so
// that it never goes to a host it was not meant for.
std::optional<std::string> Merge(const apiExternalCADetail& body, const Emptied& emptied, tConfigExternalCA& ca) {
  if (!body.Name.empty()) ca.name = body.Name;
  // A flag has no empty value, so these two are taken as they come: a body that leaves them out
  // sets them to false.
  ca.enabled = body.Enabled;
  ca.autoRenew = body.AutoRenew;
  // Zero or less keeps the stored number of days.
  if (body.RenewBeforeDays > 0) ca.renewBeforeDays = body.RenewBeforeDays;
  auto replace = [](const std::string& from, std::string& to) {
    if (!from.empty()) to = from;
  };
  // The stored type picks the section. The body's type is not looked at, so an update cannot turn
  // one kind of CA into another, and a section for a different type is ignored.
  if (ca.type == "est" && body.EST) {
    if (!ca.est) ca.est.emplace();
    const apiESTConfig& b = *body.EST;
    tConfigEST& s = *ca.est;
    if (!b.ServerURL.empty() && Origin(b.ServerURL) != Origin(s.serverUrl)) s.password.clear();
    replace(b.ServerURL, s.serverUrl);
    replace(b.AuthType, s.authType);
    replace(b.Username, s.username);
    // `replace` skips an empty value, so clearing needs this separate step.
    if (emptied.username) s.username.clear();
    if (auto f = SealInto(b.Password, s.password, kPasswordFailure)) return f;
    // Unlike the fields above, these are copied even when empty: an update without a certificate
    // uuid removes the reference.
    s.clientCertUuid = b.ClientCertUUID;
    s.caCertUuid = b.CACertUUID;
    s.skipVerify = b.SkipVerify;
  } else if (ca.type == "acme" && body.ACME) {
    if (!ca.acme) ca.acme.emplace();
    const apiACMEConfig& b = *body.ACME;
    tConfigACME& s = *ca.acme;
    if (!b.DirectoryURL.empty() && Origin(b.DirectoryURL) != Origin(s.directoryUrl)) {
      // The account and its binding belong to the old directory's server.
      s.eabHmacKey.clear();
      s.accountKey.clear();
    }
    replace(b.DirectoryURL, s.directoryUrl);
    replace(b.Email, s.email);
    // The credentials were given for one DNS provider; a manual entry has none.
    if (!b.DNSProvider.empty() && b.DNSProvider != s.dnsProvider) s.dnsCredentials.clear();
    replace(b.DNSProvider, s.dnsProvider);
    if (s.dnsProvider == "MANUAL") s.dnsCredentials.clear();
    if (auto f = SealInto(b.DNSCredentials, s.dnsCredentials, kCredentialsFailure)) return f;
    // Zero cannot pass this test, so the flag on the next line is what resets the value. A body
    // with -5 ends at 0 the same way.
    if (b.DNSPropagation > 0) s.dnsPropagation = b.DNSPropagation;
    if (emptied.dnsPropagation) s.dnsPropagation = 0;
    replace(b.EABKeyID, s.eabKeyId);
    if (emptied.eabKeyId) s.eabKeyId.clear();
    if (auto f = SealInto(b.EABHMACKey, s.eabHmacKey, kEABFailure)) return f;
  } else if (ca.type == "scep" && body.SCEP) {
    if (!ca.scep) ca.scep.emplace();
    const apiSCEPConfig& b = *body.SCEP;
    tConfigSCEP& s = *ca.scep;
    // As for EST, the old secret goes before a new one from the same body is sealed in.
    if (!b.ServerURL.empty() && Origin(b.ServerURL) != Origin(s.serverUrl)) s.challengePassword.clear();
    replace(b.ServerURL, s.serverUrl);
    if (auto f = SealInto(b.ChallengePassword, s.challengePassword, kChallengeFailure)) return f;
    replace(b.CAIdentifier, s.caIdentifier);
    if (emptied.caIdentifier) s.caIdentifier.clear();
    s.caCertUuid = b.CACertUUID;
    s.skipVerify = b.SkipVerify;
  }
  return std::nullopt;
}

struct ACMEPreset {
  const char* name;
  const char* url;
  bool requireEab;
  bool isFree;
};

// Served to the user interface in this order. The entries are suggestions: create and update
// accept a directory URL that is not listed here.
constexpr ACMEPreset kACMEPresets[] = {
    {"Let's Encrypt", "https://acme-v02.api.letsencrypt.org/directory", false, true},
    {"ZeroSSL", "https://acme.zerossl.com/v2/DV90", false, true},
    {"Google Trust Services", "https://dv.acme-v02.api.pki.goog/directory", false, true},
    {"Buypass Go SSL (free)", "https://api.buypass.com/acme/directory", false, true},
    {"DigiCert", "https://acme.digicert.com/v2/acme/directory/", true, false},
    {"Sectigo (DV)", "https://acme.sectigo.com/v2/DV", true, false},
    {"Sectigo (OV)", "https://acme.sectigo.com/v2/OV", true, false},
    {"GlobalSign", "https://emea.acme.atlas.globalsign.com/directory", true, false},
};

// The columns of a list row that come from the CA's protocol section: the
// ACME directory, e-mail and DNS provider (and whether an account key is
// stored, where the row has that column), or the EST or SCEP server URL.
template <class Row>
void FillProtocolColumns(const tConfigExternalCA& ca, Row& row) {
  // Type and section are both tested, so a CA whose section is missing still gets a row, with
  // these columns left empty. The `requires` test lets one template serve two row types, of which
  // just the unified one has HasAccountKey; it tells that a key exists, not its value.
  if (ca.type == "acme" && ca.acme) {
    row.DirectoryURL = ca.acme->directoryUrl;
    row.Email = ca.acme->email;
    row.DNSProvider = ca.acme->dnsProvider;
    if constexpr (requires { row.HasAccountKey; }) row.HasAccountKey = !ca.acme->accountKey.empty();
  } else if (ca.type == "est" && ca.est) {
    row.ServerURL = ca.est->serverUrl;
  } else if (ca.type == "scep" && ca.scep) {
    row.ServerURL = ca.scep->serverUrl;
  }
}

// An empty string means failure. Callers must test for it before they store a record, or the
// record would have no uuid to be found by.
std::string NewUUID(logging::Logger* log) {
  auto id = lib::generateUUID();
  if (!id.ok()) {
    if (log != nullptr) log->Errorf("Failed to generate UUID: %v", id.error());
    return "";
  }
  return *id;
}

// "a.example.test" or "a.example.test (+2)".
std::string ACMEName(const std::vector<std::string>& domains) {
  // Three domains give the first one and 3 - 1 = 2 in the brackets. An empty list gives an empty
  // name.
  if (domains.empty()) return "";
  if (domains.size() == 1) return domains[0];
  return lib::Sprintf("%s (+%d)", domains[0], static_cast<int>(domains.size() - 1));
}

// Writes one complete object, so it fits after a key as well as inside an array; the pending reply
// uses it both ways.
void WriteChallenge(json::Writer& w, const acme::PendingChallenge& p) {
  w.BeginObject();
  w.Key("requestId");
  w.String(p.RequestID);
  w.Key("domain");
  w.String(p.Domain);
  w.Key("recordName");
  w.String(p.RecordName);
  w.Key("recordValue");
  w.String(p.RecordValue);
  w.Key("expiresAt");
  w.String(lib::FormatRFC3339(p.ExpiresAt));
  w.EndObject();
}

const char* const kUnknownType = "unknown CA type: %s";

}  // namespace

Routes::Routes(RoutesOptions opts) : o_(std::move(opts)) {}

std::vector<std::pair<std::string, HandlerFunc>> Routes::Handlers() {
  // The handlers hold `this`, so the Routes object must stay in place for as long as they are
  // registered.
  auto bind = [this](void (Routes::*fn)(Request&, Response&)) -> HandlerFunc {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {
      {"apiExternalCAListGET", bind(&Routes::apiExternalCAListGET)},
      {"apiExternalCADetailGET", bind(&Routes::apiExternalCADetailGET)},
      {"apiExternalCAPOST", bind(&Routes::apiExternalCAPOST)},
      {"apiExternalCAPUT", bind(&Routes::apiExternalCAPUT)},
      {"apiExternalCADELETE", bind(&Routes::apiExternalCADELETE)},
      {"apiDNSProvidersGET", bind(&Routes::apiDNSProvidersGET)},
      {"apiACMEServersGET", bind(&Routes::apiACMEServersGET)},
      {"apiUnifiedCAListGET", bind(&Routes::apiUnifiedCAListGET)},
      {"apiExternalCATestPOST", bind(&Routes::apiExternalCATestPOST)},
      {"apiExternalCARequestPOST", bind(&Routes::apiExternalCARequestPOST)},
      {"apiExternalCARequestContinuePOST", bind(&Routes::apiExternalCARequestContinuePOST)},
  };
}

void Routes::post(const char* type) const {
  // The hub is asked for at each event rather than kept. With no hub the event is dropped and the
  // route still succeeds.
  if (!o_.hub) return;
  if (std::shared_ptr<WSHub> hub = o_.hub()) hub->Post({type});
}

// Configuration ---------------------------------------------------------------

void Routes::apiExternalCAListGET(Request&, Response& res) {
  std::vector<apiExternalCAListItem> items;
  {
    // The block ends the lock before the reply is written; the rows are copies and no longer refer
    // to the configuration.
    std::shared_lock lock(o_.config->lock);
    for (const tConfigExternalCA& ca : o_.config->externalCAs) {
      apiExternalCAListItem item{.UUID = ca.uuid, .Name = ca.name, .Type = ca.type, .Enabled = ca.enabled,
                                 .AutoRenew = ca.autoRenew, .RenewBeforeDays = ca.renewBeforeDays};
      FillProtocolColumns(ca, item);
      items.push_back(std::move(item));
    }
  }
  Data(res, [&](json::Writer& w) { WriteList(w, "externalCAs", items); });
}

void Routes::apiExternalCADetailGET(Request& req, Response& res) {
  std::optional<tConfigExternalCA> ca = FindCA(*o_.config, req.Param("uuid"));
  if (!ca) return Error(res, 404, "external CA not found");
  // The secret fields are left unset, and so are the EST user name and the EAB key ID. The detail
  // view therefore does not show whether any of them is stored.
  apiExternalCADetail d{.UUID = ca->uuid, .Name = ca->name, .Type = ca->type, .Enabled = ca->enabled,
                        .AutoRenew = ca->autoRenew, .RenewBeforeDays = ca->renewBeforeDays};
  if (ca->type == "acme" && ca->acme) {
    d.ACME = apiACMEConfig{.DirectoryURL = ca->acme->directoryUrl, .Email = ca->acme->email,
                           .DNSProvider = ca->acme->dnsProvider, .DNSPropagation = ca->acme->dnsPropagation};
  } else if (ca->type == "est" && ca->est) {
    d.EST = apiESTConfig{.ServerURL = ca->est->serverUrl, .AuthType = ca->est->authType,
                         .ClientCertUUID = ca->est->clientCertUuid, .CACertUUID = ca->est->caCertUuid,
                         .SkipVerify = ca->est->skipVerify};
  } else if (ca->type == "scep" && ca->scep) {
    d.SCEP = apiSCEPConfig{.ServerURL = ca->scep->serverUrl, .CAIdentifier = ca->scep->caIdentifier,
                           .CACertUUID = ca->scep->caCertUuid, .SkipVerify = ca->scep->skipVerify};
  }
  Data(res, [&](json::Writer& w) {
    w.Key("externalCA");
    lib::WriteJSON(d, w);
  });
}

// Checks and sealing are finished on a local record before the list is touched, so a refused body
// changes nothing and the configuration is not held up by sealing.
void Routes::apiExternalCAPOST(Request& req, Response& res) {
  apiExternalCADetail body;
  auto text = req.Body();
  // A body that cannot be read and one that cannot be decoded share the 400 below. An empty body
  // counts as an object here and is then refused for its missing type.
  lib::Status st = text.ok() ? decodeBody(*text, body, /*empty_is_object=*/true) : lib::Status(text.error());
  if (!st.ok()) return Error(res, 400, lib::Sprintf("invalid request: %v", st.error()));
  // Compared exactly, so "ACME" is refused. The branches below and the request routes compare in
  // the same way.
  if (body.Type != "acme" && body.Type != "est" && body.Type != "scep") {
    return Error(res, 400, "invalid type, must be one of: acme, est, scep");
  }
  if (body.Name.empty()) return Error(res, 400, "name is required");
  tConfigExternalCA ca;
  ca.uuid = NewUUID(o_.logger);
  if (ca.uuid.empty()) return Error(res, 500, "failed to generate UUID");
  ca.name = body.Name;
  ca.type = body.Type;
  ca.enabled = body.Enabled;
  ca.autoRenew = body.AutoRenew;
  // A zero, which is also what a missing key gives, becomes 30; a body with 45 stores 45.
  ca.renewBeforeDays = body.RenewBeforeDays == 0 ? 30 : body.RenewBeforeDays;
  if (ca.type == "est") {
    if (!body.EST) return Error(res, 400, "est configuration is required for EST type");
    const apiESTConfig& b = *body.EST;
    if (b.ServerURL.empty()) return Error(res, 400, "server URL is required for EST");
    tConfigEST s{.serverUrl = b.ServerURL, .authType = b.AuthType, .username = b.Username,
                 .clientCertUuid = b.ClientCertUUID, .caCertUuid = b.CACertUUID, .skipVerify = b.SkipVerify};
    // The password is missing from the initializer above on purpose: it enters the record in
    // sealed form alone.
    if (auto f = SealInto(b.Password, s.password, kPasswordFailure)) return Error(res, 500, *f);
    ca.est = std::move(s);
  } else if (ca.type == "acme") {
    if (!body.ACME) return Error(res, 400, "acme configuration is required for ACME type");
    const apiACMEConfig& b = *body.ACME;
    if (b.DirectoryURL.empty()) return Error(res, 400, "directory URL is required for ACME");
    if (b.Email.empty()) return Error(res, 400, "email is required for ACME");
    if (b.DNSProvider.empty()) return Error(res, 400, "DNS provider is required for ACME");
    tConfigACME s{.directoryUrl = b.DirectoryURL, .email = b.Email, .eabKeyId = b.EABKeyID,
                  .dnsProvider = b.DNSProvider, .dnsPropagation = b.DNSPropagation};
    if (auto f = SealInto(b.DNSCredentials, s.dnsCredentials, kCredentialsFailure)) return Error(res, 500, *f);
    if (auto f = SealInto(b.EABHMACKey, s.eabHmacKey, kEABFailure)) return Error(res, 500, *f);
    ca.acme = std::move(s);
  } else {
    // The type check above leaves "scep" as the one value that gets here.
    if (!body.SCEP) return Error(res, 400, "scep configuration is required for SCEP type");
    const apiSCEPConfig& b = *body.SCEP;
    if (b.ServerURL.empty()) return Error(res, 400, "server URL is required for SCEP");
    tConfigSCEP s{.serverUrl = b.ServerURL, .caIdentifier = b.CAIdentifier, .caCertUuid = b.CACertUUID,
                  .skipVerify = b.SkipVerify};
    if (auto f = SealInto(b.ChallengePassword, s.challengePassword, kChallengeFailure)) return Error(res, 500, *f);
    ca.scep = std::move(s);
  }
  // Copied now, because `ca` is moved into the list below and the reply still needs the uuid.
  const std::string uuid = ca.uuid;
  st = ChangeExternalCAs(*o_.config, [&](std::vector<tConfigExternalCA>& cas) {
    cas.push_back(std::move(ca));
    return lib::Status();
  });
  if (!st.ok()) return Error(res, 500, lib::Sprintf("failed to save configuration: %v", st.error()));
  // After the save, so that a client which reloads on this event finds the new entry.
  post("config_reloaded");
  Reply(res, 200, "ok", "external CA created", [&](json::Writer& w) {
    w.Key("uuid");
    w.String(uuid);
  });
}

void Routes::apiExternalCAPUT(Request& req, Response& res) {
  apiExternalCADetail body;
  auto text = req.Body();
  lib::Status st = text.ok() ? decodeBody(*text, body, /*empty_is_object=*/true) : lib::Status(text.error());
  if (!st.ok()) return Error(res, 400, lib::Sprintf("invalid request: %v", st.error()));
  // The decode above succeeded, so the text is there to be read again.
  const Emptied emptied = EmptiedFields(*text);
  const std::string uuid = req.Param("uuid");
  // Set when the change itself is refused: the reply for it.
  std::optional<std::pair<int, std::string>> refused;
  // Finding and merging both happen inside the change, so the update applies to the record as it
  // is then and not to an earlier copy.
  st = ChangeExternalCAs(*o_.config, [&](std::vector<tConfigExternalCA>& cas) -> lib::Status {
    auto it = std::find_if(cas.begin(), cas.end(), [&](const tConfigExternalCA& c) { return c.uuid == uuid; });
    if (it == cas.end()) refused = std::make_pair(404, std::string("external CA not found"));
    else if (auto f = Merge(body, emptied, *it)) refused = std::make_pair(500, *f);
    // The error stops the change, while `refused` keeps the status code that goes with the text.
    return refused ? lib::Status(lib::Error(refused->second)) : lib::Status();
  });
  // Must be tested before `st`. A refusal makes `st` fail as well, and an unknown uuid would then
  // be answered with 500 and a save error instead of 404.
  if (refused) return Error(res, refused->first, refused->second);
  if (!st.ok()) return Error(res, 500, lib::Sprintf("failed to save configuration: %v", st.error()));
  post("config_reloaded");
  Reply(res, 200, "ok", "external CA updated");
}

void Routes::apiExternalCADELETE(Request& req, Response& res) {
  const std::string uuid = req.Param("uuid");
  bool found = false;
  lib::Status st = ChangeExternalCAs(*o_.config, [&](std::vector<tConfigExternalCA>& cas) -> lib::Status {
    auto end = std::remove_if(cas.begin(), cas.end(), [&](const tConfigExternalCA& c) { return c.uuid == uuid; });
    // `remove_if` returns the old end when nothing matched. The flag is kept outside so that the
    // reply can tell an unknown uuid from a failed save.
    found = end != cas.end();
    if (!found) return lib::Error("external CA not found");
    cas.erase(end, cas.end());
    return {};
  });
  if (!found) return Error(res, 404, "external CA not found");
  if (!st.ok()) return Error(res, 500, lib::Sprintf("failed to save configuration: %v", st.error()));
  post("config_reloaded");
  Reply(res, 200, "ok", "external CA deleted");
}

// Catalogues ------------------------------------------------------------------

void Routes::apiDNSProvidersGET(Request&, Response& res) {
  Data(res, [](json::Writer& w) {
    w.Key("providers");
    w.BeginArray();
    for (const std::string& id : acme::DNSProviderIDs()) {
      auto schema = acme::GetProviderCredentialsSchema(id);
      // A provider whose schema cannot be had is left out, so that it does not cost the user the
      // rest of the list.
      if (!schema.ok()) continue;
      w.BeginObject();
      w.Key("name");
      w.String(id);
      w.Key("schema");
      w.Write(*schema);
      w.EndObject();
    }
    w.EndArray();
  });
}

void Routes::apiACMEServersGET(Request&, Response& res) {
  std::vector<apiACMEServer> servers;
  for (const ACMEPreset& p : kACMEPresets) servers.push_back({p.name, p.url, p.requireEab, p.isFree});
  Data(res, [&](json::Writer& w) { WriteList(w, "servers", servers); });
}

void Routes::apiUnifiedCAListGET(Request&, Response& res) {
  // Local CA certificates come first, then the external CAs, in one row type that `IsLocal` tells
  // apart. When the store cannot be read, the external CAs are still listed.
  std::vector<apiUnifiedCAListItem> rows;
  // The store first, without the configuration lock.
  if (auto all = o_.store->GetAllCertificates(); all.ok()) {
    for (const tStoredCertificate& r : *all) {
      // A record without a certificate is one still waiting for it, such as the pending SCEP
      // request stored further down, which has just a key.
      if (r.Cert.empty() || r.Revoked) continue;
      auto pem = decryptSecret(r.Cert);
      // A record that cannot be unsealed or parsed is passed over, so one bad entry does not fail
      // the whole list.
      if (!pem.ok()) continue;
      auto cert = parseCertificatePEM(*pem);
      if (!cert.ok() || !certificateIsCA(*cert)) continue;
      rows.push_back({.UUID = r.UUID, .Name = r.Name, .CAType = "local", .Enabled = true, .IsLocal = true,
                      .Subject = certificateCommonName(*cert),
                      .ValidFrom = lib::FormatLayout(certificateNotBefore(*cert).UTC(), "2006-01-02"),
                      .ValidTo = lib::FormatLayout(certificateNotAfter(*cert).UTC(), "2006-01-02")});
    }
  }
  {
    // Taken after the store has been read and its certificates unsealed and parsed, so that work
    // does not keep writers waiting.
    std::shared_lock lock(o_.config->lock);
    for (const tConfigExternalCA& ca : o_.config->externalCAs) {
      apiUnifiedCAListItem row{.UUID = ca.uuid, .Name = ca.name, .CAType = ca.type, .Enabled = ca.enabled,
                               .AutoRenew = ca.autoRenew, .RenewBeforeDays = ca.renewBeforeDays};
      FillProtocolColumns(ca, row);
      rows.push_back(std::move(row));
    }
  }
  Data(res, [&](json::Writer& w) { WriteList(w, "cas", rows); });
}

// Connection test -------------------------------------------------------------

void Routes::apiExternalCATestPOST(Request& req, Response& res) {
  // Unlike the request routes, this one does not look at `enabled`, so a CA can be tried out
  // before it is switched on.
  std::optional<tConfigExternalCA> ca = FindCA(*o_.config, req.Param("uuid"));
  if (!ca) return Error(res, 404, "external CA not found");
  // Set-up failures: 500 for a secret that cannot be opened, else 200.
  auto setupFailed = [&](const SetupFailure& f) {
    Error(res, f.kind == SetupFailure::Kind::kUnseal ? 500 : 200, f.message);
  };
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), 30s);
  if (ca->type == "est") {
    if (!ca->est) return Error(res, 400, "EST configuration is missing");
    // The zero leaves the timeout of a single request to the client; the 30 seconds of the context
    // limit the call.
    auto s = SetupESTClient(*ca->est, *o_.store, lib::Duration{});
    if (!s.ok()) return setupFailed(s.failure);
    auto certs = s.client->GetCACerts(ctx);
    cancel();
    // Code 200 with status "error": the route did its work and the answer is that the CA failed.
    // Callers have to read the status field, not the HTTP code.
    if (!certs.ok()) return Error(res, 200, lib::Sprintf("EST connection test failed: %v", certs.error()));
    return Reply(res, 200, "ok", "EST connection successful", [&](json::Writer& w) {
      w.Key("caCertCount");
      w.Int(static_cast<std::int64_t>(certs->size()));
    });
  }
  if (ca->type == "acme") {
    if (!ca->acme) return Error(res, 400, "ACME configuration is missing");
    auto s = SetupACMEClient(*ca->acme, o_.acme);
    if (!s.ok()) return setupFailed(s.failure);
    // Kept only once the account is registered: a key of a failed test
    // names no account, and storing it would replace the one that does.
    std::optional<std::string> new_key;
    s.client->SetAccountKeyCallback([&new_key](const std::string& pem) { new_key = pem; });
    lib::Status st = s.client->Initialize(ctx);
    cancel();
    if (!st.ok()) return Error(res, 200, lib::Sprintf("ACME connection test failed: %v", st.error()));
    // A failure to store the key is logged but not returned, so the reply below reports success
    // even then.
    if (new_key) AccountKeyStoreBack(*o_.config, ca->uuid, o_.logger)(*new_key);
    return Reply(res, 200, "ok", "ACME connection successful, account registered");
  }
  if (ca->type == "scep") {
    if (!ca->scep) return Error(res, 400, "SCEP configuration is missing");
    // The empty challenge means that the stored password is the one tested.
    auto s = SetupSCEPClient(*ca->scep, *o_.store, 30s, "", o_.logger);
    if (!s.ok()) return setupFailed(s.failure);
    lib::Status st = s.client->TestConnection(ctx);
    cancel();
    if (!st.ok()) return Error(res, 200, lib::Sprintf("SCEP connection test failed: %v", st.error()));
    return Reply(res, 200, "ok", "SCEP connection successful", [&](json::Writer& w) {
      w.Key("capabilities");
      w.BeginArray();
      for (const std::string& c : s.client->GetCapabilities()) w.String(c);
      w.EndArray();
      w.Key("caCertCount");
      w.Int(static_cast<std::int64_t>(s.client->caCerts().size()));
    });
  }
  cancel();
  Error(res, 400, lib::Sprintf(kUnknownType, ca->type));
}

// Certificate requests --------------------------------------------------------

namespace {

// The request failures of a client set-up: 400 for a missing or keyless
// client certificate, 500 otherwise.
int RequestStatus(const SetupFailure& f) { return f.kind == SetupFailure::Kind::kClientCert ? 400 : 500; }

// Sends the 400 itself, so on false the caller just returns. An empty body is an error here, and
// decodeBody also runs the record's Validate().
template <class R>
bool Bind(Request& req, Response& res, R& body) {
  auto text = req.Body();
  lib::Status st = text.ok() ? decodeBody(*text, body) : lib::Status(text.error());
  if (!st.ok()) {
    Error(res, 400, lib::Sprintf("invalid request: %v", st.error()));
    return false;
  }
  return true;
}

// An EST or SCEP body read and its common name, DNS names and addresses
// checked; replies to a failure.
template <class R>
bool BindEnrollment(Request& req, Response& res, R& body) {
  if (!Bind(req, res, body)) return false;
  // Runs after the decode, whose Validate() has already refused a missing common name. The text of
  // the check is sent unchanged, without the "invalid request" prefix.
  if (lib::Status st = validateSubjectNames(body.CommonName, body.DNSNames, body.IPAddresses); !st.ok()) {
    Error(res, 400, st.message());
    return false;
  }
  return true;
}

// The new key's kind in place of the body's.
enrol::EnrollmentRequest EnrollmentOf(const apiEnrollmentCertRequest& body, const std::string& algorithm) {
  // Copies the enrolment part of the body alone. The fields of the derived records, such as
  // AutoRenew and the challenge password, stay behind and reach the CA's record or the client by
  // other ways.
  enrol::EnrollmentRequest er = body;
  er.KeyAlgorithm = algorithm;
  return er;
}

// The names a record of an enrolment covers: its DNS names, else its common
// name.
std::vector<std::string> EnrolledDomains(const apiEnrollmentCertRequest& body) {
  // {"commonName":"h"} alone gives {"h"}. When DNS names are given, the common name is not added
  // to them.
  return body.DNSNames.empty() ? std::vector<std::string>{body.CommonName} : body.DNSNames;
}

// The record of a certificate issued by the CA `ca_uuid`, before its
// material and UUID.
tStoredCertificate IssuedRecord(std::string name, std::string algorithm, bool auto_renew, const std::string& ca_uuid,
                                std::vector<std::string> domains) {
  // UUID, certificate and key are still empty on return. storeIssued fills them, or the pending
  // branch of SCEP, which has no certificate to fill in.
  tStoredCertificate record;
  record.Name = std::move(name);
  record.KeyAlgorithm = std::move(algorithm);
  record.AutoRenew = auto_renew;
  record.ExternalCAUUID = ca_uuid;
  record.Domains = std::move(domains);
  return record;
}

}  // namespace

void Routes::apiExternalCARequestPOST(Request& req, Response& res) {
  std::optional<tConfigExternalCA> ca = FindCA(*o_.config, req.Param("uuid"));
  if (!ca) return Error(res, 404, "external CA not found");
  // Comes before the body is read, so a disabled CA is reported whatever the request holds.
  if (!ca->enabled) return Error(res, 400, "external CA is disabled");
  if (ca->type == "est") return handleESTCertificateRequest(req, res, *ca);
  if (ca->type == "scep") return handleSCEPCertificateRequest(req, res, *ca);
  if (ca->type == "acme") return handleACMECertificateRequest(req, res, *ca);
  Error(res, 400, lib::Sprintf(kUnknownType, ca->type));
}

void Routes::handleESTCertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca) {
  apiESTCertRequest body;
  if (!BindEnrollment(req, res, body)) return;
  if (!ca.est) return Error(res, 400, "EST configuration is missing");
  // The same 300 seconds limit one request here and, through the context below, the exchange as a
  // whole.
  auto s = SetupESTClient(*ca.est, *o_.store, 300s);
  if (!s.ok()) return Error(res, RequestStatus(s.failure), s.failure.message);
  // Settled once and used for both the request and the record, so the record names the kind of key
  // that was really asked for.
  const std::string algorithm = body.KeyAlgorithm.empty() ? "ecdsa-p256" : body.KeyAlgorithm;
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), 300s);
  auto issued = s.client->RequestCertificate(ctx, EnrollmentOf(body, algorithm));
  cancel();
  if (!issued.ok()) return Error(res, 500, lib::Sprintf("failed to obtain certificate: %v", issued.error()));
  tStoredCertificate record = IssuedRecord(body.CommonName, algorithm, body.AutoRenew, ca.uuid, EnrolledDomains(body));
  storeIssued(res, record, issued->Certificate, issued->PrivateKey, "certificate obtained successfully via EST");
}

void Routes::handleSCEPCertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca) {
  apiSCEPCertRequest body;
  if (!BindEnrollment(req, res, body)) return;
  if (!ca.scep) return Error(res, 400, "SCEP configuration is missing");
  // The body's challenge password goes in for this one request; it is not written to the
  // configuration.
  auto s = SetupSCEPClient(*ca.scep, *o_.store, 300s, body.ChallengePassword, o_.logger);
  if (!s.ok()) return Error(res, RequestStatus(s.failure), s.failure.message);
  const std::string algorithm = body.KeyAlgorithm.empty() ? "rsa-2048" : body.KeyAlgorithm;
  // SCEP encrypts its answer to the requester's key, which takes an RSA key. That is also why the
  // default differs from the elliptic-curve one of EST and ACME.
  if (algorithm != "rsa-2048" && algorithm != "rsa-4096") {
    return Error(res, 400, "SCEP requires RSA keys (rsa-2048 or rsa-4096)");
  }
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), 300s);
  scep::PendingInfo pending;
  auto issued = s.client->RequestCertificate(ctx, EnrollmentOf(body, algorithm), &pending);
  cancel();
  // Waiting for approval arrives as an error, so it must be picked out before the general failure
  // check below, which would reply 500 and lose the key.
  if (!issued.ok() && lib::Is(issued.error(), scep::ErrCertificatePending())) {
    // The request waits for approval at the CA: its key is kept as a
    // pending signing request, which the import of the approved certificate
    // completes.
    auto key_pem = encodePrivateKeyToPKCS8PEM(pending.PrivateKey);
    if (!key_pem.ok()) return Error(res, 500, lib::Sprintf("failed to encode private key: %v", key_pem.error()));
    auto sealed = encryptSecret(*key_pem);
    if (!sealed.ok()) return Error(res, 500, lib::Sprintf("failed to encrypt private key: %v", sealed.error()));
    // AutoRenew is false whatever the body says, since there is no certificate yet to renew.
    tStoredCertificate record = IssuedRecord(body.CommonName, algorithm, false, ca.uuid, EnrolledDomains(body));
    record.UUID = NewUUID(o_.logger);
    if (record.UUID.empty()) return Error(res, 500, "failed to generate UUID");
    // The certificate field stays empty, which keeps the record out of the unified CA list until
    // it is completed.
    record.Key = std::move(*sealed);
    if (lib::Status st = o_.store->SetCertificate(record); !st.ok()) {
      return Error(res, 500, lib::Sprintf("failed to save certificate: %v", st.error()));
    }
    post("certificates_refresh");
    // The transaction ID names the request at the SCEP server, the certificate uuid names the
    // stored key. The code is 200, so "PENDING" is what sets this reply apart.
    return Reply(res, 200, "PENDING", "Certificate request is pending manual approval on the SCEP server",
                 [&](json::Writer& w) {
                   w.Key("transactionId");
                   w.String(pending.TransactionID);
                   w.Key("certificateUuid");
                   w.String(record.UUID);
                 });
  }
  if (!issued.ok()) return Error(res, 500, lib::Sprintf("failed to obtain certificate: %v", issued.error()));
  tStoredCertificate record = IssuedRecord(body.CommonName, algorithm, body.AutoRenew, ca.uuid, EnrolledDomains(body));
  storeIssued(res, record, issued->Certificate, issued->PrivateKey, "certificate obtained successfully via SCEP");
}

void Routes::handleACMECertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca) {
  apiExternalCACertRequest body;
  if (!Bind(req, res, body)) return;
  // Bind has already refused a body without domains. The first name that fails ends the request
  // before the CA is contacted.
  for (const std::string& d : body.Domains) {
    if (lib::Status st = validateDNSName(d); !st.ok()) return Error(res, 400, st.message());
  }
  if (!ca.acme) return Error(res, 400, "ACME configuration is missing");
  auto s = SetupACMEClient(*ca.acme, o_.acme);
  if (!s.ok()) return Error(res, 500, s.failure.message);
  // Set before Initialize so that a key reported there is caught. Unlike the connection test, the
  // key is stored as soon as it is reported and stays stored if the order fails later.
  s.client->SetAccountKeyCallback(AccountKeyStoreBack(*o_.config, ca.uuid, o_.logger));
  // One limit of 600 seconds shared by Initialize and the order: time spent on the first is
  // missing from the second.
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), 600s);
  if (lib::Status st = s.client->Initialize(ctx); !st.ok()) {
    cancel();
    return Error(res, 500, lib::Sprintf("failed to initialize ACME client: %v", st.error()));
  }
  const std::string algorithm = body.KeyAlgorithm.empty() ? "ecdsa-p256" : body.KeyAlgorithm;
  // The CA's uuid, the key algorithm and the renewal flag travel with the order. If it stops for
  // manual DNS, the continue route reads them back from there, as its own request has no body to
  // carry them.
  auto issued = s.client->RequestCertificate(
      ctx, {.Domains = body.Domains, .KeyAlgorithm = algorithm, .ExternalCAUUID = ca.uuid, .AutoRenew = body.AutoRenew});
  cancel();
  // Manual DNS is reported as an error too, so it is sorted out before the general failure check.
  if (!issued.ok() && lib::Is(issued.error(), acme::ErrManualDNSRequired())) {
    std::vector<acme::PendingChallenge> all = s.client->GetAllPendingChallenges();
    if (all.empty()) return Error(res, 500, "manual DNS required but no challenges available");
    // Sorted by domain so that the order of the reply does not depend on how the client keeps its
    // challenges.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Domain < b.Domain; });
    return Reply(res, 200, "PENDING", "manual DNS verification required", [&](json::Writer& w) {
      // The first challenge is written twice, alone under "pending" and again in the full list. A
      // client that knows only the single field still has one to show.
      w.Key("pending");
      WriteChallenge(w, all.front());
      w.Key("challenges");
      w.BeginArray();
      for (const acme::PendingChallenge& p : all) WriteChallenge(w, p);
      w.EndArray();
    });
  }
  if (!issued.ok()) return Error(res, 500, lib::Sprintf("failed to obtain certificate: %v", issued.error()));
  tStoredCertificate record = IssuedRecord(ACMEName(body.Domains), algorithm, body.AutoRenew, ca.uuid, body.Domains);
  storeIssued(res, record, issued->Certificate, issued->PrivateKey, "certificate obtained successfully");
}

void Routes::apiExternalCARequestContinuePOST(Request& req, Response& res) {
  std::optional<tConfigExternalCA> ca = FindCA(*o_.config, req.Param("uuid"));
  if (!ca) return Error(res, 404, "external CA not found");
  if (!ca->enabled) return Error(res, 400, "external CA is disabled");
  // For the other types the answer is a missing order, since manual orders belong to ACME alone.
  if (ca->type != "acme") return Error(res, 404, "pending order not found");
  if (!ca->acme) return Error(res, 400, "ACME configuration is missing");
  const std::string request_id = req.Param("requestId");
  // A copy taken before the order is continued. The record at the end is built from its domains,
  // algorithm and renewal flag, so it does not matter what becomes of the stored order.
  std::optional<acme::ManualOrder> order = acme::FindManualOrder(request_id);
  // An order of another CA gets the same answer as an unknown one, so an order can be continued
  // only under the CA that it was started with.
  if (!order || order->ExternalCAUUID != ca->uuid) return Error(res, 404, "pending order not found");
  // The client that began the order ended with its request, so a new one is built from the current
  // settings and must be initialized again.
  auto s = SetupACMEClient(*ca->acme, o_.acme);
  if (!s.ok()) return Error(res, 500, s.failure.message);
  s.client->SetAccountKeyCallback(AccountKeyStoreBack(*o_.config, ca->uuid, o_.logger));
  auto [ctx, cancel] = lib::WithTimeout(lib::Background(), 600s);
  if (lib::Status st = s.client->Initialize(ctx); !st.ok()) {
    cancel();
    return Error(res, 500, lib::Sprintf("failed to initialize ACME client: %v", st.error()));
  }
  auto issued = s.client->ContinueManualOrder(ctx, request_id);
  cancel();
  if (!issued.ok()) {
    const std::string text = issued.error().message();
    constexpr std::string_view kPrefix = "failed to obtain certificate: ";
    // Adds the prefix just when it is missing: "timeout" becomes "failed to obtain certificate:
    // timeout", and a text that already starts that way is not given it twice.
    return Error(res, 500, text.rfind(kPrefix, 0) == 0 ? text : std::string(kPrefix) + text);
  }
  tStoredCertificate record =
      IssuedRecord(ACMEName(order->Domains), order->KeyAlgorithm.empty() ? "ecdsa-p256" : order->KeyAlgorithm,
                   order->AutoRenew, ca->uuid, order->Domains);
  storeIssued(res, record, issued->Certificate, issued->PrivateKey, "certificate obtained successfully");
}

// The last step of the three protocols. It takes a record with its names and flags set, adds uuid
// and sealed material, and sends the reply on each path, so callers must not write to the response
// afterwards.
void Routes::storeIssued(Response& res, tStoredCertificate& record, const std::string& cert_pem,
                         const std::string& key_pem, const char* message) {
  record.UUID = NewUUID(o_.logger);
  if (record.UUID.empty()) return Error(res, 500, "failed to generate UUID");
  // Certificate and key are both sealed before either goes into the record, and the store is
  // written once. A failure up to there leaves no half-filled entry behind.
  auto cert = encryptSecret(cert_pem);
  if (!cert.ok()) return Error(res, 500, lib::Sprintf("failed to encrypt certificate: %v", cert.error()));
  auto key = encryptSecret(key_pem);
  if (!key.ok()) return Error(res, 500, lib::Sprintf("failed to encrypt private key: %v", key.error()));
  record.Cert = std::move(*cert);
  record.Key = std::move(*key);
  if (lib::Status st = o_.store->SetCertificate(record); !st.ok()) {
    return Error(res, 500, lib::Sprintf("failed to save certificate: %v", st.error()));
  }
  // After the store has accepted the record, so that a client refreshing on this event finds it.
  post("certificates_refresh");
  // The status is "OK" in capitals here, while the configuration routes send "ok". Clients that
  // compare the text exactly depend on the difference.
  Reply(res, 200, "OK", message, [&](json::Writer& w) {
    w.Key("certificateUuid");
    w.String(record.UUID);
  });
}

}  // namespace kestova::server::externalca
