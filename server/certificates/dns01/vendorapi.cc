/*
 * Sends HTTP calls to DNS vendors and, on top of them, publishes and removes the TXT value that
 * answers an ACME DNS-01 challenge. VendorAPI turns transport failures, non-2xx statuses and
 * unparsable answers into errors prefixed with the vendor and the step. The record providers
 * differ in what they write: one finds the zone, lists the records at the name and creates or
 * deletes single records, while the other reads the whole set at the name and writes it back
 * changed. Both compare values before writing, so repeating a Present or CleanUp that took effect
 * writes nothing. The name helpers work on the bare form, lower case without trailing dots.
 */
#include "server/certificates/dns01/vendorapi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::server::acme {

// The timeout, proxy mode and body limit are set over whatever `extra` held; its other options
// reach the client as the caller gave them.
VendorAPI::VendorAPI(std::string vendor, const ProviderEnvironment& env, VendorErrorReader errors,
                     httpclient::ClientOptions extra)
    : vendor_(std::move(vendor)), errors_(std::move(errors)), http_([&] {
        extra.Timeout = env.APITimeout;
        extra.Proxy = httpclient::ProxyMode::kEnvironment;
        extra.MaxBodyBytes = httpclient::kCertificateAnswerLimit;
        return extra;
      }()) {}

lib::Result<httpclient::Response> VendorAPI::CallRaw(const lib::ContextPtr& ctx, std::string_view step,
                                                     httpclient::Request req) const {
  // A body without a declared type is sent as JSON. Header names are compared without regard to
  // case, so a caller's "content-type" is kept and not doubled.
  if (!req.Body.empty()) {
    bool has_type = false;
    for (const auto& [k, v] : req.Header) has_type = has_type || lib::EqualFoldAscii(k, "Content-Type");
    if (!has_type) req.Header.emplace_back("Content-Type", "application/json");
  }
  auto res = http_.Do(ctx, req);
  // The transport's error names the host at most, never the request's
  // headers or body.
  if (!res.ok()) return lib::Errorf("%s: %s: %w", vendor_, step, res.error());
  if (res->Status < 200 || res->Status > 299) {
    VendorError e;
    // The raw reader, when set, takes precedence and sees the body unparsed. Otherwise a body that
    // isn't JSON leaves `e` empty and the error carries the status alone.
    if (raw_errors_) {
      e = raw_errors_(res->Body);
    } else if (auto v = json::Parse(res->Body); v.ok()) {
      e = errors_(*v);
    }
    // With code "81057" and message "exists" the suffix is ": 81057 exists"; with only one of them
    // it is ": " and that one.
    std::string why;
    if (!e.Code.empty()) why += ": " + e.Code;
    if (!e.Message.empty()) why += (e.Code.empty() ? ": " : " ") + e.Message;
    return lib::Errorf("%s: %s: status %d%s", vendor_, step, res->Status, why);
  }
  return res;
}

lib::Result<json::Value> VendorAPI::Call(const lib::ContextPtr& ctx, std::string_view step,
                                         httpclient::Request req) const {
  bool has_accept = false;
  for (const auto& [k, v] : req.Header) has_accept = has_accept || lib::EqualFoldAscii(k, "Accept");
  if (!has_accept) req.Header.emplace_back("Accept", "application/json");
  auto res = CallRaw(ctx, step, std::move(req));
  if (!res.ok()) return res.error();
  // A successful answer with a blank body, such as a 204 to a delete, yields a null value; parsing
  // it would turn the success into an error.
  if (lib::TrimSpace(res->Body).empty()) return json::Value();
  auto v = json::Parse(res->Body);
  if (!v.ok()) return lib::Errorf("%s: %s: the answer is not JSON: %w", vendor_, step, v.error());
  return v;
}

lib::Result<json::Value> VendorAPI::Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                         std::string url, const httpclient::Headers& header, std::string body) const {
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Header = header;
  req.Body = std::move(body);
  return Call(ctx, step, std::move(req));
}

std::string BareName(std::string_view name) {
  std::string out = lib::AsciiLower(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Lists the name and each of its parents, longest first: "a.example.test" gives "a.example.test",
// "example.test", "test". An empty name gives an empty list.
std::vector<std::string> ZoneCandidates(std::string_view name) {
  std::vector<std::string> out;
  std::string rest = BareName(name);
  while (!rest.empty()) {
    out.push_back(rest);
    const auto dot = rest.find('.');
    if (dot == std::string::npos) break;
    rest.erase(0, dot + 1);
  }
  return out;
}

std::string LongestZone(std::string_view name, const std::vector<std::string>& zones) {
  const std::string n = BareName(name);
  std::string best;
  for (const std::string& z : zones) {
    const std::string zone = BareName(z);
    if (zone.empty() || zone.size() <= best.size()) continue;
    if (n == zone || lib::EndsWith(n, "." + zone)) best = zone;
  }
  return best;
}

// Picks the name through LongestZone, then goes back to the list for its ID. The returned name is
// the bare form, not the vendor's spelling; with equal names the first listed wins.
std::optional<VendorZone> LongestListedZone(std::string_view name, const std::vector<VendorZone>& listed) {
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const VendorZone& z : listed) names.push_back(z.Name);
  const std::string zone = LongestZone(name, names);
  for (const VendorZone& z : listed) {
    if (!zone.empty() && BareName(z.Name) == zone) return VendorZone{z.ID, zone};
  }
  return std::nullopt;
}

std::string RelativeName(std::string_view name, std::string_view zone) {
  const std::string n = BareName(name);
  const std::string z = BareName(zone);
  if (n == z) return "";
  if (lib::EndsWith(n, "." + z)) return n.substr(0, n.size() - z.size() - 1);
  return n;
}

std::string RelativeNameOrApex(std::string_view name, std::string_view zone) {
  std::string rel = RelativeName(name, zone);
  return rel.empty() ? "@" : rel;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Escapes byte by byte, so a space becomes "%20" and a UTF-8 character one escape per byte. The
  // unsigned type keeps `c >> 4` within 0 to 15 for bytes above 127.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lets callers read an ID or code alike whether the vendor sends 42 or "42". A missing member, a
// non-object, and a boolean, null or nested value all give "".
std::string MemberText(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  if (m == nullptr) return "";
  if (m->is_string()) return m->as_string();
  if (m->is_number()) {
    const auto& n = m->as_number();
    if (n.is_int) return std::to_string(n.i);
    return lib::Sprintf("%g", n.d);
  }
  return "";
}

std::string JSONText(const json::Value& v) {
  auto s = json::Serialize(v);
  return s.ok() ? *s : std::string("{}");
}

std::string TrimmedURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

lib::Result<std::string> AccessTokenCache::Get(const std::function<lib::Result<json::Value>()>& sign_in) {
  // Held through the sign-in too, so callers arriving together wait for one sign-in and then share
  // its token. A failed sign-in stores nothing, and the next call tries again.
  std::lock_guard lock(mu_);
  if (!token_.empty() && now_() < end_) return token_;
  auto v = sign_in();
  if (!v.ok()) return v.error();
  const std::string token = MemberText(*v, "access_token");
  if (token.empty()) return lib::Errorf("%s: signing in: the answer holds no access token", vendor_);
  const std::string expires = MemberText(*v, "expires_in");
  // The token is dropped 60 seconds early so it doesn't run out during a call: 3600 gives 3540
  // seconds of use, and a missing lifetime counts as 300 and gives 240. A lifetime of 60 or less
  // gives 0, so the next call signs in again.
  const long seconds = expires.empty() ? 300 : std::atol(expires.c_str());
  token_ = token;
  end_ = now_() + std::chrono::seconds(std::max(0L, seconds - 60));
  return token_;
}

}  // namespace kestova::server::acme

namespace kestova::server::acme {

std::string Unquoted(std::string_view v) {
  // Strips one surrounding pair only; the size check keeps a lone quote from counting as both
  // ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The shared first half of Present and CleanUp: the zone must be found before its records can be
// listed, and either failure ends the operation before anything is written.
lib::Result<RecordAPIProvider::Found> RecordAPIProvider::Look(const lib::ContextPtr& ctx, const std::string& domain,
                                                             const std::string& key_authorization) {
  Found f;
  f.FQDN = BareName(ChallengeRecordName(domain));
  f.Value = ChallengeRecordValue(key_authorization);
  auto zone = FindZone(ctx, f.FQDN);
  if (!zone.ok()) return zone.error();
  f.Holder = std::move(*zone);
  auto records = List(ctx, f.Holder, f.FQDN);
  if (!records.ok()) return records.error();
  f.Records = std::move(*records);
  return f;
}

lib::Status RecordAPIProvider::Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                                       const std::string& key_authorization) {
  auto f = Look(ctx, domain, key_authorization);
  if (!f.ok()) return f.error();
  for (const Record& r : f->Records) {
    if (r.Value == f->Value) return {};  // already published
  }
  // Adds a record beside those already there. A domain and its wildcard are validated at the same
  // name, so another value may still be needed.
  return Create(ctx, f->Holder, f->FQDN, f->Value);
}

lib::Status RecordAPIProvider::CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                                       const std::string& key_authorization) {
  auto f = Look(ctx, domain, key_authorization);
  if (!f.ok()) return f.error();
  for (const Record& r : f->Records) {
    // Only records with this challenge's value go, duplicates included. The first failed delete
    // ends the loop and leaves the later ones in place.
    if (r.Value != f->Value) continue;
    if (lib::Status st = Delete(ctx, f->Holder, r); !st.ok()) return st;
  }
  return {};
}

lib::Result<json::Value> RecordRESTProvider::Call(const lib::ContextPtr& ctx, std::string_view step,
                                                  std::string method, const std::string& path,
                                                  std::string body) const {
  // Built before `method` is moved from in the next statement, since the headers may depend on it.
  const httpclient::Headers headers = CallHeaders(method, path);
  return api_.Call(ctx, step, std::move(method), base_ + path, headers, std::move(body));
}

httpclient::Headers RecordRESTProvider::CallHeaders(const std::string&, const std::string&) const { return auth_; }

lib::Status RecordRESTProvider::Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                                       const std::string& value) {
  auto res = Call(ctx, "creating the TXT record", "POST", RecordsPath(zone), JSONText(NewRecord(zone, fqdn, value)));
  if (!res.ok()) return res.error();
  return {};
}

lib::Status RecordRESTProvider::Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) {
  // The ID is escaped so that one containing "/" stays a single path segment.
  auto res = Call(ctx, "deleting the TXT record", "DELETE", RecordsPath(zone) + "/" + QueryEscape(record.ID));
  if (!res.ok()) return res.error();
  return {};
}

lib::Status RecordSetProvider::Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                                      const std::string& key_authorization) {
  const std::string fqdn = BareName(ChallengeRecordName(domain));
  const std::string value = ChallengeRecordValue(key_authorization);
  auto set = Read(ctx, fqdn);
  if (!set.ok()) return set.error();
  if (std::find(set->Values.begin(), set->Values.end(), value) != set->Values.end()) return {};
  // The write replaces the set, so the values already there are carried along; leaving them out
  // would drop other challenges' answers.
  std::vector<std::string> next = set->Values;
  next.push_back(value);
  return Write(ctx, fqdn, *set, next, "creating the TXT record");
}

lib::Status RecordSetProvider::CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                                      const std::string& key_authorization) {
  const std::string fqdn = BareName(ChallengeRecordName(domain));
  const std::string value = ChallengeRecordValue(key_authorization);
  auto set = Read(ctx, fqdn);
  if (!set.ok()) return set.error();
  std::vector<std::string> next;
  for (const std::string& v : set->Values) {
    if (v != value) next.push_back(v);
  }
  // An unchanged size means the value was absent, and the write is skipped.
  if (next.size() == set->Values.size()) return {};  // nothing of ours there
  // `next` is empty when ours was the only value, so Write must accept an empty list as well.
  return Write(ctx, fqdn, *set, next, "deleting the TXT record");
}

}  // namespace kestova::server::acme
