/*
 * Answers over HTTP in the manner of several DNS providers, so that code which creates and removes
 * TXT records can be tested against an in-memory store. VendorFake owns the store, the listener
 * and a lock: Handle splits a raw request into path, query and JSON, then, under the lock, stalls,
 * refuses or passes it to the vendor's serve function. The New...Fake functions build that
 * function around the expected credentials and pair it with a refusal shape and two zones, one
 * nested in the other. A serve function routes on path segments and method and reads or changes
 * the store. Tests steer the fake with Refuse and Stall and look at the outcome through Values and
 * RecordCount.
 */
#include "server/certificates/dns01/testing/vendorfakes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "lib/text.h"
#include "lib/time.h"

namespace kestova::server::acme::testing {

namespace {

using testutil::FakeAnswer;

// Brings a name to the form the store compares by: lower case without trailing dots, so
// "Example.TEST." becomes "example.test". The root name "." becomes the empty string.
std::string Bare(std::string_view name) {
  std::string out = lib::AsciiLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Undoes URL encoding in paths, query parts and form fields: "%41+b" becomes "A b". An incomplete
// or non-hex escape such as "%4" or "%zz" is copied through unchanged.
std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits are checked before std::stoi sees them, as it throws on text that is not a
    // number. The cast to unsigned char is needed because std::isxdigit is undefined for negative
    // char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits just consumed; the loop's own increment then steps past the percent
      // sign.
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits an already decoded path and drops empty parts, so "/v2//domains/" gives {"v2",
// "domains"}. The serve functions index the result by position, which is why they test its size
// before they read a segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& s : lib::Split(path, "/")) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// The full name of a record name relative to `zone` ("@" or "" the apex).
std::string Full(std::string_view rel, std::string_view zone) {
  // Both spellings of the apex are accepted, since the vendors differ: some write "@" and others
  // an empty name.
  if (rel.empty() || rel == "@") return std::string(zone);
  // A name that already ends in the zone is kept. With zone "example.test", "a.example.test."
  // stays "a.example.test", while "a" becomes "a.example.test" on the next line.
  if (lib::EndsWith(Bare(rel), "." + std::string(zone))) return Bare(rel);
  return Bare(rel) + "." + std::string(zone);
}

// The reverse of Full for an answer; `apex` is how the vendor writes the zone's own name. The
// record must lie inside the zone, or the length below would underflow.
std::string Relative(const FakeRecord& r, const FakeZone& z, std::string_view apex) {
  if (r.Name == z.Name) return std::string(apex);
  // The extra 1 removes the dot before the zone: "a.example.test" has 14 characters and
  // "example.test" 12, so 14 - 12 - 1 = 1 is kept, which is "a".
  return r.Name.substr(0, r.Name.size() - z.Name.size() - 1);
}

// The dot in front of the zone keeps "badexample.test" out of "example.test". Both arguments must
// already be in the form Bare gives, because the comparison is exact.
bool Inside(std::string_view name, std::string_view zone) {
  return name == zone || lib::EndsWith(name, "." + std::string(zone));
}

// Reads a string member without failing: a value that is not an object, a missing key and a member
// of another type all give "". Callers can therefore refuse absent and empty fields with one test.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// An empty object or array has to be asked for by type, because a default-made json::Value is
// null.
json::Value Obj() { return json::Value{json::Value::Object{}}; }
json::Value Arr() { return json::Value{json::Value::Array{}}; }
// Turns a stored ID into a JSON number for the vendors that answer numeric IDs. std::stoll throws
// on other text, so fakes that pass zone IDs here need zones with IDs made of digits.
json::Value Num(const std::string& id) { return json::Value(static_cast<std::int64_t>(std::stoll(id))); }

}  // namespace

// Looks a zone up by its exact ID. Serve functions pass "" when the path has no such segment; none
// of the fakes has a zone with an empty ID, so that ends as null too.
const FakeZone* FakeStore::ZoneByID(std::string_view id) const {
  for (const FakeZone& z : Zones) {
    if (z.ID == id) return &z;
  }
  return nullptr;
}

// Only the argument is normalised, so zone names have to be stored in lower case and without a
// trailing dot to be found.
const FakeZone* FakeStore::ZoneByName(std::string_view name) const {
  for (const FakeZone& z : Zones) {
    if (z.Name == Bare(name)) return &z;
  }
  return nullptr;
}

// Stores the name in the form of Bare and draws the ID from the counter that sessions, tokens and
// changes in some fakes also use. The returned reference points into Records, so it must be used
// before the next change to the list.
FakeRecord& FakeStore::Add(std::string zone_id, std::string name, std::string value) {
  Records.push_back({std::to_string(NextID++), std::move(zone_id), Bare(name), std::move(value)});
  return Records.back();
}

// Finds the record by ID alone, without regard to its zone; IDs from the shared counter do not
// repeat within a store. Returns false when there is no such record, which callers turn into their
// vendor's "not found" answer.
bool FakeStore::Remove(std::string_view id) {
  auto it = std::find_if(Records.begin(), Records.end(), [&](const FakeRecord& r) { return r.ID == id; });
  if (it == Records.end()) return false;
  Records.erase(it);
  return true;
}

// Compares header names without regard to case, as HTTP requires, and returns the first match. An
// absent header and an empty one both read as "".
std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Raw->Header) {
    if (lib::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

// Wraps a JSON body with its content type. If the value cannot be serialised the body falls back
// to "{}", so the client still receives valid JSON with the chosen status.
FakeAnswer JSONAnswer(int status, const json::Value& body) {
  auto text = json::Serialize(body);
  return {.Status = status, .Header = {{"Content-Type", "application/json"}}, .Body = text.ok() ? *text : "{}"};
}

// The zones are filled in before the handler is registered, so no request meets a store without
// them. The handler captures `this`, so the object must stay at its address; the factories hand it
// out through a unique_ptr.
VendorFake::VendorFake(std::vector<FakeZone> zones, FakeService serve, FakeRefusal refusal)
    : serve_(std::move(serve)), refusal_(std::move(refusal)), http_(std::make_unique<testutil::HTTPFake>()) {
  store_.Zones = std::move(zones);
  http_->Handle([this](const testutil::RecordedRequest& r) { return Handle(r); });
}

// The same set-up on a listener that speaks TLS with the given certificate and key.
VendorFake::VendorFake(std::vector<FakeZone> zones, FakeService serve, FakeRefusal refusal, testutil::HTTPFakeTLS tls)
    : serve_(std::move(serve)),
      refusal_(std::move(refusal)),
      http_(std::make_unique<testutil::HTTPFake>(std::move(tls))) {
  store_.Zones = std::move(zones);
  http_->Handle([this](const testutil::RecordedRequest& r) { return Handle(r); });
}

VendorFake::~VendorFake() = default;

// Path and query are cut apart before decoding, so an encoded "?" inside the path is not taken for
// the start of the query. Vendors whose signatures cover the request as sent can still read the
// undecoded target through Raw.
FakeAnswer VendorFake::Handle(const testutil::RecordedRequest& raw) {
  FakeRequest req;
  req.Raw = &raw;
  req.Method = raw.Method;
  const auto q = raw.Target.find('?');
  // Without a "?" the position is npos and the whole target is the path.
  req.Path = Decode(raw.Target.substr(0, q));
  if (q != std::string::npos) {
    // Splitting on "&" and "=" also comes before decoding, so "name=a%26b" yields the single value
    // "a&b". When a key occurs twice, the last value stays.
    for (const std::string& kv : lib::Split(std::string_view(raw.Target).substr(q + 1), "&")) {
      // The first "=" ends the key, so "k=a=b" maps "k" to "a=b".
      const auto eq = kv.find('=');
      if (eq == std::string::npos) {
        req.Query[Decode(kv)] = "";
      } else {
        req.Query[Decode(kv.substr(0, eq))] = Decode(kv.substr(eq + 1));
      }
    }
  }
  req.Body = raw.Body;
  // A body that is empty or not JSON leaves req.JSON at its default, and Text then reads its
  // fields as "". Vendors with form or XML bodies work from req.Body instead.
  if (auto v = json::Parse(raw.Body); !raw.Body.empty() && v.ok()) req.JSON = std::move(*v);
  // Held while the serve function runs, so requests are answered one at a time. The session, token
  // and version state that some serve functions keep relies on this lock as well as the store
  // does.
  std::lock_guard lock(mu_);
  // Stalling wins over a refusal when both are set, and both come before the serve function, so
  // neither changes the store.
  if (stall_) return {.Stall = true};
  if (refuse_ != 0) return refusal_(refuse_);
  return serve_(store_, req);
}

// Collects the values at a name over all zones and sorts them, so tests can compare without
// depending on the order of creation. Values come back as stored; some fakes strip surrounding
// quotes on input and others keep what was sent.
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

// Makes following requests fail with this HTTP status in the vendor's own error shape, until a
// call with 0 turns it off again.
void VendorFake::Refuse(int status) {
  std::lock_guard lock(mu_);
  refuse_ = status;
}

// While on, Handle returns an answer marked Stall in place of a vendor's answer; switching it off
// restores normal service for later requests.
void VendorFake::Stall(bool on) {
  std::lock_guard lock(mu_);
  stall_ = on;
}

// Cloudflare ------------------------------------------------------------

namespace {

// The error form of the envelope, with success false and a null result. Only 500 has its own code
// and message; other statuses, 404 included, carry the authentication error, so clients should go
// by the HTTP status.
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

// The success envelope around a result; its fields mirror those of the refusal, so a client can
// read `success` first in either case.
FakeAnswer CloudflareResult(json::Value result) {
  json::Value body = Obj();
  body.Set("success", true);
  body.Set("errors", Arr());
  body.Set("messages", Arr());
  body.Set("result", std::move(result));
  return JSONAnswer(200, body);
}

// Quotes are added only on the way out. The store keeps the value as it was posted, so a test sees
// the bare value when the client sent it bare.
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

// Serves /client/v4/zones, its dns_records and a single record below that. Create takes full
// names, and list can be narrowed by name.
std::unique_ptr<VendorFake> NewCloudflareFake(std::string token, std::string email, std::string key) {
  auto serve = [token, email, key](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // Either form of credentials is enough: a bearer token, or the e-mail and key headers, which
    // must then both match.
    const bool authed = r.Header("Authorization") == "Bearer " + token ||
                        (r.Header("X-Auth-Email") == email && r.Header("X-Auth-Key") == key);
    if (!authed) return CloudflareRefusal(403);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 3 || seg[0] != "client" || seg[1] != "v4" || seg[2] != "zones") return {.Status = 404};
    if (seg.size() == 3 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        // Without a `name` parameter the whole list is returned. With one, the comparison is
        // exact, so the client has to send the name in lower case and without a trailing dot.
        if (r.Query.count("name") != 0 && r.Query.at("name") != z.Name) continue;
        json::Value v = Obj();
        v.Set("id", z.ID);
        v.Set("name", z.Name);
        list.as_array().push_back(std::move(v));
      }
      return CloudflareResult(std::move(list));
    }
    // A path that stops at "zones" with a method other than GET arrives here with an empty ID,
    // finds no zone and is refused with 404.
    const FakeZone* zone = s.ZoneByID(seg.size() > 3 ? seg[3] : "");
    if (zone == nullptr || seg.size() < 5 || seg[4] != "dns_records") return CloudflareRefusal(404);
    if (seg.size() == 5 && r.Method == "GET") {
      json::Value list = Arr();
      // Everything fits on page 1, so any other page is answered with an empty list, which lets a
      // client that pages until nothing comes back stop.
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
      // The name must be full and inside the zone. A relative "_acme-challenge" is refused with
      // 400 here, unlike in the fakes that complete names through Full.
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
  // The second zone lies inside the first, and a name such as "a.sub.example.test" passes the
  // Inside check of both. ZoneID of the stored record shows which one the client chose.
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"023e105f4ecef8ad9ca31a8372d0c353", "example.test"},
                            {"9a7806061c88ada191ed06f989cc3dac", "sub.example.test"}},
      serve, CloudflareRefusal);
}

// DigitalOcean ---------------------------------------------------------

namespace {

// Builds the flat error object with an `id` word and a message. Statuses without a word of their
// own, such as 422, are reported as "server_error".
FakeAnswer DigitalOceanRefusal(int status) {
  json::Value body = Obj();
  body.Set("id", status == 401 ? "unauthorized" : status == 403 ? "forbidden" : status == 404 ? "not_found" : "server_error");
  body.Set("message", status == 401 ? "Unable to authenticate you" : "The request was refused");
  return JSONAnswer(status, body);
}

// IDs are JSON numbers and names are relative here, with "@" for the apex, so this needs the
// record's zone as well as the record.
json::Value DigitalOceanRecord(const FakeRecord& r, const FakeZone& z) {
  json::Value v = Obj();
  v.Set("id", Num(r.ID));
  v.Set("type", "TXT");
  v.Set("name", Relative(r, z, "@"));
  v.Set("data", r.Value);
  v.Set("ttl", 120);
  return v;
}

// An empty `links` object holds no next page, so a client that follows links stops after this
// answer.
json::Value Paged(json::Value body) {
  body.Set("links", Obj());
  return body;
}

}  // namespace

// Serves /v2/domains, the records of a domain and a single record. Domains are addressed by name,
// which is also their ID in the store.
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
        // The filter takes the full name although answers show relative ones:
        // "?name=a.example.test" finds the record that is listed as "a".
        if (r.Query.count("name") != 0 && Bare(r.Query.at("name")) != rec.Name) continue;
        list.as_array().push_back(DigitalOceanRecord(rec, *zone));
      }
      json::Value body = Obj();
      body.Set("domain_records", std::move(list));
      return JSONAnswer(200, Paged(std::move(body)));
    }
    if (seg.size() == 4 && r.Method == "POST") {
      // A request that can be read but is not a usable TXT record gets 422, and nothing is stored.
      if (Text(r.JSON, "type") != "TXT" || Text(r.JSON, "data").empty()) return DigitalOceanRefusal(422);
      // The posted name may be relative, "@" or empty; Full makes it absolute before it is stored,
      // and DigitalOceanRecord shortens it again for the answer.
      FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "data"));
      json::Value body = Obj();
      body.Set("domain_record", DigitalOceanRecord(rec, *zone));
      return JSONAnswer(201, body);
    }
    if (seg.size() == 5 && r.Method == "DELETE") {
      if (!s.Remove(seg[4])) return DigitalOceanRefusal(404);
      // A successful delete has no body, so a client must not try to parse one.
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

// Nests message and code under `error`, the code being the HTTP status itself.
FakeAnswer HetznerRefusal(int status) {
  json::Value e = Obj();
  e.Set("message", status == 401 ? "invalid credentials" : status == 404 ? "not found" : "refused");
  e.Set("code", status);
  json::Value body = Obj();
  body.Set("error", std::move(e));
  return JSONAnswer(status, body);
}

// Adds the paging block for a single page. The count is passed in because callers have already
// moved their list into `body` under differing keys.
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

// IDs stay strings here, and the name is relative with "@" for the apex.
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

// Serves /api/v1/zones and /api/v1/records. Records hang off a flat path, so the zone is named by
// a `zone_id` in the query or the body rather than by a path segment.
std::unique_ptr<VendorFake> NewHetznerFake(std::string token) {
  auto serve = [token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // A wrong token gets a body with `message` at the top level, whereas HetznerRefusal, used for
    // Refuse(401), nests it under `error`. A client has to cope with both shapes.
    if (r.Header("Auth-API-Token") != token) {
      json::Value body = Obj();
      body.Set("message", "Invalid authentication credentials");
      return JSONAnswer(401, body);
    }
    const std::vector<std::string> seg = Segments(r.Path);
    // The size test also makes the later reads of seg[2] valid.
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
      // Listing needs the zone; without a `zone_id` the lookup runs on "" and ends in 404.
      const FakeZone* zone = s.ZoneByID(r.Query.count("zone_id") != 0 ? r.Query.at("zone_id") : "");
      if (zone == nullptr) return HetznerRefusal(404);
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID) list.as_array().push_back(HetznerRecord(rec, *zone));
      }
      json::Value body = Obj();
      // Counted before the list is moved into the body, since the moved-from value no longer holds
      // the records.
      const std::size_t n = list.as_array().size();
      body.Set("records", std::move(list));
      return JSONAnswer(200, HetznerPage(std::move(body), n));
    }
    if (seg.size() == 3 && r.Method == "POST") {
      const FakeZone* zone = s.ZoneByID(Text(r.JSON, "zone_id"));
      // An empty name is refused, so a record at the apex has to be posted as "@", although Full
      // would accept both.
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

// Lists one reason under `errors`. Statuses without a text of their own, 500 among them, ask the
// client to try again.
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

// Wraps a list as the only page. The count is taken first because `data` is moved into the body on
// the line after.
json::Value LinodePage(json::Value data) {
  json::Value body = Obj();
  const auto n = static_cast<std::int64_t>(data.as_array().size());
  body.Set("data", std::move(data));
  body.Set("page", 1);
  body.Set("pages", 1);
  body.Set("results", n);
  return body;
}

// The apex is the empty string in this API, not "@", and the value is called `target`.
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

// Serves /v4/domains, the records of a domain and a single record. Domains are addressed by
// numeric ID, so a client must list them first to learn the ID of a name.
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
      // An empty name is allowed, since it means the apex; only the type and the value are
      // required.
      if (Text(r.JSON, "type") != "TXT" || Text(r.JSON, "target").empty()) return LinodeRefusal(400);
      FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "target"));
      return JSONAnswer(200, LinodeRecord(rec, *zone));
    }
    if (seg.size() == 5 && r.Method == "DELETE") {
      if (!s.Remove(seg[4])) return LinodeRefusal(404);
      // Delete answers with an empty JSON object rather than an empty body.
      return JSONAnswer(200, Obj());
    }
    return {.Status = 405};
  };
  // These IDs must consist of digits, as the domain list passes them through Num.
  return std::make_unique<VendorFake>(std::vector<FakeZone>{{"1234", "example.test"}, {"5678", "sub.example.test"}},
                                      serve, LinodeRefusal);
}

}  // namespace kestova::server::acme::testing

// Route 53 --------------------------------------------------------------

#include <pugixml.hpp>

#include "server/certificates/dns01/sigv4.h"

namespace kestova::server::acme::testing {

namespace {

// With an empty `code`, code and message are derived from the status; that is the form used for
// Refuse. Callers with a specific error pass their own texts, and the status then sets only the
// HTTP line.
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

// Puts the XML declaration in front of a body and sends it with status 200.
FakeAnswer XMLAnswer(std::string body) {
  return {.Status = 200, .Header = {{"Content-Type", "text/xml"}}, .Body = "<?xml version=\"1.0\"?>\n" + body};
}

// The value of `key` in "k1=v1, k2=v2" after the scheme.
std::string AuthField(std::string_view auth, std::string_view key) {
  // For "AWS4-HMAC-SHA256 Credential=K/D, SignedHeaders=host, Signature=f" and the key
  // "Credential" this finds "Credential=" and returns "K/D". The value runs to the next comma, or
  // to the end of the text for the last field.
  const std::string needle = std::string(key) + "=";
  const auto at = auth.find(needle);
  if (at == std::string_view::npos) return "";
  const auto start = at + needle.size();
  const auto end = auth.find(',', start);
  return std::string(auth.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

// Checks the request signature first, then serves the zone list and the record sets of a zone in
// XML. A record set is the group of store records with one name and zone, and changes replace or
// remove such a group as a whole.
std::unique_ptr<VendorFake> NewRoute53Fake(std::string access_key, std::string secret, std::string region) {
  auto serve = [access_key, secret, region](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // The signature: the credential scope, then the recomputed signature
    // over the signed headers as received.
    const std::string auth = r.Header("Authorization");
    if (!lib::StartsWith(auth, "AWS4-HMAC-SHA256 ")) return Route53Refusal(403, "MissingAuthenticationToken", "no signature");
    // The credential has five parts: access key, day, region, service and the fixed ending
    // "aws4_request".
    const std::vector<std::string> scope = lib::Split(AuthField(auth, "Credential"), "/");
    const std::string amz_date = r.Header("X-Amz-Date");
    if (scope.size() != 5 || scope[0] != access_key) return Route53Refusal(403, "InvalidClientTokenId", "unknown key");
    // The day in the scope must be the first eight characters of X-Amz-Date, so a signature made
    // for one day fails with a timestamp of another. The timestamp is not compared with the clock.
    if (scope[2] != region || scope[3] != "route53" || scope[4] != "aws4_request" ||
        amz_date.substr(0, 8) != scope[1]) {
      return Route53Refusal(403, "SignatureDoesNotMatch", "credential scope not valid here");
    }
    // Headers are gathered in the order SignedHeaders lists them, with the values received. One
    // that is listed but was not sent enters as "", so the recomputed signature differs if the
    // client signed another value.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& name : lib::Split(AuthField(auth, "SignedHeaders"), ";")) {
      headers.emplace_back(name, r.Header(name));
    }
    // The signature covers the path and query as sent, so they are cut from the raw target; the
    // decoded r.Path would give another result for escaped characters.
    const auto q = r.Raw->Target.find('?');
    const std::string raw_path = r.Raw->Target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.Raw->Target.substr(q + 1);
    SigV4Signer signer{.AccessKeyID = access_key, .SecretAccessKey = secret, .Region = region, .Service = "route53"};
    // The whole Authorization value is compared, not only the signature, so its layout must match
    // what SigV4Signer writes. Host must be present and signed as well.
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
      // The marker is the ID of the first zone to return. An unknown marker leaves `from` at 0, so
      // the listing starts again from the first zone.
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
      // With two zones, the first request returns zone 0 with IsTruncated true and the ID of zone
      // 1 as marker. The second request starts at 1, and as 1 + 1 < 2 fails it ends the listing.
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
      // Without a `name` the lookup uses "", which matches no record inside a zone, so the answer
      // is an empty list rather than the full zone.
      const std::string name = Bare(r.Query.count("name") != 0 ? r.Query.at("name") : "");
      std::string b = "<ListResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
                      "<ResourceRecordSets>";
      std::string values;
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID && rec.Name == name) {
          values += "<ResourceRecord><Value>&quot;" + rec.Value + "&quot;</Value></ResourceRecord>";
        }
      }
      // The set is written only when it has values; a name without records gives an empty
      // ResourceRecordSets element.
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
      // Changes are applied in document order, so a later one sees the outcome of those before it.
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
          // The length test comes first because a lone quote is both the first and the last
          // character; without it the substr below would be given a length that wraps around.
          if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
            return Route53Refusal(400, "InvalidChangeBatch", "TXT values must be quoted");
          }
          // Stored without the quotes, so Values returns the plain text; the listing adds them
          // again.
          values.push_back(v.substr(1, v.size() - 2));
        }
        std::vector<std::string> current;
        for (const FakeRecord& rec : s.Records) {
          if (rec.ZoneID == zone->ID && rec.Name == name) current.push_back(rec.Value);
        }
        // A delete must name the complete set. If the store holds "a" and "b", deleting just "a"
        // is refused, and the client has to send an UPSERT with "b" instead. Sorting both sides
        // makes the order irrelevant.
        if (action == "DELETE") {
          std::sort(values.begin(), values.end());
          std::sort(current.begin(), current.end());
          if (values != current) {
            return Route53Refusal(400, "InvalidChangeBatch", "the record set to delete does not match");
          }
        } else if (action != "UPSERT" && action != "CREATE") {
          return Route53Refusal(400, "InvalidInput", "unknown action");
        }
        // The old set goes whatever the action. UPSERT and CREATE then add the new values, so an
        // UPSERT that should keep an existing value must include it.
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
  // The refusal goes through a lambda because Route53Refusal has default arguments, which are lost
  // when a function is called through a pointer or wrapper.
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"Z1D633PJN98FT9", "example.test"}, {"Z3M3LMPEXAMPLE", "sub.example.test"}}, serve,
      [](int status) { return Route53Refusal(status); });
}

}  // namespace kestova::server::acme::testing

// IONOS ----------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

// The error body is an array with one object, not an object, so a client must look at the JSON
// type before reading fields.
FakeAnswer IonosRefusal(int status) {
  json::Value e = Obj();
  e.Set("code", status == 401 ? "UNAUTHORIZED" : status == 403 ? "FORBIDDEN" : status == 404 ? "NOT_FOUND"
                                                                                             : "INTERNAL_SERVER_ERROR");
  e.Set("message", status == 401 ? "The request requires authentication" : "The request was refused");
  json::Value body = Arr();
  body.as_array().push_back(std::move(e));
  return JSONAnswer(status, body);
}

// Names are given in full and the content is quoted, while the store holds it as posted.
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

// Serves /dns/v1/zones, a zone together with its records, and the records below it. There is no
// separate record listing: reading the zone is how a client learns record IDs.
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
        // Compares full names after Bare, so case and a trailing dot in `recordName` do not
        // matter; without the parameter all records of the zone are listed.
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
      // Records are created in batches, so the body must be an array even for one record.
      if (!r.JSON.is_array()) return IonosRefusal(400);
      json::Value out = Arr();
      // The whole batch is checked before the next loop stores anything, so one bad entry leaves
      // the store as it was.
      for (const json::Value& rec : r.JSON.as_array()) {
        const std::string name = Bare(Text(rec, "name"));
        if (Text(rec, "type") != "TXT" || !Inside(name, zone->Name) || Text(rec, "content").empty()) {
          return IonosRefusal(400);
        }
      }
      for (const json::Value& rec : r.JSON.as_array()) {
        // The name can be passed unnormalised because Add applies Bare itself.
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

// Builds the status part common to the answers. Errors found by the API travel with HTTP 200 and
// are told apart by `status` and `statuscode`, so a client that looks only at the HTTP status
// misses them.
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

// Used for Refuse, where the HTTP status itself is the failure; the body keeps the usual error
// layout.
FakeAnswer NetcupRefusal(int status) {
  return JSONAnswer(status, NetcupStatus("", false, 4013, "Validation Error.", "The request was refused."));
}

}  // namespace

// A single POST endpoint where the JSON field `action` selects the operation. A client logs in,
// passes the session ID it received with the following calls, and logs out. Customer number and
// API key are checked on each of these calls, the password at login only.
std::unique_ptr<VendorFake> NewNetcupFake(std::string customer, std::string key, std::string password) {
  // Held through a shared_ptr because the lambda's own copies of its captures are const, and
  // because copies of the serve function must see the same session.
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
      // The login has just overwritten the stored session, so an ID from an earlier login stops
      // working from here on.
      json::Value out = NetcupStatus(action, true, 2000, "Login successful", "Session has been created successful.");
      json::Value data = Obj();
      data.Set("apisessionid", *session);
      out.Set("responsedata", std::move(data));
      return JSONAnswer(200, out);
    }
    // The test for an empty session is needed: after a logout, a request without a session ID
    // would otherwise compare "" with "" and pass.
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
    // Builds the record list at the moment it is called, so the update action can return the zone
    // as it stands after its changes.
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
      // The records sit two levels down, in param.dnsrecordset.dnsrecords. Each level is checked,
      // since a missing one would otherwise be dereferenced as null.
      const json::Value* set = param->Find("dnsrecordset");
      const json::Value* recs = set != nullptr && set->is_object() ? set->Find("dnsrecords") : nullptr;
      if (recs == nullptr || !recs->is_array()) {
        return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "dnsrecordset missing"));
      }
      // The list holds changes, not the full zone: records that are not mentioned stay. Entries
      // take effect one after another, so those ahead of a refused entry remain applied.
      for (const json::Value& rec : recs->as_array()) {
        const json::Value* del = rec.Find("deleterecord");
        // Only a JSON true marks a deletion. A string "true" does not count, and such an entry is
        // treated as an edit or an addition.
        if (del != nullptr && del->is_bool() && del->as_bool()) {
          if (!s.Remove(Text(rec, "id"))) {
            return JSONAnswer(200, NetcupStatus(action, false, 5028, "Record not found.", "No such record."));
          }
        } else if (!Text(rec, "id").empty()) {
          // An ID without the delete mark would mean changing an existing record, which this fake
          // turns down; a client has to delete and add instead.
          return JSONAnswer(200, NetcupStatus(action, false, 4013, "Validation Error.", "records are not edited here"));
        } else {
          // The host name is required, so the apex has to be sent as "@"; Full then turns it into
          // the zone name.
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

// Wraps data in the `cpanelresult` envelope. An empty `error` gives event.result 1; otherwise the
// result is 0 and the text is added as `error`, with the HTTP status left to the caller.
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

// Keeps the envelope but puts the reason and a string result "0" into `data`, for failures that
// also show in the HTTP status.
FakeAnswer CPanelRefusal(int status) {
  json::Value data = Obj();
  data.Set("reason", "Access denied");
  data.Set("result", "0");
  return JSONAnswer(status, CPanelResult(std::move(data), "", "Access denied"));
}

}  // namespace

// One path takes all calls, and module, function and arguments come from the query string. A
// client fetches the records to learn their line numbers, then adds a record or removes one by
// line.
std::unique_ptr<VendorFake> NewCPanelFake(std::string user, std::string token) {
  // The zone files' TXT lines: records keep their order of creation, and a
  // record's line is its place after the zone's 20 lines of other records.
  auto serve = [user, token](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Authorization") != "cpanel " + user + ":" + token) return CPanelRefusal(401);
    if (r.Path != "/json-api/cpanel") return {.Status = 404};
    // Returns a copy of the parameter, or "" when it is absent, because Query.at would throw.
    auto q = [&](const char* k) { return r.Query.count(k) != 0 ? r.Query.at(k) : std::string(); };
    if (q("cpanel_jsonapi_module") != "ZoneEdit" || q("cpanel_jsonapi_apiversion") != "2") {
      return JSONAnswer(200, CPanelResult(Arr(), "", "unknown module"));
    }
    const std::string func = q("cpanel_jsonapi_func");
    const FakeZone* zone = s.ZoneByName(q("domain"));
    if (zone == nullptr) return JSONAnswer(200, CPanelResult(Arr(), func, "You do not have access to that domain"));
    // Finds the record by address, so `rec` must be an element of s.Records and not a copy, for
    // which the result would be 0. Lines are not stable: of three records at 21, 22 and 23,
    // removing the first moves the others to 21 and 22.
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
        // The name filter is optional and takes a full name, with or without its final dot.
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
    // Reports the outcome of a change. A refusal still has HTTP 200 and event.result 1; the
    // `status` inside the data is what tells 0 from 1.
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
      // The name must be absolute and end in a dot. The order of the tests matters: an empty name
      // already fails Inside, so back() is not reached on an empty string.
      if (q("type") != "TXT" || q("txtdata").empty() || !Inside(name, zone->Name) || q("name").back() != '.') {
        return status(0, "Invalid record");
      }
      s.Add(zone->ID, name, q("txtdata"));
      return status(1, "Added record");
    }
    if (func == "remove_zone_record") {
      for (const FakeRecord& rec : s.Records) {
        // Compared as text, so a missing or non-numeric `line` matches nothing instead of failing
        // in a conversion.
        if (rec.ZoneID == zone->ID && std::to_string(line_of(rec)) == q("line")) {
          // Removing changes the list being walked, so the loop is left at once by the return. The
          // ID is copied first because `rec` itself is what gets erased.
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

// Azure ----------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

// Nests a code and message under `error`. Statuses other than 401 and 403, such as 400 or 404,
// carry the code "InternalServerError", so only the HTTP status tells them apart.
FakeAnswer AzureRefusal(int status) {
  json::Value e = Obj();
  e.Set("code", status == 401 ? "AuthenticationFailed" : status == 403 ? "AuthorizationFailed" : "InternalServerError");
  e.Set("message", status >= 500 ? "The server encountered an internal error." : "The client is not authorized.");
  json::Value body = Obj();
  body.Set("error", std::move(e));
  return JSONAnswer(status, body);
}

// The form fields of an "application/x-www-form-urlencoded" body.
std::map<std::string, std::string> FormFields(std::string_view body) {
  std::map<std::string, std::string> out;
  for (const std::string& kv : lib::Split(body, "&")) {
    const auto eq = kv.find('=');
    // Pairs without "=" are dropped, and a repeated field keeps its last value. Decoding comes
    // after the split, so an encoded "&" in a secret survives.
    if (eq != std::string::npos) out[Decode(kv.substr(0, eq))] = Decode(kv.substr(eq + 1));
  }
  return out;
}

}  // namespace

// Issues tokens at the tenant's OAuth path and serves the TXT record sets of the zones below one
// subscription and resource group. A set is read, replaced or deleted as a whole, and etags let a
// client detect that someone else changed it in between.
std::unique_ptr<VendorFake> NewAzureFake(std::string tenant, std::string client, std::string secret,
                                         std::string subscription, std::string group) {
  // What this vendor needs beside the store: the tokens issued so far, which stay valid as long as
  // the fake lives, and a change counter per record set that serves as its etag.
  struct State {
    std::vector<std::string> tokens;
    std::map<std::string, int> versions;  // of each set's full name
  };
  auto st = std::make_shared<State>();  // under the fake's lock
  auto serve = [=](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    const std::vector<std::string> seg = Segments(r.Path);
    // The path is /{tenant}/oauth2/{version}/token; the version segment is not checked. This comes
    // before the bearer check, since a client has no token yet.
    if (seg.size() == 4 && seg[1] == "oauth2" && seg[3] == "token" && r.Method == "POST") {
      // Not const, because operator[] is used below; it adds an empty entry for a missing field,
      // which then fails the comparison.
      auto f = FormFields(r.Body);
      if (seg[0] != tenant || f["grant_type"] != "client_credentials" || f["client_id"] != client ||
          f["client_secret"] != secret || !lib::EndsWith(f["scope"], "/.default")) {
        json::Value body = Obj();
        body.Set("error", "invalid_client");
        body.Set("error_description", "AADSTS7000215: Invalid client secret provided.");
        return JSONAnswer(401, body);
      }
      st->tokens.push_back("az-token-" + std::to_string(s.NextID++));
      json::Value body = Obj();
      body.Set("token_type", "Bearer");
      body.Set("expires_in", 3599);
      body.Set("access_token", st->tokens.back());
      return JSONAnswer(200, body);
    }
    const std::string auth = r.Header("Authorization");
    // The prefix is tested first because substr(7) throws on a value shorter than "Bearer ".
    if (!lib::StartsWith(auth, "Bearer ") ||
        std::find(st->tokens.begin(), st->tokens.end(), auth.substr(7)) == st->tokens.end()) {
      return AzureRefusal(401);
    }
    // A request without `api-version` is refused even when its token is valid; the value itself is
    // not looked at.
    if (r.Query.count("api-version") == 0) return AzureRefusal(400);
    // /subscriptions/{s}/resourceGroups/{g}/providers/Microsoft.Network/dnsZones[/{zone}/TXT[/{name}]]
    if (seg.size() < 7 || seg[0] != "subscriptions" || seg[2] != "resourceGroups" || seg[4] != "providers" ||
        seg[5] != "Microsoft.Network" || seg[6] != "dnsZones") {
      return {.Status = 404};
    }
    if (seg[1] != subscription || seg[3] != group) return AzureRefusal(403);
    if (seg.size() == 7 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("name", z.Name);
        v.Set("type", "Microsoft.Network/dnszones");
        list.as_array().push_back(std::move(v));
      }
      json::Value body = Obj();
      body.Set("value", std::move(list));
      return JSONAnswer(200, body);
    }
    const FakeZone* zone = s.ZoneByName(seg.size() > 7 ? seg[7] : "");
    if (zone == nullptr || seg.size() < 9 || seg[8] != "TXT") return AzureRefusal(404);
    // Builds the set of a full name from its records, one TXTRecords entry per value, each holding
    // an array with one string. Returns null when the name has no records, which is how callers
    // tell that the set does not exist.
    auto set_of = [&](const std::string& full) {
      json::Value txt = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.Name != full) continue;
        json::Value parts = Arr();
        parts.as_array().push_back(json::Value(rec.Value));
        json::Value one = Obj();
        one.Set("value", std::move(parts));
        txt.as_array().push_back(std::move(one));
      }
      json::Value props = Obj();
      props.Set("TTL", 120);
      // Noted before the array is moved into the properties, as it can no longer be asked
      // afterwards.
      const bool any = !txt.as_array().empty();
      props.Set("TXTRecords", std::move(txt));
      json::Value v = Obj();
      v.Set("name", full == zone->Name ? "@" : full.substr(0, full.size() - zone->Name.size() - 1));
      // A name that was never written gets the counter 0 here. The first PUT raises it to 1, so
      // the first etag a client sees is "1".
      v.Set("etag", std::to_string(st->versions[full]));
      v.Set("properties", std::move(props));
      return any ? v : json::Value();
    };
    if (seg.size() == 9 && r.Method == "GET") {
      // Several records can share a name; the std::set leaves one entry per name, so each record
      // set is listed once.
      std::set<std::string> names;
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID == zone->ID) names.insert(rec.Name);
      }
      json::Value list = Arr();
      for (const std::string& n : names) list.as_array().push_back(set_of(n));
      json::Value body = Obj();
      body.Set("value", std::move(list));
      return JSONAnswer(200, body);
    }
    if (seg.size() != 10) return {.Status = 405};
    const std::string full = Full(seg[9], zone->Name);
    const bool exists = !set_of(full).is_null();
    const std::string if_match = r.Header("If-Match");
    // If-None-Match "*" means create only, and If-Match means change only that version. When two
    // clients have both read etag "1" and the first one writes, the counter is 2 and the second
    // write gets 412, so it must read again instead of losing the first value.
    if ((r.Header("If-None-Match") == "*" && exists) ||
        (!if_match.empty() && (!exists || if_match != std::to_string(st->versions[full])))) {
      json::Value e = Obj();
      e.Set("code", "PreconditionFailed");
      e.Set("message", "The etag does not match.");
      json::Value body = Obj();
      body.Set("error", std::move(e));
      return JSONAnswer(412, body);
    }
    if (r.Method == "PUT") {
      const json::Value* props = r.JSON.is_object() ? r.JSON.Find("properties") : nullptr;
      const json::Value* txt = props != nullptr && props->is_object() ? props->Find("TXTRecords") : nullptr;
      // An empty set cannot be written; the last value is taken away with DELETE.
      if (txt == nullptr || !txt->is_array() || txt->as_array().empty()) return AzureRefusal(400);
      // The new values are collected and checked in full before the old ones are erased, so a
      // malformed entry leaves the set and its etag unchanged.
      std::vector<std::string> values;
      for (const json::Value& one : txt->as_array()) {
        const json::Value* parts = one.Find("value");
        if (parts == nullptr || !parts->is_array() || parts->as_array().size() != 1 ||
            !parts->as_array().front().is_string()) {
          return AzureRefusal(400);
        }
        values.push_back(parts->as_array().front().as_string());
      }
      s.Records.erase(std::remove_if(s.Records.begin(), s.Records.end(),
                                     [&](const FakeRecord& rec) { return rec.Name == full; }),
                      s.Records.end());
      // A PUT replaces the set, so a client that wants to keep existing values must send them
      // along with its own.
      for (const std::string& v : values) s.Add(zone->ID, full, v);
      ++st->versions[full];
      // `exists` was read before the change and so tells an update (200) from a creation (201).
      return JSONAnswer(exists ? 200 : 201, set_of(full));
    }
    if (r.Method == "DELETE") {
      s.Records.erase(std::remove_if(s.Records.begin(), s.Records.end(),
                                     [&](const FakeRecord& rec) { return rec.Name == full; }),
                      s.Records.end());
      // The counter rises on deletion too and is not reset, so a set created again later does not
      // come back with an etag a client may still hold.
      ++st->versions[full];
      return {.Status = exists ? 200 : 204};
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      AzureRefusal);
}

}  // namespace kestova::server::acme::testing

// Google Cloud DNS ------------------------------------------------------

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "lib/base64.h"

namespace kestova::server::acme::testing {

namespace {

// Makes a fresh 2048-bit RSA key and returns it as unencrypted PEM.
std::string NewRSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into memory owned by the BIO, so the text is copied into `pem` before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Whether `sig` is the RS256 signature of `data` by the key of `key_pem`.
bool VerifyRS256(const std::string& key_pem, std::string_view data, std::string_view sig) {
  // The PEM holds the private key, which contains the public part the check needs. The BIO only
  // reads the string and can be freed as soon as the key is parsed.
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // RSA keys use PKCS #1 v1.5 padding unless told otherwise, and with SHA-256 that is RS256.
  // Results other than 1, errors among them, count as a bad signature.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// Error body of the DNS API, with the HTTP status repeated in `code`; the token endpoint has its
// own shape in GoogleTokenRefusal.
FakeAnswer GoogleRefusal(int status) {
  json::Value e = Obj();
  e.Set("code", status);
  e.Set("message", status == 401 ? "Request had invalid authentication credentials."
                                 : status == 403 ? "Forbidden" : "Internal error encountered.");
  e.Set("status", status == 401 ? "UNAUTHENTICATED" : status == 403 ? "PERMISSION_DENIED" : "INTERNAL");
  json::Value body = Obj();
  body.Set("error", std::move(e));
  return JSONAnswer(status, body);
}

// Token failures have status 400 and the OAuth error "invalid_grant", with the cause in the
// description so that a failed test can show it.
FakeAnswer GoogleTokenRefusal(std::string_view why) {
  json::Value body = Obj();
  body.Set("error", "invalid_grant");
  body.Set("error_description", why);
  return JSONAnswer(400, body);
}

}  // namespace

// Two keys made at the first call and kept for the life of the process, so the test that signs and
// the fake that verifies see the same one. Index 0 is the key the fake accepts; any other value
// selects the second.
const std::string& GoogleTestKeyPEM(int which) {
  static const std::string keys[2] = {NewRSAKeyPEM(), NewRSAKeyPEM()};
  return keys[which == 0 ? 0 : 1];
}

// Builds the account file a client loads. With a key other than 0 the file is well formed, but its
// signatures are refused at the token endpoint, which tests the wrong-key case.
std::string GoogleServiceAccountJSON(int key) {
  json::Value v = Obj();
  v.Set("type", "service_account");
  v.Set("project_id", "gc-project");
  v.Set("private_key_id", "0123456789abcdef");
  v.Set("private_key", GoogleTestKeyPEM(key));
  v.Set("client_email", "acme@gc-project.iam.gserviceaccount.test");
  v.Set("client_id", "100000000000000000001");
  v.Set("token_uri", "https://oauth2.googleapis.com/token");
  auto text = json::Serialize(v);
  return text.ok() ? *text : "";
}

// Hands out tokens in three ways, by refresh token, by signed JWT and, if `metadata` is set, from
// the metadata path, and then serves the zones and record sets of one project. Changes are posted
// as lists of deletions and additions that have to agree with the current sets.
std::unique_ptr<VendorFake> NewGCloudFake(std::string project, bool metadata) {
  auto tokens = std::make_shared<std::vector<std::string>>();  // under the fake's lock
  auto serve = [=](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // Records a new token and returns it; the bearer check further down accepts the tokens
    // recorded here and no others.
    auto grant = [&] {
      tokens->push_back("ya29.gc-" + std::to_string(s.NextID++));
      json::Value body = Obj();
      body.Set("access_token", tokens->back());
      body.Set("expires_in", 3599);
      body.Set("token_type", "Bearer");
      return JSONAnswer(200, body);
    };
    if (r.Path == "/token" && r.Method == "POST") {
      auto f = FormFields(r.Body);
      if (f["grant_type"] == "refresh_token") {
        if (f["client_id"] != "gc-client" || f["client_secret"] != "gc-secret" || f["refresh_token"] != "gc-refresh") {
          return GoogleTokenRefusal("Bad Request");
        }
        return grant();
      }
      if (f["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return GoogleTokenRefusal("Bad grant");
      // A JWT is three base64url parts joined by dots: header, claims and signature.
      const std::vector<std::string> parts = lib::Split(f["assertion"], ".");
      if (parts.size() != 3) return GoogleTokenRefusal("Invalid JWT");
      auto header = lib::Base64Decode(parts[0], lib::Base64Alphabet::kURL, false);
      auto claims_text = lib::Base64Decode(parts[1], lib::Base64Alphabet::kURL, false);
      auto sig = lib::Base64Decode(parts[2], lib::Base64Alphabet::kURL, false);
      if (!header.ok() || !claims_text.ok() || !sig.ok()) return GoogleTokenRefusal("Invalid JWT");
      auto head = json::Parse(*header);
      auto claims = json::Parse(*claims_text);
      if (!head.ok() || !claims.ok() || Text(*head, "alg") != "RS256") return GoogleTokenRefusal("Invalid JWT");
      // The signature covers the first two parts as they were sent, still encoded, so they are
      // joined again here rather than rebuilt from the decoded JSON.
      if (!VerifyRS256(GoogleTestKeyPEM(0), parts[0] + "." + parts[1], *sig)) {
        return GoogleTokenRefusal("Invalid JWT Signature.");
      }
      const json::Value* iat = claims->Find("iat");
      const json::Value* exp = claims->Find("exp");
      // The null and type tests stand before the numbers are read. The lifetime must be exactly
      // 3600 seconds, for example iat 1000 with exp 4600; neither time is compared with the clock.
      if (Text(*claims, "iss") != "acme@gc-project.iam.gserviceaccount.test" ||
          !lib::EndsWith(Text(*claims, "aud"), "/token") ||
          Text(*claims, "scope") != "https://www.googleapis.com/auth/ndev.clouddns.readwrite" || iat == nullptr ||
          exp == nullptr || !iat->is_number() || !exp->is_number() ||
          exp->as_number().i - iat->as_number().i != 3600) {
        return GoogleTokenRefusal("Invalid JWT claims");
      }
      return grant();
    }
    if (r.Path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      // With `metadata` off the path does not exist, as on a machine outside the cloud, so a
      // client's fallback can be tested.
      if (!metadata) return {.Status = 404};
      if (r.Header("Metadata-Flavor") != "Google") return {.Status = 403};
      return grant();
    }
    const std::string auth = r.Header("Authorization");
    if (!lib::StartsWith(auth, "Bearer ") ||
        std::find(tokens->begin(), tokens->end(), auth.substr(7)) == tokens->end()) {
      return GoogleRefusal(401);
    }
    // /dns/v1/projects/{p}/managedZones[/{zone}/(rrsets|changes)]
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 5 || seg[0] != "dns" || seg[1] != "v1" || seg[2] != "projects" || seg[4] != "managedZones") {
      return {.Status = 404};
    }
    if (seg[3] != project) return GoogleRefusal(403);
    if (seg.size() == 5 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        // The zone's ID is used as its name in paths, while the domain is in `dnsName` with a
        // trailing dot.
        v.Set("name", z.ID);
        v.Set("dnsName", z.Name + ".");
        v.Set("visibility", "public");
        list.as_array().push_back(std::move(v));
      }
      json::Value body = Obj();
      body.Set("managedZones", std::move(list));
      return JSONAnswer(200, body);
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 5 ? seg[5] : "");
    if (zone == nullptr || seg.size() != 7) return GoogleRefusal(404);
    // Returns the values at a name in quotes and in the order of storage, the form in which
    // clients read them and must send them back for a deletion.
    auto values_of = [&](const std::string& full) {
      std::vector<std::string> out;
      for (const FakeRecord& rec : s.Records) {
        if (rec.Name == full) out.push_back("\"" + rec.Value + "\"");
      }
      return out;
    };
    if (seg[6] == "rrsets" && r.Method == "GET") {
      json::Value list = Arr();
      const std::string full = Bare(r.Query.count("name") != 0 ? r.Query.at("name") : "");
      const std::vector<std::string> values = values_of(full);
      // The type must be given as TXT; a query without it, or for another type, gets an empty list
      // even when the name has records.
      if (!values.empty() && r.Query.count("type") != 0 && r.Query.at("type") == "TXT") {
        json::Value data = Arr();
        for (const std::string& v : values) data.as_array().push_back(json::Value(v));
        json::Value rs = Obj();
        rs.Set("name", full + ".");
        rs.Set("type", "TXT");
        rs.Set("ttl", 120);
        rs.Set("rrdatas", std::move(data));
        list.as_array().push_back(std::move(rs));
      }
      json::Value body = Obj();
      body.Set("rrsets", std::move(list));
      return JSONAnswer(200, body);
    }
    if (seg[6] != "changes" || r.Method != "POST" || !r.JSON.is_object()) return GoogleRefusal(400);
    // Reads one side of the change as pairs of bare name and quoted values; an absent list gives
    // no pairs.
    auto sets = [&](const char* key) {
      std::vector<std::pair<std::string, std::vector<std::string>>> out;
      const json::Value* list = r.JSON.Find(key);
      if (list == nullptr || !list->is_array()) return out;
      for (const json::Value& rs : list->as_array()) {
        std::vector<std::string> data;
        if (const json::Value* d = rs.Find("rrdatas"); d != nullptr && d->is_array()) {
          for (const json::Value& x : d->as_array()) data.push_back(x.is_string() ? x.as_string() : "");
        }
        // An entry that is not TXT or whose name lacks the final dot loses its values. As an
        // addition it is then refused with 400; as a deletion it fails the comparison if the name
        // has records.
        if (Text(rs, "type") != "TXT" || !lib::EndsWith(Text(rs, "name"), ".")) data.clear();
        out.emplace_back(Bare(Text(rs, "name")), std::move(data));
      }
      return out;
    };
    auto conflict = [](int status, const char* reason) {
      json::Value e = Obj();
      e.Set("code", status);
      e.Set("message", reason);
      e.Set("status", status == 412 ? "FAILED_PRECONDITION" : "ALREADY_EXISTS");
      json::Value body = Obj();
      body.Set("error", std::move(e));
      return JSONAnswer(status, body);
    };
    const auto deletions = sets("deletions");
    const auto additions = sets("additions");
    for (const auto& [name, data] : deletions) {
      // The values must equal the current set, order included, so a client sends back just what it
      // read. A set that changed since then gives 412.
      if (data != values_of(name)) return conflict(412, "Precondition not met for 'entity.change.deletions[0]'");
    }
    for (const auto& [added, data] : additions) {
      const std::string& name = added;  // a plain reference, which lambdas may capture
      if (data.empty() || !Inside(name, zone->Name)) return GoogleRefusal(400);
      const bool deleted = std::any_of(deletions.begin(), deletions.end(), [&](const auto& d) { return d.first == name; });
      // An existing set cannot be added to. To turn "a" into "a" and "b", the client deletes the
      // set with "a" and adds one with both in the same request; an addition alone gives 409.
      if (!deleted && !values_of(name).empty()) return conflict(409, "The resource already exists.");
    }
    // Deletions run before additions, or the newly added values at the same name would be erased
    // as well.
    for (const auto& entry : deletions) {
      const std::string& name = entry.first;
      s.Records.erase(std::remove_if(s.Records.begin(), s.Records.end(),
                                     [&](const FakeRecord& rec) { return rec.Name == name; }),
                      s.Records.end());
    }
    for (const auto& [name, data] : additions) {
      for (const std::string& v : data) {
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') return GoogleRefusal(400);
        // Strips the quotes for storage, and values_of puts them back on reading.
        s.Add(zone->ID, name, v.substr(1, v.size() - 2));
      }
    }
    json::Value body = Obj();
    body.Set("kind", "dns#change");
    body.Set("id", std::to_string(s.NextID++));
    body.Set("status", "pending");
    return JSONAnswer(200, body);
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example-zone", "example.test"}, {"sub-zone", "sub.example.test"}}, serve, GoogleRefusal);
}

}  // namespace kestova::server::acme::testing

// OVH ------------------------------------------------------------------

#include <chrono>

#include "server/certificates/dns01/signatures.h"

namespace kestova::server::acme::testing {

namespace {

// Puts the status into `httpCode` as text. The JSON shape is shared by statuses without a code of
// their own, such as 404, which read "INTERNAL_ERROR".
FakeAnswer OVHRefusal(int status) {
  json::Value body = Obj();
  body.Set("errorCode", status == 401 ? "INVALID_CREDENTIAL" : status == 403 ? "NOT_GRANTED_CALL" : "INTERNAL_ERROR");
  body.Set("httpCode", std::to_string(status));
  body.Set("message", status >= 500 ? "Internal server error" : "This call has not been granted");
  return JSONAnswer(status, body);
}

// The service's clock: ten minutes ahead of the test's.
std::int64_t OVHNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         600;
}

}  // namespace

// Requires signed requests with a timestamp in the service's own time, then serves zones and
// records below /1.0/domain/zone. A client first asks for the time, works out the difference to
// its own clock and signs with the corrected value.
std::unique_ptr<VendorFake> NewOVHFake(std::string app_key, std::string app_secret, std::string consumer_key) {
  auto serve = [=](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.empty() || seg[0] != "1.0") return {.Status = 404};
    // Answered before the credential checks, because a client needs this time before it can sign
    // anything.
    if (seg.size() == 3 && seg[1] == "auth" && seg[2] == "time" && r.Method == "GET") {
      return {.Header = {{"Content-Type", "application/json"}}, .Body = std::to_string(OVHNow())};
    }
    if (r.Header("X-Ovh-Application") != app_key) return OVHRefusal(403);
    if (r.Header("X-Ovh-Consumer") != consumer_key) return OVHRefusal(403);
    const std::string ts = r.Header("X-Ovh-Timestamp");
    // At most 30 seconds of difference are allowed. With the service 600 seconds ahead, a client
    // that signs with its own clock is refused with 400. Text that is no number reads as 0 and
    // fails in the same way.
    if (ts.empty() || std::llabs(std::atoll(ts.c_str()) - OVHNow()) > 30) {
      json::Value body = Obj();
      body.Set("errorCode", "QUERY_TIME_OUT");
      body.Set("message", "Query out of time");
      return JSONAnswer(400, body);
    }
    // The signature covers the full URL as the client sent it, query included, so it is rebuilt
    // from the Host header and the raw target.
    const std::string url = "http://" + r.Header("Host") + r.Raw->Target;
    if (r.Header("X-Ovh-Signature") != OVHSignature(app_secret, consumer_key, r.Method, url, r.Body,
                                                   std::atoll(ts.c_str()))) {
      json::Value body = Obj();
      body.Set("errorCode", "INVALID_SIGNATURE");
      body.Set("httpCode", "400 Bad Request");
      body.Set("message", "Invalid signature");
      return JSONAnswer(400, body);
    }
    if (seg.size() < 3 || seg[1] != "domain" || seg[2] != "zone") return {.Status = 404};
    if (seg.size() == 3 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) list.as_array().push_back(json::Value(z.Name));
      return JSONAnswer(200, list);
    }
    const FakeZone* zone = s.ZoneByName(seg.size() > 3 ? seg[3] : "");
    if (zone == nullptr) return OVHRefusal(404);
    // The sub-domain is relative, with "" for the apex, the target is shown in quotes and the ID
    // is a number.
    auto record_of = [&](const FakeRecord& rec) {
      json::Value v = Obj();
      v.Set("id", Num(rec.ID));
      v.Set("zone", zone->Name);
      v.Set("fieldType", "TXT");
      v.Set("subDomain", Relative(rec, *zone, ""));
      v.Set("target", "\"" + rec.Value + "\"");
      v.Set("ttl", 120);
      return v;
    };
    // Accepted without any effect, as records are visible here from the moment they are stored.
    if (seg.size() == 5 && seg[4] == "refresh" && r.Method == "POST") return {.Status = 200};
    if (seg.size() < 5 || seg[4] != "record") return {.Status = 404};
    if (seg.size() == 5 && r.Method == "GET") {
      json::Value ids = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        // The filter compares relative names exactly: "subDomain=" with an empty value selects
        // records at the apex, while leaving the parameter out selects the whole zone.
        if (r.Query.count("subDomain") != 0 && Relative(rec, *zone, "") != r.Query.at("subDomain")) continue;
        // The listing holds IDs alone, so a client has to fetch each record to see its value.
        ids.as_array().push_back(Num(rec.ID));
      }
      return JSONAnswer(200, ids);
    }
    if (seg.size() == 5 && r.Method == "POST") {
      if (Text(r.JSON, "fieldType") != "TXT" || Text(r.JSON, "target").empty()) return OVHRefusal(400);
      return JSONAnswer(200, record_of(s.Add(zone->ID, Full(Text(r.JSON, "subDomain"), zone->Name),
                                             Text(r.JSON, "target"))));
    }
    if (seg.size() == 6) {
      // Here the record must belong to the zone in the path as well, so an ID from the other zone
      // gives 404.
      auto it = std::find_if(s.Records.begin(), s.Records.end(),
                             [&](const FakeRecord& rec) { return rec.ID == seg[5] && rec.ZoneID == zone->ID; });
      if (it == s.Records.end()) return OVHRefusal(404);
      if (r.Method == "GET") return JSONAnswer(200, record_of(*it));
      if (r.Method == "DELETE") {
        s.Records.erase(it);
        // A successful delete is answered with the JSON text null, not with an object.
        return JSONAnswer(200, json::Value());
      }
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      OVHRefusal);
}

}  // namespace kestova::server::acme::testing

// Infoblox -------------------------------------------------------------

#include "x509/test_certs.h"

namespace kestova::server::acme::testing {

namespace {

// A 401 comes as an HTML page with a Basic challenge, so a client must not expect JSON there; the
// other statuses have a JSON error.
FakeAnswer InfobloxRefusal(int status) {
  if (status == 401) {
    return {.Status = 401, .Header = {{"WWW-Authenticate", "Basic realm=\"InfoBlox ONE Platform\""}},
            .Body = "<html><body>Authorization Required</body></html>"};
  }
  json::Value body = Obj();
  body.Set("Error", status == 403 ? "AdmConProtoError: Permission denied" : "AdmConProtoError: Internal error");
  body.Set("code", status == 403 ? "Client.Ibap.Auth" : "Server.Ibap");
  body.Set("text", status == 403 ? "Permission denied" : "Internal error");
  return JSONAnswer(status, body);
}

testutil::HTTPFakeTLS SelfSignedTLS() {
  auto key = server::testcerts::NewKey(server::testcerts::KeyType::kEC);
  server::testcerts::CertOptions opts;
  opts.common_name = "infoblox.test";
  opts.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  opts.key_usage = "critical,digitalSignature";
  opts.ext_key_usage = "serverAuth";
  return {.CertPEM = server::testcerts::CertificatePEM(server::testcerts::SelfSigned(key, opts)),
          .KeyPEM = server::testcerts::PKCS8PEM(key)};
}

}  // namespace

// Served over TLS with a self-signed certificate. Records are searched, created and deleted by an
// opaque reference that the answers hand out.
std::unique_ptr<VendorFake> NewInfobloxFake(std::string user, std::string password) {
  // The expected header value is worked out once, and requests are compared with it as a whole.
  const std::string basic = "Basic " + lib::Base64Encode(user + ":" + password);
  auto serve = [basic](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Header("Authorization") != basic) return InfobloxRefusal(401);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 2 || seg[0] != "wapi" || !lib::StartsWith(seg[1], "v")) return {.Status = 404};
    // The view names the record's "zone" here: the fake keeps one per view.
    auto view_of = [&](const json::Value* body) {
      // The view comes from the body for a create and from the query for a search, and a missing
      // or empty one means "default".
      std::string v = body != nullptr ? Text(*body, "view") : (r.Query.count("view") != 0 ? r.Query.at("view") : "");
      return v.empty() ? std::string("default") : v;
    };
    // The record's ID inside the reference makes it unique even when two records share name and
    // view.
    auto ref_of = [](const FakeRecord& rec) {
      return "record:txt/ZG5zLmJpbmRfdHh0" + rec.ID + ":" + rec.Name + "/" + rec.ZoneID;
    };
    if (seg.size() == 3 && seg[2] == "record:txt" && r.Method == "GET") {
      const std::string name = Bare(r.Query.count("name") != 0 ? r.Query.at("name") : "");
      const std::string view = view_of(nullptr);
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        // The ZoneID field holds the view in this fake, so the same name in another view is not
        // returned.
        if (rec.Name != name || rec.ZoneID != view) continue;
        json::Value v = Obj();
        v.Set("_ref", ref_of(rec));
        v.Set("name", rec.Name);
        v.Set("text", rec.Value);
        v.Set("view", rec.ZoneID);
        list.as_array().push_back(std::move(v));
      }
      return JSONAnswer(200, list);
    }
    if (seg.size() == 3 && seg[2] == "record:txt" && r.Method == "POST") {
      const std::string name = Bare(Text(r.JSON, "name"));
      bool inside = false;
      // As records are not tied to a zone, it is enough that the name lies in one of the served
      // zones.
      for (const FakeZone& z : s.Zones) inside = inside || Inside(name, z.Name);
      if (!inside || Text(r.JSON, "text").empty()) {
        json::Value body = Obj();
        body.Set("Error", "AdmConDataNotFoundError: Zone not found");
        body.Set("code", "Client.Ibap.Data.NotFound");
        body.Set("text", "The zone of the name is not served here");
        return JSONAnswer(400, body);
      }
      const FakeRecord& rec = s.Add(view_of(&r.JSON), name, Text(r.JSON, "text"));
      // The answer to a create is just the reference as a JSON string, which a client keeps for
      // the delete.
      return JSONAnswer(201, json::Value(ref_of(rec)));
    }
    if (seg.size() >= 4 && seg[2].rfind("record:txt", 0) == 0 && r.Method == "DELETE") {
      std::string ref = seg[2];
      // The reference contains slashes, so it arrives as several path segments and is joined again
      // before it is compared.
      for (std::size_t i = 3; i < seg.size(); ++i) ref += "/" + seg[i];
      for (const FakeRecord& rec : s.Records) {
        if (ref_of(rec) == ref) {
          // The ID is copied because `rec` is the element that Remove erases; the return that
          // follows leaves the loop before the changed list is walked further.
          const std::string id = rec.ID;
          s.Remove(id);
          return JSONAnswer(200, json::Value(ref));
        }
      }
      json::Value body = Obj();
      body.Set("Error", "AdmConDataNotFoundError: Reference not found");
      body.Set("code", "Client.Ibap.Data.NotFound");
      body.Set("text", "Reference not found");
      return JSONAnswer(404, body);
    }
    return {.Status = 405};
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      InfobloxRefusal, SelfSignedTLS());
}

}  // namespace kestova::server::acme::testing

// WEDOS ----------------------------------------------------------------

namespace kestova::server::acme::testing {

namespace {

// Wraps an answer in `response`; `data` is left out when null. The outcome is in `code`, where
// this fake uses 1000 for success.
json::Value WedosResponse(int code, std::string_view result, std::string_view command, json::Value data = {}) {
  json::Value r = Obj();
  r.Set("code", code);
  r.Set("result", result);
  r.Set("timestamp", 1700000000);
  r.Set("svTRID", "1700000000.1234.5678");
  r.Set("command", command);
  if (!data.is_null()) r.Set("data", std::move(data));
  json::Value body = Obj();
  body.Set("response", std::move(r));
  return body;
}

FakeAnswer WedosRefusal(int status) {
  return JSONAnswer(status, WedosResponse(status >= 500 ? 2001 : 2051, "Access not allowed", ""));
}

}  // namespace

// A single POST path takes a form whose field `request` holds JSON text, and the command inside
// selects the operation. The credential is a hash that depends on the hour in Prague, so it is
// worked out afresh for each request.
std::unique_ptr<VendorFake> NewWedosFake(std::string user, std::string password) {
  auto serve = [=](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    if (r.Path != "/wapi/json" || r.Method != "POST") return {.Status = 404};
    const auto form = FormFields(r.Body);
    const auto it = form.find("request");
    auto parsed = json::Parse(it != form.end() ? it->second : "");
    // Points into `parsed`, which must therefore outlive it. The JSON has an outer object whose
    // member `request` holds the actual fields.
    const json::Value* req = parsed.ok() && parsed->is_object() ? parsed->Find("request") : nullptr;
    if (req == nullptr || !req->is_object()) return JSONAnswer(200, WedosResponse(2002, "Invalid request", ""));
    const std::string command = Text(*req, "command");
    // The hash of this hour, or of the last one when the hour just turned.
    const lib::Time now = lib::SystemClock().Now();
    const std::string auth = Text(*req, "auth");
    // Going back one minute matters only just after the hour: at 14:00:30 it yields 13:59:30, so a
    // hash made for 13 still passes, while at 14:01:30 both give 14.
    if (Text(*req, "user") != user || (auth != WedosAuth(user, password, PragueHour(now)) &&
                                       auth != WedosAuth(user, password, PragueHour(now.Add(-std::chrono::minutes(1)))))) {
      return JSONAnswer(200, WedosResponse(2051, "Access not allowed", command));
    }
    const json::Value* data = req->Find("data");
    if (data == nullptr || !data->is_object()) return JSONAnswer(200, WedosResponse(2002, "Invalid request", command));
    if (command == "dns-domains-list") {
      json::Value list = Arr();
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("name", z.Name);
        v.Set("type", "primary");
        v.Set("status", "active");
        list.as_array().push_back(std::move(v));
      }
      json::Value d = Obj();
      d.Set("domain", std::move(list));
      return JSONAnswer(200, WedosResponse(1000, "OK", command, std::move(d)));
    }
    // The commit command calls the domain `name`, where the row commands call it `domain`.
    const FakeZone* zone = s.ZoneByName(Text(*data, command == "dns-domain-commit" ? "name" : "domain"));
    if (zone == nullptr) return JSONAnswer(200, WedosResponse(3201, "Domain not found", command));
    // The commit changes nothing: rows take effect in the store as soon as they are added or
    // deleted, so a test cannot tell from Values whether a client committed.
    if (command == "dns-domain-commit") return JSONAnswer(200, WedosResponse(1000, "OK", command));
    if (command == "dns-rows-list") {
      json::Value rows = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        json::Value v = Obj();
        v.Set("ID", rec.ID);
        v.Set("name", Relative(rec, *zone, ""));
        v.Set("ttl", "300");
        v.Set("rdtype", "TXT");
        v.Set("rdata", rec.Value);
        rows.as_array().push_back(std::move(v));
      }
      json::Value d = Obj();
      d.Set("row", std::move(rows));
      return JSONAnswer(200, WedosResponse(1000, "OK", command, std::move(d)));
    }
    if (command == "dns-row-add") {
      // The name has to be present but may be empty, as that stands for the apex; this is why it
      // is looked up with Find rather than through Text.
      if (Text(*data, "type") != "TXT" || Text(*data, "rdata").empty() || data->Find("name") == nullptr) {
        return JSONAnswer(200, WedosResponse(2002, "Invalid request", command));
      }
      s.Add(zone->ID, Full(Text(*data, "name"), zone->Name), Text(*data, "rdata"));
      return JSONAnswer(200, WedosResponse(1000, "OK", command));
    }
    if (command == "dns-row-delete") {
      // The row ID must be sent as a string. A JSON number reads as "" through Text and ends in
      // "Row not found".
      if (!s.Remove(Text(*data, "row_id"))) return JSONAnswer(200, WedosResponse(3202, "Row not found", command));
      return JSONAnswer(200, WedosResponse(1000, "OK", command));
    }
    return JSONAnswer(200, WedosResponse(2003, "Unknown command", command));
  };
  return std::make_unique<VendorFake>(
      std::vector<FakeZone>{{"example.test", "example.test"}, {"sub.example.test", "sub.example.test"}}, serve,
      WedosRefusal);
}

}  // namespace kestova::server::acme::testing

// Active24 and Websupport -----------------------------------------------

namespace kestova::server::acme::testing {

namespace {

// Builds a flat object with the status repeated in `code`; statuses such as 404 share the text of
// the server error.
FakeAnswer KeySecretRefusal(int status) {
  json::Value body = Obj();
  body.Set("code", status);
  body.Set("message", status == 401 ? "Unauthorized" : status == 403 ? "Forbidden" : "Internal Server Error");
  return JSONAnswer(status, body);
}

}  // namespace

// Serves /v2/service and the DNS records of a service. The password of the Basic credentials is
// not a fixed secret but a signature over the method, the target and the time, so it changes from
// request to request.
std::unique_ptr<VendorFake> NewKeySecretFake(std::string key, std::string secret) {
  auto serve = [=](FakeStore& s, const FakeRequest& r) -> FakeAnswer {
    // Basic key:signature, the signature over one of the last seconds.
    const std::string auth = r.Header("Authorization");
    // A header of another scheme is treated as empty credentials, which contain no colon and so
    // fail below.
    auto pair = lib::Base64Decode(lib::StartsWith(auth, "Basic ") ? auth.substr(6) : "");
    const auto colon = pair.ok() ? pair->find(':') : std::string::npos;
    // A Date header must be present, but its value is not read; the time is found by trying
    // seconds instead.
    if (colon == std::string::npos || pair->substr(0, colon) != key || r.Header("Date").empty()) {
      return KeySecretRefusal(401);
    }
    const std::string sig = pair->substr(colon + 1);
    const std::int64_t now = lib::SystemClock().Now().Unix();
    bool signed_ok = false;
    // Tries the 32 seconds from 30 before now to 1 after it and stops at the first match. A client
    // whose clock is further off than that is refused with 401.
    for (std::int64_t t = now - 30; t <= now + 1 && !signed_ok; ++t) {
      signed_ok = sig == KeySecretSignature(secret, r.Method, r.Raw->Target, t);
    }
    if (!signed_ok) return KeySecretRefusal(401);
    const std::vector<std::string> seg = Segments(r.Path);
    if (seg.size() < 2 || seg[0] != "v2" || seg[1] != "service") return {.Status = 404};
    // All data is on page 1. A later page comes back empty with currentPage 2 and lastPage 1, so a
    // client stops by either sign.
    auto paged = [&](json::Value data) {
      json::Value body = Obj();
      const bool later = r.Query.count("page") != 0 && r.Query.at("page") != "1";
      body.Set("currentPage", later ? 2 : 1);
      body.Set("lastPage", 1);
      body.Set("data", later ? Arr() : std::move(data));
      return JSONAnswer(200, body);
    };
    if (seg.size() == 2 && r.Method == "GET") {
      json::Value list = Arr();
      // A hosting service with the same name as the first zone stands ahead of the domains. A
      // client that picks by name alone gets ID 77, for which there is no zone, and is refused
      // with 404; it has to check `serviceName` too.
      json::Value hosting = Obj();
      hosting.Set("id", 77);
      hosting.Set("name", "example.test");
      hosting.Set("serviceName", "webhosting");
      list.as_array().push_back(std::move(hosting));
      for (const FakeZone& z : s.Zones) {
        json::Value v = Obj();
        v.Set("id", Num(z.ID));
        v.Set("name", z.Name);
        v.Set("serviceName", "domain");
        list.as_array().push_back(std::move(v));
      }
      return paged(std::move(list));
    }
    const FakeZone* zone = s.ZoneByID(seg.size() > 2 ? seg[2] : "");
    if (zone == nullptr || seg.size() < 5 || seg[3] != "dns" || seg[4] != "record") return KeySecretRefusal(404);
    if (seg.size() == 5 && r.Method == "GET") {
      json::Value list = Arr();
      for (const FakeRecord& rec : s.Records) {
        if (rec.ZoneID != zone->ID) continue;
        json::Value v = Obj();
        v.Set("id", Num(rec.ID));
        v.Set("type", "TXT");
        v.Set("name", Relative(rec, *zone, "@"));
        v.Set("content", rec.Value);
        v.Set("ttl", 120);
        list.as_array().push_back(std::move(v));
      }
      return paged(std::move(list));
    }
    if (seg.size() == 5 && r.Method == "POST") {
      // A refusal lists texts by field under `errors`, a different shape from KeySecretRefusal.
      // The name is required, so the apex is sent as "@".
      if (Text(r.JSON, "type") != "TXT" || Text(r.JSON, "content").empty() || Text(r.JSON, "name").empty()) {
        json::Value errs = Obj();
        json::Value texts = Arr();
        texts.as_array().push_back(json::Value("The record is not valid."));
        errs.Set("content", std::move(texts));
        json::Value body = Obj();
        body.Set("status", "error");
        body.Set("errors", std::move(errs));
        return JSONAnswer(400, body);
      }
      const FakeRecord& rec = s.Add(zone->ID, Full(Text(r.JSON, "name"), zone->Name), Text(r.JSON, "content"));
      json::Value body = Obj();
      // The answer holds the ID and the type but not the value; the ID is what a client needs for
      // the delete.
      body.Set("id", Num(rec.ID));
      body.Set("type", "TXT");
      return JSONAnswer(201, body);
    }
    if (seg.size() == 6 && r.Method == "DELETE") {
      if (!s.Remove(seg[5])) return KeySecretRefusal(404);
      return {.Status = 204};
    }
    return {.Status = 405};
  };
  // The IDs are digits because the service list sends them as numbers, and a client puts that
  // number back into the path.
  return std::make_unique<VendorFake>(std::vector<FakeZone>{{"4101", "example.test"}, {"4102", "sub.example.test"}},
                                      serve, KeySecretRefusal);
}

}  // namespace kestova::server::acme::testing
