// The administrator routes of the specimen catalogue under /api/v1/specimen:
// list, detail, create, update, delete, export and import of
// ".kstspecimen" files, the generator and the two picture lists of the
// data folder ("faces", "signatures").
//
//   server::SpecimenRoutesOptions o{.db = srv.DB.get(), .dataDir = srv.dataDir(),
//                                   .clock = &srv.clock(), .logger = srv.Logger.get()};
//   for (auto& [name, h] : server::SpecimenHandlers(std::move(o))) handlers.Register(name, h);
//
// Every handler first answers 503 {"error":"Specimen database is not
// available"} while the database is down. Failures are the bare
// {"error": text}; successes {"status":"success","data": value}, and
// {"status":"success","message": text} for a delete. The route table's
// guards (uuid, content type, size) run before them.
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

struct SpecimenRoutesOptions {
  tSystemDatabase* db = nullptr;      // none: every route answers 503
  std::string dataDir;                // holds "faces" and "signatures"
  const lib::Clock* clock = nullptr;  // none: the system clock
  logging::Logger* logger = nullptr;  // none: nothing is logged
};

// The handlers under their names in the route table ("apiSpecimenListGET", ...).
std::vector<std::pair<std::string, HandlerFunc>> SpecimenHandlers(SpecimenRoutesOptions opts);

// The largest specimen file an import takes: 10 MiB.
inline constexpr std::int64_t kSpecimenFileLimit = 10ll << 20;
// The body an import may send: 10.5 MiB.
inline constexpr std::int64_t kSpecimenImportBodyLimit = kSpecimenFileLimit + (512ll << 10);

}  // namespace kestova::server
