// What the providers of the vendors' HTTP interfaces share: one JSON call
// with the vendor's error fields picked out of a refusal, the zones a name
// may sit in, and the record's name relative to its zone.
//
// A refusal reads "<vendor>: <step>: status <n>[: <code>] [<message>]": the
// vendor's own error fields only, never the request, its address or its
// headers, which carry the credentials.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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
// `name` without ".zone" ("" when name is the zone itself).
std::string RelativeName(std::string_view name, std::string_view zone);
// Percent-encoding of a query value or path segment (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view s);
// Text of a JSON member that is a string or a number; "" otherwise.
std::string MemberText(const json::Value& v, std::string_view key);
// The body of `v` as compact JSON.
std::string JSONText(const json::Value& v);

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
  struct Zone {
    std::string ID;
    std::string Name;  // bare
  };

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
  ProviderTiming timing_;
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
