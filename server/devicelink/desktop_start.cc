// StartOnlineTransaction: the operator's desktop starts a transaction for a
// dataset of its group. Whatever the desktop still has running is cancelled
// first; an MRZ transaction then waits for the workstation's reader, a
// full-page transaction for the scanner that the driver is told to start.
#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/format.h"
#include "lib/record.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.pb.h"
#include "server/devicelink/desktop_config.h"
#include "server/devicelink/events.h"
#include "server/devicelink/services.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

constexpr std::string_view kAction = "Desktop-StartOnlineTransaction";
constexpr std::string_view kCancelReason = "New transaction initiated";

// The source of the dataset with exactly this uuid among the group's
// enabled sources, searched in a fixed order. The identity services match a
// disabled dataset too; the local readers only an enabled one.
std::optional<std::string> FindDatasetSource(const tConfigGroup& g, const std::string& uuid) {
  auto search = [&](std::string_view source, const auto& datasets, bool enabledOnly) -> std::optional<std::string> {
    if (!g.IsDatasourceEnabled(source)) return std::nullopt;
    for (const auto& d : datasets) {
      if (d.uuid != uuid) continue;
      if (enabledOnly && !d.enabled) continue;
      return std::string(source);
    }
    return std::nullopt;
  };
  if (auto f = search("CZ_EDOKLADY", g.datasourceCzEdoklady.datasets, false)) return f;
  if (auto f = search("PL_MOBYWATEL", g.datasourcePlMobywatel.datasets, false)) return f;
  if (auto f = search("CZ_MOJEID", g.datasourceCzMojeId.datasets, false)) return f;
  if (auto f = search("EE_SMARTID", g.datasourceEeSmartId.datasets, false)) return f;
  if (auto f = search("FULLPAGE_SCANNER", g.datasourceFullpageScanner.datasets, true)) return f;
  return search("MRZ", g.datasourceMrz.datasets, true);
}

}  // namespace

grpc::Status grpcDesktop::StartOnlineTransaction(const CallerIdentity& caller, grpc::ServerContextBase*,
                                                 const ::StartOnlineTransactionRequest* req,
                                                 ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps_.Logger;
  auto composite = compositeDeviceIDFromContext(caller.Sent, kAction, log);
  if (!composite.ok()) return GrpcStatusOf(composite.status());
  const std::string& datasetUUID = req->datasetuuid();
  log->Infof("GRPC-Desktop-StartOnlineTransaction received: DeviceID=%s, DatasetUUID=%s", *composite, datasetUUID);
  if (!lib::isValidUUID(datasetUUID)) {
    log->Warnf("StartOnlineTransaction: invalid DatasetUUID format: %s", datasetUUID);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid DatasetUUID format");
  }
  std::optional<deviceContext> fresh;
  auto resolved = HandlerContext({deps_.DB, deps_.Devices, deps_.Certificates, log}, caller.Device, *composite, kAction,
                                 /*checkActivity=*/true, fresh);
  if (!resolved.ok()) return GrpcStatusOf(resolved.status());
  const deviceContext& dc = **resolved;
  const tConfigGroup& group = dc.Group;
  TransactionStore& store = *deps_.Store;
  TransactionProcessor* processor = deps_.Processor;

  // Before the dataset is looked up: a start that then fails has still
  // ended what ran before.
  DeviceTransactionOps<TransactionPtr> ops;
  ops.CancelByDevice = [&store](std::string_view id, std::string_view host, std::string_view reason) {
    return store.CancelByDevice(id, host, reason);
  };
  if (processor != nullptr) {
    ops.Save = [processor](const TransactionPtr& tx, std::string_view label) {
      processor->saveTransactionWithRetry(tx, label);
    };
  }
  const std::size_t canceled =
      cancelAllActiveTransactionsForDevice(ops, log, dc.DeviceID, dc.DeviceHostname, kCancelReason);
  if (canceled > 0) {
    log->Infof("StartOnlineTransaction: canceled %d previous active transaction(s) for device %s (hostname: %s)",
               canceled, dc.DeviceID, dc.DeviceHostname);
  }
  const lib::Time now = deps_.clock().Now();

  std::optional<std::string> source = FindDatasetSource(group, datasetUUID);
  if (!source) {
    log->Warnf("GRPC-Desktop-StartOnlineTransaction: dataset %s not found for device %s", datasetUUID, dc.DeviceID);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Dataset not found");
  }
  const bool mrz = *source == "MRZ";
  if (!mrz && *source != "FULLPAGE_SCANNER") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        lib::Sprintf("Data source %s not available yet", *source));
  }

  auto id = lib::generateUUID();
  if (!id.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = *id;
  info.CustomTransactionID = req->customtransactionid();
  info.CustomTransactionTimestamp = req->customtransactiontimestamp();
  info.DatasetUUID = datasetUUID;
  info.DataSourceType = *source;
  info.DeviceID = dc.DeviceID;
  info.DeviceHostname = dc.DeviceHostname;
  info.DeviceType = dc.DeviceType;
  info.GroupUUID = dc.GroupUUID;
  info.IsSpecimen = false;
  info.Status = std::string(mrz ? kStatusWaitingForMRZ : kStatusWaitingForFullpageScanner);
  info.StatusCheckCount = 0;
  info.CreatedAt = now;
  info.LastUsage = now;
  tx->Document.DocumentDetails.DocumentType = "ID";
  tx->Document.EnsureRawData();

  const tConfigDatasourceFullpageScanner& scanner = group.datasourceFullpageScanner;
  std::string created;
  if (mrz) {
    log->Infof("GRPC-Desktop-StartOnlineTransaction: created MRZ transaction %s for device %s (waiting for driver "
               "data)",
               info.ID, dc.DeviceID);
    created = "MRZ transaction created (waiting for driver data)";
  } else {
    log->Infof("GRPC-Desktop-StartOnlineTransaction: created fullpage scanner transaction %s for device %s", info.ID,
               dc.DeviceID);
    std::map<std::string, std::string>& raw = *tx->Document.RawData;
    raw["fullpage_scanner_provider"] = scanner.provider;
    raw["fullpage_scanner_host"] = scanner.acuant.host;
    raw["fullpage_scanner_http_port"] = std::to_string(scanner.acuant.httpPort);
    raw["fullpage_scanner_ws_port"] = std::to_string(scanner.acuant.wsPort);
    created = lib::Sprintf("Fullpage scanner transaction created (provider: %s)", scanner.provider);
  }
  // The record is complete, with its first log line, before it is shared.
  if (processor != nullptr) processor->addTransactionLog(tx, "CREATE", created);
  const std::string txID = info.ID;
  store.Set(txID, tx);

  document::StartTransactionData start;
  start.TransactionID = txID;
  start.DataSourceID = *source;
  start.DatasetUUID = datasetUUID;
  start.Status = std::string(mrz ? kStatusWaitingForMRZ : kStatusWaitingForFullpageScanner);
  start.CreatedAt = lib::FormatRFC3339(now);
  start.Message = mrz ? "Waiting for MRZ scan..." : "Waiting for document scan...";
  deps_.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
  deps_.Streams->sendTransactionMessage(dc.DeviceID,
                                        mrz ? "Čekání na načtení dokladu..." : "Čekání na sken dokladu...");
  if (!mrz) {
    // Never waits: the command is queued for the driver's stream, or its
    // loss is logged.
    deps_.Streams->notifyDriverStartFullpageScanner(dc.DeviceID, txID, scanner.provider, scanner.acuant.host,
                                                    scanner.acuant.httpPort, scanner.acuant.wsPort,
                                                    scanner.acuant.autoTrigger);
  }

  auto text = lib::ToJSON(start);
  if (!text.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: error serializing JSON: %v", text.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating JSON");
  }
  reply->set_transactionjson(std::move(*text));
  log->Infof("GRPC-Desktop-StartOnlineTransaction: transaction started for device %s, dataset %s, dataSource %s",
             dc.DeviceID, datasetUUID, *source);
  return grpc::Status::OK;
}

}  // namespace kestova::server
