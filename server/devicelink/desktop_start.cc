// StartOnlineTransaction: the operator's desktop starts a transaction for a
// dataset of its group. Whatever the desktop still has running is cancelled
// first; an MRZ transaction then waits for the workstation's reader, a
// full-page transaction for the scanner that the driver is told to start,
// and a transaction of an identity service for the person, who answers on
// their phone: at the desktop's eDoklady virtual service counter, at the
// MojeID sign-in address, in an mObywatel session or a Smart-ID device-link
// session, whose QR code goes to the customer displays.
#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/format.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.pb.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/desktop_config.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/edoklady_qr.h"
#include "server/devicelink/events.h"
#include "server/devicelink/services.h"
#include "server/identity/edoklady/virtual_service.h"
#include "server/identity/flows/smartid_flow.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/authorize.h"
#include "server/transactions/stored.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

// Names this call when the composite id is worked out and when the handler resolves its device.
constexpr std::string_view kAction = "Desktop-StartOnlineTransaction";
constexpr std::string_view kCancelReason = "New transaction initiated";

// The source of the dataset with exactly this uuid among the group's
// enabled sources, searched in a fixed order. The identity services match a
// disabled dataset too; the local readers only an enabled one.
std::optional<std::string> FindDatasetSource(const tConfigGroup& g, const std::string& uuid) {
  // Gives the source's name for a match and nothing when the source is switched off in the group,
  // however well the uuid fits. The comparison is exact, so a uuid in other letter case does not
  // match.
  auto search = [&](std::string_view source, const auto& datasets, bool enabledOnly) -> std::optional<std::string> {
    if (!g.IsDatasourceEnabled(source)) return std::nullopt;
    for (const auto& d : datasets) {
      if (d.uuid != uuid) continue;
      // Goes on instead of giving up, so an enabled dataset further down with the same uuid is
      // still found.
      if (enabledOnly && !d.enabled) continue;
      return std::string(source);
    }
    return std::nullopt;
  };
  // The order matters only when one uuid occurs under several sources: the first search that
  // matches wins. A uuid present under both CZ_MOJEID and MRZ, for example, starts a mojeID
  // transaction.
  if (auto f = search("CZ_EDOKLADY", g.datasourceCzEdoklady.datasets, false)) return f;
  if (auto f = search("PL_MOBYWATEL", g.datasourcePlMobywatel.datasets, false)) return f;
  if (auto f = search("CZ_MOJEID", g.datasourceCzMojeId.datasets, false)) return f;
  if (auto f = search("EE_SMARTID", g.datasourceEeSmartId.datasets, false)) return f;
  if (auto f = search("FULLPAGE_SCANNER", g.datasourceFullpageScanner.datasets, true)) return f;
  return search("MRZ", g.datasourceMrz.datasets, true);
}

// A new record of the caller's, before its source adds to it.
TransactionPtr NewRecord(const deviceContext& dc, const ::StartOnlineTransactionRequest& req, std::string_view source,
                         std::string id, std::string_view status, const lib::Time& now) {
  // The record belongs to the calling function alone until it is put in the store, so it is filled
  // without a lock. Everything a source adds has to be written before that moment.
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = std::move(id);
  info.CustomTransactionID = req.customtransactionid();
  info.CustomTransactionTimestamp = req.customtransactiontimestamp();
  info.DatasetUUID = req.datasetuuid();
  info.DataSourceType = std::string(source);
  info.DeviceID = dc.DeviceID;
  info.DeviceHostname = dc.DeviceHostname;
  info.DeviceType = dc.DeviceType;
  info.GroupUUID = dc.GroupUUID;
  // The eDoklady specimen start sets this to true afterwards.
  info.IsSpecimen = false;
  info.Status = std::string(status);
  info.StatusCheckCount = 0;
  // Both times are the start's single timestamp, so a new record counts as just used.
  info.CreatedAt = now;
  info.LastUsage = now;
  tx->Document.DocumentDetails.DocumentType = "ID";
  return tx;
}

grpc::Status Answer(logging::Logger* log, const document::StartTransactionData& start,
                    ::StartOnlineTransactionResponse* reply) {
  // The reply is written only once serialization has succeeded; on failure it is left untouched
  // and the client gets INTERNAL. Every kind of start ends here, after its record has been stored
  // and its events sent.
  auto text = lib::ToJSON(start);
  if (!text.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: error serializing JSON: %v", text.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating JSON");
  }
  reply->set_transactionjson(std::move(*text));
  return grpc::Status::OK;
}

// Never waits: the notice is queued for the drivers' streams, or its loss
// is logged.
void ShowQR(const DeviceLinkDeps& deps, const tConfigGroup& group, const std::string& txID, const deviceContext& dc,
            std::string deviceType, std::string_view source, std::string content, const lib::Time& validTo) {
  QRNotice qr;
  qr.TransactionID = txID;
  qr.DeviceID = dc.DeviceID;
  qr.Hostname = dc.DeviceHostname;
  // Passed separately, not read from dc, because the session-based starts send an empty device
  // type.
  qr.DeviceType = std::move(deviceType);
  // The group's settings decide which of the three displays are to show the code. The notice is
  // sent even if none of them is switched on.
  qr.Signotec = group.peripherals.showQrOnSignotec;
  qr.EInk = group.peripherals.showQrOnEInk;
  qr.Wacom = group.peripherals.showQrOnWacom;
  qr.DataSource = std::string(source);
  qr.QRContent = std::move(content);
  qr.ValidTo = validTo;
  qr.Peripherals = group.peripherals;
  sendQRToDriver(deps, qr);
}

// "[a b c]", as the log lines print a list.
std::string ListText(const std::vector<std::string>& items) { return "[" + lib::Join(items, " ") + "]"; }

// The server's logger, borrowed by the Smart-ID client, which keeps it.
std::shared_ptr<logging::Logger> Borrowed(logging::Logger* log) {
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // deletes nothing. The logger therefore has to outlive every holder of it.
  return std::shared_ptr<logging::Logger>(std::shared_ptr<void>(), log);
}

// What a specimen start shows in place of a counter's QR payload.
constexpr std::string_view kSpecimenQRAddress = "https://specimen.invalid/edoklady";

// The eDoklady start: the caller's counter (made on its first start), the
// presentation request at it, then the flow and the QR display. A specimen
// dataset needs neither certificate nor counter.
grpc::Status StartEDoklady(const DeviceLinkDeps& deps, const deviceContext& dc,
                           const ::StartOnlineTransactionRequest& req, const lib::Time& now,
                           grpc::ServerContextBase* call, ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps.Logger;
  const std::string& datasetUUID = req.datasetuuid();
  log->Infof("GRPC-Desktop-StartOnlineTransaction: starting transaction for CZ_EDOKLADY, dataset=%s", datasetUUID);
  // Loaded before the specimen branch, so a specimen start also fails without a device record. A
  // missing database becomes an ordinary error and takes the same path as a failed read.
  auto record = deps.DB != nullptr ? GetDevice(*deps.DB, dc.DeviceID)
                                   : lib::Result<tDeviceDatabaseClient>(lib::Error("database not available"));
  if (!record.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to load device from database: %v", record.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error loading device");
  }
  const tConfigGroup& group = dc.Group;
  // A copy of the first dataset with this uuid. FindDatasetSource has already matched it in the
  // same group, disabled or not, so the default values do not survive the loop.
  tCZDataset dataset;
  for (const tCZDataset& d : group.datasourceCzEdoklady.datasets) {
    if (d.uuid == datasetUUID) {
      dataset = d;
      break;
    }
  }
  // The remote calls below run under the context of the desktop's own call. cc stays in scope
  // until the function returns, so the context lasts as long as they do.
  CallContext cc(call);
  const lib::ContextPtr& ctx = cc.ctx();

  // Both stay empty for a specimen, whose branch returns before either would be used.
  TLSCertificateSigner signer;
  edoklady::TVirtualService counter;
  if (!dataset.isVirtualSpecimen) {
    auto s = SignerForDevice(deps, *record);
    if (!s.ok()) {
      log->Errorf("GRPC-Desktop-StartOnlineTransaction: error getting TLS signer: %v", s.error());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Error getting TLS signer");
    }
    signer = std::move(*s);
    // The counter's name comes from the group's prefix and the caller's identity. The same name
    // serves for looking the counter up and for creating it, so a change in how it is built makes
    // existing counters go unfound.
    const CounterIdentity who = CounterIdentityOf(dc);
    counter.Name =
        buildVirtualServiceName(group.datasourceCzEdoklady.virtualServicePrefix, who.CompositeID, who.Hostname);
    log->Debugf("GRPC-Desktop-StartOnlineTransaction: virtual service name=%s (length=%d)", counter.Name,
                counter.Name.size());
    SetEDokladyLogger(log);
    // Tries the existing counter first. Two failures, told apart by their exact message text, mean
    // that there is none yet: "ID is empty" and "unexpected response code: 404". Any other failure
    // ends the start, so an outage does not lead to the creation of a second counter. If either
    // text changes where it is produced, the first start of a device breaks.
    if (lib::Status st = counter.Get(ctx, signer); !st.ok()) {
      if (st.message() != "ID is empty" && st.message() != "unexpected response code: 404") {
        log->Errorf("GRPC-Desktop-StartOnlineTransaction: error getting virtual service: %v", st.error());
        return grpc::Status(grpc::StatusCode::INTERNAL, "Error getting virtual service");
      }
      log->Infof("GRPC-Desktop-StartOnlineTransaction: creating new virtual service %s for device %s", counter.Name,
                 dc.DeviceID);
      auto made = edoklady::CreateVirtualService(ctx, counter.Name, signer);
      if (!made.ok()) {
        log->Errorf("GRPC-Desktop-StartOnlineTransaction: error creating virtual service: %v", made.error());
        return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating virtual service");
      }
      // Replaces the whole object, so the QR code, its validity and the request further down use
      // the counter just created.
      counter = std::move(*made);
    }
  }
  const std::vector<edoklady::ServerFlowDocumentRequest> requests = {
      {std::string(kEDokladyDocumentName), buildEDokladyAttributes(&dataset)}};
  // Kept for the "CREATE" log line, which reports how many attributes were asked for.
  const std::size_t attributes = requests[0].Attributes.size();

  auto id = lib::generateUUID();
  if (!id.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  TransactionStore& store = *deps.Store;
  TransactionProcessor* processor = deps.Processor;
  // The part of the answer that specimen and real starts have in common. The desktop is told
  // "started" while the record itself carries the processing status.
  document::StartTransactionData start;
  start.DataSourceID = "CZ_EDOKLADY";
  start.DatasetUUID = datasetUUID;
  start.Status = "started";
  start.CreatedAt = lib::FormatRFC3339(now);

  if (dataset.isVirtualSpecimen) {
    auto more = lib::generateUUID();
    if (!more.ok()) {
      log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", more.error());
      return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
    }
    // The prefix makes a specimen recognisable by its id alone, in the log as well as in the
    // store.
    const std::string txID = "SPECIMEN-" + *more;
    log->Infof("GRPC-Desktop-StartOnlineTransaction: created specimen transaction %s for device %s", txID,
               dc.DeviceID);
    TransactionPtr tx = NewRecord(dc, req, "CZ_EDOKLADY", txID, kStatusProcessing, now);
    tx->TransactionInfo.IsSpecimen = true;
    if (processor != nullptr) {
      processor->addTransactionLog(tx, "CREATE",
                                   lib::Sprintf("eDoklady specimen transaction created (dataset: %s)", dataset.name));
    }
    // The record is complete here, with its specimen mark and first log line. From now on others
    // can find it, so nothing below writes to it in this function.
    store.Set(txID, tx);
    start.TransactionID = txID;
    start.QRCode = std::string(kSpecimenQRAddress);
    // No counter supplies a validity here, so it is counted from the start with the configured
    // lifetime: a start at 10:00:00 with a lifetime of five minutes gives 10:05:00.
    start.QRCodeValidTo = lib::FormatRFC3339(now.Add(deps.Config->GetQRCodeTTL()));
    start.Message = "Specimen transaction started - will be automatically completed by processor";
    deps.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
    deps.Streams->sendTransactionMessage(dc.DeviceID, "Zpracování ukázkové transakce eDoklady...");
    // The record goes to the processor as the last step. This branch sends nothing to the customer
    // displays and makes no call to the eDoklady service.
    if (processor != nullptr) processor->ProcessTransaction(tx);
    return Answer(log, start, reply);
  }

  const std::string txID = *id;
  TransactionPtr tx = NewRecord(dc, req, "CZ_EDOKLADY", txID, kStatusProcessing, now);
  // Creates the raw-data map, which is dereferenced below to keep the backend id.
  tx->Document.EnsureRawData();
  start.TransactionID = txID;
  start.QRCode = counter.QRCode;
  start.QRCodeValidTo = lib::FormatRFC3339(counter.QRCodeValidTo);
  start.Message = "Transaction started - scan QR code in eDoklady app";
  // Sent before the request to the service, so the desktop already has the counter's QR code while
  // that request is under way.
  deps.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
  deps.Streams->sendTransactionMessage(dc.DeviceID, "Zahajování transakce eDoklady...");

  // The record is not in the store yet. If the service refuses, the desktop gets the error text
  // and INTERNAL, and no transaction stays behind for the processor or the clean-up.
  auto server = counter.CreateServerTransaction(ctx, requests, signer);
  if (!server.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: error creating transaction: %v", server.error());
    deps.Streams->sendTransactionMessage(dc.DeviceID, "Chyba při vytváření transakce eDoklady");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction");
  }
  (*tx->Document.RawData)["edoklady_backend_id"] = server->ID;
  log->Infof("GRPC-Desktop-StartOnlineTransaction: created transaction %s (backend: %s) for device %s", txID,
             server->ID, dc.DeviceID);
  if (processor != nullptr) {
    processor->addTransactionLog(
        tx, "CREATE",
        lib::Sprintf("eDoklady transaction created (dataset: %s, virtual service: %s, attributes: %d, backend_id: %s)",
                     dataset.name, counter.Name, attributes, server->ID));
  }
  // Follows the writing of the backend id and the log line, because the record is shared from here
  // on. The processor gets it only after it can be found in the store.
  store.Set(txID, tx);
  deps.Streams->sendTransactionMessage(dc.DeviceID, "Čekání na naskenování QR kódu...");
  if (processor != nullptr) processor->ProcessTransaction(tx);

// The displays get the counter's own code and validity, the same values that the desktop received.
ShowQR(deps, group, txID, dc, dc.DeviceType, "CZ_EDOKLADY", counter.QRCode, counter.QRCodeValidTo);
  return Answer(log, start, reply);
}

// Starts without a remote call: the sign-in address is put together locally, so no call context is
// needed. The remaining failures are id generation and the serialization of the answer.
grpc::Status StartMojeID(const DeviceLinkDeps& deps, const deviceContext& dc,
                         const ::StartOnlineTransactionRequest& req, const lib::Time& now,
                         ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps.Logger;
  const std::string& datasetUUID = req.datasetuuid();
  log->Infof("GRPC-Desktop-StartOnlineTransaction: starting transaction for CZ_MOJEID, dataset=%s", datasetUUID);
  const tConfigGroup& group = dc.Group;
  const tConfigDatasourceCzMojeID& settings = group.datasourceCzMojeId;
  tCZMojeIDDataset dataset;
  for (const tCZMojeIDDataset& d : settings.datasets) {
    if (d.uuid == datasetUUID) {
      dataset = d;
      break;
    }
  }
  auto id = lib::generateUUID();
  // A second random value, independent of the transaction id, which goes only into the sign-in
  // address.
  auto nonce = lib::generateUUID();
  // One check for both ids. The log gets the first error that occurred: the nonce's only if the
  // transaction id was made.
  if (!id.ok() || !nonce.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v",
                id.ok() ? nonce.error() : id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  const std::string txID = *id;
  log->Infof("GRPC-Desktop-StartOnlineTransaction: created mojeID transaction %s for device %s", txID, dc.DeviceID);

  // The scopes follow from the dataset's attributes and the acr value from its authLevel, so two
  // datasets of one group can lead to different sign-in requests for the same client.
  const std::vector<std::string> scopes = mojeid::ScopesForClaims(dataset.attributes);
  mojeid::AuthorizationRequest a;
  a.ACRValues = mojeid::AssuranceLevelIdentifier(dataset.authLevel);
  a.ClientID = settings.clientId;
  a.Nonce = *nonce;
  a.RedirectURI = settings.redirectUrl;
  // OAuth expects a single string with spaces between the scopes: "openid" and "email" become
  // "openid email".
  a.Scope = lib::Join(scopes, " ");
  // OAuth returns the state unchanged with the redirect. Being the transaction id, it leads from
  // the returning browser back to this record.
  a.State = txID;
  const std::string address = mojeid::AuthorizationURL(a);
  // Worked out once, so the desktop and the customer displays show the same end of validity.
  const lib::Time validTo = now.Add(deps.Config->GetQRCodeTTL());

  document::StartTransactionData start;
  start.TransactionID = txID;
  start.DataSourceID = "CZ_MOJEID";
  start.DatasetUUID = datasetUUID;
  start.Status = "started";
  start.CreatedAt = lib::FormatRFC3339(now);
  start.QRCode = address;
  start.QRCodeValidTo = lib::FormatRFC3339(validTo);
  start.Message = "Transaction started - scan QR code to authenticate with mojeID";
  deps.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
  deps.Streams->sendTransactionMessage(dc.DeviceID, "Zahajování transakce mojeID...");
  // Logs the scopes and the acr value but not the address, which contains the nonce and the state.
  log->Infof("GRPC-Desktop-StartOnlineTransaction: created mojeID authorization URL with scopes=%s, acr=%s",
             ListText(scopes), a.ACRValues);

  TransactionPtr tx = NewRecord(dc, req, "CZ_MOJEID", txID, kStatusProcessing, now);
  tx->Document.EnsureRawData();
  if (deps.Processor != nullptr) {
    deps.Processor->addTransactionLog(tx, "CREATE",
                                      lib::Sprintf("mojeID transaction created (dataset: %s, auth level: %d, scopes: %s)",
                                                   dataset.name, dataset.authLevel, ListText(scopes)));
  }
  // Stored before the QR code is sent to the displays, so the record exists by the time someone
  // can scan it there. No ProcessTransaction call follows here, unlike in the other identity
  // starts.
  deps.Store->Set(txID, tx);
  deps.Streams->sendTransactionMessage(dc.DeviceID, "Čekání na přihlášení v mojeID...");
  ShowQR(deps, group, txID, dc, dc.DeviceType, "CZ_MOJEID", address, validTo);
  return Answer(log, start, reply);
}

// What a start with a session at its service tells and leaves: the answer
// and TRANSACTION-START, then the record with its raw data and "CREATE"
// line, the waiting text, the flow and the QR display until `validTo`
// (from the moment of the display).
struct SessionStart {
  // The session id is kept twice: here for the desktop's answer, and in raw under a key of the
  // service's own for the flow.
  std::string source, datasetUUID, txID, sessionID, qrContent;
  std::string starting, waiting;  // the progress texts
  std::string created;            // the "CREATE" line
  std::map<std::string, std::string> raw;
  // A length, not a point in time, because the end of validity is fixed only when the code is sent
  // to the displays.
  lib::Duration qrLifetime{};
};

// The common second half of the mObywatel and Smart-ID starts, called once the service has opened
// a session. No remote call is left, so the one error it can return is the serialization failure
// from Answer. The description is taken by value because its raw data is moved into the record.
grpc::Status RunSessionStart(const DeviceLinkDeps& deps, const deviceContext& dc,
                             const ::StartOnlineTransactionRequest& req, const lib::Time& now, SessionStart s,
                             ::StartOnlineTransactionResponse* reply) {
  document::StartTransactionData start;
  start.TransactionID = s.txID;
  start.DataSourceID = s.source;
  start.DatasetUUID = s.datasetUUID;
  // Here the desktop sees the same status as the record, not "started" as with eDoklady and
  // mojeID. The answer sets neither a validity nor a message.
  start.Status = std::string(kStatusProcessing);
  start.CreatedAt = lib::FormatRFC3339(now);
  start.QRCode = s.qrContent;
  start.SessionID = s.sessionID;
  deps.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
  deps.Streams->sendTransactionMessage(dc.DeviceID, s.starting);

  TransactionPtr tx = NewRecord(dc, req, s.source, s.txID, kStatusProcessing, now);
  // Undoes what NewRecord filled in. The QR notice below likewise goes out with an empty device
  // type.
  tx->TransactionInfo.DeviceType.clear();
  // Replaces the raw data as a whole, so no EnsureRawData is needed first. s.raw must not be read
  // after this line.
  tx->Document.RawData = std::move(s.raw);
  if (deps.Processor != nullptr) deps.Processor->addTransactionLog(tx, "CREATE", s.created);
  // Comes after the "CREATE" line and before the processor, so whoever finds the record sees it
  // complete with the session's data.
  deps.Store->Set(s.txID, tx);
  deps.Streams->sendTransactionMessage(dc.DeviceID, s.waiting);
  if (deps.Processor != nullptr) deps.Processor->ProcessTransaction(tx);
  // Reads the clock again because now dates from before the session was opened. With a start at
  // 10:00:00, three seconds spent on the session and a lifetime of 120 seconds, the code is shown
  // as valid until 10:02:03.
  ShowQR(deps, dc.Group, s.txID, dc, "", s.source, s.qrContent, deps.clock().Now().Add(s.qrLifetime));
  return Answer(deps.Logger, start, reply);
}

grpc::Status StartMobywatel(const DeviceLinkDeps& deps, const deviceContext& dc,
                            const ::StartOnlineTransactionRequest& req, const lib::Time& now,
                            grpc::ServerContextBase* call, ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps.Logger;
  const tConfigGroup& group = dc.Group;
  const tConfigDatasourcePlMobywatel& settings = group.datasourcePlMobywatel;
  // Checked before an id is made or the service is contacted. This is a gap in the group's
  // settings, so the operator gets a message that names it.
  if (settings.apiKey.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "mObywatel API key not configured");
  tPLDataset dataset;
  for (const tPLDataset& d : settings.datasets) {
    if (d.uuid == req.datasetuuid()) {
      dataset = d;
      break;
    }
  }
  auto id = lib::generateUUID();
  if (!id.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  const std::string txID = *id;
  log->Infof("GRPC-Desktop-StartOnlineTransaction: created mObywatel transaction %s for device %s", txID,
             dc.DeviceID);
  // A new client for each start, since the API key belongs to the group and may differ from one
  // caller to the next.
  mobywatel::Client client = mobywatel::NewClient(settings.apiKey);
  mobywatel::SetLogger(log);
  mobywatel::SessionCreateRequest sr;
  sr.DataBundle = dataset.bundleId;
  sr.ExpiresIn = settings.sessionTimeout;
  sr.Locale = "pl";
  CallContext cc(call);
  auto session = client.CreateSession(cc.ctx(), sr);
  // Up to here nothing has been stored and TRANSACTION-START has not been sent. A failure
  // therefore leaves only an error text on the desktop, next to the INTERNAL status.
  if (!session.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: mObywatel session creation failed: %v", session.error());
    deps.Streams->sendTransactionMessage(dc.DeviceID, "Chyba při vytváření transakce mObywatel");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to create mObywatel session");
  }

  SessionStart st;
  st.source = "PL_MOBYWATEL";
  st.datasetUUID = dataset.uuid;
  st.txID = txID;
  st.sessionID = session->SessionID;
  st.qrContent = session->QRCodeData;
  st.starting = "Zahajování transakce mObywatel...";
  st.waiting = "Čekání na naskenování QR kódu...";
  st.created = lib::Sprintf("mObywatel transaction created (dataset: %s, session: %s)", dataset.name,
                            session->SessionID);
  // The flow receives only the record, so what it may need of the session is kept here under names
  // with the service's prefix.
  st.raw["mobywatel_session_id"] = session->SessionID;
  st.raw["mobywatel_qr_data"] = session->QRCodeData;
  st.raw["mobywatel_deep_link"] = session->DeepLink;
  // The key is present only if the service gave a code; a reader has to treat it as optional.
  if (!session->SixDigitCode.empty()) st.raw["mobywatel_six_digit_code"] = session->SixDigitCode;
  // How long the displays show the code comes from the server's configuration, separately from the
  // group's sessionTimeout that was sent to the service.
  st.qrLifetime = deps.Config->GetMObywatelQRTTL();
  return RunSessionStart(deps, dc, req, now, std::move(st), reply);
}

grpc::Status StartSmartID(const DeviceLinkDeps& deps, const deviceContext& dc,
                          const ::StartOnlineTransactionRequest& req, const lib::Time& now,
                          grpc::ServerContextBase* call, ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps.Logger;
  const tConfigGroup& group = dc.Group;
  const tConfigDatasourceEeSmartID& settings = group.datasourceEeSmartId;
  // Smart-ID identifies the relying party by both uuid and name, so each is checked with a message
  // of its own before the service is contacted.
  if (settings.relyingPartyUuid.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Smart-ID Relying Party UUID not configured");
  if (settings.relyingPartyName.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Smart-ID Relying Party Name not configured");
  tEESmartIDDataset dataset;
  for (const tEESmartIDDataset& d : settings.datasets) {
    if (d.uuid == req.datasetuuid()) {
      dataset = d;
      break;
    }
  }
  auto id = lib::generateUUID();
  if (!id.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  const std::string txID = *id;
  log->Infof("GRPC-Desktop-StartOnlineTransaction: created Smart-ID transaction %s for device %s", txID, dc.DeviceID);
  smartid::Client client = flows::SmartIDClientOf(settings);
  // The client keeps a shared pointer, while the server's logger is a plain one owned elsewhere.
  // Borrowed joins the two without handing over ownership.
  smartid::SetLogger(Borrowed(log));
  CallContext cc(call);
  // The dataset's displayText goes along with the request. As with mObywatel, a failure here comes
  // before anything is stored.
  auto session = client.CreateDeviceLinkAuthentication(cc.ctx(), dataset.displayText);
  if (!session.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: Smart-ID session creation failed: %v", session.error());
    deps.Streams->sendTransactionMessage(dc.DeviceID, "Chyba při vytváření transakce Smart-ID");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to create Smart-ID session");
  }

  SessionStart st;
  st.source = "EE_SMARTID";
  st.datasetUUID = dataset.uuid;
  st.txID = txID;
  st.sessionID = session->SessionID;
  // The device link serves as the QR content for the desktop and the displays, and a copy goes
  // into the raw data below.
  st.qrContent = session->DeviceLinkURL;
  st.starting = "Zahajování transakce Smart-ID...";
  st.waiting = "Čekání na ověření ve Smart-ID...";
  st.created =
      lib::Sprintf("Smart-ID transaction created (dataset: %s, session: %s)", dataset.name, session->SessionID);
  st.raw["smartid_session_id"] = session->SessionID;
  st.raw["smartid_session_token"] = session->SessionToken;
  // Secrets: kept in memory for the flow, never saved, exported or logged.
  st.raw[std::string(kRawDataSmartIDSessionSecret)] = session->SessionSecret;
  st.raw[std::string(kRawDataSmartIDRPChallenge)] = session->RPChallenge;
  st.raw["smartid_device_link_url"] = session->DeviceLinkURL;
  // Fixed at two minutes, whereas the other identity starts take the validity from the
  // configuration or from the counter.
  st.qrLifetime = std::chrono::seconds(120);
  return RunSessionStart(deps, dc, req, now, std::move(st), reply);
}

}  // namespace

// Entry point of every start. It checks the request, resolves the device, cancels what that device
// still has running and finds the dataset's source. Identity services then go to a function of
// their own, while the two local readers share the rest of this method.
grpc::Status grpcDesktop::StartOnlineTransaction(const CallerIdentity& caller, grpc::ServerContextBase* call,
                                                 const ::StartOnlineTransactionRequest* req,
                                                 ::StartOnlineTransactionResponse* reply) {
  logging::Logger* log = deps_.Logger;
  // Worked out from the metadata the device sent, not taken from caller.Device, so the device used
  // below can be another than the one the authorisation step resolved.
  auto composite = compositeDeviceIDFromContext(caller.Sent, kAction, log);
  if (!composite.ok()) return GrpcStatusOf(composite.status());
  const std::string& datasetUUID = req->datasetuuid();
  log->Infof("GRPC-Desktop-StartOnlineTransaction received: DeviceID=%s, DatasetUUID=%s", *composite, datasetUUID);
  // Checked before anything is cancelled, so a malformed request leaves running transactions
  // alone.
  if (!lib::isValidUUID(datasetUUID)) {
    log->Warnf("StartOnlineTransaction: invalid DatasetUUID format: %s", datasetUUID);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid DatasetUUID format");
  }
  // Room for a context resolved within this call. dc may refer to it, so it has to live until the
  // method returns.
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
  // The lambdas refer to the store and the processor, which outlive them: ops is used only for the
  // cancellation just below.
  ops.CancelByDevice = [&store](std::string_view id, std::string_view host, std::string_view reason) {
    return store.CancelByDevice(id, host, reason);
  };
  // Without a processor Save stays unset, and no cancelled record is saved from here.
  if (processor != nullptr) {
    ops.Save = [processor](const TransactionPtr& tx, std::string_view label) {
      processor->saveTransactionWithRetry(tx, label);
    };
  }
  // Looks by device id and by hostname, using the resolved device's values and not the raw
  // metadata.
  const std::size_t canceled =
      cancelAllActiveTransactionsForDevice(ops, log, dc.DeviceID, dc.DeviceHostname, kCancelReason);
  if (canceled > 0) {
    log->Infof("StartOnlineTransaction: canceled %d previous active transaction(s) for device %s (hostname: %s)",
               canceled, dc.DeviceID, dc.DeviceHostname);
  }
  // Taken once, after the cancellation. The record and the answer carry this same moment, so their
  // creation times agree.
  const lib::Time now = deps_.clock().Now();

  std::optional<std::string> source = FindDatasetSource(group, datasetUUID);
  if (!source) {
    log->Warnf("GRPC-Desktop-StartOnlineTransaction: dataset %s not found for device %s", datasetUUID, dc.DeviceID);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Dataset not found");
  }
  // Each identity function fills the reply and returns the final status; nothing of the code for
  // local readers runs after it.
  if (*source != "MRZ" && *source != "FULLPAGE_SCANNER") {
    grpc::Status st;
    if (*source == "CZ_EDOKLADY") {
      st = StartEDoklady(deps_, dc, *req, now, call, reply);
    } else if (*source == "CZ_MOJEID") {
      st = StartMojeID(deps_, dc, *req, now, reply);
    } else if (*source == "PL_MOBYWATEL") {
      st = StartMobywatel(deps_, dc, *req, now, call, reply);
    } else {
      // Only EE_SMARTID is left here: FindDatasetSource returns one of six names, and the other
      // five have been dealt with. A seventh source would end up in this branch unless it gets one
      // of its own.
      st = StartSmartID(deps_, dc, *req, now, call, reply);
    }
    if (st.ok()) {
      log->Infof("GRPC-Desktop-StartOnlineTransaction: transaction started for device %s, dataset %s, dataSource %s",
                 dc.DeviceID, datasetUUID, *source);
    }
    return st;
  }
  const bool mrz = *source == "MRZ";

  auto id = lib::generateUUID();
  if (!id.ok()) {
    log->Errorf("GRPC-Desktop-StartOnlineTransaction: failed to generate transaction ID: %v", id.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, "Error creating transaction ID");
  }
  TransactionPtr tx =
      NewRecord(dc, *req, *source, *id, mrz ? kStatusWaitingForMRZ : kStatusWaitingForFullpageScanner, now);
  // A reference into the record, used only until the record is stored.
  const document::TransactionInfo& info = tx->TransactionInfo;
  // Has to come before the scanner branch, which dereferences the raw-data map.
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
    // Keeps the scanner's settings as they were at the start, so the record still tells which
    // device was addressed if the group is edited later. The map holds text, so the ports are
    // written as decimal strings.
    raw["fullpage_scanner_provider"] = scanner.provider;
    raw["fullpage_scanner_host"] = scanner.acuant.host;
    raw["fullpage_scanner_http_port"] = std::to_string(scanner.acuant.httpPort);
    raw["fullpage_scanner_ws_port"] = std::to_string(scanner.acuant.wsPort);
    created = lib::Sprintf("Fullpage scanner transaction created (provider: %s)", scanner.provider);
  }
  // The record is complete, with its first log line, before it is shared.
  if (processor != nullptr) processor->addTransactionLog(tx, "CREATE", created);
  // Copied while the record is still private. Once it is in the store other threads may use it, so
  // the code below works with this copy and no longer touches the record.
  const std::string txID = info.ID;
  store.Set(txID, tx);

  document::StartTransactionData start;
  start.TransactionID = txID;
  start.DataSourceID = *source;
  start.DatasetUUID = datasetUUID;
  start.Status = std::string(mrz ? kStatusWaitingForMRZ : kStatusWaitingForFullpageScanner);
  start.CreatedAt = lib::FormatRFC3339(now);
  start.Message = mrz ? "Waiting for MRZ scan..." : "Waiting for document scan...";
  // Sent after the record is stored, so a desktop or driver that reacts at once finds the
  // transaction.
  deps_.Streams->notifyDesktopTransaction(dc.DeviceID, std::string(kEventTransactionStart), start);
  deps_.Streams->sendTransactionMessage(dc.DeviceID,
                                        mrz ? "Čekání na načtení dokladu..." : "Čekání na sken dokladu...");
  // Only the scanner has to be told to start. For MRZ the transaction simply waits for the data
  // that the driver delivers.
  if (!mrz) {
    // Never waits: the command is queued for the driver's stream, or its
    // loss is logged.
    deps_.Streams->notifyDriverStartFullpageScanner(dc.DeviceID, txID, scanner.provider, scanner.acuant.host,
                                                    scanner.acuant.httpPort, scanner.acuant.wsPort,
                                                    scanner.acuant.autoTrigger);
  }

  // The success line is logged only when the reply was really built, just as the identity branch
  // logs it only for an OK status.
  if (grpc::Status st = Answer(log, start, reply); !st.ok()) return st;
  log->Infof("GRPC-Desktop-StartOnlineTransaction: transaction started for device %s, dataset %s, dataSource %s",
             dc.DeviceID, datasetUUID, *source);
  return grpc::Status::OK;
}

}  // namespace kestova::server
