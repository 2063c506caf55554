// The administrator routes of the workstation groups under "/api/v1":
// list, read, create, change and delete, over the groups of the shared
// configuration, each change saved to "config.json".
//
//   server::GroupRoutesOptions o;
//   o.config = &srv.Config;
//   o.notifyClients = [](const std::string& group, std::string_view event) { ... start a task ... };
//   o.notifyDrivers = [](const std::string& group, std::string_view event) { ... };
//   o.logger = appLog;
//   for (auto& [name, h] : server::GroupHandlers(std::move(o))) handlers.Register(name, h);
//
// After a change the group's desktops and drivers get "NEW-CONFIG-AVAILABLE"
// through the two notify functions; a create or a delete sends nothing.
// Secrets are shown masked (secrets.h). No lock is held while a reply is
// written.
#pragma once

#include <functional>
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

struct tConfig;

// Starts handing `event` to the group's workstations and returns at once.
using GroupNotifyFunc = std::function<void(const std::string& groupUUID, std::string_view event)>;

struct GroupRoutesOptions {
  tConfig* config = nullptr;     // required
  // Every device of the group with an open Events stream, of any type.
  GroupNotifyFunc notifyClients;
  // The driver paired with each device of the group.
  GroupNotifyFunc notifyDrivers;
  logging::Logger* logger = nullptr;  // the application log; none logs nothing
  const lib::Clock* clock = nullptr;  // the system clock when null
};

// apiGroupListGET, apiGroupDetailGET, apiGroupPOST, apiGroupPUT and
// apiGroupDELETE by name.
std::vector<std::pair<std::string, HandlerFunc>> GroupHandlers(GroupRoutesOptions opts);

}  // namespace kestova::server
