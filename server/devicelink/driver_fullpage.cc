// The driver's full-page scan call: a result goes into the desktop's
// transaction that waits for it, or becomes a new transaction of the
// driver's parent desktop, and the engine's full-page flow starts; an
// error report fails the driver's own waiting transaction.
//
// A driver reaches only its own transactions: those of its parent desktop
// record, or of the plain desktop whose id is the driver's own (the streams
// that "START-FULLPAGE-SCANNER" reaches). A result for any other
// transaction is answered as if the transaction did not exist.
#include <grpcpp/grpcpp.h>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "lib/worker_pool.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/transactions/fullpage.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {
namespace {

// Takes a scan result from the driver and moves a transaction to processing with it.
// SendFullpageScannerData splits by the request: an error report fails the named transaction, a
// result with an id completes that transaction, and a result without one goes through
// createFullpageScannerTransaction. Both kinds of result then join for the log entry and the start
// of processing. Transactions live in the shared store, so a waiting one is changed through
// UpdateIfStatus, which lets one result through and turns later ones away.
constexpr std::string_view kSourceFullpage = "FULLPAGE_SCANNER";
// Passed on as the reason for the cancellation of each transaction that an auto-triggered scan
// displaces.
constexpr std::string_view kAutoTriggerCancelReason = "New fullpage scanner scan initiated (auto-trigger)";

// Which raw-data entries a result writes (the three ways of the call).
enum class Way { kDirect, kMerged, kNew };

// A result for a named transaction gets neither provider nor captured_at, a merged one gets
// captured_at, and a new one gets both. No lock is taken here: the caller either runs this inside
// the store's update or on a transaction that is not stored yet.
void WriteRawData(document::Document& d, const ::FullpageScannerDataRequest& req, Way way, const lib::Time& now) {
  d.EnsureRawData();
  std::map<std::string, std::string>& raw = *d.RawData;
  raw[std::string(kFullpageDocumentDataKey)] = req.documentdatajson();
  raw[std::string(kFullpageClassificationKey)] = req.classificationresult();
  // Raw data holds strings, so the number is kept as decimal text: 1 becomes "1".
  raw[std::string(kFullpageAuthResultKey)] = std::to_string(req.authenticationresult());
  if (way == Way::kNew) raw["provider"] = req.provider();
  if (way != Way::kDirect) raw["captured_at"] = lib::FormatRFC3339(now);
  // Without MRZ lines the key is not written at all, so a reader of the raw data has to expect it
  // to be missing, not empty.
  if (req.mrzdata_size() > 0)
    raw["mrz_lines"] = lib::Join(std::vector<std::string>(req.mrzdata().begin(), req.mrzdata().end()), "\n");
  // Each image gets an entry of its own, the prefix followed by its name, so an image "front" ends
  // up under the prefix plus "front". The prefix keeps image names from colliding with the other
  // keys.
  for (const auto& [name, image] : req.images()) raw[std::string(kFullpageImagePrefix) + name] = image;
}

// Whether the transaction of desktop `txDeviceID` belongs to the calling
// driver (hardware id `hardwareID`).
bool OwnedByDriver(const DeviceLinkDeps& deps, std::string_view hardwareID, const std::string& txDeviceID) {
  // Without this check an empty transaction device or hardware id would go on into the comparisons
  // below, where an empty value says nothing about ownership.
  if (txDeviceID.empty() || hardwareID.empty()) return false;
  // For hardware id "PC1" the key is "PC1:DRIVER". A transaction of device "PC1" matches by its
  // name alone if that id parses as a plain desktop; any other needs the parent link in the
  // driver's record.
  const std::string driverKey = std::string(hardwareID) + std::string(kDriverSuffix);
  // A plain desktop's driver runs under the desktop's own id; a
  // terminal-server session's drivers only by their parent link.
  if (ParseCompositeDeviceID(txDeviceID).DeviceType == kTypeDesktop &&
      txDeviceID + std::string(kDriverSuffix) == driverKey)
    return true;
  // The link is read from the database at each call, so a changed parent takes effect at once. A
  // failed lookup counts as not owned.
  auto driver = deps.Devices->GetDevice(driverKey);
  return driver.ok() && !driver->ParentDeviceID.empty() && driver->ParentDeviceID == txDeviceID;
}

// Copies the id out under the store's lock, since another thread may be changing the transaction.
// The pointer must not be null; both callers test it first.
std::string DeviceOf(const TransactionStore& store, const TransactionPtr& tx) {
  std::string id;
  store.Read(tx, [&](const document::Transaction& t) { id = t.TransactionInfo.DeviceID; });
  return id;
}

}  // namespace

// Leaves processing to the caller, unlike createMRZTransaction, and goes on without a dataset
// where that one fails. Other transactions of the desktop are cancelled only on the way that
// creates a new one; a scan that is merged leaves them alone.
lib::Result<TransactionPtr> createFullpageScannerTransaction(const DeviceLinkDeps& deps, const grpcMetadata& md,
                                                             const ::FullpageScannerDataRequest& req) {
  logging::Logger* log = deps.Logger;
  auto resolved = resolveParentDesktopForDriver(deps, md.DeviceID, "SendFullpageScannerData");
  if (!resolved.ok()) return resolved.error();
  const tDeviceDatabaseClient& parent = resolved->Parent;
  const std::string& host = parent.EffectiveHostname();
  log->Infof("SendFullpageScannerData: driver %s processing fullpage scanner data for parent desktop %s (hostname=%s)",
             resolved->DriverKey, parent.DeviceID, host);
  const lib::Time now = deps.clock().Now();
  TransactionStore& store = *deps.Store;

  // The desktop's own full-page transaction that waits for a scan takes it.
  TransactionMatch waiting =
      store.FindByDeviceAndStatus(parent.DeviceID, kStatusWaitingForFullpageScanner, kSourceFullpage);
  if (waiting) {
    log->Infof("SendFullpageScannerData: found waiting fullpage scanner transaction %s for desktop %s, merging data",
               waiting.id, parent.DeviceID);
    // The status is tested again in the same step as the change, so the data cannot land in a
    // transaction that was cancelled after the search above.
    lib::Status merged =
        store.UpdateIfStatus(waiting.id, kStatusWaitingForFullpageScanner, [&](document::Transaction& t) {
          WriteRawData(t.Document, req, Way::kMerged, now);
          t.TransactionInfo.Status = std::string(kStatusProcessing);
          t.TransactionInfo.LastUsage = now;
        });
    if (merged.ok()) {
      log->Infof("SendFullpageScannerData: merged fullpage scanner data into waiting transaction %s", waiting.id);
      // This is the stored object itself, already processing. No start event is sent for it.
      return waiting.tx;
    }
    // Cancelled (or otherwise moved on) since it was found: the scan starts
    // a transaction of its own.
    log->Infof("SendFullpageScannerData: waiting transaction %s changed meanwhile (%v)", waiting.id, merged);
  }

  log->Infof("SendFullpageScannerData: no waiting fullpage scanner transaction found, creating new transaction for "
             "desktop %s",
             parent.DeviceID);
  // Save stays unset when there is no processor, so cancelAllActiveTransactionsForDevice has to
  // cope with an empty callback. The store is captured by reference, which is enough because ops
  // is used only within this function.
  DeviceTransactionOps<TransactionPtr> ops;
  ops.CancelByDevice = [&store](std::string_view id, std::string_view hostname, std::string_view reason) {
    return store.CancelByDevice(id, hostname, reason);
  };
  if (TransactionProcessor* processor = deps.Processor) {
    ops.Save = [processor](const TransactionPtr& tx, std::string_view label) {
      processor->saveTransactionWithRetry(tx, label);
    };
  }
  // Must come before the new transaction is stored: that one belongs to the same desktop and is
  // active too, so it would be cancelled along with the old ones.
  const std::size_t canceled =
      cancelAllActiveTransactionsForDevice(ops, log, parent.DeviceID, host, kAutoTriggerCancelReason);
  if (canceled > 0) {
    log->Infof("SendFullpageScannerData: canceled %d previous transaction(s) for desktop %s", canceled,
               parent.DeviceID);
  }

  const std::string& groupUUID = resolved->Context.GroupUUID;
  // Also stays empty when the group cannot be read, and the scan is processed in that case as
  // well.
  std::string dataset;
  // getGroupByUUID takes the configuration's read lock itself.
  if (auto group = deps.Config->getGroupByUUID(groupUUID); !group.ok()) {
    log->Warnf("SendFullpageScannerData: failed to get group config for UUID %s: %v", groupUUID, group.error());
  } else {
    dataset = group->datasourceFullpageScanner.defaultDataSet;
    if (!dataset.empty()) {
      log->Infof("SendFullpageScannerData: using default fullpage scanner dataset %s for group %s", dataset,
                 groupUUID);
    } else {
      // Processed all the same, with no dataset: no field release filter
      // applies to it.
      log->Warnf("SendFullpageScannerData: no default fullpage scanner dataset configured for group %s", groupUUID);
    }
  }

  auto id = lib::generateUUID();
  if (!id.ok()) return lib::Errorf("generating transaction UUID: %w", id.error());
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = *id;
  info.DeviceID = parent.DeviceID;
  info.DeviceHostname = host;
  info.DeviceType = parent.Type;
  info.GroupUUID = groupUUID;
  info.DatasetUUID = dataset;
  info.DataSourceType = std::string(kSourceFullpage);
  // The data is already here, so the stored transaction never has the waiting status; only the
  // start event below mentions it.
  info.Status = std::string(kStatusProcessing);
  info.IsSpecimen = false;
  info.CreatedAt = now;
  info.LastUsage = now;
  tx->Document.DocumentDetails.DocumentType = "ID";
  // Filled before store.Set, while no other thread can see the transaction.
  WriteRawData(tx->Document, req, Way::kNew, now);
  const std::string txID = info.ID;
  store.Set(txID, tx);
  log->Infof("SendFullpageScannerData: created transaction %s for desktop %s (group=%s, status=%s)", txID,
             parent.DeviceID, groupUUID, kStatusProcessing);

  // Built entirely from local values, not from the stored transaction, which others may change by
  // now.
  document::StartTransactionData start;
  start.TransactionID = txID;
  start.DataSourceID = std::string(kSourceFullpage);
  start.DatasetUUID = dataset;
  start.Status = std::string(kStatusWaitingForFullpageScanner);
  start.CreatedAt = lib::FormatRFC3339(now);
  start.Message = "Waiting for document scan...";
  // Taken out of deps because the task may run after this call has ended, when the reference to
  // deps can no longer be relied on. The streams themselves have to outlive the task.
  EventStreams* streams = deps.Streams;
  // Desktop id and event are captured by value for the same reason. On the pool the event may go
  // out before or after the caller starts processing, so the desktop cannot count on a fixed
  // order.
  auto announce = [streams, desktop = parent.DeviceID, start] {
    streams->notifyDesktopTransaction(desktop, std::string(kEventTransactionStart), start);
  };
  // Pushes never wait, so without a pool (or once it stops) it goes out here.
  if (deps.Workers == nullptr || !deps.Workers->Post(announce)) announce();
  return tx;
}

// Answers once the data is stored and processing has been requested; the result of processing is
// not part of the answer.
grpc::Status grpcDesktopDriver::SendFullpageScannerData(const CallerIdentity& caller, grpc::ServerContextBase*,
                                                        const ::FullpageScannerDataRequest* req, ::Empty*) {
  logging::Logger* log = deps_.Logger;
  const grpcMetadata& md = caller.Sent;
  if (md.DeviceID.empty()) {
    log->Warn("SendFullpageScannerData: x-device-id not found in metadata");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "DeviceID not available");
  }
  const std::string& txID = req->transactionid();
  log->Infof("SendFullpageScannerData: received from device %s (hostname=%s, transactionID=%s, provider=%s)",
             md.DeviceID, md.Hostname, txID, req->provider());
  // The store is required, the processor is optional: without one the data is still stored, but
  // nothing processes it and no failure is marked.
  TransactionStore& store = *deps_.Store;
  TransactionProcessor* processor = deps_.Processor;

  // Each branch of an error report answers OK, also for an unknown or foreign transaction, and
  // none creates a transaction. The failure is saved only if markTransactionFailure reports that
  // it changed something, so a repeated report does not save again.
  if (!req->error().empty()) {
    log->Errorf("SendFullpageScannerData: driver reported error: %s", req->error());
    if (txID.empty()) return grpc::Status::OK;
    TransactionPtr tx = store.Get(txID);
    if (tx == nullptr) return grpc::Status::OK;
    if (!OwnedByDriver(deps_, md.DeviceID, DeviceOf(store, tx))) {
      log->Warnf("SendFullpageScannerData: transaction %s does not belong to driver %s, error report ignored", txID,
                 md.DeviceID);
      return grpc::Status::OK;
    }
    // A transaction that has already ended keeps its outcome.
    if (processor != nullptr && processor->markTransactionFailure(tx, kErrorFullpageScanner, req->error()))
      processor->saveTransactionWithRetry(tx, "SendFullpageScannerData-error");
    return grpc::Status::OK;
  }

  TransactionPtr tx;
  if (!txID.empty()) {
    tx = store.Get(txID);
    if (tx != nullptr && !OwnedByDriver(deps_, md.DeviceID, DeviceOf(store, tx))) {
      log->Warnf("SendFullpageScannerData: transaction %s does not belong to driver %s", txID, md.DeviceID);
      tx = nullptr;
    }
    if (tx == nullptr) {
      log->Warnf("SendFullpageScannerData: transaction %s not found", txID);
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "Transaction not found");
    }
    const lib::Time now = deps_.clock().Now();
    // Guards against a result delivered twice: the first moves the transaction to processing, and
    // the second finds that status and gets FAILED_PRECONDITION without touching the data.
    lib::Status st = store.UpdateIfStatus(txID, kStatusWaitingForFullpageScanner, [&](document::Transaction& t) {
      WriteRawData(t.Document, *req, Way::kDirect, now);
      t.TransactionInfo.Status = std::string(kStatusProcessing);
      t.TransactionInfo.LastUsage = now;
    });
    if (!st.ok()) {
      // Read after the failed update and for the log only; the status may have changed once more
      // since then.
      std::string status;
      store.Read(tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
      log->Warnf("SendFullpageScannerData: transaction %s is not waiting for fullpage scanner (status=%s)", txID,
                 status);
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "Transaction is not waiting for fullpage scanner data");
    }
  } else {
    log->Infof("SendFullpageScannerData: auto-triggered scan from device %s, creating new transaction", md.DeviceID);
    // Whether the scan was merged or got a new transaction makes no difference from here on. The
    // cause of a failure goes to the log, while the driver gets one general text.
    auto created = createFullpageScannerTransaction(deps_, md, *req);
    if (!created.ok()) {
      log->Errorf("SendFullpageScannerData: failed to create transaction: %v", created.error());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to create fullpage scanner transaction");
    }
    tx = std::move(*created);
  }

  // Read from the transaction because txID is empty for an auto-triggered scan.
  std::string storedID;
  store.Read(tx, [&](const document::Transaction& t) { storedID = t.TransactionInfo.ID; });
  log->Infof("SendFullpageScannerData: stored fullpage scanner data for transaction %s (authResult=%d, images=%d)",
             storedID, req->authenticationresult(), req->images_size());
  // Reached on all ways with the transaction already set to processing. The log entry is added
  // first, so that it stands ahead of the entries that processing adds.
  if (processor != nullptr) {
    processor->addTransactionLog(tx, "FULLPAGE_SCANNER_DATA_RECEIVED",
                                 lib::Sprintf("Fullpage scanner data received from driver (provider: %s, authResult: %d)",
                                              req->provider(), req->authenticationresult()));
    processor->ProcessTransaction(tx);
  }
  return grpc::Status::OK;
}

}  // namespace kestova::server
