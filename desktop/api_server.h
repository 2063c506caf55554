// The loopback HTTP API: other programs on the workstation start a
// verification, collect its reply text and cancel it over HTTP(S) on
// 127.0.0.1 and [::1]. Its settings are the "apiServer" object of the group
// configuration; every configuration stops and starts it again.
//
//   APIServer api(app, APIServerDeps::ForApp(app));
//   app.hooks.apiServerHandler = [&](const auto& cfg) { api.apiServerHandler(cfg); };
//
// Two styles: REST ("/api/v1/transaction": POST starts, GET answers the last
// export's reply text, DELETE cancels) and legacy
// ("/api/v1/triggernewdocument" holds the request until the reply text is
// there, at most 4 minutes; "/api/v1/cancelnewdocument").
//
// Each connection is served on its own thread. The API-server lock
// serialises start and stop and guards the running flag and the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client-config/client_config.h"
#include "desktop/app.h"
#include "desktop/grpc.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::desktop {

inline constexpr std::string_view kAPIRestPath = "/api/v1/transaction";
inline constexpr std::string_view kAPILegacyStartPath = "/api/v1/triggernewdocument";
inline constexpr std::string_view kAPILegacyCancelPath = "/api/v1/cancelnewdocument";

// The JSON reply of most answers.
struct apiServerResponse {
  std::string Status;
  std::int64_t StatusInt = 0;
  std::string Message;
  std::string Data;
  static const lib::RecordInfo& Describe();
};

// What the API needs of the rest of the program.
struct APIServerDeps {
  std::function<lib::Status(const std::string& dataset, const std::string& customTransactionID,
                            const std::string& customTransactionTimestamp)>
      startOnlineTransaction;
  std::function<lib::Status()> cancelTransaction;
  std::function<lib::Result<std::vector<Datasource>>()> getDataSources;
  // The cached export's reply text; none when nothing is cached.
  std::function<std::optional<std::string>()> exportCacheGet;
  std::function<void()> clearExportCache;

  // The server link's calls and the program's export cache (its hooks).
  static APIServerDeps ForApp(App& app);
};

// The parts of a request that the API reads.
struct APIRequestTarget {
  std::string path;
  std::map<std::string, std::string> query;  // each name with its first value
};
// The request target "/path?a=1&b=x%20y": the query decoded as a form
// ("+" is a blank); pairs whose escapes do not decode are left out.
APIRequestTarget parseRequestTarget(std::string_view target);
// The user name and password of an "Authorization: Basic ..." header;
// none when the header is not of that form.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header);
// 36 characters: lower-case hexadecimal digits in groups of 8-4-4-4-12.
bool isLowerCaseUUID(std::string_view text);

class APIServer {
 public:
  APIServer(App& app, APIServerDeps deps);
  // Ends every request in progress and closes the listeners.
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // A configuration has arrived: stop when disabled, else (re)start.
  void apiServerHandler(const clientconfig::JSONAPIServerConfig& cfg);
  // With the settings of the last configuration.
  lib::Status apiServerStart();
  lib::Status apiServerStop();
  lib::Result<std::string> apiServerGetDataset(const std::string& datasource, const std::string& dataset) const;

  bool running() const;

  struct HTTPServer;

 private:
  App& app_;
  APIServerDeps deps_;
  mutable std::mutex mu_;                       // the API-server lock
  bool running_ = false;                        // guarded by mu_
  std::shared_ptr<HTTPServer> server_;          // guarded by mu_
  clientconfig::JSONAPIServerConfig settings_;  // guarded by mu_: the last configuration's
};

}  // namespace kestova::desktop
