/*
 * Serves the administrator's view of the running configuration: reading it, changing it, reloading
 * or saving its file, and listing the certificates a server can use. ConfigHandlers creates one
 * ConfigRoutes object that its handlers share, and they meet in o_.config, whose members are read
 * and written here under its lock. Readers copy the configuration under a shared lock and mask
 * secrets in the copy. A PUT checks the whole body first, then applies it under the exclusive
 * lock, saves, and last triggers restarts. The JSON form of the body is assembled from the
 * configuration's own description.
 */
#include "server/core/admin/configapi/configapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/http/router/api.h"
#include "server/identity/groups/secrets.h"

namespace kestova::server {

namespace {

// Records of the routes ----------------------------------------------------------

struct apiConfigIPAddress {
  std::string Address;
  std::string Scope;
  static const lib::RecordInfo& Describe();
};

// The description is a function-local static: built on the first call, safely even when threads
// race for it, and valid as a reference until the program ends. The other Describe functions here
// work the same way.
const lib::RecordInfo& apiConfigIPAddress::Describe() {
  using Self = apiConfigIPAddress;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiConfigIPAddress")
                                          .KESTOVA_FIELD(Address, "address", kAlways)
                                          .KESTOVA_FIELD(Scope, "scope", kAlways)
                                          .Build();
  return info;
}

// The body of GET and PUT "/config": members of the configuration, with the
// keys and types of its description, among three members of the body's own.
// The groups of expert settings are answered by GET and read (then
// ignored) from a PUT; the answer to a PUT leaves them out.
template <bool kWithSettings>
struct ConfigBody {
  std::string Status;
  // Filled by GET alone; the answer to a PUT leaves it unset.
  std::optional<std::vector<apiConfigIPAddress>> GRPCServerAddressAvailable;
  std::string Password;  // a new password in a PUT; "" in every answer
  tConfig Config;        // only the members of kBodyMembers count
  static const lib::RecordInfo& Describe();
};
using apiConfigPayload = ConfigBody<true>;
using apiConfigUpdatedPayload = ConfigBody<false>;

// The members of the body in its order, each with how the body writes it.
struct BodyMember {
  // Tells DescribeBody where to look a row up: kOwn in the body's own description, the other two
  // in tConfig's. kSettings rows are also dropped from the body that answers a PUT.
  enum From : std::uint8_t { kOwn, kConfig, kSettings };
  std::string_view name;  // of the body's own member, or of the configuration's
  lib::Written written;
  From from;
};
using W = lib::Written;  // for the table below
// The order of rows is the order of keys in the JSON. A row makes a member readable and writable
// in the body but does not store it: apiConfigPUT copies members one by one, so a new setting
// needs its line there as well.
constexpr BodyMember kBodyMembers[] = {
    {"Status", W::kAlways, BodyMember::kOwn},
    {"grpcServerAddress", W::kAlways, BodyMember::kConfig},
    {"GRPCServerAddressAvailable", W::kAlways, BodyMember::kOwn},
    {"grpcServerPort", W::kAlways, BodyMember::kConfig},
    {"grpcServerCerts", W::kAlways, BodyMember::kConfig},
    {"grpcServerTlsVersions", W::kAlways, BodyMember::kConfig},
    {"user", W::kAlways, BodyMember::kConfig},
    {"Password", W::kAlways, BodyMember::kOwn},
    {"remoteSupportToken", W::kAlways, BodyMember::kConfig},
    {"remoteSupportEnabled", W::kAlways, BodyMember::kConfig},
    {"logLevel", W::kOmitEmpty, BodyMember::kConfig},
    {"saveTransactions", W::kAlways, BodyMember::kConfig},
    {"transactionMaxIdleTime", W::kOmitEmpty, BodyMember::kConfig},
    {"ttl", W::kAlways, BodyMember::kSettings},
    {"timeouts", W::kAlways, BodyMember::kSettings},
    {"intervals", W::kAlways, BodyMember::kSettings},
    {"retention", W::kAlways, BodyMember::kSettings},
    {"thresholds", W::kAlways, BodyMember::kSettings},
    {"delays", W::kAlways, BodyMember::kSettings},
};

// A member of a record's description by name; a name missing from the
// table above is a fault of this file, found by its first use.
const lib::FieldInfo& DescribedMember(const lib::RecordInfo& info, std::string_view name) {
  const lib::FieldInfo* f = info.Member(name);
  if (f == nullptr) {
    // A string_view need not end in a null byte, so "%.*s" gets the length with the pointer, and
    // as an int because printf expects one.
    std::fprintf(stderr, "%.*s has no member %.*s\n", static_cast<int>(info.name.size()), info.name.data(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *f;
}

// The configuration's member of row I inside a body.
template <class Body, std::size_t I>
void* ConfigMemberOf(void* body) {
  // Each instantiation has its own static, so the search by name happens once per body type and
  // row.
  static const lib::FieldInfo& f = DescribedMember(tConfig::Describe(), kBodyMembers[I].name);
  // Steps from the body to its Config, then lets tConfig's accessor find the member from there.
  // Passing the body itself to that accessor would give an address at the wrong offset.
  return f.member(&static_cast<Body*>(body)->Config);
}

// Builds the description of a body in two steps: RecordBuilder describes the body's three own
// members, then the loop follows kBodyMembers and takes each field from that or from tConfig. The
// index sequence supplies the row numbers as template arguments.
template <class Body, std::size_t... I>
lib::RecordInfo DescribeBody(std::string_view name, bool with_settings, std::index_sequence<I...>) {
  using Self = Body;
  const lib::RecordInfo own = lib::RecordBuilder<Self>(name)
                                  .KESTOVA_FIELD(Status, "status", kAlways)
                                  .KESTOVA_FIELD(GRPCServerAddressAvailable, "grpcServerAddressAvailable", kAlways)
                                  .KESTOVA_FIELD(Password, "password", kAlways)
                                  .Build();
  // The accessor is a plain function pointer and cannot carry a row number, so there is one
  // instantiation of ConfigMemberOf per row, at the same index as in kBodyMembers. Those for kOwn
  // rows exist too but must not be called: their names are not looked up in tConfig, and
  // DescribedMember aborts on a name it lacks.
  void* (*const config_member[])(void*) = {&ConfigMemberOf<Body, I>...};
  lib::RecordInfo info;
  info.name = name;
  for (std::size_t i = 0; i < std::size(kBodyMembers); ++i) {
    const BodyMember& row = kBodyMembers[i];
    // Of the 19 rows the last six are settings, so the body that answers a PUT has 13 fields.
    if (row.from == BodyMember::kSettings && !with_settings) continue;
    // This is a copy on purpose: the two changes below must not reach tConfig's own description,
    // which apiConfigRawGET uses to write the configuration.
    lib::FieldInfo f = DescribedMember(row.from == BodyMember::kOwn ? own : tConfig::Describe(), row.name);
    f.written = row.written;
    // tConfig's accessor expects a tConfig, but here it would be handed a body, so it is replaced
    // by the one that goes through Config. Own members already have an accessor made for the body.
    if (row.from != BodyMember::kOwn) f.member = config_member[i];
    info.fields.push_back(f);
  }
  // The fields were pushed by hand and not through RecordBuilder, so the keys are indexed here,
  // once the list is complete.
  info.IndexKeys();
  return info;
}

template <bool kWithSettings>
const lib::RecordInfo& ConfigBody<kWithSettings>::Describe() {
  // The static belongs to one value of kWithSettings, so the two bodies have separate descriptions
  // although they share this code.
  static const lib::RecordInfo info =
      DescribeBody<ConfigBody>(kWithSettings ? "apiConfigPayload" : "apiConfigUpdatedPayload", kWithSettings,
                               std::make_index_sequence<std::size(kBodyMembers)>());
  return info;
}

struct apiConfigUpdateResponsePayload {
  std::string Status;
  apiConfigUpdatedPayload Config;
  // Left empty, and so left out of the JSON, unless the port changed or the server had no TLS set
  // up before the PUT.
  std::string RedirectURL;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiConfigUpdateResponsePayload::Describe() {
  using Self = apiConfigUpdateResponsePayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiConfigUpdateResponsePayload")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Config, "config", kAlways)
                                          .KESTOVA_FIELD(RedirectURL, "redirectUrl", kOmitEmpty)
                                          .Build();
  return info;
}

// apiConfigGRPCServerCertificateAvailableGET fills this with a braced list by position. Swapping
// two of the strings here would still compile and put values under the wrong keys.
struct certificateOption {
  std::string UUID;
  std::string Name;
  std::string Subject;
  std::string ValidTo;
  bool IsExpired = false;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& certificateOption::Describe() {
  using Self = certificateOption;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("certificateOption")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Subject, "subject", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kAlways)
                                          .KESTOVA_FIELD(IsExpired, "isExpired", kAlways)
                                          .Build();
  return info;
}

struct availableCertificatesReply {
  std::string Status;
  std::vector<certificateOption> Certificates;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& availableCertificatesReply::Describe() {
  using Self = availableCertificatesReply;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("availableCertificatesReply")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Certificates, "certificates", kAlways)
                                          .Build();
  return info;
}

struct apiSetupChangePasswordPayload {
  std::string Password;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiSetupChangePasswordPayload::Describe() {
  using Self = apiSetupChangePasswordPayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSetupChangePasswordPayload")
                                          .KESTOVA_FIELD(Password, "password", kAlways)
                                          .Build();
  return info;
}

// Replies ---------------------------------------------------------------------------

void SuccessReply(Response& res, std::string_view message) {
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = std::string(message)});
}

// The record is turned into text before anything is written to the response, so a failure can
// still become a clean internal error instead of half a reply.
template <class R>
void RecordReply(Request& req, Response& res, const R& record) {
  auto text = lib::ToJSON(record);
  if (!text.ok()) return respondInternalError(req, res, text.error());
  res.JSONText(200, std::move(*text));
}

// Addresses -------------------------------------------------------------------------

struct ParsedIP {
  bool v4 = false;  // an IPv4 address, also one written as IPv4-mapped IPv6
  std::uint8_t bytes[16] = {};  // v4: the first four
};

// Tries IPv4 first, then IPv6, and returns nullopt when neither reads the whole text. inet_pton
// needs a terminated string, hence the copy, and it takes neither host names nor short IPv4 forms
// such as "10.1".
std::optional<ParsedIP> ParseIP(std::string_view text) {
  const std::string s(text);
  ParsedIP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ip.v4 = true;
    std::memcpy(ip.bytes, a6.s6_addr + 12, 4);
    return ip;
  }
  std::memcpy(ip.bytes, a6.s6_addr, 16);
  return ip;
}

enum class ListenKind { kInvalid, kAllIPv4, kAllIPv6, kIPv4, kIPv6 };

ListenKind ClassifyListenAddress(std::string_view address) {
  if (address == "0.0.0.0") return ListenKind::kAllIPv4;
  if (address == "::" || address == "::0") return ListenKind::kAllIPv6;
  auto ip = ParseIP(address);
  if (!ip) return ListenKind::kInvalid;
  return ip->v4 ? ListenKind::kIPv4 : ListenKind::kIPv6;
}

// User names ------------------------------------------------------------------------

std::optional<std::string> CheckUser(std::string_view user) {
  if (user.empty()) return "username is required";
  if (user.size() < 3) return "username must have at least 3 characters";
  if (user.size() > 50) return "username can have at most 50 characters";
  // Compared without regard to ASCII case, so "Support" and "SUPPORT" are refused as well.
  if (lib::EqualFoldAscii(user, "support")) return "username 'support' is reserved and cannot be used";
  for (std::size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    const bool punct = c == '.' || c == '-' || c == '_';
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !punct) return "username can only contain letters, digits, dot, hyphen and underscore";
    // Punctuation is allowed inside the name only: "a.b" passes, while ".ab" (i is 0) and "ab-" (i
    // + 1 is the size, 3) are refused.
    if (punct && (i == 0 || i + 1 == user.size())) {
      return "username must not start or end with dot, hyphen or underscore";
    }
  }
  return std::nullopt;
}

// The handlers ----------------------------------------------------------------------

// What the replies show in place of a secret that is set: the pages show
// the field as filled in, and a PUT that sends it back unchanged keeps the
// stored secret.
constexpr std::string_view kMaskedSecret = "********";

// An empty secret stays empty, so a page can tell "not set" from "set but hidden".
std::string MaskedSecret(const std::string& secret) { return secret.empty() ? "" : std::string(kMaskedSecret); }

// One object serves the requests of these routes, and its options stay as they are after
// construction; what changes is the configuration behind o_.config. That pointer and
// o_.certificates are used without a null check, so the caller has to supply them, while the
// logger and the callbacks may be missing.
class ConfigRoutes {
 public:
  explicit ConfigRoutes(ConfigAPIOptions o) : o_(std::move(o)) {
    // With a default in place, the handlers can call o_.clock->Now() without testing it; tests can
    // pass a clock of their own.
    if (o_.clock == nullptr) o_.clock = &lib::SystemClock();
  }

  void apiConfigGET(Request& req, Response& res);
  void apiConfigPUT(Request& req, Response& res);
  void apiConfigRawGET(Request& req, Response& res);
  void apiConfigGRPCServerCertificateAvailableGET(Request& req, Response& res);
  void apiConfigFileReloadPOST(Request& req, Response& res);
  void apiConfigFileOverwritePOST(Request& req, Response& res);
  void apiSetupChangePasswordPOST(Request& req, Response& res);

 private:
  // The certificate checks of a PUT; false after replying.
  bool CheckCertificates(Response& res, const std::vector<std::string>& uuids);
  void RestartRemoteSupport(bool token_changed, bool enabled_changed);
  // May be null, so each use tests it first.
  logging::Logger* log() const { return o_.logger; }

  ConfigAPIOptions o_;
};

void ConfigRoutes::apiConfigGET(Request& req, Response& res) {
  // Without an interfaceAddresses callback the list is empty rather than an error, and the page is
  // offered just the two wildcards.
  lib::Result<std::vector<std::string>> addresses =
      o_.interfaceAddresses ? o_.interfaceAddresses() : lib::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!addresses.ok()) {
    if (log()) log()->Errorf("API-Config error getting available addresses: %v", addresses.error());
    return respondErrorObject(res, 500, "failed to get available addresses");
  }
  // The wildcards are spelled the way ClassifyListenAddress matches them, so a choice sent back in
  // a PUT is recognised as "all interfaces".
  std::vector<apiConfigIPAddress> offered = {{"0.0.0.0", "Wildcard IPv4"}, {"::0", "Wildcard IPv6"}};
  for (const std::string& a : *addresses) {
    // An address without a scope, for example IPv6 multicast or text that does not parse, is not
    // offered.
    if (auto scope = AddressScope(a)) offered.push_back({a, *scope});
  }

  apiConfigPayload p;
  p.Status = "success";
  p.GRPCServerAddressAvailable = std::move(offered);
  {
    // The whole configuration is copied in one go, so its members belong to the same moment, and
    // the masking below touches the copy and not the live secrets.
    std::shared_lock lock(o_.config->lock);
    p.Config = *o_.config;
  }
  p.Config.remoteSupportToken = MaskedSecret(p.Config.remoteSupportToken);
  // No row of kBodyMembers writes the hash; clearing it means the copy that gets serialised does
  // not hold it either.
  p.Config.pwdHash.clear();
  RecordReply(req, res, p);
}

// Stops at the first entry that fails and sends that reply itself, so the caller must return
// without writing another. An unknown certificate gives 404, one that cannot be decoded 500, and
// the other faults 400.
bool ConfigRoutes::CheckCertificates(Response& res, const std::vector<std::string>& uuids) {
  const lib::Time now = o_.clock->Now();
  for (const std::string& entry : uuids) {
    const std::string uuid(lib::TrimSpace(entry));
    // Blank entries are passed over here because apiConfigPUT has already made sure that at least
    // one is not blank.
    if (uuid.empty()) continue;
    auto view = o_.certificates->getCertificate(uuid);
    if (!view) {
      if (log()) log()->Warnf("API-Config certificate '%s' not found", uuid);
      respondErrorObject(res, 404, lib::Sprintf("certificate '%s' not found", uuid));
      return false;
    }
    // A revoked certificate is not to be trusted by anyone who checks it.
    if (view->Revoked) {
      if (log()) log()->Errorf("API-Config certificate '%s' is revoked", uuid);
      respondErrorObject(res, 400, lib::Sprintf("certificate '%s' is revoked", uuid));
      return false;
    }
    auto material = view->decodedMaterial();
    if (!material.ok()) {
      if (log()) log()->Errorf("API-Config error decoding certificate '%s': %v", uuid, material.error());
      respondErrorObject(res, 500, lib::Sprintf("failed to decode certificate '%s'", uuid));
      return false;
    }
    // The server has to prove it owns the certificate, so one stored without its key cannot be
    // used to listen.
    if (material->key.empty()) {
      if (log()) log()->Warnf("API-Config certificate '%s' does not have private key", uuid);
      respondErrorObject(res, 400, lib::Sprintf("certificate '%s' must contain private key", uuid));
      return false;
    }
    auto cert = parseCertificatePEM(material->cert);
    if (!cert.ok()) {
      if (log()) log()->Errorf("API-Config error parsing certificate '%s': %v", uuid, cert.error());
      respondErrorObject(res, 400, lib::Sprintf("failed to parse certificate '%s'", uuid));
      return false;
    }
    const lib::Time not_after = certificateNotAfter(*cert);
    // Expiry is logged but does not refuse the certificate, which matches the list of available
    // ones: that offers expired certificates with isExpired set.
    if (not_after < now && log()) {
      log()->Warnf("API-Config using expired certificate '%s' (expired: %v)", uuid, not_after);
    }
    // The validator's own message goes to the client, so its wording is part of the reply.
    if (auto st = validateServerCertificate(*cert, uuid); !st.ok()) {
      if (log()) log()->Warnf("API-Config %v", st.error());
      respondErrorObject(res, 400, st.error().message());
      return false;
    }
  }
  return true;
}

// Works in a fixed order: steps 1 to 10 only read the body and may reply with an error, so a
// refused PUT leaves the running configuration as it was. Step 11 applies the values, 12 writes
// the file, 13 triggers restarts and 14 answers. A new check belongs before step 11.
void ConfigRoutes::apiConfigPUT(Request& req, Response& res) {
  apiConfigPayload body;
  if (!bindJSON(req, res, body)) return;
  tConfig& in = body.Config;

  // 1-3: addresses.
  if (in.grpcServerAddress.empty()) return respondErrorObject(res, 400, "grpcServerAddress is required");
  // Collects the trimmed addresses, which replace the raw ones in step 11. Comparing untrimmed
  // values there would report a change for a mere space.
  std::vector<std::string> addresses;
  bool all4 = false, all6 = false, some4 = false, some6 = false;
  for (const std::string& raw : in.grpcServerAddress) {
    const std::string a(lib::TrimSpace(raw));
    if (a.empty()) return respondErrorObject(res, 400, "grpcServerAddress contains empty value");
    switch (ClassifyListenAddress(a)) {
      case ListenKind::kInvalid:
        return respondErrorObject(res, 400, lib::Sprintf("invalid IP address: %s", a));
      case ListenKind::kAllIPv4: all4 = true; break;
      case ListenKind::kAllIPv6: all6 = true; break;
      case ListenKind::kIPv4: some4 = true; break;
      case ListenKind::kIPv6: some6 = true; break;
    }
    addresses.push_back(a);
  }
  if (all4 && some4) {
    return respondErrorObject(res, 400, "cannot combine 'all IPv4 interfaces' (0.0.0.0) with specific IPv4 addresses");
  }
  if (all6 && some6) {
    return respondErrorObject(res, 400, "cannot combine 'all IPv6 interfaces' (::0) with specific IPv6 addresses");
  }
  // 4: port.
  if (in.grpcServerPort < 1 || in.grpcServerPort > 65535) {
    return respondErrorObject(res, 400, "grpcServerPort must be between 1 and 65535");
  }
  // 5-6: certificates and TLS versions. A list of blank entries selects no
  // certificate either: the listener would have none to serve.
  bool any_certificate = false;
  for (const std::string& c : in.grpcServerCerts) any_certificate = any_certificate || !lib::TrimSpace(c).empty();
  if (!any_certificate) return respondErrorObject(res, 400, "at least one TLS certificate must be selected");
  if (in.grpcServerTlsVersions.empty()) return respondErrorObject(res, 400, "at least one TLS version must be selected");
  for (const std::string& v : in.grpcServerTlsVersions) {
    // Any other spelling, "TLS1.2" or "1.1" for example, is refused; entries are not trimmed here.
    if (v != "1.2" && v != "1.3") {
      return respondErrorObject(res, 400, "invalid TLS version, allowed values are '1.2' and/or '1.3'");
    }
  }
  // 7: every listed certificate.
  if (!CheckCertificates(res, in.grpcServerCerts)) return;
  // 8: log level.
  const std::string level(lib::TrimSpace(in.logLevel));
  // An empty level is accepted and stored as empty.
  if (!level.empty()) {
    const std::string lower = lib::AsciiLower(level);
    // Lower case serves the comparison alone. The level is stored as typed, so going from "info"
    // to "INFO" counts as a change in step 13.
    if (lower != "debug" && lower != "info" && lower != "warn" && lower != "error") {
      return respondErrorObject(res, 400, "invalid log level, allowed values are: debug, info, warn, error");
    }
  }
  // 9: user name.
  const std::string user(lib::TrimSpace(in.user));
  if (auto bad = CheckUser(user)) return respondErrorObject(res, 400, *bad);
  // 10: password.
  std::string hash;
  // An empty password means "leave it as it is": `hash` then stays empty, and step 11 does not
  // touch the stored one.
  if (!body.Password.empty()) {
    if (body.Password.size() < 8) return respondErrorObject(res, 400, "password must have at least 8 characters");
    // bcrypt is slow by design, so the hash is made before the lock is taken; inside it, requests
    // that read the configuration would have to wait.
    auto hashed = HashPassword(body.Password, kBcryptCost);
    if (!hashed.ok()) {
      if (log()) log()->Errorf("API-Config error hashing password: %v", hashed.error());
      return respondErrorObject(res, 500, "failed to change password");
    }
    hash = std::move(*hashed);
  }

  // 11: compare and apply the checked values. The masked token is the
  // stored one sent back.
  const std::string token(lib::TrimSpace(in.remoteSupportToken));
  // Only the decision is made here. The stored token is fetched later under the lock, so it is the
  // one current at the moment of writing.
  const bool keep_token = token == kMaskedSecret;
  in.grpcServerAddress = std::move(addresses);
  in.user = user;
  in.logLevel = level;
  in.remoteSupportToken = token;
  // An idle time below one minute would expire every transaction at once;
  // loading the file corrects it the same way.
  if (in.transactionMaxIdleTime < 1) in.transactionMaxIdleTime = 15;
  // Set under the lock and used after it is released, so that saving and restarting do not happen
  // while the configuration is locked.
  bool address_changed, port_changed, tls_versions_changed, cert_changed, level_changed, token_changed,
      enabled_changed, tls_before;
  tConfig& cfg = *o_.config;
  {
    // One exclusive lock covers both the comparison and the writes. Were it released in between,
    // another request could change a value and the flags would describe a difference that no
    // longer holds.
    std::unique_lock lock(cfg.lock);
    // Has to come before token_changed is worked out; otherwise the mask would differ from the
    // stored token, restart remote support and be saved as the token.
    if (keep_token) in.remoteSupportToken = cfg.remoteSupportToken;
    address_changed = in.grpcServerAddress != cfg.grpcServerAddress;
    port_changed = in.grpcServerPort != cfg.grpcServerPort;
    tls_versions_changed = in.grpcServerTlsVersions != cfg.grpcServerTlsVersions;
    cert_changed = in.grpcServerCerts != cfg.grpcServerCerts;
    level_changed = in.logLevel != cfg.logLevel;
    token_changed = in.remoteSupportToken != cfg.remoteSupportToken;
    enabled_changed = in.remoteSupportEnabled != cfg.remoteSupportEnabled;
    // Read before the new values go in. After them it would be true for any accepted PUT, since
    // steps 5 and 6 require a certificate and a TLS version.
    tls_before = !cfg.grpcServerCerts.empty() && !cfg.grpcServerTlsVersions.empty();

    // Members are copied one by one, because the body does not carry the whole configuration:
    // assigning `in` as a whole would overwrite the hash, the groups and the settings the PUT is
    // meant to ignore.
    cfg.grpcServerAddress = in.grpcServerAddress;
    cfg.grpcServerPort = in.grpcServerPort;
    cfg.grpcServerCerts = in.grpcServerCerts;
    cfg.grpcServerTlsVersions = in.grpcServerTlsVersions;
    cfg.user = in.user;
    cfg.logLevel = in.logLevel;
    cfg.saveTransactions = in.saveTransactions;
    cfg.remoteSupportToken = in.remoteSupportToken;
    cfg.remoteSupportEnabled = in.remoteSupportEnabled;
    if (!hash.empty()) cfg.pwdHash = hash;
    cfg.transactionMaxIdleTime = in.transactionMaxIdleTime;
  }
  if (!hash.empty() && log()) log()->Info("API-Config password has been changed");

  // 12: save.
  if (auto st = cfg.Save(); !st.ok()) {
    if (log()) log()->Errorf("API-Config error saving: %v", st.error());
    return respondErrorObject(res, 500, "failed to save configuration");
  }

  // 13: side effects.
  if (token_changed || enabled_changed) RestartRemoteSupport(token_changed, enabled_changed);
  if (level_changed) {
    if (log()) log()->Infof("API-Config detected log level change to '%s', reinitializing loggers...", level);
    if (o_.scheduleServerReload) o_.scheduleServerReload();
  }
  // !tls_before covers a server that had no certificate or no TLS version until now: it needs a
  // restart even when the address and port stay the same.
  if (address_changed || port_changed || tls_versions_changed || cert_changed || !tls_before) {
    if (log()) {
      log()->Infof(
          "API-Config starting server restart (addressChanged=%v, portChanged=%v, tlsChanged=%v, "
          "tlsVersionsChanged=%v, certChanged=%v)",
          address_changed, port_changed, !tls_before, tls_versions_changed, cert_changed);
    }
    if (o_.scheduleServerReload) o_.scheduleServerReload();
  }

  // 14: the reply: what was applied.
  apiConfigUpdateResponsePayload reply;
  reply.Status = "success";
  if (port_changed || !tls_before) {
    // The host is the one the client used, so the page stays on a name that works for it; its old
    // port is cut off and the new one added. With Host "gate:8080" and port 9000 the result points
    // to gate on 9000.
    reply.RedirectURL = lib::Sprintf("%s://%s:%d", "http", HostWithoutPort(req.Header("Host")), in.grpcServerPort);
    if (log()) log()->Infof("API-Config redirect URL: %s", reply.RedirectURL);
  }
  reply.Config.Status = "success";
  // Moves the checked values, not the raw body, into the reply, so the page shows trimmed text and
  // the corrected idle time. `in` must not be used after this. The new password is not copied,
  // which leaves "password" empty in the answer.
  reply.Config.Config = std::move(in);
  // When the mask was sent, `in` holds the real stored token since step 11, so it has to be masked
  // again before the reply is written.
  reply.Config.Config.remoteSupportToken = MaskedSecret(reply.Config.Config.remoteSupportToken);
  reply.Config.Config.pwdHash.clear();
  RecordReply(req, res, reply);
}

// Stops remote support and starts it again if the stored settings still call for it. A failed
// start is logged and does not fail the PUT, whose values are already saved. The two flags serve
// the log line alone.
void ConfigRoutes::RestartRemoteSupport(bool token_changed, bool enabled_changed) {
  if (log()) {
    log()->Infof("API-Config detected remote support change (tokenChanged=%v, enabledChanged=%v)", token_changed,
                 enabled_changed);
  }
  bool enabled;
  std::string token;
  {
    // Copies the two values and lets go of the lock before the callbacks run, so a slow start or
    // stop does not hold up other requests.
    std::shared_lock lock(o_.config->lock);
    enabled = o_.config->remoteSupportEnabled;
    token = o_.config->remoteSupportToken;
  }
  // Stopping comes first even when the token merely changed, so that the session with the old
  // token ends before one with the new token begins.
  if (o_.remoteSupport.stop) o_.remoteSupport.stop();
  if (enabled && !token.empty()) {
    // A missing start callback is turned into an error, so it ends in the same warning as a start
    // that failed.
    lib::Status st = o_.remoteSupport.start ? o_.remoteSupport.start(token)
                                            : lib::Status(lib::Error("remote support is not available"));
    if (!st.ok()) {
      if (log()) log()->Warnf("API-Config error starting remote support: %v", st.error());
    } else if (log()) {
      log()->Info("API-Config remote support has been started");
    }
  } else if (log()) {
    log()->Info("API-Config remote support has been stopped (disabled or token removed)");
  }
}

// Shows the configuration as its own description writes it, settings and groups included. The
// secrets are masked rather than cleared, so it can still be seen which of them are set.
void ConfigRoutes::apiConfigRawGET(Request& req, Response& res) {
  // The lambda keeps the copy in a scope of its own: once the text exists, the copy is gone and
  // only the masked form is left for the reply.
  auto text = [this] {
    tConfig shown;
    {
      std::shared_lock lock(o_.config->lock);
      shown = *o_.config;
    }
    shown.pwdHash = MaskedSecret(shown.pwdHash);
    shown.remoteSupportToken = MaskedSecret(shown.remoteSupportToken);
    // The reference matters: a loop by value would mask temporary copies and leave the secrets of
    // the groups in the output.
    for (tConfigGroup& g : shown.groups) MaskGroupSecrets(g);
    return lib::ToJSON(shown);
  }();
  if (!text.ok()) return respondInternalError(req, res, lib::Errorf("failed to marshal config: %w", text.error()));
  // The configuration is JSON already, so it is put in as it stands; writing it as a JSON string
  // would quote and escape it.
  res.Write(200, "application/json", lib::Sprintf("{\"status\":\"success\",\"config\":%s}", *text));
}

// Applies the tests of CheckCertificates but skips a certificate that fails instead of replying.
// The two have to stay in step, or the page would offer a choice that the PUT then refuses.
void ConfigRoutes::apiConfigGRPCServerCertificateAvailableGET(Request& req, Response& res) {
  const lib::Time now = o_.clock->Now();
  availableCertificatesReply reply;
  reply.Status = "success";
  for (const tStoredCertificate& view : o_.certificates->getCertificates()) {
    if (view.Revoked) continue;
    auto material = view.decodedMaterial();
    // One certificate that cannot be decoded, or lacks its key, is dropped without an error, so it
    // does not hide the usable ones.
    if (!material.ok() || material->cert.empty() || material->key.empty()) continue;
    auto cert = parseCertificatePEM(material->cert);
    if (!cert.ok()) continue;
    if (!validateServerCertificate(*cert, view.UUID).ok()) continue;
    const lib::Time not_after = certificateNotAfter(*cert);
    // The layout string is a pattern given by example: the end of validity comes out as
    // "2031-03-05 09:07:00", in UTC. The last value marks a certificate as expired when that time
    // lies before `now`.
    reply.Certificates.push_back({view.UUID, view.Name, certificateCommonName(*cert),
                                  lib::FormatLayout(not_after.UTC(), "2006-01-02 15:04:05"), not_after < now});
  }
  RecordReply(req, res, reply);
}

// Goes from file to memory. Unlike apiConfigPUT, this handler does not itself schedule a server
// reload or restart remote support.
void ConfigRoutes::apiConfigFileReloadPOST(Request&, Response& res) {
  if (auto st = o_.config->Reload(); !st.ok()) {
    if (log()) log()->Error("Failed to reload configuration from file", "error", st.error());
    return respondErrorObject(res, 500, "Failed to load configuration");
  }
  if (log()) log()->Info("Configuration has been successfully reloaded from file");
  SuccessReply(res, "Configuration has been successfully reloaded");
}

// The opposite direction: the values in memory replace those in the file, so edits made to the
// file by hand and not reloaded are lost.
void ConfigRoutes::apiConfigFileOverwritePOST(Request&, Response& res) {
  if (auto st = o_.config->Save(); !st.ok()) {
    if (log()) log()->Error("Failed to save configuration to file", "error", st.error());
    return respondErrorObject(res, 500, "Failed to save configuration");
  }
  if (log()) log()->Info("Configuration file has been successfully overwritten with current values");
  SuccessReply(res, "Configuration file has been successfully overwritten");
}

// Sets the password during initial setup, without the rest of the configuration. The order
// matters: the plain password is checked first, then hashed, then stored under the lock, then
// saved.
void ConfigRoutes::apiSetupChangePasswordPOST(Request& req, Response& res) {
  apiSetupChangePasswordPayload body;
  if (!bindJSON(req, res, body)) return;
  // Trimmed before the tests, so eight spaces count as no password and not as one of sufficient
  // length.
  const std::string password(lib::TrimSpace(body.Password));
  if (password.empty()) return respondErrorObject(res, 400, "password is required");
  if (password.size() < 8) return respondErrorObject(res, 400, "password must have at least 8 characters");
  // The login asks for a change for as long as the initial password works,
  // so taking it as the new one would ask again at every login.
  if (o_.config->env && !o_.config->env->initial_password_hash.empty() &&
      CheckPassword(o_.config->env->initial_password_hash, password)) {
    return respondErrorObject(res, 400, "the new password must differ from the initial password");
  }
  // Hashed before the lock is taken, for the same reason as in apiConfigPUT; the lock below covers
  // just the assignment.
  auto hash = HashPassword(password, kBcryptCost);
  if (!hash.ok()) {
    if (log()) log()->Error("Failed to hash password", "error", hash.error());
    return respondErrorObject(res, 500, "failed to change password");
  }
  {
    std::unique_lock lock(o_.config->lock);
    o_.config->pwdHash = *hash;
  }
  // The lock's block has ended by now. A failed save answers 500, with the new hash already in
  // memory.
  if (auto st = o_.config->Save(); !st.ok()) {
    if (log()) log()->Error("Failed to save configuration", "error", st.error());
    return respondErrorObject(res, 500, "failed to save configuration");
  }
  if (log()) log()->Info("Password has been changed successfully during initial setup");
  SuccessReply(res, "Password has been changed successfully");
}

}  // namespace

// Names the kind of network an address belongs to, by its leading bytes in network order. nullopt
// stands for text that is no address and for kinds that have no name here; apiConfigGET leaves
// those out.
std::optional<std::string> AddressScope(std::string_view address) {
  auto ip = ParseIP(address);
  if (!ip) return std::nullopt;
  const std::uint8_t* b = ip->bytes;
  if (ip->v4) {
    if (b[0] == 127) return "IPv4 Loopback";
    if (b[0] == 169 && b[1] == 254) return "IPv4 Link-Local";
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return "IPv4 Private";
    return "IPv4 Public";
  }
  static const std::uint8_t kZero[16] = {};
  if (b[0] == 0xFF || std::memcmp(b, kZero, 16) == 0) return std::nullopt;  // multicast, unspecified
  static const std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, 16) == 0) return "IPv6 Loopback";
  // Compares the first ten bits, fe80::/10. A second byte from 0x80 to 0xBF matches: 0x9A & 0xC0
  // is 0x80, while 0xC0 & 0xC0 stays 0xC0.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "IPv6 Link-Local";
  // Dropping the lowest bit lets both 0xFC and 0xFD match, that is fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return "IPv6 ULA (Private)";
  // Looks at the first three bits, 2000::/3, so first bytes 0x20 to 0x3F match: 0x2A & 0xE0 is
  // 0x20.
  if ((b[0] & 0xE0) == 0x20) return "IPv6 Global";
  return std::nullopt;
}

// Pairs each handler with its name, for the caller to connect to routes. The options are moved
// into one ConfigRoutes object that the returned handlers share.
std::vector<std::pair<std::string, HandlerFunc>> ConfigHandlers(ConfigAPIOptions opts) {
  auto r = std::make_shared<ConfigRoutes>(std::move(opts));
  auto bind = [r](void (ConfigRoutes::*m)(Request&, Response&)) -> HandlerFunc {
    // The shared pointer is captured by value, so the object lives as long as any of the handlers;
    // a reference to `r` would dangle once this function returns.
    return [r, m](Request& req, Response& res) { ((*r).*m)(req, res); };
  };
  return {
      {"apiConfigGET", bind(&ConfigRoutes::apiConfigGET)},
      {"apiConfigPUT", bind(&ConfigRoutes::apiConfigPUT)},
      {"apiConfigRawGET", bind(&ConfigRoutes::apiConfigRawGET)},
      {"apiConfigGRPCServerCertificateAvailableGET", bind(&ConfigRoutes::apiConfigGRPCServerCertificateAvailableGET)},
      {"apiConfigFileReloadPOST", bind(&ConfigRoutes::apiConfigFileReloadPOST)},
      {"apiConfigFileOverwritePOST", bind(&ConfigRoutes::apiConfigFileOverwritePOST)},
      {"apiSetupChangePasswordPOST", bind(&ConfigRoutes::apiSetupChangePasswordPOST)},
  };
}

}  // namespace kestova::server
