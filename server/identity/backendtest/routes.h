// The administrator's connection tests of the identity services, run with
// the settings typed into a group's form before they are saved, and the
// checks of the MojeID callback relay.
//
//   server::BackendTestRoutesOptions o;
//   o.config = &srv.Config;     // the relay settings and the groups' stored keys
//   o.store = store;            // the certificate store
//   o.logger = appLog;
//   for (auto& [name, h] : server::BackendTestHandlers(std::move(o))) handlers.Register(name, h);
//
// Each test builds its client, runs the client's own connection test and
// replies 200 with the client's report; only the eDoklady test refuses
// with an error status. The relay routes always reply 200 with
// {"success", "message"}. Nothing is stored or changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class CertificateStore;
struct tConfig;

struct BackendTestRoutesOptions {
  const tConfig* config = nullptr;                // required
  std::shared_ptr<const CertificateStore> store;  // required
  logging::Logger* logger = nullptr;              // the application log; none logs nothing
  // Trusted roots of the relay in place of the system's (tests); "" for
  // the system's.
  std::string relayRootsPEM;
};

// apiTestBackendEDokladyCZPOST, apiTestBackendMojeIDCZPOST,
// apiTestBackendMobywatelPLPOST, apiTestBackendSmartIDEEPOST,
// apiTestMojeIDRelayConnectionGET and apiRegisterMojeIDRelayServerGET by
// name.
std::vector<std::pair<std::string, HandlerFunc>> BackendTestHandlers(BackendTestRoutesOptions opts);

// The reply of a relay route.
struct RelayReply {
  bool success = false;
  std::string message;
  // The registration's success adds the callback URL and the relay's
  // "stats" (null when it sent none).
  bool registered = false;
  std::string callbackUrl;
  json::Value stats;
  std::string JSON() const;
};

// The relay's answer of 200 to "/health" (`body`) for `relayURL`.
RelayReply JudgeRelayHealth(std::string_view body, std::string_view relayURL, logging::Logger* log);
// The relay's answer of 200 to the installation's stats.
RelayReply JudgeRelayStats(std::string_view body, std::string_view relayURL, std::string_view installationID,
                           logging::Logger* log);

}  // namespace kestova::server
