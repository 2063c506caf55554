// DigitalOcean's v2 interface: the zone is the longest of the account's
// domains that ends the name; records carry names relative to it ("@" the
// apex). Bearer token.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"id": "unauthorized", "message": "Unable to authenticate you"}
VendorError DigitalOceanError(const json::Value& body) {
  return {MemberText(body, "id"), MemberText(body, "message")};
}

// Supplies the zone search, the listing, the records path and the body of a new record to
// RecordRESTProvider. Both listings page through the inherited Call, asking for 200 entries at a
// time.
class DigitalOceanProvider : public RecordRESTProvider {
 public:
  DigitalOceanProvider(const SimpleAPICredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, "digitalocean", env.API.DigitalOcean,
                           {{"Authorization", "Bearer " + creds.APIToken}}, env, DigitalOceanError) {}

 private:

  // Whether the answer names a further page.
  static bool HasNext(const json::Value& v) {
    // `v` must be an object; both callers have found an array in it before they ask. A missing
    // "links" or "pages", or an empty "next", means the last page.
    const json::Value* links = v.Find("links");
    const json::Value* pages = links != nullptr && links->is_object() ? links->Find("pages") : nullptr;
    return pages != nullptr && !MemberText(*pages, "next").empty();
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    // The names of all pages are gathered before choosing, because a longer match may stand on a
    // later one: with "example.com" on page 1 and "dev.example.com" on page 2, a name under the
    // latter must get the latter.
    std::vector<std::string> names;
    for (int page = 1;; ++page) {
      auto v = Call(ctx, "listing the domains", "GET", "/domains?per_page=200&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* domains = v->is_object() ? v->Find("domains") : nullptr;
      if (domains == nullptr || !domains->is_array()) break;
      for (const json::Value& d : domains->as_array()) names.push_back(MemberText(d, "name"));
      // The empty page is a second way out, for answers that go on naming a next page after the
      // entries have run out.
      if (!HasNext(*v) || domains->as_array().empty()) break;
    }
    std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return lib::Errorf("digitalocean: no domain of the account holds %s", fqdn);
    // The domain's name serves as its ID as well, and RecordsPath puts it into the URL.
    return Zone{zone, zone};
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    const std::string rel = RelativeNameOrApex(fqdn, zone.Name);
    std::vector<Record> out;
    for (int page = 1;; ++page) {
      // The filter takes the full name, though the records come back with relative ones.
      auto v = Call(ctx, "listing the TXT records", "GET",
                    RecordsPath(zone) + "?type=TXT&name=" + QueryEscape(fqdn) +
                        "&per_page=200&page=" + std::to_string(page));
      if (!v.ok()) return v.error();
      const json::Value* recs = v->is_object() ? v->Find("domain_records") : nullptr;
      if (recs == nullptr || !recs->is_array()) break;
      for (const json::Value& r : recs->as_array()) {
        const std::string name = lib::AsciiLower(MemberText(r, "name"));
        if (MemberText(r, "type") != "TXT" || (name != rel && BareName(name) != fqdn)) continue;
        out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "data"))});
      }
      if (!HasNext(*v) || recs->as_array().empty()) break;
    }
    return out;
  }

  std::string RecordsPath(const Zone& zone) const override { return "/domains/" + QueryEscape(zone.ID) + "/records"; }

  json::Value NewRecord(const Zone& zone, const std::string& fqdn, const std::string& value) const override {
    json::Value body{json::Value::Object{}};
    body.Set("type", "TXT");
    body.Set("name", RelativeNameOrApex(fqdn, zone.Name));
    body.Set("data", value);
    body.Set("ttl", kRecordTTL);
    return body;
  }
};

}  // namespace

lib::Result<DNSProviderPtr> newDigitalOceanProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                                    const ProviderEnvironment& env) {
  // Without this test the header would be "Bearer " with nothing behind it, and the fault would
  // surface only at a request.
  if (creds.APIToken.empty()) return lib::Error("digitalocean: API token missing");
  return DNSProviderPtr(std::make_unique<DigitalOceanProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
