#include "server/certificates/dns01/testing/vendorfakes.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lib/text.h"

namespace kestova::server::acme::testing {

namespace {

using testutil::FakeAnswer;

std::string Bare(std::string_view name) {
  std::string out = lib::AsciiLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& s : lib::Split(path, "/")) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// The full name of a record name relative to `zone` ("@" or "" the apex).
std::string Full(std::string_view rel, std::string_view zone) {
  if (rel.empty() || rel == "@") return std::string(zone);
  if (lib::EndsWith(Bare(rel), "." + std::string(zone))) return Bare(rel);
  return Bare(rel) + "." + std::string(zone);
}

std::string Relative(const FakeRecord& r, const FakeZone& z, std::string_view apex) {
  if (r.Name == z.Name) return std::string(apex);
  return r.Name.substr(0, r.Name.size() - z.Name.size() - 1);
}

bool Inside(std::string_view name, std::string_view zone) {
  return name == zone || lib::EndsWith(name, "." + std::string(zone));
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

json::Value Obj() { return json::Value{json::Value::Object{}}; }
json::Value Arr() { return json::Value{json::Value::Array{}}; }
json::Value Num(const std::string& id) { return json::Value(static_cast<std::int64_t>(std::stoll(id))); }

}  // namespace

const FakeZone* FakeStore::ZoneByID(std::string_view id) const {
  for (const FakeZone& z : Zones) {
    if (z.ID == id) return &z;
  }
  return nullptr;
}

const FakeZone* FakeStore::ZoneByName(std::string_view name) const {
  for (const FakeZone& z : Zones) {
    if (z.Name == Bare(name)) return &z;
  }
  return nullptr;
}

FakeRecord& FakeStore::Add(std::string zone_id, std::string name, std::string value) {
  Records.push_back({std::to_string(NextID++), std::move(zone_id), Bare(name), std::move(value)});
  return Records.back();
}

bool FakeStore::Remove(std::string_view id) {
  auto it = std::find_if(Records.begin(), Records.end(), [&](const FakeRecord& r) { return r.ID == id; });
  if (it == Records.end()) return false;
  Records.erase(it);
  return true;
}

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Raw->Header) {
    if (lib::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

FakeAnswer JSONAnswer(int status, const json::Value& body) {
  auto text = json::Serialize(body);
  return {.Status = status, .Header = {{"Content-Type", "application/json"}}, .Body = text.ok() ? *text : "{}"};
}

VendorFake::VendorFake(std::vector<FakeZone> zones, FakeService serve, FakeRefusal refusal)
    : serve_(std::move(serve)), refusal_(std::move(refusal)) {
  store_.Zones = std::move(zones);
  http_.Handle([this](const testutil::RecordedRequest& r) { return Handle(r); });
}

VendorFake::~VendorFake() = default;

FakeAnswer VendorFake::Handle(const testutil::RecordedRequest& raw) {
  FakeRequest req;
  req.Raw = &raw;
  req.Method = raw.Method;
  const auto q = raw.Target.find('?');
  req.Path = Decode(raw.Target.substr(0, q));
  if (q != std::string::npos) {
    for (const std::string& kv : lib::Split(std::string_view(raw.Target).substr(q + 1), "&")) {
      const auto eq = kv.find('=');
      if (eq == std::string::npos) {
        req.Query[Decode(kv)] = "";
      } else {
        req.Query[Decode(kv.substr(0, eq))] = Decode(kv.substr(eq + 1));
      }
    }
  }
  req.Body = raw.Body;
  if (auto v = json::Parse(raw.Body); !raw.Body.empty() && v.ok()) req.JSON = std::move(*v);
  std::lock_guard lock(mu_);
  if (stall_) return {.Stall = true};
  if (refuse_ != 0) return refusal_(refuse_);
  return serve_(store_, req);
}

std::vector<std::string> VendorFake::Values(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const FakeRecord& r : store_.Records) {
    if (r.Name == Bare(name)) out.push_back(r.Value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t VendorFake::RecordCount() const {
  std::lock_guard lock(mu_);
  return store_.Records.size();
}

void VendorFake::Refuse(int status) {
  std::lock_guard lock(mu_);
  refuse_ = status;
}

void VendorFake::Stall(bool on) {
  std::lock_guard lock(mu_);
  stall_ = on;
}

// Cloudflare ------------------------------------------------------------

namespace {

FakeAnswer CloudflareRefusal(int status) {
  json::Value e = Obj();
  e.Set("code", status == 500 ? 10001 : 10000);
  e.Set("message", status == 500 ? "Internal error" : "Authentication error");
  json::Value errs = Arr();
  errs.as_array().push_back(std::move(e));
  json::Value body = Obj();
  body.Set("success", false);
  body.Set("errors", std::move(errs));
  body.Set("messages", Arr());
  body.Set("result", nullptr);
  return JSONAnswer(status, body);
}

FakeAnswer CloudflareResult(json::Value result) {
  json::Value body = Obj();
  body.Set("success", true);
  body.Set("errors", Arr());
  body.Set("messages", Arr());
  body.Set("result", std::move(result));
  return JSONAnswer(200, body);
}

json::Value CloudflareRecord(const FakeRecord& r) {
  json::Value v = Obj();
  v.Set("id", r.ID);
  v.Set("zone_id", r.ZoneID);
  v.Set("type", "TXT");
  v.Set("name", r.Name);
  v.Set("content", "\"" + r.Value + "\"");  // the service answers TXT content quoted
  v.Set("ttl", 120);
  return v;
}

}  // namespace

std::unique_ptr<VendorFake> NewCloudflareFake(std::string token, std::string email, std::string key) {
  auto serve = [token, email, key](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    const bool authed = r.Header("Authorization") == "Bearer " + token ||
                        (r.Header("X-Auth-Email") == email && r.Header("X-Auth-Key") == key);
    if (!authed) return CloudflareRefusal(403);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 3 || seg[0] != "client" || seg[1] != "v4" || seg[2] != "zones") return {.Status = 404};
    if (seg.size() == 3 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        if (r.Query.count("name") != 0 && r.Query.at("name") != z.Name) continue;
        json::Value v = Obj();
        v.Set("id", z.ID);
        v.Set("name", z.Name);
        list.as_array().push_back(std::move(v));
      }
      return CloudflareResult(std::move(list));
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 3 ? seg[3] : "");
    if (zone == nullptr || seg.size() < 5 || seg[4] != "dns_records") return CloudflareRefusal(404);
    if (seg.size() == 5 && r.Method == "GET") {
      json::Value list = Arr();
      const bool later_page = r.Query.count("page") != 0 && r.Query.at("page") != "1";
      for (const FakeRecord& rec : s.Records) {
        if (later_page || rec.ZoneID != zone->ID) continue;
        if (r.Query.count("name") != 0 && Bare(r.Query.at("name")) != rec.Name) continue;
        list.as_array().push_back(CloudflareRecord(rec));
      }
      return CloudflareResult(std::move(list));
    }
    if (seg.size() == 5 && r.Method == "POST") {
      const std::string name = Bare(Text(r.JSON, "name"));
      if (Text(r.JSON, "type") != "TXT" || !Inside(name, zone->Name) || Text(r.JSON, "content").empty()) {
        return JSONAnswer(400, Obj());
      }
      return CloudflareResult(CloudflareRecord(s.Add(zone->ID, name, Text(r.JSON, "content"))));
    }
    if (seg.size() == 6 && r.Method == "DELETE") {
      if (!s.Remove(seg[5])) return CloudflareRefusal(404);
      json::Value v = Obj();
      v.Set("id", seg[5]);
      return CloudflareResult(std::move(v));
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"023e105f4ecef8ad9ca31a8372d0c353", "example.test"},
                            {"9a7806061c88ada191ed06f989cc3dac", "sub.example.test"}},
      serve, CloudflareRefusal);
}

// DigitalOcean ---------------------------------------------------------

namespace {

FakeAnswer DigitalOceanRefusal(int status) {
  json::Value body = Obj();
  body.Set("id", status == 401 ? "unauthorized" : status == 403 ? "forbidden" : status == 404 ? "not_found" : "server_error");
  body.Set("message", status == 401 ? "Unable to authenticate you" : "The request was refused");
  return JSONAnswer(status, body);
}

json::Value DigitalOceanRecord(const FakeRecord& r, const FakeZone& z) {
  json::Value v = Obj();
  v.Set("id", Num(r.ID));
  v.Set("type", "TXT");
  v.Set("name", Relative(r, z, "@"));
  v.Set("data", r.Value);
  v.Set("ttl", 120);
  return v;
}

json::Value Paged(json::Value body) {
  body.Set("links", Obj());
  return body;
}

}  // namespace

std::unique_ptr<VendorFake> NewDigitalOceanFake(std::string token) {
  auto serve = [token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Authorization") != "Bearer " + token) return DigitalOceanRefusal(401);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 2 || seg[0] != "v2" || seg[1] != "domains") return {.Status = 404};
    if (seg.size() == 2 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("name", z.Name);
        v.Set("ttl", 1800);
        list.as_array().push_back(std::move(v));
      }
      json::Value body = Obj();
      body.Set("domains", std::move(list));
      return JSONAnswer(200, Paged(std::move(body)));
    }
    const FakeZone* zone = s.ZoneByName(seg.size() > 2 ? seg[2] : "");
    if (zone == nullptr || seg.size() < 4 || seg[3] != "records") return DigitalOceanRefusal(404);
    if (seg.size() == 4 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        if (r.Query.count("name") != 0 && Bare(r.Query.at("name")) != rec.Name) continue;
        list.as_array().push_back(DigitalOceanRecord(rec, *zone));
      }
      json::Value body = Obj();
      body.Set("domain_records", std::move(list));
      return JSONAnswer(200, Paged(std::move(body)));
    }
    if (seg.size() == 4 && r.Method == "POST") {
      if (Text(r.JSON, "type") != "TXT" || Text(r.JSON, "data").empty()) return DigitalOceanRefusal(422);
      FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "data"));
      json::Value body = Obj();
      body.Set("domain_record", DigitalOceanRecord(rec, *zone));
      return JSONAnswer(201, body);
    }
    if (seg.size() == 5 && r.Method == "DELETE") {
      if (!s.Remove(seg[4])) return DigitalOceanRefusal(404);
      return {.Status = 204};
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      DigitalOceanRefusal);
}

// Hetzner --------------------------------------------------------------

namespace {

FakeAnswer HetznerRefusal(int status) {
  json::Value e = Obj();
  e.Set("message", status == 401 ? "invalid credentials" : status == 404 ? "not found" : "refused");
  e.Set("code", status);
  json::Value body = Obj();
  body.Set("error", std::move(e));
  return JSONAnswer(status, body);
}

json::Value HetznerPage(json::Value body, std::size_t n) {
  json::Value pg = Obj();
  pg.Set("page", 1);
  pg.Set("per_page", 100);
  pg.Set("last_page", 1);
  pg.Set("total_entries", static_cast<std::int64_t>(n));
  json::Value meta = Obj();
  meta.Set("pagination", std::move(pg));
  body.Set("meta", std::move(meta));
  return body;
}

json::Value HetznerRecord(const FakeRecord& r, const FakeZone& z) {
  json::Value v = Obj();
  v.Set("id", r.ID);
  v.Set("zone_id", z.ID);
  v.Set("type", "TXT");
  v.Set("name", Relative(r, z, "@"));
  v.Set("value", r.Value);
  v.Set("ttl", 120);
  return v;
}

}  // namespace

std::unique_ptr<VendorFake> NewHetznerFake(std::string token) {
  auto serve = [token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Auth-API-Token") != token) {
      json::Value body = Obj();
      body.Set("message", "Invalid authentication credentials");
      return JSONAnswer(401, body);
    }
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return {.Status = 404};
    if (seg.size() == 3 && seg[2] == "zones" && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("id", z.ID);
        v.Set("name", z.Name);
        list.as_array().push_back(std::move(v));
      }
      json::Value body = Obj();
      body.Set("zones", std::move(list));
      return JSONAnswer(200, HetznerPage(std::move(body), s.Zones.size()));
    }
    if (seg[2] != "records") return {.Status = 404};
    if (seg.size() == 3 && r.Method == "GET") {
      const FakeZone* zone = s.ZoneByID(r.Query.count("zone_id") != 0 ? r.Query.at("zone_id") : "");
      if (zone == nullptr) return HetznerRefusal(404);
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID) list.as_array().push_back(HetznerRecord(rec, *zone));
      }
      json::Value body = Obj();
      const std::size_t n = list.as_array().size();
      body.Set("records", std::move(list));
      return JSONAnswer(200, HetznerPage(std::move(body), n));
    }
    if (seg.size() == 3 && r.Method == "POST") {
      const FakeZone* zone = s.ZoneByID(Text(r.JSON, "zone_id"));
      if (zone == nullptr || Text(r.JSON, "type") != "TXT" || Text(r.JSON, "value").empty() ||
          Text(r.JSON, "name").empty()) {
        return HetznerRefusal(422);
      }
      FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "value"));
      json::Value body = Obj();
      body.Set("record", HetznerRecord(rec, *zone));
      return JSONAnswer(200, body);
    }
    if (seg.size() == 4 && r.Method == "DELETE") {
      if (!s.Remove(seg[3])) return HetznerRefusal(404);
      return {.Status = 200};
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"BJ3eD4YQvzcDmLmzKskBU8", "example.test"}, {"Hc2nWXw8pGQuJpDAXkPfPL", "sub.example.test"}},
      serve, HetznerRefusal);
}

// Linode ---------------------------------------------------------------

namespace {

FakeAnswer LinodeRefusal(int status) {
  json::Value e = Obj();
  e.Set("reason", status == 401 ? "Invalid Token" : status == 403 ? "Unauthorized" : status == 404 ? "Not found"
                                                                                                    : "Please try again");
  json::Value errs = Arr();
  errs.as_array().push_back(std::move(e));
  json::Value body = Obj();
  body.Set("errors", std::move(errs));
  return JSONAnswer(status, body);
}

json::Value LinodePage(json::Value data) {
  json::Value body = Obj();
  const auto n = static_cast<std::int64_t>(data.as_array().size());
  body.Set("data", std::move(data));
  body.Set("page", 1);
  body.Set("pages", 1);
  body.Set("results", n);
  return body;
}

json::Value LinodeRecord(const FakeRecord& r, const FakeZone& z) {
  json::Value v = Obj();
  v.Set("id", Num(r.ID));
  v.Set("type", "TXT");
  v.Set("name", Relative(r, z, ""));
  v.Set("target", r.Value);
  v.Set("ttl_sec", 300);
  return v;
}

}  // namespace

std::unique_ptr<VendorFake> NewLinodeFake(std::string token) {
  auto serve = [token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Authorization") != "Bearer " + token) return LinodeRefusal(401);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 2 || seg[0] != "v4" || seg[1] != "domains") return {.Status = 404};
    if (seg.size() == 2 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("id", Num(z.ID));
        v.Set("domain", z.Name);
        v.Set("type", "master");
        list.as_array().push_back(std::move(v));
      }
      return JSONAnswer(200, LinodePage(std::move(list)));
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 2 ? seg[2] : "");
    if (zone == nullptr || seg.size() < 4 || seg[3] != "records") return LinodeRefusal(404);
    if (seg.size() == 4 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID) list.as_array().push_back(LinodeRecord(rec, *zone));
      }
      return JSONAnswer(200, LinodePage(std::move(list)));
    }
    if (seg.size() == 4 && r.Method == "POST") {
      if (Text(r.JSON, "type") != "TXT" || Text(r.JSON, "target").empty()) return LinodeRefusal(400);
      FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "target"));
      return JSONAnswer(200, LinodeRecord(rec, *zone));
    }
    if (seg.size() == 5 && r.Method == "DELETE") {
      if (!s.Remove(seg[4])) return LinodeRefusal(404);
      return JSONAnswer(200, Obj());
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(std::vector<FakeZone>{{"1234", "example.test"}, {"5678", "sub.example.test"}},
                                      serve, LinodeRefusal);
}

}  // namespace kestova::server::acme::testing

// Route 53 --------------------------------------------------------------

#include <pugixml.hpp>

#include "server/certificates/dns01/sigv4.h"

namespace kestova::server::acme::testing {

namespace {

FakeAnswer Route53Refusal(int status, std::string_view code = "", std::string_view message = "") {
  if (code.empty()) {
    code = status == 401 ? "InvalidClientTokenId" : status == 403 ? "AccessDenied" : "InternalFailure";
    message = status >= 500 ? "internal failure" : "not authorized to perform this operation";
  }
  std::string body = "<?xml version=\"1.0\"?>\n<ErrorResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                     "<Error><Type>Sender</Type><Code>" +
                     std::string(code) + "</Code><Message>" + std::string(message) +
                     "</Message></Error><RequestId>4e1ae3b7-0000-0000-0000-000000000000</RequestId></ErrorResponse>";
  return {.Status = status, .Header = {{"Content-Type", "text/xml"}}, .Body = body};
}

FakeAnswer XMLAnswer(std::string body) {
  return {.Status = 200, .Header = {{"Content-Type", "text/xml"}}, .Body = "<?xml version=\"1.0\"?>\n" + body};
}

// The value of `key` in "k1=v1, k2=v2" after the scheme.
std::string AuthField(std::string_view auth, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  const auto at = auth.find(needle);
  if (at == std::string_view::npos) return "";
  const auto start = at + needle.size();
  const auto end = auth.find(',', start);
  return std::string(auth.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::unique_ptr<VendorFake> NewRoute53Fake(std::string access_key, std::string secret, std::string region) {
  auto serve = [access_key, secret, region](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // The signature: the credential scope, then the recomputed signature
    // over the signed headers as received.
    const std::string auth = r.Header("Authorization");
    if (!lib::StartsWith(auth, "AWS4-HMAC-SHA256 ")) return Route53Refusal(403, "MissingAuthenticationToken", "no signature");
    const std::vector<std::string> scope = lib::Split(AuthField(auth, "Credential"), "/");
    const std::string amz_date = r.Header("X-Amz-Date");
    if (scope.size() != 5 || scope[0] != access_key) return Route53Refusal(403, "InvalidClientTokenId", "unknown key");
    if (scope[2] != region || scope[3] != "route53" || scope[4] != "aws4_request" ||
        amz_date.substr(0, 8) != scope[1]) {
      return Route53Refusal(403, "SignatureDoesNotMatch", "credential scope not valid here");
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& name : lib::Split(AuthField(auth, "SignedHeaders"), ";")) {
      headers.emplace_back(name, r.Header(name));
    }
    const auto q = r.Raw->Target.find('?');
    const std::string raw_path = r.Raw->Target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.Raw->Target.substr(q + 1);
    SigV4Signer signer{.AccessKeyID = access_key, .SecretAccessKey = secret, .Region = region, .Service = "route53"};
    if (signer.Authorization(r.Method, raw_path, query, headers, r.Body, amz_date) != auth ||
        r.Header("Host").empty() || AuthField(auth, "SignedHeaders").find("host") == std::string::npos) {
      return Route53Refusal(403, "SignatureDoesNotMatch", "the request signature does not match");
    }

    std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 2 || seg[0] != "2013-04-01" || seg[1] != "hostedzone") return Route53Refusal(404, "NoSuchResource", "");
    if (seg.size() == 2 && r.Method == "GET") {
      std::string b = "<ListHostedZonesResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><HostedZones>";
      // One zone per page, so that the marker is followed.
      std::size_t from = 0;
      if (r.Query.count("marker") != 0) {
        for (std::size_t i = 0; i < s.Zones.size(); ++i) {
          if (s.Zones[i].ID == r.Query.at("marker")) from = i;
        }
      }
      if (from < s.Zones.size()) {
        const FakeZone& z = s.Zones[from];
        b += "<HostedZone><Id>/hostedzone/" + z.ID + "</Id><Name>" + z.Name +
             ".</Name><CallerReference>ref</CallerReference><Config><PrivateZone>false</PrivateZone></Config>"
             "<ResourceRecordSetCount>2</ResourceRecordSetCount></HostedZone>";
      }
      b += "</HostedZones>";
      if (from + 1 < s.Zones.size()) {
        b += "<IsTruncated>true</IsTruncated><NextMarker>" + s.Zones[from + 1].ID + "</NextMarker>";
      } else {
        b += "<IsTruncated>false</IsTruncated>";
      }
      b += "<MaxItems>1</MaxItems></ListHostedZonesResponse>";
      return XMLAnswer(b);
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 2 ? seg[2] : "");
    if (zone == nullptr) return Route53Refusal(404, "NoSuchHostedZone", "No hosted zone found");
    if (seg.size() != 4 || seg[3] != "rrset") return Route53Refusal(404, "NoSuchResource", "");
    if (r.Method == "GET") {
      const std::string name = Bare(r.Query.count("name") != 0 ? r.Query.at("name") : "");
      std::string b = "<ListResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                      "<ResourceRecordSets>";
      std::string values;
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID && rec.Name == name) {
          values += "<ResourceRecord><Value>&quot;" + rec.Value + "&quot;</Value></ResourceRecord>";
        }
      }
      if (!values.empty()) {
        b += "<ResourceRecordSet><Name>" + name + ".</Name><Type>TXT</Type><TTL>120</TTL><ResourceRecords>" + values +
             "</ResourceRecords></ResourceRecordSet>";
      }
      b += "</ResourceRecordSets><IsTruncated>false</IsTruncated><MaxItems>1</MaxItems>"
           "</ListResourceRecordSetsResponse>";
      return XMLAnswer(b);
    }
    if (r.Method == "POST") {
      pugi::xml_document doc;
      if (!doc.load_string(r.Body.c_str())) return Route53Refusal(400, "InvalidInput", "not XML");
      pugi::xml_node changes = doc.child("ChangeResourceRecordSetsRequest").child("ChangeBatch").child("Changes");
      for (pugi::xml_node c : changes.children("Change")) {
        const std::string action = c.child_value("Action");
        pugi::xml_node set = c.child("ResourceRecordSet");
        const std::string name = Bare(set.child_value("Name"));
        if (std::string_view(set.child_value("Type")) != "TXT" || !Inside(name, zone->Name)) {
          return Route53Refusal(400, "InvalidChangeBatch", "bad record set");
        }
        std::vector<std::string> values;
        for (pugi::xml_node rr : set.child("ResourceRecords").children("ResourceRecord")) {
          std::string v = rr.child_value("Value");
          if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
            return Route53Refusal(400, "InvalidChangeBatch", "TXT values must be quoted");
          }
          values.push_back(v.substr(1, v.size() - 2));
        }
        std::vector<std::string> current;
        for (const FakeRecord& rec : s.Records) {
          if (rec.ZoneID == zone->ID && rec.Name == name) current.push_back(rec.Value);
        }
        if (action == "DELETE") {
          std::sort(values.begin(), values.end());
          std::sort(current.begin(), current.end());
          if (values != current) {
            return Route53Refusal(400, "InvalidChangeBatch", "the record set to delete does not match");
          }
        } else if (action != "UPSERT" && action != "CREATE") {
          return Route53Refusal(400, "InvalidInput", "unknown action");
        }
        std::erase_if(s.Records, [&](const FakeRecord& rec) { return rec.ZoneID == zone->ID && rec.Name == name; });
        if (action != "DELETE") {
          for (const std::string& v : values) s.Add(zone->ID, name, v);
        }
      }
      return XMLAnswer("<ChangeResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                       "<ChangeInfo><Id>/change/C2682N5HXP0BZ4</Id><Status>PENDING</Status>"
                       "<SubmittedAt>2025-01-31T14:05:09.000Z</SubmittedAt></ChangeInfo>"
                       "</ChangeResourceRecordSetsResponse>");
    }
    return Route53Refusal(405, "MethodNotAllowed", "");
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"Z1D633PJN98FT9", "example.test"}, {"Z3M3LMPEXAMPLE", "sub.example.test"}}, serve,
      [](int status) { return Route53Refusal(status); });
}

}  // namespace kestova::server::acme::testing

// IONOS ----------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

FakeAnswer IonosRefusal(int status) {
  json::Value e = Obj();
  e.Set("code", status == 401 ? "UNAUTHORIZED" : status == 403 ? "FORBIDDEN" : status == 404 ? "NOT_FOUND"
                                                                                             : "INTERNAL_SERVER_ERROR");
  e.Set("message", status == 401 ? "The request requires authentication" : "The request was refused");
  json::Value body = Arr();
  body.as_array().push_back(std::move(e));
  return JSONAnswer(status, body);
}

json::Value IonosRecord(const FakeRecord& r) {
  json::Value v = Obj();
  v.Set("id", r.ID);
  v.Set("name", r.Name);
  v.Set("rootName", "");
  v.Set("type", "TXT");
  v.Set("content", "\"" + r.Value + "\"");
  v.Set("ttl", 120);
  v.Set("disabled", false);
  return v;
}

}  // namespace

std::unique_ptr<VendorFake> NewIonosFake(std::string key) {
  auto serve = [key](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("X-API-Key") != key) return IonosRefusal(401);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 3 || seg[0] != "dns" || seg[1] != "v1" || seg[2] != "zones") return {.Status = 404};
    if (seg.size() == 3 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("id", z.ID);
        v.Set("name", z.Name);
        v.Set("type", "NATIVE");
        list.as_array().push_back(std::move(v));
      }
      return JSONAnswer(200, list);
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 3 ? seg[3] : "");
    if (zone == nullptr) return IonosRefusal(404);
    if (seg.size() == 4 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        if (r.Query.count("recordName") != 0 && Bare(r.Query.at("recordName")) != rec.Name) continue;
        list.as_array().push_back(IonosRecord(rec));
      }
      json::Value body = Obj();
      body.Set("id", zone->ID);
      body.Set("name", zone->Name);
      body.Set("type", "NATIVE");
      body.Set("records", std::move(list));
      return JSONAnswer(200, body);
    }
    if (seg.size() == 5 && seg[4] == "records" && r.Method == "POST") {
      if (!r.JSON.is_array()) return IonosRefusal(400);
      json::Value out = Arr();
      for (const json::Value& rec : r.JSON.as_array()) {
        const std::string name = Bare(Text(rec, "name"));
        if (Text(rec, "type") != "TXT" || !Inside(name, zone->Name) || Text(rec, "content").empty()) {
          return IonosRefusal(400);
        }
      }
      for (const json::Value& rec : r.JSON.as_array()) {
        out.as_array().push_back(IonosRecord(s.Add(zone->ID, Text(rec, "name"), Text(rec, "content"))));
      }
      return JSONAnswer(201, out);
    }
    if (seg.size() == 6 && seg[4] == "records" && r.Method == "DELETE") {
      if (!s.Remove(seg[5])) return IonosRefusal(404);
      return {.Status = 200};
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"11af3414-ebba-11e9-8df5-66fbe8a334b4", "example.test"},
                            {"22bf3414-ebba-11e9-8df5-66fbe8a334b4", "sub.example.test"}},
      serve, IonosRefusal);
}

}  // namespace kestova::server::acme::testing

// netcup ---------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

json::Value NetcupStatus(std::string_view action, bool ok, int code, std::string_view shortmsg,
                         std::string_view longmsg) {
  json::Value body = Obj();
  body.Set("serverrequestid", "vO5XzGhOa4YXg9Ql");
  body.Set("clientrequestid", "");
  body.Set("action", action);
  body.Set("status", ok ? "success" : "error");
  body.Set("statuscode", code);
  body.Set("shortmessage", shortmsg);
  body.Set("longmessage", longmsg);
  return body;
}

FakeAnswer NetcupRefusal(int status) {
  return JSONAnswer(status, NetcupStatus("", false, 4013, "Validation Error.", "The request was refused."));
}

}  // namespace

std::unique_ptr<VendorFake> NewNetcupFake(std::string customer, std::string key, std::string password) {
  auto session = std::make_shared<std::string>();  // the one open session ("" none); under the fake's lock
  auto serve = [customer, key, password, session](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Path != "/run/webservice/servers/endpoint.php" || r.Method != "POST") return {.Status = 404};
    const std::string action = Text(r.JSON, "action");
    const json::Value* param = r.JSON.is_object() ? r.JSON.Find("param") : nullptr;
    if (param == nullptr || !param->is_object()) {
      return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "param missing"));
    }
    if (Text(*param, "customernumber") != customer || Text(*param, "apikey") != key) {
      return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "The API key is invalid."));
    }
    if (action == "login") {
      if (Text(*param, "apipassword") != password) {
        return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "The API password is invalid."));
      }
      *session = "nc-session-" + std::to_string(s.NextID++);
      json::Value out = NetcupStatus(action, true, 2000, "Login successful", "Session has been created successful.");
      json::Value data = Obj();
      data.Set("apisessionid", *session);
      out.Set("responsedata", std::move(data));
      return JSONAnswer(200, out);
    }
    if (session->empty() || Text(*param, "apisessionid") != *session) {
      return JSONAnswer(200, NetcupStatus(action, false, 4001, "Api session id in invalid format or malformed.",
                                          "The session id is not valid."));
    }
    if (action == "logout") {
      session->clear();
      return JSONAnswer(200, NetcupStatus(action, true, 2000, "Logout successful", "Session has been terminated."));
    }
    const FakeZone* zone = s.ZoneByName(Text(*param, "domainname"));
    if (zone == nullptr) {
      return JSONAnswer(200, NetcupStatus(action, false, 5029, "Can not get DNS records for zone.",
                                          "The domain is not held by this customer."));
    }
    if (action == "infoDnsZone") {
      json::Value out = NetcupStatus(action, true, 2000, "DNS zone found", "DNS zone was found.");
      json::Value data = Obj();
      data.Set("name", zone->Name);
      data.Set("ttl", "86400");
      out.Set("responsedata", std::move(data));
      return JSONAnswer(200, out);
    }
    auto listing = [&] {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        json::Value v = Obj();
        v.Set("id", rec.ID);
        v.Set("hostname", Relative(rec, *zone, "@"));
        v.Set("type", "TXT");
        v.Set("priority", "0");
        v.Set("destination", rec.Value);
        v.Set("deleterecord", false);
        v.Set("state", "yes");
        list.as_array().push_back(std::move(v));
      }
      json::Value data = Obj();
      data.Set("dnsrecords", std::move(list));
      return data;
    };
    if (action == "infoDnsRecords") {
      json::Value out = NetcupStatus(action, true, 2000, "DNS records found", "DNS Records for this zone were found.");
      out.Set("responsedata", listing());
      return JSONAnswer(200, out);
    }
    if (action == "updateDnsRecords") {
      const json::Value* set = param->Find("dnsrecordset");
      const json::Value* recs = set != nullptr && set->is_object() ? set->Find("dnsrecords") : nullptr;
      if (recs == nullptr || !recs->is_array()) {
        return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "dnsrecordset missing"));
      }
      for (const json::Value& rec : recs->as_array()) {
        const json::Value* del = rec.Find("deleterecord");
        if (del != nullptr && del->is_bool() && del->as_bool()) {
          if (!s.Remove(Text(rec, "id"))) {
            return JSONAnswer(200, NetcupStatus(action, false, 5028, "Record not found.", "No such record."));
          }
        } else if (!Text(rec, "id").empty()) {
          return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "records are not edited here"));
        } else {
          if (Text(rec, "type") != "TXT" || Text(rec, "destination").empty() || Text(rec, "hostname").empty()) {
            return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "incomplete record"));
          }
          s.Add(zone->ID, Full(Text(rec, "hostname"), zone->Name), Text(rec, "destination"));
        }
      }
      json::Value out = NetcupStatus(action, true, 2000, "DNS records successful updated", "The given DNS records were updated.");
      out.Set("responsedata", listing());
      return JSONAnswer(200, out);
    }
    return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "unknown action"));
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      NetcupRefusal);
}

}  // namespace kestova::server::acme::testing

// cPanel ---------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

json::Value CPanelResult(json::Value data, std::string_view func, std::string_view error = "") {
  json::Value r = Obj();
  r.Set("apiversion", 2);
  r.Set("module", "ZoneEdit");
  r.Set("func", func);
  json::Value event = Obj();
  event.Set("result", error.empty() ? 1 : 0);
  r.Set("event", std::move(event));
  if (!error.empty()) r.Set("error", error);
  r.Set("data", std::move(data));
  json::Value body = Obj();
  body.Set("cpanelresult", std::move(r));
  return body;
}

FakeAnswer CPanelRefusal(int status) {
  json::Value data = Obj();
  data.Set("reason", "Access denied");
  data.Set("result", "0");
  return JSONAnswer(status, CPanelResult(std::move(data), "", "Access denied"));
}

}  // namespace

std::unique_ptr<VendorFake> NewCPanelFake(std::string user, std::string token) {
  // The zone files' TXT lines: records keep their order of creation, and a
  // record's line is its place after the zone's 20 lines of other records.
  auto serve = [user, token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Authorization") != "cpanel " + user + ":" + token) return CPanelRefusal(401);
    if (r.Path != "/json-api/cpanel") return {.Status = 404};
    auto q = [&](const char* k) { return r.Query.count(k) != 0 ? r.Query.at(k) : std::string(); };
    if (q("cpanel_jsonapi_module") != "ZoneEdit" || q("cpanel_jsonapi_apiversion") != "2") {
      return JSONAnswer(200, CPanelResult(Arr(), "", "unknown module"));
    }
    const std::string func = q("cpanel_jsonapi_func");
    const FakeZone* zone = s.ZoneByName(q("domain"));
    if (zone == nullptr) return JSONAnswer(200, CPanelResult(Arr(), func, "You do not have access to that domain"));
    auto line_of = [&](const FakeRecord& rec) {
      int line = 20;
      for (const FakeRecord& x : s.Records) {
        if (x.ZoneID != zone->ID) continue;
        ++line;
        if (&x == &rec) return line;
      }
      return 0;
    };
    if (func == "fetchzone_records") {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID || (!q("name").empty() && Bare(q("name")) != rec.Name)) continue;
        json::Value v = Obj();
        v.Set("line", line_of(rec));
        v.Set("name", rec.Name + ".");
        v.Set("type", "TXT");
        v.Set("txtdata", rec.Value);
        v.Set("ttl", 120);
        v.Set("class", "IN");
        list.as_array().push_back(std::move(v));
      }
      return JSONAnswer(200, CPanelResult(std::move(list), func));
    }
    auto status = [&](int ok, std::string_view msg) {
      json::Value res = Obj();
      res.Set("status", ok);
      res.Set("statusmsg", msg);
      json::Value item = Obj();
      item.Set("result", std::move(res));
      json::Value list = Arr();
      list.as_array().push_back(std::move(item));
      return JSONAnswer(200, CPanelResult(std::move(list), func));
    };
    if (func == "add_zone_record") {
      const std::string name = Bare(q("name"));
      if (q("type") != "TXT" || q("txtdata").empty() || !Inside(name, zone->Name) || q("name").back() != '.') {
        return status(0, "Invalid record");
      }
      s.Add(zone->ID, name, q("txtdata"));
      return status(1, "Added record");
    }
    if (func == "remove_zone_record") {
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID && std::to_string(line_of(rec)) == q("line")) {
          s.Remove(std::string(rec.ID));
          return status(1, "Removed record");
        }
      }
      return status(0, "No such line");
    }
    return JSONAnswer(200, CPanelResult(Arr(), func, "unknown function"));
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      CPanelRefusal);
}

}  // namespace kestova::server::acme::testing
