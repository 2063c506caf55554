// The administrator routes of the address databases under
// /api/v1/addresses: the sources and their status, a background update
// followed on a server-sent-event progress stream, clearing, the automatic
// update's setting, the update check, totals, search and browsing.
//
//   server::addressdb::api::RoutesOptions o;
//   o.manager = [] { return program->addressDatabase(); };
//   o.logger = srv.Logger;
//   for (auto& [name, h] : addressdb::api::AddressHandlers(std::move(o))) handlers.Register(name, h);
//
// Replies are the APIResponse form. The route table checks the login and
// that the manager exists before these handlers run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {
class AddressDatabaseManager;
}

namespace kestova::addressdb::api {

inline constexpr lib::Duration kUpdateLimit = std::chrono::hours(6);
inline constexpr lib::Duration kSearchLimit = std::chrono::seconds(10);
inline constexpr lib::Duration kBrowseLimit = std::chrono::seconds(30);
inline constexpr lib::Duration kCheckUpdateLimit = std::chrono::seconds(30);

// The progress stream's tick, lifetime and the time one write may take.
inline constexpr lib::Duration kStreamTick = std::chrono::milliseconds(500);
inline constexpr lib::Duration kStreamLimit = std::chrono::hours(6);
inline constexpr lib::Duration kStreamWriteDeadline = std::chrono::seconds(10);

struct RoutesOptions {
  // The server's manager at the time of the request; null while there is none.
  std::function<std::shared_ptr<server::AddressDatabaseManager>()> manager;
  // The handlers' and the update tasks' lines; the request's log when null.
  std::shared_ptr<logging::Logger> logger;
  // Start times of the progress entries; the system clock when null.
  const lib::Clock* clock = nullptr;
};

// The ten handlers under their names in the route table.
std::vector<std::pair<std::string, server::HandlerFunc>> AddressHandlers(RoutesOptions opts);

// A query value read as a decimal integer: leading blanks and a sign
// allowed, reading stops at the first character that is no digit; none
// when no digit comes or the value leaves the 32-bit range.
std::optional<int> readQueryInt(std::string_view text);

// The search limit of "limit": 1 to 100 as given, anything else 20.
int searchLimit(std::optional<int> v);
// The browse limit: 0 or less (or unreadable) 100, above 1000 1000.
int browseLimit(std::optional<int> v);

// GET /progress/stream: takes the connection over and sends the progress
// table every kStreamTick until the shutdown signal, the client's leaving
// or kStreamLimit.
void apiAddressProgressStreamGET(server::Request& req, server::Response& res);

}  // namespace kestova::addressdb::api
