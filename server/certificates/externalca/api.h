// The records that the external-CA routes read and write, the reading of
// their bodies and the checks of the names in a certificate request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "server/certificates/enrol/enrol.h"

namespace kestova::server::externalca {

// In a body the secret fields carry plain values; in replies they are
// never written.
struct apiACMEConfig {
  std::string DirectoryURL;
  std::string Email;
  std::string DNSProvider;
  std::string DNSCredentials;
  std::int64_t DNSPropagation = 0;
  std::string EABKeyID;
  std::string EABHMACKey;
  static const lib::RecordInfo& Describe();
};

struct apiESTConfig {
  std::string ServerURL;
  std::string AuthType;
  std::string Username;
  std::string Password;
  std::string ClientCertUUID;
  std::string CACertUUID;
  bool SkipVerify = false;
  static const lib::RecordInfo& Describe();
};

struct apiSCEPConfig {
  std::string ServerURL;
  std::string ChallengePassword;
  std::string CAIdentifier;
  std::string CACertUUID;
  bool SkipVerify = false;
  static const lib::RecordInfo& Describe();
};

// The body of create and update, and the detail view.
struct apiExternalCADetail {
  std::string UUID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  std::optional<apiACMEConfig> ACME;
  std::optional<apiESTConfig> EST;
  std::optional<apiSCEPConfig> SCEP;
  static const lib::RecordInfo& Describe();
};

struct apiExternalCAListItem {
  std::string UUID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  std::string DirectoryURL;
  std::string Email;
  std::string DNSProvider;
  std::string ServerURL;
  static const lib::RecordInfo& Describe();
};

struct apiACMEServer {
  std::string Name;
  std::string URL;
  bool RequireEAB = false;
  bool IsFree = false;
  static const lib::RecordInfo& Describe();
};

struct apiUnifiedCAListItem {
  std::string UUID;
  std::string Name;
  std::string CAType;
  bool Enabled = false;
  bool IsLocal = false;
  std::string Subject;
  std::string ValidFrom;
  std::string ValidTo;
  bool Revoked = false;
  bool AutoRenew = false;
  std::int64_t RenewBeforeDays = 0;
  std::string DirectoryURL;
  std::string Email;
  std::string DNSProvider;
  bool HasAccountKey = false;
  std::string ServerURL;
  static const lib::RecordInfo& Describe();
};

// The request bodies of the three types. EST and SCEP carry an enrolment
// request (commonName required) and what the record gets.
struct apiEnrollmentCertRequest : enrol::EnrollmentRequest {
  lib::Status Validate() const;
};

struct apiESTCertRequest : apiEnrollmentCertRequest {
  bool AutoRenew = false;
  static const lib::RecordInfo& Describe();
};

struct apiSCEPCertRequest : apiEnrollmentCertRequest {
  std::string ChallengePassword;
  bool AutoRenew = false;
  static const lib::RecordInfo& Describe();
};

struct apiExternalCACertRequest {
  std::vector<std::string> Domains;
  std::string KeyAlgorithm;
  bool AutoRenew = false;
  static const lib::RecordInfo& Describe();
  lib::Status Validate() const;
};

// Reads a JSON body into `out` (unknown keys ignored, keys matched
// ignoring case when no exact match exists) and runs its Validate() where it
// has one. An empty body is "EOF" unless `empty_is_object`.
template <class R>
lib::Status decodeBody(std::string_view text, R& out, bool empty_is_object = false);

// The field checks; the error's text is the reply message.
lib::Status validateCommonName(std::string_view cn);
lib::Status validateDNSName(std::string_view name);
lib::Status validateIPAddress(std::string_view ip);

// validateCommonName on the common name, then validateDNSName on each DNS
// name and validateIPAddress on each address, in list order.
lib::Status validateSubjectNames(std::string_view cn, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses);

}  // namespace kestova::server::externalca
