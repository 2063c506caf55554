// The steps the reader flows share: their start, the test-transaction path
// and the status read between steps.

#include "lib/format.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"

namespace kestova::server {

// Copies the needed fields out inside the read callback, so the later steps work on the copy. The
// notice is sent outside that callback, and LastUsage gets the same instant that is returned in
// now.
TransactionProcessor::FlowStart TransactionProcessor::beginFlow(const TransactionPtr& tx,
                                                                std::string_view progress) {
  FlowStart s;
  store().Read(tx, [&](const document::Transaction& t) {
    s.id = t.TransactionInfo.ID;
    s.deviceId = t.TransactionInfo.DeviceID;
    s.groupUUID = t.TransactionInfo.GroupUUID;
    s.datasetUUID = t.TransactionInfo.DatasetUUID;
    s.specimen = t.TransactionInfo.IsSpecimen;
  });
  if (!s.deviceId.empty() && deps_.Notifier != nullptr)
    deps_.Notifier->sendTransactionMessage(s.deviceId, std::string(progress));
  s.now = clock_->Now();
  store().Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = s.now; });
  return s;
}

// Returns a copy taken at the moment of the call; later steps can change the status, so ask again
// rather than keep it.
std::string TransactionProcessor::statusOf(const TransactionPtr& tx) const {
  std::string status;
  store().Read(tx, [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
  return status;
}

// A failed generation marks the transaction failed and ends the flow. A wait that returns false
// ends it with neither a failure mark nor a store.
void TransactionProcessor::runSpecimenFlow(const TransactionPtr& tx, const std::string& id,
                                           const tConfigGroup* group, const SpecimenRequest& req) {
  lib::Duration delay = deps_.Config != nullptr ? deps_.Config->GetSpecimenGenerationDelay() : lib::Duration{};
  if (delay > lib::Duration::zero() && !clock_->SleepFor(delay, *context())) return;
  // An unset generator becomes an error status and so takes the same path as a failing one.
  lib::Status st = deps_.GenerateSpecimenDocument
                       ? deps_.GenerateSpecimenDocument(*this, tx, req)
                       : lib::Status(lib::Errorf("failed to get specimens: %w",
                                                 lib::Error("specimen catalogue not available")));
  if (!st.ok()) {
    markTransactionFailure(tx, kErrorSpecimen, lib::Sprintf(kTextSpecimenFailed, st.error()));
    return;
  }
  if (group != nullptr && deps_.PerformPostProcessing) deps_.PerformPostProcessing(*this, tx, *group);
  store().Set(id, tx);
  // Post-processing is handed this processor and the transaction, so the status is read afresh and
  // a failure is not overwritten.
  if (statusOf(tx) != kStatusFailed) markTransactionReadyForConfirmation(tx);
}

}  // namespace kestova::server
