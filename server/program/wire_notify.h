// The administrator notifications that the subsystems post, such as
// "badge_refresh", to the WebSocket hub of the running program.
#pragma once

#include <string>

#include "lib/json.h"

namespace kestova::server {

// Posts {type, data} to the hub's broadcast queue without waiting; nothing
// when no program or no hub runs (a full queue is the hub's warning).
void NotifyHub(const std::string& type, json::Value data = {});

}  // namespace kestova::server
