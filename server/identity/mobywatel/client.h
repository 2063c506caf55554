// The client of the mObywatel verification broker: the outside service
// through which a person proves their identity with the Polish mObywatel
// application. The server asks for a verification session, shows its QR
// code (or deep link, or six-digit code) and polls it until the broker
// reports the verified identity data.
//
//   mobywatel::SetLogger(logger);                 // before use; none: no log lines
//   mobywatel::SetDefaultBaseURL("https://broker.example");
//   mobywatel::Client c = mobywatel::NewClient(apiKey);
//   mobywatel::SessionCreateRequest req{.DataBundle = bundle, .ExpiresIn = 300, .Locale = "pl"};
//   auto session = c.CreateSession(ctx, req);
//   auto status = c.GetSessionStatus(ctx, session->SessionID);
//
// Every operation is one request (the connection test at most two) through
// a new HTTP client (TLS 1.2 to 1.3, the system's roots, the environment's
// proxy, 30 s) with "Connection: close" and the API key as bearer token;
// TLS sessions are resumed from one process-wide cache. Nothing is retried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::mobywatel {

inline constexpr std::string_view kUserAgent = "Kestova-mObywatel (Quorvant s.r.o.)";

// The package logger (null: no log lines); the caller keeps it alive while
// the package may log.
void SetLogger(logging::Logger* logger);

// The broker's base address that NewClient gives every client (the
// installation's setting); "" fails every request with "mObywatel endpoint
// is not configured".
void SetDefaultBaseURL(std::string url);
std::string DefaultBaseURL();

struct HTTPClientConfig {
  lib::Duration Timeout = std::chrono::seconds(30);  // the whole request, and connecting
  lib::Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  lib::Duration IdleConnTimeout = std::chrono::seconds(90);
  lib::Duration KeepAlive = std::chrono::seconds(30);  // TCP keep-alive period
};

struct SessionCreateRequest {
  std::string DataBundle;
  std::string CallbackURL;
  std::int64_t ExpiresIn = 0;  // seconds; 0 becomes 300, above 600 becomes 600
  std::string Locale;          // "" becomes "pl"
  std::string CustomData;
  std::vector<std::string> RequestedAttributes;
  static const lib::RecordInfo& Describe();
};

struct SessionCreateResponse {
  std::string SessionID;
  std::string QRCodeData;
  std::string QRCodeImage;
  std::string DeepLink;
  std::string SixDigitCode;
  lib::Time ExpiresAt;
  std::string Status;
  std::string PollURL;
  static const lib::RecordInfo& Describe();
};

struct AddressData {
  std::string Street;
  std::string HouseNumber;
  std::string ApartmentNumber;
  std::string PostalCode;
  std::string City;
  std::string Voivodeship;
  std::string Country;
  static const lib::RecordInfo& Describe();
};

// The verified identity data, passed on as received.
struct VerificationData {
  std::string DocumentType;
  std::string DocumentNumber;
  std::string IssueDate;
  std::string ExpiryDate;
  std::string IssuingAuthority;
  std::string GivenNames;
  std::string Surname;
  std::string PESEL;
  std::string DateOfBirth;
  std::string PlaceOfBirth;
  std::string Sex;
  std::string Nationality;
  std::optional<AddressData> Address;
  std::string Portrait;   // Base64 or a data URL
  std::string Signature;  // Base64 or a data URL
  std::map<std::string, json::Value> Attributes;
  lib::Time VerifiedAt;
  std::string AssuranceLevel;
  static const lib::RecordInfo& Describe();
};

struct SessionError {
  std::string Code;
  std::string Message;
  std::string Details;
  static const lib::RecordInfo& Describe();
};

struct SessionStatusResponse {
  std::string SessionID;
  std::string Status;  // "pending", "active", "completed", "cancelled", "expired", ...
  lib::Time UpdatedAt;
  std::optional<VerificationData> Data;
  std::optional<SessionError> Error;
  std::string UserAgent;
  std::string IPAddress;
  static const lib::RecordInfo& Describe();
};

// A non-success answer of the broker.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string Details;
  // Message, then ": " and Details when there are details.
  std::string Error() const;
};

// The cause of every error made from an APIError (its text is the
// APIError's): lib::Is(err, ErrAPI()) tells a broker's refusal from a
// failed exchange.
const lib::Error& ErrAPI();

struct ConnectionTestResult {
  bool Success = false;
  std::string Message;            // Czech, shown to administrators as it is
  std::int64_t ResponseTime = 0;  // milliseconds
  static const lib::RecordInfo& Describe();
};

// The answer of one request, not judged.
struct APIResponse {
  int Status = 0;
  std::string Body;
};

// Answer decoders of the broker's JSON.
lib::Result<SessionCreateResponse> ParseSessionCreateResponse(std::string_view body);
lib::Result<SessionStatusResponse> ParseSessionStatusResponse(std::string_view body);

struct Client {
  std::string APIKey;
  std::string BaseURL;  // scheme and host; paths are appended as they are
  HTTPClientConfig HTTPClient;

  // Fills in the defaults of `req` (kept by the caller) and asks for a
  // session. A refusal gives an error caused by ErrAPI(), and its record
  // in `refusal` when one is given.
  lib::Result<SessionCreateResponse> CreateSession(const lib::ContextPtr& ctx, SessionCreateRequest& req,
                                                   APIError* refusal = nullptr) const;
  // Only 200 is success.
  lib::Result<SessionStatusResponse> GetSessionStatus(const lib::ContextPtr& ctx, std::string_view sessionID,
                                                      APIError* refusal = nullptr) const;
  ConnectionTestResult TestConnection(const lib::ContextPtr& ctx) const;

  lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, std::string_view path, std::string_view method,
                                   const std::optional<std::string>& body) const;
  httpclient::Client httpClient() const;
  APIError parseAPIError(int status, std::string_view body) const;
};

// A client with `apiKey`, the default base address and the standard
// time-outs.
Client NewClient(std::string apiKey);

// `s` for a log line: its first `keep` bytes, "..." and its last `keep`
// when it is longer than 2 * keep bytes, else "***masked***".
std::string MaskEnds(std::string_view s, std::size_t keep);

}  // namespace kestova::server::mobywatel
