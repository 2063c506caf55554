// cPanel's ZoneEdit calls (API 2 through "/json-api/cpanel"), authorised
// with "Authorization: cpanel <user>:<token>". The zone is the longest of
// the name's parents whose records the account may read; records are
// addressed by their line in the zone file, so several are removed from the
// last line up.
#include <algorithm>
#include <utility>

#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"cpanelresult": {"error": "...", "data": {"reason": "...", "result": 0}}}
VendorError CPanelError(const json::Value& body) {
  // Two shapes are read: the usual one with "cpanelresult", and one whose "error" stands at the
  // top level.
  const json::Value* r = body.is_object() ? body.Find("cpanelresult") : nullptr;
  if (r == nullptr || !r->is_object()) return {"", MemberText(body, "error")};
  return {"", MemberText(*r, "error")};
}

// The service's base address: a bare host name gets https and port 2083.
std::string BaseOf(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.find("://") == std::string::npos) {
    host = "https://" + host;
    const std::size_t start = 8;
    if (host.find(':', start) == std::string::npos) host += ":2083";
  }
  return host;
}

// Every request goes through ZoneEdit, which turns refusals inside an answer into errors. FindZone
// and List share Fetch, and Delete relies on the line numbers that List put into the records' IDs.
class CPanelProvider : public RecordAPIProvider {
 public:
  CPanelProvider(const CPanelCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing),
        base_(BaseOf(creds.Host)),
        auth_{{"Authorization", "cpanel " + creds.Username + ":" + creds.Token}},
        api_("cpanel", env, CPanelError) {}

 private:
  // One ZoneEdit call; its "data". An answer whose event or result says 0
  // is a refusal; `refused` tells it from a failure of the way there.
  lib::Result<json::Value> ZoneEdit(const lib::ContextPtr& ctx, std::string_view step, const std::string& func,
                                    const std::string& params, bool* refused = nullptr) const {
    // `func` and `params` go into the URL as they are, so the caller escapes the values and starts
    // `params` with "&". `refused` is only ever set to true, so the caller clears it first.
    auto v = api_.Call(ctx, step, "GET",
                       base_ + "/json-api/cpanel?cpanel_jsonapi_apiversion=2&cpanel_jsonapi_module=ZoneEdit"
                               "&cpanel_jsonapi_func=" + func + params,
                       auth_);
    if (!v.ok()) return v.error();
    const json::Value* r = v->is_object() ? v->Find("cpanelresult") : nullptr;
    if (r == nullptr || !r->is_object()) return lib::Errorf("cpanel: %s: the answer holds no cpanelresult", step);
    const json::Value* event = r->Find("event");
    const std::string err = MemberText(*r, "error");
    if (!err.empty() || (event != nullptr && MemberText(*event, "result") == "0")) {
      if (refused != nullptr) *refused = true;
      return lib::Errorf("cpanel: %s: refused: %s", step, err);
    }
    const json::Value* data = r->Find("data");
    // A change answers [{"result": {"status": 0|1, "statusmsg": "..."}}].
    if (data != nullptr && data->is_array() && !data->as_array().empty()) {
      // Only the first element is examined. A listing passes too, unless its first row carries a
      // "result" object with status 0.
      const json::Value* res = data->as_array().front().Find("result");
      if (res != nullptr && res->is_object() && MemberText(*res, "status") == "0") {
        if (refused != nullptr) *refused = true;
        return lib::Errorf("cpanel: %s: refused: %s", step, MemberText(*res, "statusmsg"));
      }
    }
    return data != nullptr ? *data : json::Value();
  }

  lib::Result<json::Value> Fetch(const lib::ContextPtr& ctx, const std::string& zone, const std::string& fqdn,
                                 bool* refused = nullptr) const {
    // The trailing dot makes the name absolute, as opposed to relative to the zone.
    return ZoneEdit(ctx, "listing the TXT records", "fetchzone_records",
                    "&domain=" + QueryEscape(zone) + "&type=TXT&name=" + QueryEscape(fqdn + "."), refused);
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) override {
    const std::vector<std::string> candidates = ZoneCandidates(fqdn);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      bool refused = false;
      auto data = Fetch(ctx, candidates[i], fqdn, &refused);
      if (data.ok()) return Zone{candidates[i], candidates[i]};
      if (!refused) return data.error();
    }
    return lib::Errorf("cpanel: no zone of the account holds %s", fqdn);
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                        const std::string& fqdn) override {
    auto data = Fetch(ctx, zone.Name, fqdn);
    if (!data.ok()) return data.error();
    std::vector<std::pair<long, Record>> found;
    if (data->is_array()) {
      for (const json::Value& r : data->as_array()) {
        // Filtered again by type and name, so that no other line of the zone is put up for
        // deletion.
        if (MemberText(r, "type") != "TXT" || BareName(MemberText(r, "name")) != fqdn) continue;
        const std::string line = MemberText(r, "line");
        found.push_back({std::atol(line.c_str()), {line, Unquoted(MemberText(r, "txtdata"))}});
      }
    }
    // Last line first: removing a line moves the ones after it.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Record> out;
    for (auto& [line, rec] : found) out.push_back(std::move(rec));
    return out;
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override {
    auto res = ZoneEdit(ctx, "creating the TXT record", "add_zone_record",
                        "&domain=" + QueryEscape(zone.Name) + "&name=" + QueryEscape(fqdn + ".") +
                            "&type=TXT&txtdata=" + QueryEscape(value) + "&ttl=" + std::to_string(kRecordTTL));
    if (!res.ok()) return res.error();
    return {};
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) override {
    // The ID is a position, valid only until an earlier line goes. Records of one listing must be
    // deleted in List's order.
    auto res = ZoneEdit(ctx, "deleting the TXT record", "remove_zone_record",
                        "&domain=" + QueryEscape(zone.Name) + "&line=" + QueryEscape(record.ID));
    if (!res.ok()) return res.error();
    return {};
  }

  const std::string base_;
  const httpclient::Headers auth_;
  VendorAPI api_;
};

}  // namespace

lib::Result<DNSProviderPtr> newCPanelProvider(const CPanelCredentials& creds, ProviderTiming timing,
                                              const ProviderEnvironment& env) {
  // Tested here because the constructor builds the base address and the header from these values
  // without checking them.
  if (creds.Host.empty() || creds.Username.empty() || creds.Token.empty()) {
    return lib::Error("cpanel: host, user and token required");
  }
  return DNSProviderPtr(std::make_unique<CPanelProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
