#include "server/identity/mobywatel/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "httpclient/status_text.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"

namespace kestova::server::mobywatel {

namespace {

struct PackageState {
  std::mutex mu;
  std::string base_url;  // guarded by mu
  std::atomic<logging::Logger*> logger{nullptr};
  const std::shared_ptr<httpclient::TLSSessionCache> sessions = std::make_shared<httpclient::TLSSessionCache>(64);
};

PackageState& State() {
  static PackageState* state = new PackageState();  // lives to the process's end
  return *state;
}

logging::Logger* Log() { return State().logger.load(); }

constexpr std::string_view kSessionsPath = "/v1/sessions";
constexpr std::string_view kHealthPath = "/v1/health";

lib::Error APIErrorValue(const APIError& e) { return lib::Error(e.Error(), ErrAPI()); }

// A non-empty text member of a JSON object body, or "".
std::string TextMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// The broker's error answer; any member may be missing.
struct ErrorBody {
  std::string Code, Message, Details, Error;
  static const lib::RecordInfo& Describe() {
    using Self = ErrorBody;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("ErrorBody")
                                            .KESTOVA_FIELD(Code, "code", kOmitEmpty)
                                            .KESTOVA_FIELD(Message, "message", kOmitEmpty)
                                            .KESTOVA_FIELD(Details, "details", kOmitEmpty)
                                            .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                            .Build();
    return info;
  }
};

template <class R>
lib::Result<R> Decode(std::string_view body) {
  R out;
  if (lib::Status st = lib::FromJSON(body, out); !st.ok()) return st.error();
  return out;
}

}  // namespace

std::string MaskEnds(std::string_view s, std::size_t keep) {
  if (s.size() <= 2 * keep) return "***masked***";
  return std::string(s.substr(0, keep)) + "..." + std::string(s.substr(s.size() - keep));
}

void SetLogger(logging::Logger* logger) { State().logger.store(logger); }

void SetDefaultBaseURL(std::string url) {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  st.base_url = std::move(url);
}

std::string DefaultBaseURL() {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  return st.base_url;
}

const lib::Error& ErrAPI() {
  static const lib::Error* err = new lib::Error("mObywatel API error");
  return *err;
}

std::string APIError::Error() const { return Details.empty() ? Message : Message + ": " + Details; }

const lib::RecordInfo& SessionCreateRequest::Describe() {
  using Self = SessionCreateRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionCreateRequest")
                                          .KESTOVA_FIELD(DataBundle, "data_bundle", kAlways)
                                          .KESTOVA_FIELD(CallbackURL, "callback_url", kOmitEmpty)
                                          .KESTOVA_FIELD(ExpiresIn, "expires_in", kAlways)
                                          .KESTOVA_FIELD(Locale, "locale", kAlways)
                                          .KESTOVA_FIELD(CustomData, "custom_data", kOmitEmpty)
                                          .KESTOVA_FIELD(RequestedAttributes, "requested_attributes", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& SessionCreateResponse::Describe() {
  using Self = SessionCreateResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionCreateResponse")
                                          .KESTOVA_FIELD(SessionID, "session_id", kAlways)
                                          .KESTOVA_FIELD(QRCodeData, "qr_code_data", kAlways)
                                          .KESTOVA_FIELD(QRCodeImage, "qr_code_image", kOmitEmpty)
                                          .KESTOVA_FIELD(DeepLink, "deep_link", kAlways)
                                          .KESTOVA_FIELD(SixDigitCode, "six_digit_code", kOmitEmpty)
                                          .KESTOVA_FIELD(ExpiresAt, "expires_at", kAlways)
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(PollURL, "poll_url", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& AddressData::Describe() {
  using Self = AddressData;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("AddressData")
                                          .KESTOVA_FIELD(Street, "street", kAlways)
                                          .KESTOVA_FIELD(HouseNumber, "house_number", kAlways)
                                          .KESTOVA_FIELD(ApartmentNumber, "apartment_number", kAlways)
                                          .KESTOVA_FIELD(PostalCode, "postal_code", kAlways)
                                          .KESTOVA_FIELD(City, "city", kAlways)
                                          .KESTOVA_FIELD(Voivodeship, "voivodeship", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& VerificationData::Describe() {
  using Self = VerificationData;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("VerificationData")
                                          .KESTOVA_FIELD(DocumentType, "document_type", kAlways)
                                          .KESTOVA_FIELD(DocumentNumber, "document_number", kAlways)
                                          .KESTOVA_FIELD(IssueDate, "issue_date", kAlways)
                                          .KESTOVA_FIELD(ExpiryDate, "expiry_date", kAlways)
                                          .KESTOVA_FIELD(IssuingAuthority, "issuing_authority", kAlways)
                                          .KESTOVA_FIELD(GivenNames, "given_names", kAlways)
                                          .KESTOVA_FIELD(Surname, "surname", kAlways)
                                          .KESTOVA_FIELD(PESEL, "pesel", kAlways)
                                          .KESTOVA_FIELD(DateOfBirth, "date_of_birth", kAlways)
                                          .KESTOVA_FIELD(PlaceOfBirth, "place_of_birth", kAlways)
                                          .KESTOVA_FIELD(Sex, "sex", kAlways)
                                          .KESTOVA_FIELD(Nationality, "nationality", kAlways)
                                          .KESTOVA_FIELD(Address, "address", kOmitEmpty)
                                          .KESTOVA_FIELD(Portrait, "portrait", kOmitEmpty)
                                          .KESTOVA_FIELD(Signature, "signature", kOmitEmpty)
                                          .KESTOVA_FIELD(Attributes, "attributes", kOmitEmpty)
                                          .KESTOVA_FIELD(VerifiedAt, "verified_at", kAlways)
                                          .KESTOVA_FIELD(AssuranceLevel, "assurance_level", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& SessionError::Describe() {
  using Self = SessionError;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionError")
                                          .KESTOVA_FIELD(Code, "code", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(Details, "details", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& SessionStatusResponse::Describe() {
  using Self = SessionStatusResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SessionStatusResponse")
                                          .KESTOVA_FIELD(SessionID, "session_id", kAlways)
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updated_at", kAlways)
                                          .KESTOVA_FIELD(Data, "data", kOmitEmpty)
                                          .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                          .KESTOVA_FIELD(UserAgent, "user_agent", kOmitEmpty)
                                          .KESTOVA_FIELD(IPAddress, "ip_address", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& ConnectionTestResult::Describe() {
  using Self = ConnectionTestResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ConnectionTestResult")
                                          .KESTOVA_FIELD(Success, "success", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(ResponseTime, "responseTime", kAlways)
                                          .Build();
  return info;
}

lib::Result<SessionCreateResponse> ParseSessionCreateResponse(std::string_view body) {
  return Decode<SessionCreateResponse>(body);
}

lib::Result<SessionStatusResponse> ParseSessionStatusResponse(std::string_view body) {
  return Decode<SessionStatusResponse>(body);
}

Client NewClient(std::string apiKey) {
  Client c;
  c.APIKey = std::move(apiKey);
  c.BaseURL = DefaultBaseURL();
  if (logging::Logger* log = Log()) {
    log->Debug("Creating new Mobywatel client", "apiKeyMasked", MaskEnds(c.APIKey, 4), "baseURL", c.BaseURL);
  }
  return c;
}

httpclient::Client Client::httpClient() const {
  httpclient::ClientOptions o;
  o.Timeout = HTTPClient.Timeout;
  o.ConnectTimeout = HTTPClient.Timeout;
  o.Proxy = httpclient::ProxyMode::kEnvironment;
  o.UserAgent = std::string(kUserAgent);
  o.MinTLS = httpclient::TLSVersion::k1_2;
  o.MaxTLS = httpclient::TLSVersion::k1_3;
  o.Version = httpclient::HTTPVersion::kTryHTTP2;
  o.KeepAliveInterval = HTTPClient.KeepAlive;
  o.ExpectContinueTimeout = std::chrono::seconds(1);
  o.Sessions = State().sessions;
  return httpclient::Client(std::move(o));
}

lib::Result<APIResponse> Client::apiCall(const lib::ContextPtr& ctx, std::string_view path, std::string_view method,
                                         const std::optional<std::string>& body) const {
  logging::Logger* log = Log();
  if (log) {
    log->Debug("API call started", "path", path, "method", method, "query", "", "bodySize",
               body ? body->size() : std::size_t{0});
  }
  httpclient::Client client = httpClient();
  if (BaseURL.empty()) {
    lib::Error err("mObywatel endpoint is not configured");
    if (log) log->Error("Failed to create HTTP request", "path", path, "error", err.message());
    return err;
  }

  httpclient::Request req;
  req.Method = std::string(method);
  req.URL = BaseURL + std::string(path);
  req.Header = {{"Accept", "application/json"},
                {"Authorization", "Bearer " + APIKey},
                {"Connection", "close"},
                {"Accept-Language", "pl,en-US;q=0.9,en;q=0.8"}};
  // The body goes out as it is read, without a declared length.
  std::size_t sent = 0;
  if (body && (method == "POST" || method == "PUT" || method == "PATCH")) {
    req.Header.emplace_back("Content-Type", "application/json");
    req.Stream = [&body, &sent](char* buf, std::size_t cap) -> lib::Result<std::size_t> {
      const std::size_t n = std::min(cap, body->size() - sent);
      std::copy_n(body->data() + sent, n, buf);
      sent += n;
      return n;
    };
  } else {
    // An empty value keeps libcurl from adding a type of its own.
    req.Header.emplace_back("Content-Type", "");
  }

  const std::string shown = httpclient::RedactURL(req.URL);
  if (log) log->Debug("Making HTTP request to Mobywatel API", "url", shown, "method", method);
  auto res = client.Do(ctx, req);
  if (!res.ok()) {
    if (log) log->Error("API call failed", "path", path, "error", res.error().message());
    return res.error();
  }
  if (log) {
    log->Debug("API call completed", "path", path, "status", res->Status, "responseSize", res->Body.size(),
               "contentType", res->Get("Content-Type"));
  }
  return APIResponse{res->Status, std::move(res->Body)};
}

APIError Client::parseAPIError(int status, std::string_view body) const {
  logging::Logger* log = Log();
  if (log) log->Debug("Parsing API error", "statusCode", status, "bodySize", body.size());
  APIError e;
  e.StatusCode = status;
  e.Message = std::string(httpclient::StatusText(status));
  ErrorBody decoded;
  if (!body.empty() && lib::FromJSON(body, decoded).ok()) {
    if (!decoded.Code.empty()) e.Code = std::move(decoded.Code);
    if (!decoded.Message.empty()) {
      e.Message = std::move(decoded.Message);
    } else if (!decoded.Error.empty()) {
      e.Message = std::move(decoded.Error);
    }
    if (!decoded.Details.empty()) e.Details = std::move(decoded.Details);
  }
  if (log) log->Error("API error parsed", "statusCode", status, "code", e.Code, "message", e.Message);
  return e;
}

lib::Result<SessionCreateResponse> Client::CreateSession(const lib::ContextPtr& ctx, SessionCreateRequest& req,
                                                         APIError* refusal) const {
  logging::Logger* log = Log();
  if (log) {
    log->Debug("Creating new session", "dataBundle", req.DataBundle, "locale", req.Locale, "expiresIn",
               req.ExpiresIn, "hasCallback", !req.CallbackURL.empty());
  }
  if (req.ExpiresIn == 0) {
    req.ExpiresIn = 300;
    if (log) log->Debug("Using default session timeout", "timeout", 300);
  }
  if (req.ExpiresIn > 600) {
    if (log) log->Debug("Session timeout exceeds maximum, capping", "requested", req.ExpiresIn, "max", 600);
    req.ExpiresIn = 600;
  }
  if (req.Locale.empty()) req.Locale = "pl";

  auto encoded = lib::ToJSON(req);
  if (!encoded.ok()) {
    if (log) log->Error("Failed to marshal request", "error", encoded.error().message());
    return lib::Errorf("failed to marshal request: %w", encoded.error());
  }
  auto res = apiCall(ctx, kSessionsPath, "POST", *encoded);
  if (!res.ok()) {
    if (log) log->Error("Session creation failed", "error", res.error().message());
    return lib::Errorf("API call failed: %w", res.error());
  }
  if (res->Status != 200 && res->Status != 201) {
    if (log) log->Warn("Session creation returned non-success status", "status", res->Status);
    APIError e = parseAPIError(res->Status, res->Body);
    if (refusal != nullptr) *refusal = e;
    return APIErrorValue(e);
  }
  auto session = ParseSessionCreateResponse(res->Body);
  if (!session.ok()) {
    if (log) log->Error("Failed to parse response", "error", session.error().message());
    return lib::Errorf("failed to parse response: %w", session.error());
  }
  if (log) {
    log->Info("Session created successfully", "sessionId", session->SessionID, "status", session->Status,
              "expiresAt", session->ExpiresAt, "qrCodeMasked", MaskEnds(session->QRCodeData, 8), "hasSixDigitCode",
              !session->SixDigitCode.empty());
  }
  return session;
}

lib::Result<SessionStatusResponse> Client::GetSessionStatus(const lib::ContextPtr& ctx, std::string_view sessionID,
                                                            APIError* refusal) const {
  logging::Logger* log = Log();
  if (log) log->Debug("Getting session status started", "sessionId", sessionID);
  const std::string path = std::string(kSessionsPath) + "/" + EscapePathSegment(sessionID);
  auto res = apiCall(ctx, path, "GET", std::nullopt);
  if (!res.ok()) {
    if (log) log->Error("Failed to get session status", "sessionId", sessionID, "error", res.error().message());
    return lib::Errorf("API call failed: %w", res.error());
  }
  if (res->Status != 200) {
    if (log) log->Warn("Get session status returned non-success status", "sessionId", sessionID, "status", res->Status);
    APIError e = parseAPIError(res->Status, res->Body);
    if (refusal != nullptr) *refusal = e;
    return APIErrorValue(e);
  }
  auto status = ParseSessionStatusResponse(res->Body);
  if (!status.ok()) {
    if (log) log->Error("Failed to parse response", "sessionId", sessionID, "error", status.error().message());
    return lib::Errorf("failed to parse response: %w", status.error());
  }
  if (log) {
    log->Debug("Session status retrieved", "sessionId", sessionID, "status", status->Status, "updatedAt",
               status->UpdatedAt, "hasData", status->Data.has_value(), "hasError", status->Error.has_value());
    if (status->Data) {
      log->Debug("Session data received", "sessionId", sessionID, "documentType", status->Data->DocumentType,
                 "documentNumber", MaskEnds(status->Data->DocumentNumber, 2), "peselMasked",
                 MaskEnds(status->Data->PESEL, 2), "hasPortrait", !status->Data->Portrait.empty());
    }
  }
  return status;
}

ConnectionTestResult Client::TestConnection(const lib::ContextPtr& ctx) const {
  logging::Logger* log = Log();
  if (log) log->Debug("Testing connection to mObywatel API", "baseURL", BaseURL);
  const auto start = std::chrono::steady_clock::now();
  ConnectionTestResult r;
  const auto elapsed = [&] {
    r.ResponseTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto res = apiCall(ctx, kHealthPath, "GET", std::nullopt);
  elapsed();
  if (res.ok() && res->Status == 404) {
    res = apiCall(ctx, kSessionsPath, "GET", std::nullopt);
    elapsed();
  }
  if (!res.ok()) {
    if (log) log->Warn("Connection test failed", "error", res.error().message(), "responseTime", r.ResponseTime);
    r.Message = "Nelze se připojit k API: " + res.error().message();
    return r;
  }
  const int status = res->Status;
  if (status == 200 || status == 204) {
    r.Success = true;
    r.Message = lib::Sprintf("Spojení s mObywatel API je funkční (odpověď: %dms)", r.ResponseTime);
    if (log) log->Info("Connection test successful", "statusCode", status, "responseTime", r.ResponseTime);
  } else if (status == 401) {
    r.Message = "Neplatný API klíč. Zkontrolujte konfiguraci.";
    if (log) log->Warn("Connection test failed - unauthorized", "statusCode", status);
  } else if (status == 403) {
    r.Message = "Přístup zamítnut. API klíč nemá dostatečná oprávnění.";
    if (log) log->Warn("Connection test failed - forbidden", "statusCode", status);
  } else {
    r.Message = lib::Sprintf("API vrátilo chybu: HTTP %d", status);
    if (auto v = json::Parse(res->Body); v.ok() && v->is_object()) {
      if (std::string message = TextMember(*v, "message"); !message.empty()) {
        r.Message = std::move(message);
      } else if (std::string error = TextMember(*v, "error"); !error.empty()) {
        r.Message = std::move(error);
      }
    }
    if (log) log->Warn("Connection test failed", "statusCode", status, "message", r.Message);
  }
  return r;
}

}  // namespace kestova::server::mobywatel
