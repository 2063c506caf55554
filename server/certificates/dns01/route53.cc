// Amazon Route 53 (REST interface 2013-04-01, XML), every request signed
// with Signature Version 4 for the service "route53". The TXT record set of
// the name holds every challenge value: publishing upserts the set with the
// new value added, removing upserts it without the value, and the last
// value's removal deletes the set exactly as it stands.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "lib/time.h"
#include "server/certificates/dns01/providers.h"
#include "server/certificates/dns01/route53_xml.h"
#include "server/certificates/dns01/sigv4.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

// Turns each challenge into a read, a local edit and one write of a whole record set. Change finds
// the zone, reads the current set, works out the next one and posts it; every request on that path
// goes through Call, which signs it and returns the raw body for the XML readers at the end. The
// read has to come first, because an upsert replaces the set and would drop values it does not
// list. Apart from the zone id, which may be configured, nothing is remembered between calls.
constexpr const char* kAPIVersion = "/2013-04-01";
// Request documents must declare this namespace.
constexpr const char* kNamespace = "https://route53.amazonaws.com/doc/2013-04-01/";

// Escapes for element text and double-quoted attributes. A stored value such as "abc", quotes
// included, becomes &quot;abc&quot;.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// "https://host:port/base" -> host:port and the path prefix.
void SplitURL(const std::string& url, std::string& host, std::string& prefix) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto slash = url.find('/', start);
  host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  prefix = slash == std::string::npos ? "" : url.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
}

class Route53Provider : public DNSProvider {
 public:
  Route53Provider(const AWSRoute53Credentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : timing_(timing),
        zone_id_(creds.HostedZoneID),
        signer_{.AccessKeyID = creds.AccessKeyID,
                .SecretAccessKey = creds.SecretAccessKey,
                .Region = creds.Region.empty() ? "us-east-1" : creds.Region,
                .Service = "route53"},
        base_(TrimmedURL(env.API.Route53)),
        api_("route53", env, nullptr) {
    // Host and prefix are kept apart from base_ because the signature covers them separately,
    // while the request is sent to the full URL.
    SplitURL(base_, host_, prefix_);
    api_.SetRawErrorReader(ParseRoute53Error);
    // Accepts the id in the form the API reports it, "/hostedzone/Z1", as well as plain "Z1". The
    // 12 characters removed are the length of the prefix; the paths built later add it again.
    if (lib::StartsWith(zone_id_, "/hostedzone/")) zone_id_.erase(0, 12);
  }

  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    return Change(ctx, domain, key_authorization, true);
  }
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    return Change(ctx, domain, key_authorization, false);
  }
  ProviderTiming Timing() const override { return timing_; }

 private:
  // One signed call; the answer's XML document.
  lib::Result<std::string> Call(const lib::ContextPtr& ctx, std::string_view step, const std::string& method,
                                const std::string& path, const std::string& query, std::string body = "") const {
    const lib::Time now = lib::SystemClock().Now().UTC();
    // One timestamp serves both the header and the signature; two clock readings could differ and
    // the signature would not match. The layout has no zone mark, so the "Z" is appended to the
    // UTC time.
    const std::string amz_date = lib::FormatLayout(now, "20060102T150405") + "Z";
    // The server sees the prefix as part of the path, so it must be signed too.
    const std::string full_path = prefix_ + path;
    // The same list is signed and sent. A header changed after signing would make the server
    // compute a different signature.
    std::vector<std::pair<std::string, std::string>> signed_headers = {{"Host", host_}, {"X-Amz-Date", amz_date}};
    if (!body.empty()) signed_headers.emplace_back("Content-Type", "application/xml");
    httpclient::Request req;
    req.Method = method;
    req.URL = base_ + path + (query.empty() ? "" : "?" + query);
    req.Header = signed_headers;
    // Appended to the request only, since the signature cannot cover itself. The body is still
    // needed here, which is why it is moved into the request afterwards.
    req.Header.emplace_back("Authorization",
                            signer_.Authorization(method, full_path, query, signed_headers, body, amz_date));
    req.Body = std::move(body);
    auto res = api_.CallRaw(ctx, step, std::move(req));
    if (!res.ok()) return res.error();
    return res->Body;
  }

  // A configured id is returned without a request. Otherwise all pages are collected before
  // choosing, because a longer and therefore closer match may be on a later page.
  lib::Result<std::string> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) const {
    if (!zone_id_.empty()) return zone_id_;
    std::vector<std::string> names, ids;
    std::string marker;
    // The bound ends the loop even if the service keeps returning markers; at 100 zones a page it
    // allows 100,000 zones.
    for (int page = 0; page < 1000; ++page) {
      auto body = Call(ctx, "listing the hosted zones", "GET", std::string(kAPIVersion) + "/hostedzone",
                       marker.empty() ? "maxitems=100" : "marker=" + QueryEscape(marker) + "&maxitems=100");
      if (!body.ok()) return body.error();
      auto page_of = ParseRoute53Zones(*body);
      if (!page_of.ok()) return page_of.error();
      // names and ids grow in step, so an index found in one is valid in the other.
      names.insert(names.end(), page_of->Names.begin(), page_of->Names.end());
      ids.insert(ids.end(), page_of->IDs.begin(), page_of->IDs.end());
      marker = page_of->NextMarker;
      if (marker.empty()) break;
    }
    const std::string zone = LongestZone(fqdn, names);
    // An empty zone means that no name matched, and the loop is skipped. If two public zones share
    // a name, the first one listed is taken.
    for (std::size_t i = 0; i < names.size() && !zone.empty(); ++i) {
      if (BareName(names[i]) == zone) return ids[i];
    }
    return lib::Errorf("route53: no public hosted zone holds %s", fqdn);
  }

  struct RecordSet {
    std::vector<std::string> values;  // as stored: quoted
    long ttl = 0;
  };

  // The listing starts at the given name and runs on from there, so a name without a TXT set may
  // yield its successor. The reader filters by name and type, and the result is then an empty set
  // with TTL 0.
  lib::Result<RecordSet> Current(const lib::ContextPtr& ctx, const std::string& zone, const std::string& fqdn) const {
    auto body = Call(ctx, "reading the TXT record set", "GET",
                     std::string(kAPIVersion) + "/hostedzone/" + QueryEscape(zone) + "/rrset",
                     "name=" + QueryEscape(fqdn + ".") + "&type=TXT&maxitems=1");
    if (!body.ok()) return body.error();
    auto parsed = ParseRoute53RecordSet(*body, fqdn);
    if (!parsed.ok()) return parsed.error();
    return RecordSet{std::move(parsed->Values), parsed->TTL};
  }

  // The set is written out in full, as both UPSERT and DELETE need its TTL and all its values. The
  // action is inserted unescaped and must be one of the literals chosen in Change.
  static std::string ChangeBody(const std::string& action, const std::string& fqdn, const RecordSet& set) {
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    b += "<ChangeResourceRecordSetsRequest xmlns=\"" + std::string(kNamespace) + "\"><ChangeBatch>";
    b += "<Comment>ACME challenge</Comment><Changes><Change><Action>" + action + "</Action>";
    b += "<ResourceRecordSet><Name>" + XMLEscape(fqdn + ".") + "</Name><Type>TXT</Type>";
    b += "<TTL>" + std::to_string(set.ttl) + "</TTL><ResourceRecords>";
    for (const std::string& v : set.values) b += "<ResourceRecord><Value>" + XMLEscape(v) + "</Value></ResourceRecord>";
    b += "</ResourceRecords></ResourceRecordSet></Change></Changes></ChangeBatch></ChangeResourceRecordSetsRequest>";
    return b;
  }

  // Adding "b" to a stored {"a"} posts an UPSERT of {"a","b"}; removing "a" then posts an UPSERT
  // of {"b"}; removing "b" posts a DELETE of {"b"}.
  lib::Status Change(const lib::ContextPtr& ctx, const std::string& domain, const std::string& key_authorization,
                     bool add) {
    // The bare form is what the record set reader compares with; the final dot is put back where a
    // request needs it.
    const std::string fqdn = BareName(ChallengeRecordName(domain));
    // Quoted to match the stored form, so the search below can compare whole strings.
    const std::string value = "\"" + ChallengeRecordValue(key_authorization) + "\"";
    auto zone = FindZone(ctx, fqdn);
    if (!zone.ok()) return zone.error();
    auto set = Current(ctx, *zone, fqdn);
    if (!set.ok()) return set.error();
    const auto it = std::find(set->values.begin(), set->values.end(), value);
    std::string action = "UPSERT";
    RecordSet next = *set;
    if (add) {
      // Makes a repeated Present harmless: no second copy is added and no change is posted.
      if (it != set->values.end()) return {};  // already published
      next.values.push_back(value);
      // A set has a single TTL, so values already in it take this one as well.
      next.ttl = kRecordTTL;
    } else {
      if (it == set->values.end()) return {};  // nothing of ours left
      // The iterator belongs to set->values, not to the copy, so its offset is carried over to
      // next.
      next.values.erase(next.values.begin() + (it - set->values.begin()));
      // A record set cannot be stored without values, so the last removal needs a different
      // action.
      if (next.values.empty()) {
        action = "DELETE";  // the set exactly as it stands
        // Brings back the erased value along with the TTL that was read; Route 53 rejects a DELETE
        // whose values or TTL differ from the stored set.
        next = *set;
      }
    }
    auto res = Call(ctx, add ? "creating the TXT record" : "deleting the TXT record", "POST",
                    std::string(kAPIVersion) + "/hostedzone/" + QueryEscape(*zone) + "/rrset", "",
                    ChangeBody(action, fqdn, next));
    // Success means that the service accepted the change. Nothing here waits for it to reach the
    // name servers.
    if (!res.ok()) return res.error();
    return {};
  }

  static constexpr long kRecordTTL = 120;

  const ProviderTiming timing_;
  // Not const, because the constructor strips the prefix. Empty means that the zone is looked up
  // for each challenge.
  std::string zone_id_;
  const SigV4Signer signer_;
  std::string base_, host_, prefix_;
  VendorAPI api_;
};

}  // namespace

// Only the key pair is mandatory, as no request can be signed without it. An empty region or zone
// id is valid and handled by the provider.
lib::Result<DNSProviderPtr> newAWSProvider(const AWSRoute53Credentials& creds, ProviderTiming timing,
                                           const ProviderEnvironment& env) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return lib::Error("route53: access key id and secret access key required");
  }
  return DNSProviderPtr(std::make_unique<Route53Provider>(creds, timing, env));
}

}  // namespace kestova::server::acme

namespace kestova::server::acme {

namespace {

// The length is passed along because a string_view need not end in a null character. False means
// malformed XML.
bool Load(pugi::xml_document& doc, std::string_view xml) {
  // No entity of the document's own is expanded: pugixml reads none.
  return static_cast<bool>(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8));
}

}  // namespace

lib::Result<Route53ZonePage> ParseRoute53Zones(std::string_view xml) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return lib::Error("route53: the zone list is not XML");
  pugi::xml_node list = doc.child("ListHostedZonesResponse");
  // Well-formed XML with another root is an error too, so that an unexpected answer is not
  // mistaken for an account without zones.
  if (!list) return lib::Error("route53: the answer is not a zone list");
  Route53ZonePage out;
  for (pugi::xml_node z : list.child("HostedZones").children("HostedZone")) {
    // Public resolvers do not see private zones, so a challenge record placed in one could not be
    // validated.
    if (std::string_view(z.child("Config").child_value("PrivateZone")) == "true") continue;
    std::string id = z.child_value("Id");
    if (lib::StartsWith(id, "/hostedzone/")) id.erase(0, 12);
    out.Names.emplace_back(z.child_value("Name"));
    out.IDs.push_back(std::move(id));
  }
  // The marker is taken only from a truncated page; otherwise it stays empty, which ends the loop
  // in FindZone.
  if (std::string_view(list.child_value("IsTruncated")) == "true") out.NextMarker = list.child_value("NextMarker");
  return out;
}

lib::Result<Route53RecordSet> ParseRoute53RecordSet(std::string_view xml, std::string_view fqdn) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return lib::Error("route53: the record sets are not XML");
  pugi::xml_node sets = doc.child("ListResourceRecordSetsResponse");
  if (!sets) return lib::Error("route53: the answer is not a record set list");
  Route53RecordSet out;
  for (pugi::xml_node set : sets.child("ResourceRecordSets").children("ResourceRecordSet")) {
    // fqdn must come without its final dot, since only the answer's name is passed through
    // BareName.
    if (BareName(set.child_value("Name")) != fqdn || std::string_view(set.child_value("Type")) != "TXT") continue;
    // A missing TTL element reads as an empty string and gives 0.
    out.TTL = std::strtol(set.child_value("TTL"), nullptr, 10);
    for (pugi::xml_node r : set.child("ResourceRecords").children("ResourceRecord")) {
      out.Values.emplace_back(r.child_value("Value"));
    }
  }
  return out;
}

// Does not fail: unreadable XML gives an empty error, and a missing element gives an empty field,
// since pugixml's null nodes can be queried.
VendorError ParseRoute53Error(std::string_view xml) {
  pugi::xml_document doc;
  if (!Load(doc, xml)) return {};
  pugi::xml_node err = doc.child("ErrorResponse").child("Error");
  return {err.child_value("Code"), err.child_value("Message")};
}

}  // namespace kestova::server::acme
