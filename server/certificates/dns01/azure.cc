// Azure DNS through the Resource Manager (api-version 2018-05-01). The
// service principal signs in with the client-credentials grant of the
// tenant; its bearer token is kept until shortly before it ends. The zone
// is the longest of the resource group's zones that ends the name; the TXT
// record set of the name holds every challenge value and is written whole,
// guarded by its etag so that a change made in between is not overwritten.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

constexpr const char* kAPIVersion = "api-version=2018-05-01";

// Resource Manager: {"error": {"code": "...", "message": "..."}};
// sign-in: {"error": "invalid_client", "error_description": "..."}.
VendorError AzureError(const json::Value& body) {
  // One parser serves both services, so the kind of the "error" member decides: an object holds
  // code and message itself, while a plain text is the code and its description stands beside it
  // in the body.
  const json::Value* e = body.is_object() ? body.Find("error") : nullptr;
  if (e == nullptr) return {};
  if (e->is_object()) return {MemberText(*e, "code"), MemberText(*e, "message")};
  return {MemberText(body, "error"), MemberText(body, "error_description")};
}

// Read finds the zone and reports the record set as it stands; Write takes that Set back and
// relies on its Zone, Exists, Tag and TTL. A Set put together by other means would aim at the
// wrong zone or carry the wrong guard. Apart from the sign-in, requests pass through Call, which
// adds the token.
class AzureProvider : public RecordSetProvider {
 public:
  AzureProvider(const AzureDNSCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordSetProvider(timing),
        creds_(creds),
        base_(TrimmedURL(env.API.Azure)),
        login_(TrimmedURL(env.API.AzureLogin)),
        api_("azure", env, AzureError) {}

 private:
  // A bearer token of the service principal, fresh or kept.
  lib::Result<std::string> Token(const lib::ContextPtr& ctx) {
    // The sign-in uses api_.Call directly, since this class's own Call would ask for a token again
    // and never end. The lambda captures by reference and is valid only during this Get.
    return token_.Get([&]() -> lib::Result<json::Value> {
      httpclient::Request req;
      req.Method = "POST";
      req.URL = login_ + "/" + QueryEscape(creds_.TenantID) + "/oauth2/v2.0/token";
      req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
      // The values are escaped because this is a form body: a client secret with an "&" in it
      // would otherwise start a new field. The scope is built from base_, so the token is asked
      // for the same service the later calls go to.
      req.Body = "grant_type=client_credentials&client_id=" + QueryEscape(creds_.ClientID) +
                 "&client_secret=" + QueryEscape(creds_.ClientSecret) +
                 "&scope=" + QueryEscape(base_ + "/.default");
      return api_.Call(ctx, "signing in", std::move(req));
    });
  }

  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                std::string url, httpclient::Headers extra = {}, std::string body = "") {
    // Asked for at each call and not once per operation, so a listing over many pages can go on
    // with a renewed token. A failed sign-in is returned in place of the step's own result.
    auto token = Token(ctx);
    if (!token.ok()) return token.error();
    extra.emplace_back("Authorization", "Bearer " + *token);
    return api_.Call(ctx, step, std::move(method), std::move(url), extra, std::move(body));
  }

  std::string GroupURL() const {
    return base_ + "/subscriptions/" + QueryEscape(creds_.SubscriptionID) + "/resourceGroups/" +
           QueryEscape(creds_.ResourceGroup) + "/providers/Microsoft.Network/dnsZones";
  }

  lib::Result<std::string> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) {
    std::vector<std::string> names;
    std::string url = GroupURL() + "?" + kAPIVersion;
    // The limit of 100 pages ends the walk even if the links lead in a circle. The zones gathered
    // until then are still used.
    for (int page = 0; page < 100 && !url.empty(); ++page) {
      auto v = Call(ctx, "listing the zones", "GET", url);
      if (!v.ok()) return v.error();
      const json::Value* list = v->is_object() ? v->Find("value") : nullptr;
      if (list != nullptr && list->is_array()) {
        for (const json::Value& z : list->as_array()) names.push_back(MemberText(z, "name"));
      }
      // The next page only at the service itself: the token goes nowhere else.
      url = MemberText(*v, "nextLink");
      if (!lib::StartsWith(url, base_ + "/")) url.clear();
    }
    // Chosen only after the last page, because the better match may come late: for a name under
    // sub.example.org, a zone "sub.example.org" on page two beats "example.org" on page one.
    std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return lib::Errorf("azure: no zone of the resource group holds %s", fqdn);
    return zone;
  }

  std::string SetURL(const std::string& zone, const std::string& fqdn) const {
    const std::string rel = RelativeNameOrApex(fqdn, zone);
    return GroupURL() + "/" + QueryEscape(zone) + "/TXT/" + QueryEscape(rel) + "?" + kAPIVersion;
  }

  lib::Result<Set> Read(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.error();
    Set set{.Zone = *zone, .ZoneName = *zone};
    // Only the service's name is lowered in the comparison below, so fqdn has to arrive in lower
    // case for its set to be found.
    const std::string rel = RelativeNameOrApex(fqdn, *zone);
    // The zone's TXT sets: an absent set is no refusal there.
    auto v = Call(ctx, "listing the TXT record sets", "GET",
                  GroupURL() + "/" + QueryEscape(*zone) + "/TXT?" + kAPIVersion);
    if (!v.ok()) return v.error();
    const json::Value* list = v->is_object() ? v->Find("value") : nullptr;
    // No list counts as no set: Exists stays false, and Write will then create one.
    if (list == nullptr || !list->is_array()) return set;
    for (const json::Value& rs : list->as_array()) {
      if (lib::AsciiLower(MemberText(rs, "name")) != rel) continue;
      // Set before the properties are looked at, so a set without readable properties still counts
      // as existing and keeps its etag for Write.
      set.Exists = true;
      set.Tag = MemberText(rs, "etag");
      const json::Value* props = rs.Find("properties");
      if (props == nullptr || !props->is_object()) continue;
      // Text that is no number gives 0, which Write replaces with kRecordTTL.
      set.TTL = std::atol(MemberText(*props, "TTL").c_str());
      const json::Value* txt = props->Find("TXTRecords");
      if (txt == nullptr || !txt->is_array()) continue;
      for (const json::Value& r : txt->as_array()) {
        const json::Value* parts = r.Find("value");
        if (parts == nullptr || !parts->is_array()) continue;
        // One TXT value can be split into several strings, as DNS limits each to 255 bytes. They
        // are joined without a separator: "abc" and "def" give "abcdef".
        std::string joined;
        for (const json::Value& p : parts->as_array()) joined += p.is_string() ? p.as_string() : "";
        set.Values.push_back(joined);
      }
    }
    return set;
  }

  lib::Status Write(const lib::ContextPtr& ctx, const std::string& fqdn, const Set& old,
                    const std::vector<std::string>& values, std::string_view step) override {
    httpclient::Headers guard;
    // If someone changed the set after Read, its etag differs and the service refuses the request.
    // For a set that was absent, "*" makes the request fail when one has appeared since. Without
    // these headers the whole-set write would drop the other side's values.
    if (old.Exists && !old.Tag.empty()) guard.emplace_back("If-Match", old.Tag);
    if (!old.Exists) guard.emplace_back("If-None-Match", "*");
    // When no value is left the set itself is removed, not written with an empty list.
    if (values.empty()) {
      auto res = Call(ctx, step, "DELETE", SetURL(old.Zone, fqdn), guard);
      return res.ok() ? lib::Status() : lib::Status(res.error());
    }
    // Each value becomes a record of its own with a single string: "a" and "b" give
    // [{"value":["a"]},{"value":["b"]}].
    json::Value records{json::Value::Array{}};
    for (const std::string& v : values) {
      json::Value parts{json::Value::Array{}};
      parts.as_array().push_back(json::Value(v));
      json::Value r{json::Value::Object{}};
      r.Set("value", std::move(parts));
      records.as_array().push_back(std::move(r));
    }
    json::Value props{json::Value::Object{}};
    // The PUT replaces the TTL too, so a set that had 3600 is sent 3600 again; a new set, or one
    // read with 0, gets kRecordTTL.
    props.Set("TTL", static_cast<std::int64_t>(old.Exists && old.TTL > 0 ? old.TTL : kRecordTTL));
    props.Set("TXTRecords", std::move(records));
    json::Value body{json::Value::Object{}};
    body.Set("properties", std::move(props));
    auto res = Call(ctx, step, "PUT", SetURL(old.Zone, fqdn), guard, JSONText(body));
    return res.ok() ? lib::Status() : lib::Status(res.error());
  }

  // A copy, not a reference: Token needs the credentials again whenever it signs in, long after
  // the constructor's argument may be gone.
  const AzureDNSCredentials creds_;
  const std::string base_, login_;
  VendorAPI api_;
  AccessTokenCache token_{"azure"};
};

}  // namespace

lib::Result<DNSProviderPtr> newAzureProvider(const AzureDNSCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env) {
  // Only presence is checked here. Wrong values show at the first sign-in or request, since the
  // tenant, subscription and group become parts of the URLs.
  if (creds.TenantID.empty() || creds.ClientID.empty() || creds.ClientSecret.empty() ||
      creds.SubscriptionID.empty() || creds.ResourceGroup.empty()) {
    return lib::Error("azure: tenant, client id, client secret, subscription and resource group required");
  }
  return DNSProviderPtr(std::make_unique<AzureProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
