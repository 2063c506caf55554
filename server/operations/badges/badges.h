// The menu badges of the administrator pages, worked out anew at every
// GET /api/v1/badges: certificates with a problem, errors or warnings of the
// application log within the last hour (else crash reports), no output
// templates and no backups. Only badges with something to show are sent;
// a source that cannot be read only removes or adds its badge.
//
//   badges::Options o;
//   o.db = srv.DB.get();                     // availability and the templates
//   o.certificates = store.get();            // the stored certificates
//   o.logger = srv.Logger.get();             // its last-hour counts
//   o.dataDir = srv.dataDir();               // error-reports and backup
//   auto b = std::make_shared<badges::Badges>(std::move(o));
//   for (auto& [name, h] : b->Handlers()) handlers.Register(name, h);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;
class CertificateStore;

namespace badges {

// A certificate with this many whole days left, or fewer, has a problem.
inline constexpr std::int64_t kExpiryWarningDays = 30;

struct MenuBadge {
  std::int64_t Count = 0;
  std::string Severity;  // "danger", "warn" or "info"
  std::string Label;
  static const lib::RecordInfo& Describe();
};

struct MenuBadgesResponse {
  std::optional<MenuBadge> Certificates;
  std::optional<MenuBadge> Logs;
  std::optional<MenuBadge> Templates;
  std::optional<MenuBadge> Backups;
  static const lib::RecordInfo& Describe();
};

struct Options {
  tSystemDatabase* db = nullptr;                  // none: unavailable
  const CertificateStore* certificates = nullptr;  // none: no certificates
  logging::Logger* logger = nullptr;              // the application logger; none: no counts
  std::string dataDir;                            // holds error-reports and backup
  const lib::Clock* clock = nullptr;              // none: the system clock
};

class Badges {
 public:
  explicit Badges(Options opts);

  // The badges of now.
  MenuBadgesResponse Current() const;

  // Certificates whose material cannot be opened or parsed, that have
  // expired or have 30 whole days or fewer left; records without a
  // certificate are not counted.
  std::int64_t countInvalidCertificates() const;
  // Entries of error-reports that are no folders and end exactly in ".zip".
  std::int64_t countCrashReports() const;
  bool hasTemplates() const;
  // Whether backup holds an entry that is no folder and ends in ".zip" in
  // any letter case.
  bool hasBackups() const;

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiBadgesGET(Request& req, Response& res);

 private:
  const lib::Clock& clock() const;

  Options o_;
};

}  // namespace badges
}  // namespace kestova::server
