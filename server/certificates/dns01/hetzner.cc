// Hetzner's DNS interface: the zone is the longest of the account's zones
// that ends the name; records carry names relative to it ("@" the apex).
// The key goes in the "Auth-API-Token" header.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"error": {"message": "...", "code": 401}} or {"message": "..."}
VendorError HetznerError(const json::Value& body) {
  if (const json::Value* e = body.is_object() ? body.Find("error") : nullptr; e != nullptr && e->is_object()) {
    return {MemberText(*e, "code"), MemberText(*e, "message")};
  }
  return {"", MemberText(body, "message")};
}

class HetznerProvider : public RecordAPIProvider {
 public:
  HetznerProvider(const SimpleAPICredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing),
        base_(env.API.Hetzner),
        auth_{{"Auth-API-Token", creds.APIToken}},
        api_("hetzner", env, HetznerError) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

 private:
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                const std::string& path, std::string body = "") const {
    return api_.Call(ctx, step, std::move(method), base_ + path, auth_, std::move(body));
  }

  // The last page that the answer's pagination names (1 when none).
  static int LastPage(const json::Value& v) {
    const json::Value* meta = v.Find("meta");
    const json::Value* pg = meta != nullptr && meta->is_object() ? meta->Find("pagination") : nullptr;
    if (pg == nullptr) return 1;
    const std::string last = MemberText(*pg, "last_page");
    return last.empty() ? 1 : std::atoi(last.c_str());
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    std::vector<std::string> names;
    std::vector<std::string> ids;
    for (int page = 1;; ++page) {
      auto v = Call(ctx, "listing the zones", "GET", "/zones?per_page=100&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* zones = v->is_object() ? v->Find("zones") : nullptr;
      if (zones == nullptr || !zones->is_array()) break;
      for (const json::Value& z : zones->as_array()) {
        names.push_back(MemberText(z, "name"));
        ids.push_back(MemberText(z, "id"));
      }
      if (page >= LastPage(*v) || zones->as_array().empty()) break;
    }
    const std::string zone = LongestZone(fqdn, names);
    for (std::size_t i = 0; i < names.size() && !zone.empty(); ++i) {
      if (BareName(names[i]) == zone) return Zone{ids[i], zone};
    }
    return lib::Errorf("hetzner: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    std::string rel = RelativeName(fqdn, zone.Name);
    if (rel.empty()) rel = "@";
    std::vector<Record> out;
    for (int page = 1;; ++page) {
      auto v = Call(ctx, "listing the TXT records", "GET",
                    "/records?zone_id=" + QueryEscape(zone.ID) + "&per_page=100&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* recs = v->is_object() ? v->Find("records") : nullptr;
      if (recs == nullptr || !recs->is_array()) break;
      for (const json::Value& r : recs->as_array()) {
        if (MemberText(r, "type") != "TXT" || lib::AsciiLower(MemberText(r, "name")) != rel) continue;
        out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "value"))});
      }
      if (page >= LastPage(*v) || recs->as_array().empty()) break;
    }
    return out;
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override {
    std::string rel = RelativeName(fqdn, zone.Name);
    json::Value body{json::Value::Object{}};
    body.Set("zone_id", zone.ID);
    body.Set("type", "TXT");
    body.Set("name", rel.empty() ? "@" : rel);
    body.Set("value", value);
    body.Set("ttl", kRecordTTL);
    auto res = Call(ctx, "creating the TXT record", "POST", "/records", JSONText(body));
    if (!res.ok()) return res.error();
    return {};
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone&, const Record& record) override {
    auto res = Call(ctx, "deleting the TXT record", "DELETE", "/records/" + QueryEscape(record.ID));
    if (!res.ok()) return res.error();
    return {};
  }

  std::string base_;
  httpclient::Headers auth_;
  VendorAPI api_;
};

}  // namespace

lib::Result<DNSProviderPtr> newHetznerProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env) {
  if (creds.APIToken.empty()) return lib::Error("hetzner: API key missing");
  return DNSProviderPtr(std::make_unique<HetznerProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
