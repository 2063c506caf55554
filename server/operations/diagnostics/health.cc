/*
 * Judges the server's health from ready measurements and the configuration, giving one status and
 * message plus the issues and warnings behind them. A second part works out the certificate state
 * of each configured group in stages, ending at the first obstacle. Those states can be written as
 * JSON, and they also enter the summary through its inputs, so a caller has to compute them first.
 * The status texts set in one part are compared literally in the other, so both must change
 * together.
 */
#include "server/operations/diagnostics/health.h"

#include <cstdlib>
#include <shared_mutex>

#include "formatutil/formatutil.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/listener_config.h"
#include "x509/pem.h"

namespace kestova::server::diagnostics {

namespace {

constexpr std::string_view kEDokladySource = "CZ_EDOKLADY";
// The limits down to the task count are compared with a strict greater-than: a CPU usage of
// exactly 80 gives no warning, 80.1 does.
constexpr double kCPULimit = 80;
constexpr double kMemoryCritical = 90;
constexpr double kMemoryLow = 80;
constexpr std::int64_t kLargeDatabase = 1073741824;  // 1 GiB
constexpr std::int64_t kManyTasks = 10000;
constexpr std::int64_t kExpiryWarningDays = 30;

bool IsLoopbackListener(std::string_view address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

// The state of one enabled group's certificate.
GroupSignerStatus SignerOf(const tConfigGroup& g, const CertificateStore& store, const lib::Clock& clock) {
  // Every early return leaves a status text and whatever was learned so far. A group that is
  // disabled or has no certificate set returns without a certificate at all.
  GroupSignerStatus s;
  s.groupUUID = g.uuid;
  s.groupName = g.name;
  s.enabled = g.IsDatasourceEnabled(kEDokladySource);
  if (!s.enabled) {
    s.status = "disabled";
    return s;
  }
  const std::string& uuid = g.datasourceCzEdoklady.certificate;
  if (uuid.empty()) {
    s.status = "not configured";
    return s;
  }
  // The level in "known" rises as the stages succeed and tells Write which fields hold real
  // values; raising it early would publish unset ones.
  SignerCertificate c;
  c.uuid = uuid;
  auto stored = store.getCertificate(uuid);
  if (!stored) {
    s.status = "certificate not found";
    s.certificate = c;
    return s;
  }
  c.known = SignerCertificate::Known::kName;
  c.name = stored->Name;
  auto material = stored->decodedMaterial();
  if (!material.ok()) {
    s.status = "decode error: " + material.error().message();
    s.certificate = c;
    return s;
  }
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) {
    s.status = "parse error: " + cert.error().message();
    s.certificate = c;
    return s;
  }
  c.known = SignerCertificate::Known::kValidity;
  c.subject = certificateCommonName(*cert);
  c.issuer = certificateIssuerCommonName(*cert);
  c.validFrom = certificateNotBefore(*cert);
  c.validTo = certificateNotAfter(*cert);
  // The key is checked after the certificate is parsed, so a certificate without a key still shows
  // its names and validity dates.
  if (material->key.empty()) {
    s.status = "error: no private key";
    s.certificate = c;
    return s;
  }
  c.known = SignerCertificate::Known::kAll;
  const lib::Time now = clock.Now();
  c.serialNumber = certificateSerialDecimal(*cert);
  c.isExpired = now > c.validTo;
  // The cast cuts towards zero: 36 hours left is 1.5 and gives 1 day, while 12 hours past the end
  // gives 0. Zero days therefore does not tell whether the certificate has expired; isExpired
  // does.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(c.validTo.Sub(now)).count();
  c.daysUntilExpiry = static_cast<std::int64_t>(hours / 24);
  c.hasPrivateKey = true;
  c.signatureAlgorithm = signatureAlgorithmName(certificateSignatureAlgorithm(*cert));
  // Both ends of the validity period count as valid, since the comparisons are strict.
  if (now < c.validFrom) {
    s.status = "not yet valid";
  } else if (c.isExpired) {
    s.status = "expired";
  } else {
    s.status = "ok";
  }
  s.certificate = c;
  return s;
}

// Check 8 for one enabled group.
void JudgeSigner(const GroupSignerStatus& s, std::vector<std::string>& issues, std::vector<std::string>& warnings) {
  const std::string& st = s.status;
  if (st != "ok" && st != "disabled") {
    const std::string text = lib::Sprintf("TLS signer for group '%s': %s", s.groupName, st);
    // Decode and parse failures are matched by prefix because the error's message follows. The
    // other texts set by SignerOf, "not configured" and "not yet valid", become warnings.
    if (st == "certificate not found" || st == "error: no private key" || st == "expired" ||
        lib::StartsWith(st, "decode error") || lib::StartsWith(st, "parse error")) {
      issues.push_back(text);
    } else if (!st.empty()) {
      warnings.push_back(text);
    }
    return;
  }
  if (st != "ok" || !s.certificate) return;
  if (s.certificate->isExpired) {
    issues.push_back(lib::Sprintf("Certificate for group '%s' has expired", s.groupName));
  } else if (s.certificate->daysUntilExpiry >= 0 && s.certificate->daysUntilExpiry < kExpiryWarningDays) {
    // Whole days are compared, so 29 days and 23 hours counts as 29 and warns, while exactly 30
    // days does not.
    warnings.push_back(
        lib::Sprintf("Certificate for group '%s' expires in %d days", s.groupName, s.certificate->daysUntilExpiry));
  }
}

}  // namespace

// The levels add up: the UUID is always written, then the name, then the names and dates from the
// certificate, then the rest. Fields above the reached level are left out instead of being sent
// with default values.
void SignerCertificate::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("uuid");
  w.String(uuid);
  if (known != Known::kUUID) {
    w.Key("name");
    w.String(name);
  }
  if (known == Known::kValidity || known == Known::kAll) {
    w.Key("subject");
    w.String(subject);
    w.Key("issuer");
    w.String(issuer);
    // Tested inside the validity block so that the serial number keeps its place between issuer
    // and dates, though it belongs to the highest level.
    if (known == Known::kAll) {
      w.Key("serialNumber");
      w.String(serialNumber);
    }
    w.Key("validFrom");
    w.String(lib::FormatRFC3339(validFrom));
    w.Key("validTo");
    w.String(lib::FormatRFC3339(validTo));
  }
  if (known == Known::kAll) {
    w.Key("isExpired");
    w.Bool(isExpired);
    w.Key("daysUntilExpiry");
    w.Int(daysUntilExpiry);
    w.Key("hasPrivateKey");
    w.Bool(hasPrivateKey);
    w.Key("signatureAlgorithm");
    w.String(signatureAlgorithm);
  }
  w.EndObject();
}

void GroupSignerStatus::Write(json::Writer& w) const {
  w.BeginObject();
  w.Key("groupUUID");
  w.String(groupUUID);
  w.Key("groupName");
  w.String(groupName);
  w.Key("enabled");
  w.Bool(enabled);
  w.Key("status");
  w.String(status);
  w.Key("certificate");
  if (certificate) {
    certificate->Write(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::vector<GroupSignerStatus> getGroupsTLSSignersStatus(const tConfig& cfg, const CertificateStore& store,
                                                         const lib::Clock& clock) {
  std::vector<tConfigGroup> groups;
  {
    // The shared lock is held only for the copy. Store lookups, decoding and parsing then run on
    // the copy, so they neither hold up writers of the configuration nor see the groups change
    // halfway.
    std::shared_lock lock(cfg.lock);
    groups = cfg.groups;
  }
  std::vector<GroupSignerStatus> out;
  out.reserve(groups.size());
  for (const tConfigGroup& g : groups) out.push_back(SignerOf(g, store, clock));
  return out;
}

std::string SignersJSON(const std::vector<GroupSignerStatus>& signers) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const GroupSignerStatus& s : signers) s.Write(w);
  w.EndArray();
  return out;
}

const lib::RecordInfo& HealthSummary::Describe() {
  using Self = HealthSummary;
  // Built on the first call and kept for the life of the process; the language makes this
  // initialization safe across threads.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("HealthSummary")
      .KESTOVA_FIELD(status, "status", kAlways)
      .KESTOVA_FIELD(severity, "severity", kAlways)
      .KESTOVA_FIELD(message, "message", kAlways)
      .KESTOVA_FIELD(issues, "issues", kAlways)
      .KESTOVA_FIELD(warnings, "warnings", kAlways)
      .Build();
  return info;
}

HealthSummary getHealthSummary(const HealthInputs& in, const tConfig& cfg) {
  HealthSummary h;
  // References into the result, so each check below adds straight to the lists that are returned.
  auto& issues = h.issues;
  auto& warnings = h.warnings;

  // A measurement that is absent is skipped and adds no warning.
  if (in.cpuUsage && *in.cpuUsage > kCPULimit) warnings.push_back(lib::Sprintf("High CPU usage: %.1f%%", *in.cpuUsage));
  if (in.systemUsedPercent) {
    const double used = *in.systemUsedPercent;
    // The higher limit is tested first, so 92% gives only the critical warning and 85% only the
    // milder one.
    if (used > kMemoryCritical) {
      warnings.push_back(lib::Sprintf("Critically low available RAM: %.1f%% used", used));
    } else if (used > kMemoryLow) {
      warnings.push_back(lib::Sprintf("Low available RAM: %.1f%% used", used));
    }
  }
  if (!in.databaseAvailable) issues.push_back("System database not available");
  if (in.databaseFileSize && *in.databaseFileSize > kLargeDatabase) {
    warnings.push_back("System database is large: " + formatutil::Bytes(static_cast<std::uint64_t>(*in.databaseFileSize)));
  }
  if (in.tasks > kManyTasks) {
    warnings.push_back(lib::Sprintf("High number of concurrent tasks: %d (possible memory leak)", in.tasks));
  }

  const ListenerConfig listener = ReadListenerConfig(cfg);
  // TLS counts as off if either list is empty. The loop stops at the first address that is not
  // loopback, so several such addresses still give one warning.
  if (listener.certificates.empty() || listener.tlsVersions.empty()) {
    for (const std::string& address : listener.addresses) {
      if (!IsLoopbackListener(address)) {
        warnings.push_back("GRPC TLS not active - unsecured communication");
        break;
      }
    }
  }

  // A failed time lookup hides the later checks, so at most one entry about time is added.
  const TimeCheck& t = in.time;
  if (!t.worldTimeError.empty()) {
    warnings.push_back("Cannot verify server time");
  } else if (!t.timeDiffError.empty()) {
    warnings.push_back("Cannot determine time difference");
  } else if (t.timeDiff != kSynchronizedText && t.difference) {
    // The sign is dropped so that a clock behind is judged like one ahead: -90 s becomes 90 s. The
    // error threshold comes first, so one deviation is never listed as both issue and warning.
    const lib::Duration off = *t.difference < lib::Duration::zero() ? -*t.difference : *t.difference;
    if (off > cfg.GetTimeSyncErrorThreshold()) {
      issues.push_back("Large server time deviation: " + t.timeDiff);
    } else if (off > cfg.GetTimeSyncWarningThreshold()) {
      warnings.push_back("Server time not synchronized: " + t.timeDiff);
    }
  }

  // Disabled groups add nothing to the summary.
  for (const GroupSignerStatus& s : in.signers) {
    if (s.enabled) JudgeSigner(s, issues, warnings);
  }

  // Any issue outranks all warnings, which stay in their list but do not reach the message. A
  // single entry becomes the message itself; two issues give "Found 2 issues".
  if (!issues.empty()) {
    h.status = "error";
    h.severity = "error";
    h.message = issues.size() == 1 ? issues.front() : lib::Sprintf("Found %d issues", issues.size());
  } else if (!warnings.empty()) {
    h.status = "warning";
    h.severity = "warning";
    h.message = warnings.size() == 1 ? warnings.front() : lib::Sprintf("Found %d warnings", warnings.size());
  } else {
    h.status = "ok";
    h.severity = "success";
    h.message = "All systems functioning properly";
  }
  return h;
}

}  // namespace kestova::server::diagnostics
