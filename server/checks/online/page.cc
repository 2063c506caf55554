// The Slovenian and Ukrainian behaviour: the page is fetched, the verdict
// is left to the operator.
#include "lib/format.h"
#include "logging/logger.h"
#include "server/checks/online/internal.h"
#include "server/checks/online/online.h"

namespace kestova::server::online {

namespace {

constexpr std::string_view kUserAgent = "Kestova-OnlineCheck (Quorvant s.r.o.)";
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

}  // namespace

// The logger comes as a plain function pointer, which carries no state, so each check can ask it
// for the logger set at that moment. A null clock falls back to the system clock; a given one is
// kept as a bare pointer and must outlive the service. The pool keeps up to 10 idle connections
// for 30 seconds.
PageService::PageService(const PageConstants& constants, ServiceConfig cfg, std::string pageURL,
                         std::shared_ptr<logging::Logger> (*logger)(), const lib::Clock* clock)
    : constants_(constants),
      cfg_(cfg),
      url_(std::move(pageURL)),
      logger_(logger),
      clock_(clock != nullptr ? clock : &lib::SystemClock()),
      pool_(std::make_shared<httpclient::ConnectionPool>(
          httpclient::ConnectionPool::Options{.MaxIdle = 10, .IdleTimeout = std::chrono::seconds(30)})) {}

// Built anew for each check because the timeout can differ from call to call. The pool is shared
// between the clients, so a connection left open by one check can serve the next.
httpclient::ClientOptions PageService::HTTPClientOptions(int timeoutSeconds) const {
  httpclient::ClientOptions o;
  o.Timeout = std::chrono::seconds(internal::EffectiveTimeout(timeoutSeconds, cfg_));
  o.Proxy = httpclient::ProxyMode::kNone;
  o.MaxBodyBytes = kMaxPageBytes;
  o.UserAgent = std::string(kUserAgent);
  o.MinTLS = httpclient::TLSVersion::k1_2;
  o.Version = httpclient::HTTPVersion::kHTTP1;
  o.Pool = pool_;
  return o;
}

// Loads the page and reports that an operator must decide. The document number is used only for
// the log, masked: nothing of the document is sent. A failure returns the result with message and
// duration beside the error.
CheckOutcome PageService::CheckDocument(const CheckRequest& request, int timeoutSeconds) const {
  const lib::Time start = clock_->Now();
  // The shared pointer is held for the whole check, so a logger replaced meanwhile stays alive
  // until this call is done. Both the getter and the logger it returns may be null.
  std::shared_ptr<logging::Logger> log = logger_ != nullptr ? logger_() : nullptr;
  if (log) log->Debug("Service.Check: starting check", "documentNumber", maskDocumentNumber(request.DocumentNumber));

  CheckResult r;
  r.ServiceName = std::string(constants_.ServiceName);
  r.ServiceURL = url_;
  r.CheckedAt = start;
  r.Valid = true;
  r.AutomatedCheck = false;

  // Valid stays true: callers go by the error.
  auto fail = [&](const lib::Error& err) {
    // The result is moved out below, so both fields are filled first and a caller of fail must
    // return at once.
    r.ErrorMessage = err.message();
    r.DurationMs = internal::MillisSince(*clock_, start);
    return CheckOutcome{std::move(r), err};
  };
  if (auto st = internal::CheckRequestURL(url_); !st.ok()) return fail(st.error());

  httpclient::Request req;
  req.URL = url_;
  req.Header = {{"User-Agent", std::string(kUserAgent)},
                {"Accept", std::string(kAccept)},
                {"Accept-Language", std::string(constants_.AcceptLanguage)}};
  if (log) log->Debug("Service.Check: sending HTTP request", "url", url_);
  const httpclient::Client client(HTTPClientOptions(timeoutSeconds));
  auto res = client.Do(lib::Background(), req);
  if (!res.ok()) return fail(internal::RequestFailure(res.error()));

  r.ResponseCode = std::to_string(res->Status);
  r.ResponseData = std::move(res->Body);
  if (log) {
    // The size is read from the result because res->Body has just been moved from.
    log->Debug("Service.Check: received response", "statusCode", res->Status, "bodySize",
               static_cast<std::int64_t>(r.ResponseData.size()));
  }
  // The status code is recorded but not tested: a 404 that comes back as a response ends here just
  // as a 200 does.
  r.DocumentFound = false;
  r.Status = "MANUAL_CHECK_REQUIRED";
  r.Details = std::string(constants_.Details);
  r.DurationMs = internal::MillisSince(*clock_, start);
  if (log) log->Debug("Service.Check: check completed", "durationMs", r.DurationMs);
  return {std::move(r), {}};
}

onlinecheck::CheckAnswer PageService::Check(const CheckRequest& request, int timeoutSeconds) {
  return ToAnswer(CheckDocument(request, timeoutSeconds));
}

namespace {

// One page's unit: its constants and the logger slot that its SetLogger
// fills and its services read on every call.
template <const PageConstants& Constants>
struct PageUnit {
  // Each set of constants makes its own template instance and so its own slot: a logger set for
  // one page does not reach the other. Being local to the function, the slot is built on first
  // use.
  static internal::LoggerSlot& Slot() {
    static internal::LoggerSlot slot;
    return slot;
  }
  static std::shared_ptr<logging::Logger> CurrentLogger() { return Slot().Get(); }
  static std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock) {
    return std::make_shared<PageService>(Constants, cfg, std::move(pageURL), &CurrentLogger, clock);
  }
};

// The Slovenian e-government portal's page of personal documents.
constexpr PageConstants kSlovenia{
    .ServiceName = si::kServiceName,
    .AcceptLanguage = "sl-SI,sl;q=0.9,en;q=0.8",
    .Details = "e-Uprava SI služba vyžaduje manuální kontrolu přes webové rozhraní",
};

// The Ukrainian migration service's page of invalid documents.
constexpr PageConstants kUkraine{
    .ServiceName = ua::kServiceName,
    .AcceptLanguage = "uk-UA,uk;q=0.9,en;q=0.8",
    .Details = "DMSU UA služba vyžaduje manuální kontrolu přes webové rozhraní",
};

}  // namespace

namespace si {
// Services already made pick the new logger up at their next check.
void SetLogger(std::shared_ptr<logging::Logger> logger) { PageUnit<kSlovenia>::Slot().Set(std::move(logger)); }
std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock) {
  return PageUnit<kSlovenia>::NewService(cfg, std::move(pageURL), clock);
}
}  // namespace si

namespace ua {
void SetLogger(std::shared_ptr<logging::Logger> logger) { PageUnit<kUkraine>::Slot().Set(std::move(logger)); }
std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock) {
  return PageUnit<kUkraine>::NewService(cfg, std::move(pageURL), clock);
}
}  // namespace ua

}  // namespace kestova::server::online
