// The public health and information routes: whether the server runs, whether
// it is ready (its system database is open), and which program, version and
// machine answer. None of them needs a login session or changes anything.
//
//   server::HealthOptions o;
//   o.version = "2.0.0";
//   o.databaseAvailable = [&] { return srv.DB->IsAvailable(); };
//   o.machineGUID = [] { return datadir::GetMachineGUID(); };
//   o.config = &cfg;
//   for (auto& [name, handler] : server::HealthHandlers(std::move(o))) handlers.Register(name, handler);
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

struct tConfig;

struct HealthOptions {
  std::string serviceName = "Kestova-Server";
  std::string version;                       // "dev" when empty
  std::function<bool()> databaseAvailable;   // required
  std::function<std::string()> machineGUID;  // required
  const tConfig* config = nullptr;           // required: the installation id
  const lib::Clock* clock = nullptr;         // the system clock when null
};

// apiHealthGET, apiHealthLiveGET, apiHealthReadyGET and apiInfoGET by name.
std::vector<std::pair<std::string, HandlerFunc>> HealthHandlers(HealthOptions opts);

}  // namespace kestova::server
