// Small steps the identity-service flows share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/format.h"
#include "server/identity/flows/bounded_call.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"

namespace kestova::server::flows {

template <class Dataset>
const Dataset* FindDataset(const std::vector<Dataset>& datasets, std::string_view uuid) {
  for (const Dataset& d : datasets)
    if (d.uuid == uuid) return &d;
  return nullptr;
}

// A picture for the document: kept when it already is a data URL (at least
// "data:" and one more byte), else `prefix` ("data:image/jpeg;base64,")
// and the Base64 text.
inline std::string DataURL(const std::string& value, std::string_view prefix) {
  if (value.size() >= 5 && value.starts_with("data:")) return value;
  return std::string(prefix) + value;
}

// The end of a polling flow: the record published under `id` and the clear
// notice to the customer displays of its desktop.
inline PollAction EndPolling(TransactionProcessor& p, const std::string& id, const TransactionPtr& stored) {
  p.store().Set(id, stored);
  document::TransactionInfo info;
  p.store().Read(stored, [&](const document::Transaction& t) { info = t.TransactionInfo; });
  p.notifyTransactionCompleted(&info);
  return PollAction::kStop;
}

// A status of the running flow; a record that someone else ended keeps its
// final status.
inline void SetFlowStatus(TransactionProcessor& p, const std::string& id, std::string_view status) {
  (void)p.store().UpdateIfNotStatus(id, FinalStatuses(),
                                    [&](document::Transaction& t) { t.TransactionInfo.Status = std::string(status); });
}

// A status request of `service` ("eDoklady") that failed: past its own
// deadline or otherwise, it is logged and told and polling goes on; the
// processor's stop ends the flow quietly.
inline PollAction RetryFailedPoll(TransactionProcessor& p, const TransactionPtr& stored, const BoundedCall& how,
                                  const lib::Error& err, std::string_view service) {
  if (how.ownDeadline) {
    p.addTransactionLog(stored, "ERROR", "Backend API timeout after 10 seconds");
    p.sendTransactionMessage(stored, lib::Sprintf("Služba %s neodpovídá, zkouším znovu...", service));
    return PollAction::kContinue;
  }
  if (how.stopped) return PollAction::kStop;
  p.addTransactionLog(stored, "ERROR", lib::Sprintf("Backend API error: %v", err));
  p.sendTransactionMessage(stored, lib::Sprintf("Chyba komunikace se službou %s, zkouším znovu...", service));
  return PollAction::kContinue;
}

}  // namespace kestova::server::flows
