// Infoblox's WAPI ("/wapi/v<version>", 2.6.1 unless given) with HTTP Basic
// authentication. TXT records are objects of their own ("record:txt"),
// found by name (and by DNS view when one is given), created with the
// value and deleted by their reference. The server's TLS certificate is
// checked unless "sslVerify" is false.
#include <utility>

#include "lib/base64.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// {"Error": "AdmConDataError: ...", "code": "Client.Ibap.Data", "text": "..."}
VendorError InfobloxError(const json::Value& body) {
  // "text" is the plain message; "Error" serves when it is absent or empty.
  std::string text = MemberText(body, "text");
  if (text.empty()) text = MemberText(body, "Error");
  return {MemberText(body, "code"), text};
}

httpclient::ClientOptions TLSOptions(bool verify) {
  httpclient::ClientOptions o;
  o.InsecureSkipVerify = !verify;
  return o;
}

// A reference as the service hands it out ("record:txt/<id>:<name>/<view>"),
// percent-encoded for the path; "" for anything else.
std::string RefPath(std::string_view ref) {
  // The reference comes from an answer and becomes part of a DELETE path, so its form is checked
  // first. It is split at "/" and each part is escaped: "record:txt/ab=:x.example.test/default"
  // gives "record:txt/ab%3D:x.example.test/default".
  if (!lib::StartsWith(ref, "record:txt/")) return "";
  std::string out;
  for (const std::string& seg : lib::Split(ref, "/")) {
    // Dot segments could move the path to another object once it is normalised, so the whole
    // reference is refused.
    if (seg.empty() || seg == "." || seg == "..") return "";
    if (!out.empty()) out += '/';
    for (char c : seg) {
      // The colon is allowed in a path segment and belongs to the "record:txt" form, so it stays
      // as it is.
      if (c == ':') {
        out += c;
      } else {
        out += QueryEscape(std::string_view(&c, 1));
      }
    }
  }
  return out;
}

// Works on single TXT records: List returns each one's reference as its ID, and Delete sends that
// reference back. The zone argument is unused throughout, since names are sent in full.
class InfobloxProvider : public RecordAPIProvider {
 public:
  InfobloxProvider(const InfobloxCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : RecordAPIProvider(timing),
        view_(creds.DNSView),
        auth_{{"Authorization", "Basic " + lib::Base64Encode(creds.Username + ":" + creds.Password)}},
        api_("infoblox", env, InfobloxError, TLSOptions(creds.VerifyTLS())) {
    std::string host = creds.Host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.find("://") == std::string::npos) host = "https://" + host;
    base_ = host + "/wapi/v" + (creds.WAPIVersion.empty() ? "2.6.1" : creds.WAPIVersion);
  }

 private:
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                const std::string& path, std::string body = "") const {
    return api_.Call(ctx, step, std::move(method), base_ + "/" + path, auth_, std::move(body));
  }

  lib::Result<Zone> FindZone(const lib::ContextPtr&, const std::string&) override {
    // The service places the record in its zone itself.
    return Zone{};
  }

  lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone&, const std::string& fqdn) override {
    // The fields are asked for by name because the service returns just a basic set otherwise.
    // "_ref" comes with each object unasked.
    std::string path = "record:txt?name=" + QueryEscape(fqdn) + "&_return_fields=name,text,view";
    if (!view_.empty()) path += "&view=" + QueryEscape(view_);
    auto v = Call(ctx, "listing the TXT records", "GET", path);
    if (!v.ok()) return v.error();
    std::vector<Record> out;
    if (!v->is_array()) return out;
    for (const json::Value& r : v->as_array()) {
      if (BareName(MemberText(r, "name")) != fqdn) continue;
      out.push_back({MemberText(r, "_ref"), Unquoted(MemberText(r, "text"))});
    }
    return out;
  }

  lib::Status Create(const lib::ContextPtr& ctx, const Zone&, const std::string& fqdn,
                     const std::string& value) override {
    json::Value body{json::Value::Object{}};
    body.Set("name", fqdn);
    body.Set("text", value);
    body.Set("ttl", kRecordTTL);
    // Without use_ttl the service ignores "ttl" and the record takes the TTL it inherits.
    body.Set("use_ttl", true);
    // The same view narrows List, so a record created here is found again for deletion.
    if (!view_.empty()) body.Set("view", view_);
    auto res = Call(ctx, "creating the TXT record", "POST", "record:txt", JSONText(body));
    if (!res.ok()) return res.error();
    return {};
  }

  lib::Status Delete(const lib::ContextPtr& ctx, const Zone&, const Record& record) override {
    const std::string path = RefPath(record.ID);
    // Stops before a request is sent, since an empty path would address the interface's root and
    // not a record.
    if (path.empty()) return lib::Error("infoblox: deleting the TXT record: the service gave no usable reference");
    auto res = Call(ctx, "deleting the TXT record", "DELETE", path);
    if (!res.ok()) return res.error();
    return {};
  }

  const std::string view_;
  const httpclient::Headers auth_;
  VendorAPI api_;
  // Not const like the others, because the constructor's body works it out step by step.
  std::string base_;
};

}  // namespace

// The DNS view and the interface version may stay empty; both have a default way of working above.
lib::Result<DNSProviderPtr> newInfobloxProvider(const InfobloxCredentials& creds, ProviderTiming timing,
                                                const ProviderEnvironment& env) {
  if (creds.Host.empty() || creds.Username.empty() || creds.Password.empty()) {
    return lib::Error("infoblox: host, user and password required");
  }
  return DNSProviderPtr(std::make_unique<InfobloxProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
