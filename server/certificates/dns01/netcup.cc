// netcup's CCP DNS interface (JSON over one endpoint): each publish and
// remove signs in with the customer number, API key and API password, works
// with the session id it was given, and signs out again. The zone is the
// longest of the name's parents that the account holds; records carry
// host names relative to it ("@" the apex). A refusal comes as an answer
// with "status" "error" and the service's own status code.
#include <map>
#include <mutex>
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"status": "error", "statuscode": 4013, "shortmessage": "...", "longmessage": "..."}
VendorError NetcupError(const json::Value& body) {
  std::string msg = MemberText(body, "shortmessage");
  const std::string more = MemberText(body, "longmessage");
  if (!more.empty()) msg += (msg.empty() ? "" : " ") + more;
  return {MemberText(body, "statuscode"), msg};
}

class NetcupProvider : public RecordAPIProvider {
 public:
  NetcupProvider(const NetcupCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing), creds_(creds), url_(env.API.Netcup), api_("netcup", env, NetcupError) {}

  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override {
    std::lock_guard lock(mu_);
    if (lib::Status st = Login(ctx); !st.ok()) return st;
    lib::Status st = RecordAPIProvider::Present(ctx, domain, token, key_authorization);
    Logout(ctx);
    return st;
  }
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override {
    std::lock_guard lock(mu_);
    if (lib::Status st = Login(ctx); !st.ok()) return st;
    lib::Status st = RecordAPIProvider::CleanUp(ctx, domain, token, key_authorization);
    Logout(ctx);
    return st;
  }

 private:
  // One action; its "responsedata". An answer with "status" other than
  // "success" fails with the service's code and messages.
  lib::Result<json::Value> Action(const lib::ContextPtr& ctx, std::string_view step, const std::string& action,
                                  json::Value param, bool* answered_error = nullptr) const {
    param.Set("customernumber", creds_.CustomerNumber);
    param.Set("apikey", creds_.APIKey);
    if (action != "login") param.Set("apisessionid", session_);
    json::Value body{json::Value::Object{}};
    body.Set("action", action);
    body.Set("param", std::move(param));
    auto v = api_.Call(ctx, step, "POST", url_, {}, JSONText(body));
    if (!v.ok()) return v.error();
    if (MemberText(*v, "status") != "success") {
      if (answered_error != nullptr) *answered_error = true;
      VendorError e = NetcupError(*v);
      return lib::Errorf("netcup: %s: error %s: %s", step, e.Code, e.Message);
    }
    const json::Value* data = v->is_object() ? v->Find("responsedata") : nullptr;
    return data != nullptr ? *data : json::Value();
  }

  lib::Status Login(const lib::ContextPtr& ctx) {
    json::Value param{json::Value::Object{}};
    param.Set("apipassword", creds_.APIPassword);
    auto data = Action(ctx, "signing in", "login", std::move(param));
    if (!data.ok()) return data.error();
    session_ = MemberText(*data, "apisessionid");
    if (session_.empty()) return lib::Error("netcup: signing in: no session id in the answer");
    return {};
  }

  void Logout(const lib::ContextPtr& ctx) {
    (void)Action(ctx, "signing out", "logout", json::Value{json::Value::Object{}});
    session_.clear();
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    const std::vector<std::string> candidates = ZoneCandidates(fqdn);
    // The name itself is a record name, never a zone of its own.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      json::Value param{json::Value::Object{}};
      param.Set("domainname", candidates[i]);
      bool not_held = false;
      auto data = Action(ctx, "finding the zone", "infoDnsZone", std::move(param), &not_held);
      if (data.ok()) return Zone{candidates[i], candidates[i]};
      if (!not_held) return data.error();  // the service or the way to it failed
    }
    return lib::Errorf("netcup: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    json::Value param{json::Value::Object{}};
    param.Set("domainname", zone.Name);
    auto data = Action(ctx, "listing the TXT records", "infoDnsRecords", std::move(param));
    if (!data.ok()) return data.error();
    const std::string rel = RelativeNameOrApex(fqdn, zone.Name);
    std::vector<Record> out;
    const json::Value* recs = data->is_object() ? data->Find("dnsrecords") : nullptr;
    if (recs == nullptr || !recs->is_array()) return out;
    for (const json::Value& r : recs->as_array()) {
      if (MemberText(r, "type") != "TXT" || lib::AsciiLower(MemberText(r, "hostname")) != rel) continue;
      listed_[MemberText(r, "id")] = r;
      out.push_back({MemberText(r, "id"), Unquoted(MemberText(r, "destination"))});
    }
    return out;
  }

  lib::Status Update(const lib::ContextPtr& ctx, std::string_view step, const Zone& zone, json::Value record) {
    json::Value records{json::Value::Array{}};
    records.as_array().push_back(std::move(record));
    json::Value set{json::Value::Object{}};
    set.Set("dnsrecords", std::move(records));
    json::Value param{json::Value::Object{}};
    param.Set("domainname", zone.Name);
    param.Set("dnsrecordset", std::move(set));
    auto data = Action(ctx, step, "updateDnsRecords", std::move(param));
    if (!data.ok()) return data.error();
    return {};
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override {
    json::Value rec{json::Value::Object{}};
    rec.Set("hostname", RelativeNameOrApex(fqdn, zone.Name));
    rec.Set("type", "TXT");
    rec.Set("destination", value);
    rec.Set("deleterecord", false);
    return Update(ctx, "creating the TXT record", zone, std::move(rec));
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) override {
    // The record as listed, marked for deletion.
    json::Value rec = listed_.count(record.ID) != 0 ? listed_[record.ID] : json::Value{json::Value::Object{}};
    rec.Set("id", record.ID);
    rec.Set("deleterecord", true);
    return Update(ctx, "deleting the TXT record", zone, std::move(rec));
  }

  const NetcupCredentials creds_;
  const std::string url_;
  VendorAPI api_;
  std::mutex mu_;  // one exchange at a time: the session is the provider's
  std::string session_;                       // guarded by mu_
  std::map<std::string, json::Value> listed_;  // guarded by mu_
};

}  // namespace

lib::Result<DNSProviderPtr> newNetcupProvider(const NetcupCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env) {
  if (creds.CustomerNumber.empty() || creds.APIKey.empty() || creds.APIPassword.empty()) {
    return lib::Error("netcup: customer number, API key and API password required");
  }
  return DNSProviderPtr(std::make_unique<NetcupProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
