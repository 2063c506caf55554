// The PowerDNS HTTP interface: the zone is the longest of the server's zones
// that ends the challenge name, and the name's TXT record set is replaced
// by the union of its values, so that several challenges of one name (a
// name and its wildcard) stay published side by side.
#include <algorithm>
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"

namespace kestova::server::acme {

namespace {

constexpr int kRecordTTL = 120;

// Brings names to one form, lower case with a final dot, so that they can be compared as plain
// strings: "Example.com" becomes "example.com.", and a name that has its dot keeps just the one.
std::string Absolute(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return lib::AsciiLower(name);
}

class PowerDNSProvider : public DNSProvider {
 public:
  PowerDNSProvider(const PowerDNSCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : api_key_(creds.APIKey),
        timing_(timing),
        http_({.Timeout = env.APITimeout,
               .Proxy = httpclient::ProxyMode::kEnvironment,
               .MaxBodyBytes = httpclient::kCertificateAnswerLimit}) {
    // The slashes must go before the suffix is tested; otherwise an address ending in "/api/v1/"
    // would get "/api/v1" a second time. With or without the suffix in the setting, `server_` ends
    // in "/api/v1/servers/localhost".
    std::string base = creds.ServerURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!lib::EndsWith(base, "/api/v1")) base += "/api/v1";
    server_ = base + "/servers/localhost";
  }

  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    // Publishing and removal share one path and differ only in the last argument. The token plays
    // no part, as the record's value comes from the key authorization alone.
    return Change(ctx, domain, key_authorization, true);
  }
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    return Change(ctx, domain, key_authorization, false);
  }
  ProviderTiming Timing() const override { return timing_; }

 private:
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, const std::string& method, const std::string& path,
                                std::string body) const {
    httpclient::Request req{.Method = method,
                            .URL = server_ + path,
                            .Header = {{"X-API-Key", api_key_}, {"Accept", "application/json"}},
                            .Body = std::move(body)};
    if (!req.Body.empty()) req.Header.emplace_back("Content-Type", "application/json");
    auto res = http_.Do(ctx, req);
    if (!res.ok()) return res.error();
    if (res->Status < 200 || res->Status > 299) {
      std::string why;
      // The service's own explanation is optional: if the body is not a JSON object with an
      // "error" string, `why` stays empty and the status is still reported.
      if (auto v = json::Parse(res->Body); v.ok() && v->is_object()) {
        if (const json::Value* e = v->Find("error"); e != nullptr && e->is_string()) why = ": " + e->as_string();
      }
      return lib::Errorf("%s %s answered status %d%s", method, httpclient::RedactURL(req.URL), res->Status, why);
    }
    // A success without a body gives a null value, which is enough for the PATCH, where only
    // success matters. FindZone refuses it, because it is not an array.
    if (res->Body.empty()) return json::Value();
    auto v = json::Parse(res->Body);
    if (!v.ok()) return lib::Errorf("%s %s: %w", method, httpclient::RedactURL(req.URL), v.error());
    return v;
  }

  // The id of the longest zone that holds `fqdn`.
  lib::Result<std::string> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) const {
    auto zones = Call(ctx, "GET", "/zones", "");
    if (!zones.ok()) return zones.error();
    if (!zones->is_array()) return lib::Error("the zone list is not a JSON array");
    std::string best_id, best_name;
    for (const json::Value& z : zones->as_array()) {
      const json::Value* name = z.Find("name");
      if (!z.is_object() || name == nullptr || !name->is_string()) continue;
      const std::string zone = Absolute(name->as_string());
      // The dot in front keeps the match on label borders: "notexample.com." does not lie in
      // "example.com.". Both sides have been through Absolute, so case and final dot agree.
      if (fqdn != zone && !lib::EndsWith(fqdn, "." + zone)) continue;
      // The longest match wins in whatever order the zones come. For
      // "_acme-challenge.a.example.com." the zone "a.example.com." (14 characters) beats
      // "example.com." (12); of two equal names the first stays.
      if (zone.size() <= best_name.size()) continue;
      const json::Value* id = z.Find("id");
      best_name = zone;
      // Without a string "id" the zone's name serves instead, spelled as the server gave it and
      // not in the form used for comparing.
      best_id = id != nullptr && id->is_string() ? id->as_string() : name->as_string();
    }
    if (best_id.empty()) return lib::Errorf("no zone of the server holds %s", fqdn);
    return best_id;
  }

  lib::Status Change(const lib::ContextPtr& ctx, const std::string& domain, const std::string& key_authorization,
                     bool add) {
    const std::string fqdn = Absolute(ChallengeRecordName(domain));
    // PowerDNS keeps TXT content with its quotes, so they are part of the value both when it is
    // looked up among the current ones and when it is written.
    const std::string content = "\"" + ChallengeRecordValue(key_authorization) + "\"";
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return lib::Errorf("pdns: %w", zone.error());
    const std::string zone_path = "/zones/" + *zone;
    auto current = Call(ctx, "GET", zone_path, "");
    if (!current.ok()) return lib::Errorf("pdns: %w", current.error());

    // All current values of the name are gathered, including those of other challenges, because
    // the write below replaces the whole set; a value left out here would be lost.
    std::vector<std::string> contents;
    if (const json::Value* sets = current->is_object() ? current->Find("rrsets") : nullptr;
        sets != nullptr && sets->is_array()) {
      for (const json::Value& set : sets->as_array()) {
        const json::Value* name = set.Find("name");
        const json::Value* type = set.Find("type");
        const json::Value* records = set.Find("records");
        if (!set.is_object() || name == nullptr || !name->is_string() || type == nullptr || !type->is_string() ||
            type->as_string() != "TXT" || Absolute(name->as_string()) != fqdn || records == nullptr ||
            !records->is_array()) {
          continue;
        }
        for (const json::Value& r : records->as_array()) {
          const json::Value* c = r.is_object() ? r.Find("content") : nullptr;
          if (c != nullptr && c->is_string()) contents.push_back(c->as_string());
        }
      }
    }
    // The search compares the whole quoted string. If the set is already as wanted, both branches
    // return without writing, so repeating a publish or a removal does no harm.
    const auto it = std::find(contents.begin(), contents.end(), content);
    if (add) {
      if (it != contents.end()) return {};  // already published
      contents.push_back(content);
    } else {
      if (it == contents.end()) return {};  // nothing of ours left
      contents.erase(it);
    }

    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("rrsets");
    w.BeginArray();
    w.BeginObject();
    w.Key("name");
    w.String(fqdn);
    w.Key("type");
    w.String("TXT");
    // A set with no values left is deleted and needs neither TTL nor records. Removing A from {A}
    // sends DELETE; removing A from {A, B} sends REPLACE with B alone.
    if (contents.empty()) {
      w.Key("changetype");
      w.String("DELETE");
    } else {
      w.Key("ttl");
      // The TTL belongs to the set as a whole, so values that were there before take this one too.
      w.Int(kRecordTTL);
      w.Key("changetype");
      w.String("REPLACE");
      w.Key("records");
      w.BeginArray();
      for (const std::string& c : contents) {
        w.BeginObject();
        w.Key("content");
        w.String(c);
        w.Key("disabled");
        w.Bool(false);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
    auto res = Call(ctx, "PATCH", zone_path, std::move(body));
    if (!res.ok()) return lib::Errorf("pdns: %w", res.error());
    return {};
  }

  const std::string api_key_;
  // Has no slash at its end; the paths given to Call begin with one.
  std::string server_;
  const ProviderTiming timing_;
  const httpclient::Client http_;
};

}  // namespace

lib::Result<DNSProviderPtr> newPowerDNSProvider(const PowerDNSCredentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env) {
  // The constructor would turn an empty address into a bare path without a host, so it is refused
  // before a provider is made.
  if (creds.ServerURL.empty()) return lib::Error("pdns: API URL missing");
  if (creds.APIKey.empty()) return lib::Error("pdns: API key missing");
  return DNSProviderPtr(std::make_unique<PowerDNSProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
