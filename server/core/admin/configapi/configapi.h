// The configuration routes of the administrator API (below "/api/v1"):
// read and change the server-wide settings, show the stored record, list
// the certificates fit for the server port, reload the file, write it back
// and set the administrator password during the first set-up.
//
//   server::ConfigAPIOptions o;
//   o.config = &cfg;
//   o.certificates = store;                                   // shared_ptr<CertificateStore>
//   o.interfaceAddresses = [] { ... every address of every interface ... };
//   o.scheduleServerReload = [] { CurrentProgram()->scheduleServerReload(); };
//   o.remoteSupport = {.stop = ..., .start = ...};
//   o.logger = appLogger;
//   for (auto& [name, handler] : server::ConfigHandlers(std::move(o))) handlers.Register(name, handler);
//
// Error replies are {"error": text}; every change is saved to "config.json".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class CertificateStore;

// The running remote-support client.
struct RemoteSupportControl {
  // Stops the running client and forgets it; nothing when none runs.
  std::function<void()> stop;
  // Starts the client with this token (after stopping a running one).
  std::function<lib::Status(const std::string& token)> start;
};

struct ConfigAPIOptions {
  tConfig* config = nullptr;                       // required
  std::shared_ptr<CertificateStore> certificates;  // required
  // Every address of every interface, in the system's order (text forms).
  std::function<lib::Result<std::vector<std::string>>()> interfaceAddresses;
  // Makes the listener listen again with the current configuration.
  std::function<void()> scheduleServerReload;
  RemoteSupportControl remoteSupport;
  logging::Logger* logger = nullptr;  // the application log
  const lib::Clock* clock = nullptr;  // the system clock when null
};

// apiConfigGET, apiConfigPUT, apiConfigRawGET,
// apiConfigGRPCServerCertificateAvailableGET, apiConfigFileReloadPOST,
// apiConfigFileOverwritePOST and apiSetupChangePasswordPOST by name.
std::vector<std::pair<std::string, HandlerFunc>> ConfigHandlers(ConfigAPIOptions opts);

// The label under which an interface address is offered ("IPv4 Private",
// "IPv6 Link-Local", ...), or nothing for an address that is not offered.
std::optional<std::string> AddressScope(std::string_view address);

}  // namespace kestova::server
