// Active24 and Websupport share one interface (v2): every call is signed
// with the HMAC-SHA1 of "<METHOD> <path and query> <unix time>" under the
// secret, sent as the password of HTTP Basic authentication with the API
// key as the user, and the same time goes in the "Date" header. Domains
// are services of the account; the zone is the longest service name that
// ends the name, and records carry names relative to it ("@" the apex).
#include <utility>

#include "lib/time.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/signatures.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"code": 401, "message": "..."} or {"status": "error", "errors": {...}}
VendorError KeySecretError(const json::Value& body) {
  std::string code = MemberText(body, "code");
  std::string message = MemberText(body, "message");
  if (const json::Value* errs = body.is_object() ? body.Find("errors") : nullptr;
      message.empty() && errs != nullptr && errs->is_object()) {
    // {"content": ["The value is not valid."]}: the field and its texts.
    for (const auto& [field, texts] : errs->as_object()) {
      if (!texts.is_array()) continue;
      for (const json::Value& t : texts.as_array()) {
        if (t.is_string()) message += (message.empty() ? "" : "; ") + field + ": " + t.as_string();
      }
    }
  }
  return {code, message};
}

class KeySecretProvider : public RecordRESTProvider {
 public:
  KeySecretProvider(std::string vendor, std::string api_key, std::string secret, std::string base,
                    ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, std::move(vendor), std::move(base), {}, env, KeySecretError),
        key_(std::move(api_key)),
        secret_(std::move(secret)) {}

 private:
  httpclient::Headers CallHeaders(const std::string& method, const std::string& path) const override {
    const lib::Time now = lib::SystemClock().Now().UTC();
    return {{"Authorization", KeySecretAuthorization(key_, secret_, method, path, now.Unix())},
            {"Date", lib::FormatLayout(now, "Mon, 02 Jan 2006 15:04:05") + " GMT"}};
  }

  // The "data" items of every page of a listing.
  lib::Result<std::vector<json::Value>> Pages(const lib::ContextPtr& ctx, std::string_view step,
                                              const std::string& path) const {
    std::vector<json::Value> out;
    for (int page = 1; page <= 1000; ++page) {
      auto v = Call(ctx, step, "GET", path + "?page=" + std::to_string(page) + "&limit=500");
      if (!v.ok()) return v.error();
      const json::Value* data = v->is_object() ? v->Find("data") : nullptr;
      if (data == nullptr || !data->is_array() || data->as_array().empty()) break;
      for (const json::Value& d : data->as_array()) out.push_back(d);
      const std::string last = MemberText(*v, "lastPage");
      if (last.empty() || page >= std::atoi(last.c_str())) break;
    }
    return out;
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto services = Pages(ctx, "listing the domains", "/v2/service");
    if (!services.ok()) return services.error();
    std::vector<Zone> listed;
    for (const json::Value& s : *services) {
      if (MemberText(s, "serviceName") == "domain") listed.push_back({MemberText(s, "id"), MemberText(s, "name")});
    }
    if (auto zone = LongestListedZone(fqdn, listed)) return *zone;
    return lib::Errorf("%s: no domain of the account holds %s", vendor(), fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    auto records = Pages(ctx, "listing the TXT records", RecordsPath(zone));
    if (!records.ok()) return records.error();
    const std::string rel = RelativeNameOrApex(fqdn, zone.Name);
    std::vector<Record> out;
    for (const json::Value& r : *records) {
      if (MemberText(r, "type") != "TXT") continue;
      const std::string name = lib::AsciiLower(MemberText(r, "name"));
      if (name != rel && BareName(name) != fqdn) continue;
      out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "content"))});
    }
    return out;
  }

  std::string RecordsPath(const Zone& zone) const override {
    return "/v2/service/" + QueryEscape(zone.ID) + "/dns/record";
  }

  json::Value NewRecord(const Zone& zone, const std::string& fqdn, const std::string& value) const override {
    json::Value body{json::Value::Object{}};
    body.Set("type", "TXT");
    body.Set("name", RelativeNameOrApex(fqdn, zone.Name));
    body.Set("content", value);
    body.Set("ttl", kRecordTTL);
    return body;
  }

  const std::string key_, secret_;
};

}  // namespace

lib::Result<DNSProviderPtr> newActive24Provider(const Active24Credentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env) {
  if (creds.APIKey.empty() || creds.Secret.empty()) return lib::Error("active24: API key and secret required");
  return DNSProviderPtr(
      std::make_unique<KeySecretProvider>("active24", creds.APIKey, creds.Secret, env.API.Active24, timing, env));
}

lib::Result<DNSProviderPtr> newWebsupportProvider(const WebsupportCredentials& creds, ProviderTiming timing,
                                                  const ProviderEnvironment& env) {
  if (creds.APIKey.empty() || creds.Secret.empty()) return lib::Error("websupport: API key and secret required");
  return DNSProviderPtr(
      std::make_unique<KeySecretProvider>("websupport", creds.APIKey, creds.Secret, env.API.Websupport, timing, env));
}

}  // namespace kestova::server::acme
