// WEDOS's WAPI (JSON through one form field "request" at one address).
// Each command carries the user and the authentication hash of the user,
// the password and the hour of Prague's clock; the answer's "code" 1000
// is success, any other code a refusal. The zone is the longest of the
// account's domains that ends the name; rows carry names relative to it
// ("" the apex), and every change is committed to the domain.
#include <atomic>
#include <utility>

#include "lib/time.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/signatures.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"response": {"code": 2051, "result": "Access not allowed", ...}}
VendorError WedosError(const json::Value& body) {
  const json::Value* r = body.is_object() ? body.Find("response") : nullptr;
  if (r == nullptr || !r->is_object()) return {};
  return {MemberText(*r, "code"), MemberText(*r, "result")};
}

class WedosProvider : public RecordAPIProvider {
 public:
  WedosProvider(const WEDOSCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing), creds_(creds), url_(env.API.Wedos), api_("wedos", env, WedosError) {}

 private:
  // One command; its answer's "data".
  lib::Result<json::Value> Command(const lib::ContextPtr& ctx, std::string_view step, const std::string& command,
                                   json::Value data) {
    json::Value request{json::Value::Object{}};
    request.Set("user", creds_.Username);
    request.Set("auth", WedosAuth(creds_.Username, creds_.Password, PragueHour(lib::SystemClock().Now())));
    request.Set("command", command);
    request.Set("clTRID", "kestova-" + std::to_string(++serial_));
    request.Set("data", std::move(data));
    json::Value body{json::Value::Object{}};
    body.Set("request", std::move(request));
    httpclient::Request req;
    req.Method = "POST";
    req.URL = url_;
    req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.Body = "request=" + QueryEscape(JSONText(body));
    auto v = api_.Call(ctx, step, std::move(req));
    if (!v.ok()) return v.error();
    const json::Value* r = v->is_object() ? v->Find("response") : nullptr;
    if (r == nullptr || !r->is_object()) return lib::Errorf("wedos: %s: the answer holds no response", step);
    if (MemberText(*r, "code") != "1000") {
      VendorError e = WedosError(*v);
      return lib::Errorf("wedos: %s: error %s: %s", step, e.Code, e.Message);
    }
    const json::Value* d = r->Find("data");
    return d != nullptr ? *d : json::Value();
  }

  static json::Value Data(std::initializer_list<std::pair<const char*, json::Value>> fields) {
    json::Value d{json::Value::Object{}};
    for (const auto& [k, v] : fields) d.Set(k, v);
    return d;
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    auto d = Command(ctx, "listing the domains", "dns-domains-list", json::Value(json::Value::Object{}));
    if (!d.ok()) return d.error();
    std::vector<std::string> names;
    const json::Value* list = d->is_object() ? d->Find("domain") : nullptr;
    if (list != nullptr && list->is_array()) {
      for (const json::Value& z : list->as_array()) names.push_back(MemberText(z, "name"));
    }
    const std::string zone = LongestZone(fqdn, names);
    if (zone.empty()) return lib::Errorf("wedos: no domain of the account holds %s", fqdn);
    return Zone{zone, zone};
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    auto d = Command(ctx, "listing the TXT records", "dns-rows-list", Data({{"domain", json::Value(zone.Name)}}));
    if (!d.ok()) return d.error();
    const std::string rel = RelativeName(fqdn, zone.Name);
    std::vector<Record> out;
    const json::Value* rows = d->is_object() ? d->Find("row") : nullptr;
    if (rows == nullptr || !rows->is_array()) return out;
    for (const json::Value& r : rows->as_array()) {
      if (MemberText(r, "rdtype") != "TXT" || lib::AsciiLower(MemberText(r, "name")) != rel) continue;
      out.push_back({MemberText(r, "ID"), Unquoted(MemberText(r, "rdata"))});
    }
    return out;
  }

  lib::Status Commit(const lib::ContextPtr& ctx, const Zone& zone) {
    auto d = Command(ctx, "committing the domain", "dns-domain-commit", Data({{"name", json::Value(zone.Name)}}));
    return d.ok() ? lib::Status() : lib::Status(d.error());
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override {
    auto d = Command(ctx, "creating the TXT record", "dns-row-add",
                     Data({{"domain", json::Value(zone.Name)},
                           {"name", json::Value(RelativeName(fqdn, zone.Name))},
                           {"ttl", json::Value(static_cast<std::int64_t>(300))},
                           {"type", json::Value("TXT")},
                           {"rdata", json::Value(value)},
                           {"auth_comment", json::Value("ACME challenge")}}));
    if (!d.ok()) return d.error();
    return Commit(ctx, zone);
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) override {
    auto d = Command(ctx, "deleting the TXT record", "dns-row-delete",
                     Data({{"domain", json::Value(zone.Name)}, {"row_id", json::Value(record.ID)}}));
    if (!d.ok()) return d.error();
    return Commit(ctx, zone);
  }

  const WEDOSCredentials creds_;
  const std::string url_;
  VendorAPI api_;
  std::atomic<int> serial_{0};
};

}  // namespace

lib::Result<DNSProviderPtr> newWedosProvider(const WEDOSCredentials& creds, ProviderTiming timing,
                                             const ProviderEnvironment& env) {
  if (creds.Username.empty() || creds.Password.empty()) return lib::Error("wedos: user and WAPI password required");
  return DNSProviderPtr(std::make_unique<WedosProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
