/*
 * Keeps the administrator routes as constant tables and turns them into a ready router. A row
 * names a method, a path, its guards and a handler; setupHTTPRouter builds the guards into steps,
 * appends the handler found in the registry and adds the chain through the route group of the
 * row's section. The order of calls there decides which global middleware a route gets. RouteTable
 * describes the same rows as data, without a router. A process-wide shutdown signal for event
 * streams lives here too: setupHTTPRouter renews it and closeSSEShutdown fires it.
 */
#include "server/core/http/router/routes.h"

#include <array>
#include <mutex>
#include <set>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/web_pages.h"

namespace kestova::server {

namespace {

// ---------------------------------------------------------------------------
// The table. Guards are listed in the order in which they run.

struct Guard {
  // kNone is the default, so the places a row leaves free in its guard array are skipped when the
  // chain is built.
  enum Kind : std::uint8_t { kNone, kRate, kUploadRate, kJSON, kMultipart, kSize, kUUID } kind = kNone;
  // The number given to the two rate guards, or the byte limit of kSize; 0 for the other kinds.
  std::int64_t n = 0;
  // For kUUID, the name of a parameter in the row's path, written without its ":".
  std::string_view param;
};

// Rows with this guard are all given the login limiter: the login itself with 5 and the support
// login id with 3.
constexpr Guard Rate(int n) { return {Guard::kRate, n, {}}; }
// The crash-report upload's own limiter, shared with no other route.
constexpr Guard UploadRate(int n) { return {Guard::kUploadRate, n, {}}; }
// Does two jobs in GuardSteps: it adds the size check and sets the body limit that the router
// reports for the route.
constexpr Guard Size(std::int64_t n) { return {Guard::kSize, n, {}}; }
constexpr Guard UUID(std::string_view p) { return {Guard::kUUID, 0, p}; }
constexpr Guard JSON{Guard::kJSON, 0, {}};
constexpr Guard Multipart{Guard::kMultipart, 0, {}};

constexpr std::int64_t KiB1 = 1024;
constexpr std::int64_t KiB4 = 4096;
constexpr std::int64_t KiB64 = 65536;
constexpr std::int64_t MiB1 = 1048576;
constexpr std::int64_t MiB10 = 10485760;
// 10.5 MiB, that is 10485760 + 524288. A multipart body carries boundaries and part headers
// besides the file, so a 10 MiB file still fits with up to 512 KiB of them.
constexpr std::int64_t MiB10_5 = 11010048;
constexpr std::int64_t MiB51 = 53477376;
constexpr std::int64_t MiB502 = 526385152;

// One route of a table. The views point at string literals, so rows can be constexpr and stay
// valid for the whole run.
struct Row {
  std::string_view method;
  std::string_view path;
  // Four places are the most a row can have, and updating a stoplist record uses them all: two
  // UUID checks, JSON and Size. A fifth guard does not compile until the array grows.
  std::array<Guard, 4> guards;
  // The name to look up in the HandlerRegistry. A name with nothing registered is no error: its
  // route answers 501.
  std::string_view handler;
};

// Public routes, at the root ("/ws" is added on its own, ahead of the
// session middleware).
constexpr Row kPublicRoutes[] = {
    {"GET", "health", {}, "apiHealthGET"},
    {"GET", "healthz", {}, "apiHealthLiveGET"},
    {"GET", "health/live", {}, "apiHealthLiveGET"},
    {"GET", "health/ready", {}, "apiHealthReadyGET"},
    {"GET", "/crl/:filename", {}, "apiCRLDownloadGET"},
    {"GET", "api/info", {}, "apiInfoGET"},
    {"POST", "api/login", {Rate(5), JSON, Size(KiB1)}, "apiLoginPOST"},
    {"POST", "api/logout", {}, "apiLogoutPOST"},
    {"POST", "api/crash-report", {UploadRate(10), Multipart, Size(MiB51)}, "apiCrashReportPOST"},
    {"POST", "api/support/generate-login-id", {Rate(3)}, "apiSupportLoginGeneratePOST"},
};

// Below "/api/v1", behind the login check.
constexpr Row kAPIRoutes[] = {
    // Server core and countries.
    {"GET", "/iso3166/countries", {}, "apiISO3166CountriesGET"},
    {"GET", "/config", {}, "apiConfigGET"},
    {"PUT", "/config", {JSON, Size(MiB1)}, "apiConfigPUT"},
    {"GET", "/config/raw", {}, "apiConfigRawGET"},
    {"GET", "/config/grpcservercertificate/available", {}, "apiConfigGRPCServerCertificateAvailableGET"},
    {"POST", "/config/file/reload", {}, "apiConfigFileReloadPOST"},
    {"POST", "/config/file/overwrite", {}, "apiConfigFileOverwritePOST"},
    {"POST", "/setup/change-password", {JSON, Size(KiB1)}, "apiSetupChangePasswordPOST"},

    // Certificates.
    {"GET", "/certificate", {}, "apiCertificateListGET"},
    {"GET", "/certificate/:uuid", {UUID("uuid")}, "apiCertificateDetailGET"},
    {"POST", "/certificate", {JSON, Size(MiB10)}, "apiCertificatePOST"},
    {"PUT", "/certificate/:uuid", {UUID("uuid"), JSON, Size(MiB10)}, "apiCertificatePUT"},
    {"DELETE", "/certificate/:uuid", {UUID("uuid")}, "apiCertificateDELETE"},
    {"GET", "/certificate/:uuid/download", {UUID("uuid")}, "apiCertificateDownloadGET"},
    {"POST", "/certificate/generate", {JSON, Size(MiB1)}, "apiCertificateGeneratePOST"},
    {"POST", "/certificate/generate-csr", {JSON, Size(MiB1)}, "apiCertificateGenerateCSRPOST"},
    {"POST", "/certificate/generate-ca", {JSON, Size(MiB1)}, "apiCertificateGenerateCAPOST"},
    {"POST", "/certificate/sign", {JSON, Size(MiB1)}, "apiCertificateSignPOST"},
    {"POST", "/certificate/:uuid/revoke", {UUID("uuid")}, "apiCertificateRevokePOST"},
    {"POST", "/certificate/:uuid/extend", {UUID("uuid")}, "apiCertificateExtendPOST"},
    {"GET", "/certificate/:uuid/auto-renew", {UUID("uuid")}, "apiCertificateAutoRenewGET"},
    {"PUT", "/certificate/:uuid/auto-renew", {UUID("uuid"), JSON, Size(KiB1)}, "apiCertificateAutoRenewPUT"},
    {"PUT", "/certificate/:uuid/import-signed", {UUID("uuid"), Multipart, Size(MiB10_5)}, "apiCertificateImportSignedPUT"},
    {"GET", "/certificate-settings", {}, "apiCertificateSettingsGET"},
    {"PUT", "/certificate-settings", {JSON, Size(KiB4)}, "apiCertificateSettingsPUT"},
    {"GET", "/external-ca", {}, "apiExternalCAListGET"},
    {"GET", "/external-ca/:uuid", {UUID("uuid")}, "apiExternalCADetailGET"},
    {"POST", "/external-ca", {JSON, Size(KiB64)}, "apiExternalCAPOST"},
    {"PUT", "/external-ca/:uuid", {UUID("uuid"), JSON, Size(KiB64)}, "apiExternalCAPUT"},
    {"DELETE", "/external-ca/:uuid", {UUID("uuid")}, "apiExternalCADELETE"},
    {"POST", "/external-ca/:uuid/test", {UUID("uuid")}, "apiExternalCATestPOST"},
    {"POST", "/external-ca/:uuid/request", {UUID("uuid"), JSON, Size(KiB4)}, "apiExternalCARequestPOST"},
    {"POST", "/external-ca/:uuid/request/:requestId/continue", {UUID("uuid")}, "apiExternalCARequestContinuePOST"},
    {"GET", "/dns-providers", {}, "apiDNSProvidersGET"},
    {"GET", "/acme-servers", {}, "apiACMEServersGET"},
    {"GET", "/cas", {}, "apiUnifiedCAListGET"},

    // Templates, translations and specimens.
    {"GET", "/templates", {}, "apiTemplateListGET"},
    {"POST", "/templates/import", {Multipart, Size(MiB10_5)}, "apiTemplateImportPOST"},
    {"GET", "/templates/:id", {UUID("id")}, "apiTemplateDetailGET"},
    {"GET", "/templates/:id/export", {UUID("id")}, "apiTemplateExportGET"},
    {"POST", "/templates", {JSON, Size(MiB1)}, "apiTemplatePOST"},
    {"PUT", "/templates/:id", {UUID("id"), JSON, Size(MiB1)}, "apiTemplatePUT"},
    {"DELETE", "/templates/:id", {UUID("id")}, "apiTemplateDELETE"},
    {"GET", "/template-helper", {}, "apiTemplateHelperGET"},
    {"GET", "/translations", {}, "apiTranslationListGET"},
    {"GET", "/translations/:uuid", {UUID("uuid")}, "apiTranslationDetailGET"},
    {"POST", "/translations/import", {Multipart, Size(MiB10_5)}, "apiTranslationImportPOST"},
    {"POST", "/translations", {JSON, Size(MiB10)}, "apiTranslationPOST"},
    {"PUT", "/translations/:uuid", {UUID("uuid"), JSON, Size(MiB10)}, "apiTranslationPUT"},
    {"DELETE", "/translations/:uuid", {UUID("uuid")}, "apiTranslationDELETE"},
    {"GET", "/translations/:uuid/export", {UUID("uuid")}, "apiTranslationExportGET"},
    {"GET", "/specimen", {}, "apiSpecimenListGET"},
    {"GET", "/specimen/:uuid", {UUID("uuid")}, "apiSpecimenDetailGET"},
    {"POST", "/specimen", {JSON, Size(MiB10)}, "apiSpecimenPOST"},
    {"POST", "/specimen/generate", {JSON, Size(MiB1)}, "apiSpecimenGeneratePOST"},
    {"POST", "/specimen/import", {Multipart, Size(MiB10_5)}, "apiSpecimenImportPOST"},
    {"PUT", "/specimen/:uuid", {UUID("uuid"), JSON, Size(MiB10)}, "apiSpecimenPUT"},
    {"DELETE", "/specimen/:uuid", {UUID("uuid")}, "apiSpecimenDELETE"},
    {"GET", "/specimen/:uuid/export", {UUID("uuid")}, "apiSpecimenExportGET"},
    {"GET", "/specimen/faces", {}, "apiSpecimenFacesGET"},
    {"GET", "/specimen/signatures", {}, "apiSpecimenSignaturesGET"},

    // Official lists.
    {"GET", "/blacklists", {}, "apiBlacklistsListGET"},
    {"POST", "/blacklists/update-all", {}, "apiBlacklistUpdateAllPOST"},
    {"POST", "/blacklists/:id/update", {}, "apiBlacklistUpdatePOST"},
    {"POST", "/blacklists/:id/auto-update", {JSON}, "apiBlacklistAutoUpdatePOST"},
    {"DELETE", "/blacklists/:id/clear", {}, "apiBlacklistClearDELETE"},
    {"GET", "/blacklists/:id/search", {}, "apiBlacklistSearchGET"},

    // Groups and identity services.
    {"GET", "/group", {}, "apiGroupListGET"},
    {"GET", "/group/:id", {UUID("id")}, "apiGroupDetailGET"},
    {"POST", "/group", {JSON, Size(MiB1)}, "apiGroupPOST"},
    {"PUT", "/group/:id", {UUID("id"), JSON, Size(MiB1)}, "apiGroupPUT"},
    {"DELETE", "/group/:id", {UUID("id")}, "apiGroupDELETE"},
    {"GET", "/backend/edoklady-cz/virtualservices/:certificate", {}, "apiVirtualServicesGET"},
    {"DELETE", "/backend/edoklady-cz/virtualservices/:certificate/:id", {UUID("id")}, "apiVirtualServiceDELETE"},
    {"POST", "/test/backend/eDokladyCZ", {JSON, Size(MiB1)}, "apiTestBackendEDokladyCZPOST"},
    {"POST", "/test/backend/mojeIDCZ", {JSON, Size(MiB1)}, "apiTestBackendMojeIDCZPOST"},
    {"POST", "/test/backend/mobywatelPL", {JSON, Size(MiB1)}, "apiTestBackendMobywatelPLPOST"},
    {"POST", "/test/backend/smartIDEE", {JSON, Size(MiB1)}, "apiTestBackendSmartIDEEPOST"},
    {"GET", "/test/mojeid-relay-connection", {}, "apiTestMojeIDRelayConnectionGET"},
    {"GET", "/register/mojeid-relay-server", {}, "apiRegisterMojeIDRelayServerGET"},

    // Devices; "*id" keeps a terminal-server session id ("PC1/CLIENT7") whole.
    {"GET", "/devices", {}, "apiDeviceListGET"},
    {"PUT", "/devices/*id", {JSON, Size(KiB1)}, "apiDevicePUT"},
    {"DELETE", "/devices/*id", {}, "apiDeviceDELETE"},

    // Operations.
    {"GET", "/diagnostics", {}, "apiDiagnosticsGET"},
    {"GET", "/diagnostics/bucket/:bucketName", {}, "apiBucketContentGET"},
    {"DELETE", "/diagnostics/bucket/:bucketName/entry/*key", {}, "apiBucketEntryDELETE"},
    {"GET", "/diagnostics/transactions", {}, "apiActiveTransactionsGET"},
    {"GET", "/diagnostics/grpc-connections", {}, "apiGRPCConnectionsGET"},
    {"GET", "/metrics", {}, "apiMetricsGET"},
    {"GET", "/logs", {}, "apiLogsGET"},
    {"GET", "/logs/stats", {}, "apiLogsStatsGET"},
    {"GET", "/logs/download", {}, "apiLogsDownloadGET"},
    {"GET", "/logs/types", {}, "apiLogsTypesGET"},
    {"GET", "/crash-reports", {}, "apiCrashReportsGET"},
    {"GET", "/crash-reports/download/:filename", {}, "apiCrashReportDownloadGET"},
    {"DELETE", "/crash-reports/:filename", {}, "apiCrashReportDELETE"},
    {"POST", "/crash-reports/delete-all", {}, "apiCrashReportsDeleteAllPOST"},
    {"GET", "/badges", {}, "apiBadgesGET"},
    {"GET", "/installer", {}, "apiInstallerListGET"},
    {"POST", "/installer", {Multipart, Size(MiB502)}, "apiInstallerPOST"},
    {"DELETE", "/installer/:filename", {}, "apiInstallerDELETE"},
    {"GET", "/installer/download/:filename", {}, "apiInstallerDownloadGET"},
    {"GET", "/updates/check", {}, "apiUpdatesCheckGET"},
    {"GET", "/backups", {}, "apiBackupsListGET"},
    {"POST", "/backups", {}, "apiBackupsPOST"},
    {"DELETE", "/backups/:filename", {}, "apiBackupDELETE"},
    {"GET", "/backups/download/:filename", {}, "apiBackupDownloadGET"},
    {"POST", "/backups/restore/:filename", {}, "apiBackupRestorePOST"},
};

// A stoplist or stoplist record sent by hand is at most as large as the
// import document that could bring it (10 MiB): its fields are free text
// without limits of their own.
constexpr std::int64_t kStoplistRecordMax = MiB10;

// The group "/manual-stoplists" inside "/api/v1" (guard: stoplist manager).
constexpr Row kManualStoplistRoutes[] = {
    {"GET", "", {}, "apiManualStoplistsListGET"},
    {"POST", "", {JSON, Size(kStoplistRecordMax)}, "apiManualStoplistsCreatePOST"},
    {"GET", "/:uuid", {UUID("uuid")}, "apiManualStoplistsGetGET"},
    {"PUT", "/:uuid", {UUID("uuid"), JSON, Size(kStoplistRecordMax)}, "apiManualStoplistsUpdatePUT"},
    {"DELETE", "/:uuid", {UUID("uuid")}, "apiManualStoplistsDeleteDELETE"},
    {"GET", "/:uuid/records", {UUID("uuid")}, "apiManualStoplistRecordsListGET"},
    {"POST", "/:uuid/records", {UUID("uuid"), JSON, Size(kStoplistRecordMax)}, "apiManualStoplistRecordsCreatePOST"},
    {"GET", "/:uuid/records/:recordUuid", {UUID("uuid"), UUID("recordUuid")}, "apiManualStoplistRecordsGetGET"},
    {"PUT", "/:uuid/records/:recordUuid", {UUID("uuid"), UUID("recordUuid"), JSON, Size(kStoplistRecordMax)},
     "apiManualStoplistRecordsUpdatePUT"},
    {"DELETE", "/:uuid/records/:recordUuid", {UUID("uuid"), UUID("recordUuid")}, "apiManualStoplistRecordsDeleteDELETE"},
    {"POST", "/:uuid/import", {UUID("uuid")}, "apiManualStoplistImportPOST"},
};

// The group "/addresses" inside "/api/v1" (guard: address manager).
constexpr Row kAddressRoutes[] = {
    {"GET", "/sources", {}, "apiAddressSourcesListGET"},
    {"GET", "/sources/:id", {}, "apiAddressSourceGetGET"},
    {"POST", "/sources/:id/update", {}, "apiAddressSourceUpdatePOST"},
    {"DELETE", "/sources/:id/data", {}, "apiAddressSourceClearDELETE"},
    {"GET", "/progress/stream", {}, "apiAddressProgressStreamGET"},
    {"PUT", "/sources/:id/auto-update", {}, "apiAddressSourceAutoUpdatePUT"},
    {"GET", "/sources/:id/check-update", {}, "apiAddressSourceCheckUpdateGET"},
    {"GET", "/stats", {}, "apiAddressStatsGET"},
    {"GET", "/search", {}, "apiAddressSearchGET"},
    {"GET", "/sources/:id/browse", {}, "apiAddressSourceBrowseGET"},
};

constexpr Row kWebSocketRoute = {"GET", "/ws", {}, "apiWebSocketGET"};

// A table with what its rows have in common. `prefix`, `login` and `groupGuard` serve RouteTable
// only; setupHTTPRouter spells out the real groups and their guards itself, so a change to one has
// to be made in the other as well.
struct Section {
  std::string_view prefix;  // below the root
  bool login;
  std::string_view groupGuard;
  const Row* rows;
  std::size_t count;
};

// Taking the table as an array reference lets the compiler supply N, so the count cannot drift
// from the rows. Only a pointer is kept, which is valid because the tables have static storage.
template <std::size_t N>
constexpr Section MakeSection(std::string_view prefix, bool login, std::string_view guard, const Row (&rows)[N]) {
  return {prefix, login, guard, rows, N};
}

// These two are labels for RouteTable; the checks themselves come from the options of
// setupHTTPRouter.
constexpr std::string_view kStoplistGuard = "stoplist manager";
constexpr std::string_view kAddressGuard = "address manager";

// The order is part of the contract: setupHTTPRouter picks the sections by index, 0 for the public
// routes, 1 for "/api/v1", 2 for the stoplists and 3 for the addresses. A section put in between
// would move the later ones under the wrong guards.
const std::array<Section, 4>& Sections() {
  static const std::array<Section, 4> sections = {
      MakeSection("/", false, "", kPublicRoutes),
      MakeSection("/api/v1", true, "", kAPIRoutes),
      MakeSection("/api/v1/manual-stoplists", true, kStoplistGuard, kManualStoplistRoutes),
      MakeSection("/api/v1/addresses", true, kAddressGuard, kAddressRoutes),
  };
  return sections;
}

// The guards of a row, made with their parameters, and the route's body limit.
struct Limiters {
  // References, so that the rows are handed one and the same limiter instead of copies with counts
  // of their own.
  ipRateLimiter& login;
  ipRateLimiter& uploads;
};

// Turns a row's guards into steps in table order and returns the body limit through `max_body`.
// The guards {UUID("uuid"), JSON, Size(MiB1)} give three steps and a limit of 1048576; without
// Size the limit stays 0, the same value that Handle takes by default.
HandlerChain GuardSteps(const Row& row, const Limiters& limiters, std::int64_t& max_body) {
  HandlerChain steps;
  max_body = 0;
  for (const Guard& g : row.guards) {
    switch (g.kind) {
      case Guard::kNone: break;
      case Guard::kRate: steps.push_back(RateLimitByIP(static_cast<int>(g.n), limiters.login)); break;
      case Guard::kUploadRate: steps.push_back(CrashReportRateLimitByIP(static_cast<int>(g.n), limiters.uploads)); break;
      case Guard::kJSON: steps.push_back(ValidateJSONContentType()); break;
      case Guard::kMultipart: steps.push_back(ValidateMultipartFormContentType()); break;
      case Guard::kSize:
        steps.push_back(ValidateRequestSize(g.n));
        // The router needs the guard's number too. Without it the front door would hold an
        // installer upload to its default limit, and the 526385152 bytes the guard allows would
        // never be reached.
        max_body = g.n;
        break;
      case Guard::kUUID: steps.push_back(ValidateUUIDParam(std::string(g.param))); break;
    }
  }
  return steps;
}

// Finds the handler of a row, or the 501 answer if none is registered. The name goes into `used`
// in both cases, because setupHTTPRouter later compares that set with the registry to find
// handlers that no row names.
HandlerFunc HandlerFor(const Row& row, const HandlerRegistry& handlers, std::set<std::string, std::less<>>& used) {
  used.emplace(row.handler);
  if (const HandlerFunc* h = handlers.Find(row.handler)) return *h;
  return respondNotAvailable;
}

// Adds the rows in table order and stops at the first one the router refuses. The rows before it
// stay added, so after an error the router is only partly filled and must be dropped, as
// setupHTTPRouter does.
lib::Status AddRows(RouteGroup& group, const Row* rows, std::size_t n, const HandlerRegistry& handlers,
                    const Limiters& limiters, std::set<std::string, std::less<>>& used) {
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t max_body = 0;
    HandlerChain steps = GuardSteps(rows[i], limiters, max_body);
    // The handler goes last, so each guard can abort the chain before it runs.
    steps.push_back(HandlerFor(rows[i], handlers, used));
    if (auto st = group.Handle(rows[i].method, rows[i].path, std::move(steps), max_body); !st.ok()) return st;
  }
  return {};
}

// The login checks until sessions exist: nobody is logged in.
void NoLoginSession(Request& req, Response& res) {
  // WebSocket clients get a bare 401, others a JSON error. The path is tested as well, so a
  // request for "/ws" without the upgrade headers is answered in the same way.
  if (IsWebSocketRequest(req) || req.Path() == "/ws") {
    res.SetStatus(401);
  } else {
    respondJSON(res, 401, APIResponse{.Status = "error", .Error = "unauthorized"});
  }
  // Writing a reply does not end a chain; without the abort the handler would still run after the
  // 401.
  req.Abort();
}

// Takes the place of the WebSocket login when the options bring none: the request is refused with
// a bare 401 and the handler of "/ws" is not reached.
void NoWebSocketSession(Request& req, Response& res) {
  res.SetStatus(401);
  req.Abort();
}

// The context that streams watch, together with the function that cancels it. Both belong to the
// latest setup.
struct SSEState {
  std::mutex mu;  // guards the fields below
  lib::ContextPtr signal;
  lib::CancelFunc close;
};

// Created on first use, which the language makes thread-safe. There is one per process, so setting
// up a second router replaces the signal of the first.
SSEState& SSE() {
  static SSEState state;
  return state;
}

// Installs a fresh context, because a cancelled one stays cancelled and would end the streams of a
// router set up after a stop at once. The earlier close function is replaced without being called,
// so streams that hold the earlier signal have to be ended with closeSSEShutdown first.
void NewSSEShutdown() {
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  std::lock_guard lock(SSE().mu);
  SSE().signal = std::move(ctx);
  SSE().close = std::move(cancel);
}

}  // namespace

// Registering a name again replaces its earlier handler.
void HandlerRegistry::Register(std::string name, HandlerFunc handler) { handlers_[std::move(name)] = std::move(handler); }

// Gives null for an unknown name. The pointer leads into the registry, so copy the handler, as
// HandlerFor does, instead of keeping the pointer beyond the registry's life.
const HandlerFunc* HandlerRegistry::Find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> HandlerRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

// The answer of a table row with no registered handler. The route's guards still run first, so a
// request without a login gets its 401 and not this 501.
void respondNotAvailable(Request& req, Response& res) {
  respondError(req, res, 501, std::nullopt, "function not available yet");
}

bool IsWebSocketRequest(const Request& req) {
  // Connection may hold a list such as "keep-alive, Upgrade", so it is lower-cased and searched
  // for the word. Upgrade has to be "websocket" as a whole, in any letter case.
  return lib::AsciiLower(req.Header("Connection")).find("upgrade") != std::string::npos &&
         lib::EqualFoldAscii(req.Header("Upgrade"), "websocket");
}

// Copies the pointer under the lock, so a stream keeps the signal it started with even if a later
// setup installs another. Before the first setup there is no signal to return.
lib::ContextPtr SSEShutdownSignal() {
  std::lock_guard lock(SSE().mu);
  return SSE().signal;
}

// Fires the current signal. The function is taken out under the lock but called after it is
// released, so code that the cancellation sets off can call SSEShutdownSignal, which locks the
// same mutex, without a deadlock.
void closeSSEShutdown() {
  lib::CancelFunc close;
  {
    std::lock_guard lock(SSE().mu);
    close = std::move(SSE().close);
    // A move does not promise to leave a function object empty, so it is emptied here; a second
    // call then finds nothing to close and does nothing.
    SSE().close = nullptr;
  }
  if (close) close();
}

// Builds the complete router, or returns an error if a route is refused or a registered handler
// appears in no table. A chain is fixed when its route is added, so moving a Use call past a
// Handle or AddRows call changes which steps those routes run.
lib::Result<std::shared_ptr<HTTPRouter>> setupHTTPRouter(const RouterOptions& opts, const HandlerRegistry& handlers) {
  const Limiters limiter{opts.limiter != nullptr ? *opts.limiter : loginRateLimiter(),
                         opts.crashReportLimiter != nullptr ? *opts.crashReportLimiter : crashReportRateLimiter()};
  std::set<std::string, std::less<>> used;

  const std::string archive_path =
      opts.archivePath.empty() ? ArchivePathBesideProgram(opts.env.appLog) : opts.archivePath;
  WebArchivePtr archive = LoadWebArchive(archive_path, opts.env.appLog);

  auto router = std::make_shared<HTTPRouter>(opts.env);
  // These four precede the first route, so they open each chain in this order: the request log
  // outermost, the cross-origin check last.
  router->Use(RequestLogMiddleware());
  router->Use(RecoveryMiddleware());
  router->Use(StatisticsMiddleware(opts.stats));
  router->Use(RefuseCrossOrigin());

  // "/ws" reads the session store itself and runs without the session middleware.
  HandlerChain ws = {opts.websocketAuth ? opts.websocketAuth : HandlerFunc(NoWebSocketSession),
                     HandlerFor(kWebSocketRoute, handlers, used)};
  if (auto st = router->Handle(kWebSocketRoute.method, kWebSocketRoute.path, std::move(ws)); !st.ok()) {
    return st.error();
  }

  // Applies to the routes added from here on; above the "/ws" route it would become part of that
  // chain too. If the options bring none, the chains simply go without it.
  if (opts.sessionMiddleware) router->Use(opts.sessionMiddleware);
  router->NoRoute(NoRouteHandler(std::move(archive)));

  // With no session check in the options, requests below "/api/v1" are refused with 401 instead of
  // passing unchecked.
  const HandlerFunc check = opts.checkSession ? opts.checkSession : HandlerFunc(NoLoginSession);
  RouteGroup root = router->Group("/", {});
  RouteGroup api = router->Group("/api/v1", {check});
  // Made from `api` and not from the router, so the login check runs before the manager check. The
  // address group below is nested in the same way.
  RouteGroup stoplists = api.Group("/manual-stoplists", {RequireManualStoplistManager(opts.hasManualStoplistManager)});
  const auto& s = Sections();
  if (auto st = AddRows(root, s[0].rows, s[0].count, handlers, limiter, used); !st.ok()) return st.error();
  // Monitoring must get its answer while every worker is busy: these
  // chains read only memory.
  for (std::string_view path : {"health", "healthz", "health/live", "health/ready", "api/info"}) {
    // Works on routes already added, so the public rows have to be in the router by now. The
    // promise not to block covers the whole chain, session middleware included: a step here that
    // waited for a database or a file would hold up the front door's I/O thread.
    if (auto st = router->AnswerInline("GET", path); !st.ok()) return st.error();
  }
  if (auto st = AddRows(api, s[1].rows, s[1].count, handlers, limiter, used); !st.ok()) return st.error();
  if (auto st = AddRows(stoplists, s[2].rows, s[2].count, handlers, limiter, used); !st.ok()) return st.error();

  // The address progress streams end with this signal at stop.
  NewSSEShutdown();
  RouteGroup addresses = api.Group("/addresses", {RequireAddressDBManager(opts.hasAddressDBManager)});
  if (auto st = AddRows(addresses, s[3].rows, s[3].count, handlers, limiter, used); !st.ok()) return st.error();

  // `used` now holds the handler name of "/ws" and of each row. A registered name outside it, for
  // example a misspelled one, stops the setup here, since its handler could never be reached.
  for (const std::string& name : handlers.Names()) {
    if (used.find(name) == used.end()) return lib::Errorf("handler %s is not in the route table", name);
  }
  return router;
}

// Lists the routes from the same tables that setupHTTPRouter reads. The login row, for example,
// becomes the path "/api/login" with rateLimit 5, json set and sizeLimit 1024.
std::vector<RouteInfo> RouteTable() {
  std::vector<RouteInfo> out;
  auto add = [&](const Row& row, std::string_view prefix, bool login, std::string_view group_guard) {
    RouteInfo info;
    info.method = std::string(row.method);
    // The join adds the slash that some public rows leave out, so "health" becomes "/health". The
    // empty path of the stoplist group becomes "/api/v1/manual-stoplists".
    info.path = JoinRoutePath(prefix, row.path);
    info.handler = std::string(row.handler);
    info.loginRequired = login;
    info.groupGuard = std::string(group_guard);
    for (const Guard& g : row.guards) {
      switch (g.kind) {
        case Guard::kNone: break;
        case Guard::kRate: info.rateLimit = static_cast<int>(g.n); break;
        case Guard::kUploadRate: info.uploadRateLimit = static_cast<int>(g.n); break;
        case Guard::kJSON: info.json = true; break;
        case Guard::kMultipart: info.multipart = true; break;
        case Guard::kSize: info.sizeLimit = g.n; break;
        // Collected in a list because a row may check several parameters:
        // "/:uuid/records/:recordUuid" gives "uuid" and then "recordUuid".
        case Guard::kUUID: info.uuidParams.emplace_back(g.param); break;
      }
    }
    out.push_back(std::move(info));
  };
  // Belongs to no section and is therefore added by hand. Its login flag is false because the
  // "/api/v1" check does not run for it; the label names the check of its own.
  add(kWebSocketRoute, "/", false, "WebSocket login");
  for (const Section& sec : Sections()) {
    for (std::size_t i = 0; i < sec.count; ++i) add(sec.rows[i], sec.prefix, sec.login, sec.groupGuard);
  }
  return out;
}

}  // namespace kestova::server
