// Google Cloud DNS (v1). The bearer token comes from the service-account
// key given in the credentials, signed in memory; without one, from the
// machine's own credentials: the file that GOOGLE_APPLICATION_CREDENTIALS
// names, the application default credentials of the user's gcloud
// configuration, or the metadata server of a Google machine, in this order.
// The zone is the longest public managed zone of the project that ends the
// name; the TXT set of the name holds every challenge value, and a change
// names the set it replaces, which the service refuses when it changed.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base64.h"
#include "lib/fs.h"
#include "lib/time.h"
#include "server/certificates/dns01/gcloud_token.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

constexpr const char* kScope = "https://www.googleapis.com/auth/ndev.clouddns.readwrite";

// A JSON Web Token takes the URL alphabet without "=" padding, so that its parts can stand in a
// form body as they are.
std::string B64URL(std::string_view s) { return lib::Base64Encode(s, lib::Base64Alphabet::kURL, false); }

// A missing member and one that is not a string both give "", so callers need a single test for
// empty.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

}  // namespace

// Fills the fields of the type found and leaves the others empty. A missing project_id or
// private_key_id is accepted. The parser's own message is dropped on failure, because the text
// holds secrets.
lib::Result<GoogleCredentialsFile> ParseGoogleCredentials(std::string_view json_text) {
  auto v = json::Parse(json_text);
  if (!v.ok() || !v->is_object()) return lib::Error("the Google credentials are not a JSON object");
  GoogleCredentialsFile f;
  f.Type = Text(*v, "type");
  if (f.Type == "service_account") {
    f.ClientEmail = Text(*v, "client_email");
    f.PrivateKeyPEM = Text(*v, "private_key");
    f.PrivateKeyID = Text(*v, "private_key_id");
    f.ProjectID = Text(*v, "project_id");
    if (f.ClientEmail.empty()) return lib::Error("the service-account key has no client_email");
    if (f.PrivateKeyPEM.empty()) return lib::Error("the service-account key has no private_key");
    return f;
  }
  if (f.Type == "authorized_user") {
    f.ClientID = Text(*v, "client_id");
    f.ClientSecret = Text(*v, "client_secret");
    f.RefreshToken = Text(*v, "refresh_token");
    if (f.ClientID.empty() || f.ClientSecret.empty() || f.RefreshToken.empty()) {
      return lib::Error("the user credentials need client_id, client_secret and refresh_token");
    }
    return f;
  }
  return lib::Error("the Google credentials are neither a service-account key nor user credentials");
}

// Signs in two passes: the first asks OpenSSL for the largest signature size, the second writes
// into a buffer of that size. The unique_ptr owners free the OpenSSL objects on every return.
lib::Result<std::string> SignRS256(std::string_view key_pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  if (!bio) return lib::Error("out of memory");
  // No pass phrase is asked for: an encrypted key fails.
  pem_password_cb* no_password = [](char*, int, int, void*) { return 0; };
  // With a null callback OpenSSL would ask for the pass phrase on the terminal and block the
  // server.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr), EVP_PKEY_free);
  if (!key) return lib::Error("the private key is not a PEM key");
  // The digest calls below also accept other key types, such as elliptic-curve keys, whose
  // signature would not match the "RS256" named in the token header.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return lib::Error("the private key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The null output pointer makes this call report a size in len without signing.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return lib::Error("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return lib::Error("signing failed");
  }
  // The second call sets len to the bytes really written, which may be fewer than the size first
  // reported.
  sig.resize(len);
  return sig;
}

// Builds the signed text once and sends those same bytes, since serialising the JSON again could
// change them and break the signature. With now = 1700000000 the claims carry iat 1700000000 and
// exp 1700003600.
lib::Result<std::string> ServiceAccountAssertion(const GoogleCredentialsFile& account, std::string_view audience,
                                                 std::string_view scope, std::int64_t now) {
  json::Value header{json::Value::Object{}};
  header.Set("alg", "RS256");
  header.Set("typ", "JWT");
  // The key ID tells the token service which of the account's keys to check against. It is left
  // out when the file has none, rather than sent empty.
  if (!account.PrivateKeyID.empty()) header.Set("kid", account.PrivateKeyID);
  json::Value claims{json::Value::Object{}};
  claims.Set("iss", account.ClientEmail);
  claims.Set("scope", std::string(scope));
  claims.Set("aud", std::string(audience));
  claims.Set("iat", now);
  claims.Set("exp", now + 3600);
  const std::string input = B64URL(JSONText(header)) + "." + B64URL(JSONText(claims));
  auto sig = SignRS256(account.PrivateKeyPEM, input);
  if (!sig.ok()) return sig.error();
  return input + "." + B64URL(*sig);
}

namespace {

// API: {"error": {"code": 403, "message": "...", "status": "PERMISSION_DENIED"}};
// token service: {"error": "invalid_grant", "error_description": "..."}.
VendorError GoogleError(const json::Value& body) {
  // The type of "error" tells the two forms apart: an object comes from the API, anything else is
  // read as the token service's flat form. A body without it gives an empty VendorError.
  const json::Value* e = body.is_object() ? body.Find("error") : nullptr;
  if (e == nullptr) return {};
  if (e->is_object()) {
    // The status word is preferred to the number, so the first example above gives
    // PERMISSION_DENIED and not 403.
    std::string code = MemberText(*e, "status");
    if (code.empty()) code = MemberText(*e, "code");
    return {code, MemberText(*e, "message")};
  }
  return {MemberText(body, "error"), MemberText(body, "error_description")};
}

// Keeps all challenge values of a name in one TXT set. Read finds the zone and the present set,
// and Write replaces that set in a single change, using the zone, TTL and values that Read stored
// in the Set. Both go through Call, which gets a bearer token first.
class GCloudProvider : public RecordSetProvider {
 public:
  GCloudProvider(const GoogleCloudDNSCredentials& creds, std::optional<GoogleCredentialsFile> key,
                 ProviderTiming timing, const ProviderEnvironment& env)
      : RecordSetProvider(timing),
        project_(creds.Project),
        key_(std::move(key)),
        base_(TrimmedURL(env.API.GCloud)),
        token_url_(env.API.GoogleToken),
        metadata_(TrimmedURL(env.API.GoogleMetadata)),
        api_("gcloud", env, GoogleError) {}

 private:
  // A token of a credentials file: the signed assertion, or the refresh
  // token of user credentials.
  lib::Result<json::Value> FileToken(const lib::ContextPtr& ctx, const GoogleCredentialsFile& f) const {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = token_url_;
    req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (f.Type == "service_account") {
      // The audience must be the token service that receives the assertion, so token_url_ serves
      // as both. The assertion is signed at the time of the request because its life counts from
      // "iat".
      auto jwt = ServiceAccountAssertion(f, token_url_, kScope, lib::SystemClock().Now().Unix());
      if (!jwt.ok()) return lib::Errorf("gcloud: signing in: %w", jwt.error());
      // The assertion needs no escaping: it holds just Base64url characters and dots. The grant
      // type has colons and does.
      req.Body = "grant_type=" + QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *jwt;
    } else {
      // The values come from a file and may hold "&", "=" or "+", which would split or change the
      // form fields if not escaped.
      req.Body = "grant_type=refresh_token&client_id=" + QueryEscape(f.ClientID) +
                 "&client_secret=" + QueryEscape(f.ClientSecret) + "&refresh_token=" + QueryEscape(f.RefreshToken);
    }
    return api_.Call(ctx, "signing in", std::move(req));
  }

  // The machine's own credentials, in their order.
  lib::Result<json::Value> AmbientToken(const lib::ContextPtr& ctx) const {
    // An empty path after these checks means that no file was found and the metadata server is
    // asked. A file that was chosen but cannot be read or parsed ends the sign-in with its error;
    // there is no fall back to the next source.
    std::string path;
    if (const char* p = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); p != nullptr && *p != '\0') {
      path = p;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      const std::string adc = std::string(home) + "/.config/gcloud/application_default_credentials.json";
      // The default file is optional, so a failed read here just leaves path empty. A path from
      // GOOGLE_APPLICATION_CREDENTIALS is not probed, so a wrong one is reported below.
      if (lib::ReadFile(adc, 1 << 20).ok()) path = adc;
    }
    if (!path.empty()) {
      auto text = lib::ReadFile(path, 1 << 20);
      if (!text.ok()) return lib::Errorf("gcloud: the machine's credentials file: %w", text.error());
      auto f = ParseGoogleCredentials(*text);
      if (!f.ok()) return lib::Errorf("gcloud: the machine's credentials file: %w", f.error());
      return FileToken(ctx, *f);
    }
    httpclient::Request req;
    req.URL = metadata_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server refuses requests without this header.
    req.Header = {{"Metadata-Flavor", "Google"}};
    auto v = api_.Call(ctx, "asking the metadata server", std::move(req));
    if (!v.ok()) {
      return lib::Errorf(
          "gcloud: no credentials: serviceAccountJson is empty, no credentials file is set up on this machine "
          "and the metadata server gave none: %w",
          v.error());
    }
    return v;
  }

  // Hands the cache a callback that does the sign-in. A key given in the credentials wins, and the
  // machine's own credentials are not tried when that key fails.
  lib::Result<std::string> Token(const lib::ContextPtr& ctx) {
    return token_.Get([&] { return key_ ? FileToken(ctx, *key_) : AmbientToken(ctx); });
  }

  // Sends one request below the project's path. A failed sign-in is returned before the request is
  // made, so the error tells of the sign-in and not of the step.
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                const std::string& path, std::string body = "") {
    auto token = Token(ctx);
    if (!token.ok()) return token.error();
    return api_.Call(ctx, step, std::move(method), base_ + "/projects/" + QueryEscape(project_) + path,
                     {{"Authorization", "Bearer " + *token}}, std::move(body));
  }

  // Collects the zones of all pages read before choosing, since a longer match may stand on a
  // later page. The limit of 100 pages ends the loop even if the service keeps returning page
  // tokens.
  lib::Result<VendorZone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) {
    std::vector<VendorZone> listed;
    std::string page_token;
    for (int page = 0; page < 100; ++page) {
      auto v = Call(ctx, "listing the zones", "GET",
                    "/managedZones" + (page_token.empty() ? "" : "?pageToken=" + QueryEscape(page_token)));
      if (!v.ok()) return v.error();
      const json::Value* zones = v->is_object() ? v->Find("managedZones") : nullptr;
      if (zones != nullptr && zones->is_array()) {
        for (const json::Value& z : zones->as_array()) {
          // Public resolvers do not see a private zone, so a challenge written there would not be
          // found. A zone that states no visibility is kept.
          if (MemberText(z, "visibility") == "private") continue;
          // The managed zone's "name" is its ID in request paths; "dnsName" is the domain matched
          // against the record name.
          listed.push_back({MemberText(z, "name"), MemberText(z, "dnsName")});
        }
      }
      page_token = MemberText(*v, "nextPageToken");
      if (page_token.empty()) break;
    }
    if (auto zone = LongestListedZone(fqdn, listed)) return *zone;
    return lib::Errorf("gcloud: no public zone of the project holds %s", fqdn);
  }

  // Gives the zone even when the name has no TXT set yet: Exists then stays false, and Write still
  // knows where to add one.
  lib::Result<Set> Read(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.error();
    Set set{.Zone = zone->ID, .ZoneName = zone->Name};
    // Names are held without the trailing dot here, while the service wants it:
    // "_acme-challenge.example.test" is asked for as "_acme-challenge.example.test.".
    auto v = Call(ctx, "reading the TXT record set", "GET",
                  "/managedZones/" + QueryEscape(set.Zone) + "/rrsets?name=" + QueryEscape(fqdn + ".") + "&type=TXT");
    if (!v.ok()) return v.error();
    const json::Value* sets = v->is_object() ? v->Find("rrsets") : nullptr;
    if (sets == nullptr || !sets->is_array()) return set;
    for (const json::Value& rs : sets->as_array()) {
      if (BareName(MemberText(rs, "name")) != fqdn || MemberText(rs, "type") != "TXT") continue;
      set.Exists = true;
      // A TTL that is missing or not a number becomes 0, which Write treats as unknown when it
      // picks the TTL of the new set.
      set.TTL = std::atol(MemberText(rs, "ttl").c_str());
      const json::Value* data = rs.Find("rrdatas");
      if (data == nullptr || !data->is_array()) continue;
      for (const json::Value& d : data->as_array()) {
        // The service holds TXT data in quotes. They are taken off so that values compare as plain
        // text, and RecordSetJSON puts them back.
        if (d.is_string()) set.Values.push_back(Unquoted(d.as_string()));
      }
    }
    return set;
  }

  // Builds the set in the service's own form, with the final dot on the name and quotes around
  // each value: abc is sent as "abc", the quotes being part of the string. Write uses it for both
  // halves of a change, so old and new sets are spelled alike.
  static json::Value RecordSetJSON(const std::string& fqdn, long ttl, const std::vector<std::string>& values) {
    json::Value data{json::Value::Array{}};
    for (const std::string& v : values) data.as_array().push_back(json::Value("\"" + v + "\""));
    json::Value rs{json::Value::Object{}};
    rs.Set("name", fqdn + ".");
    rs.Set("type", "TXT");
    rs.Set("ttl", static_cast<std::int64_t>(ttl));
    rs.Set("rrdatas", std::move(data));
    return rs;
  }

  // Sends the deletion of the old set and the addition of the new one as one change, which the
  // service applies as a whole, so the name is not left without its other values in between.
  lib::Status Write(const lib::ContextPtr& ctx, const std::string& fqdn, const Set& old,
                    const std::vector<std::string>& values, std::string_view step) override {
    json::Value change{json::Value::Object{}};
    // An existing set keeps its TTL: an old value of 60 stays 60 when a challenge value is added.
    // A new set, or one whose TTL was read as 0, gets kRecordTTL.
    const long ttl = old.Exists && old.TTL > 0 ? old.TTL : kRecordTTL;
    // With no values left the change holds just the deletion, which removes the set; a set without
    // data cannot be added.
    if (!values.empty()) {
      json::Value add{json::Value::Array{}};
      add.as_array().push_back(RecordSetJSON(fqdn, ttl, values));
      change.Set("additions", std::move(add));
    }
    if (old.Exists) {
      json::Value del{json::Value::Array{}};
      // A deletion must match the stored set exactly, so it carries the TTL and values as Read
      // found them and not the ttl chosen above. If another client changed the set since, the
      // service refuses the change and that client's value is not lost.
      del.as_array().push_back(RecordSetJSON(fqdn, old.TTL, old.Values));
      change.Set("deletions", std::move(del));
    }
    auto res = Call(ctx, step, "POST", "/managedZones/" + QueryEscape(old.Zone) + "/changes", JSONText(change));
    return res.ok() ? lib::Status() : lib::Status(res.error());
  }

  const std::string project_;
  // Empty when the credentials give no key; Token then uses the machine's own credentials.
  const std::optional<GoogleCredentialsFile> key_;
  const std::string base_, token_url_, metadata_;
  VendorAPI api_;
  AccessTokenCache token_{"gcloud"};
};

}  // namespace

// Checks what can be checked without the network, so that faulty settings fail when the provider
// is built.
lib::Result<DNSProviderPtr> newGCloudProvider(const GoogleCloudDNSCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env) {
  if (creds.Project.empty()) return lib::Error("gcloud: project required");
  std::optional<GoogleCredentialsFile> key;
  if (!creds.ServiceAccountJSON.empty()) {
    auto f = ParseGoogleCredentials(creds.ServiceAccountJSON);
    if (!f.ok()) return lib::Errorf("gcloud: serviceAccountJson: %w", f.error());
    // User credentials parse without error too, but are accepted just from the machine's own file.
    if (f->Type != "service_account") return lib::Error("gcloud: serviceAccountJson is not a service-account key");
    // Signing an empty text tries the key out: one that is damaged, encrypted or not RSA fails
    // here instead of at the first challenge. The signature itself is dropped.
    if (auto sig = SignRS256(f->PrivateKeyPEM, ""); !sig.ok()) {
      return lib::Errorf("gcloud: serviceAccountJson: %w", sig.error());
    }
    key = std::move(*f);
  }
  return DNSProviderPtr(std::make_unique<GCloudProvider>(creds, std::move(key), timing, env));
}

}  // namespace kestova::server::acme
