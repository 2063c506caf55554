// The health summary that opens the diagnostics report, and the state of
// each workstation group's eDoklady client certificate, which the report
// also lists under "groupsTLSSigners".
//
//   auto signers = getGroupsTLSSignersStatus(cfg, store, clock);
//   HealthInputs in;
//   in.cpuUsage = 12.5;  in.systemUsedPercent = 40;  in.databaseAvailable = true;
//   in.time = getWorldTimeAndDiff(TimeCheckOptionsFor(cfg, logger));
//   in.signers = signers;  in.tasks = ProcessTaskCount("/proc");
//   HealthSummary h = getHealthSummary(in, cfg);
//   lib::ToJSON(h, false)  // {"status":"ok","severity":"success",...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/operations/diagnostics/timecheck.h"

namespace kestova::server {

struct tConfig;
class CertificateStore;

namespace diagnostics {

// What is known of a group's certificate; which keys the JSON form holds
// follows from how far the certificate could be read.
struct SignerCertificate {
  enum class Known { kUUID, kName, kValidity, kAll };
  Known known = Known::kUUID;
  std::string uuid;
  std::string name;
  std::string subject;  // common names
  std::string issuer;
  std::string serialNumber;  // decimal
  lib::Time validFrom;
  lib::Time validTo;
  bool isExpired = false;
  std::int64_t daysUntilExpiry = 0;
  bool hasPrivateKey = false;
  std::string signatureAlgorithm;

  // Writes the object, keys in the order above.
  void Write(json::Writer& w) const;
};

struct GroupSignerStatus {
  std::string groupUUID;
  std::string groupName;
  bool enabled = false;  // "CZ_EDOKLADY" is among the group's data sources
  // "disabled", "not configured", "certificate not found", "decode error: ...",
  // "parse error: ...", "error: no private key", "not yet valid", "expired", "ok"
  std::string status;
  std::optional<SignerCertificate> certificate;

  void Write(json::Writer& w) const;
};

// One record per group, in the configuration's order.
std::vector<GroupSignerStatus> getGroupsTLSSignersStatus(const tConfig& cfg, const CertificateStore& store,
                                                         const lib::Clock& clock);
// The list as compact JSON.
std::string SignersJSON(const std::vector<GroupSignerStatus>& signers);

// The figures of one diagnostics report that the summary judges.
struct HealthInputs {
  std::optional<double> cpuUsage;           // percent of the machine
  std::optional<double> systemUsedPercent;  // none when the machine's memory could not be read
  bool databaseAvailable = false;
  std::optional<std::int64_t> databaseFileSize;  // bytes, when known
  TimeCheck time;
  std::vector<GroupSignerStatus> signers;
  std::int64_t tasks = 1;  // tasks the server process runs now
};

struct HealthSummary {
  std::string status;    // "ok", "warning", "error"
  std::string severity;  // "success", "warning", "error"
  std::string message;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  static const lib::RecordInfo& Describe();
};

// The eight checks in order, with the listener settings and the time
// thresholds read from the configuration.
HealthSummary getHealthSummary(const HealthInputs& in, const tConfig& cfg);

}  // namespace diagnostics
}  // namespace kestova::server
