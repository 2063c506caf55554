// Linode's v4 interface: the zone is the longest of the account's domains
// that ends the name (by its numeric id); records carry names relative to
// it ("" the apex). Bearer token.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"errors": [{"field": "...", "reason": "Invalid Token"}]}
VendorError LinodeError(const json::Value& body) {
  // Any other shape of answer gives an empty VendorError. Of several errors only the first is
  // kept, with the name of the refused field in the place of the code.
  const json::Value* errs = body.is_object() ? body.Find("errors") : nullptr;
  if (errs == nullptr || !errs->is_array() || errs->as_array().empty()) return {};
  const json::Value& e = errs->as_array().front();
  return {MemberText(e, "field"), MemberText(e, "reason")};
}

class LinodeProvider : public RecordRESTProvider {
 public:
  LinodeProvider(const SimpleAPICredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, "linode", env.API.Linode, {{"Authorization", "Bearer " + creds.APIToken}}, env,
                           LinodeError) {}

 private:

  // Walks the pages of a list: `each` sees every element of "data".
  lib::Status Pages(const lib::ContextPtr& ctx, std::string_view step, const std::string& path,
                    const std::function<void(const json::Value&)>& each) const {
    // The loop has no page limit of its own; it ends on a failed call, a missing or empty "data"
    // list, or the last page. With "pages" 3 it asks for pages 1, 2 and 3 and stops because 3 >=
    // 3.
    for (int page = 1;; ++page) {
      auto v = Call(ctx, step, "GET", path + "?page_size=100&page=" + std::to_string(page));
      // Elements of earlier pages have already gone to `each` by now. Both callers return the
      // error and drop what they gathered, so a partial list is never used.
      if (!v.ok()) return v.error();
      const json::Value* data = v->is_object() ? v->Find("data") : nullptr;
      if (data == nullptr || !data->is_array()) return {};
      for (const json::Value& d : data->as_array()) each(d);
      const std::string pages = MemberText(*v, "pages");
      // Text that is not a number becomes 0 in atoi, which also ends the walk, since `page` starts
      // at 1.
      if (data->as_array().empty() || pages.empty() || page >= std::atoi(pages.c_str())) return {};
    }
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    std::vector<Zone> listed;
    lib::Status st = Pages(ctx, "listing the domains", "/domains", [&](const json::Value& d) {
      listed.push_back({MemberText(d, "id"), MemberText(d, "domain")});
    });
    if (!st.ok()) return st.error();
    if (auto zone = LongestListedZone(fqdn, listed)) return *zone;
    return lib::Errorf("linode: no domain of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    const std::string rel = RelativeName(fqdn, zone.Name);
    std::vector<Record> out;
    // No filter is sent, so every record of the domain is fetched and sifted here. The callback
    // may hold `out` and `rel` by reference because Pages calls it only before returning.
    lib::Status st =
        Pages(ctx, "listing the TXT records", RecordsPath(zone), [&](const json::Value& r) {
          if (MemberText(r, "type") != "TXT" || lib::AsciiLower(MemberText(r, "name")) != rel) return;
          out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "target"))});
        });
    if (!st.ok()) return st.error();
    return out;
  }

  std::string RecordsPath(const Zone& zone) const override { return "/domains/" + QueryEscape(zone.ID) + "/records"; }

  json::Value NewRecord(const Zone& zone, const std::string& fqdn, const std::string& value) const override {
    json::Value body{json::Value::Object{}};
    body.Set("type", "TXT");
    // This must be the same relative form that List compares with, or the record would not be
    // found again for removal.
    body.Set("name", RelativeName(fqdn, zone.Name));
    body.Set("target", value);
    body.Set("ttl_sec", 300);  // the shortest the service keeps
    return body;
  }
};

}  // namespace

lib::Result<DNSProviderPtr> newLinodeProvider(const SimpleAPICredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env) {
  // Without this check the header would be sent as "Bearer " with nothing after it, and the
  // mistake would show only at the first call.
  if (creds.APIToken.empty()) return lib::Error("linode: API token missing");
  return DNSProviderPtr(std::make_unique<LinodeProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
