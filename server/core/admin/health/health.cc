/*
 * Builds the handlers that report liveness, readiness and program information. HealthHandlers
 * fills in the defaults, moves the options into one shared read-only record and returns the
 * handlers paired with their route names. Times, database state and configuration are read anew
 * for each request, so a reply shows the current state.
 */
#include "server/core/admin/health/health.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/json.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

namespace {

// Local time with whole seconds and its zone offset.
std::string Stamp(const lib::Clock& clock) { return lib::FormatRFC3339(clock.Now().Local()); }

}  // namespace

std::vector<std::pair<std::string, HandlerFunc>> HealthHandlers(HealthOptions opts) {
  if (opts.version.empty()) opts.version = "dev";
  if (opts.clock == nullptr) opts.clock = &lib::SystemClock();
  // The handlers share ownership of this record and so outlive the call. The config and clock
  // inside it are plain pointers and must outlive the handlers.
  auto o = std::make_shared<const HealthOptions>(std::move(opts));

  HandlerFunc health = [o](Request&, Response& res) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String("ok");
    w.Key("service");
    w.String(o->serviceName);
    w.Key("version");
    w.String(o->version);
    w.Key("time");
    w.String(Stamp(*o->clock));
    w.EndObject();
    res.JSONText(200, std::move(out));
  };

  HandlerFunc live = [](Request&, Response& res) { res.Write(200, "text/plain; charset=utf-8", "OK"); };

  HandlerFunc ready = [o](Request&, Response& res) {
    // The function must be set, because calling an empty std::function throws.
    if (o->databaseAvailable()) {
      res.JSONText(200, R"({"status":"ready","checks":{"database":"ok"}})");
    } else {
      res.JSONText(503, R"({"status":"not ready","checks":{"database":"not available"}})");
    }
  };

  HandlerFunc info = [o](Request&, Response& res) {
    std::string installation;
    {
      // The lock covers only the copy, so a writer of the configuration does not wait while the
      // reply is built.
      std::shared_lock lock(o->config->lock);
      installation = o->config->InstallationID;
    }
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String("success");
    w.Key("time");
    w.String(Stamp(*o->clock));
    w.Key("service");
    w.String(o->serviceName);
    w.Key("version");
    w.String(o->version);
    w.Key("computerId");
    w.String(o->machineGUID());
    w.Key("installationId");
    w.String(installation);
    w.EndObject();
    res.JSONText(200, std::move(out));
  };

  return {{"apiHealthGET", health}, {"apiHealthLiveGET", live}, {"apiHealthReadyGET", ready}, {"apiInfoGET", info}};
}

}  // namespace kestova::server
