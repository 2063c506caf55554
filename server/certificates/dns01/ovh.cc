// OVH's API (1.0) at the base address of the endpoint name. Every call is
// signed: "X-Ovh-Signature" over the secret, the consumer key, the method,
// the full URL, the body and the timestamp, the timestamp taken on the
// service's clock ("/auth/time", asked once). The zone is the longest of
// the account's zones that ends the name; records carry sub-domains
// relative to it, and every change is followed by a refresh of the zone.
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/time.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/signatures.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"errorCode": "INVALID_SIGNATURE", "httpCode": "400 Bad Request", "message": "..."}
// or {"class": "Client::Forbidden", "message": "..."}
VendorError OVHError(const json::Value& body) {
  // The service has two shapes of error; "class" stands in for the code only when "errorCode"
  // gives no text.
  std::string code = MemberText(body, "errorCode");
  if (code.empty()) code = MemberText(body, "class");
  return {code, MemberText(body, "message")};
}

class OVHProvider : public RecordAPIProvider {
 public:
  OVHProvider(const OVHCredentials& creds, std::string base, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing), creds_(creds), base_(TrimmedURL(std::move(base))), api_("ovh", env, OVHError) {}

 private:
  // The service's clock minus ours, in seconds.
  lib::Result<std::int64_t> Delta(const lib::ContextPtr& ctx) {
    // The lock is held during the request too, so callers that arrive together wait for one answer
    // instead of each asking. A failure leaves `delta_` unset, and the next call asks again.
    std::lock_guard lock(mu_);
    if (delta_) return *delta_;
    // This goes to `api_` directly and unsigned. The signing Call below needs Delta first, so
    // using it here would come back to this method while `mu_` is held.
    auto v = api_.Call(ctx, "reading the service's time", "GET", base_ + "/auth/time", {});
    if (!v.ok()) return v.error();
    if (!v->is_number()) return lib::Error("ovh: reading the service's time: the answer is not a number");
    const auto& n = v->as_number();
    const std::int64_t server = n.is_int ? n.i : static_cast<std::int64_t>(n.d);
    // With 1000 from the service and 970 on our clock the difference is 30. It may be negative
    // when our clock runs ahead.
    delta_ = server - lib::SystemClock().Now().Unix();
    return *delta_;
  }

  // Every request except the one for the time goes through here. Delta releases `mu_` before the
  // request is sent, so the signed calls themselves are not serialized.
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, const std::string& method,
                                const std::string& path, std::string body = "") {
    auto delta = Delta(ctx);
    if (!delta.ok()) return delta.error();
    // The current time is read for each call and only the difference is reused: 2000 on our clock
    // with a difference of 30 is sent as 2030.
    const std::int64_t ts = lib::SystemClock().Now().Unix() + *delta;
    const std::string url = base_ + path;
    // The signature covers the method, URL, body and timestamp exactly as sent, so `url` and `ts`
    // are worked out once and used for both. The headers must be built before `body` is moved into
    // the call, or an emptied body would be signed.
    httpclient::Headers h = {
        {"X-Ovh-Application", creds_.ApplicationKey},
        {"X-Ovh-Consumer", creds_.ConsumerKey},
        {"X-Ovh-Timestamp", std::to_string(ts)},
        {"X-Ovh-Signature", OVHSignature(creds_.ApplicationSecret, creds_.ConsumerKey, method, url, body, ts)}};
    return api_.Call(ctx, step, method, url, h, std::move(body));
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto v = Call(ctx, "listing the zones", "GET", "/domain/zone");
    if (!v.ok()) return v.error();
    std::vector<std::string> names;
    if (v->is_array()) {
      for (const json::Value& z : v->as_array()) {
        if (z.is_string()) names.push_back(z.as_string());
      }
    }
    // An empty name means that no listed zone fits. The API addresses zones by name, so the name
    // serves as both ID and Name of the result.
    const std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return lib::Errorf("ovh: no zone of the account holds %s", fqdn);
    return Zone{zone, zone};
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    const std::string rel = RelativeName(fqdn, zone.Name);
    // The listing answers with record ids only, so each record takes a further signed request to
    // read its value.
    auto ids = Call(ctx, "listing the TXT records", "GET",
                    "/domain/zone/" + QueryEscape(zone.ID) + "/record?fieldType=TXT&subDomain=" + QueryEscape(rel));
    if (!ids.ok()) return ids.error();
    std::vector<Record> out;
    if (!ids->is_array()) return out;
    for (const json::Value& id : ids->as_array()) {
      std::string rid;
      // An id may come as an integer or as a string; anything else leaves `rid` empty and is
      // skipped.
      if (id.is_number() && id.as_number().is_int) rid = std::to_string(id.as_number().i);
      if (id.is_string()) rid = id.as_string();
      if (rid.empty()) continue;
      auto r = Call(ctx, "reading a TXT record", "GET", "/domain/zone/" + QueryEscape(zone.ID) + "/record/" + rid);
      // One unreadable record fails the whole listing, so the caller never takes a partial list
      // for a complete one.
      if (!r.ok()) return r.error();
      if (MemberText(*r, "fieldType") != "TXT" || lib::AsciiLower(MemberText(*r, "subDomain")) != rel) continue;
      out.push_back({rid, Unquoted(MemberText(*r, "target"))});
    }
    return out;
  }

  // The POST carries no body, and its answer is used only to tell success from failure.
  lib::Status Refresh(const lib::ContextPtr& ctx, const Zone& zone) {
    auto res = Call(ctx, "refreshing the zone", "POST", "/domain/zone/" + QueryEscape(zone.ID) + "/refresh");
    return res.ok() ? lib::Status() : lib::Status(res.error());
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override {
    json::Value body{json::Value::Object{}};
    body.Set("fieldType", "TXT");
    body.Set("subDomain", RelativeName(fqdn, zone.Name));
    body.Set("target", value);
    body.Set("ttl", kRecordTTL);
    auto res = Call(ctx, "creating the TXT record", "POST", "/domain/zone/" + QueryEscape(zone.ID) + "/record",
                    JSONText(body));
    if (!res.ok()) return res.error();
    // The record already exists at this point. If the refresh fails, the caller gets an error
    // although the creation itself went through; Delete behaves in the same way.
    return Refresh(ctx, zone);
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) override {
    auto res = Call(ctx, "deleting the TXT record", "DELETE",
                    "/domain/zone/" + QueryEscape(zone.ID) + "/record/" + QueryEscape(record.ID));
    if (!res.ok()) return res.error();
    return Refresh(ctx, zone);
  }

  const OVHCredentials creds_;
  std::string base_;
  VendorAPI api_;
  std::mutex mu_;
  // Empty until the service's time has been read once, then kept for the life of the provider.
  std::optional<std::int64_t> delta_;  // guarded by mu_
};

}  // namespace

lib::Result<DNSProviderPtr> newOVHProvider(const OVHCredentials& creds, ProviderTiming timing,
                                           const ProviderEnvironment& env) {
  if (creds.Endpoint.empty() || creds.ApplicationKey.empty() || creds.ApplicationSecret.empty() ||
      creds.ConsumerKey.empty()) {
    return lib::Error("ovh: endpoint, application key, application secret and consumer key required");
  }
  // The endpoint is a key into the table of base addresses. It is looked up with find, so an
  // unknown name becomes an error here and not a provider without an address.
  const auto it = env.API.OVH.find(creds.Endpoint);
  if (it == env.API.OVH.end()) return lib::Errorf("ovh: unknown endpoint %s", creds.Endpoint);
  return DNSProviderPtr(std::make_unique<OVHProvider>(creds, it->second, timing, env));
}

}  // namespace kestova::server::acme
