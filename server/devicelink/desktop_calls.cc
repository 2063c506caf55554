// The calls with which the desktop ends a transaction: the confirmation
// view, completion, cancellation, the export and the scan images. None of
// them names a transaction: each takes the caller's newest one in the
// states that suit it. Completion and cancellation are the processor's
// operations (completeTransactionByClient, cancelTransactionByClient); the
// handlers log and answer. Without a processor there is nothing to complete
// and nothing to cancel.
#include <grpcpp/grpcpp.h>

#include <optional>

#include "lib/record.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.pb.h"
#include "server/devicelink/output_render.h"
#include "server/devicelink/previews.h"
#include "server/devicelink/release_filter.h"
#include "server/devicelink/services.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

// These texts reach the client, in a reply's error field or as a gRPC status message; kNoContext
// and kNothingToConfirm are used both ways. kSerializeFailed is a prefix to which the error's own
// message is added.
constexpr std::string_view kNoContext = "Device context not found";
constexpr std::string_view kNothingToConfirm = "Žádná transakce k potvrzení nebyla nalezena";
constexpr std::string_view kNoFinished = "No completed transaction found for this device";
constexpr std::string_view kNoScan = "Žádná transakce se skenem nebyla nalezena";
constexpr std::string_view kBadSide = "Invalid side parameter: must be 'front' or 'back'";
constexpr std::string_view kSerializeFailed = "Failed to serialize transaction data: ";

std::vector<std::string> Statuses(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The confirm, export and scan replies carry their failure in their "error"
// field, with an OK status.
template <class Reply>
grpc::Status ErrorInReply(Reply* reply, std::string text) {
  // Clearing first means a failed reply holds the error alone, with no data set earlier beside it.
  reply->Clear();
  reply->set_error(std::move(text));
  return grpc::Status::OK;
}

// Protobuf keeps bytes fields in std::string; the copy goes by length, so zero bytes inside an
// image survive.
std::string AsString(const lib::Bytes& b) { return std::string(b.begin(), b.end()); }

// Renews LastUsage, which postpones the clean-up of a final transaction.
void Touch(TransactionStore& store, const TransactionMatch& m, const lib::Time& now) {
  (void)store.Update(m.id, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
}

// The record's log as the desktop may see it.
std::vector<std::string> ClientLog(const TransactionStore& store, const TransactionPtr& tx) {
  // The lines are copied inside Read and filtered afterwards, which leaves the stored log whole.
  std::vector<std::string> lines;
  store.Read(tx, [&](const document::Transaction& t) { lines = t.TransactionInfo.Log; });
  return filterTransactionLogForClient(lines);
}

}  // namespace

// Joins two views of one transaction: a copy prepared for confirmation, whose parts are moved into
// the answer, and the stored record, which supplies the scan flags and the log. The reply is
// filled at the very end, once the JSON text exists.
grpc::Status grpcDesktop::GetTransactionConfirm(const CallerIdentity& identity, grpc::ServerContextBase*, const ::Empty*,
                                                ::DocumentConfirmResponse* reply) {
  const deviceContext& caller = identity.Device;
  logging::Logger* log = deps_.Logger;
  log->Info("GRPC-Desktop-GetTransactionConfirm received");
  auto fail = [reply](std::string text) { return ErrorInReply(reply, std::move(text)); };
  if (caller.DeviceID.empty()) return fail(std::string(kNoContext));
  TransactionStore& store = *deps_.Store;
  // Failed transactions are accepted beside those waiting for confirmation, so the desktop can
  // show a failure in the same view.
  TransactionMatch m = store.FindByDeviceInStates(caller.DeviceID, caller.DeviceHostname,
                                                  Statuses({kStatusConfirm, kStatusFailed}));
  if (!m) return fail(std::string(kNothingToConfirm));
  // Done before the work below, so the request counts as use even when preparing or serialising
  // the answer fails.
  Touch(store, m, deps_.clock().Now());

  std::optional<document::Transaction> copy = prepareDocumentForConfirm(*deps_.Config, store, m.tx);
  // Has to run while the copy is still whole: the moves further down empty its personal data,
  // details and other parts.
  std::map<std::string, lib::Bytes> previews = confirmPreviewImages(*copy, log);

  document::DocumentConfirm view;
  // Asks the stored record only whether each scan exists. The image bytes stay out of this answer;
  // the desktop fetches them with GetTransactionScan.
  store.Read(m.tx, [&](const document::Transaction& t) {
    view.ScanFrontAvailable = !t.Document.ScanFront.empty();
    view.ScanBackAvailable = !t.Document.ScanBack.empty();
  });
  view.Transaction = std::move(copy->TransactionInfo);
  // Must follow the move of TransactionInfo, which brings its own log along; in the opposite order
  // that log would replace the filtered one.
  view.Transaction.Log = ClientLog(store, m.tx);
  view.PersonalData = std::move(copy->Document.PersonalData);
  view.DocumentDetails = std::move(copy->Document.DocumentDetails);
  view.PostProcessing = std::move(copy->Document.PostProcessing);
  view.ValidationResults = std::move(copy->Document.ValidationResults);
  view.AdditionalData = std::move(copy->Document.AdditionalData);
  auto text = lib::ToJSON(view);
  if (!text.ok()) {
    log->Errorf("GetTransactionConfirm: failed to serialize document %s: %v", m.id, text.error());
    return fail(std::string(kSerializeFailed) + text.error().message());
  }
  log->Infof("GetTransactionConfirm: returning confirm data for transaction %s (deviceID=%s, hostname=%s, "
             "scanFront=%v, scanBack=%v)",
             m.id, caller.DeviceID, caller.DeviceHostname, view.ScanFrontAvailable, view.ScanBackAvailable);
  reply->set_confirmdatajson(std::move(*text));
  for (auto& [name, bytes] : previews) (*reply->mutable_previewimages())[name] = AsString(bytes);
  return grpc::Status::OK;
}

// The reply type is empty and has no error field, so failures here travel as a gRPC status, unlike
// in the confirm, export and scan calls.
grpc::Status grpcDesktop::CompleteTransaction(const CallerIdentity& identity, grpc::ServerContextBase*, const ::Empty*,
                                              ::Empty*) {
  const deviceContext& caller = identity.Device;
  logging::Logger* log = deps_.Logger;
  log->Info("GRPC-Desktop-CompleteTransaction received");
  if (caller.DeviceID.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kNoContext));
  // With no processor this default-made decision is judged as it stands, so its initial outcome
  // must be something other than kDone.
  ClientDecision done;
  if (deps_.Processor != nullptr)
    done = deps_.Processor->completeTransactionByClient(caller.DeviceID, caller.DeviceHostname);
  // Every outcome but kDone becomes NOT_FOUND, kAlreadyFinal included: a transaction that has
  // already ended can no longer be confirmed.
  if (done.outcome != ClientDecision::Outcome::kDone) {
    log->Warnf("GRPC-Desktop-CompleteTransaction: no transaction in CONFIRM state for device %s (hostname: %s)",
               caller.DeviceID, caller.DeviceHostname);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kNothingToConfirm));
  }
  log->Infof("GRPC-Desktop-CompleteTransaction: transaction %s completed by client %s (hostname: %s)", done.id,
             caller.DeviceID, caller.DeviceHostname);
  return grpc::Status::OK;
}

// Answers OK for each of the three outcomes, so a desktop that cancels too late, or with nothing
// running, gets no error; the difference shows only in the log. A missing device id is the one
// failure reported.
grpc::Status grpcDesktop::CancelTransaction(const CallerIdentity& identity, grpc::ServerContextBase*, const ::Empty*,
                                            ::Empty*) {
  const deviceContext& caller = identity.Device;
  logging::Logger* log = deps_.Logger;
  log->Info("GRPC-Desktop-CancelTransaction received");
  if (caller.DeviceID.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kNoContext));
  ClientDecision done;
  if (deps_.Processor != nullptr)
    done = deps_.Processor->cancelTransactionByClient(caller.DeviceID, caller.DeviceHostname);
  switch (done.outcome) {
    case ClientDecision::Outcome::kNotFound:
      log->Infof("GRPC-Desktop-CancelTransaction: no transaction found for device %s (hostname: %s), nothing to "
                 "cancel",
                 caller.DeviceID, caller.DeviceHostname);
      break;
    case ClientDecision::Outcome::kAlreadyFinal:
      log->Infof("GRPC-Desktop-CancelTransaction: transaction %s already in final state %s, nothing to cancel",
                 done.id, done.status);
      break;
    case ClientDecision::Outcome::kDone:
      log->Infof("GRPC-Desktop-CancelTransaction: transaction %s canceled by client %s (hostname: %s)", done.id,
                 caller.DeviceID, caller.DeviceHostname);
      break;
  }
  return grpc::Status::OK;
}

// Renders the output templates for the caller's finished transaction and sends the result as JSON,
// with the produced files beside it in a map keyed by name.
grpc::Status grpcDesktop::GetTransactionExport(const CallerIdentity& identity, grpc::ServerContextBase*, const ::Empty*,
                                               ::DocumentExportResponse* reply) {
  const deviceContext& caller = identity.Device;
  logging::Logger* log = deps_.Logger;
  log->Info("GRPC-Desktop-GetTransactionExport received");
  auto fail = [reply](std::string text) { return ErrorInReply(reply, std::move(text)); };
  if (caller.DeviceID.empty()) return fail(std::string(kNoContext));
  TransactionStore& store = *deps_.Store;
  TransactionMatch m = store.FindByDeviceInFinalState(caller.DeviceID, caller.DeviceHostname);
  if (!m) return fail(std::string(kNoFinished));
  Touch(store, m, deps_.clock().Now());

  // A template error ends the call before anything is put in the reply, so the desktop gets either
  // the full export or just the error.
  auto outputs = applyOutputTemplates({deps_.Config, deps_.Devices, deps_.Store, log, deps_.DB}, caller.DeviceID, m.tx);
  if (!outputs.ok()) {
    log->Errorf("GetTransactionExport: template error for %s: %v", m.id, outputs.error());
    return fail("Template error: " + outputs.error().message());
  }
  document::DocumentExport exported;
  // Copies the transaction's info but not its document; document data can reach the export only
  // through what the templates produced.
  store.Read(m.tx, [&](const document::Transaction& t) { exported.Transaction = t.TransactionInfo; });
  // Works on the copy, so lines hidden from the desktop remain in the stored record.
  exported.Transaction.Log = filterTransactionLogForClient(exported.Transaction.Log);
  exported.Output = std::move(outputs->Output);
  auto text = lib::ToJSON(exported);
  if (!text.ok()) {
    log->Errorf("GetTransactionExport: failed to serialize export data for %s: %v", m.id, text.error());
    return fail(std::string(kSerializeFailed) + text.error().message());
  }
  log->Infof("GetTransactionExport: returning export data for transaction %s (deviceID=%s, hostname=%s)", m.id,
             caller.DeviceID, caller.DeviceHostname);
  reply->set_exportdatajson(std::move(*text));
  // Still intact at this point, since only the separate Output member was moved out above.
  for (auto& [name, bytes] : outputs->Files) (*reply->mutable_exportfiles())[name] = AsString(bytes);
  return grpc::Status::OK;
}

// Returns one side's scan as a preview: the stored image is copied, resized and sent, while the
// record keeps its original.
grpc::Status grpcDesktop::GetTransactionScan(const CallerIdentity& identity, grpc::ServerContextBase*,
                                             const ::ScanRequest* req, ::ScanResponse* reply) {
  const deviceContext& caller = identity.Device;
  logging::Logger* log = deps_.Logger;
  const std::string& side = req->side();
  log->Infof("GRPC-Desktop-GetTransactionScan received (side=%s)", side);
  auto fail = [reply](std::string text) { return ErrorInReply(reply, std::move(text)); };
  // Checked first because the choice below treats whatever is not "front" as the back. The
  // comparison is exact, so "Front" or an empty side is refused here instead of yielding the back
  // image.
  if (side != "front" && side != "back") return fail(std::string(kBadSide));
  if (caller.DeviceID.empty()) return fail(std::string(kNoContext));
  TransactionStore& store = *deps_.Store;
  // The accepted states differ from the confirm view's: completed transactions still give their
  // scans, while failed ones, which that view shows, do not.
  TransactionMatch m = store.FindByDeviceInStates(caller.DeviceID, caller.DeviceHostname,
                                                  Statuses({kStatusConfirm, kStatusCompleted}));
  if (!m) return fail(std::string(kNoScan));
  Touch(store, m, deps_.clock().Now());

  lib::Bytes scan;
  // Taking a copy inside Read lets the resizing run after the callback has returned, on bytes that
  // later changes to the record cannot touch.
  store.Read(m.tx, [&](const document::Transaction& t) {
    scan = side == "front" ? t.Document.ScanFront : t.Document.ScanBack;
  });
  // A found transaction may lack one side. With only a front scan stored, asking for "back" ends
  // here with "Scan data not available for back side", not with an empty image.
  if (scan.empty()) return fail("Scan data not available for " + side + " side");
  auto shown = resizeScanForPreview(scan, kScanPreviewMaxSide, log);
  if (!shown.ok()) {
    log->Errorf("GetTransactionScan: failed to resize scan: %v", shown.error());
    return fail("Failed to resize scan image: " + shown.error().message());
  }
  log->Infof("GetTransactionScan: returning %s scan for transaction %s (deviceID=%s, size=%d bytes)", side, m.id,
             caller.DeviceID, shown->size());
  reply->set_imagedata(AsString(*shown));
  return grpc::Status::OK;
}

}  // namespace kestova::server
