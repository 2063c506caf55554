// The IONOS DNS interface: the key ("public prefix.secret") goes in the
// "X-API-Key" header; the zone is the longest of the account's zones that
// ends the name; records carry full names.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// [{"code": "UNAUTHORIZED", "message": "..."}] (or one such object)
VendorError IonosError(const json::Value& body) {
  const json::Value* e = &body;
  // The service may answer with a list of errors or with one object. `e` points at the single
  // object or at the first entry, so later entries of a list are dropped, and an empty list gives
  // an empty VendorError.
  if (body.is_array()) {
    if (body.as_array().empty()) return {};
    e = &body.as_array().front();
  }
  return {MemberText(*e, "code"), MemberText(*e, "message")};
}

class IonosProvider : public RecordRESTProvider {
 public:
  IonosProvider(const IonosCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, "ionos", env.API.Ionos, {{"X-API-Key", creds.APIKey}}, env, IonosError) {}

 private:

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto v = Call(ctx, "listing the zones", "GET", "/zones");
    if (!v.ok()) return v.error();
    std::vector<Zone> listed;
    // An answer that is not a list adds nothing to `listed`, so a malformed answer is not told
    // apart from an account without zones.
    if (v->is_array()) {
      for (const json::Value& z : v->as_array()) listed.push_back({MemberText(z, "id"), MemberText(z, "name")});
    }
    if (auto zone = LongestListedZone(fqdn, listed)) return *zone;
    return lib::Errorf("ionos: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    auto v = Call(ctx, "listing the TXT records", "GET",
                  "/zones/" + QueryEscape(zone.ID) + "?recordType=TXT&recordName=" + QueryEscape(fqdn));
    if (!v.ok()) return v.error();
    std::vector<Record> out;
    // Find is asked only of an object. An answer without a "records" array counts as no records
    // and not as a failure.
    const json::Value* recs = v->is_object() ? v->Find("records") : nullptr;
    if (recs == nullptr || !recs->is_array()) return out;
    for (const json::Value& r : recs->as_array()) {
      // The query string already asks for this type and name, but the answer is filtered again, so
      // that only TXT records of exactly `fqdn` come out, whatever else the service lists.
      if (MemberText(r, "type") != "TXT" || BareName(MemberText(r, "name")) != fqdn) continue;
      out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "content"))});
    }
    return out;
  }

  // List does not read this path: it gets the records from the zone itself, with the filter in the
  // query.
  std::string RecordsPath(const Zone& zone) const override { return "/zones/" + QueryEscape(zone.ID) + "/records"; }

  // The records to create, as a list of one.
  json::Value NewRecord(const Zone&, const std::string& fqdn, const std::string& value) const override {
    json::Value rec{json::Value::Object{}};
    // The full name goes in, so the zone argument is not needed here; List compares full names in
    // the same way.
    rec.Set("name", fqdn);
    rec.Set("type", "TXT");
    rec.Set("content", value);
    rec.Set("ttl", kRecordTTL);
    rec.Set("disabled", false);
    json::Value body{json::Value::Array{}};
    body.as_array().push_back(std::move(rec));
    return body;
  }
};

}  // namespace

lib::Result<DNSProviderPtr> newIonosProvider(const IonosCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env) {
  // Only the first dot counts, and both sides of it must hold something: "ab.cd" passes (dot 2,
  // size 5), ".cd" fails with dot 0, and "ab." fails because dot + 1 equals the size 3. A secret
  // with further dots, as in "a.b.c", is accepted.
  const auto dot = creds.APIKey.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == creds.APIKey.size()) {
    return lib::Error("ionos: API key must be the public prefix and the secret joined by a dot");
  }
  return DNSProviderPtr(std::make_unique<IonosProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
