// The administrator routes of the manual stoplists under
// /api/v1/manual-stoplists: lists, their records and the import from a URL.
//
//   server::manual::RoutesOptions o{.manager = [&p] { return p.manualStoplistManager(); }, ...};
//   for (auto& [name, h] : server::manual::ManualStoplistHandlers(std::move(o))) handlers.Register(name, h);
//
// Replies are the APIResponse form: 200 {"status":"success","data": value};
// a failure of the store or the import is logged with its cause and
// answered 500 {"status":"error","error":"Internal server error"}; an
// unknown list or record read answers 404 "stoplist not found" / "record not
// found". The route table checks the login, the manager's existence, the
// uuids of the path and the content type before these handlers run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {
class ManualStoplistManager;
class ManualStoplistImporter;
}  // namespace kestova::server

namespace kestova::server::manual {

struct RoutesOptions {
  // The server's manager and importer at the time of the request; null
  // while they do not exist.
  std::function<std::shared_ptr<server::ManualStoplistManager>()> manager;
  std::function<std::shared_ptr<server::ManualStoplistImporter>()> importer;
  // Ends an administrator's import early (the program's exit signal); none
  // when null.
  std::function<lib::ContextPtr()> stopSignal;
  logging::Logger* logger = nullptr;  // the handlers' own lines; none when null
};

// The eleven handlers under their names in the route table.
std::vector<std::pair<std::string, HandlerFunc>> ManualStoplistHandlers(RoutesOptions opts);

}  // namespace kestova::server::manual
