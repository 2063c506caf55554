// The translation-table routes of the administrator API (below "/api/v1"):
// list, detail, create or update by name, update by UUID, delete, and
// export and import as CSV, JSON or YAML. Replies are in the APIResponse
// form; a table that fails validation is refused with {"errors": [...]}.
//
//   server::TranslationRoutesOptions o{.db = srv.DB.get(), .logger = srv.Logger.get()};
//   for (auto& [name, h] : server::TranslationHandlers(std::move(o))) handlers.Register(name, h);
//
// A table whose name equals another's, ignoring case, replaces that table's
// content instead of being stored beside it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;

struct TranslationRoutesOptions {
  tSystemDatabase* db = nullptr;      // required
  logging::Logger* logger = nullptr;  // the application log; may be null
  const lib::Clock* clock = nullptr;  // the system clock when null
};

// apiTranslationListGET, apiTranslationDetailGET, apiTranslationPOST,
// apiTranslationPUT, apiTranslationDELETE, apiTranslationExportGET and
// apiTranslationImportPOST by name.
std::vector<std::pair<std::string, HandlerFunc>> TranslationHandlers(TranslationRoutesOptions opts);

}  // namespace kestova::server
