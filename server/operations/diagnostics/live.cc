// The live lists: the gRPC clients of the connection table and the live
// transactions with their device's group and dataset.
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "formatutil/formatutil.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/grpc/connections.h"
#include "server/devicelink/device_record.h"
#include "server/operations/diagnostics/json_parts.h"
#include "server/operations/diagnostics/report.h"
#include "server/transactions/store.h"

namespace kestova::server::diagnostics {

namespace {

// An empty map is written as null and not as {}, the same choice the transactions list makes for
// an empty log.
void StringMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  if (m.empty()) return w.Null();
  w.BeginObject();
  for (const auto& [k, v] : m) KeyString(w, k, v);
  w.EndObject();
}

// A time that was never set becomes an empty string, so the key is still present in the entry.
std::string OptionalTime(const std::optional<lib::Time>& t) { return t ? lib::FormatRFC3339(*t) : std::string(); }

// What the list shows of one transaction, copied inside the store's pass.
struct TransactionRow {
  std::string id, datasetUuid, documentType, status, createdAt, completedAt, error, errorCode;
  std::string deviceId, deviceHostname, deviceType;
  bool isSpecimen = false;
  std::int64_t statusCheckCount = 0;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> log;
  // Filled after the pass.
  std::string groupUuid, groupName, groupColor, datasourceName, datasetName;
};

// The text keys of an entry after "statusCheckCount", in their order.
constexpr std::pair<const char*, std::string TransactionRow::*> kRowTexts[] = {
    {"createdAt", &TransactionRow::createdAt},
    {"completedAt", &TransactionRow::completedAt},
    {"error", &TransactionRow::error},
    {"errorCode", &TransactionRow::errorCode},
    {"deviceId", &TransactionRow::deviceId},
    {"deviceHostname", &TransactionRow::deviceHostname},
    {"deviceType", &TransactionRow::deviceType},
    {"groupUuid", &TransactionRow::groupUuid},
    {"groupName", &TransactionRow::groupName},
    {"groupColor", &TransactionRow::groupColor},
    {"datasourceName", &TransactionRow::datasourceName},
    {"datasetName", &TransactionRow::datasetName},
};

// A template, so that one search serves the dataset lists of all three data sources. The row is
// written only on a match, and the result lets the caller stop at the first source that knows the
// UUID.
template <class Datasets>
bool FindDataset(const Datasets& datasets, const std::string& uuid, const char* source, TransactionRow& row) {
  for (const auto& d : datasets) {
    if (d.uuid != uuid) continue;
    row.datasourceName = source;
    row.datasetName = d.name;
    return true;
  }
  return false;
}

}  // namespace

// Answers with a snapshot of the connection table. The table's shared lock is held from gathering
// the entries until the last one is written, because the list holds plain pointers into the table.
void Diagnostics::apiGRPCConnectionsGET(Request&, Response& res) const {
  if (o_.logger != nullptr) o_.logger->Info("API-GRPCConnections received");
  // Read once, so the durations and idle times of all entries refer to the same moment.
  const lib::Time now = clock_.Now();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  KeyString(w, "status", "success");
  // Starts without a mutex and is given one only when there is a table. Without a table the answer
  // is still a success, with a count of 0 and an empty array.
  std::shared_lock<std::shared_mutex> lock;
  if (o_.connections != nullptr) lock = std::shared_lock(o_.connections->mu);
  std::vector<const GRPCConnectionInfo*> entries;
  if (o_.connections != nullptr) {
    for (const auto& [key, entry] : o_.connections->Connections) {
      // Empty slots are left out here, before counting, so "count" matches the length of the array
      // that follows it.
      if (entry) entries.push_back(entry.get());
    }
  }
  w.Key("count");
  w.Int(static_cast<std::int64_t>(entries.size()));
  w.Key("connections");
  w.BeginArray();
  for (const GRPCConnectionInfo* entry : entries) {
    const GRPCConnectionInfo& c = *entry;
    w.BeginObject();
    KeyString(w, "connectionId", c.ConnectionID);
    KeyString(w, "remoteAddr", c.RemoteAddr);
    KeyString(w, "startTime", lib::FormatRFC3339(c.StartTime));
    KeyString(w, "lastActivity", lib::FormatRFC3339(c.LastActivity));
    KeyString(w, "duration", formatutil::Duration(now.Sub(c.StartTime)));
    KeyString(w, "idleTime", formatutil::Duration(now.Sub(c.LastActivity)));
    w.Key("requestCount");
    w.Int(c.RequestCount);
    KeyString(w, "currentMethod", c.CurrentMethod);
    KeyString(w, "userAgent", c.UserAgent);
    KeyString(w, "deviceId", c.DeviceID());
    KeyString(w, "hostname", c.Hostname());
    KeyString(w, "deviceType", c.DeviceType());
    KeyString(w, "appName", c.AppName());
    KeyString(w, "appVersion", c.AppVersion());
    w.Key("metadata");
    // Without an identity the metadata is null; an identity with no metadata gives an empty
    // object, so a reader can tell the two apart.
    if (c.identity) {
      w.BeginObject();
      for (const auto& [k, v] : c.Metadata()) KeyString(w, k, v);
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // By now the text holds its own copies of the values, so the table is released before the
  // response is handled.
  if (lock.owns_lock()) lock.unlock();
  res.JSONText(200, std::move(out));
}

// Works in stages: the statistics, a copy of each transaction's fields, a lookup of device, group
// and dataset for each row, and then the JSON. Statistics and rows come from separate passes over
// the store, so their counts can differ when transactions come or go in between.
void Diagnostics::apiActiveTransactionsGET(Request& req, Response& res) const {
  if (o_.logger != nullptr) o_.logger->Info("API-ActiveTransactions received");
  std::string stats;
  {
    json::Writer w(stats);
    getTransactionsStats(w);
    if (!w.status().ok()) return respondError(req, res, 500, w.status().error(), "");
  }

  // The fields are copied in the pass; the device records and the groups
  // are read after it, so the store's lock is never held across them.
  std::vector<TransactionRow> rows;
  if (o_.transactions != nullptr) {
    o_.transactions->Range([&](const std::string&, const TransactionPtr& tx) {
      const document::TransactionInfo& i = tx->TransactionInfo;
      TransactionRow r;
      r.id = i.ID;
      r.datasetUuid = i.DatasetUUID;
      r.documentType = tx->Document.DocumentDetails.DocumentType;
      r.isSpecimen = i.IsSpecimen;
      r.status = i.Status;
      r.statusCheckCount = i.StatusCheckCount;
      r.createdAt = OptionalTime(i.CreatedAt);
      r.completedAt = OptionalTime(i.CompletedAt);
      r.error = i.Error;
      r.errorCode = i.ErrorCode;
      r.deviceId = i.DeviceID;
      r.deviceHostname = i.DeviceHostname;
      r.deviceType = i.DeviceType;
      r.metadata = i.Metadata;
      r.log = i.Log;
      rows.push_back(std::move(r));
      return true;
    });
  }
  for (TransactionRow& r : rows) {
    if (r.deviceId.empty()) continue;
    auto device = GetDevice(*o_.db, r.deviceId);
    // An unknown or unreadable device does not drop the transaction; it is listed with its group
    // and dataset texts empty.
    if (!device.ok()) continue;
    r.groupUuid = device->Group;
    // Taken anew for each row and after the device has been read, so the configuration is not
    // locked during a database read. If no group has this UUID, the row keeps the UUID with an
    // empty name and colour.
    std::shared_lock lock(o_.config->lock);
    for (const tConfigGroup& g : o_.config->groups) {
      if (g.uuid != r.groupUuid) continue;
      r.groupName = g.name;
      r.groupColor = g.color;
      // Datasets are searched only within the device's own group. The chain stops at the first
      // hit, so a UUID found under "eDoklady" is not looked for in the other two sources.
      if (!r.datasetUuid.empty()) {
        (void)(FindDataset(g.datasourceCzEdoklady.datasets, r.datasetUuid, "eDoklady", r) ||
               FindDataset(g.datasourceCzMojeId.datasets, r.datasetUuid, "mojeID", r) ||
               FindDataset(g.datasourcePlMobywatel.datasets, r.datasetUuid, "mObywatel", r));
      }
      break;
    }
  }

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  KeyString(w, "status", "success");
  w.Key("count");
  w.Int(static_cast<std::int64_t>(rows.size()));
  w.Key("transactions");
  w.BeginArray();
  for (const TransactionRow& r : rows) {
    w.BeginObject();
    KeyString(w, "transactionId", r.id);
    KeyString(w, "datasetUuid", r.datasetUuid);
    KeyString(w, "documentType", r.documentType);
    w.Key("isSpecimen");
    w.Bool(r.isSpecimen);
    KeyString(w, "status", r.status);
    w.Key("statusCheckCount");
    w.Int(r.statusCheckCount);
    for (const auto& [key, member] : kRowTexts) KeyString(w, key, r.*member);
    w.Key("metadata");
    StringMap(w, r.metadata);
    w.Key("log");
    if (r.log.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const std::string& l : r.log) w.String(l);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Checked before anything is sent, so a text that could not be written ends as a 500 and not as
  // a broken body with status 200.
  if (!w.status().ok()) return respondError(req, res, 500, w.status().error(), "");
  // The statistics are finished JSON and are spliced in as they are, after the writer has closed
  // the object: {...,"transactions":[]} becomes {...,"transactions":[],"stats":{...}}.
  AppendMember(out, "stats", stats);
  res.JSONText(200, std::move(out));
}

}  // namespace kestova::server::diagnostics
