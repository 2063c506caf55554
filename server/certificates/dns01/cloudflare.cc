// Cloudflare's v4 interface: the zone found by name (the name and then each
// parent), one TXT record per challenge value. A scoped token goes as a
// bearer token; the global key with its account e-mail otherwise.
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"success": false, "errors": [{"code": 10000, "message": "..."}]}
VendorError CloudflareError(const json::Value& body) {
  // Only the first error is reported; a body without any gives an empty VendorError.
  const json::Value* errs = body.is_object() ? body.Find("errors") : nullptr;
  if (errs == nullptr || !errs->is_array() || errs->as_array().empty()) return {};
  const json::Value& e = errs->as_array().front();
  return {MemberText(e, "code"), MemberText(e, "message")};
}

// A scoped token as a bearer token; the global key with its e-mail otherwise.
httpclient::Headers CloudflareAuth(const CloudflareCredentials& creds) {
  if (!creds.APIToken.empty()) return {{"Authorization", "Bearer " + creds.APIToken}};
  return {{"X-Auth-Email", creds.Email}, {"X-Auth-Key", creds.APIKey}};
}

// Supplies what is particular to this service: how a zone is found, how records are listed and
// what a new one looks like. Its Call override unwraps the answers, so FindZone and List see the
// bare "result" value.
class CloudflareProvider : public RecordRESTProvider {
 public:
  CloudflareProvider(const CloudflareCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordRESTProvider(timing, "cloudflare", env.API.Cloudflare, CloudflareAuth(creds), env, CloudflareError) {}

 private:
  // The result of a call; an answer with "success" false is a refusal too.
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                const std::string& path, std::string body = "") const override {
    // The qualified name is needed: a plain Call would come back to this override without end.
    auto v = RecordRESTProvider::Call(ctx, step, std::move(method), path, std::move(body));
    if (!v.ok()) return v.error();
    // Only an explicit false is a refusal. An answer without "success" goes on to the result.
    if (const json::Value* ok = v->is_object() ? v->Find("success") : nullptr;
        ok != nullptr && ok->is_bool() && !ok->as_bool()) {
      VendorError e = CloudflareError(*v);
      return lib::Errorf("cloudflare: %s: refused: %s %s", step, e.Code, e.Message);
    }
    // A missing "result" becomes a null value and no error, which is why the callers test is_array
    // before they read it.
    const json::Value* result = v->is_object() ? v->Find("result") : nullptr;
    return result != nullptr ? *result : json::Value();
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    // The name itself comes first, then its parents, so the nearest zone wins: for
    // "a.b.example.org", a zone "b.example.org" is taken before "example.org".
    for (const std::string& candidate : ZoneCandidates(fqdn)) {
      auto zones = Call(ctx, "finding the zone", "GET", "/zones?name=" + QueryEscape(candidate));
      // A failed request ends the search. Going on to the parent could settle on the wrong zone
      // when the nearer one merely could not be asked for.
      if (!zones.ok()) return zones.error();
      if (!zones->is_array()) continue;
      for (const json::Value& z : zones->as_array()) {
        // The name is compared again, so an answer for another zone is not taken. An empty id is
        // passed over because RecordsPath builds the URL from it.
        if (BareName(MemberText(z, "name")) == candidate && !MemberText(z, "id").empty()) {
          return Zone{MemberText(z, "id"), candidate};
        }
      }
    }
    return lib::Errorf("cloudflare: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    std::vector<Record> out;
    // With 250 records the pages hold 100, 100 and 50, and the short third one ends the loop. With
    // exactly 200, a third request returns an empty list and ends it.
    for (int page = 1;; ++page) {
      auto recs = Call(ctx, "listing the TXT records", "GET",
                       RecordsPath(zone) + "?type=TXT&per_page=100&page=" +
                           std::to_string(page) + "&name=" + QueryEscape(fqdn));
      if (!recs.ok()) return recs.error();
      if (!recs->is_array() || recs->as_array().empty()) break;
      for (const json::Value& r : recs->as_array()) {
        if (MemberText(r, "type") != "TXT" || BareName(MemberText(r, "name")) != fqdn) continue;
        out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "content"))});
      }
      // Counts the page as received, not the records kept, so entries dropped by the filter above
      // do not end the listing early.
      if (recs->as_array().size() < 100) break;
    }
    return out;
  }

  std::string RecordsPath(const Zone& zone) const override { return "/zones/" + QueryEscape(zone.ID) + "/dns_records"; }

  // The zone is not needed, as the record carries the full name and not one relative to the zone.
  json::Value NewRecord(const Zone&, const std::string& fqdn, const std::string& value) const override {
    json::Value body{json::Value::Object{}};
    body.Set("type", "TXT");
    body.Set("name", fqdn);
    body.Set("content", value);
    body.Set("ttl", kRecordTTL);
    return body;
  }
};

}  // namespace

lib::Result<DNSProviderPtr> newCloudflareProvider(const CloudflareCredentials& creds, ProviderTiming timing,
                                                  const ProviderEnvironment& env) {
  // A key without its e-mail is refused, as is an e-mail alone. When a token is given as well,
  // CloudflareAuth uses the token and leaves the key out.
  if (creds.APIToken.empty() && (creds.APIKey.empty() || creds.Email.empty())) {
    return lib::Error("cloudflare credentials require either apiToken or apiKey+email");
  }
  return DNSProviderPtr(std::make_unique<CloudflareProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
