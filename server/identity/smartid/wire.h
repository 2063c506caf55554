// The Smart-ID relying-party API's bodies as this package writes and reads
// them, and the outcome records it gives its callers. Reading ignores
// unknown keys and leaves a missing key's member empty; a value of the
// wrong type or text that is not JSON gives the decoder's error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/record.h"

namespace kestova::server::smartid {

// {"type", "displayText"}; the text is left out when empty.
struct InteractionDefinition {
  std::string Type;
  std::string DisplayText;
  static const lib::RecordInfo& Describe();
};

// The body that opens a device-link authentication session; "interactions"
// is left out when empty.
struct DeviceLinkAuthRequest {
  std::string RelyingPartyUUID;
  std::string RelyingPartyName;
  std::string CertificateLevel;
  std::string RPChallenge;
  std::vector<InteractionDefinition> Interactions;
  static const lib::RecordInfo& Describe();
};

// The answer that opens a session.
struct SessionResponse {
  std::string SessionID;
  std::string SessionToken;
  std::string SessionSecret;
  std::string DeviceLinkBase;
  static const lib::RecordInfo& Describe();
};

// The body of a status request: {"timeoutMs"}.
struct SessionStatusRequest {
  std::int64_t TimeoutMs = 0;
  static const lib::RecordInfo& Describe();
};

// {"value", "algorithm"}: the signature over the authentication.
struct Signature {
  std::string Value;
  std::string Algorithm;
  static const lib::RecordInfo& Describe();
};

// {"value", "certificateLevel"}: the authentication certificate, its DER
// in standard Base64.
struct Certificate {
  std::string Value;
  std::string CertificateLevel;
  static const lib::RecordInfo& Describe();
};

struct SessionResult {
  std::string EndResult;
  std::optional<Signature> Sig;
  std::optional<Certificate> Cert;
  std::string InteractionFlowUsed;
  static const lib::RecordInfo& Describe();
};

// {"state", "result"}; the result is absent while the session runs.
struct SessionStatusResponse {
  std::string State;
  std::optional<SessionResult> Result;
  static const lib::RecordInfo& Describe();
};

// An error answer's {"message"}.
struct ErrorResponse {
  std::string Message;
  static const lib::RecordInfo& Describe();
};

// What the authentication certificate tells of its holder; the JSON keys
// are the member names, in this order.
struct ParsedCertificate {
  std::string GivenName;
  std::string Surname;
  std::string SerialNumber;
  std::string Country;
  std::string IdentityType;  // "PNO" of "PNOEE-38001085718"
  std::string IdentityCode;  // everything after the serial number's first "-"
  std::string CountryCode;   // "EE" of "PNOEE-38001085718"
  std::string CertificateLevel;
  std::string ValidFrom;  // YYYY-MM-DD, UTC
  std::string ValidTo;
  std::string RawCertificate;  // the Base64 text as received
  static const lib::RecordInfo& Describe();
};

// The outcome of a completed session. Its JSON form has the keys
// "SessionID", "EndResult", "InteractionFlowUsed", "Certificate" (null
// when absent), "Signature" (null when none came) and "RawData", in this
// order; `VerifyError` is not part of it.
struct AuthenticationData {
  std::string SessionID;
  std::string EndResult;
  std::string InteractionFlowUsed;
  std::optional<ParsedCertificate> Certificate;
  std::optional<smartid::Signature> Signature;
  // "end_result" and "interaction_flow_used".
  std::map<std::string, std::string> RawData;
  // For the end result "OK": why the answer could not be verified (the
  // certificate's validity, its chain to the trust anchors, the signature
  // over the session's challenge); "" once it verified. Always "" for
  // other end results.
  std::string VerifyError;
  static const lib::RecordInfo& Describe();
};

// The report of TestConnection; "environment" is left out when empty.
struct ConnectionTestResult {
  bool Success = false;
  std::string Message;
  std::int64_t ResponseTime = 0;  // milliseconds
  std::string Environment;        // "Demo" or "Production"
  static const lib::RecordInfo& Describe();
};

}  // namespace kestova::server::smartid
