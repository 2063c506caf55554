// Fakes of the DNS vendors' HTTP interfaces for the provider tests, each on
// the loopback HTTP fake, each speaking the vendor's documented calls for
// zones and TXT records, checking the vendor's authentication, and keeping
// the records it was given:
//
//   auto fake = testing::NewCloudflareFake();
//   env.API.Cloudflare = fake->URL("/client/v4");
//   ... provider->Present(...) ...
//   EXPECT_THAT(fake->Values("_acme-challenge.www.example.test"), ElementsAre(value));
//   fake->Refuse(403);   // every call answers the vendor's refusal
//   fake->Stall(true);   // every call hangs (until the fake ends)
//
// Every fake serves the zones "example.test" and "sub.example.test".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "testutil/httpfake.h"

namespace kestova::server::acme::testing {

struct FakeRecord {
  std::string ID;
  std::string ZoneID;
  std::string Name;  // the bare full name, lower case
  std::string Value;
};

struct FakeZone {
  std::string ID;
  std::string Name;
};

// The records of one fake; used by its service under the fake's lock.
struct FakeStore {
  std::vector<FakeZone> Zones;
  std::vector<FakeRecord> Records;
  int NextID = 1001;
  const FakeZone* ZoneByID(std::string_view id) const;
  const FakeZone* ZoneByName(std::string_view name) const;
  FakeRecord& Add(std::string zone_id, std::string name, std::string value);
  bool Remove(std::string_view id);
};

// A request as the services see it.
struct FakeRequest {
  std::string Method;
  std::string Path;  // without the query, percent-decoded
  std::map<std::string, std::string> Query;
  std::string Body;
  json::Value JSON;  // the parsed body (null when none or not JSON)
  const testutil::RecordedRequest* Raw = nullptr;
  // The first value of the header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

using FakeService = std::function<testutil::FakeAnswer(FakeStore&, const FakeRequest&)>;
using FakeRefusal = std::function<testutil::FakeAnswer(int status)>;

class VendorFake {
 public:
  VendorFake(std::vector<FakeZone> zones, FakeService serve, FakeRefusal refusal);
  // The same over HTTPS with the certificate and key of `tls`.
  VendorFake(std::vector<FakeZone> zones, FakeService serve, FakeRefusal refusal, testutil::HTTPFakeTLS tls);
  ~VendorFake();
  VendorFake(const VendorFake&) = delete;
  VendorFake& operator=(const VendorFake&) = delete;

  std::string URL(std::string_view path) const { return http_->URL(path); }
  // The values of the bare full name, sorted.
  std::vector<std::string> Values(const std::string& name) const;
  std::size_t RecordCount() const;
  // Every call answers the vendor's refusal with `status` (0: none).
  void Refuse(int status);
  // Every call hangs without an answer until the fake ends.
  void Stall(bool on);
  std::vector<testutil::RecordedRequest> Requests() const { return http_->Requests(); }

 private:
  testutil::FakeAnswer Handle(const testutil::RecordedRequest& raw);

  mutable std::mutex mu_;
  FakeStore store_;   // guarded by mu_
  int refuse_ = 0;    // guarded by mu_
  bool stall_ = false;  // guarded by mu_
  const FakeService serve_;
  const FakeRefusal refusal_;
  std::unique_ptr<testutil::HTTPFake> http_;  // last: stopped before the state it serves
};

// A JSON answer.
testutil::FakeAnswer JSONAnswer(int status, const json::Value& body);

// Cloudflare (base "/client/v4"): a bearer token, or the e-mail with the
// global key.
std::unique_ptr<VendorFake> NewCloudflareFake(std::string token = "cf-token", std::string email = "admin@example.test",
                                              std::string key = "cf-global-key");
// DigitalOcean (base "/v2"): a bearer token.
std::unique_ptr<VendorFake> NewDigitalOceanFake(std::string token = "do-token");
// Hetzner DNS (base "/api/v1"): the "Auth-API-Token" header.
std::unique_ptr<VendorFake> NewHetznerFake(std::string token = "hz-token");
// Linode (base "/v4"): a bearer token.
std::unique_ptr<VendorFake> NewLinodeFake(std::string token = "li-token");

// IONOS (base "/dns/v1"): the "X-API-Key" header.
std::unique_ptr<VendorFake> NewIonosFake(std::string key = "pubprefix.io-secret");
// netcup (the endpoint "/run/webservice/servers/endpoint.php"): sign-in
// with the three values, then the session id on every action.
std::unique_ptr<VendorFake> NewNetcupFake(std::string customer = "12345", std::string key = "nc-api-key",
                                          std::string password = "nc-api-password");
// cPanel (the service's base, ZoneEdit at "/json-api/cpanel"):
// "Authorization: cpanel <user>:<token>".
std::unique_ptr<VendorFake> NewCPanelFake(std::string user = "cpuser", std::string token = "cp-token");
// Amazon Route 53 (base ""): Signature Version 4 of the access key for the
// service "route53" in `region`, checked by recomputing the signature.
std::unique_ptr<VendorFake> NewRoute53Fake(std::string access_key = "AKIDEXAMPLE",
                                           std::string secret = "r53-secret-key", std::string region = "us-east-1");

// Azure (sign-in at "/{tenant}/oauth2/v2.0/token", the Resource Manager at
// the base ""): the client-credentials grant, then its bearer token; record
// sets written whole under their etag.
std::unique_ptr<VendorFake> NewAzureFake(std::string tenant = "az-tenant", std::string client = "az-client",
                                         std::string secret = "az-secret", std::string subscription = "az-sub",
                                         std::string group = "dns-rg");

// Google Cloud DNS (the token service at "/token", the API at "/dns/v1",
// the metadata server at "/computeMetadata/v1/..." when `metadata`): the
// service-account assertion signed by the key GoogleTestKeyPEM(0) (or the
// user credentials "gc-client", "gc-secret", "gc-refresh"), then its
// bearer token; a change must name the set it replaces exactly.
std::unique_ptr<VendorFake> NewGCloudFake(std::string project = "gc-project", bool metadata = false);
// A test RSA key (0 or 1), made once per process.
const std::string& GoogleTestKeyPEM(int which);
// A service-account key file of the fake's account with the key `key`.
std::string GoogleServiceAccountJSON(int key = 0);

// OVH (base "/1.0", its clock ten minutes ahead): the application and
// consumer keys and the signature of each call, checked by recomputing it.
std::unique_ptr<VendorFake> NewOVHFake(std::string app_key = "ovh-app-key", std::string app_secret = "ovh-app-secret",
                                       std::string consumer_key = "ovh-consumer-key");

// Infoblox (HTTPS with a self-signed certificate, WAPI at "/wapi/v<n>"):
// HTTP Basic authentication; TXT records found by name, deleted by their
// reference.
std::unique_ptr<VendorFake> NewInfobloxFake(std::string user = "ib-user", std::string password = "ib-password");

// WEDOS (the WAPI at "/wapi/json"): the user and the hash of the user,
// the password and Prague's hour in every command.
std::unique_ptr<VendorFake> NewWedosFake(std::string user = "wd-user", std::string password = "wd-password");

// Active24 and Websupport (their shared interface at "/v2"): HTTP Basic
// with the key and the HMAC-SHA1 signature of the call, and a "Date".
std::unique_ptr<VendorFake> NewKeySecretFake(std::string key, std::string secret);

}  // namespace kestova::server::acme::testing
