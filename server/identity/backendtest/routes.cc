/*
 * Runs connection tests from the administrator's side against the eDoklady, mojeID, mObywatel and
 * Smart-ID backends and against the mojeID relay. The four POST handlers bind a JSON payload,
 * check the fields they need and hand over to the backend's client, whose report becomes the
 * reply. The two GET handlers take the relay's address from the configuration, fetch through
 * RelayGet and let JudgeRelayHealth or JudgeRelayStats turn the body into a RelayReply. One const
 * route object serves all the handlers, and they copy what they need from the shared configuration
 * under its lock.
 */
#include "server/identity/backendtest/routes.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/format.h"
#include "lib/record.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/certificates/signers/signer.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/platform/config/config.h"
#include "server/identity/edoklady/virtual_service.h"
#include "server/identity/groups/secrets.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/client.h"
#include "server/identity/smartid/client.h"

namespace kestova::server {

namespace {

struct apiTestBackendEDokladyCZPayload {
  // The UUID of a certificate in the store, not the certificate's own text; the handler looks the
  // record up by it.
  std::string certificate;
  static const lib::RecordInfo& Describe() {
    using Self = apiTestBackendEDokladyCZPayload;
    // Built on the first call and then shared; C++ makes the initialisation of a local static
    // thread-safe, so requests may arrive at the same time.
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiTestBackendEDokladyCZPayload")
                                            .KESTOVA_FIELD(certificate, "certificate", kAlways)
                                            .Build();
    return info;
  }
};

// Both fields are required. The client ID is checked first, so a body with neither gets only the
// Client ID message.
struct apiTestBackendMojeIDCZPayload {
  std::string clientId;
  std::string redirectUrl;
  static const lib::RecordInfo& Describe() {
    using Self = apiTestBackendMojeIDCZPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiTestBackendMojeIDCZPayload")
                                            .KESTOVA_FIELD(clientId, "clientId", kAlways)
                                            .KESTOVA_FIELD(redirectUrl, "redirectUrl", kAlways)
                                            .Build();
    return info;
  }
};

// A form filled from the masked group reply sends the mask as the key;
// "groupUuid" names the group whose stored key it stands for.
struct apiTestBackendMobywatelPLPayload {
  std::string apiKey;
  std::string serverUrl;
  // Read only when apiKey equals the mask; with a typed key it has no effect.
  std::string groupUuid;
  static const lib::RecordInfo& Describe() {
    using Self = apiTestBackendMobywatelPLPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiTestBackendMobywatelPLPayload")
                                            .KESTOVA_FIELD(apiKey, "apiKey", kAlways)
                                            .KESTOVA_FIELD(serverUrl, "serverUrl", kAlways)
                                            .KESTOVA_FIELD(groupUuid, "groupUuid", kOmitEmpty)
                                            .Build();
    return info;
  }
};

// Only relyingPartyUuid is required. An empty name or level gets the defaults below, and the
// environment goes to BaseURLFor as it came.
struct apiTestBackendSmartIDEEPayload {
  std::string environment;
  std::string relyingPartyUuid;
  std::string relyingPartyName;
  std::string certificateLevel;
  static const lib::RecordInfo& Describe() {
    using Self = apiTestBackendSmartIDEEPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiTestBackendSmartIDEEPayload")
                                            .KESTOVA_FIELD(environment, "environment", kAlways)
                                            .KESTOVA_FIELD(relyingPartyUuid, "relyingPartyUuid", kAlways)
                                            .KESTOVA_FIELD(relyingPartyName, "relyingPartyName", kAlways)
                                            .KESTOVA_FIELD(certificateLevel, "certificateLevel", kAlways)
                                            .Build();
    return info;
  }
};

// Used by the Smart-ID test when the form leaves the relying party name empty.
constexpr std::string_view kDefaultRelyingPartyName = "Kestova Test";
constexpr std::string_view kDefaultCertificateLevel = "QUALIFIED";

// A refusal in the shape of a failed test.
void ReplyRefusal(Response& res, std::string_view message) {
  // Only the message is set, so a refusal depends on RelayReply starting out as neither successful
  // nor registered.
  RelayReply r;
  r.message = std::string(message);
  res.JSONText(200, r.JSON());
}

// The HTTP status is 200 for refusals too, so the caller must read "success" to learn the outcome.
void Reply(Response& res, const RelayReply& r) { res.JSONText(200, r.JSON()); }

// The relay's answer decoded as a JSON object; the parsing refusal after
// logging otherwise.
std::optional<json::Value> RelayObject(std::string_view body, std::string_view prefix, logging::Logger* log,
                                       RelayReply& refusal) {
  // Two failures share the log line and refusal below: text that does not parse, and JSON of
  // another type. For example `[1]` parses but is refused, because the judges look up keys in an
  // object.
  auto v = json::Parse(body);
  lib::Error err("");
  if (!v.ok()) {
    err = v.error();
  } else if (!v->is_object()) {
    err = lib::Errorf("json: cannot unmarshal %s into an object", v->type_name());
  } else {
    return std::move(*v);
  }
  if (log) log->Errorf("%s error parsing response: %v", prefix, err);
  // The administrator gets this general text; the exact cause goes only to the log. The other
  // fields of the refusal stay untouched, so the judges can return it as it is.
  refusal.message = "Chyba při parsování odpovědi od relay serveru";
  return std::nullopt;
}

// Used for log lines only, so a value that cannot be serialized becomes an empty text and does not
// disturb the verdict.
std::string Text(const json::Value& v) {
  auto s = json::Serialize(v);
  return s.ok() ? *s : std::string();
}

// A missing key, a value of another type and a different spelling all count as no match: for
// "healthy", both {"status":true} and {"status":"Healthy"} give false.
bool IsText(const json::Value& object, std::string_view key, std::string_view want) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() && v->as_string() == want;
}

// Holds nothing but its options, and the handlers are const, so a single instance can serve
// concurrent requests without a lock of its own.
class BackendTestRoutes {
 public:
  explicit BackendTestRoutes(BackendTestRoutesOptions o) : o_(std::move(o)) {}

  void apiTestBackendEDokladyCZPOST(Request& req, Response& res) const;
  void apiTestBackendMojeIDCZPOST(Request& req, Response& res) const;
  void apiTestBackendMobywatelPLPOST(Request& req, Response& res) const;
  void apiTestBackendSmartIDEEPOST(Request& req, Response& res) const;
  void apiTestMojeIDRelayConnectionGET(Request& req, Response& res) const;
  void apiRegisterMojeIDRelayServerGET(Request& req, Response& res) const;

 private:
  // May be null, hence the check before each use.
  logging::Logger* log() const { return o_.logger; }
  // The stored mObywatel key of a group, "" without such a group.
  std::string StoredMobywatelKey(const std::string& groupUUID) const;
  // One GET of the relay; its answer, or the refusal after logging.
  std::optional<httpclient::Response> RelayGet(const std::string& url, std::string_view prefix,
                                               std::string_view failure, RelayReply& refusal) const;

  BackendTestRoutesOptions o_;
};

// Follows the UUID to the stored record, its decoded material, a TLS key pair and finally a signer
// for the test. Unlike the other handlers here, it answers its own early failures with HTTP
// errors: 400 for an empty UUID, 404 for an unknown one, 500 when the stored material cannot be
// decoded or loaded.
void BackendTestRoutes::apiTestBackendEDokladyCZPOST(Request& req, Response& res) const {
  constexpr std::string_view P = "API-TestBackendEDokladyCZ";
  if (log()) log()->Infof("%s POST requested", P);
  apiTestBackendEDokladyCZPayload p;
  // Nothing more is written after a false return, so bindJSON is relied on to have answered the
  // request itself.
  if (!bindJSON(req, res, p)) return;
  if (p.certificate.empty()) {
    if (log()) log()->Errorf("%s missing certificate UUID", P);
    return respondErrorObject(res, 400, "missing certificate UUID");
  }
  if (log()) log()->Infof("%s testing connection with certificate UUID: %s", P, p.certificate);
  std::optional<tStoredCertificate> record = o_.store->getCertificate(p.certificate);
  if (!record) {
    if (log()) log()->Errorf("%s certificate with UUID not found: %s", P, p.certificate);
    return respondErrorObject(res, 404, "certificate not found");
  }
  auto material = record->decodedMaterial();
  if (!material.ok()) {
    if (log()) log()->Errorf("%s error while decoding certificate: %v", P, material.error());
    return respondErrorObject(res, 500, "error while decoding certificate");
  }
  auto pair = loadTLSKeyPair(material->cert, material->key);
  if (!pair.ok()) {
    if (log()) log()->Errorf("%s error while loading TLS certificate: %v", P, pair.error());
    return respondErrorObject(res, 500, "error while loading TLS certificate");
  }
  // Shared ownership keeps the key pair alive for as long as any copy of the signer exists, even
  // beyond this handler.
  auto identity = std::make_shared<const TLSClientIdentity>(std::move(*pair));
  // The certificate request is ignored: whatever the peer asks for, it is offered this one
  // identity. Each call gives out a clone, so the shared const original stays as it was loaded.
  TLSCertificateSigner signer = [identity](const CertificateRequestInfo&) -> lib::Result<std::shared_ptr<TLSClientIdentity>> {
    return cloneTLSCertificate(identity.get());
  };
  edoklady::TestConnectionResult report = edoklady::TestConnection(req.Context(), signer);
  if (log()) log()->Infof("%s connection test completed, success: %v", P, report.Success);
  // A finished test is answered with 200 whether it succeeded or not; the verdict is inside the
  // report.
  respondRecord(res, 200, report);
}

void BackendTestRoutes::apiTestBackendMojeIDCZPOST(Request& req, Response& res) const {
  constexpr std::string_view P = "API-TestBackendMojeIDCZ";
  if (log()) log()->Infof("%s POST requested", P);
  apiTestBackendMojeIDCZPayload p;
  if (!bindJSON(req, res, p)) return;
  if (p.clientId.empty()) {
    if (log()) log()->Warnf("%s Client ID is empty", P);
    return ReplyRefusal(res, "Client ID je povinný pro test spojení. Vyplňte Client ID ve formuláři.");
  }
  if (p.redirectUrl.empty()) {
    if (log()) log()->Warnf("%s Redirect URL is empty", P);
    return ReplyRefusal(res, "Redirect URL je povinná pro test spojení. Vyplňte Redirect URL ve formuláři.");
  }
  if (log()) log()->Infof("%s testing connection with clientID: %s, redirectURL: %s", P, p.clientId, p.redirectUrl);
  // Runs under the request's own context, so the test is tied to the request, unlike the Smart-ID
  // test below.
  mojeid::TestConnectionResult report = mojeid::TestConnection(req.Context(), p.clientId, p.redirectUrl);
  if (log()) log()->Infof("%s connection test completed, success: %v", P, report.Success);
  respondRecord(res, 200, report);
}

std::string BackendTestRoutes::StoredMobywatelKey(const std::string& groupUUID) const {
  // Returns before the search, so a group whose own uuid is empty can never match a form that
  // names no group.
  if (groupUUID.empty()) return "";
  std::shared_lock lock(o_.config->lock);
  for (const tConfigGroup& g : o_.config->groups) {
    // The key is copied into the return value while the lock is still held. A group without a key
    // gives "" too, which the caller refuses just like an unknown group.
    if (g.uuid == groupUUID) return g.datasourcePlMobywatel.apiKey;
  }
  return "";
}

void BackendTestRoutes::apiTestBackendMobywatelPLPOST(Request& req, Response& res) const {
  constexpr std::string_view P = "API-TestBackendMobywatelPL";
  if (log()) log()->Infof("%s POST requested", P);
  apiTestBackendMobywatelPLPayload p;
  if (!bindJSON(req, res, p)) return;
  std::string key = p.apiKey;
  // The mask is not a key and would fail the test if sent. A form showing the mask with groupUuid
  // "g1" is tested with the key stored for g1; without a groupUuid the key becomes "" and is
  // refused below.
  if (key == kMaskedGroupSecret) key = StoredMobywatelKey(p.groupUuid);
  // Must follow the swap above, so that one check covers both an empty field and a mask with no
  // stored key behind it.
  if (key.empty()) {
    if (log()) log()->Warnf("%s API key is empty", P);
    return ReplyRefusal(res, "API klíč je povinný pro test spojení. Vyplňte API klíč ve formuláři.");
  }
  // Only a masked form of the key reaches the log. This line has to come before the next one,
  // which moves the key away.
  if (log()) log()->Infof("%s testing connection with API key: %s", P, mobywatel::MaskEnds(key, 4));
  mobywatel::Client client = mobywatel::NewClient(std::move(key));
  // An empty serverUrl keeps the address that NewClient has set.
  if (!p.serverUrl.empty()) client.BaseURL = p.serverUrl;
  mobywatel::ConnectionTestResult report = client.TestConnection(req.Context());
  if (log()) log()->Infof("%s connection test completed, success: %v", P, report.Success);
  respondRecord(res, 200, report);
}

void BackendTestRoutes::apiTestBackendSmartIDEEPOST(Request& req, Response& res) const {
  constexpr std::string_view P = "API-TestBackendSmartIDEE";
  if (log()) log()->Infof("%s POST requested", P);
  apiTestBackendSmartIDEEPayload p;
  if (!bindJSON(req, res, p)) return;
  if (p.relyingPartyUuid.empty()) {
    if (log()) log()->Warnf("%s Relying Party UUID is empty", P);
    return ReplyRefusal(res, "Relying Party UUID je povinný pro test spojení. Vyplňte UUID ve formuláři.");
  }
  if (log())
    log()->Infof("%s testing connection with RP UUID: %s, environment: %s", P, p.relyingPartyUuid, p.environment);
  smartid::Client settings;
  // Settings are filled in before NewClient takes them over by move, so nothing may read them
  // after the test call.
  settings.BaseURL = smartid::BaseURLFor(p.environment);
  settings.RelyingPartyUUID = p.relyingPartyUuid;
  settings.RelyingPartyName = p.relyingPartyName.empty() ? std::string(kDefaultRelyingPartyName) : p.relyingPartyName;
  settings.CertificateLevel = p.certificateLevel.empty() ? std::string(kDefaultCertificateLevel) : p.certificateLevel;
  // Not the request's context: the test runs to its own end even when the
  // administrator leaves.
  smartid::ConnectionTestResult report = smartid::NewClient(std::move(settings)).TestConnection(lib::Background());
  if (log()) log()->Infof("%s connection test completed, success: %v", P, report.Success);
  respondRecord(res, 200, report);
}

std::optional<httpclient::Response> BackendTestRoutes::RelayGet(const std::string& url, std::string_view prefix,
                                                                std::string_view failure,
                                                                RelayReply& refusal) const {
  httpclient::ClientOptions co;
  // The call does not use the request's context, so this timeout is what limits the wait for a
  // relay that does not answer.
  co.Timeout = o_.config->GetHTTPClientDefaultTimeout();
  co.RootsPEM = o_.relayRootsPEM;
  httpclient::Client client(co);
  auto res = client.Do(lib::Background(), {.URL = url});
  // No HTTP answer came at all. `failure` only completes the log line, as in "error while checking
  // stats"; the administrator sees the general text.
  if (!res.ok()) {
    if (log()) log()->Errorf("%s error while %s: %v", prefix, failure, res.error());
    refusal.message = "Nelze se připojit k relay serveru";
    return std::nullopt;
  }
  // Only 200 is accepted: even a 204 is refused, with the text ending in "HTTP 204". The body is
  // not examined here, that is left to the judges.
  if (res->Status != 200) {
    if (log()) log()->Warnf("%s relay server returned status %d", prefix, res->Status);
    refusal.message = lib::Sprintf("Relay server vrátil chybu: HTTP %d", res->Status);
    return std::nullopt;
  }
  return std::move(*res);
}

void BackendTestRoutes::apiTestMojeIDRelayConnectionGET(Request&, Response& res) const {
  constexpr std::string_view P = "API-TestMojeIDRelayConnection";
  if (log()) log()->Infof("%s GET requested", P);
  std::string relay;
  {
    // The lock covers just the copy and is released before the network call, so a slow relay
    // cannot hold up a writer of the configuration.
    std::shared_lock lock(o_.config->lock);
    relay = o_.config->MojeIDRelayURL;
  }
  if (relay.empty()) {
    if (log()) log()->Warnf("%s relay server URL not configured", P);
    return ReplyRefusal(res, "Relay server není nakonfigurován");
  }
  RelayReply refusal;
  auto answer = RelayGet(relay + "/health", P, "testing connection", refusal);
  if (!answer) return Reply(res, refusal);
  Reply(res, JudgeRelayHealth(answer->Body, relay, log()));
}

// Sends no registration: it asks the relay for this installation's stats and takes a successful
// answer as proof that the installation is known there.
void BackendTestRoutes::apiRegisterMojeIDRelayServerGET(Request&, Response& res) const {
  constexpr std::string_view P = "API-RegisterMojeIDRelayServer";
  if (log()) log()->Infof("%s GET requested", P);
  std::string relay, installation;
  {
    // Both values are copied under one hold of the lock, so they come from the same state of the
    // configuration.
    std::shared_lock lock(o_.config->lock);
    relay = o_.config->MojeIDRelayURL;
    installation = o_.config->InstallationID;
  }
  if (relay.empty()) {
    if (log()) log()->Warnf("%s relay server URL not configured", P);
    return ReplyRefusal(res, "Relay server není nakonfigurován");
  }
  // The ID is the last part of the stats path, so without it the request would name no
  // installation.
  if (installation.empty()) {
    if (log()) log()->Warnf("%s installation ID not configured", P);
    return ReplyRefusal(res, "Installation ID není nakonfigurováno");
  }
  RelayReply refusal;
  auto answer = RelayGet(relay + "/api/v1/stats/" + installation, P, "checking stats", refusal);
  if (!answer) return Reply(res, refusal);
  Reply(res, JudgeRelayStats(answer->Body, relay, installation, log()));
}

}  // namespace

std::string RelayReply::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("success");
  w.Bool(success);
  w.Key("message");
  w.String(message);
  // A refusal therefore has just two keys, {"success":false,"message":"..."}. When registered,
  // "stats" is written even if the relay sent none, with the value RelayReply started out with.
  if (registered) {
    w.Key("callbackUrl");
    w.String(callbackUrl);
    w.Key("stats");
    w.Write(stats);
  }
  w.EndObject();
  return out;
}

// Works on the body alone, with no network or configuration, so it can be run over arbitrary
// bytes. The log may be null, and relayURL serves only the message.
RelayReply JudgeRelayHealth(std::string_view body, std::string_view relayURL, logging::Logger* log) {
  constexpr std::string_view P = "API-TestMojeIDRelayConnection";
  RelayReply r;
  std::optional<json::Value> answer = RelayObject(body, P, log, r);
  // RelayObject has already put its refusal message into r.
  if (!answer) return r;
  if (IsText(*answer, "status", "healthy")) {
    if (log) log->Infof("%s connection test successful", P);
    r.success = true;
    r.message = lib::Sprintf("Spojení s relay serverem %s je funkční", relayURL);
    return r;
  }
  if (log) log->Warnf("%s relay server is not healthy: %v", P, Text(*answer));
  r.message = "Relay server není v pořádku";
  return r;
}

// Built like JudgeRelayHealth, but the status it expects is "success", not "healthy".
RelayReply JudgeRelayStats(std::string_view body, std::string_view relayURL, std::string_view installationID,
                           logging::Logger* log) {
  constexpr std::string_view P = "API-RegisterMojeIDRelayServer";
  RelayReply r;
  std::optional<json::Value> answer = RelayObject(body, P, log, r);
  if (!answer) return r;
  if (IsText(*answer, "status", "success")) {
    r.callbackUrl = std::string(relayURL) + "/api/v1/callback/" + std::string(installationID);
    if (log) log->Infof("%s registration successful, callback URL: %s", P, r.callbackUrl);
    r.success = true;
    // Makes JSON write the callback URL and the stats, so it is set only on this path.
    r.registered = true;
    r.message = lib::Sprintf("Installation ID %s je zaregistrováno na relay serveru", installationID);
    // Stats are optional: a success answer without them still counts as registered.
    if (const json::Value* stats = answer->Find("stats")) r.stats = *stats;
    return r;
  }
  if (log) log->Warnf("%s relay server returned error status: %v", P, Text(*answer));
  r.message = "Relay server vrátil chybu";
  return r;
}

std::vector<std::pair<std::string, HandlerFunc>> BackendTestHandlers(BackendTestRoutesOptions opts) {
  using R = BackendTestRoutes;
  // The handlers share ownership of one route object, so the options live as long as any handler
  // does. A new route needs its name and member added here, and the member must be const.
  return MemberHandlers(std::make_shared<const R>(std::move(opts)),
                        {{"apiTestBackendEDokladyCZPOST", &R::apiTestBackendEDokladyCZPOST},
                         {"apiTestBackendMojeIDCZPOST", &R::apiTestBackendMojeIDCZPOST},
                         {"apiTestBackendMobywatelPLPOST", &R::apiTestBackendMobywatelPLPOST},
                         {"apiTestBackendSmartIDEEPOST", &R::apiTestBackendSmartIDEEPOST},
                         {"apiTestMojeIDRelayConnectionGET", &R::apiTestMojeIDRelayConnectionGET},
                         {"apiRegisterMojeIDRelayServerGET", &R::apiRegisterMojeIDRelayServerGET}});
}

}  // namespace kestova::server
