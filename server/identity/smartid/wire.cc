/*
 * Maps the client's record types to JSON. Each Describe lists a record's members with their JSON
 * keys and a rule for when the field is written, and lib::ToJSON and lib::FromJSON convert whole
 * records such as SessionResponse or SessionStatusRequest. The requests, answers and results share
 * this one pattern and hold no logic beyond it. The key strings are the contract with the other
 * side: a member can be renamed freely, a key cannot.
 */
#include "server/identity/smartid/wire.h"

#include "lib/record_builder.h"

namespace kestova::server::smartid {

const lib::RecordInfo& InteractionDefinition::Describe() {
  using Self = InteractionDefinition;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ guarantees that concurrent first calls build it once. The other Describe functions
  // rely on the same.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("InteractionDefinition")
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(DisplayText, "displayText", kOmitEmpty)
                                          .Build();
  return info;
}

// rpChallenge travels as Base64 text. The same string has to be kept for verifyAuthentication,
// which decodes it to the 32 signed bytes. Interactions is the one field left out when empty.
const lib::RecordInfo& DeviceLinkAuthRequest::Describe() {
  using Self = DeviceLinkAuthRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DeviceLinkAuthRequest")
                                          .KESTOVA_FIELD(RelyingPartyUUID, "relyingPartyUUID", kAlways)
                                          .KESTOVA_FIELD(RelyingPartyName, "relyingPartyName", kAlways)
                                          .KESTOVA_FIELD(CertificateLevel, "certificateLevel", kAlways)
                                          .KESTOVA_FIELD(RPChallenge, "rpChallenge", kAlways)
                                          .KESTOVA_FIELD(Interactions, "interactions", kOmitEmpty)
                                          .Build();
  return info;
}

// The later status requests depend on two of these values: sessionID goes into the path after
// "/session/", and FakeSmartID expects sessionSecret back in the X-Session-Secret header.
const lib::RecordInfo& SessionResponse::Describe() {
  using Self = SessionResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionResponse")
                                          .KESTOVA_FIELD(SessionID, "sessionID", kAlways)
                                          .KESTOVA_FIELD(SessionToken, "sessionToken", kAlways)
                                          .KESTOVA_FIELD(SessionSecret, "sessionSecret", kAlways)
                                          .KESTOVA_FIELD(DeviceLinkBase, "deviceLinkBase", kAlways)
                                          .Build();
  return info;
}

// timeoutMs bounds how long a status request may be held while the session runs. FakeSmartID
// answers 400 when it is zero or negative.
const lib::RecordInfo& SessionStatusRequest::Describe() {
  using Self = SessionStatusRequest;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("SessionStatusRequest").KESTOVA_FIELD(TimeoutMs, "timeoutMs", kAlways).Build();
  return info;
}

// value is the Base64 of the raw signature bytes. algorithm has to equal one of the names in
// verify.cc's kAlgorithms, or the check ends with "unsupported signature algorithm".
const lib::RecordInfo& Signature::Describe() {
  using Self = Signature;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Signature")
                                          .KESTOVA_FIELD(Value, "value", kAlways)
                                          .KESTOVA_FIELD(Algorithm, "algorithm", kAlways)
                                          .Build();
  return info;
}

// value is the Base64 of the DER form without PEM header lines; verifyAuthentication decodes it
// once and parses the bytes directly.
const lib::RecordInfo& Certificate::Describe() {
  using Self = Certificate;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Certificate")
                                          .KESTOVA_FIELD(Value, "value", kAlways)
                                          .KESTOVA_FIELD(CertificateLevel, "certificateLevel", kAlways)
                                          .Build();
  return info;
}

// The members Sig and Cert go by the keys "signature" and "certificate". Both may be missing from
// an answer, and verifyAuthentication reports each absence with an error of its own.
const lib::RecordInfo& SessionResult::Describe() {
  using Self = SessionResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionResult")
                                          .KESTOVA_FIELD(EndResult, "endResult", kAlways)
                                          .KESTOVA_FIELD(Sig, "signature", kOmitEmpty)
                                          .KESTOVA_FIELD(Cert, "certificate", kOmitEmpty)
                                          .KESTOVA_FIELD(InteractionFlowUsed, "interactionFlowUsed", kAlways)
                                          .Build();
  return info;
}

// A session still running has no result, as in {"state":"RUNNING"}, so readers must test Result
// before using it. State is present in either case.
const lib::RecordInfo& SessionStatusResponse::Describe() {
  using Self = SessionStatusResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionStatusResponse")
                                          .KESTOVA_FIELD(State, "state", kAlways)
                                          .KESTOVA_FIELD(Result, "result", kOmitEmpty)
                                          .Build();
  return info;
}

// Holds the text of an error answer such as {"message":"session not found"}.
const lib::RecordInfo& ErrorResponse::Describe() {
  using Self = ErrorResponse;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("ErrorResponse").KESTOVA_FIELD(Message, "message", kAlways).Build();
  return info;
}

// The keys here are capitalised like the members, unlike the camelCase keys of the service's own
// messages. Code that reads this JSON depends on that spelling, so the two styles should not be
// unified. All fields are kAlways, so a value the certificate lacks does not remove its key.
const lib::RecordInfo& ParsedCertificate::Describe() {
  using Self = ParsedCertificate;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ParsedCertificate")
                                          .KESTOVA_FIELD(GivenName, "GivenName", kAlways)
                                          .KESTOVA_FIELD(Surname, "Surname", kAlways)
                                          .KESTOVA_FIELD(SerialNumber, "SerialNumber", kAlways)
                                          .KESTOVA_FIELD(Country, "Country", kAlways)
                                          .KESTOVA_FIELD(IdentityType, "IdentityType", kAlways)
                                          .KESTOVA_FIELD(IdentityCode, "IdentityCode", kAlways)
                                          .KESTOVA_FIELD(CountryCode, "CountryCode", kAlways)
                                          .KESTOVA_FIELD(CertificateLevel, "CertificateLevel", kAlways)
                                          .KESTOVA_FIELD(ValidFrom, "ValidFrom", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "ValidTo", kAlways)
                                          .KESTOVA_FIELD(RawCertificate, "RawCertificate", kAlways)
                                          .Build();
  return info;
}

// Keys are capitalised as in ParsedCertificate. VerifyError is the exception: it is the only field
// here marked kNever, so the outcome of the check is not to be looked for in the written JSON;
// code has to read the member itself.
const lib::RecordInfo& AuthenticationData::Describe() {
  using Self = AuthenticationData;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("AuthenticationData")
                                          .KESTOVA_FIELD(SessionID, "SessionID", kAlways)
                                          .KESTOVA_FIELD(EndResult, "EndResult", kAlways)
                                          .KESTOVA_FIELD(InteractionFlowUsed, "InteractionFlowUsed", kAlways)
                                          .KESTOVA_FIELD(Certificate, "Certificate", kAlways)
                                          .KESTOVA_FIELD(Signature, "Signature", kAlways)
                                          .KESTOVA_FIELD(RawData, "RawData", kAlways)
                                          .KESTOVA_FIELD(VerifyError, "verifyError", kNever)
                                          .Build();
  return info;
}

// environment is the only field dropped when empty. The other three are kAlways, so a failed test
// still carries success, message and responseTime.
const lib::RecordInfo& ConnectionTestResult::Describe() {
  using Self = ConnectionTestResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ConnectionTestResult")
                                          .KESTOVA_FIELD(Success, "success", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(ResponseTime, "responseTime", kAlways)
                                          .KESTOVA_FIELD(Environment, "environment", kOmitEmpty)
                                          .Build();
  return info;
}

}  // namespace kestova::server::smartid
