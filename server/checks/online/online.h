// The Slovak, Slovenian and Ukrainian online checks of documents: each asks
// a national web page about one document.
//
//   auto sk = online::sk::NewService({{.Timeout = 30}}, online::PageURL(host, online::sk::kPagePath));
//   online::CheckOutcome o = sk->CheckDocument({.DocumentNumber = "AB123456", .DocumentType = "ID"}, 10);
//   if (o.Error.ok()) ... o.Result->Status ...   // "INVALID", "VALID" or "UNKNOWN"
//
//   auto si = online::si::NewService({.Timeout = 30}, online::PageURL(host, online::si::kPagePath));
//   si->Check(request, 5);                     // the engine's form of the answer
//
// The Slovak service posts the document to the interior ministry's page of
// lost and stolen documents and reads the verdict from the answer page. The
// Slovenian and Ukrainian services only fetch their page (the document is
// not sent) and always answer that a manual check is needed.
//
// Each call makes its own HTTP client from the call's time-out, so calls
// with different time-outs may run at the same time on one shared service;
// they share only the service's pool of idle connections. An answer page is
// read to at most 10 MiB.
//
// Log lines go to the logger each module was given (SetLogger); a module
// without one writes none. Document numbers are written masked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/httpclient.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/checks/checkers.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::online {

// The time-out of a service's requests when a call names none (seconds).
struct ServiceConfig {
  int Timeout = 30;
};

// The document asked about; the Slovak check reads the number and the
// type, the other two the number only (for their log line).
using CheckRequest = onlinecheck::OnlineCheckRequest;

// One service's answer.
struct CheckResult {
  std::string ServiceName;
  std::string ServiceURL;  // the page the service requests
  lib::Time CheckedAt;     // start of the check
  bool Valid = false;
  bool DocumentFound = false;
  std::string Status;  // "INVALID", "VALID", "UNKNOWN" or "MANUAL_CHECK_REQUIRED"
  std::string Details;
  std::string ResponseData;  // the answer page (Slovenian and Ukrainian)
  std::string ResponseCode;  // HTTP status as text (Slovenian and Ukrainian)
  std::string ErrorMessage;
  bool AutomatedCheck = false;
  std::int64_t DurationMs = 0;
};

// A result, an error, or both (a failed request still reports its duration).
struct CheckOutcome {
  std::optional<CheckResult> Result;
  lib::Status Error;
};

// The most of an answer page that is read.
inline constexpr std::uint64_t kMaxPageBytes = std::uint64_t{10} << 20;

// The document number for log lines: a number longer than 4 characters
// keeps its first two and last two characters around "****"; a shorter
// one is "****".
std::string maskDocumentNumber(std::string_view number);

// `base` (a host, or a scheme and host with an optional port) followed by
// the page's fixed path; https:// is put in front of a bare host. "" for an
// empty base.
std::string PageURL(std::string_view base, std::string_view path);

// The engine's form of an outcome.
onlinecheck::CheckAnswer ToAnswer(const CheckOutcome& outcome);

namespace sk {

inline constexpr std::string_view kServiceName = "MINV_SK_STRATENE_DOKLADY";
inline constexpr std::string_view kPagePath = "/?stratene-a-odcudzene-doklady";
inline constexpr std::string_view kDefaultHost = "https://www.minv.sk";

void SetLogger(std::shared_ptr<logging::Logger> logger);

class Service final : public onlinecheck::Service {
 public:
  Service(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock = nullptr);

  // The client settings of one call: TLS 1.2 to 1.3, the environment's
  // proxy, connect and overall time-out `timeoutSeconds`, keep-alive
  // probes every 30 s, HTTP/2 offered, 100 idle connections kept 90 s.
  httpclient::ClientOptions initHTTPClient(int timeoutSeconds) const;

  // Refuses a type other than "ID" or "PASSPORT" ("invalid document type:
  // %s") and an ID-card number shorter than two characters ("invalid
  // document number length"), without result and without request.
  // `timeoutSeconds` below 1 takes the configured time-out.
  CheckOutcome CheckDocument(const CheckRequest& request, int timeoutSeconds) const;
  onlinecheck::CheckAnswer Check(const CheckRequest& request, int timeoutSeconds) override;

  const ServiceConfig& config() const { return cfg_; }
  const std::string& url() const { return url_; }

 private:
  const ServiceConfig cfg_;
  const std::string url_;
  const lib::Clock* clock_;
  std::shared_ptr<httpclient::ConnectionPool> pool_;
};

// Without a configuration the time-out is 30 s.
std::shared_ptr<Service> NewService(std::optional<ServiceConfig> cfg, std::string pageURL,
                                    const lib::Clock* clock = nullptr);

}  // namespace sk

// The Slovenian and Ukrainian behaviour: fetch the page, record its status
// and body, answer "MANUAL_CHECK_REQUIRED" with Valid true, also together
// with an error when the page could not be fetched.
struct PageConstants {
  std::string_view ServiceName;
  std::string_view AcceptLanguage;
  std::string_view Details;
};

class PageService final : public onlinecheck::Service {
 public:
  // `logger` is the module's logger slot (its SetLogger).
  PageService(const PageConstants& constants, ServiceConfig cfg, std::string pageURL,
              std::shared_ptr<logging::Logger> (*logger)(), const lib::Clock* clock = nullptr);

  // The client settings of one call: TLS 1.2 or later, no proxy, overall
  // time-out `timeoutSeconds`, 10 idle connections kept 30 s.
  httpclient::ClientOptions HTTPClientOptions(int timeoutSeconds) const;

  // `timeoutSeconds` below 1 takes the configured time-out.
  CheckOutcome CheckDocument(const CheckRequest& request, int timeoutSeconds) const;
  onlinecheck::CheckAnswer Check(const CheckRequest& request, int timeoutSeconds) override;

  const ServiceConfig& config() const { return cfg_; }
  const std::string& url() const { return url_; }

 private:
  const PageConstants constants_;
  const ServiceConfig cfg_;
  const std::string url_;
  std::shared_ptr<logging::Logger> (*logger_)();
  const lib::Clock* clock_;
  std::shared_ptr<httpclient::ConnectionPool> pool_;
};

namespace si {

inline constexpr std::string_view kServiceName = "EUPRAVA_SI_ODTUJENI_DOKUMENTI";
inline constexpr std::string_view kPagePath = "/si/podrocja/osebni-dokumenti";
inline constexpr std::string_view kDefaultHost = "https://e-uprava.gov.si";

void SetLogger(std::shared_ptr<logging::Logger> logger);
std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock = nullptr);

}  // namespace si

namespace ua {

inline constexpr std::string_view kServiceName = "DMSU_UA_NEVALIDNI_DOKLADY";
inline constexpr std::string_view kPagePath = "/services/nd.html";
inline constexpr std::string_view kDefaultHost = "https://dmsu.gov.ua";

void SetLogger(std::shared_ptr<logging::Logger> logger);
std::shared_ptr<PageService> NewService(ServiceConfig cfg, std::string pageURL, const lib::Clock* clock = nullptr);

}  // namespace ua

// The base addresses (host, or scheme and host) of the three pages; an
// empty one takes the module's default host.
struct PageHosts {
  std::string Slovakia;
  std::string Slovenia;
  std::string Ukraine;
};

struct Services {
  std::shared_ptr<sk::Service> Slovakia;
  std::shared_ptr<PageService> Slovenia;
  std::shared_ptr<PageService> Ukraine;
};

// The server's start: gives the modules `logger` and makes the three
// services with a time-out of 30 s. Never fails.
Services initOnlineCheck(std::shared_ptr<logging::Logger> logger, const PageHosts& hosts,
                         const lib::Clock* clock = nullptr);

}  // namespace kestova::server::online
