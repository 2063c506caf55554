// The unary calls of the DesktopDriver service, and the server-side steps
// that belong to the driver's side of the link: turning a queued MRZ read
// into a transaction of the parent desktop, and the QR notice for the
// customer displays.
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "client-config/client_config.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

// Every call here starts from the caller's identity and works through the driver's database
// record, whose ParentDeviceID is the link to the desktop that owns the transactions. An MRZ read
// passes in two steps: SendMRZData checks it and puts it in the queue under the parent's id, and
// the queue later hands it to createMRZTransaction through the callbacks that DriverQueueDepsOf
// builds. There it changes or adds an entry in the shared transaction store, and on success goes
// on to the processor. Status messages and QR notices bypass the queue and go straight to the
// event streams.
grpc::Status Err(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

// Gives the key under which a driver's own record is stored: hardware id "PC1" becomes
// "PC1:DRIVER". An empty id stays empty, so that the bare suffix is not looked up as if it were a
// device.
std::string DriverKey(std::string_view hardwareID) {
  return hardwareID.empty() ? std::string() : std::string(hardwareID) + std::string(kDriverSuffix);
}

// Tells the operator that no default MRZ dataset is configured and asks for one to be set in the
// group settings. It ends up in the Error field and in the CREATE log line of a transaction that
// fails for this reason.
constexpr std::string_view kNoDefaultDatasetText =
    "Není nakonfigurován výchozí MRZ dataset. Prosím nakonfigurujte výchozí dataset v nastavení skupiny.";

}  // namespace

clientconfig::JSONDriverConfig BuildDriverConfig(const tConfigGroup& g) {
  clientconfig::JSONDriverConfig c;
  const bool mrz = g.IsDatasourceEnabled("MRZ");
  const bool scanner = g.IsDatasourceEnabled("FULLPAGE_SCANNER");
  const tConfigDatasourceMRZ& m = g.datasourceMrz;
  // Two switches must both be on: with "MRZ" disabled for the group and m.desko set, enabled comes
  // out false. The trigger, LED and buzzer values are still sent then, so enabled is the one field
  // that says whether a reader is to be used.
  c.inputMrz.desko.enabled = mrz && m.desko;
  c.inputMrz.desko.autoTrigger = m.deskoAutoTrigger;
  c.inputMrz.quendra.enabled = mrz && m.quendra;
  c.inputMrz.quendra.autoTrigger = m.quendraAutoTrigger;
  // Both helpers fill the client's structs by position, so the order colour, brightness and
  // frequency, duration has to follow the field order in client_config.h. Swapping fields there
  // would exchange the values here, possibly without a compile error.
  auto led = [](const tConfigLED& l) { return clientconfig::LEDConfig{l.color, l.brightness}; };
  auto buzzer = [](const tConfigBuzzer& b) { return clientconfig::BuzzerConfig{b.frequency, b.duration}; };
  c.inputMrz.quendra.ledIdle = led(m.quendraLedIdle);
  c.inputMrz.quendra.ledSuccess = led(m.quendraLedSuccess);
  c.inputMrz.quendra.ledError = led(m.quendraLedError);
  c.inputMrz.quendra.buzzerSuccess = buzzer(m.quendraBuzzerSuccess);
  c.inputMrz.quendra.buzzerError = buzzer(m.quendraBuzzerError);
  const tConfigDatasourceFullpageScanner& f = g.datasourceFullpageScanner;
  // The scanner follows the same rule as the readers, with its own datasource switch; host and
  // ports are copied even while it is disabled.
  c.fullpageScanner.acuant.enabled = scanner && f.acuantEnabled;
  c.fullpageScanner.acuant.host = f.acuant.host;
  c.fullpageScanner.acuant.httpPort = f.acuant.httpPort;
  c.fullpageScanner.acuant.wsPort = f.acuant.wsPort;
  c.fullpageScanner.acuant.autoTrigger = f.acuant.autoTrigger;
  return c;
}

// Works from the metadata as sent, not from a resolved device, because a driver that has not
// registered yet must get a usable answer too. The checks run from the cheapest to the dearest:
// metadata, driver record, then the device context with its group.
grpc::Status grpcDesktopDriver::GetConfig(const CallerIdentity& caller, grpc::ServerContextBase*, const ::Empty*,
                                          ::DesktopConfigResponse* reply) {
  logging::Logger* log = deps_.Logger;
  const grpcMetadata& md = caller.Sent;
  if (md.DeviceID.empty()) return Err(grpc::StatusCode::INVALID_ARGUMENT, "DeviceID not found in metadata");
  if (md.DeviceType.empty()) return Err(grpc::StatusCode::INVALID_ARGUMENT, "DeviceType not found in metadata");
  log->Infof("GRPC-Driver-GetConfig received: HardwareID=%s, DeviceType=%s, Hostname=%s, GroupRequest=%s",
             md.DeviceID, md.DeviceType, md.Hostname, md.GroupRequest);

  // An unregistered driver is no gRPC error: the call succeeds with the flag set and no
  // configuration text, so the client has to look at the flag before it reads configjson. A lookup
  // that fails for another reason takes this way as well.
  if (!deps_.Devices->GetDevice(DriverKey(md.DeviceID)).ok()) {
    log->Warnf("GRPC-Driver-GetConfig: driver %s not registered (should call Register first)", md.DeviceID);
    reply->set_unregistered(true);
    return grpc::Status::OK;
  }
  // The code of a failed step is cast to the gRPC code as it stands, here and below, so these
  // statuses have to use gRPC's numbering.
  auto composite = compositeDeviceIDFromContext(md, "Driver-GetConfig", log);
  if (!composite.ok()) return Err(static_cast<grpc::StatusCode>(composite.status().code), composite.status().message);
  // The last argument leaves out the activity check, as it does for the parent desktop in
  // resolveParentDesktopForDriver. The group found here decides which settings the driver gets.
  auto dc = deps_.Devices->resolveDeviceContext(*composite, "Driver-GetConfig", false);
  if (!dc.ok()) return Err(static_cast<grpc::StatusCode>(dc.status().code), dc.status().message);

  // The text is made before any reply field is set, so a failure leaves the reply untouched.
  auto text = lib::ToJSON(BuildDriverConfig(dc->Group));
  if (!text.ok()) {
    log->Errorf("GRPC-Driver-GetConfig: failed to marshal JSON for %s: %v", *composite, text.error());
    return Err(grpc::StatusCode::INTERNAL, "Error creating JSON");
  }
  const std::string modified = lib::FormatRFC3339(dc->Group.modifiedAt);
  reply->set_configjson(*text);
  reply->set_groupconfigmodifiedat(modified);
  reply->set_unregistered(false);
  log->Infof("GRPC-Driver-GetConfig: returning config for %s in group %s (modified: %s)", *composite,
             dc->Group.name, modified);
  return grpc::Status::OK;
}

// OK means that the read was queued, not that a transaction exists. What goes wrong later in
// createMRZTransaction no longer reaches this caller, so whatever the driver should hear about has
// to be checked here.
grpc::Status grpcDesktopDriver::SendMRZData(const CallerIdentity& caller, grpc::ServerContextBase*,
                                            const ::MRZDataRequest* req, ::Empty*) {
  logging::Logger* log = deps_.Logger;
  const grpcMetadata& md = caller.Sent;
  if (md.DeviceID.empty()) {
    log->Warn("SendMRZData: x-device-id not found in metadata");
    return Err(grpc::StatusCode::INVALID_ARGUMENT, "DeviceID not available");
  }
  log->Infof("SendMRZData: received from device %s (hostname=%s, readerID=%s, lines=%d)", md.DeviceID, md.Hostname,
             req->readerid(), req->mrzlines_size());
  for (int i = 0; i < req->mrzlines_size(); ++i) log->Debugf("SendMRZData: MRZ line %d: %s", i + 1, req->mrzlines(i));
  // Comes before the check for an empty read, so a read without lines is dumped too, with an empty
  // array. The hook is optional and has no influence on the answer.
  if (deps_.WriteDebugJSON) {
    json::Value::Array lines;
    for (const std::string& l : req->mrzlines()) lines.emplace_back(l);
    json::Value dump;
    dump.Set("readerID", req->readerid());
    dump.Set("mrzLines", std::move(lines));
    deps_.WriteDebugJSON("debug-mrz.json", dump);
  }
  if (req->mrzlines_size() == 0) {
    log->Warn("SendMRZData: no MRZ lines provided");
    return Err(grpc::StatusCode::INVALID_ARGUMENT, "No MRZ data provided");
  }
  // The record is needed now because the queue is keyed by the parent desktop, which the request
  // does not name.
  auto driver = deps_.Devices->GetDevice(DriverKey(md.DeviceID));
  if (!driver.ok()) {
    log->Errorf("SendMRZData: failed to get driver device: %v", driver.error());
    return Err(grpc::StatusCode::INTERNAL, "Failed to get driver device");
  }
  // Checked here so that the driver learns of a missing parent at once. createMRZTransaction looks
  // the link up again when the read is taken from the queue, since it may have changed in between.
  if (driver->ParentDeviceID.empty()) {
    log->Warnf("SendMRZData: driver %s has no parent desktop", driver->DeviceID);
    return Err(grpc::StatusCode::FAILED_PRECONDITION, "Driver has no parent desktop");
  }
  // A missing queue is answered like a full one. The metadata is queued along with the request
  // because the hardware id in it is what createMRZTransaction later resolves the desktop from.
  if (deps_.Queue == nullptr || !deps_.Queue->EnqueueMRZ(driver->ParentDeviceID, *req, md)) {
    log->Warnf("SendMRZData: queue full for device %s", driver->ParentDeviceID);
    return Err(grpc::StatusCode::RESOURCE_EXHAUSTED, "Driver queue full");
  }
  return grpc::Status::OK;
}

// Replaces the driver's list of peripherals as a whole: with A and B stored, a request naming B
// and C leaves B and C, and an empty request leaves none. The device id of the resolved context is
// used as the record's key unchanged, without DriverKey.
grpc::Status grpcDesktopDriver::UpdateConnectedDevices(const CallerIdentity& identity, grpc::ServerContextBase*,
                                                       const ::UpdateConnectedDevicesRequest* req, ::Empty*) {
  logging::Logger* log = deps_.Logger;
  const deviceContext& caller = identity.Device;
  if (caller.DeviceID.empty()) return Err(grpc::StatusCode::INTERNAL, "Device context not found");
  log->Infof("UpdateConnectedDevices: driver %s updating %d connected devices", caller.DeviceID, req->devices_size());

  // Under the registration lock, so that a registration running at the
  // same time neither undoes nor is undone by this update.
  bool read = false;  // the change runs only on a record that was read
  // The change itself cannot fail, as the callback returns an empty status. An error with read set
  // therefore comes from a step after it, which is how the two answers below are told apart.
  lib::Status st = deps_.Devices->UpdateDevice(caller.DeviceID, [&](tDeviceDatabaseClient& dev) -> lib::Status {
    read = true;
    dev.ConnectedPeripherals.clear();
    for (const ::ConnectedDevice& d : req->devices()) {
      tConnectedPeripheral p;
      p.DeviceType = d.devicetype();
      p.DeviceID = d.deviceid();
      p.DeviceName = d.devicename();
      p.Status = d.status();
      p.FirmwareVersion = d.firmwareversion();
      p.AdditionalInfo = d.additionalinfo();
      log->Debugf("UpdateConnectedDevices: %s - type=%s, id=%s, name=%s, status=%s", caller.DeviceID, p.DeviceType,
                  p.DeviceID, p.DeviceName, p.Status);
      dev.ConnectedPeripherals.push_back(std::move(p));
    }
    // The record's time is renewed even when the list is the same as before.
    dev.Timestamp = deps_.clock().Now();
    return {};
  });
  if (!st.ok()) {
    // With read still false the callback never ran, so there was no record to change and the
    // driver gets NOT_FOUND; otherwise the new list could not be stored and the answer is
    // INTERNAL.
    if (!read) {
      log->Warnf("UpdateConnectedDevices: driver %s not found in database: %v", caller.DeviceID, st);
      return Err(grpc::StatusCode::NOT_FOUND, lib::Sprintf("Driver device not found: %s", caller.DeviceID));
    }
    log->Errorf("UpdateConnectedDevices: failed to save driver %s: %v", caller.DeviceID, st);
    return Err(grpc::StatusCode::INTERNAL, lib::Sprintf("Failed to update device: %v", st));
  }
  log->Infof("UpdateConnectedDevices: driver %s now has %d connected peripherals", caller.DeviceID,
             req->devices_size());
  // Sent only after the record is saved, so a listener that reloads the device finds the new list.
  // It carries no data and also goes out when the list became empty.
  if (deps_.Notify) deps_.Notify("device_connected", json::Value());
  return grpc::Status::OK;
}

// Forwards a driver's text to its parent desktop on a best-effort basis. Only a missing device
// context or an unknown driver is an error; no parent, no open transaction and a failed push are
// logged and answered with OK, so the driver cannot tell from the answer whether the text was
// shown.
grpc::Status grpcDesktopDriver::SendStatusMessage(const CallerIdentity& identity, grpc::ServerContextBase*,
                                                  const ::DriverStatusMessageRequest* req, ::Empty*) {
  logging::Logger* log = deps_.Logger;
  const deviceContext& caller = identity.Device;
  if (caller.DeviceID.empty()) return Err(grpc::StatusCode::INTERNAL, "Device context not found");
  log->Debugf("SendStatusMessage: driver %s sending status message: %s", caller.DeviceID, req->statusmessage());
  auto driver = deps_.Devices->GetDevice(caller.DeviceID);
  if (!driver.ok()) {
    log->Warnf("SendStatusMessage: driver %s not found in database: %v", caller.DeviceID, driver.error());
    return Err(grpc::StatusCode::NOT_FOUND, lib::Sprintf("Driver device not found: %s", caller.DeviceID));
  }
  if (driver->ParentDeviceID.empty()) {
    log->Warnf("SendStatusMessage: driver %s has no parent desktop", caller.DeviceID);
    return grpc::Status::OK;
  }
  // A default match tests as false, so a missing store ends in the same branch as a desktop
  // without a transaction. Finished transactions are skipped, which keeps a late message from
  // being sent for one that is already over.
  TransactionMatch open;
  if (deps_.Store != nullptr) open = deps_.Store->FindByDevice(driver->ParentDeviceID, "", /*skipFinal=*/true);
  if (!open) {
    log->Debugf("SendStatusMessage: no active transaction for parent desktop %s", driver->ParentDeviceID);
    return grpc::Status::OK;
  }
  // The push is addressed to the desktop and does not carry the transaction id; open serves as the
  // condition for sending and for the log.
  if (deps_.Streams->sendTransactionMessage(driver->ParentDeviceID, req->statusmessage())) {
    log->Debugf("SendStatusMessage: forwarded message to desktop %s (tx: %s): %s", driver->ParentDeviceID, open.id,
                req->statusmessage());
  } else {
    log->Warnf("SendStatusMessage: failed to send message to desktop %s", driver->ParentDeviceID);
  }
  return grpc::Status::OK;
}

// Follows the link in three steps, driver record, parent record, parent context, and stops at the
// first that fails. An empty hardware id gives an empty key, which is left to the lookup to
// refuse.
lib::Result<ParentDesktop> resolveParentDesktopForDriver(const DeviceLinkDeps& deps, std::string_view hardwareID,
                                                         std::string_view action) {
  ParentDesktop p;
  p.DriverKey = DriverKey(hardwareID);
  auto driver = deps.Devices->GetDevice(p.DriverKey);
  if (!driver.ok()) return lib::Errorf("failed to load driver device from database: %w", driver.error());
  if (driver->ParentDeviceID.empty()) return lib::Errorf("driver device %s has no parent desktop assigned", p.DriverKey);
  auto parent = deps.Devices->GetDevice(driver->ParentDeviceID);
  if (!parent.ok())
    return lib::Errorf("failed to load parent desktop device %s: %w", driver->ParentDeviceID, parent.error());
  // Resolved from the parent's id, so the group in Context is the desktop's and not one found for
  // the driver. That group decides the default dataset of the transactions made from it. Of an
  // error only the message is passed on, without its code.
  auto dc = deps.Devices->resolveDeviceContext(parent->DeviceID, action, false);
  if (!dc.ok()) return lib::Error(dc.status().message);
  // Moved last, since the steps above still read the parent's id.
  p.Parent = std::move(*parent);
  p.Context = std::move(*dc);
  return p;
}

// Runs when the queue hands over a read, outside the driver's call. It first tries to complete a
// transaction that waits on the desktop and otherwise creates one. OK means that the read was
// dealt with, which includes a transaction stored as failed; an error is returned only when the
// desktop cannot be resolved or no id can be generated.
lib::Status createMRZTransaction(const DeviceLinkDeps& deps, const grpcMetadata& md, const ::MRZDataRequest& req) {
  logging::Logger* log = deps.Logger;
  auto resolved = resolveParentDesktopForDriver(deps, md.DeviceID, "SendMRZData");
  if (!resolved.ok()) return resolved.error();
  // A reference into resolved, which therefore has to live until the end of the function.
  const tDeviceDatabaseClient& parent = resolved->Parent;
  const std::string& parentHost = parent.EffectiveHostname();
  log->Infof("SendMRZData: driver %s processing MRZ data for parent desktop %s (hostname=%s)", resolved->DriverKey,
             parent.DeviceID, parentHost);
  // Read once, so that the creation time, last use, log line and captured_at of one read all
  // agree.
  const lib::Time now = deps.clock().Now();
  // The lines become one string with line feeds between them and none at the end: "AB" and "CD"
  // give "AB\nCD".
  const std::string lines = lib::Join(std::vector<std::string>(req.mrzlines().begin(), req.mrzlines().end()), "\n");
  // Shared by both ways below, so a merged and a new transaction carry the same three entries. It
  // overwrites these keys and leaves others in place. It takes no lock itself: it runs either
  // inside the store's update or on a transaction nobody else can see yet.
  auto fillRawData = [&](document::Document& d) {
    d.EnsureRawData();
    (*d.RawData)["mrz_lines"] = lines;
    (*d.RawData)["reader_id"] = req.readerid();
    (*d.RawData)["captured_at"] = lib::FormatRFC3339(now);
  };
  TransactionStore& store = *deps.Store;

  // The operator's MRZ transaction that waits for this read takes it.
  TransactionMatch waiting =
      store.FindByDeviceAndStatus(parent.DeviceID, std::string(kStatusWaitingForMRZ), "MRZ");
  if (waiting) {
    log->Infof("SendMRZData: found waiting MRZ transaction %s for desktop %s, merging data", waiting.id,
               parent.DeviceID);
    // Finding and changing are separate steps, so the status is checked again together with the
    // change. Of two reads that both found this transaction, the first moves it to processing and
    // the second gets an error here and goes on to create its own.
    lib::Status merged = store.UpdateIfStatus(waiting.id, kStatusWaitingForMRZ, [&](document::Transaction& t) {
      fillRawData(t.Document);
      t.TransactionInfo.Status = std::string(kStatusProcessing);
      t.TransactionInfo.LastUsage = now;
      AppendLogLine(t, TransactionLogLine(now, "MRZ_DATA_RECEIVED",
                                          lib::Sprintf("MRZ data received from driver (reader: %s, lines: %d)",
                                                       req.readerid(), req.mrzlines_size())));
    });
    if (merged.ok()) {
      log->Infof("SendMRZData: merged MRZ data into waiting transaction %s (mrzLinesCount=%d)", waiting.id,
                 req.mrzlines_size());
      // Called after the update, when the data and the new status are in place. No start event is
      // sent on this way, because the transaction existed before the read came.
      if (deps.Processor != nullptr) deps.Processor->ProcessTransaction(waiting.tx);
      return {};
    }
    // Cancelled (or otherwise moved on) since it was found: the read starts
    // a transaction of its own.
    log->Infof("SendMRZData: waiting transaction %s changed meanwhile (%v)", waiting.id, merged);
  }

  log->Infof("SendMRZData: creating new transaction for desktop %s", parent.DeviceID);
  // Stays empty when the group cannot be read as well as when it has no default dataset. Both
  // cases end in a failed transaction, so that the read leaves a visible trace instead of
  // vanishing.
  std::string dataset;
  std::string groupName = resolved->Context.GroupUUID;
  // getGroupByUUID takes the configuration's read lock itself and gives a
  // copy: holding the lock around it would lock it twice on this thread,
  // which deadlocks once a writer waits between the two.
  if (auto group = deps.Config->getGroupByUUID(resolved->Context.GroupUUID); !group.ok()) {
    log->Warnf("SendMRZData: failed to get group %s: %v - will create failed transaction",
               resolved->Context.GroupUUID, group.error());
  } else {
    dataset = group->datasourceMrz.defaultDataSet;
    if (!dataset.empty()) {
      log->Infof("SendMRZData: using default MRZ dataset %s for group %s", dataset, resolved->Context.GroupUUID);
    } else {
      log->Warnf("SendMRZData: no default MRZ dataset configured for group %s - will create failed transaction",
                 resolved->Context.GroupUUID);
    }
  }

  auto id = lib::generateUUID();
  if (!id.ok()) return lib::Errorf("generating transaction UUID: %w", id.error());
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  // The dataset alone decides the outcome: the status, the error fields, the log line and the
  // events sent below all follow from this flag.
  const bool failed = dataset.empty();
  info.ID = *id;
  info.DeviceID = parent.DeviceID;
  info.DeviceHostname = parentHost;
  info.DeviceType = parent.Type;
  info.GroupUUID = resolved->Context.GroupUUID;
  info.DatasetUUID = dataset;
  info.DataSourceType = "MRZ";
  // A new transaction skips the waiting status, because its data is already here.
  info.Status = std::string(failed ? kStatusFailed : kStatusProcessing);
  info.IsSpecimen = false;
  info.CreatedAt = now;
  info.LastUsage = now;
  // A failed transaction is complete from the start, so its completion time equals its creation
  // time.
  if (failed) {
    info.CompletedAt = now;
    info.Error = std::string(kNoDefaultDatasetText);
    info.ErrorCode = std::string(kErrorNoDefaultDataset);
  }
  tx->Document.DocumentDetails.DocumentType = "ID";
  fillRawData(tx->Document);
  AppendLogLine(*tx, TransactionLogLine(now, "CREATE",
                                        failed ? "MRZ transaction creation failed: " + info.Error
                                               : lib::Sprintf("MRZ transaction created by driver (reader: %s, lines: %d)",
                                                              req.readerid(), req.mrzlines_size())));
  if (failed)
    log->Errorf("SendMRZData: no default MRZ dataset configured for group %s - transaction %s marked as FAILED",
                info.GroupUUID, info.ID);

  // The event announces a waiting transaction although the stored one is already processing or
  // failed. It describes the opening step to the desktop and must not be taken for the stored
  // status.
  document::StartTransactionData start;
  start.TransactionID = info.ID;
  start.DataSourceID = "MRZ";
  start.DatasetUUID = dataset;
  start.Status = std::string(kStatusWaitingForMRZ);
  start.CreatedAt = lib::FormatRFC3339(now);
  start.Message = "Waiting for MRZ scan...";
  // These copies, and the list of keys, are taken before store.Set. From then on other threads can
  // reach the transaction and change it, so info and the document must not be read here without
  // the store's lock.
  const std::string txID = info.ID;
  const std::string group = info.GroupUUID;
  const std::string errorText = info.Error;
  std::vector<std::string> rawKeys;
  for (const auto& [k, v] : *tx->Document.RawData) rawKeys.push_back(k);
  // Stored before anything is sent, so that a desktop reacting to the event finds the id it names.
  store.Set(txID, tx);

  // A failed transaction is not given to the processor. The desktop gets the start and then the
  // confirm event with empty data, which lets it open and close the transaction as it would any
  // other.
  if (failed) {
    log->Infof("SendMRZData: created FAILED transaction %s for desktop %s (group=%s, error=%s)", txID,
               parent.DeviceID, group, errorText);
    // Pushes never wait, so both go out here, in this order.
    deps.Streams->notifyDesktopTransaction(parent.DeviceID, std::string(kEventTransactionStart), start);
    deps.Streams->notifyDesktopTransaction(parent.DeviceID, std::string(kEventTransactionConfirm), {});
    return {};
  }
  // Sent before processing starts, so that the start event is on its way ahead of any event that
  // processing brings about.
  deps.Streams->notifyDesktopTransaction(parent.DeviceID, std::string(kEventTransactionStart), start);
  if (deps.Processor != nullptr) deps.Processor->ProcessTransaction(tx);
  log->Infof("SendMRZData: created transaction %s for desktop %s (group=%s, status=%s, mrzLinesCount=%d)", txID,
             parent.DeviceID, group, kStatusProcessing, req.mrzlines_size());
  log->Debugf("SendMRZData: transaction %s stored in activeTransactions with RawData keys: %v", txID,
              lib::FormatList(rawKeys));
  return {};
}

// Each callback keeps its own copy of the deps function, so it stays usable after this function
// has returned.
DriverQueueDeps DriverQueueDepsOf(std::function<DeviceLinkDeps()> deps) {
  DriverQueueDeps q;
  // This snapshot ends with the function, while the queue keeps the address of its clock; clock()
  // must therefore refer to an object that lives longer than the snapshot, and at least as long as
  // the queue.
  const DeviceLinkDeps now = deps();
  q.Store = now.Store;
  q.Logger = now.Logger;
  q.Clock = &now.clock();
  q.CreateMRZTransaction = [deps](const grpcMetadata& md, const ::MRZDataRequest& req) {
    return createMRZTransaction(deps(), md, req);
  };
  // Missing streams count as a push that failed, so the queue gets false and not a crash.
  q.NotifyDesktop = [deps](const std::string& id, const std::string& type, const document::StartTransactionData& data) {
    EventStreams* streams = deps().Streams;
    return streams != nullptr && streams->notifyDesktopTransaction(id, type, data);
  };
  // Without a processor the save is skipped silently; the queue is not told.
  q.Save = [deps](const TransactionPtr& tx, std::string_view label) {
    if (TransactionProcessor* p = deps().Processor) p->saveTransactionWithRetry(tx, label);
  };
  return q;
}

// Sends one event for all displays together instead of one per display. With Signotec and Wacom
// set and EInk not, the targets are "signotec" and "wacom". Nothing is returned, so a failed push
// shows only in the log.
void sendQRToDriver(const DeviceLinkDeps& deps, const QRNotice& qr) {
  logging::Logger* log = deps.Logger;
  const tConfigPeripherals& p = qr.Peripherals;
  log->Infof("sendQRToDriver: called (transactionId=%s, deviceId=%s, hostname=%s, deviceType=%s, dataSource=%s, "
             "signotec=%v, eink=%v, wacom=%v)",
             qr.TransactionID, qr.DeviceID, qr.Hostname, qr.DeviceType, qr.DataSource, qr.Signotec, qr.EInk, qr.Wacom);
  log->Debugf("sendQRToDriver: backlight settings (signotecOnUse=%v, signotecOffAfter=%v, signotecBrightness=%v, "
              "wacomOnUse=%v, wacomOffAfter=%v, wacomBrightness=%v)",
              p.signotecBacklightOnUse, p.signotecBacklightOffAfter, p.signotecBacklightBrightness,
              p.wacomBacklightOnUse, p.wacomBacklightOffAfter, p.wacomBacklightBrightness);
  EventMessage m;
  if (qr.Signotec) m.Targets.push_back("signotec");
  if (qr.EInk) m.Targets.push_back("eink");
  if (qr.Wacom) m.Targets.push_back("wacom");
  // An event without targets would address no display, so none is sent. That is a normal setup and
  // is logged at debug level only.
  if (m.Targets.empty()) {
    log->Debugf("sendQRToDriver: QR display not enabled for device %s", qr.DeviceID);
    return;
  }
  m.Message = kEventQRShow;
  m.QRCode = qr.QRContent;
  // The layout is written as Go's reference date, meaning day, month and year: 5 March 2025 is
  // shown as "05.03.2025" after the Czech words for "valid until". The second text names the
  // service to the customer.
  m.Texts = {lib::Sprintf("  Platnost do:   %s", lib::FormatLayout(qr.ValidTo, "02.01.2006")),
             ServiceLabel(qr.DataSource), ""};
  // The backlight values are copied for both makes whether or not they are targets; Targets alone
  // says which display is addressed.
  m.SignotecBacklightOnUse = p.signotecBacklightOnUse;
  m.SignotecBacklightOffAfter = p.signotecBacklightOffAfter;
  m.SignotecBacklightBrightness = p.signotecBacklightBrightness;
  m.WacomBacklightOnUse = p.wacomBacklightOnUse;
  m.WacomBacklightOffAfter = p.wacomBacklightOffAfter;
  m.WacomBacklightBrightness = p.wacomBacklightBrightness;
  if (deps.Streams->sendDriverEvent(qr.DeviceID, qr.Hostname, qr.DeviceType, m)) {
    log->Infof("sendQRToDriver: successfully sent QR message (deviceId=%s, hostname=%s, deviceType=%s, targets=%v)",
               qr.DeviceID, qr.Hostname, qr.DeviceType, lib::FormatList(m.Targets));
  } else {
    log->Warnf("sendQRToDriver: failed to send QR message (deviceId=%s, hostname=%s, deviceType=%s)", qr.DeviceID,
               qr.Hostname, qr.DeviceType);
  }
}

// The comparison is exact and case-sensitive, so "CZ_MOJEID" becomes "MojeID" while "cz_mojeid"
// comes back as it is. A new data source without a line here shows its raw code on the customer
// display.
std::string ServiceLabel(std::string_view dataSource) {
  if (dataSource == "CZ_MOJEID") return "MojeID";
  if (dataSource == "EE_SMARTID") return "Smart-ID";
  if (dataSource == "CZ_EDOKLADY") return "eDoklady";
  if (dataSource == "PL_MOBYWATEL") return "mObywatel";
  return std::string(dataSource);
}

}  // namespace kestova::server
