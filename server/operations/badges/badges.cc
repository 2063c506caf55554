/*
 * Works out the badges of the administrator menu and sends them as one JSON record. A request goes
 * through apiBadgesGET to Current, which asks the certificate store, the logger, the template list
 * and two folders below the data folder anew; no result is kept between requests. A null database,
 * store or logger is taken as having nothing to report, and a folder that cannot be read as
 * holding nothing. The object only borrows the pointers in its options, and its handlers hold a
 * pointer to the object, so both must outlive the routes.
 */
#include "server/operations/badges/badges.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "x509/pem.h"

namespace kestova::server::badges {

namespace {

struct apiBadgesPayload {
  std::string Status;
  MenuBadgesResponse Badges;
  static const lib::RecordInfo& Describe() {
    using Self = apiBadgesPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiBadgesPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Badges, "badges", kAlways)
        .Build();
    return info;
  }
};

// Only a count of exactly 1 takes `one`; 0 and everything from 2 up take `other`.
MenuBadge Badge(std::int64_t count, std::string_view severity, std::string_view one, std::string_view other) {
  return {count, std::string(severity), std::string(count == 1 ? one : other)};
}

// Calls `fn` with the name of every entry of `dir` that is no folder (links
// not followed); false when the folder cannot be read (missing included),
// with the error in `ec`.
template <class Fn>
bool ForEachFile(const std::string& dir, std::error_code& ec, Fn fn) {
  std::filesystem::directory_iterator it(dir, ec), end;
  // A failing increment sets `ec` and ends the loop, so `fn` may already have seen some names when
  // false is returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs the second test to be passed on as
    // an entry. The separate error code keeps one unreadable type from ending the whole listing.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    fn(it->path().filename().string());
  }
  return !ec;
}

}  // namespace

const lib::RecordInfo& MenuBadge::Describe() {
  using Self = MenuBadge;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("MenuBadge")
      .KESTOVA_FIELD(Count, "count", kAlways)
      .KESTOVA_FIELD(Severity, "severity", kAlways)
      .KESTOVA_FIELD(Label, "label", kAlways)
      .Build();
  return info;
}

const lib::RecordInfo& MenuBadgesResponse::Describe() {
  using Self = MenuBadgesResponse;
  // An unset badge is left out, and with none set the reply holds "badges":{}. A set badge with
  // count 0 is still sent.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("MenuBadgesResponse")
      .KESTOVA_FIELD(Certificates, "certificates", kOmitEmpty)
      .KESTOVA_FIELD(Logs, "logs", kOmitEmpty)
      .KESTOVA_FIELD(Templates, "templates", kOmitEmpty)
      .KESTOVA_FIELD(Backups, "backups", kOmitEmpty)
      .Build();
  return info;
}

Badges::Badges(Options opts) : o_(std::move(opts)) {}

const lib::Clock& Badges::clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }

std::int64_t Badges::countInvalidCertificates() const {
  if (o_.certificates == nullptr) return 0;
  const lib::Time now = clock().Now();
  std::int64_t n = 0;
  for (const tStoredCertificate& c : o_.certificates->getCertificates()) {
    if (lib::TrimSpace(c.Cert).empty()) continue;
    auto material = c.decodedMaterial();
    // Material that cannot be opened counts as a problem, not as an error of the whole count.
    if (!material.ok() || material->cert.empty()) {
      ++n;
      continue;
    }
    auto validity = parseCertificateValidityPEM(material->cert);
    if (!validity.ok()) {
      ++n;
      continue;
    }
    const lib::Time end = validity->notAfter;
    if (end < now) {
      ++n;
      continue;
    }
    const double hours = std::chrono::duration<double, std::ratio<3600>>(end.Sub(now)).count();
    // The cast drops the part day: 30 days and 23 hours give 30 and count, 31 full days give 31
    // and do not.
    if (static_cast<std::int64_t>(hours / 24) <= kExpiryWarningDays) ++n;
  }
  return n;
}

std::int64_t Badges::countCrashReports() const {
  std::int64_t n = 0;
  std::error_code ec;
  const std::string dir = lib::JoinPath({o_.dataDir, std::string(kCrashReportsDir)});
  const bool read = ForEachFile(dir, ec, [&n](const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // The extension must match exactly, so "a.ZIP" is not counted here, though hasBackups takes
    // any letter case.
    if (dot != std::string::npos && std::string_view(name).substr(dot) == ".zip") ++n;
  });
  if (!read) {
    // A folder that does not exist yet simply means no reports, so only other failures are logged.
    // Either way the names already counted are dropped and 0 is returned.
    if (ec != std::errc::no_such_file_or_directory && o_.logger != nullptr) {
      o_.logger->Warn("API-Badges: Failed to read crash reports directory", "error", ec.message());
    }
    return 0;
  }
  return n;
}

bool Badges::hasTemplates() const {
  if (o_.db == nullptr) return false;
  auto list = TemplateList(*o_.db);
  // A list that cannot be read is taken as empty, so a closed database brings up the templates
  // badge.
  return list.ok() && !list->empty();
}

bool Badges::hasBackups() const {
  bool found = false;
  std::error_code ec;
  // The result is ignored on purpose of the rule that an unreadable or missing folder holds no
  // backup.
  ForEachFile(lib::JoinPath({o_.dataDir, "backup"}), ec, [&found](const std::string& name) {
    found = found || lib::EndsWith(lib::AsciiLower(name), ".zip");
  });
  return found;
}

MenuBadgesResponse Badges::Current() const {
  MenuBadgesResponse b;
  // Only the certificates depend on this check; the other badges are worked out with the database
  // closed too.
  if (o_.db != nullptr && o_.db->IsAvailable()) {
    if (const std::int64_t n = countInvalidCertificates(); n > 0) {
      b.Certificates = Badge(n, "danger", "Certifikát s problémem", "Certifikáty s problémy");
    }
  }
  const std::int64_t errors = o_.logger != nullptr ? o_.logger->GetErrorCount() : 0;
  const std::int64_t warnings = o_.logger != nullptr ? o_.logger->GetWarningCount() : 0;
  const std::int64_t reports = countCrashReports();
  // One badge stands for all three sources, and the first with a count wins: 3 errors and 10
  // warnings show as 3, and the warnings appear nowhere.
  if (errors > 0) {
    b.Logs = Badge(errors, "danger", "Chybový záznam", "Chybové záznamy");
  } else if (warnings > 0) {
    b.Logs = Badge(warnings, "warn", "Varovný záznam", "Varovné záznamy");
  } else if (reports > 0) {
    b.Logs = Badge(reports, "danger", "Crash report", "Crash reporty");
  }
  // These two report that something is lacking, hence the count of 0.
  if (!hasTemplates()) b.Templates = Badge(0, "warn", "Žádné šablony", "Žádné šablony");
  if (!hasBackups()) b.Backups = Badge(0, "info", "Žádné zálohy", "Žádné zálohy");
  return b;
}

std::vector<std::pair<std::string, HandlerFunc>> Badges::Handlers() {
  return {{"apiBadgesGET", [this](Request& req, Response& res) { apiBadgesGET(req, res); }}};
}

void Badges::apiBadgesGET(Request&, Response& res) {
  respondRecord(res, 200, apiBadgesPayload{.Status = "success", .Badges = Current()});
}

}  // namespace kestova::server::badges
