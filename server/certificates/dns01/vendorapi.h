// What the providers of the vendors' HTTP interfaces share: one JSON call
// with the vendor's error fields picked out of a refusal, the zones a name
// may sit in, and the record's name relative to its zone.
//
// A refusal reads "<vendor>: <step>: status <n>[: <code>] [<message>]": the
// vendor's own error fields only, never the request, its address or its
// headers, which carry the credentials.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/certificates/dns01/provider.h"

namespace kestova::server::acme {

// The vendor's error code and message of a refusal body ("" when absent).
struct VendorError {
  std::string Code;
  std::string Message;
};
using VendorErrorReader = std::function<VendorError(const json::Value& body)>;

class VendorAPI {
 public:
  VendorAPI(std::string vendor, const ProviderEnvironment& env, VendorErrorReader errors,
            httpclient::ClientOptions extra = {});

  // Sends the request; a 2xx answer gives its JSON body (null when empty),
  // any other status the vendor's refusal. `step` names the call in errors.
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, httpclient::Request req) const;
  lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                std::string url, const httpclient::Headers& header, std::string body = "") const;
  // The same for an answer that is not JSON: its raw body.
  lib::Result<httpclient::Response> CallRaw(const lib::ContextPtr& ctx, std::string_view step,
                                            httpclient::Request req) const;
  const std::string& vendor() const { return vendor_; }
  // Reads the error fields of a refusal from its raw body (a vendor that
  // answers in XML) in place of the JSON reader.
  void SetRawErrorReader(std::function<VendorError(std::string_view body)> reader) { raw_errors_ = std::move(reader); }

 private:
  std::string vendor_;
  VendorErrorReader errors_;
  std::function<VendorError(std::string_view body)> raw_errors_;
  httpclient::Client http_;
};

// The lower-case name without its final dot.
std::string BareName(std::string_view name);
// "a.b.example.test" -> {"a.b.example.test", "b.example.test", "example.test", "test"}.
std::vector<std::string> ZoneCandidates(std::string_view name);
// The longest of `zones` that is `name` or ends it (after a dot); "" none.
std::string LongestZone(std::string_view name, const std::vector<std::string>& zones);
// A zone at a vendor: its id there and its name.
struct VendorZone {
  std::string ID;
  std::string Name;  // bare
};
// The longest of the listed zones (names as the vendor gives them) that is
// `name` or ends it: the id of the first listed under that name, and the
// bare name; nullopt when none holds `name`.
std::optional<VendorZone> LongestListedZone(std::string_view name, const std::vector<VendorZone>& listed);
// `name` without ".zone" ("" when name is the zone itself).
std::string RelativeName(std::string_view name, std::string_view zone);
// The same, "@" when name is the zone itself.
std::string RelativeNameOrApex(std::string_view name, std::string_view zone);
// Percent-encoding of a query value or path segment (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view s);
// Text of a JSON member that is a string or a number; "" otherwise.
std::string MemberText(const json::Value& v, std::string_view key);
// The body of `v` as compact JSON.
std::string JSONText(const json::Value& v);
// The address without its trailing slashes.
std::string TrimmedURL(std::string url);

// A bearer token of a sign-in, kept until a minute before it ends. Calls
// from several threads wait on one another: while one signs in, the others
// wait for its token rather than sign in too.
class AccessTokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `vendor` names the provider in errors.
  explicit AccessTokenCache(std::string vendor, Clock now = &std::chrono::steady_clock::now)
      : vendor_(std::move(vendor)), now_(std::move(now)) {}

  // The kept token while it holds; otherwise the "access_token" of the
  // answer of `sign_in`, kept for its "expires_in" seconds (300 when the
  // answer gives none) less a minute. A failed sign-in keeps nothing.
  lib::Result<std::string> Get(const std::function<lib::Result<json::Value>()>& sign_in);

 private:
  const std::string vendor_;
  const Clock now_;
  std::mutex mu_;
  std::string token_;                           // guarded by mu_
  std::chrono::steady_clock::time_point end_;   // guarded by mu_
};

}  // namespace kestova::server::acme

namespace kestova::server::acme {

// A provider of an interface that lists, creates and deletes single TXT
// records of a zone: each challenge value is a record of its own, so the
// values of one name (a name and its wildcard) stay side by side, and
// removing one deletes exactly the record that holds it.
class RecordAPIProvider : public DNSProvider {
 public:
  struct Record {
    std::string ID;
    std::string Value;  // without surrounding quotes
  };
  using Zone = VendorZone;

  explicit RecordAPIProvider(ProviderTiming timing) : timing_(timing) {}
  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  ProviderTiming Timing() const override { return timing_; }

 protected:
  // The zone that holds the bare name `fqdn`.
  virtual lib::Result<Zone> FindZone(const lib::ContextPtr& ctx, const std::string& fqdn) = 0;
  // The TXT records of the bare name `fqdn` in `zone`.
  virtual lib::Result<std::vector<Record>> List(const lib::ContextPtr& ctx, const Zone& zone,
                                                const std::string& fqdn) = 0;
  virtual lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                             const std::string& value) = 0;
  virtual lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) = 0;

  static constexpr int kRecordTTL = 120;

 private:
  // The challenge record of `domain`: its bare name, its value, the zone
  // that holds it (`Holder`) and the TXT records already under its name.
  struct Found {
    std::string FQDN, Value;
    VendorZone Holder;
    std::vector<Record> Records;
  };
  lib::Result<Found> Look(const lib::ContextPtr& ctx, const std::string& domain, const std::string& key_authorization);

  ProviderTiming timing_;
};

// A RecordAPIProvider of a JSON interface below one base address, every
// call with the same credential headers (or the headers that a vendor signs
// each call with): a record is created by posting its body to the zone's
// list of records, and deleted at "<list>/<record id>".
class RecordRESTProvider : public RecordAPIProvider {
 protected:
  RecordRESTProvider(ProviderTiming timing, std::string vendor, std::string base, httpclient::Headers auth,
                     const ProviderEnvironment& env, VendorErrorReader errors)
      : RecordAPIProvider(timing),
        base_(TrimmedURL(std::move(base))),
        auth_(std::move(auth)),
        api_(std::move(vendor), env, std::move(errors)) {}

  // A call of `path` below the base address.
  virtual lib::Result<json::Value> Call(const lib::ContextPtr& ctx, std::string_view step, std::string method,
                                        const std::string& path, std::string body = "") const;
  // The credential headers of a call of `path` (with its query).
  virtual httpclient::Headers CallHeaders(const std::string& method, const std::string& path) const;
  // The path of the list of the zone's records.
  virtual std::string RecordsPath(const Zone& zone) const = 0;
  // The body that creates the TXT record `value` of the bare name `fqdn`.
  virtual json::Value NewRecord(const Zone& zone, const std::string& fqdn, const std::string& value) const = 0;

  lib::Status Create(const lib::ContextPtr& ctx, const Zone& zone, const std::string& fqdn,
                     const std::string& value) override;
  lib::Status Delete(const lib::ContextPtr& ctx, const Zone& zone, const Record& record) override;

  const std::string& vendor() const { return api_.vendor(); }

 private:
  const std::string base_;
  const httpclient::Headers auth_;
  const VendorAPI api_;
};

// A provider of an interface that keeps all TXT values of a name in one
// record set, written whole: publishing writes the set with the new value
// added, removing writes it without the value, and the last value's
// removal deletes the set. Other values of the name stay as they were.
class RecordSetProvider : public DNSProvider {
 public:
  // The set as read: what the write needs to replace it exactly.
  struct Set {
    std::string Zone;                 // the zone's id at the vendor
    std::string ZoneName;             // bare
    bool Exists = false;
    std::vector<std::string> Values;  // without surrounding quotes
    std::string Tag;                  // the vendor's version of the set ("" none)
    long TTL = 0;
  };

  explicit RecordSetProvider(ProviderTiming timing) : timing_(timing) {}
  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override;
  ProviderTiming Timing() const override { return timing_; }

 protected:
  // The TXT set of the bare name `fqdn` (Exists false when there is none).
  virtual lib::Result<Set> Read(const lib::ContextPtr& ctx, const std::string& fqdn) = 0;
  // Replaces `old` by `values`; an empty `values` deletes the set.
  virtual lib::Status Write(const lib::ContextPtr& ctx, const std::string& fqdn, const Set& old,
                            const std::vector<std::string>& values, std::string_view step) = 0;

  static constexpr int kRecordTTL = 120;

 private:
  ProviderTiming timing_;
};

// The value without one pair of surrounding double quotes.
std::string Unquoted(std::string_view value);

}  // namespace kestova::server::acme
