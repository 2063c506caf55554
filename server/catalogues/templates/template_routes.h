// The output-template routes of the administrator API (below "/api/v1"):
// list with the groups' use, detail, create or update by name, update or
// test render by id, delete unless a group uses the template, export and
// import of ".ksttemplate" files, and the editor's field tree.
//
//   server::TemplateRoutesOptions o;
//   o.db = srv.DB.get();
//   o.config = &srv.Config;
//   o.logger = srv.Logger.get();
//   o.notify = [](const std::string& type) { ... post to the WebSocket hub ... };
//   for (auto& [name, h] : server::TemplateHandlers(std::move(o))) handlers.Register(name, h);
//
// Error replies are {"error": text} (with "message" where a cause is
// shown). Create, update and delete post "badge_refresh" through `notify`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

class tSystemDatabase;
struct tConfig;

struct TemplateRoutesOptions {
  tSystemDatabase* db = nullptr;      // required
  const tConfig* config = nullptr;    // required: the groups' use of templates
  logging::Logger* logger = nullptr;  // the application log; may be null
  const lib::Clock* clock = nullptr;  // the system clock when null
  // Posts an administrator notification without data; may be empty.
  std::function<void(const std::string& type)> notify;
};

// apiTemplateListGET, apiTemplateDetailGET, apiTemplatePOST, apiTemplatePUT,
// apiTemplateDELETE, apiTemplateExportGET, apiTemplateImportPOST and
// apiTemplateHelperGET by name.
std::vector<std::pair<std::string, HandlerFunc>> TemplateHandlers(TemplateRoutesOptions opts);

// How often the groups' settings name one template id, and where.
struct templateUsageInfo {
  std::int64_t Count = 0;
  std::vector<std::string> Details;
};

// Every template id the groups name (file output, API server response,
// API client, eDoklady QR print), read under the configuration's read lock.
std::map<std::string, templateUsageInfo> buildTemplateUsageMap(const tConfig& cfg);
// 0 for an empty id or an id no setting names.
std::int64_t getTemplateUsageCount(const tConfig& cfg, std::string_view id);

}  // namespace kestova::server
