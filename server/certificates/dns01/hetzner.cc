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
  // An "error" that is missing or not an object leads to the flat form, which has a message but no
  // code.
  if (const json::Value* e = body.is_object() ? body.Find("error") : nullptr; e != nullptr && e->is_object()) {
    return {MemberText(*e, "code"), MemberText(*e, "message")};
  }
  return {"", MemberText(body, "message")};
}

// Supplies the parts particular to this service: finding the zone, listing a name's records, the
// records' path and the JSON of a new record. Each value is a record of its own, so several
// challenges for a name can stand side by side.
class HetznerProvider : public RecordRESTProvider {
 public:
  HetznerProvider(const SimpleAPICredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, "hetzner", env.API.Hetzner, {{"Auth-API-Token", creds.APIToken}}, env,
                           HetznerError) {}

 private:

  // The last page that the answer's pagination names (1 when none).
  static int LastPage(const json::Value& v) {
    // The answer must be a JSON object; both callers make sure of that first. A last_page that is
    // not a number becomes 0, which ends the caller's loop after the current page.
    const json::Value* meta = v.Find("meta");
    const json::Value* pg = meta != nullptr && meta->is_object() ? meta->Find("pagination") : nullptr;
    if (pg == nullptr) return 1;
    const std::string last = MemberText(*pg, "last_page");
    return last.empty() ? 1 : std::atoi(last.c_str());
  }

  // Gathers the zones of every page before choosing the longest match. A failed page fails the
  // look-up, because a choice from part of the list could be the wrong zone.
  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    std::vector<Zone> listed;
    for (int page = 1;; ++page) {
      auto v = Call(ctx, "listing the zones", "GET", "/zones?per_page=100&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* zones = v->is_object() ? v->Find("zones") : nullptr;
      if (zones == nullptr || !zones->is_array()) break;
      for (const json::Value& z : zones->as_array()) listed.push_back({MemberText(z, "id"), MemberText(z, "name")});
      // With last_page 3 the loop reads pages 1, 2 and 3. An empty page also ends it, whatever
      // page count the service states.
      if (page >= LastPage(*v) || zones->as_array().empty()) break;
    }
    if (auto zone = LongestListedZone(fqdn, listed)) return *zone;
    return lib::Errorf("hetzner: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    const std::string rel = RelativeNameOrApex(fqdn, zone.Name);
    std::vector<Record> out;
    for (int page = 1;; ++page) {
      auto v = Call(ctx, "listing the TXT records", "GET",
                    "/records?zone_id=" + QueryEscape(zone.ID) + "&per_page=100&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* recs = v->is_object() ? v->Find("records") : nullptr;
      if (recs == nullptr || !recs->is_array()) break;
      for (const json::Value& r : recs->as_array()) {
        // The request narrows by zone alone, so type and name are filtered here. Just the
        // service's spelling is lowered, so the match counts on rel being in lower case.
        if (MemberText(r, "type") != "TXT" || lib::AsciiLower(MemberText(r, "name")) != rel) continue;
        out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "value"))});
      }
      if (page >= LastPage(*v) || recs->as_array().empty()) break;
    }
    return out;
  }

  // Records are listed, created and deleted outside their zone's path.
  std::string RecordsPath(const Zone&) const override { return "/records"; }

  // The path does not name the zone, so zone_id in the body must. The name is made relative in the
  // same way as in List, which lets List find the record again.
  json::Value NewRecord(const Zone& zone, const std::string& fqdn, const std::string& value) const override {
    json::Value body{json::Value::Object{}};
    body.Set("zone_id", zone.ID);
    body.Set("type", "TXT");
    body.Set("name", RelativeNameOrApex(fqdn, zone.Name));
    body.Set("value", value);
    body.Set("ttl", kRecordTTL);
    return body;
  }
};

}  // namespace

lib::Result<DNSProviderPtr> newHetznerProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env) {
  if (creds.APIToken.empty()) return lib::Error("hetzner: API key missing");
  return DNSProviderPtr(std::make_unique<HetznerProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
