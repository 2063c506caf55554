// The Slovak interior ministry's page of lost and stolen documents.

#include "lib/format.h"
#include "logging/logger.h"
#include "server/checks/online/internal.h"
#include "server/checks/online/online.h"

namespace kestova::server::online::sk {

namespace {

internal::LoggerSlot& Slot() {
  static internal::LoggerSlot slot;
  return slot;
}

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36 Edg/131.0.0.0";
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// The verdict is searched for as Slovak sentences, so Slovak is asked for ahead of Czech (0.8) and
// English (0.7).
constexpr std::string_view kAcceptLanguage = "sk-SK,sk;q=0.9,cs;q=0.8,en;q=0.7";

// These are matched as exact bytes, accents and full stop included. The third sentence has "nie
// je" where the first two have "je", so it contains neither of them and cannot be taken for a hit.
constexpr std::string_view kLost = "Doklad je stratený.";
constexpr std::string_view kStolen = "Doklad je odcudzený.";
constexpr std::string_view kNotRegistered = "Doklad nie je evidovaný ako stratený alebo odcudzený.";

}  // namespace

void SetLogger(std::shared_ptr<logging::Logger> logger) { Slot().Set(std::move(logger)); }

Service::Service(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock)
    : cfg_(cfg),
      url_(std::move(pageURL)),
      clock_(clock != nullptr ? clock : &lib::SystemClock()),
      pool_(std::make_shared<httpclient::ConnectionPool>(
          httpclient::ConnectionPool::Options{.MaxIdle = 100, .IdleTimeout = std::chrono::seconds(90)})) {}

// One value bounds both the connection and the request, so connecting has no tighter limit of its
// own. The client is made per check, while the pool lives on in the service.
httpclient::ClientOptions Service::initHTTPClient(int timeoutSeconds) const {
  const auto timeout = std::chrono::seconds(internal::EffectiveTimeout(timeoutSeconds, cfg_));
  httpclient::ClientOptions o;
  o.Timeout = timeout;
  o.ConnectTimeout = timeout;
  o.Proxy = httpclient::ProxyMode::kEnvironment;
  o.MaxBodyBytes = kMaxPageBytes;
  o.UserAgent = std::string(kUserAgent);
  o.MinTLS = httpclient::TLSVersion::k1_2;
  o.MaxTLS = httpclient::TLSVersion::k1_3;
  o.Version = httpclient::HTTPVersion::kTryHTTP2;
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.ExpectContinueTimeout = std::chrono::seconds(1);
  o.Pool = pool_;
  return o;
}

// Failures come in three forms. A wrong type or too short an ID returns an error and no result; a
// refused URL or failed request returns a result with its message and the error; a page without a
// known sentence returns status UNKNOWN with a message but no error.
CheckOutcome Service::CheckDocument(const CheckRequest& request, int timeoutSeconds) const {
  const lib::Time start = clock_->Now();
  std::shared_ptr<logging::Logger> log = Slot().Get();
  if (log) log->Debug("Service.Check: starting check", "documentNumber", maskDocumentNumber(request.DocumentNumber));

  CheckResult r;
  r.ServiceName = std::string(kServiceName);
  r.ServiceURL = url_;
  r.CheckedAt = start;
  r.AutomatedCheck = true;

  int kind = 0;
  std::string series;
  std::string number;
  if (request.DocumentType == "ID") {
    // substr(2) throws std::out_of_range on a shorter text, so this test must come first. Exactly
    // two bytes pass and leave the number empty.
    if (request.DocumentNumber.size() < 2) return {std::nullopt, lib::Error("invalid document number length")};
    kind = 1;
    series = request.DocumentNumber.substr(0, 2);
    number = request.DocumentNumber.substr(2);
  } else if (request.DocumentType == "PASSPORT") {
    kind = 2;
    // A passport is not split: the series field is still sent, but empty.
    number = request.DocumentNumber;
  } else {
    return {std::nullopt, lib::Errorf("invalid document type: %s", request.DocumentType)};
  }
  // An ID of AB123456 gives cisIo=123456&cislo=123456&druh=1&seria=AB. The escaping keeps a & or =
  // in the input from starting a new field.
  const std::string body = "cisIo=" + internal::FormEscape(number) + "&cislo=" + internal::FormEscape(number) +
                           "&druh=" + std::to_string(kind) + "&seria=" + internal::FormEscape(series);

  // Moves the result out, so r must not be used after a call.
  auto fail = [&](const lib::Error& err) {
    r.ErrorMessage = err.message();
    r.DurationMs = internal::MillisSince(*clock_, start);
    return CheckOutcome{std::move(r), err};
  };
  if (auto st = internal::CheckRequestURL(url_); !st.ok()) return fail(st.error());

  httpclient::Request req;
  req.Method = "POST";
  req.URL = url_;
  req.Body = body;
  req.Header = {{"User-Agent", std::string(kUserAgent)},
                {"Accept", std::string(kAccept)},
                {"Accept-Language", std::string(kAcceptLanguage)},
                {"Content-Type", "application/x-www-form-urlencoded"},
                {"Referer", url_}};
  const httpclient::Client client(initHTTPClient(timeoutSeconds));
  auto res = client.Do(lib::Background(), req);
  if (!res.ok()) return fail(internal::RequestFailure(res.error()));
  // Taken once the response is in, so the time spent searching the page is not counted.
  r.DurationMs = internal::MillisSince(*clock_, start);

  // Whatever the status: an error page may still carry the verdict.
  const std::string& page = res->Body;
  if (page.find(kLost) != std::string::npos || page.find(kStolen) != std::string::npos) {
    r.Valid = false;
    r.DocumentFound = true;
    r.Status = "INVALID";
    r.Details = "Doklad bol nájdený v databáze stratených a odcudzených dokladov MINV SR";
  } else if (page.find(kNotRegistered) != std::string::npos) {
    r.Valid = true;
    r.DocumentFound = false;
    r.Status = "VALID";
    r.Details = "Doklad nebol nájdený v databáze stratených a odcudzených dokladov MINV SR";
  } else {
    // Valid is false here as it is for a listed document, so callers need Status to tell an
    // unreadable page from a hit.
    r.Valid = false;
    r.DocumentFound = false;
    r.Status = "UNKNOWN";
    r.Details = "Nepodarilo sa určiť, či je doklad platný";
    r.ErrorMessage = "Could not parse response from MINV SK service";
  }
  return {std::move(r), {}};
}

onlinecheck::CheckAnswer Service::Check(const CheckRequest& request, int timeoutSeconds) {
  return ToAnswer(CheckDocument(request, timeoutSeconds));
}

// Without a configuration the service runs on a default ServiceConfig.
std::shared_ptr<Service> NewService(std::optional<ServiceConfig> cfg, std::string pageURL, const lib::Clock* clock) {
  return std::make_shared<Service>(cfg.value_or(ServiceConfig{}), std::move(pageURL), clock);
}

}  // namespace kestova::server::online::sk
