/*
 * Maps the bodies of the external CA API to and from C++ structs and checks what comes in. Each
 * Describe ties a struct's fields to JSON member names in a table built on the first call and
 * shared by later ones. decodeBody takes text through json::Parse and lib::FromValue into a
 * struct, then runs the struct's own Validate where there is one. Those Validate methods test only
 * that required values are present; the form of names and addresses is checked by
 * validateSubjectNames, which decodeBody does not call, so a caller has to run it on the decoded
 * values.
 */
#include "server/certificates/externalca/api.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"

namespace kestova::server::externalca {

// The quoted strings are the JSON names, so a C++ field can be renamed freely while changing a
// string changes the format clients see. The function-local static is initialised once even when
// several threads call first, and the returned reference stays good afterwards.
const lib::RecordInfo& apiACMEConfig::Describe() {
  using Self = apiACMEConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiACMEConfig")
                                          .KESTOVA_FIELD(DirectoryURL, "directoryUrl", kAlways)
                                          .KESTOVA_FIELD(Email, "email", kAlways)
                                          .KESTOVA_FIELD(DNSProvider, "dnsProvider", kAlways)
                                          .KESTOVA_FIELD(DNSCredentials, "dnsCredentials", kOmitEmpty)
                                          .KESTOVA_FIELD(DNSPropagation, "dnsPropagation", kOmitEmpty)
                                          .KESTOVA_FIELD(EABKeyID, "eabKeyId", kOmitEmpty)
                                          .KESTOVA_FIELD(EABHMACKey, "eabHmacKey", kOmitEmpty)
                                          .Build();
  return info;
}

// Only serverUrl and authType are kAlways. The login members and clientCertUuid are both
// kOmitEmpty, so a configuration can carry one kind of credential without blank members for the
// other.
const lib::RecordInfo& apiESTConfig::Describe() {
  using Self = apiESTConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiESTConfig")
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(AuthType, "authType", kAlways)
                                          .KESTOVA_FIELD(Username, "username", kOmitEmpty)
                                          .KESTOVA_FIELD(Password, "password", kOmitEmpty)
                                          .KESTOVA_FIELD(ClientCertUUID, "clientCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(CACertUUID, "caCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(SkipVerify, "skipVerify", kOmitEmpty)
                                          .Build();
  return info;
}

// Unlike the EST configuration there is no authType or user name here; the one credential member
// is challengePassword.
const lib::RecordInfo& apiSCEPConfig::Describe() {
  using Self = apiSCEPConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSCEPConfig")
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(ChallengePassword, "challengePassword", kOmitEmpty)
                                          .KESTOVA_FIELD(CAIdentifier, "caIdentifier", kOmitEmpty)
                                          .KESTOVA_FIELD(CACertUUID, "caCertUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(SkipVerify, "skipVerify", kOmitEmpty)
                                          .Build();
  return info;
}

// The protocol settings sit in nested objects, all kOmitEmpty, so a CA of one type needs only its
// own block beside the common members. This type is also a decodeBody target, so its names apply
// to incoming bodies as well.
const lib::RecordInfo& apiExternalCADetail::Describe() {
  using Self = apiExternalCADetail;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiExternalCADetail")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kAlways)
                                          .KESTOVA_FIELD(ACME, "acme", kOmitEmpty)
                                          .KESTOVA_FIELD(EST, "est", kOmitEmpty)
                                          .KESTOVA_FIELD(SCEP, "scep", kOmitEmpty)
                                          .Build();
  return info;
}

// A flat row rather than nested blocks: the ACME members and serverUrl stand side by side and are
// kOmitEmpty, as a CA of one type does not fill them all. Passwords and EAB values have no member
// here, so a list cannot carry them.
const lib::RecordInfo& apiExternalCAListItem::Describe() {
  using Self = apiExternalCAListItem;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiExternalCAListItem")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kAlways)
                                          .KESTOVA_FIELD(DirectoryURL, "directoryUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(Email, "email", kOmitEmpty)
                                          .KESTOVA_FIELD(DNSProvider, "dnsProvider", kOmitEmpty)
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& apiACMEServer::Describe() {
  using Self = apiACMEServer;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiACMEServer")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(URL, "url", kAlways)
                                          .KESTOVA_FIELD(RequireEAB, "requireEab", kAlways)
                                          .KESTOVA_FIELD(IsFree, "isFree", kAlways)
                                          .Build();
  return info;
}

// One row shape serves local and external CAs, with isLocal as a kAlways member to tell them
// apart. autoRenew and renewBeforeDays are kOmitEmpty here although apiExternalCAListItem has them
// as kAlways, so the two lists differ in which members a reader can count on.
const lib::RecordInfo& apiUnifiedCAListItem::Describe() {
  using Self = apiUnifiedCAListItem;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiUnifiedCAListItem")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(CAType, "caType", kAlways)
                                          .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(IsLocal, "isLocal", kAlways)
                                          .KESTOVA_FIELD(Subject, "subject", kOmitEmpty)
                                          .KESTOVA_FIELD(ValidFrom, "validFrom", kOmitEmpty)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kOmitEmpty)
                                          .KESTOVA_FIELD(Revoked, "revoked", kOmitEmpty)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kOmitEmpty)
                                          .KESTOVA_FIELD(RenewBeforeDays, "renewBeforeDays", kOmitEmpty)
                                          .KESTOVA_FIELD(DirectoryURL, "directoryUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(Email, "email", kOmitEmpty)
                                          .KESTOVA_FIELD(DNSProvider, "dnsProvider", kOmitEmpty)
                                          .KESTOVA_FIELD(HasAccountKey, "hasAccountKey", kOmitEmpty)
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kOmitEmpty)
                                          .Build();
  return info;
}

namespace {

// The enrolment request's members, in the order of both bodies.
template <class Self>
lib::RecordBuilder<Self>& EnrollmentFields(lib::RecordBuilder<Self>& b) {
  // Works on the caller's builder and returns a reference to it, so each caller can append its own
  // members after the shared ones. A member added here appears in both the EST and SCEP requests.
  return b.KESTOVA_FIELD(CommonName, "commonName", kAlways)
      .KESTOVA_FIELD(Organization, "organization", kAlways)
      .KESTOVA_FIELD(Country, "country", kAlways)
      .KESTOVA_FIELD(Province, "province", kAlways)
      .KESTOVA_FIELD(Locality, "locality", kAlways)
      .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
      .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
      .KESTOVA_FIELD(EmailAddresses, "emailAddresses", kAlways)
      .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kAlways);
}

}  // namespace

// Tests presence only. Length and characters are left to validateCommonName.
lib::Status apiEnrollmentCertRequest::Validate() const {
  if (CommonName.empty()) return lib::Error("commonName is required");
  return {};
}

const lib::RecordInfo& apiESTCertRequest::Describe() {
  using Self = apiESTCertRequest;
  // EnrollmentFields takes a non-const reference, which cannot bind to a temporary, so the builder
  // needs a name. The lambda gives it a scope while keeping the static's initialisation a single
  // step, and Build() runs before b goes away.
  static const lib::RecordInfo info = [] {
    lib::RecordBuilder<Self> b("apiESTCertRequest");
    return EnrollmentFields(b).KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways).Build();
  }();
  return info;
}

const lib::RecordInfo& apiSCEPCertRequest::Describe() {
  using Self = apiSCEPCertRequest;
  static const lib::RecordInfo info = [] {
    lib::RecordBuilder<Self> b("apiSCEPCertRequest");
    // challengePassword goes between the shared members and autoRenew, so the order differs from
    // the EST request only by that one insertion.
    return EnrollmentFields(b)
        .KESTOVA_FIELD(ChallengePassword, "challengePassword", kAlways)
        .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
        .Build();
  }();
  return info;
}

const lib::RecordInfo& apiExternalCACertRequest::Describe() {
  using Self = apiExternalCACertRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiExternalCACertRequest")
                                          .KESTOVA_FIELD(Domains, "domains", kAlways)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kAlways)
                                          .KESTOVA_FIELD(AutoRenew, "autoRenew", kAlways)
                                          .Build();
  return info;
}

// Looks at the number of domains and not at their content: an empty list fails, while a list
// holding one empty string passes this check.
lib::Status apiExternalCACertRequest::Validate() const {
  if (Domains.empty()) return lib::Error("domains is required and must have at least one element");
  return {};
}

// Fills out from a JSON object and reports the first failure. A failed Validate comes after the
// fields have been written, so out should be used only when the status is ok.
template <class R>
lib::Status decodeBody(std::string_view text, R& out, bool empty_is_object) {
  // A body of nothing but white space either fails or counts as "{}", as the caller chooses. In
  // the second case Validate still runs, so a certificate request without domains is refused even
  // then.
  if (lib::TrimSpace(text).empty()) {
    if (!empty_is_object) return lib::Error("EOF");
    text = "{}";
  }
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  // Valid JSON such as [] or null parses without error, so the type is tested before the fields
  // are read.
  if (v->type() != json::Value::Type::kObject) return lib::Error("the body is not a JSON object");
  if (lib::Status st = lib::FromValue(*v, out); !st.ok()) return st;
  // The requires expression makes the call only for types that have Validate; the others compile
  // without it and end at the plain success below.
  if constexpr (requires { out.Validate(); }) return out.Validate();
  return {};
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new body type needs its own line.
template lib::Status decodeBody(std::string_view, apiExternalCADetail&, bool);
template lib::Status decodeBody(std::string_view, apiESTCertRequest&, bool);
template lib::Status decodeBody(std::string_view, apiSCEPCertRequest&, bool);
template lib::Status decodeBody(std::string_view, apiExternalCACertRequest&, bool);

lib::Status validateCommonName(std::string_view cn) {
  // Compiled once and reused; RE2 allows matching on one const object from several threads.
  static const re2::RE2 pattern(R"(^[a-zA-Z0-9._\- ]+$)");
  if (cn.empty()) return lib::Error("common name is required");
  // Counts bytes, which equal characters for any name that can pass, since the pattern admits only
  // ASCII. A name of 64 passes and one of 65 fails. The pattern has no asterisk, so
  // "*.example.com" is refused as a common name although validateDNSName takes it.
  if (cn.size() > 64) return lib::Error("common name too long (max 64 characters)");
  if (!re2::RE2::FullMatch(re2::StringPiece(cn.data(), cn.size()), pattern)) {
    return lib::Error("common name contains invalid characters");
  }
  return {};
}

lib::Status validateDNSName(std::string_view name) {
  // Each label starts and ends with a letter or digit and has at most 1 + 61 + 1 = 63 characters,
  // with hyphens only inside. A single label such as "localhost" passes; an underscore, an empty
  // label or a trailing dot does not.
  static const re2::RE2 pattern(
      R"(^[a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?)*$)");
  if (name.empty()) return lib::Error("DNS name cannot be empty");
  // Measured before the wildcard is removed, so "*." counts towards the 253.
  if (name.size() > 253) return lib::Error("DNS name too long (max 253 characters)");
  // Only one leading wildcard is taken off: "*.example.com" is matched as "example.com", but
  // "*.*.example.com" leaves "*.example.com" and fails. A bare "*." leaves nothing, which the
  // pattern refuses. The error below prints the shortened name.
  if (name.size() > 1 && name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern)) {
    return lib::Error(lib::Sprintf("invalid DNS name format: %s", name));
  }
  return {};
}

lib::Status validateIPAddress(std::string_view ip) {
  if (ip.empty()) return lib::Error("IP address cannot be empty");
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(ip);
  unsigned char buf[16];
  if (text.find('\0') == std::string::npos &&
      (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)) {
    return {};
  }
  return lib::Error(lib::Sprintf("invalid IP address: %s", ip));
}

// Stops at the first error, in the order common name, DNS names, IP addresses, so one bad value
// hides later ones. Empty lists pass, but the common name must be there.
lib::Status validateSubjectNames(std::string_view cn, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses) {
  if (lib::Status st = validateCommonName(cn); !st.ok()) return st;
  for (const std::string& n : dns_names) {
    if (lib::Status st = validateDNSName(n); !st.ok()) return st;
  }
  for (const std::string& ip : ip_addresses) {
    if (lib::Status st = validateIPAddress(ip); !st.ok()) return st;
  }
  return {};
}

}  // namespace kestova::server::externalca
